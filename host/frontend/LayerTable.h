// The table of a document's layers as `qvl show FILE` prints it, and
// `python3 -m qvl FILE` the same: the canvas line, then a heading and a line
// per layer (index, name, bounds, size, planes, mask, opacity, property),
// numbers right-aligned and text left-aligned in columns as wide as their
// widest cell, two spaces apart. With it, the text helpers of such tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/read/Document.h"

namespace qvl {

// "NAME: canvas 320x200, 24-bit, 3 channels, 5 layers" and the table of
// `layers` (none for no layers), every line ending in a newline. `name`
// and the layers' names are shown as printableText makes them.
std::string layerTable(const std::string& name, const ImageDesc& image, std::span<const LayerDesc> layers);

// Width of UTF-8 text in columns: its code points.
size_t textWidth(const std::string& s);
// The text padded with spaces to `width` columns, on the right or on the
// left; text as wide or wider is kept as it is.
std::string padRight(const std::string& s, size_t width);
std::string padLeft(const std::string& s, size_t width);
// "0x0000ABCD".
std::string hex32(uint32_t v);

}  // namespace qvl
