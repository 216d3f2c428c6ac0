// The blend's arithmetic, included by Blend.cpp once for each instruction
// set it is compiled for (inside a namespace of that set's own): with
// QVL_BLEND_LANES 8, AVX2's eight lanes; 4, SSE2's four; 0, one pixel at a
// time. Every lane does the same IEEE single-precision operations in the
// same order whatever the lanes (Blend.h), so each copy gives the same
// bytes, and composeTiles is composeSpan in that copy.
// No include guard: it is meant to be included more than once.

struct Tile {
    alignas(32) float r[kTile];
    alignas(32) float g[kTile];
    alignas(32) float b[kTile];
    alignas(32) float a[kTile];
};

#if QVL_BLEND_LANES
// The vector operations the blend needs: eight lanes where the compiler
// targets AVX2, four (SSE2, which every x86-64 and the i686 builds have)
// otherwise.
namespace simd {
#if QVL_BLEND_LANES == 8
using F = __m256;
using I = __m256i;
constexpr size_t kLanes = 8;
inline F load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, F v) { _mm256_storeu_ps(p, v); }
inline F all(float x) { return _mm256_set1_ps(x); }
inline F add(F a, F b) { return _mm256_add_ps(a, b); }
inline F sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F div(F a, F b) { return _mm256_div_ps(a, b); }
inline F min(F a, F b) { return _mm256_min_ps(a, b); }
inline F max(F a, F b) { return _mm256_max_ps(a, b); }
inline I truncate(F v) { return _mm256_cvttps_epi32(v); }
inline I shiftLeft(I v, int bits) { return _mm256_slli_epi32(v, bits); }
inline I orOf(I a, I b) { return _mm256_or_si256(a, b); }
inline void storeWords(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// The low 16 bits of each lane, one after another (every lane below 2^16).
inline void storeHalves(uint8_t* p, I v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
// The low byte of each lane, one after another (every lane below 2^8).
inline void storeBytes(uint8_t* p, I v) {
    const __m128i halves = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(halves, halves));
}
// 16 bytes as 16 / kLanes vectors of floats.
inline void widen16(const uint8_t* p, F out[2]) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    out[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
}
#else
using F = __m128;
using I = __m128i;
constexpr size_t kLanes = 4;
inline F load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, F v) { _mm_storeu_ps(p, v); }
inline F all(float x) { return _mm_set1_ps(x); }
inline F add(F a, F b) { return _mm_add_ps(a, b); }
inline F sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm_mul_ps(a, b); }
inline F div(F a, F b) { return _mm_div_ps(a, b); }
inline F min(F a, F b) { return _mm_min_ps(a, b); }
inline F max(F a, F b) { return _mm_max_ps(a, b); }
inline I truncate(F v) { return _mm_cvttps_epi32(v); }
inline I shiftLeft(I v, int bits) { return _mm_slli_epi32(v, bits); }
inline I orOf(I a, I b) { return _mm_or_si128(a, b); }
inline void storeWords(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The low 16 bits of each lane, one after another (every lane below 2^16):
// sign-extended first, so that the signed pack keeps them as they are.
inline void storeHalves(uint8_t* p, I v) {
    const __m128i s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(s, s));
}
// The low byte of each lane, one after another (every lane below 2^8).
inline void storeBytes(uint8_t* p, I v) {
    const __m128i halves = _mm_packs_epi32(v, v);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(halves, halves));
    std::memcpy(p, &bytes, 4);
}
inline void widen16(const uint8_t* p, F out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    out[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    out[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}
#endif
constexpr size_t kPerStep = 16 / kLanes;  // vectors in a step of 16 pixels

// acc[0..16) += c * (s - acc).
inline void over16(float* acc, const F s[kPerStep], const F c[kPerStep]) {
    for (size_t k = 0; k < kPerStep; ++k) {
        const F v = load(acc + kLanes * k);
        store(acc + kLanes * k, add(v, mul(c[k], sub(s[k], v))));
    }
}
}  // namespace simd
#endif

// Blends n pixels of a layer over tile pixels [at, at + n); the planes
// begin at the first of them. Gray: the layer has one colour plane. Shade:
// the tile holds one colour (r), the picture being gray.
template <bool Masked, bool Gray, bool Shade>
void overRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset) {
    const uint8_t* r = p.r + offset;
    const uint8_t* g = p.g + offset;
    const uint8_t* b = p.b + offset;
    const uint8_t* m = Masked ? p.mask + offset : nullptr;
    const float coverage = p.blend->coverage;
    float* R = t.r + at;
    float* G = t.g + at;
    float* B = t.b + at;
    float* A = t.a + at;
    size_t i = 0;
#if QVL_BLEND_LANES
    using namespace simd;
    const F cov = all(coverage), one = all(1.0f);
    for (; i + 16 <= n; i += 16) {
        F c[kPerStep], s[kPerStep];
        if constexpr (Masked) {
            widen16(m + i, c);
            for (F& v : c) v = mul(v, cov);
        } else {
            for (F& v : c) v = cov;
        }
        widen16(r + i, s);
        over16(R + i, s, c);
        if constexpr (!Shade) {
            if constexpr (!Gray) widen16(g + i, s);
            over16(G + i, s, c);
            if constexpr (!Gray) widen16(b + i, s);
            over16(B + i, s, c);
        }
        for (size_t k = 0; k < kPerStep; ++k) {
            const F v = load(A + i + kLanes * k);
            store(A + i + kLanes * k, add(v, mul(c[k], sub(one, v))));
        }
    }
#endif
    for (; i < n; ++i) {
        const float c = Masked ? static_cast<float>(m[i]) * coverage : coverage;
        R[i] += c * (static_cast<float>(r[i]) - R[i]);
        if constexpr (!Shade) {
            G[i] += c * (static_cast<float>(g[i]) - G[i]);
            B[i] += c * (static_cast<float>(b[i]) - B[i]);
        }
        A[i] += c * (1.0f - A[i]);
    }
}

