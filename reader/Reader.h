// The reader: its state, one per opened document, and the operations that
// walk the document through the host's stream. The rules each operation
// applies are format/Rules.h's; what an operation adds is the order of the
// host's calls, the reads through the stream and the reader's own blocks.
//
// Each operation returns Reason::None or the Reason it stopped at. A refused
// GetImageInfo or BeginLayer changes nothing of the state but the flags that
// say a document or a layer is ready; ReadRows keeps the positions it has
// reached, and NextLayer moves on even when no layer follows. The reader
// knows nothing of the host's blocks: plugin/ turns the state into the
// host's ImageInfo and LayerInfo and the Reason into an error code.
#pragma once

#include <cstdint>

#include "format/Rules.h"
#include "platform/PlugStream.h"
#include "reader/MaskDecoder.h"
#include "reader/PlaneSplit.h"

namespace qvl {

// The current layer as BeginLayer committed it: what ReadRows reads by and
// what the host's LayerInfo is made from.
struct LayerGeometry {
    int32_t width;          // pixels per row, 0 or more
    int32_t height;         // biHeight as stored; negative is accepted (see layerForm)
    int32_t bitCount;       // 24, or 0 to 8
    int32_t rowStride;      // bytes of one stored row
    int32_t maskStride;     // bytes of one decoded mask row
    int32_t planeRowBytes;  // the most ReadRows puts in one plane row
    int32_t planeCount;     // 3 for 24 bits, else 1; one more with a mask
    int32_t maskPlane;      // index of the mask plane, the last one; -1 without a mask
    bool hasMask;
    bool operator==(const LayerGeometry&) const = default;
};

// All the reader keeps between the host's calls. It starts zero-filled, so a
// null pointer marks a block not allocated and a false flag a step not done.
struct ReaderState {
    PlugStream* stream;     // the host's stream, as GetPlugStruct was given it
    uint8_t* layerRecords;  // the header's first layerCount records, kRecordSize bytes each
    uint8_t* rowBuffer;     // room for one stored row of the current layer and kRowSlack bytes
                            // more, within which ReadRows places each row (Rows.cpp)
    RowSplitter splitRow;   // the fastest splitter of 24-bit rows this processor runs, chosen
                            // by the first ReadRows that splits a row; null until then

    // From the last GetImageInfo that succeeded.
    DocumentHeader document;
    int32_t currentLayer;  // the layer the walk is at, from 0

    // From the last BeginLayer that succeeded, and where ReadRows goes on:
    // the next stored row, the next run pair, and what the run cut at the
    // end of the last mask row still owes the next.
    LayerGeometry layer;
    uint32_t pixelPos;
    uint32_t maskPos;
    MaskRun maskRun;

    bool documentReady;  // the last GetImageInfo succeeded
    bool layerReady;     // the last BeginLayer succeeded and NextLayer has not run since

    bool operator==(const ReaderState&) const = default;
};

// Whether the stream holds a document: the header's rules and the
// signature, read from the start of the stream.
Reason recognizeFile(PlugStream* stream);

// GetImageInfo: reads the header once more (the stream may have changed
// since recognition), keeps its block offsets and the records of the layers
// that exist, and starts the walk at layer 0.
Reason readDocument(ReaderState& reader);

// BeginLayer: reads the current layer's bitmap header and the head of its
// mask block, checks them and makes the layer current, with a new row
// buffer; the rows start over from the first.
Reason beginLayer(ReaderState& reader);

// ReadRows: the current layer's next rowCount rows into the planes (red,
// green, blue or the one plane, then the mask plane), planeStride bytes
// from row to row. Nothing to do for a rowCount of 0 or below.
Reason readRows(ReaderState& reader, int32_t rowCount, uint8_t* const* planes, int32_t planeStride);

// NextLayer: ends the current layer and moves the walk on by one.
Reason nextLayer(ReaderState& reader);

void releaseRowBuffer(ReaderState& reader);
// Everything the reader allocated, for Destroy.
void releaseBlocks(ReaderState& reader);

}  // namespace qvl
