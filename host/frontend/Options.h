// The options every front end takes (the tool's command line, the Python
// package, the gdk-pixbuf loader and GIMP through the environment), each read
// by one function so that one text means one thing wherever it is given:
//
//   background  parseBackground: a colour as parseColour reads it
//               ("white", "#fff", "#RRGGBBAA"); alpha 0 is no background
//   size        parseSize: "WxH", each side a whole number from 1 to 65535
//   layers      LayerSelection (LayerSelection.h): indices, names, unique
//               starts of names, ranges, comma lists, "=NAME"
//   limits      parseLimit (host/base/Budget.h): "512M", "2G", "none"
//   module      resolveModulePath (host/read/Module.h): the one lookup order
//
// Each throws qvl::Error (usage) whose message begins with `what`, the name
// the caller's user gave it by ("--size" on a command line, "size" in Python).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/frontend/Colour.h"

namespace qvl {

Rgba parseBackground(std::string_view text, const std::string& what);

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};
Size parseSize(const std::string& text, const std::string& what);

// A whole number from lo to hi in decimal, as every numeric option takes it.
long long parseWholeNumber(const std::string& text, const std::string& what, long long lo, long long hi);

}  // namespace qvl
