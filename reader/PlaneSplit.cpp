#include "reader/PlaneSplit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline void splitBlock(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue) {
    __m128i v[6];
    for (int i = 0; i < 6; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 16 * i));
    for (int round = 0; round < 5; ++round) {
        const __m128i a0 = _mm_unpacklo_epi8(v[0], v[3]);
        const __m128i a1 = _mm_unpackhi_epi8(v[0], v[3]);
        const __m128i a2 = _mm_unpacklo_epi8(v[1], v[4]);
        const __m128i a3 = _mm_unpackhi_epi8(v[1], v[4]);
        const __m128i a4 = _mm_unpacklo_epi8(v[2], v[5]);
        const __m128i a5 = _mm_unpackhi_epi8(v[2], v[5]);
        v[0] = a0;
        v[1] = a1;
        v[2] = a2;
        v[3] = a3;
        v[4] = a4;
        v[5] = a5;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue), v[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + 16), v[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green), v[2]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + 16), v[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red), v[4]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + 16), v[5]);
}

}  // namespace

void splitBgrRow(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    if (width < kBlockPixels) {
        splitBgrRowScalar(bgr, red, green, blue, width);
        return;
    }
    int32_t x = 0;
    for (; x + kBlockPixels <= width; x += kBlockPixels) splitBlock(bgr + 3 * x, red + x, green + x, blue + x);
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
