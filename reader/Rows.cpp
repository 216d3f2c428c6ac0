// ReadRows: delivers the next rows of the current layer into the host's
// planes, pixel rows first, then as many mask rows decoded from the layer's
// run stream. Each region of the stream has its saved position, so the host
// may split a layer's rows over any number of calls.
#include <cstddef>

#include "reader/MaskDecoder.h"
#include "reader/PlaneSplit.h"
#include "reader/Reader.h"

namespace qvl {
namespace {

// Where a stored row goes in the row buffer: at the same offset within 32
// bytes as the row's position in the stream. The host's copy from its
// buffer of the file into the row buffer runs fastest when source and
// destination lie alike within 32 bytes (on some processors the copy is
// several times slower otherwise), and they do for any host whose buffer
// begins on such a boundary, as buffers of files do. The 32 bytes of room
// behind the row leave space for every offset.
uint8_t* placeRow(uint8_t* buffer, uint32_t position) {
    constexpr uintptr_t kWithin = kRowSlack - 1;
    static_assert((kRowSlack & kWithin) == 0, "the row buffer's room is a power of two");
    return buffer + ((static_cast<uintptr_t>(position) - reinterpret_cast<uintptr_t>(buffer)) & kWithin);
}

}  // namespace

Reason readRows(ReaderState& reader, int32_t rowCount, uint8_t* const* planes, int32_t planeStride) {
    if (!reader.layerReady) return Reason::NoLayer;
    if (rowCount <= 0) return Reason::None;

    PlugStream* stream = reader.stream;
    const LayerGeometry& layer = reader.layer;
    const int32_t rowStride = layer.rowStride;
    const ptrdiff_t step = planeStride;

    stream->seek(stream, reader.pixelPos, PLUG_SEEK_SET);
    if (layer.bitCount == kColourBits) {
        // The processor's features are asked once per reader, when its rows
        // first need splitting.
        if (reader.splitRow == nullptr) reader.splitRow = rowSplitter(fastestSplitter());
        const RowSplitter splitRow = reader.splitRow;
        uint8_t* const rowBuffer = reader.rowBuffer;
        const int32_t width = layer.width;
        uint8_t* red = planes[0];
        uint8_t* green = planes[1];
        uint8_t* blue = planes[2];
        uint32_t position = reader.pixelPos;
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) {
                red += step;
                green += step;
                blue += step;
            }
            uint8_t* const stored = placeRow(rowBuffer, position);
            if (stream->read(stream, stored, rowStride) != rowStride) return Reason::RowShort;
            splitRow(stored, red, green, blue, width);
            position += static_cast<uint32_t>(rowStride);
        }
    } else {
        uint8_t* plane = planes[0];
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) plane += step;
            if (stream->read(stream, plane, rowStride) != rowStride) return Reason::RowShort;
        }
    }
    reader.pixelPos = stream->seek(stream, 0, PLUG_SEEK_CUR);

    if (layer.hasMask) {
        stream->seek(stream, reader.maskPos, PLUG_SEEK_SET);
        const int32_t complete = decodeMaskRows(stream, planes[layer.maskPlane], layer.maskStride, step,
                                                rowCount, &reader.maskRun);
        reader.maskPos = stream->seek(stream, 0, PLUG_SEEK_CUR);
        if (complete == 0) return Reason::RunsEndEarly;
    }
    return Reason::None;
}

}  // namespace qvl
