// ReadRows: delivers the next rows of the current layer into the host's
// planes, pixel rows first, then as many mask rows decoded from the layer's
// run stream. Each region of the stream has its saved position, so the host
// may split a layer's rows over any number of calls.
#include "platform/kivPltfm.h"
#include "plugin/PlugStruct.h"
#include "reader/MaskDecoder.h"
#include "reader/PlaneSplit.h"

int32_t PLUGAPI ReadRows(PlugStruct* reader, int32_t rowCount, uint8_t** planes, int32_t planeStride) {
    if (reader->layerReady == 0) return failFormat(reader);
    if (rowCount <= 0) return rowCount;

    PlugStream* stream = streamOf(reader);
    const int32_t rowStride = reader->rowStride;
    const ptrdiff_t step = planeStride;

    stream->seek(stream, reader->pixelPos, PLUG_SEEK_SET);
    if (reader->bitCount == 24) {
        const auto width = static_cast<int32_t>(static_cast<uint32_t>(reader->layerInfo.right) -
                                                static_cast<uint32_t>(reader->layerInfo.left));
        uint8_t* red = planes[0];
        uint8_t* green = planes[1];
        uint8_t* blue = planes[2];
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) {
                red += step;
                green += step;
                blue += step;
            }
            if (stream->read(stream, reader->rowBuffer, rowStride) != rowStride) return failFormat(reader);
            splitBgrRow(reader->rowBuffer, red, green, blue, width);
        }
    } else {
        uint8_t* plane = planes[0];
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) plane += step;
            if (stream->read(stream, plane, rowStride) != rowStride) return failFormat(reader);
        }
    }
    reader->pixelPos = stream->seek(stream, 0, PLUG_SEEK_CUR);

    if (reader->layerInfo.hasMask != 0) {
        stream->seek(stream, reader->maskPos, PLUG_SEEK_SET);
        uint8_t* mask = planes[reader->layerInfo.planeCount - 1];
        bool complete = true;
        for (int32_t row = 0; row < rowCount; ++row) {
            if (row != 0) mask += step;
            if (complete) {
                complete = DecodeMaskRow(stream, mask, reader->maskStride, &reader->rlePendingValue,
                                         &reader->rlePendingCount) != 0;
            } else {
                kivMemZero(mask, static_cast<uint32_t>(reader->maskStride));
            }
        }
        reader->maskPos = stream->seek(stream, 0, PLUG_SEEK_CUR);
        if (!complete) return failFormat(reader);
    }
    return rowCount;
}
