#pragma once

#include <cstdint>

namespace qvl {

// Splitting a stored 24-bit row into planes. A stored pixel is three bytes,
// blue, green and red; the row's width pixels become width bytes in each of
// the red, green and blue planes. Every splitter writes exactly width bytes
// into each plane and nothing around them, and reads the stored row only
// within its 3 × width pixel bytes. The planes may lie at any alignment;
// they do not overlap each other or the row.
//
// There are several splitters for x86 processors of different ages, and all
// of them give the same bytes. The module itself is built for the baseline
// processor (32-bit x86 without SSE2 included); each vector splitter is
// compiled for the instructions it needs alone, and a reader picks the
// fastest one its processor runs when it first splits a row (ReadRows keeps
// the choice in the reader's state, since the module has no state of its
// own).
using RowSplitter = void (*)(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);

// The splitters, slowest first.
enum class SplitterKind : uint8_t {
    Plain,  // byte at a time: every processor, and the reference the others agree with
    Sse2,   // byte unpacks of 16-byte registers, 32 pixels at a time
    Ssse3,  // byte shuffles of 16-byte registers, 16 pixels at a time
    Avx2,   // byte shuffles and blends of 32-byte registers, 32 pixels at a time
};
constexpr SplitterKind kSplitterKinds[] = {SplitterKind::Plain, SplitterKind::Sse2, SplitterKind::Ssse3,
                                           SplitterKind::Avx2};

// Whether this processor (and its operating system, for the 32-byte
// registers) runs the splitter, from cpuid. The plain loop runs everywhere.
bool processorRuns(SplitterKind kind);

// The splitter of a kind. Calling one the processor does not run faults
// with an invalid instruction; processorRuns says which may be called.
// Where no vector splitter is built (other processors than x86), every kind
// gives the plain loop.
RowSplitter rowSplitter(SplitterKind kind);

// The fastest kind this processor runs.
SplitterKind fastestSplitter();

// The splitters themselves, for the tests and the benchmarks that call each
// by name.
void splitBgrRowScalar(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);
#if defined(__x86_64__) || defined(__i386__)
#define QVL_VECTOR_SPLITTERS 1
void splitBgrRowSse2(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);
void splitBgrRowSsse3(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);
void splitBgrRowAvx2(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);
#endif

}  // namespace qvl
