/*
 * Builds the flattened canvas one row at a time: row fills a float accumulator, runs the layers
 * through it from first to last and rounds the result to bytes. No state passes between calls, so
 * rows may be requested in any order. LayerPixels turns each canvas row into the layer's own
 * stored row.
 */
#include "host/Composite.h"

#include <algorithm>
#include <cmath>

namespace qvl {

Flattener::Flattener(const ImageDesc& image, std::vector<LayerPixels> layers, std::optional<Rgb> background)
    : width_(image.width), height_(image.height), layers_(std::move(layers)), background_(background) {}

void Flattener::row(uint32_t y, std::span<uint8_t> rgba) const {
    // Straight colour in 0..255 and alpha in 0..1 while the layers go on.
    std::vector<float> acc(static_cast<size_t>(width_) * 4, 0.0f);
    if (background_) {
        for (size_t x = 0; x < width_; ++x) {
            acc[4 * x + 0] = background_->r;
            acc[4 * x + 1] = background_->g;
            acc[4 * x + 2] = background_->b;
            acc[4 * x + 3] = 1.0f;
        }
    }
    const int64_t cy = y;
    for (const LayerPixels& layer : layers_) {
        const LayerDesc& d = layer.info;
        if (cy < d.top || cy >= d.bottom) continue;
        const int64_t x0 = std::max<int64_t>(0, d.left);
        const int64_t x1 = std::min<int64_t>(width_, d.right);
        if (x0 >= x1) continue;
        const float opacity = static_cast<float>(std::clamp(d.opacity, 0, 255)) / 255.0f;
        // A layer with top = -5 supplies its row 5 for canvas row 0.
        const int32_t ly = static_cast<int32_t>(cy - d.top);
        const bool gray = d.colorPlanes() == 1;
        auto r = layer.row(0, ly);
        auto g = layer.row(gray ? 0 : 1, ly);
        auto b = layer.row(gray ? 0 : 2, ly);
        std::span<const uint8_t> mask;
        if (d.hasMask) mask = layer.maskRow(ly);
        for (int64_t x = x0; x < x1; ++x) {
            const size_t lx = static_cast<size_t>(x - d.left);
            const float a = d.hasMask ? opacity * static_cast<float>(mask[lx]) / 255.0f : opacity;
            // Skipping zero coverage also keeps outA above zero, so the divisions below are
            // defined even on a transparent canvas.
            if (a <= 0.0f) continue;
            float* p = &acc[4 * static_cast<size_t>(x)];
            // Red 200 at opacity 128 without a mask, over opaque red 100: a is 0.502, under 0.498
            // and outA 1, giving about 150.
            const float under = p[3] * (1.0f - a);
            const float outA = a + under;
            p[0] = (static_cast<float>(r[lx]) * a + p[0] * under) / outA;
            p[1] = (static_cast<float>(g[lx]) * a + p[1] * under) / outA;
            p[2] = (static_cast<float>(b[lx]) * a + p[2] * under) / outA;
            p[3] = outA;
        }
    }
    for (size_t x = 0; x < width_; ++x) {
        const float* p = &acc[4 * x];
        for (int c = 0; c < 3; ++c)
            rgba[4 * x + static_cast<size_t>(c)] = static_cast<uint8_t>(std::lround(p[c]));
        rgba[4 * x + 3] = static_cast<uint8_t>(std::lround(p[3] * 255.0f));
    }
}

}  // namespace qvl
