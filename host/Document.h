// One document read through the module: the owner of one reader object, from
// GetPlugStruct to Destroy, and the host's view of what it delivers.
//
// The module walks layers in index order only (BeginLayer, ReadRows,
// NextLayer). Document::beginLayer(i) for a layer before the current one
// starts a fresh reader and walks forward to it, so callers may visit layers
// in any order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/Module.h"
#include "host/Stream.h"
#include "host/Text.h"

namespace qvl {

struct ImageDesc {
    uint32_t width = 0;         // canvas width in pixels
    uint32_t height = 0;        // canvas height in rows
    uint32_t channelCount = 0;  // 3 for a 24-bit document, 1 for an 8-bit one
    uint32_t bitsPerChannel = 0;
    int32_t layerCount = 0;
    int depth() const { return static_cast<int>(channelCount * bitsPerChannel); }  // 8 or 24
};

struct LayerDesc {
    int index = 0;
    // Bounds on the canvas, y growing downward from the canvas's top edge.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t planeCount = 0;  // colour planes, plus one for the mask
    bool hasMask = false;
    int32_t planeRowBytes = 0;  // the most bytes ReadRows puts in one plane row
    uint32_t property = 0;      // handed on unchanged, not interpreted
    int32_t opacity = 0;        // 0..255
    std::string name;           // UTF-8

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    int colorPlanes() const { return planeCount - (hasMask ? 1 : 0); }  // 3 (RGB) or 1 (gray)
    int opacityPercent() const { return (opacity * 100 + 127) / 255; }
    // Bytes of one stored row (what a gray plane row receives), and of one
    // mask row: the width rounded up to 4 bytes per pixel byte.
    int32_t storedGrayRowBytes() const { return (width() + 3) & ~3; }
    int32_t maskRowBytes() const { return (width() + 3) & ~3; }
};

// All rows of one layer as the module delivers them: planeCount planes of
// height rows, each row `stride` bytes; rows in stored order (the layer's
// bottom row first).
struct LayerPixels {
    LayerDesc info;
    int32_t stride = 0;
    std::vector<uint8_t> data;  // plane k starts at k * height * stride

    std::span<const uint8_t> storedRow(int plane, int32_t storedIndex) const;
    // Row y counted from the layer's top edge, width bytes.
    std::span<const uint8_t> row(int plane, int32_t y) const;
    std::span<const uint8_t> maskRow(int32_t y) const { return row(info.planeCount - 1, y); }

    // Interleaved top-down pixels, width * channels() bytes per row:
    // RGB or gray, with the mask as alpha when the layer has one.
    int channels() const { return info.colorPlanes() + (info.hasMask ? 1 : 0); }
    std::vector<uint8_t> interleaved() const;
    // Top-down RGBA, 4 bytes per pixel: gray widened to RGB, alpha from the
    // mask (255 where the layer has none). Opacity is not applied.
    std::vector<uint8_t> rgba() const;
};

// Called while rows arrive: rows done so far of the layer being read.
using RowProgress = std::function<void(int32_t rowsDone, int32_t rowsTotal)>;

class Document {
  public:
    // Opens a reader on the stream and reads the image information. Throws
    // qvl::Error naming the stream when the module does not recognise it or
    // an operation fails. Module and stream must outlive the document.
    Document(const Module& module, Stream& stream);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const ImageDesc& image() const { return image_; }
    int layerCount() const { return image_.layerCount; }
    const std::string& name() const { return stream_.name(); }

    // Places the reader on layer `index` and describes it. Checks the layer
    // against what the stream can hold before anything is allocated for it.
    const LayerDesc& beginLayer(int index);
    // Reads the next rowCount rows of the current layer into the planes
    // (planeCount pointers, rows `stride` bytes apart, stride at least
    // planeRowBytes). Throws on a failed ReadRows.
    void readRows(int32_t rowCount, std::span<uint8_t* const> planes, int32_t stride);
    // Begins layer `index` and reads all its rows.
    LayerPixels readLayer(int index, const RowProgress& progress = {});
    // The descriptions of all layers, without reading rows.
    std::vector<LayerDesc> layers();

  private:
    void open();
    void close() noexcept;
    [[noreturn]] void operationFailed(const char* operation, int layer);
    const PlugStructHead& ops() const { return *reinterpret_cast<const PlugStructHead*>(reader_); }

    const Module& module_;
    Stream& stream_;
    PlugStruct* reader_ = nullptr;
    ImageDesc image_;
    LayerDesc layer_;
    int current_ = 0;       // the reader's currentLayer
    bool begun_ = false;    // BeginLayer succeeded on current_
    int32_t rowsRead_ = 0;  // rows of the current layer delivered
};

}  // namespace qvl
