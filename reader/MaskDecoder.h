#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlugStream.h"

namespace qvl {

// What a run cut at a row's end still owes the rows after it: count more
// bytes of value (a repeat run), or count more literal bytes from the
// stream (a literal run). A run owes at most 254 bytes: its 255 less the one
// the row it began in took at least.
struct MaskRun {
    enum class Kind : uint8_t { None, Repeat, Literal };
    Kind kind;
    uint8_t value;   // a repeat run's byte
    uint16_t count;  // bytes owed; 0 with Kind::None
    bool operator==(const MaskRun&) const = default;
};
inline constexpr MaskRun kNoRun = {MaskRun::Kind::None, 0, 0};

// Decodes one mask row of width bytes from the run stream at the stream's
// current position; *owed is what the run before it still owes, in and out.
//
// Returns 1 when the row was decoded whole. Returns 0 when the run stream
// ended early (a pair or literal bytes could not be read whole): the rest of
// the row is then zero and nothing is owed. Exactly width bytes of the row
// are written; a width of 0 or below reads and writes nothing.
int32_t decodeMaskRow(PlugStream* stream, uint8_t* row, int32_t width, MaskRun* owed);

// Decodes rowCount rows of width bytes, step bytes apart from the first, as
// decodeMaskRow would one after the other, with the run owed kept in
// registers between them. Returns 1 when every row was decoded whole; 0 when
// the run stream ended early, in which case the rest of that row and every
// row after it are zero and nothing is owed.
int32_t decodeMaskRows(PlugStream* stream, uint8_t* row, int32_t width, ptrdiff_t step, int32_t rowCount,
                       MaskRun* owed);

}  // namespace qvl
