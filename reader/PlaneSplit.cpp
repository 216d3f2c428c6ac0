#include "reader/PlaneSplit.h"

#if defined(QVL_VECTOR_SPLITTERS)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qvl {

void splitBgrRowScalar(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        blue[x] = bgr[3 * x];
        green[x] = bgr[3 * x + 1];
        red[x] = bgr[3 * x + 2];
    }
}

#if defined(QVL_VECTOR_SPLITTERS)

namespace {

// What cpuid and the operating system say this processor runs.
struct ProcessorFeatures {
    bool sse2;
    bool ssse3;
    bool avx2;
};

ProcessorFeatures readProcessorFeatures() {
    ProcessorFeatures features{};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
    features.sse2 = (edx & bit_SSE2) != 0;
    features.ssse3 = features.sse2 && (ecx & bit_SSSE3) != 0;
    // The 32-byte registers also need the operating system to save them
    // with the thread (OSXSAVE, and the SSE and AVX state bits of XCR0).
    const bool osSavesYmm = [&] {
        if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
        unsigned xcr0 = 0, xcr0High = 0;
        asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
        return (xcr0 & 0x6) == 0x6;
    }();
    if (osSavesYmm && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0)
        features.avx2 = features.ssse3 && (ebx & bit_AVX2) != 0;
    return features;
}

bool runs(const ProcessorFeatures& features, SplitterKind kind) {
    switch (kind) {
        case SplitterKind::Plain:
            return true;
        case SplitterKind::Sse2:
            return features.sse2;
        case SplitterKind::Ssse3:
            return features.ssse3;
        case SplitterKind::Avx2:
            return features.avx2;
    }
    return false;
}

// ------------------------------------------------------------------- SSE2
//
// 32 pixels, 96 bytes, are split in six 16-byte registers. One round
// interleaves the first half of the 96 bytes with the second half, byte by
// byte (unpacklo/unpackhi of register i with register i + 3): the byte at
// position p moves to 2p mod 95 (position 95 stays). Five rounds move it to
// 32p mod 95, and since 3 × 32 = 96 = 1 mod 95, the byte of channel c of
// pixel k, at p = 3k + c, lands at 32c + k: blue pixels 0 to 31 in the first
// two registers, then green, then red. Only SSE2 unpacks are needed, which
// every x86-64 processor has.
constexpr int32_t kSse2BlockPixels = 32;

// One round on the six registers, in place.
[[gnu::target("sse2"), gnu::always_inline]] inline void interleaveHalves(__m128i& v0, __m128i& v1,
                                                                         __m128i& v2, __m128i& v3,
                                                                         __m128i& v4, __m128i& v5) {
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

[[gnu::target("sse2"), gnu::always_inline]] inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
[[gnu::target("sse2"), gnu::always_inline]] inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

[[gnu::target("sse2"), gnu::always_inline]] inline void splitBlockSse2(const uint8_t* bgr, uint8_t* red,
                                                                       uint8_t* green, uint8_t* blue) {
    __m128i v0 = load16(bgr), v1 = load16(bgr + 16), v2 = load16(bgr + 32);
    __m128i v3 = load16(bgr + 48), v4 = load16(bgr + 64), v5 = load16(bgr + 80);
    // Written out five times rather than looped, so that the six values stay
    // in registers.
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    interleaveHalves(v0, v1, v2, v3, v4, v5);
    store16(blue, v0);
    store16(blue + 16, v1);
    store16(green, v2);
    store16(green + 16, v3);
    store16(red, v4);
    store16(red + 16, v5);
}

// ------------------------------------------------------------ shuffles
//
// 16 pixels are 48 bytes, three 16-byte registers a, b and c (bytes 0-15,
// 16-31, 32-47). Channel ch of pixel k is byte 3k + ch: in register
// (3k + ch) / 16 at position (3k + ch) % 16. A byte shuffle of each register
// moves the bytes of one channel that it holds to their pixels' places and
// clears the rest; or-ing the three gives the channel's 16 bytes in order:
// nine shuffles for the three planes.
//
// With 32-byte registers, whose shuffles work in two 16-byte halves, each
// register holds the same 16 bytes of two groups of 16 pixels, one in each
// half (a: bytes 0-15 and 48-63, b: 16-31 and 64-79, c: 32-47 and 80-95).
// Since 16 = 1 mod 3, the byte at position p of a half of register s holds
// channel (p + s) mod 3: position p of the three registers holds the three
// channels, once each. Two blends that take for each position the register
// that holds channel ch there gather the channel's 16 bytes of each group
// in one register, and one shuffle puts them in pixel order: six blends and
// three shuffles for 32 pixels, whose planes come out as 32 bytes each.
constexpr int32_t kSsse3BlockPixels = 16;
constexpr int32_t kAvx2BlockPixels = 32;

// Shuffle and blend controls, each 16 bytes written twice, for the two
// halves of a 32-byte register (the 16-byte splitter uses the first).
struct SplitControls {
    // [ch][s]: the bytes of channel ch in register s to their pixels' places;
    // a byte with its top bit set is cleared.
    alignas(32) int8_t spread[3][3][32];
    // [ch]: the gathered channel's bytes (position p from register
    // (ch - p) mod 3) to their pixels' places.
    alignas(32) int8_t order[3][32];
    // [r]: a byte of all ones at the positions p with p mod 3 = r.
    alignas(32) int8_t positionsMod3[3][32];
};

constexpr SplitControls makeSplitControls() {
    SplitControls controls{};
    for (int ch = 0; ch < 3; ++ch) {
        for (int s = 0; s < 3; ++s) {
            for (int k = 0; k < 16; ++k) {
                const int at = 3 * k + ch;
                const int8_t from = at / 16 == s ? static_cast<int8_t>(at % 16) : int8_t{-128};
                controls.spread[ch][s][k] = controls.spread[ch][s][16 + k] = from;
            }
        }
        for (int k = 0; k < 16; ++k)
            controls.order[ch][k] = controls.order[ch][16 + k] = static_cast<int8_t>((3 * k + ch) % 16);
    }
    for (int r = 0; r < 3; ++r) {
        for (int p = 0; p < 16; ++p)
            controls.positionsMod3[r][p] = controls.positionsMod3[r][16 + p] = p % 3 == r ? int8_t{-1} : 0;
    }
    return controls;
}

constexpr SplitControls kSplitControls = makeSplitControls();

// The blends are made for the positions each register holds, so check the
// claim they rest on: position p of register s holds channel (p + s) mod 3.
constexpr bool registersHoldEachChannelOnce() {
    for (int ch = 0; ch < 3; ++ch) {
        for (int k = 0; k < 16; ++k) {
            const int at = 3 * k + ch;
            if ((at % 16 + at / 16) % 3 != ch) return false;
        }
    }
    return true;
}
static_assert(registersHoldEachChannelOnce());

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i control16(const int8_t* bytes) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i gather16(__m128i a, __m128i b, __m128i c,
                                                                     int ch) {
    const auto& spread = kSplitControls.spread[ch];
    return _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(a, control16(spread[0])), _mm_shuffle_epi8(b, control16(spread[1]))),
        _mm_shuffle_epi8(c, control16(spread[2])));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline void splitBlockSsse3(const uint8_t* bgr, uint8_t* red,
                                                                         uint8_t* green, uint8_t* blue) {
    const __m128i a = load16(bgr), b = load16(bgr + 16), c = load16(bgr + 32);
    store16(blue, gather16(a, b, c, 0));
    store16(green, gather16(a, b, c, 1));
    store16(red, gather16(a, b, c, 2));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i control32(const int8_t* bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// Register s's two halves: bytes 16 s to 16 s + 15 of the two groups.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i loadHalves(const uint8_t* first,
                                                                      const uint8_t* second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(first)), load16(second), 1);
}

