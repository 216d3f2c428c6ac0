// BeginLayer and NextLayer: walk the layers in index order. BeginLayer reads
// a layer's bitmap header and the head of its mask block, describes the layer
// and prepares the positions, row sizes and row buffer that ReadRows uses.
#include <climits>

#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

using namespace qvl;

namespace {

// Bounds are signed 32-bit values that wrap (two's complement) when a file
// places a layer beyond the 32-bit range.
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Percent to 0..255, halves rounded upward; values whose scaled form leaves
// the 32-bit range are clamped to it.
int32_t scaledOpacity(int32_t percent) {
    int64_t value = (static_cast<int64_t>(percent) * 255 + 50) / 100;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool readExactly(PlugStream* stream, void* buffer, int32_t count) {
    return stream->read(stream, buffer, count) == count;
}

// Stream positions are 32-bit: a region that would begin beyond them has no
// position the stream can report, and a wrapped one would point into the
// start of the file.
constexpr uint64_t kLastPosition = UINT32_MAX;

// Passes over the mask block's preamble (MaskHeader already read) up to the
// first run pair, adding what it passes to *position. False when a count
// byte cannot be read.
bool skipMaskPreamble(PlugStream* stream, uint64_t* position) {
    uint8_t count;
    if (!readExactly(stream, &count, 1)) return false;
    stream->seek(stream, count, PLUG_SEEK_CUR);
    *position += 1u + count;
    if (!readExactly(stream, &count, 1)) return false;
    stream->seek(stream, count + 2u, PLUG_SEEK_CUR);
    *position += 1u + count + 2u;
    for (int item = 0; item < kMaskPreambleItems; ++item) {
        uint8_t pair[2];
        if (!readExactly(stream, pair, 2)) return false;
        stream->seek(stream, pair[1], PLUG_SEEK_CUR);
        *position += 2u + pair[1];
    }
    return true;
}

}  // namespace

int32_t PLUGAPI BeginLayer(PlugStruct* reader, LayerInfo* info) {
    reader->layerReady = 0;
    if (reader->imageInfoReady == 0) return failFormat(reader);
    const int32_t index = reader->currentLayer;
    if (index < 0 || index >= reader->imageInfo.layerCount) return failFormat(reader);

    PlugStream* stream = streamOf(reader);
    const LayerLocator& locator = reader->locators[index];
    const uint8_t* record = reader->layerRecords + index * kRecordSize;

    stream->seek(stream, locator.dataOffset, PLUG_SEEK_SET);
    uint8_t bitmap[kBitmapHeaderSize];
    if (!readExactly(stream, bitmap, kBitmapHeaderSize)) return failFormat(reader);
    const int32_t biWidth = readLE32s(bitmap + kBiWidth);
    const int32_t biHeight = readLE32s(bitmap + kBiHeight);
    const uint16_t biBitCount = readLE16(bitmap + kBiBitCount);

    // Only 24-bit rows are split into planes; a one-plane row must fit a
    // plane row of planeRowBytes, which holds for 0 to 8 bits per pixel.
    if (biBitCount != 24 && biBitCount > 8) return failFormat(reader);
    if (biWidth < 0) return failFormat(reader);
    const int64_t rowStride = storedRowBytes(biBitCount, biWidth);
    const int64_t planeRowBytes = static_cast<int64_t>(reader->imageInfo.bitsPerChannel >> 3) * biWidth + 32;
    const int64_t maskStride = maskRowBytes(biWidth);
    if (rowStride + 32 > INT32_MAX || planeRowBytes > INT32_MAX || maskStride > INT32_MAX) {
        return failFormat(reader);
    }

    uint64_t firstRow = uint64_t{locator.dataOffset} + kBitmapHeaderSize;
    if (biBitCount == 8) {
        stream->seek(stream, kColourTableSize, PLUG_SEEK_CUR);
        firstRow += kColourTableSize;
    }
    if (firstRow > kLastPosition) return failFormat(reader);

    LayerInfo& layer = reader->layerInfo;
    const int32_t left = readLE32s(record + kRecordLeft);
    const int32_t bottomOffset = readLE32s(record + kRecordBottomOffset);
    const int32_t canvasHeight = static_cast<int32_t>(reader->imageInfo.canvasHeight);
    layer.size = sizeof(LayerInfo);
    layer.hostValue4 = 1;
    layer.planeCount = biBitCount == 24 ? 3 : 1;
    layer.hasMask = locator.maskOffset != 0 ? 1 : 0;
    layer.hostValue16 = 0;
    layer.left = left;
    layer.top = wrapSub(wrapSub(canvasHeight, bottomOffset), biHeight);
    layer.right = wrapAdd(left, biWidth);
    layer.bottom = wrapAdd(layer.top, biHeight);
    layer.planeRowBytes = static_cast<int32_t>(planeRowBytes);
    layer.hostValue1072 = 2;
    layer.property = readLE32(record + kRecordProperty);
    layer.opacity = scaledOpacity(readLE32s(record + kRecordOpacityPercent));

    reader->bitCount = biBitCount;
    reader->rowStride = static_cast<int32_t>(rowStride);

    // A name with no zero byte in its field is taken as all of the field.
    char name[kRecordNameSize + 1];
    kivMemCopy(name, record + kRecordName, kRecordNameSize);
    name[kRecordNameSize] = 0;
    layer.name[0] = 0;
    kivStrFromCStr(layer.name, name);

    ReleaseRowBuffer(reader);
    reader->rowBuffer = static_cast<uint8_t*>(PlugAlloc(static_cast<uint32_t>(rowStride + 32)));
    if (reader->rowBuffer == nullptr) return failFormat(reader);

    reader->pixelPos = stream->seek(stream, 0, PLUG_SEEK_CUR);

    if (locator.maskOffset != 0) {
        layer.planeCount += 1;
        stream->seek(stream, locator.maskOffset + kMaskHeaderSkip, PLUG_SEEK_SET);
        uint8_t maskHeader[kMaskHeaderSize];
        if (!readExactly(stream, maskHeader, kMaskHeaderSize)) return failFormat(reader);
        uint64_t firstPair = uint64_t{locator.maskOffset} + kMaskHeaderSkip + kMaskHeaderSize;
        if (!skipMaskPreamble(stream, &firstPair)) return failFormat(reader);
        if (firstPair > kLastPosition) return failFormat(reader);
        reader->maskPos = stream->seek(stream, 0, PLUG_SEEK_CUR);
        if (readLE32(maskHeader + kMaskHeight) != static_cast<uint32_t>(biHeight)) return failFormat(reader);
        if (readLE32(maskHeader + kMaskWidth) != static_cast<uint32_t>(biWidth)) return failFormat(reader);
        reader->maskStride = static_cast<int32_t>(maskStride);
    }

    kivMemCopy(info, &layer, copyOutBytes(info->size, sizeof(LayerInfo)));
    reader->rlePendingCount = 0;
    reader->layerReady = 1;
    return 1;
}

int32_t PLUGAPI NextLayer(PlugStruct* reader) {
    ReleaseRowBuffer(reader);
    reader->layerReady = 0;
    // Each call past the last layer adds one again; the index stops short of
    // overflowing.
    if (reader->currentLayer < INT32_MAX) reader->currentLayer += 1;
    if (reader->currentLayer < reader->imageInfo.layerCount) return 1;
    return failFormat(reader);
}
