// The reduction: a picture made smaller by a box (area) average of the
// full-size picture's 8-bit pixels, weighted by alpha. Output pixel (X, Y)
// of a W x H output of a C x R canvas covers canvas columns floor(X*C/W) up
// to floor((X+1)*C/W) and rows floor(Y*R/H) up to floor((Y+1)*R/H):
// alpha = round(sum a / n), colour = round(sum c*a / sum a) (0 where the sum
// of alpha is 0), halves rounded up. The sums are integers, so the result
// does not depend on the order in which rows or columns are added; what no
// layer covers is counted as the background (or nothing), not added.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host/base/Rgb.h"

namespace qvl::composite {

// floor(k * from / to) for k = 0..to: where each output box begins.
std::vector<uint32_t> boxStarts(uint32_t from, uint32_t to);

// Output rows of a reduced picture, built from canvas rows that arrive
// bottom-up. Output columns are independent: workers that own disjoint
// ranges of them add and finish side by side. Pixels, added and finished,
// have `channels` bytes (Blend.h's layouts: RGBA, gray + alpha, gray); a
// gray pixel's sums are its RGBA pixel's red and alpha sums.
class Reducer {
  public:
    Reducer(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t width, uint32_t height,
            std::optional<Rgb> background, int channels = 4)
        : cols_(boxStarts(canvasWidth, width)),
          rows_(boxStarts(canvasHeight, height)),
          background_(background),
          channels_(channels),
          sums_(static_cast<size_t>(width) * 5, 0) {}

    // Bytes it keeps for an output of width x height.
    static uint64_t bytesFor(uint64_t width, uint64_t height) { return width * 48 + height * 4 + 8; }

    uint32_t width() const { return static_cast<uint32_t>(cols_.size() - 1); }
    // The first canvas column of output column `box` (box = width(): the end).
    uint32_t columnOf(size_t box) const { return cols_[box]; }

    // Accumulates canvas columns [a, b) of a composited row.
    void add(int64_t a, int64_t b, const uint8_t* pixels);

    // The output row that canvas row y belongs to.
    uint32_t outputRowOf(uint32_t y) const {
        return static_cast<uint32_t>(std::upper_bound(rows_.begin(), rows_.end(), y) - rows_.begin()) - 1;
    }

    // Writes output columns [box0, box1) of output row `oy` from what was
    // added to them since their last row; `out` is the output row.
    void finish(uint32_t oy, size_t box0, size_t box1, uint8_t* out);

  private:
    std::vector<uint32_t> cols_, rows_;
    std::optional<Rgb> background_;
    int channels_;
    std::vector<uint64_t> sums_;  // per output column: sum a, sum r*a, g*a, b*a, pixels added
};

// Merges [x0, x1) spans into disjoint ones, in place; returns how many.
template <size_t N>
size_t mergeSpans(std::array<std::pair<int64_t, int64_t>, N>& spans, size_t count) {
    std::sort(spans.begin(), spans.begin() + static_cast<ptrdiff_t>(count));
    size_t n = 0;
    for (size_t k = 0; k < count; ++k) {
        const auto s = spans[k];
        if (n > 0 && s.first <= spans[n - 1].second) {
            spans[n - 1].second = std::max(spans[n - 1].second, s.second);
        } else {
            spans[n++] = s;
        }
    }
    return n;
}

}  // namespace qvl::composite
