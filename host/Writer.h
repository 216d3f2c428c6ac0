// Builds QVL documents: the header with its 32 locators and 32 layer records,
// the signature, and for each layer a pixel block (BITMAPINFOHEADER, colour
// table for 8-bit layers, bottom-up rows padded to 4 bytes, BGR order) and,
// for a masked layer, a mask block with a run-length coded mask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qvl {

// What the writer makes one layer from.
struct LayerPlan {
    int bitCount = 24;  // 24 (RGB) or 8 (gray)
    // Position of the layer's top-left corner on the canvas, y downward.
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int opacityPercent = 100;  // 0..100
    std::string name;          // UTF-8; stored as Latin-1, '?' for the rest
    uint32_t property = 0;
    // Top-down rows, tightly packed: width * 3 bytes (R, G, B) per row for a
    // 24-bit layer, width bytes for an 8-bit one.
    std::vector<uint8_t> pixels;
    // Top-down, width bytes per row; 255 is opaque.
    std::optional<std::vector<uint8_t>> mask;
};

// What the writer makes a document from.
struct DocumentPlan {
    uint32_t canvasWidth = 0;  // 1..65535 (0 allowed, but no reader shows it)
    uint32_t canvasHeight = 0;
    int depth = 24;                 // 8 or 24
    std::vector<LayerPlan> layers;  // at most 32; index 0 at the bottom
};

inline constexpr int kMaxLayers = 32;
inline constexpr uint32_t kMaxCanvas = 65535;
inline constexpr size_t kMaxNameBytes = 255;

// Run-length codes mask bytes: repeat pairs (R, V) for runs of 3 or more
// equal bytes, literal runs (0, n, n bytes) otherwise; runs go across row
// ends. The input is the whole mask, rows padded to the mask stride.
std::vector<uint8_t> encodeMaskRuns(std::span<const uint8_t> bytes);

// The whole document as bytes. Throws qvl::Error (prefixed with `what`) for
// a plan that cannot be stored.
std::vector<uint8_t> encodeDocument(const DocumentPlan& plan, const std::string& what = "document");

// Encodes and writes the document to a temporary file beside `path`, then
// renames it into place.
void writeDocument(const DocumentPlan& plan, const std::filesystem::path& path);

}  // namespace qvl
