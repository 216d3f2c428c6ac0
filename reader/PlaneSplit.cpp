#include "reader/PlaneSplit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvl {

void splitBgrRowScalar(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        blue[x] = bgr[3 * x];
        green[x] = bgr[3 * x + 1];
        red[x] = bgr[3 * x + 2];
    }
}

#if defined(__SSE2__)

namespace {

// 32 pixels, 96 bytes, are split in six 16-byte registers. One round
// interleaves the first half of the 96 bytes with the second half, byte by
// byte (unpacklo/unpackhi of register i with register i + 3): the byte at
// position p moves to 2p mod 95 (position 95 stays). Five rounds move it to
// 32p mod 95, and since 3 × 32 = 96 = 1 mod 95, the byte of channel c of
// pixel k, at p = 3k + c, lands at 32c + k: blue pixels 0 to 31 in the first
// two registers, then green, then red. Only SSE2 unpacks are needed, which
// the 32-bit build has too.
constexpr int32_t kBlockPixels = 32;

// One round on the six registers, in place.
inline void interleaveHalves(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3, __m128i& v4, __m128i& v5) {
    const __m128i a0 = _mm_unpacklo_epi8(v0, v3);
    const __m128i a1 = _mm_unpackhi_epi8(v0, v3);
    const __m128i a2 = _mm_unpacklo_epi8(v1, v4);
    const __m128i a3 = _mm_unpackhi_epi8(v1, v4);
    const __m128i a4 = _mm_unpacklo_epi8(v2, v5);
    const __m128i a5 = _mm_unpackhi_epi8(v2, v5);
    v0 = a0;
    v1 = a1;
    v2 = a2;
    v3 = a3;
    v4 = a4;
    v5 = a5;
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline void splitBlock(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue) {
    __m128i v0 = load(bgr), v1 = load(bgr + 16), v2 = load(bgr + 32);
    __m128i v3 = load(bgr + 48), v4 = load(bgr + 64), v5 = load(bgr + 80);
    // Written out five times rather than looped, so that the six values stay
    // in registers.
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    store(blue, v0);
    store(blue + 16, v1);
    store(green, v2);
    store(green + 16, v3);
    store(red, v4);
    store(red + 16, v5);
}

}  // namespace

void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    if (width < kBlockPixels) {
        splitBgrRowScalar(bgr, red, green, blue, width);
        return;
    }
    int32_t x = 0;
    for (; x + kBlockPixels <= width; x += kBlockPixels)
        splitBlock(bgr + 3 * x, red + x, green + x, blue + x);
    // The last pixels: one more block that ends exactly at the row's end and
    // writes again, with the same values, what the block before it wrote.
    if (x < width) {
        x = width - kBlockPixels;
        splitBlock(bgr + 3 * x, red + x, green + x, blue + x);
    }
}

#else

void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    splitBgrRowScalar(bgr, red, green, blue, width);
}

#endif

}  // namespace qvl
