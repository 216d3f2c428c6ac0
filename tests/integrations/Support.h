// What the integration tests share: the documents they open (made by the
// project's writer, and damaged copies of them), running an outside program
// with a bounded time, and comparing pictures with `qvl flatten`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/png/Png.h"
#include "host/write/Writer.h"

namespace qvltest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A layer of patterned pixels (24 or 8 bits), with a patterned mask when
// `masked`, as the documents here are made of.
qvl::LayerPlan layer(int bits, const char* name, int32_t left, int32_t top, int32_t w, int32_t h, int opacity,
                     bool masked, int seed);

// A 48 x 36 RGB document whose layers cover what a viewer must place
// right: odd widths, a Latin-1 name, opacities, masks, an 8-bit layer, and
// layers partly outside, wholly outside and larger than the canvas.
qvl::DocumentPlan rgbDocument();
// A 20 x 16 grayscale document: 8-bit layers and a neutral 24-bit one.
qvl::DocumentPlan grayDocument();

// Damaged documents, each with the part of the message that names the fault.
struct Damaged {
    std::string name;  // file name
    Bytes bytes;
    std::string expected;  // text the one-line message contains
};
std::vector<Damaged> damagedDocuments();

// Byte offsets in a written document, read back from its header.
uint32_t dataOffset(const Bytes& doc, int layer);
uint32_t maskOffset(const Bytes& doc, int layer);

Bytes readFile(const fs::path& path);
void writeFile(const fs::path& path, const Bytes& bytes);
// An empty directory at `path` (whatever was there is removed).
fs::path freshDirectory(const fs::path& path);

// Runs argv[0] (looked up in PATH) with the extra environment, its output
// and errors into `log`, killed after `seconds`. Returns the exit status, or
// -1 when it could not start or did not exit normally.
int run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& log, int seconds);

// Straight-alpha RGBA pixels, top row first.
struct Rgba {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes pixels;
};
// Widens gray, gray + alpha and RGB to RGBA.
Rgba toRgba(const qvl::PngImage& png);
// The largest difference over all pixels and channels of two pictures of
// equal size, colour compared premultiplied by alpha (colour under full
// transparency means nothing), in 0..255 steps.
int maxDifference(const Rgba& a, const Rgba& b);

// Runs `qvl flatten` on the document, with `options` (such as --size WxH),
// and reads the PNG it writes.
Rgba qvlFlatten(const fs::path& document, const fs::path& png, const std::vector<std::string>& options = {});

}  // namespace qvltest
