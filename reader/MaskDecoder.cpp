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

constexpr size_t kFillPiece = 2048;

[[gnu::noinline]] void fillOutOfLine(uint8_t* at, uint32_t value, size_t n) {
#if defined(__SSE2__)
    if (n >= 32 && n <= 256) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        for (size_t k = 0; k + 32 < n; k += 32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k + 16), v);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + n - 32), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + n - 16), v);
        return;
    }
#endif
    for (; n > kFillPiece; n -= kFillPiece, at += kFillPiece) kivMemSet(at, value, kFillPiece);
    kivMemSet(at, value, static_cast<uint32_t>(n));
}

inline void fillRun(uint8_t* at, uint8_t value, size_t n, size_t room) {
#if defined(__SSE2__)
    if (n <= kShortRun && room >= kShortRun) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), v);
        return;
    }
#else
    (void)room;
#endif
    fillOutOfLine(at, value, n);
}

// One row of width > 0 bytes, the run owed in and out as for decodeMaskRow.
// Returns false when the run stream ended early.
//
// The repeat bytes decoded and not yet written are one stretch [start, end)
// of value: repeat runs of one value that follow each other (a clear stretch
// of a wide row is many runs of 255 zeros) are written with one fill when a
// run of another value or a literal run comes, or the row ends. A stretch is
// always written before anything that follows it in the row: a literal run,
// the next stretch, or the zeros after the end of the runs. A repeat run
// adds its length to end and nothing more, even when it reaches past the
// row: the loop ends there, and what lies beyond the row's end is what the
// run still owes (less than its length, so at most 254 bytes).
inline bool decodeRow(PlugStream* stream, uint8_t* row, size_t width, MaskRun& owed) {
    size_t start = 0;
    size_t end = 0;
    uint8_t value = 0;
    // The pair being decoded. A literal run owed by the last row is decoded
    // as the literal pair that would begin it (it owes at most 254 bytes).
    uint8_t pair[2] = {0, 0};

    // Bytes owed by a run cut at the end of the previous row come first: a
    // repeat run's as the row's first stretch, a literal run's as a pair.
    const MaskRun before = owed;
    owed = kNoRun;
    bool paired = false;
    if (before.kind == MaskRun::Kind::Repeat) {
        value = before.value;
        end = before.count;
    } else if (before.kind == MaskRun::Kind::Literal) {
        pair[1] = static_cast<uint8_t>(before.count);
        paired = true;
    }

    while (paired || end < width) {
        if (!paired && (!readByte(stream, &pair[0]) || !readByte(stream, &pair[1]))) {
            fillRun(row + start, value, end - start, width - start);
            return endOfRuns(row, end, width, 0, 0, owed);
        }
        paired = false;
        if (pair[0] != 0) {
            if (pair[1] != value) {
                fillRun(row + start, value, end - start, width - start);
                start = end;
                value = pair[1];
            }
            end += pair[0];
        } else {
            // A literal run of pair[1] bytes, after the stretch before it: as
            // many as the row has room for in one Read straight into it, the
            // rest owed to the next row.
            fillRun(row + start, value, end - start, width - start);
            const size_t now = pair[1] < width - end ? pair[1] : width - end;
            const int32_t got = stream->read(stream, row + end, static_cast<int32_t>(now));
            if (got != static_cast<int32_t>(now)) return endOfRuns(row, end, width, got, now, owed);
            if (pair[1] > width - end) {
                owed = {MaskRun::Kind::Literal, 0, static_cast<uint16_t>(pair[1] - (width - end))};
                return true;
            }
            start = end = end + now;
        }
    }
    if (end > width) {
        owed = {MaskRun::Kind::Repeat, value, static_cast<uint16_t>(end - width)};
        end = width;
    }
    fillRun(row + start, value, end - start, width - start);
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
