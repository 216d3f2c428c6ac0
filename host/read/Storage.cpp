#include "host/read/Storage.h"

#include <algorithm>
#include <array>

#include "format/Format.h"
#include "host/base/Budget.h"

namespace qvl {

LayerContent LayerStorage::content() const {
    if (!showsPixels(form)) return LayerContent::NotShown;
    if (width == 0 || height == 0) return LayerContent::Empty;
    return LayerContent::Pixels;
}

std::string LayerStorage::notShownReason() const {
    switch (form) {
        case LayerForm::bitless:
            return "stores no pixels (bit count 0)";
        case LayerForm::packed:
            return "stores " + std::to_string(bitCount) + " bit" + (bitCount == 1 ? "" : "s") +
                   " per pixel, packed, which no picture here shows";
        case LayerForm::negativeHeight:
            return "has a negative height (" + std::to_string(height) +
                   "): its top lies below its bottom and no row of it can be shown";
        case LayerForm::colour:
        case LayerForm::gray:
            break;
    }
    return "is shown";
}

Reason LayerStorage::brokenRule() const {
    if (reason != Reason::none) return reason;
    if (showsPixels(form) && !rowsInFile) return Reason::rowShort;
    if (maskOffset != 0 && runStreamSize && !runStreamComplete) return Reason::runsEndEarly;
    return Reason::none;
}

std::string LayerStorage::brokenRuleText(uint64_t fileSize) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    switch (brokenRule()) {
        case Reason::none:
            return "no rule is broken";
        case Reason::bitmapHeaderShort:
            return "its bitmap header at byte " + std::to_string(dataOffset) +
                   " is cut short by the end of the file (" + std::to_string(fileSize) + " bytes)";
        case Reason::bitCountUnsupported:
            return "its bit count is " + std::to_string(bitCount) + ", neither 24 nor 0 to 8";
        case Reason::widthNegative:
            return "its width is negative (" + std::to_string(width) + ")";
        case Reason::rowTooLarge:
        case Reason::planeRowTooLarge:
            return "its rows of " + std::to_string(width) + " pixels at " + std::to_string(bitCount) +
                   " bits do not fit a 32-bit size";
        case Reason::rowsBeyondPositions:
            return "its rows would begin at byte " + std::to_string(rowsOffset) +
                   ", beyond 32-bit stream positions";
        case Reason::maskHeaderBeyondPositions:
            return "its mask header would begin beyond 32-bit stream positions (mask block at byte " +
                   std::to_string(maskOffset) + ")";
        case Reason::maskHeaderShort:
            return "its mask header at byte " + std::to_string(uint64_t{maskOffset} + kMaskHeaderOffset) +
                   " is cut short by the end of the file (" + std::to_string(fileSize) + " bytes)";
        case Reason::maskPreambleShort:
            return "its mask block at byte " + std::to_string(maskOffset) +
                   " is cut short before its run stream";
        case Reason::runsBeyondPositions:
            return "its mask's run stream would begin at byte " + std::to_string(runStreamOffset) +
                   ", beyond 32-bit stream positions";
        case Reason::maskSizeMismatch:
            return "the mask header says " + std::to_string(maskWidth) + "x" + std::to_string(maskHeight) +
                   ", the pixels are " + size;
        case Reason::rowShort:
            return "its " + size + " pixels need " + byteText(rowsSize) + " of rows from byte " +
                   std::to_string(rowsOffset) + ", the file ends at byte " + std::to_string(fileSize);
        case Reason::runsEndEarly:
            return "its mask's run stream ends early, at byte " +
                   std::to_string(runStreamOffset + runStreamSize.value_or(0)) + ", before its last mask row";
        default:
            return reasonText(brokenRule());
    }
}

std::string documentRuleText(const uint8_t* bytes, size_t count, Reason* reason) {
    DocumentHeader header{};
    Reason r = readHeader(bytes, count, &header);
    if (r == Reason::none) {
        const size_t at = static_cast<size_t>(kHeaderSize);
        r = checkSignature(bytes + at, count - at);
    }
    if (reason != nullptr) *reason = r;
    switch (r) {
        case Reason::none:
            return "";
        case Reason::headerShort:
            return std::to_string(count) + " bytes, shorter than a document's header and signature";
        case Reason::depthUnsupported:
            return "its bit depth is " + std::to_string(header.bitDepth) + ", neither 8 nor 24";
        case Reason::layerCountOutOfRange:
            return "it claims " + std::to_string(header.layerCount) + " layers, outside 0 to 32";
        case Reason::signatureShort:
            return std::to_string(count) + " bytes, shorter than a document's header and signature";
        case Reason::signatureMismatch:
            return "the bytes behind its header are not the QVL signature";
        default:
            return reasonText(r);
    }
}

