// ReadRows: delivers the next rows of the current layer into the host's
// planes, pixel rows first, then as many mask rows decoded from the layer's
// run stream. Each region of the stream has its saved position, so the host
// may split a layer's rows over any number of calls.
#include <cstddef>

#include "reader/MaskDecoder.h"
#include "reader/PlaneSplit.h"
#include "reader/Reader.h"

namespace qvl {

Reason readRows(ReaderState& reader, int32_t rowCount, uint8_t* const* planes, int32_t planeStride) {
    if (!reader.layerReady) return Reason::noLayer;
    if (rowCount <= 0) return Reason::none;

    PlugStream* stream = reader.stream;
    const LayerGeometry& layer = reader.layer;
    const int32_t rowStride = layer.rowStride;
    const ptrdiff_t step = planeStride;

    stream->seek(stream, reader.pixelPos, PLUG_SEEK_SET);
    if (layer.bitCount == kColourBits) {
        uint8_t* const rowBuffer = reader.rowBuffer;
        const int32_t width = layer.width;
        uint8_t* red = planes[0];
        uint8_t* green = planes[1];
        uint8_t* blue = planes[2];
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) {
                red += step;
                green += step;
                blue += step;
            }
            if (stream->read(stream, rowBuffer, rowStride) != rowStride) return Reason::rowShort;
            splitBgrRow(rowBuffer, red, green, blue, width);
        }
    } else {
        uint8_t* plane = planes[0];
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) plane += step;
            if (stream->read(stream, plane, rowStride) != rowStride) return Reason::rowShort;
        }
    }
    reader.pixelPos = stream->seek(stream, 0, PLUG_SEEK_CUR);

    if (layer.hasMask) {
        stream->seek(stream, reader.maskPos, PLUG_SEEK_SET);
        const int32_t complete = decodeMaskRows(stream, planes[layer.maskPlane], layer.maskStride, step,
                                                rowCount, &reader.rlePendingValue, &reader.rlePendingCount);
        reader.maskPos = stream->seek(stream, 0, PLUG_SEEK_CUR);
        if (complete == 0) return Reason::runsEndEarly;
    }
    return Reason::none;
}

}  // namespace qvl
