// The blend: how the pieces of one canvas row, bottom layer first, become
// its straight 8-bit pixels, and how a translucent background goes under a
// finished picture.
//
// Pixels come out in one of three layouts, named by their channels: 4,
// RGBA; and for a picture whose every pixel is gray (gray layers on a gray
// background or none), 2, gray + alpha, or 1, gray alone when every pixel
// is opaque. A gray picture's pixels are its RGBA pixels' red and alpha,
// the same bytes: one colour is computed where RGBA computes the same
// arithmetic three times over.
//
// A tile of a row is accumulated in floats, one array per channel: colour
// premultiplied by alpha (0..255 x alpha) and alpha (0..1). A layer of
// coverage c over it is C += c * (s - C) for each colour, A += c * (1 - A):
// plain "over" on premultiplied colour, with no division. Only when the tile
// is done is each pixel turned back into straight colour, C / A, by one
// reciprocal, and rounded. Premultiplied floats keep the colour of a pixel
// that is nearly transparent: they carry relative precision, where 8- or
// 16-bit premultiplied integers would round it away.
//
// Every pixel goes through the same operations in the same order, in the
// vector code and in the one-pixel code that finishes a run (Blend.cpp is
// compiled without contraction into fused multiply-adds, and with SSE
// arithmetic on 32-bit x86: host/CMakeLists.txt): a pixel's result does not
// depend on where a tile, a band or a worker's share of a row begins.
//
// A layer's blend mode (BlendMode) is chosen in blendOf and dispatched to
// its arithmetic in one place, blendRun in BlendKernel.h; "over" is the only
// mode, since the layer property is not interpreted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/Format.h"
#include "host/base/Rgb.h"
#include "host/read/Document.h"

namespace qvl::composite {

// A document has at most kMaxLayers layers (Document refuses more): the
// pieces of a row fit an array on the stack.
constexpr size_t kMaxRowPieces = static_cast<size_t>(kMaxLayers);

// How a layer's colour meets what lies under it. The layer property is not
// interpreted: every layer is "over".
enum class BlendMode : uint8_t { Over };

// How one layer is blended.
struct Blend {
    BlendMode mode = BlendMode::Over;
    // Coverage without a mask: opacity / 255. With one, per step of the
    // mask: opacity / 255^2 (coverage = mask x this).
    float coverage = 0;
    bool masked = false;
    bool gray = false;    // one plane for the three colours
    bool opaque = false;  // it replaces what is under it ("over" at opacity 255 without a mask)
};

// One layer's part of one canvas row: canvas columns [x0, x1), its colour
// planes and mask indexed by x - x0.
struct RowPiece {
    const Blend* blend = nullptr;
    int64_t x0 = 0, x1 = 0;
    const uint8_t* r = nullptr;
    const uint8_t* g = nullptr;
    const uint8_t* b = nullptr;
    const uint8_t* mask = nullptr;  // null: no mask
};

// Pieces of one row, bottom layer first.
struct RowPieces {
    std::array<RowPiece, kMaxRowPieces> piece;
    size_t count = 0;
    void add(const RowPiece& p) { piece[count++] = p; }
    std::span<const RowPiece> all() const { return {piece.data(), count}; }
};

// Pixels composited at a time (a tile): 8 KiB of floats, which stay in the
// first-level cache while every layer is blended over them.
constexpr size_t kTile = 512;

Blend blendOf(const LayerDesc& d);

// A piece whose planes are rows starting at canvas column x0.
RowPiece pieceOf(const Blend& blend, const uint8_t* const* planes, int planeCount, int64_t x0, int64_t x1);

// Adds the pieces of canvas row y from layers each kept as planes of w x h
// bytes, one after another in `data`, over canvas rows [y0, y1) and columns
// [x0, x1): those that cover the row, in the layers' order.
template <class KeptLayers>
void addRowPieces(RowPieces& pieces, const KeptLayers& kept, int64_t y) {
    for (const auto& k : kept) {
        if (y < k.y0 || y >= k.y1) continue;
        std::array<const uint8_t*, 4> planes{};
        for (size_t p = 0; p < static_cast<size_t>(k.desc->planeCount); ++p)
            planes[p] = k.data.get() + (p * k.h + static_cast<size_t>(y - k.y0)) * k.w;
        pieces.add(pieceOf(k.blend, planes.data(), k.desc->planeCount, k.x0, k.x1));
    }
}

// Canvas columns [a, b) of one row from the pieces, in layer order, over the
// opaque background (or none), as straight pixels of `channels` bytes into
// out (channels * (b - a) bytes). Fewer than 4 channels only for gray
// pieces on a gray background (or none); 1 only where every pixel is opaque.
void composeSpan(std::span<const RowPiece> pieces, int64_t a, int64_t b, const std::optional<Rgb>& background,
                 uint8_t* out, int channels = 4);

// The copies of composeSpan built here that this processor can run, by
// their vector lanes (8: AVX2, 4: SSE2, 0: a pixel at a time), the one
// composeSpan uses first; composeSpanIn runs one of them. Every copy gives
// the same bytes (for tests that hold them to it).
std::vector<int> composeCopies();
void composeSpanIn(int lanes, std::span<const RowPiece> pieces, int64_t a, int64_t b,
                   const std::optional<Rgb>& background, uint8_t* out, int channels = 4);

// Puts a translucent background under `width` finished pixels of
// `channels` bytes (for fewer than 4, a gray background): "over" on
// straight 8-bit colour in integers, rounded to nearest.
void underlayRow(uint8_t* pixels, size_t width, const Rgba& under, int channels = 4);

}  // namespace qvl::composite
