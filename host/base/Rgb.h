// Straight (not premultiplied) 8-bit colours, as the composite, the writers
// and the option parsers pass them.
#pragma once

#include <cstdint>

namespace qvl {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// a = 255 is opaque.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
    Rgb rgb() const { return {r, g, b}; }
    bool gray() const { return r == g && g == b; }
};

}  // namespace qvl
