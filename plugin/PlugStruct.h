// The reader object as the module lays it out: the head the host sees, then
// what only the module uses. It starts zero-filled, so a null pointer marks
// what has not been allocated and Destroy can release exactly what exists at
// any point.
//
// plugin/ is the module's face to the host: the exports, the descriptor and
// the table of operations, each a thin adapter that runs the reader's
// operation (reader/), records the failure and fills the host's block. The
// reader's state is reader/'s and knows nothing of the host's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/PlugAbi.h"
#include "reader/Reader.h"

struct PlugStruct {
    PlugStructHead head;  // the operation table, readMode and stream, as the host sees them

    // What GetErrorCode reports (0 until something is recorded), and beside
    // it the reason of the last failure. The host sees only the code:
    // PLUGERR_FORMAT for every reason.
    int32_t errorCode;
    qvl::Reason reason;

    qvl::ReaderState state;

    // The layer information last handed to the host. It is kept from layer
    // to layer and only ever written: the units behind a name's terminator
    // hold what longer names before it left there, and the host receives
    // them as they are.
    LayerInfo layerInfo;
};

static_assert(offsetof(PlugStruct, head) == 0);

namespace qvl {

// How many bytes a size-prefixed copy-out moves: the host's stated room, at
// most the block's own size; nothing for a negative statement.
inline uint32_t copyOutBytes(int32_t stated, int32_t own) {
    if (stated < 0) return 0;
    return static_cast<uint32_t>(stated < own ? stated : own);
}

// Puts the operations into the table of a new reader.
void fillOperationTable(PlugStructHead& head);

}  // namespace qvl
