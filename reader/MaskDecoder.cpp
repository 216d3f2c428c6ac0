// The mask's run stream and its decoder.
//
// The stream is a sequence of pairs, a length byte and a value byte:
//
//   length 1..255   the value byte repeated length times
//   length 0        the value byte counts literal bytes (0..255) that follow
//                   the pair and are mask bytes as they stand
//
// Runs take no notice of rows: a run that reaches past the end of a row goes
// on at the start of the next, and what it still owes is carried between
// calls. Each pair is read as two one-byte Reads and a literal run as one
// Read straight into the row (two when it is cut at a row end), so nothing
// is read from the stream before the runs ask for it and no byte that was
// not delivered by a Read is ever taken as mask data.
#include "reader/MaskDecoder.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/kivPltfm.h"

namespace qvl {
namespace {

// The run stream ended inside the row: what Read delivered of the last
// request stays, the rest of the row becomes zero, and nothing is owed.
bool endOfRuns(uint8_t* row, size_t done, size_t width, int32_t delivered, size_t asked, MaskRun& owed) {
    const size_t kept =
        delivered > 0 && static_cast<size_t>(delivered) <= asked ? static_cast<size_t>(delivered) : 0;
    kivMemZero(row + done + kept, static_cast<uint32_t>(width - done - kept));
    owed = kNoRun;
    return false;
}

bool readByte(PlugStream* stream, uint8_t* byte) { return stream->read(stream, byte, 1) == 1; }

// The longest fill written with the decoder's own stores.
constexpr size_t kShortRun = 32;

// Writes n copies of value at `at`, where room >= n bytes are left to the
// row's end. A call of the library's fill costs more than a short fill, so
// up to 32 bytes are written with one or two 16-byte stores (the second
// ending where the fill ends); longer fills go to the library, whose wider
// stores are the fastest there are for them. A store may write past the
// fill, never past the row: what follows in the row writes those bytes
// again, and if the stream ends first the rest of the row is zeroed. Within
// 16 bytes of the row's end short fills are written byte by byte.
inline void fillRun(uint8_t* at, uint8_t value, size_t n, size_t room) {
    if (n > kShortRun) {
        kivMemSet(at, value, static_cast<uint32_t>(n));
        return;
    }
#if defined(__SSE2__)
    if (room >= 16) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
        if (n > 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + n - 16), v);
        return;
    }
#else
    (void)room;
#endif
    for (size_t k = 0; k < n; ++k) at[k] = value;
}

// The repeat bytes a row has decoded and not yet written: [start, end) of
// value. Repeat runs of one value that follow each other (a clear stretch of
// a wide row is many runs of 255 zeros) are written with one fill when a run
// of another kind comes, or the row ends. A stretch is always written before
// anything that follows it in the row: a literal run, the next stretch, or
// the zeros after the end of the runs.
struct Stretch {
    size_t start = 0;
    size_t end = 0;
    uint8_t value = 0;

    void write(uint8_t* row, size_t width) {
        if (end > start) fillRun(row + start, value, end - start, width - start);
        start = end;
    }
};

// A literal run of `literal` bytes that begins at row[done]: as many as the
// row has room for in one Read straight into it, the rest owed to the next
// row. False when the stream ended early.
inline bool copyLiteral(PlugStream* stream, uint8_t* row, size_t done, size_t width, size_t literal,
                        MaskRun& owed) {
    const size_t room = width - done;
    const size_t now = literal < room ? literal : room;
    const int32_t got = stream->read(stream, row + done, static_cast<int32_t>(now));
    if (got != static_cast<int32_t>(now)) return endOfRuns(row, done, width, got, now, owed);
    owed =
        literal > room ? MaskRun{MaskRun::Kind::Literal, 0, static_cast<uint16_t>(literal - room)} : kNoRun;
    return true;
}

// One row of width > 0 bytes, the run owed in and out as for decodeMaskRow.
// Returns false when the run stream ended early.
inline bool decodeRow(PlugStream* stream, uint8_t* row, size_t width, MaskRun& owed) {
    Stretch stretch;

    // Bytes owed by a run cut at the end of the previous row come first.
    const MaskRun before = owed;
    owed = kNoRun;
    switch (before.kind) {
        case MaskRun::Kind::None:
            break;
        case MaskRun::Kind::Repeat:
            stretch.value = before.value;
            if (before.count > width) {
                fillRun(row, stretch.value, width, width);
                owed = {MaskRun::Kind::Repeat, before.value, static_cast<uint16_t>(before.count - width)};
                return true;
            }
            stretch.end = before.count;
            break;
        case MaskRun::Kind::Literal:
            if (!copyLiteral(stream, row, 0, width, before.count, owed)) return false;
            stretch.start = stretch.end = before.count < width ? before.count : width;
            break;
    }

    while (stretch.end < width) {
        uint8_t length;
        uint8_t value;
        if (!readByte(stream, &length) || !readByte(stream, &value)) {
            stretch.write(row, width);
            return endOfRuns(row, stretch.end, width, 0, 0, owed);
        }
        const size_t done = stretch.end;
        const size_t room = width - done;
        if (length != 0) {
            if (value != stretch.value) {
                stretch.write(row, width);
                stretch.value = value;
            }
            if (length > room) {
                stretch.end = width;
                owed = {MaskRun::Kind::Repeat, value, static_cast<uint16_t>(length - room)};
                break;
            }
            stretch.end = done + length;
        } else {
            stretch.write(row, width);
            if (!copyLiteral(stream, row, done, width, value, owed)) return false;
            stretch.start = stretch.end = done + (value < room ? value : room);
        }
    }
    stretch.write(row, width);
    return true;
}

}  // namespace

int32_t decodeMaskRow(PlugStream* stream, uint8_t* row, int32_t width, MaskRun* owed) {
    if (width <= 0) return 1;
    return decodeRow(stream, row, static_cast<size_t>(width), *owed) ? 1 : 0;
}

int32_t decodeMaskRows(PlugStream* stream, uint8_t* row, int32_t width, ptrdiff_t step, int32_t rowCount,
                       MaskRun* owed) {
    if (width <= 0) return 1;
    const auto rowBytes = static_cast<size_t>(width);
    // The run owed stays in a local while the rows are decoded.
    MaskRun run = *owed;
    bool complete = true;
    uint8_t* at = row;
    for (int32_t k = 0; k < rowCount; ++k) {
        if (k != 0) at += step;
        if (complete) {
            complete = decodeRow(stream, at, rowBytes, run);
        } else {
            // The rows the stream could not give are zero.
            kivMemZero(at, static_cast<uint32_t>(rowBytes));
        }
    }
    *owed = run;
    return complete ? 1 : 0;
}

}  // namespace qvl
