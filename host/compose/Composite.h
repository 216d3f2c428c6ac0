// Flattening: layers composited onto the canvas in index order, layer 0 at
// the bottom, each pixel with coverage = opacity x mask, blended with plain
// "over" on straight (not premultiplied) alpha, clipped to the canvas. The
// layer property is not interpreted.
//
// What it costs:
//  - A layer that lies entirely outside the canvas, is empty, has no
//    opacity, or whose rows no picture can show (bit counts 0 to 7, with a
//    warning) is not decoded.
//  - Full size: the pixel limit is checked before any work. Rows handed out
//    top-down (rows()) keep either the canvas or the layers clipped to it,
//    whichever is smaller, never both: with the layers kept, every layer is
//    decoded first, each on a worker of its own, then bands of rows are
//    composited on the workers and handed out in order; otherwise every
//    layer advances together from the canvas's bottom edge (layers are
//    stored bottom row first), one reader per layer each on its own stream,
//    into the canvas: each layer decodes the next band of its rows ahead
//    while the bands below are composited.
//  - Reduced size (a thumbnail, a preview): the same walk from the bottom,
//    but each canvas row is reduced into its output row as soon as it is
//    composited, and only the parts of a row that some layer covers are
//    composited at all: what the rest contributes (the background, or
//    nothing) is counted, not computed. Memory is the output plus a few rows
//    of each layer; time is one pass over the stored rows, whatever size the
//    canvas claims.
//  - Besides the canvas or the kept layers, a few bands of rows are in
//    flight: about 2 MiB of layer rows three times over in the walk (512 KiB
//    for a reduced picture), and in the kept-layers way a band of about
//    256 KiB of output per worker, plus two. Nothing is allocated per row.
//  - The work runs on the host's pool of threads (host/base/Threads.h); rows()
//    and into() wait for it and must not be called from one of its tasks.
//    The sink and the progress function are called on the calling thread.
//
// The blend is computed in single precision on premultiplied colour, and
// each pixel is turned back into straight 8-bit colour once, with one
// reciprocal: a result differs from the exact one by at most 1, and the
// colour of a pixel that a layer of 1 % opacity covers alone is the layer's
// own. Every pixel is computed by the same steps wherever it lies in a row,
// so the two ways of working and the reduced size agree exactly.
//
// The reduction is a box (area) average: output pixel (X, Y) of a W x H
// output of a C x R canvas covers canvas columns floor(X*C/W) up to
// floor((X+1)*C/W) and rows floor(Y*R/H) up to floor((Y+1)*R/H), and is the
// average of the full-size picture's 8-bit pixels there, weighted by alpha:
// alpha = round(sum a / n), colour = round(sum c*a / sum a) (0 where the sum
// of alpha is 0), halves rounded up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/base/Budget.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace qvl {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

struct FlattenOptions {
    std::optional<Rgb> background;  // none: the canvas starts fully transparent
    // Output size; 0 x 0 is the canvas's own. A smaller size is a reduced
    // picture (each side at most the canvas's). With `fit`, the size is a
    // box that the picture is fitted within, the canvas's aspect kept
    // (fitWithin).
    uint32_t width = 0, height = 0;
    bool fit = false;
    // The layers to composite, in index order; none: all of them.
    std::optional<std::vector<int>> layers;
    // What rows() keeps at full size: the smaller of the layers and the
    // canvas, or one of them whatever it costs (for tests and benchmarks).
    enum class Keep { Smaller, Layers, Canvas };
    Keep keep = Keep::Smaller;
    // How the work is cut up: rows in a band, and the fewest pixels in a
    // worker's share of one; 0 chooses from the sizes. Tests make them
    // small, so that small documents cross every edge between pieces.
    uint32_t bandRows = 0, sharePixels = 0;
};

// The largest size within maxWidth x maxHeight with the canvas's aspect,
// never larger than the canvas, at least 1 x 1.
std::pair<uint32_t, uint32_t> fitWithin(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t maxWidth,
                                        uint32_t maxHeight);

// Work done so far and in all, in rows.
using WorkProgress = std::function<void(uint64_t done, uint64_t total)>;
// A finished output row, top-down: width * 4 bytes of RGBA.
using RowSink = std::function<void(uint32_t y, std::span<const uint8_t> rgba)>;

class Flattener {
  public:
    // Reads the image and layer information, chooses the layers that
    // contribute and checks the limits for the output size. Throws
    // qvl::Error for an empty canvas, a size larger than the canvas, a layer
    // index that does not exist, or a limit. Module, source and budget must
    // outlive it.
    Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options);
    ~Flattener();
    Flattener(const Flattener&) = delete;
    Flattener& operator=(const Flattener&) = delete;

    const ImageDesc& image() const { return image_; }
    uint32_t width() const { return width_; }  // of the output
    uint32_t height() const { return height_; }
    bool reduced() const { return width_ != image_.width || height_ != image_.height; }
    // Lines for the user about layers left out ("layer 3 stores no pixels
    // (bit count 0); not shown").
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Layer indices that will be decoded.
    std::vector<int> contributing() const;
    // Those layers' descriptions, in index order.
    const std::vector<LayerDesc>& layers() const { return layers_; }

    // Composites into caller memory: height() rows of `stride` bytes, each
    // width() * 4 bytes of RGBA, filled from the bottom row up.
    void into(uint8_t* rgba, size_t stride, const WorkProgress& progress = {});
    // Composites and hands the rows to `sink` top-down.
    void rows(const RowSink& sink, const WorkProgress& progress = {});

  private:
    struct Plan;
    void composeBottomUp(uint8_t* rgba, size_t stride, const WorkProgress& progress, uint64_t done,
                         uint64_t total);
    void composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress);

    const Module& module_;
    const Source& source_;
    Budget& budget_;
    FlattenOptions options_;
    ImageDesc image_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<LayerDesc> layers_;      // the contributing layers, in index order
    std::vector<LayerStorage> storage_;  // every layer's, as the document read it
    std::vector<std::string> warnings_;
};

}  // namespace qvl