std::vector<LayerStorage> readLayerStorage(Stream& stream, int32_t layerCount) {
    const int32_t count = std::clamp<int32_t>(layerCount, 0, kMaxLayers);
    std::vector<LayerStorage> out(static_cast<size_t>(count));
    std::array<uint8_t, kCanvasWidthOffset - kLocatorsOffset> locators{};
    if (stream.readAt(kLocatorsOffset, locators) != locators.size()) return out;
    const uint64_t fileSize = stream.size();
    for (int32_t i = 0; i < count; ++i) {
        LayerStorage& s = out[static_cast<size_t>(i)];
        const uint8_t* locator = locators.data() + i * kLocatorSize;
        const LayerLocator where{readLE32(locator + kLocatorDataOffset),
                                 readLE32(locator + kLocatorMaskOffset)};
        s.dataOffset = where.dataOffset;
        s.maskOffset = where.maskOffset;

        // The blocks' heads as far as the file holds them: the bitmap header,
        // and the mask header with the preamble's count bytes (each part's
        // count byte is found at the offset the parts before it give).
        std::array<uint8_t, kBitmapHeaderSize> bitmap{};
        const size_t bitmapHeld = stream.readAt(s.dataOffset, bitmap);
        s.headerInFile = bitmapHeld == bitmap.size();
        std::vector<uint8_t> mask;
        if (where.maskOffset != 0) {
            const size_t fixed = kMaskHeaderOffset + kMaskHeaderSize;
            mask.resize(fixed);
            mask.resize(stream.readAt(where.maskOffset, mask));
            for (const MaskPreamblePart& part : kMaskPreamble) {
                if (mask.size() < fixed) break;
                const size_t partAt = mask.size();
                std::array<uint8_t, 1> countByte{};
                // Bytes before the count byte are passed over; keep them as zero.
                mask.resize(partAt + part.countAt, 0);
                if (stream.readAt(uint64_t{where.maskOffset} + partAt + part.countAt, countByte) != 1) break;
                mask.push_back(countByte[0]);
                mask.resize(partAt + maskPreamblePartSize(part, countByte[0]), 0);
            }
        }
        LayerBlocks blocks{};
        s.reason = readLayerBlocks(where, bitmap.data(), bitmapHeld, mask.data(), mask.size(), &blocks);
        if (!s.headerInFile) continue;
        s.width = blocks.bitmap.width;
        s.height = blocks.bitmap.height;
        s.bitCount = blocks.bitmap.bitCount;
        s.form = layerForm(blocks.bitmap);
        s.maskWidth = blocks.mask.width;
        s.maskHeight = blocks.mask.height;
        s.runStreamOffset = blocks.runStream;
        s.rowSize = static_cast<uint64_t>(storedRowBytes(s.bitCount, std::max(s.width, 0)));
        s.rowsOffset = firstRowOffset(s.dataOffset, s.bitCount);
        // A bit count of up to 65535 can take the product past 64 bits: it
        // then stands at the largest value, which no file holds.
        const uint64_t rows = static_cast<uint64_t>(std::max(s.height, 0));
        s.rowsSize = rows != 0 && s.rowSize > UINT64_MAX / rows ? UINT64_MAX : s.rowSize * rows;
        s.rowsInFile = s.rowsOffset <= fileSize && s.rowsSize <= fileSize - s.rowsOffset;
    }
    return out;
}

void measureRunStream(Stream& stream, LayerStorage& s) {
    if (s.maskOffset == 0 || s.reason != Reason::none || s.height < 0) return;
    // Every mask row: maskStride bytes each, one per stored row.
    const uint64_t wanted = static_cast<uint64_t>(maskRowBytes(s.width)) * static_cast<uint64_t>(s.height);
    uint64_t decoded = 0, at = s.runStreamOffset;
    std::array<uint8_t, 1 << 14> buffer{};
    size_t held = 0, next = 0;
    auto byte = [&](uint8_t* out) {
        if (next == held) {
            held = stream.readAt(at, buffer);
            next = 0;
            if (held == 0) return false;
        }
        *out = buffer[next++];
        ++at;
        return true;
    };
    bool complete = decoded >= wanted;
    while (!complete) {
        uint8_t length = 0, value = 0;
        if (!byte(&length) || !byte(&value)) break;
        if (length != 0) {
            decoded += length;
        } else {
            // A literal run: its bytes are passed over, as many as the rows
            // still need (the module reads no more of them).
            const uint64_t skip = std::min<uint64_t>(value, wanted - decoded);
            const uint64_t buffered = held - next;
            if (skip <= buffered) {
                next += static_cast<size_t>(skip);
                at += skip;
            } else {
                at += skip;
                next = held = 0;
                if (at > stream.size()) break;
            }
            decoded += skip;
        }
        complete = decoded >= wanted;
    }
    s.runStreamComplete = complete && at <= stream.size();
    s.runStreamSize = std::min(at, stream.size()) - s.runStreamOffset;
}

}  // namespace qvl
