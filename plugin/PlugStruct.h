// The reader object: one per opened document, holding all mutable state of
// the module. It starts zero-filled, so a null pointer marks what has not been
// allocated and Destroy can release exactly what exists at any point.
#pragma once

#include <cstdint>

#include "format/Format.h"
#include "plugin/PlugAbi.h"

struct LayerLocator {
    uint32_t dataOffset;
    uint32_t maskOffset;  // 0: the layer has no mask
};

struct PlugStruct {
    PlugStructHead head;  // the operation table, readMode and stream, as the host sees them

    LayerLocator locators[qvl::kMaxLayers];  // the header's table of block offsets
    uint8_t* layerRecords;  // copy of the header's first layerCount records (296 bytes each)
    int32_t currentLayer;
    uint8_t* rowBuffer;  // one stored pixel row of the current layer, rowStride + 32 bytes
    uint32_t rlePendingValue;
    int32_t rlePendingCount;
    int32_t errorCode;
    ImageInfo imageInfo;
    LayerInfo layerInfo;
    uint32_t pixelPos;
    uint32_t maskPos;
    int32_t rowStride;
    int32_t maskStride;
    int32_t bitCount;

    // Sequencing guards: a layer operation runs only on what an earlier one
    // prepared successfully.
    int32_t imageInfoReady;  // the last GetImageInfo succeeded
    int32_t layerReady;      // the last BeginLayer succeeded and NextLayer has not run since
};

static_assert(offsetof(PlugStruct, head) == 0);

// Records PLUGERR_FORMAT and gives the failing result.
inline int32_t failFormat(PlugStruct* reader) {
    reader->errorCode = PLUGERR_FORMAT;
    return 0;
}

// How many bytes a size-prefixed copy-out moves: the host's stated room, at
// most the block's own size; nothing for a negative statement.
inline uint32_t copyOutBytes(int32_t stated, int32_t own) {
    if (stated < 0) return 0;
    return static_cast<uint32_t>(stated < own ? stated : own);
}

inline PlugStream* streamOf(PlugStruct* reader) { return reader->head.stream; }

// Operations of the table.
int32_t PLUGAPI GetImageInfo(PlugStruct* reader, ImageInfo* info);
void PLUGAPI NoOp(PlugStruct* reader, int32_t a, int32_t b);
int32_t PLUGAPI UnsupportedOp(PlugStruct* reader, int32_t a);
int32_t PLUGAPI BeginLayer(PlugStruct* reader, LayerInfo* info);
int32_t PLUGAPI ReadRows(PlugStruct* reader, int32_t rowCount, uint8_t** planes, int32_t planeStride);
int32_t PLUGAPI NextLayer(PlugStruct* reader);
int32_t PLUGAPI Destroy(PlugStruct* reader);
int32_t PLUGAPI GetErrorCode(PlugStruct* reader);
int32_t PLUGAPI ZeroOp(PlugStruct* reader, int32_t a);

void ReleaseRowBuffer(PlugStruct* reader);
int32_t RecognizeFile(PlugStream* stream);
