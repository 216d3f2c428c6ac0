/*
 * Keeps alpha-weighted integer sums for each output column and turns them into averaged pixels,
 * one output row at a time. A span of a composited canvas row goes through add, which cuts it at
 * the box edges and has addBox sum each part; once an output row's canvas rows are in, finish
 * divides the sums, writes the pixels and clears the sums. Both work on sums_, so finish must run
 * before a canvas row of the next output row is added.
 */
#include "host/compose/Reduce.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvl::composite {

std::vector<uint32_t> boxStarts(uint32_t from, uint32_t to) {
    std::vector<uint32_t> starts(static_cast<size_t>(to) + 1);
    // The product is taken in 64 bits because k * from can pass 2^32. The extra last entry equals
    // from and closes the last box: 10 columns into 4 give 0, 2, 5, 7, 10.
    for (uint64_t k = 0; k <= to; ++k) starts[k] = static_cast<uint32_t>(k * from / to);
    return starts;
}

namespace {

// One box's part of a row, pixels of `Channels` bytes: fewer than 2^16
// pixels of at most 255 x 255 each fit 32 bits. Gray alone is opaque.
template <int Channels>
void addBox(const uint8_t* p, int64_t n, uint64_t* s) {
    uint32_t alpha = 0, r = 0, g = 0, bl = 0;
    int64_t x = 0;
#if defined(__SSE2__)
    if constexpr (Channels == 4) {
        // Four RGBA pixels a step: each byte widened to 16 bits and
        // multiplied by its pixel's alpha (alpha itself by 1), at most
        // 255 x 255, then added in 32-bit lanes, one lane a channel.
        const __m128i zero = _mm_setzero_si128();
        // The arguments run from the highest word down, so the marked words are 3 and 7, the two
        // alphas.
        const __m128i alphaOne = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);  // the words that take 1
        const __m128i ones = _mm_set_epi16(1, 0, 0, 0, 1, 0, 0, 0);
        __m128i sum = zero;
        auto weighted = [&](__m128i px) {  // two pixels, a word a channel
            __m128i a = _mm_shufflelo_epi16(px, _MM_SHUFFLE(3, 3, 3, 3));
            a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
            a = _mm_or_si128(_mm_andnot_si128(alphaOne, a), ones);
            // The low 16 bits are the whole product, since 65025 fits them unsigned; hence the
            // widening with zeros below.
            const __m128i w = _mm_mullo_epi16(px, a);
            sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(w, zero));
            sum = _mm_add_epi32(sum, _mm_unpackhi_epi16(w, zero));
        };
        for (; x + 4 <= n; x += 4, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            weighted(_mm_unpacklo_epi8(v, zero));
            weighted(_mm_unpackhi_epi8(v, zero));
        }
        alignas(16) uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
        r = lanes[0];
        g = lanes[1];
        bl = lanes[2];
        alpha = lanes[3];
    }
#endif
    for (; x < n; ++x, p += Channels) {
        const uint32_t pa = Channels == 1 ? 255 : p[Channels - 1];
        alpha += pa;
        r += p[0] * pa;
        if constexpr (Channels == 4) {
            g += p[1] * pa;
            bl += p[2] * pa;
        }
    }
    s[0] += alpha;
    s[1] += r;
    s[2] += g;
    s[3] += bl;
}

}  // namespace

void Reducer::add(int64_t a, int64_t b, const uint8_t* pixels) {
    // The last start not beyond a marks its box: with starts 0, 2, 5, 7, 10, a = 5 gives box 2.
    size_t box =
        static_cast<size_t>(std::upper_bound(cols_.begin(), cols_.end(), uint32_t(a)) - cols_.begin()) - 1;
    const size_t channels = static_cast<size_t>(channels_);
    for (int64_t x = a; x < b; ++box) {
        const int64_t end = std::min<int64_t>(b, cols_[box + 1]);
        uint64_t* s = &sums_[5 * box];
        const uint8_t* p = pixels + channels * static_cast<size_t>(x - a);
        if (channels_ == 4) {
            addBox<4>(p, end - x, s);
        } else if (channels_ == 2) {
            addBox<2>(p, end - x, s);
        } else {
            addBox<1>(p, end - x, s);
        }
        s[4] += static_cast<uint64_t>(end - std::max<int64_t>(a, cols_[box]));
        x = end;
    }
}

void Reducer::finish(uint32_t oy, size_t box0, size_t box1, uint8_t* out) {
    const uint64_t boxRows = rows_[oy + 1] - rows_[oy];
    const size_t channels = static_cast<size_t>(channels_);
    const int colours = channels_ == 4 ? 3 : 1;
    for (size_t box = box0; box < box1; ++box) {
        uint64_t* s = &sums_[5 * box];
        const uint64_t n = (cols_[box + 1] - cols_[box]) * boxRows;
        // Spans added for one row must not overlap: pixels counted twice could push s[4] past n
        // and wrap this unsigned difference.
        const uint64_t uncovered = n - s[4];
        if (background_) {
            s[0] += uncovered * 255;
            s[1] += uncovered * 255 * background_->r;
            s[2] += uncovered * 255 * background_->g;
            s[3] += uncovered * 255 * background_->b;
        }
        uint8_t* p = out + channels * box;
        // Adding half the divisor rounds halves up. One opaque pixel of red 200 in a box of 4, the
        // rest uncovered and without background, gives red 200 and alpha (510 + 4) / 8 = 64.
        for (int c = 0; c < colours; ++c)
            p[c] = s[0] == 0 ? 0 : static_cast<uint8_t>((2 * s[1 + c] + s[0]) / (2 * s[0]));
        if (channels_ != 1) p[channels - 1] = static_cast<uint8_t>((2 * s[0] + n) / (2 * n));
        std::fill(s, s + 5, 0);
    }
}

}  // namespace qvl::composite
