// The run coder of mask bytes: how the writer, the tests and the benchmarks
// turn mask rows into the run stream that the mask decoder reads.
//
// Run stream, as the decoder takes it: pairs of a length byte R and a value
// byte V.
//
//   R in 1..255   R bytes of V (a repeat run)
//   R = 0         the V bytes after the pair, as they are (a literal run)
//
// This coder makes a repeat run of every 3 or more equal bytes, at most 255
// of them per run, and gathers the bytes between such runs into literal runs
// of at most 255 bytes. Two equal bytes stay literal: a repeat pair would cost
// as much and break the literal run around them.
//
// Header-only and in need of nothing but <cstddef> and <cstdint>, so that
// every tree that builds documents can use it, the Windows test host's
// included. It allocates nothing: the output goes to memory the caller
// provides, sized by runCodedBound().
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

inline constexpr size_t kMaxRun = 255;   // bytes in one repeat or literal run
inline constexpr size_t kMinRepeat = 3;  // shorter stretches of equal bytes stay literal

// The most bytes encodeRunsInto() writes for n input bytes. A repeat run
// costs 2 bytes for at least 3; a literal run costs its bytes and 2, and ends
// at a repeat run, at 255 bytes or at the end of the input. The dearest
// pattern is therefore one literal byte before each shortest repeat run:
// 3 + 2 bytes for 4, that is n + n / 4, and the last literal run's 2.
inline constexpr size_t runCodedBound(size_t n) { return n + n / 4 + 2; }

// Length of the stretch of bytes equal to in[at] that starts there, at most
// kMaxRun.
inline size_t equalRunAt(const uint8_t* in, size_t n, size_t at) {
    size_t r = 1;
    while (at + r < n && r < kMaxRun && in[at + r] == in[at]) ++r;
    return r;
}

// Run-codes n bytes of `in` into `out`, which has room for runCodedBound(n)
// bytes; returns how many it wrote. Runs never go past the n bytes, so a
// caller that codes rows one at a time gets runs that end with each row.
inline size_t encodeRunsInto(const uint8_t* in, size_t n, uint8_t* out) {
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        const size_t r = equalRunAt(in, n, i);
        if (r >= kMinRepeat) {
            out[o++] = static_cast<uint8_t>(r);
            out[o++] = in[i];
            i += r;
            continue;
        }
        // A literal run up to the next repeat run, at most kMaxRun bytes.
        const size_t start = i;
        while (i < n && i - start < kMaxRun) {
            const size_t rr = equalRunAt(in, n, i);
            if (rr >= kMinRepeat) break;
            i += rr < kMaxRun - (i - start) ? rr : kMaxRun - (i - start);
        }
        out[o++] = 0;
        out[o++] = static_cast<uint8_t>(i - start);
        for (size_t k = start; k < i; ++k) out[o++] = in[k];
    }
    return o;
}

}  // namespace qvl
