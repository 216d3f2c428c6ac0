// Flattening: layers composited onto the canvas in index order, layer 0 at
// the bottom, each pixel with coverage = opacity x mask, blended with plain
// "over" on straight (not premultiplied) alpha, clipped to the canvas. The
// layer property is not interpreted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/Document.h"

namespace qvl {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

class Flattener {
  public:
    // Without a background the canvas starts fully transparent.
    Flattener(const ImageDesc& image, std::vector<LayerPixels> layers, std::optional<Rgb> background);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Canvas row y (0 = top): width * 4 bytes of RGBA.
    void row(uint32_t y, std::span<uint8_t> rgba) const;

  private:
    uint32_t width_, height_;
    std::vector<LayerPixels> layers_;
    std::optional<Rgb> background_;
};

}  // namespace qvl
