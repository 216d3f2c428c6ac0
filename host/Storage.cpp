/*
 * Works out from a document's header and bitmap headers where each layer's rows lie in the file
 * and whether they can be shown. readLayerStorage() fills one record per layer through the stream,
 * and content() and notShownReason() then judge a record from its fields alone.
 */
#include "host/Storage.h"

#include <algorithm>
#include <array>

#include "format/Format.h"

namespace qvl {

LayerContent LayerStorage::content() const {
    // Tested before the size, so a 4-bit layer of width 0 is NotShown, not Empty.
    if (bitCount != 8 && bitCount != 24) return LayerContent::NotShown;
    if (width == 0 || height == 0) return LayerContent::Empty;
    return LayerContent::Pixels;
}

std::string LayerStorage::notShownReason() const {
    if (bitCount == 0) return "stores no pixels (bit count 0)";
    return "stores " + std::to_string(bitCount) + " bit" + (bitCount == 1 ? "" : "s") +
           " per pixel, packed, which no picture here shows";
}

std::vector<LayerStorage> readLayerStorage(Stream& stream, int32_t layerCount) {
    const int32_t count = std::clamp<int32_t>(layerCount, 0, kMaxLayers);
    std::vector<LayerStorage> out(static_cast<size_t>(count));
    std::array<uint8_t, kCanvasWidthOffset - kLocatorsOffset> locators{};
    // Too short for the locators: the records go back with their defaults, still one per layer.
    if (stream.readAt(kLocatorsOffset, locators) != locators.size()) return out;
    const uint64_t fileBytes = stream.size();
    for (int32_t i = 0; i < count; ++i) {
        LayerStorage& s = out[static_cast<size_t>(i)];
        const uint8_t* locator = locators.data() + i * kLocatorSize;
        s.dataOffset = readLE32(locator + kLocatorDataOffset);
        s.maskOffset = readLE32(locator + kLocatorMaskOffset);
        std::array<uint8_t, kBitmapHeaderSize> bitmap{};
        // One unreadable header leaves only its own record at the defaults.
        if (stream.readAt(s.dataOffset, bitmap) != bitmap.size()) continue;
        s.headerInFile = true;
        s.width = readLE32s(bitmap.data() + kBiWidth);
        s.height = readLE32s(bitmap.data() + kBiHeight);
        s.bitCount = readLE16(bitmap.data() + kBiBitCount);
        // A negative width counts as 0 here, while s.width keeps the stored value.
        const int64_t rowBytes = storedRowBytes(s.bitCount, std::max(s.width, 0));
        s.rowBytes = static_cast<uint64_t>(rowBytes);
        s.rowsOffset = uint64_t{s.dataOffset} + kBitmapHeaderSize + (s.bitCount == 8 ? kColourTableSize : 0);
        // A bit count of up to 65535 can take the product past 64 bits: it
        // then stands at the largest value, which no file holds.
        const uint64_t rows = static_cast<uint64_t>(std::max(s.height, 0));
        s.pixelBytes = rows != 0 && s.rowBytes > UINT64_MAX / rows ? UINT64_MAX : s.rowBytes * rows;
        // The first test keeps the subtraction from wrapping. With 1000 bytes in the file and rows
        // at 900, up to 100 bytes of pixels fit.
        s.rowsInFile = s.rowsOffset <= fileBytes && s.pixelBytes <= fileBytes - s.rowsOffset;
    }
    return out;
}

}  // namespace qvl