// Channel ch of both groups, in pixel order: from register s at the
// positions p with (p + s) mod 3 = ch.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i channel32(__m256i a, __m256i b, __m256i c,
                                                                     int ch) {
    const auto& mod3 = kSplitControls.positionsMod3;
    const __m256i ab = _mm256_blendv_epi8(a, b, control32(mod3[(ch + 2) % 3]));
    const __m256i abc = _mm256_blendv_epi8(ab, c, control32(mod3[(ch + 1) % 3]));
    return _mm256_shuffle_epi8(abc, control32(kSplitControls.order[ch]));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store32(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void splitBlockAvx2(const uint8_t* bgr, uint8_t* red,
                                                                       uint8_t* green, uint8_t* blue) {
    const __m256i a = loadHalves(bgr, bgr + 48);
    const __m256i b = loadHalves(bgr + 16, bgr + 64);
    const __m256i c = loadHalves(bgr + 32, bgr + 80);
    store32(blue, channel32(a, b, c, 0));
    store32(green, channel32(a, b, c, 1));
    store32(red, channel32(a, b, c, 2));
}

}  // namespace

// Each vector splitter goes through the row in blocks and ends with one more
// block that ends exactly at the row's end, writing again, with the same
// values, what the block before it wrote. A row shorter than a block goes to
// a splitter of shorter blocks, and at last to the plain loop.

[[gnu::target("sse2")]] void splitBgrRowSse2(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue,
                                             int32_t width) {
    if (width < kSse2BlockPixels) {
        splitBgrRowScalar(bgr, red, green, blue, width);
        return;
    }
    int32_t x = 0;
    for (; x + kSse2BlockPixels <= width; x += kSse2BlockPixels)
        splitBlockSse2(bgr + 3 * x, red + x, green + x, blue + x);
    if (x < width) {
        x = width - kSse2BlockPixels;
        splitBlockSse2(bgr + 3 * x, red + x, green + x, blue + x);
    }
}

[[gnu::target("ssse3")]] void splitBgrRowSsse3(const uint8_t* bgr, uint8_t* red, uint8_t* green,
                                               uint8_t* blue, int32_t width) {
    if (width < kSsse3BlockPixels) {
        splitBgrRowScalar(bgr, red, green, blue, width);
        return;
    }
    int32_t x = 0;
    for (; x + kSsse3BlockPixels <= width; x += kSsse3BlockPixels)
        splitBlockSsse3(bgr + 3 * x, red + x, green + x, blue + x);
    if (x < width) {
        x = width - kSsse3BlockPixels;
        splitBlockSsse3(bgr + 3 * x, red + x, green + x, blue + x);
    }
}

[[gnu::target("avx2")]] void splitBgrRowAvx2(const uint8_t* bgr, uint8_t* red, uint8_t* green, uint8_t* blue,
                                             int32_t width) {
    if (width < kAvx2BlockPixels) {
        if (width < kSsse3BlockPixels) {
            splitBgrRowScalar(bgr, red, green, blue, width);
            return;
        }
        // 16 to 31 pixels: two blocks of 16 that meet or overlap.
        const int32_t last = width - kSsse3BlockPixels;
        splitBlockSsse3(bgr, red, green, blue);
        splitBlockSsse3(bgr + 3 * last, red + last, green + last, blue + last);
        return;
    }
    int32_t x = 0;
    for (; x + kAvx2BlockPixels <= width; x += kAvx2BlockPixels)
        splitBlockAvx2(bgr + 3 * x, red + x, green + x, blue + x);
    if (x < width) {
        x = width - kAvx2BlockPixels;
        splitBlockAvx2(bgr + 3 * x, red + x, green + x, blue + x);
    }
}

bool processorRuns(SplitterKind kind) { return runs(readProcessorFeatures(), kind); }

RowSplitter rowSplitter(SplitterKind kind) {
    switch (kind) {
        case SplitterKind::Plain:
            return splitBgrRowScalar;
        case SplitterKind::Sse2:
            return splitBgrRowSse2;
        case SplitterKind::Ssse3:
            return splitBgrRowSsse3;
        case SplitterKind::Avx2:
            return splitBgrRowAvx2;
    }
    return splitBgrRowScalar;
}

SplitterKind fastestSplitter() {
    const ProcessorFeatures features = readProcessorFeatures();
    SplitterKind fastest = SplitterKind::Plain;
    for (SplitterKind kind : kSplitterKinds) {
        if (runs(features, kind)) fastest = kind;
    }
    return fastest;
}

#else

bool processorRuns(SplitterKind kind) { return kind == SplitterKind::Plain; }
RowSplitter rowSplitter(SplitterKind) { return splitBgrRowScalar; }
SplitterKind fastestSplitter() { return SplitterKind::Plain; }

#endif

}  // namespace qvl
