#pragma once

#include <cstdint>

namespace qvl {

// Splitting a stored 24-bit row into planes. A stored pixel is three bytes,
// blue, green and red; the row's width pixels become width bytes in each of
// the red, green and blue planes. Exactly width bytes are written into each
// plane and nothing around them; the stored row is read only within its
// 3 × width pixel bytes. The planes may lie at any alignment; they do not
// overlap each other or the row.

// The row splitter ReadRows uses: SSE2 where the compiler targets it (every
// x86-64, and 32-bit x86 built with -msse2), the plain loop elsewhere.
void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);

// The plain byte-at-a-time loop: the fallback, and the reference the fast
// splitter must agree with byte for byte.
void splitBgrRowScalar(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width);

}  // namespace qvl

// The benchmarks and the splitter's own test call the two by their plain
// names.
using qvl::splitBgrRow;
using qvl::splitBgrRowScalar;
