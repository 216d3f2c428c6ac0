// How a document stores its layers, read by the host itself from the header
// and each layer's bitmap header. The module's LayerInfo says where a layer
// lies on the canvas, not how it is stored: its bit count and where its rows
// are in the file. The budget needs both before anything is decoded, and a
// host needs the bit count to know whether the rows the module delivers are
// pixels it can show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/Stream.h"

namespace qvl {

// What a host can make of a layer's rows.
enum class LayerContent {
    Pixels,    // 24-bit (three planes) or 8-bit (one gray plane) rows
    Empty,     // no pixels: a width or a height of 0
    NotShown,  // bit counts 0 to 7: rows of no bytes, or of packed pixels
               // that the module hands over as they are stored; no picture
               // can be made of them
};

struct LayerStorage {
    uint32_t dataOffset = 0;
    uint32_t maskOffset = 0;      // 0: no mask
    bool headerInFile = false;    // its bitmap header lies inside the file
    int32_t width = 0;            // biWidth
    int32_t height = 0;           // biHeight (stored rows)
    uint16_t bitCount = 0;        // biBitCount
    uint64_t rowBytes = 0;        // one stored row
    uint64_t rowsOffset = 0;      // file offset of the first stored row
    uint64_t pixelBytes = 0;      // all stored rows: rowBytes x height
    bool rowsInFile = false;      // every stored row lies inside the file

    LayerContent content() const;
    // "stores 4 bits per pixel" or "stores no pixels (bit count 0)": why a
    // NotShown layer is not shown, for messages.
    std::string notShownReason() const;
};

// Reads the header's locators and each of the first layerCount layers'
// bitmap headers through the stream (layerCount is clamped to 0..32).
// Never fails: what cannot be read is marked (headerInFile false).
std::vector<LayerStorage> readLayerStorage(Stream& stream, int32_t layerCount);

}  // namespace qvl
