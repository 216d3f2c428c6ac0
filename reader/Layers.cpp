// BeginLayer and NextLayer: walk the layers in index order. BeginLayer reads
// a layer's bitmap header and the head of its mask block, checks them, and
// only then takes a row buffer and makes the layer current, with the
// positions and row sizes that ReadRows uses.
#include <climits>

#include "platform/PlugMemory.h"
#include "reader/Reader.h"
#include "reader/StreamBytes.h"

namespace qvl {
namespace {

// Reads the mask header at maskOffset, passes over the preamble behind it
// and checks the block against the layer's bitmap header. *maskPos is where
// the stream then stands: the run stream's first pair.
Reason readMaskBlock(PlugStream* stream, uint32_t maskOffset, const BitmapHeader& bitmap, uint32_t* maskPos) {
    Reason reason = checkMaskHeaderPosition(maskOffset);
    if (reason != Reason::None) return reason;
    stream->seek(stream, maskOffset + kMaskHeaderOffset, PLUG_SEEK_SET);
    uint8_t header[kMaskHeaderSize];
    MaskHeader mask{};
    reason = readMaskHeader(header, readHeld(stream, header, kMaskHeaderSize), &mask);
    if (reason != Reason::None) return reason;

    // Each part of the preamble in one read up to its count byte, then a
    // skip over what the count counts.
    uint32_t preambleSize = 0;
    reason = walkMaskPreamble(
        [&](uint32_t, MaskPreamblePart part, uint8_t* count) {
            uint8_t head[2];
            if (checkMaskPreamblePart(part, readHeld(stream, head, part.countAt + 1)) != Reason::None)
                return false;
            *count = head[part.countAt];
            stream->seek(stream, *count + part.extra, PLUG_SEEK_CUR);
            return true;
        },
        &preambleSize);
    if (reason != Reason::None) return reason;
    reason = checkRunStreamPosition(runStreamOffset(maskOffset, preambleSize));
    if (reason != Reason::None) return reason;
    *maskPos = stream->seek(stream, 0, PLUG_SEEK_CUR);
    return checkMaskSize(mask, bitmap);
}

}  // namespace

Reason beginLayer(ReaderState& reader) {
    // Whatever follows, the layer begun before is no longer current.
    reader.layerReady = false;
    if (!reader.documentReady) return Reason::NoDocument;
    const int32_t index = reader.currentLayer;
    if (index < 0 || index >= reader.document.layerCount) return Reason::PastLastLayer;

    // Read and check. The positions kept are those the stream reports.
    PlugStream* stream = reader.stream;
    const LayerLocator locator = reader.document.locators[index];
    stream->seek(stream, locator.dataOffset, PLUG_SEEK_SET);
    uint8_t header[kBitmapHeaderSize];
    BitmapHeader bitmap{};
    Reason reason = readBitmapHeader(header, readHeld(stream, header, kBitmapHeaderSize), &bitmap);
    if (reason != Reason::None) return reason;
    if (hasColourTable(bitmap.bitCount)) stream->seek(stream, kColourTableSize, PLUG_SEEK_CUR);
    LayerLayout layout{};
    reason = layOutRows(locator.dataOffset, bitmap, &layout);
    if (reason != Reason::None) return reason;
    const uint32_t pixelPos = stream->seek(stream, 0, PLUG_SEEK_CUR);

    const bool hasMask = locator.maskOffset != 0;
    uint32_t maskPos = 0;
    if (hasMask) {
        reason = readMaskBlock(stream, locator.maskOffset, bitmap, &maskPos);
        if (reason != Reason::None) return reason;
    }

    // The row buffer is the last thing that can fail.
    auto* rowBuffer = static_cast<uint8_t*>(PlugAlloc(static_cast<uint32_t>(layout.rowStride + kRowSlack)));
    if (rowBuffer == nullptr) return Reason::OutOfMemory;

    // Commit: the layer is current from here on.
    releaseRowBuffer(reader);
    reader.rowBuffer = rowBuffer;
    LayerGeometry& layer = reader.layer;
    layer.width = bitmap.width;
    layer.height = bitmap.height;
    layer.bitCount = bitmap.bitCount;
    layer.rowStride = layout.rowStride;
    layer.maskStride = layout.maskStride;
    layer.planeRowBytes = layout.planeRowBytes;
    layer.planeCount = bytesPerPixel(bitmap.bitCount) + (hasMask ? 1 : 0);
    layer.maskPlane = hasMask ? layer.planeCount - 1 : -1;
    layer.hasMask = hasMask;
    reader.pixelPos = pixelPos;
    reader.maskPos = maskPos;
    reader.maskRun = kNoRun;
    reader.layerReady = true;
    return Reason::None;
}

Reason nextLayer(ReaderState& reader) {
    releaseRowBuffer(reader);
    reader.layerReady = false;
    // Each call past the last layer adds one again; the index stops short of
    // overflowing.
    if (reader.currentLayer < INT32_MAX) reader.currentLayer += 1;
    if (reader.currentLayer < reader.document.layerCount) return Reason::None;
    return Reason::PastLastLayer;
}

void releaseRowBuffer(ReaderState& reader) {
    if (reader.rowBuffer != nullptr) {
        PlugFree(reader.rowBuffer);
        reader.rowBuffer = nullptr;
    }
}

void releaseBlocks(ReaderState& reader) {
    releaseRowBuffer(reader);
    if (reader.layerRecords != nullptr) {
        PlugFree(reader.layerRecords);
        reader.layerRecords = nullptr;
    }
}

}  // namespace qvl