// An opaque layer: its colour, alpha 1.
void replaceRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset, bool shade) {
    for (size_t i = 0; i < n; ++i) {
        t.r[at + i] = static_cast<float>(p.r[offset + i]);
        t.a[at + i] = 1.0f;
    }
    if (shade) return;
    for (size_t i = 0; i < n; ++i) {
        t.g[at + i] = static_cast<float>(p.g[offset + i]);
        t.b[at + i] = static_cast<float>(p.b[offset + i]);
    }
}

// The one place a blend mode meets its arithmetic. A picture in one colour
// (shade) has gray layers only.
void blendRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset, bool shade) {
    const Blend& blend = *p.blend;
    switch (blend.mode) {
        case BlendMode::Over:
            if (blend.opaque) return replaceRun(t, at, n, p, offset, shade);
            if (shade) {
                if (blend.masked) return overRun<true, true, true>(t, at, n, p, offset);
                return overRun<false, true, true>(t, at, n, p, offset);
            }
            if (blend.masked) {
                if (blend.gray) return overRun<true, true, false>(t, at, n, p, offset);
                return overRun<true, false, false>(t, at, n, p, offset);
            }
            if (blend.gray) return overRun<false, true, false>(t, at, n, p, offset);
            return overRun<false, false, false>(t, at, n, p, offset);
    }
}

void fillTile(Tile& t, size_t n, const std::optional<Rgb>& background, bool shade) {
    const float r = background ? background->r : 0.0f, g = background ? background->g : 0.0f;
    const float b = background ? background->b : 0.0f, a = background ? 1.0f : 0.0f;
    std::fill(t.r, t.r + n, r);
    std::fill(t.a, t.a + n, a);
    if (shade) return;
    std::fill(t.g, t.g + n, g);
    std::fill(t.b, t.b + n, b);
}

// Straight 8-bit pixels of the tile's first n pixels, `channels` bytes
// each (RGBA; gray + alpha or gray of the tile's red): colour C / A with one
// reciprocal per pixel (a pixel with no alpha has no colour: C is 0 there),
// halves rounded up. A gray pixel is its RGBA pixel's red and alpha exactly.
void finishTile(const Tile& t, size_t n, uint8_t* out, int channels) {
    size_t i = 0;
#if QVL_BLEND_LANES
    using namespace simd;
    const F one = all(1.0f), tiny = all(FLT_MIN), top = all(255.0f), half = all(0.5f);
    auto byte = [&](F v) { return truncate(add(min(v, top), half)); };
    for (; i + kLanes <= n; i += kLanes) {
        const F a = load(t.a + i);
        const F inv = div(one, max(a, tiny));
        const I r = byte(mul(load(t.r + i), inv));
        const I al = byte(mul(a, top));
        if (channels == 1) {
            storeBytes(out + i, r);
        } else if (channels == 2) {
            storeHalves(out + 2 * i, orOf(r, shiftLeft(al, 8)));
        } else {
            const I g = byte(mul(load(t.g + i), inv));
            const I b = byte(mul(load(t.b + i), inv));
            // x86 is little-endian: R is the lowest byte of each pixel's word.
            storeWords(out + 4 * i,
                       orOf(orOf(r, shiftLeft(g, 8)), orOf(shiftLeft(b, 16), shiftLeft(al, 24))));
        }
    }
#endif
    auto byte1 = [](float v) {
        return static_cast<uint8_t>(static_cast<int32_t>(std::min(v, 255.0f) + 0.5f));
    };
    for (; i < n; ++i) {
        const float a = t.a[i];
        const float inv = 1.0f / std::max(a, FLT_MIN);
        uint8_t* p = out + static_cast<size_t>(channels) * i;
        p[0] = byte1(t.r[i] * inv);
        if (channels == 4) {
            p[1] = byte1(t.g[i] * inv);
            p[2] = byte1(t.b[i] * inv);
        }
        if (channels != 1) p[channels - 1] = byte1(a * 255.0f);
    }
}

void composeTiles(std::span<const RowPiece> pieces, int64_t a, int64_t b,
                  const std::optional<Rgb>& background, uint8_t* out, int channels) {
    const bool shade = channels != 4;
    Tile tile;
    for (int64_t t0 = a; t0 < b; t0 += static_cast<int64_t>(kTile)) {
        const int64_t t1 = std::min<int64_t>(b, t0 + static_cast<int64_t>(kTile));
        const size_t n = static_cast<size_t>(t1 - t0);
        // The topmost opaque layer that covers the whole tile hides what
        // lies under it: start there.
        size_t first = 0;
        bool covered = false;
        for (size_t k = pieces.size(); k-- > 0;) {
            const RowPiece& p = pieces[k];
            if (p.blend->opaque && p.x0 <= t0 && p.x1 >= t1) {
                first = k;
                covered = true;
                break;
            }
        }
        if (!covered) fillTile(tile, n, background, shade);
        for (size_t k = first; k < pieces.size(); ++k) {
            const RowPiece& p = pieces[k];
            const int64_t x0 = std::max(t0, p.x0), x1 = std::min(t1, p.x1);
            if (x0 >= x1) continue;
            blendRun(tile, static_cast<size_t>(x0 - t0), static_cast<size_t>(x1 - x0), p,
                     static_cast<size_t>(x0 - p.x0), shade);
        }
        finishTile(tile, n, out + static_cast<size_t>(channels) * static_cast<size_t>(t0 - a), channels);
    }
}
