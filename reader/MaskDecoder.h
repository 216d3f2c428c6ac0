#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlugStream.h"

namespace qvl {

// Decodes one mask row of width bytes from the run stream at the stream's
// current position. An unfinished run is carried to the next row through
// pendingValue and pendingCount: above 0, repeat bytes of pendingValue are
// owed; below 0, its negation is the number of literal bytes owed; 0, none.
//
// Returns 1 when the row was decoded whole. Returns 0 when the run stream
// ended early (a pair or literal bytes could not be read whole): the rest of
// the row is then zero and nothing is owed. Exactly width bytes of the row
// are written; a width of 0 or below reads and writes nothing.
int32_t decodeMaskRow(PlugStream* stream, uint8_t* row, int32_t width, uint32_t* pendingValue,
                      int32_t* pendingCount);

// Decodes rowCount rows of width bytes, step bytes apart from the first, as
// decodeMaskRow would one after the other, with the carried state kept in
// registers between them. Returns 1 when every row was decoded whole; 0 when
// the run stream ended early, in which case the rest of that row and every
// row after it are zero and nothing is owed.
int32_t decodeMaskRows(PlugStream* stream, uint8_t* row, int32_t width, ptrdiff_t step, int32_t rowCount,
                       uint32_t* pendingValue, int32_t* pendingCount);

}  // namespace qvl
