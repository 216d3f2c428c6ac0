// Colours as people write them: "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA"
// (the '#' may be left out) or a CSS colour name ("white", "steelblue",
// "transparent"), in any case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/base/Rgb.h"

namespace qvl {

// The colour `text` names, or nothing when it names none. "#RGB" and
// "#RGBA" double each digit, as CSS does ("#F80" is "#FF8800").
std::optional<Rgba> parseColour(std::string_view text);

}  // namespace qvl
