#include "host/compose/Blend.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__AVX2__)
#include <immintrin.h>
#define QVL_BLEND_BEST_LANES 8
#elif defined(__SSE2__)
#include <emmintrin.h>
#define QVL_BLEND_BEST_LANES 4
// Built for SSE2 alone (any x86-64): with GCC on x86-64 Linux an AVX2 copy
// is compiled beside it and chosen at run time where the processor has it.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define QVL_BLEND_AVX2_COPY 1
#endif
#else
#define QVL_BLEND_BEST_LANES 0
#endif

namespace qvl::composite {
namespace {

namespace built {
#define QVL_BLEND_LANES QVL_BLEND_BEST_LANES
#include "host/compose/BlendKernel.h"
#undef QVL_BLEND_LANES
}  // namespace built

#if QVL_BLEND_AVX2_COPY
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define QVL_BLEND_LANES 8
#include "host/compose/BlendKernel.h"
#undef QVL_BLEND_LANES
}  // namespace avx2
#pragma GCC pop_options

using Compose = void (*)(std::span<const RowPiece>, int64_t, int64_t, const std::optional<Rgb>&, uint8_t*,
                         int);
Compose chosenCompose() {
    static const Compose chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? avx2::composeTiles : built::composeTiles;
    }();
    return chosen;
}
#endif

}  // namespace

// The blend of a layer, from its description.
Blend blendOf(const LayerDesc& d) {
    Blend b;
    const float opacity = static_cast<float>(d.clampedOpacity());
    b.masked = d.hasMask;
    b.gray = d.colourPlanes() == 1;
    b.mode = BlendMode::Over;
    b.opaque = b.mode == BlendMode::Over && !d.hasMask && d.clampedOpacity() == 255;
    b.coverage = d.hasMask ? opacity / 65025.0f : opacity / 255.0f;
    return b;
}

RowPiece pieceOf(const Blend& blend, const uint8_t* const* planes, int planeCount, int64_t x0, int64_t x1) {
    RowPiece p;
    p.blend = &blend;
    p.x0 = x0;
    p.x1 = x1;
    p.r = planes[0];
    p.g = planes[blend.gray ? 0 : 1];
    p.b = planes[blend.gray ? 0 : 2];
    p.mask = blend.masked ? planes[planeCount - 1] : nullptr;
    return p;
}

std::vector<int> composeCopies() {
#if QVL_BLEND_AVX2_COPY
    if (chosenCompose() == avx2::composeTiles) return {8, QVL_BLEND_BEST_LANES};
#endif
    return {QVL_BLEND_BEST_LANES};
}

void composeSpanIn(int lanes, std::span<const RowPiece> pieces, int64_t a, int64_t b,
                   const std::optional<Rgb>& background, uint8_t* out, int channels) {
#if QVL_BLEND_AVX2_COPY
    if (lanes == 8 && chosenCompose() == avx2::composeTiles)
        return avx2::composeTiles(pieces, a, b, background, out, channels);
#endif
    if (lanes != QVL_BLEND_BEST_LANES)
        throw std::invalid_argument("no copy of the blend in " + std::to_string(lanes) + " lanes here");
    built::composeTiles(pieces, a, b, background, out, channels);
}

void composeSpan(std::span<const RowPiece> pieces, int64_t a, int64_t b, const std::optional<Rgb>& background,
                 uint8_t* out, int channels) {
#if QVL_BLEND_AVX2_COPY
    chosenCompose()(pieces, a, b, background, out, channels);
#else
    built::composeTiles(pieces, a, b, background, out, channels);
#endif
}

namespace {

// Straight 8-bit "over" of a finished pixel of `colours` colours and an
// alpha behind them onto a translucent background, in integers, rounded to
// nearest.
void underlayPixel(uint8_t* top, int colours, const Rgba& under) {
    const uint32_t ta = top[colours], ua = uint32_t{under.a} * (255 - ta);  // ua in 255ths of 255ths
    const uint32_t a255 = ta * 255 + ua;                                    // the result's alpha x 255
    if (a255 == 0) return;
    const uint8_t u[3] = {under.r, under.g, under.b};
    for (int c = 0; c < colours; ++c)
        top[c] = static_cast<uint8_t>((uint64_t{top[c]} * ta * 255 + uint64_t{u[c]} * ua + a255 / 2) / a255);
    top[colours] = static_cast<uint8_t>((a255 + 127) / 255);
}

}  // namespace

void underlayRow(uint8_t* pixels, size_t width, const Rgba& under, int channels) {
    // Gray alone is opaque: nothing shows under it.
    if (channels == 1) return;
    const int colours = channels - 1;
    for (size_t x = 0; x < width; ++x)
        underlayPixel(pixels + static_cast<size_t>(channels) * x, colours, under);
}

}  // namespace qvl::composite
