// Colours as people write them: "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA"
// (the '#' may be left out) or a CSS colour name ("white", "steelblue",
// "transparent"), in any case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvl {

// Straight (not premultiplied) 8-bit colour; a = 255 is opaque.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// The colour `text` names, or nothing when it names none. "#RGB" and
// "#RGBA" double each digit, as CSS does ("#F80" is "#FF8800").
std::optional<Rgba> parseColour(std::string_view text);

}  // namespace qvl
