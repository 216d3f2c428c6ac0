// Documents made from PNG files, one layer each, as `qvl create` makes them.
//
//  - A colour PNG becomes a 24-bit layer and a gray one an 8-bit layer; in
//    an 8-bit document every layer is 8-bit and colour becomes its luma
//    (ITU-R BT.601 weights, rounded).
//  - A PNG's alpha (or tRNS) becomes the layer's mask, unless every pixel is
//    opaque: then the layer has none. That is known only after the last row,
//    so the mask rows are coded as they come and dropped at the end when
//    they were all 255 (DocumentWriter's LayerMask::UnlessOpaque).
//  - Without a given canvas the canvas is the smallest that holds every
//    layer at its position, found from the PNG headers before any pixel is
//    decoded.
//
// Every header is read and every layer checked before the output is
// created; then one PNG after another is decoded a row at a time straight
// into the document writer. What this holds at any time is a few rows and
// the coded mask of one layer, whatever the PNGs' sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/Budget.h"
#include "host/output/OutputFile.h"

namespace qvl {

// One layer to make from a PNG.
struct PngLayerSource {
    std::filesystem::path png;
    int32_t left = 0;  // the layer's top-left corner on the canvas, y downward
    int32_t top = 0;
    int opacityPercent = 100;
    std::optional<std::string> name;  // default: the file name without its extension
    uint32_t property = 0;
    // Place the layer where the PNG's oFFs chunk says, when it has one,
    // instead of at left/top.
    bool placeAtOffset = false;
    // Store the PNG's alpha as the layer's mask even when every pixel is
    // opaque (a mask of 255s), instead of leaving the mask out.
    bool keepOpaqueMask = false;
};

// The name a layer gets: its own, else the file name without its extension.
inline std::string layerName(const PngLayerSource& source) {
    return source.name ? *source.name : source.png.stem().string();
}

// A document to make from PNGs.
struct PngDocument {
    // 0 x 0: the smallest canvas that holds every layer.
    uint32_t canvasWidth = 0;
    uint32_t canvasHeight = 0;
    int depth = 24;  // 8 or 24
    std::vector<PngLayerSource> layers;
};

// The gray an 8-bit layer stores for a colour pixel: its BT.601 luma, rounded.
inline uint8_t lumaBt601(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Where a layer lies on the canvas, and what to call it in a message.
struct LayerPlace {
    std::string name;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The smallest canvas, from 0,0, that holds every layer at its place: as
// wide as the furthest right edge and as high as the lowest bottom edge.
// Throws qvl::Error (usage) naming `what` when every layer lies left of or
// above the canvas (no canvas starts there) or the canvas would be larger
// than 65535 x 65535, naming the layer that decides it.
std::pair<uint32_t, uint32_t> fitCanvas(std::span<const LayerPlace> places, const std::string& what);

// Told the rows written so far and the rows of all layers, after each row.
using CreateProgress = std::function<void(uint64_t done, uint64_t total)>;

// Writes the document to `out` (through an OutputFile: nothing is left
// behind on failure; `output` says how, always seekable). `out` is refused
// (ErrorKind::Output) before any PNG is read when it is one of the PNGs or
// of output.inputs (the caller's other inputs, a manifest). Memory is
// reserved against one budget under `limits`. Throws qvl::Error naming the
// PNG or the output.
void writePngDocument(const PngDocument& document, const std::filesystem::path& out, const Limits& limits,
                      const CreateProgress& progress = {}, OutputOptions output = {});

}  // namespace qvl
