// The composite in two steps: a description of a document, made once from
// a Document the caller has already opened, and a render of it, chosen
// afterwards at the size asked (any number of renders from one description).
//
//   StreamPtr stream = source.open();
//   Document doc(module, *stream);          // the job's one describing reader
//   DocumentDescription described(module, source, doc, {background, layers});
//   Render render(described, budget, {.width = 256, .height = 256, .fit = true});
//   render.into(pixels, stride);            // one reader per contributing layer
//
// The description says what the picture is made of and what it is: the
// layers that contribute (the rest left out, with a warning where a layer
// cannot be shown), every layer's storage as the document read it (each
// layer's reader takes it instead of reading the blocks again), the
// background, and whether every pixel will be opaque or gray, hence the
// channels a picture of it needs. A render composites it at full or reduced
// size, with its own readers and its own reservations from the job's
// budget. The document's streams share the header read once (Source), so a
// job reads the file about once, however many readers it opens.
//
// The parts, each in a file of its own: the blend (Blend.h: a layer's blend
// mode and the arithmetic of a row's pixels), the reduction (Reduce.h: the
// box average of a reduced picture) and the scheduling (Schedule.h: the
// tasks on the pool, the bands and the large buffers); Composite.cpp walks
// the layers' rows through them.
//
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
//  - Reduced size (a thumbnail, a preview): the canvas is cut into pieces
//    of whole output rows, which the workers walk side by side, each piece
//    from its bottom edge up, with readers of the worker's own that begin
//    where the piece does (a masked layer's through an index of where its
//    mask rows' runs begin, made once by walking the runs without decoding
//    them). A worker reads a chunk of rows of every layer, composites it and
//    reduces each canvas row into its output row at once, so that the rows
//    it decoded are composited while they are in its caches. Only the parts
//    of a row that some layer covers are composited at all: what the rest
//    contributes (the background, or nothing) is counted, not computed.
//    Memory is the output plus, for each worker, a chunk of every layer's
//    rows and a few KiB of buffers per layer; time is one pass over the
//    stored rows (and over the masks' runs once more where pieces begin
//    mid-layer), whatever size the canvas claims.
//  - The canvas, the rows in flight and the reduced picture are in the
//    output's channels (RenderOptions::channels): a gray picture made in
//    gray + alpha or gray takes a half or a quarter of RGBA's memory.
//  - Besides the canvas or the kept layers, a few bands of rows are in
//    flight: in the walk at full size about 2 MiB of layer rows three times
//    over and each layer's reader's band (about 64 KiB a plane), the rows
//    decoded where they are composited from; reduced, a chunk of about
//    1 MiB of layer rows per worker; in the kept-layers way a band of
//    about 256 KiB of output per worker, plus two. Nothing is allocated per
//    row.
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
//
// A background: an opaque one is where the composite starts; one that is
// neither opaque nor fully transparent is put under the finished picture,
// pixel by pixel after any reduction, with "over" on straight 8-bit colour
// in integers, rounded to nearest; a fully transparent one is none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/base/Budget.h"
#include "host/base/Rgb.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace qvl {

// Full size or reduced, and how the work is cut up.
struct RenderOptions {
    // Output size; 0 x 0 is the canvas's own. A smaller size is a reduced
    // picture (each side at most the canvas's). With `fit`, the size is a
    // box that the picture is fitted within, the canvas's aspect kept
    // (fitWithin).
    uint32_t width = 0, height = 0;
    bool fit = false;
    // What rows() keeps at full size: the smaller of the layers and the
    // canvas, or one of them whatever it costs (for tests and benchmarks).
    enum class Keep { Smaller, Layers, Canvas };
    Keep keep = Keep::Smaller;
    // How the work is cut up: rows in a band, and the fewest pixels in a
    // worker's share of one; 0 chooses from the sizes. Tests make them
    // small, so that small documents cross every edge between pieces.
    uint32_t bandRows = 0, sharePixels = 0;
    // The output's pixels: 4, straight RGBA; for a gray description
    // (DocumentDescription::gray()) also 2, gray + alpha, and for one that
    // is opaque as well 1, gray alone: the RGBA picture's red and alpha,
    // the same bytes, made and kept in a half or a quarter of the memory.
    int channels = 4;
};

// What is composited, chosen before any size.
struct DescribeOptions {
    std::optional<Rgba> background;  // none (or alpha 0): the canvas starts fully transparent
    // The layers to composite, in index order; none: all of them.
    std::optional<std::vector<int>> layers;
    // Opacities to composite layers with instead of their stored ones, as
    // {layer index, 0..255} (a viewer trying another opacity); a layer not
    // named keeps its own.
    std::vector<std::pair<int, int32_t>> opacity;
};

// The largest size within maxWidth x maxHeight with the canvas's aspect,
// never larger than the canvas, at least 1 x 1.
std::pair<uint32_t, uint32_t> fitWithin(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t maxWidth,
                                        uint32_t maxHeight);

// Work done so far and in all, in rows.
using WorkProgress = std::function<void(uint64_t done, uint64_t total)>;
// A finished output row, top-down: width * 4 bytes of RGBA (width *
// channels bytes of a render asked for fewer channels).
using RowSink = std::function<void(uint32_t y, std::span<const uint8_t> rgba)>;
// The finished picture at once, top row first: height rows of the same
// bytes as RowSink's, `stride` bytes apart, readable until the call
// returns; `used` takes how many rows it has used so far, for the progress.
using PictureSink = std::function<void(std::span<const uint8_t> pixels, size_t stride,
                                       const std::function<void(uint32_t used)>& used)>;

class DocumentDescription {
  public:
    // Describes the document `doc` reads (a reader on a stream of `source`),
    // walking its layers with beginLayer; nothing of their rows is read.
    // Throws qvl::Error for an empty canvas, a layer index that does not
    // exist, or a contributing layer whose rows the file does not hold.
    // Module and source must outlive the description and its renders; the
    // document is not kept.
    DocumentDescription(const Module& module, const Source& source, Document& doc,
                        DescribeOptions options = {});

    const Module& module() const { return *module_; }
    const Source& source() const { return *source_; }
    const ImageDesc& image() const { return image_; }
    // Lines for the user about layers left out ("layer 3 stores no pixels
    // (bit count 0); not shown").
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The contributing layers' descriptions, in index order, and their indices.
    const std::vector<LayerDesc>& layers() const { return layers_; }
    std::vector<int> contributing() const;
    // Every layer's storage as the document read it, for each layer's reader.
    const std::vector<LayerStorage>& storage() const { return storage_; }
    // The opaque background the composite starts from, and the translucent
    // one put under the finished picture: at most one of them.
    const std::optional<Rgb>& fill() const { return fill_; }
    const std::optional<Rgba>& underlay() const { return underlay_; }

    // Known before any pixel is made: every pixel of the full-size picture
    // is opaque (an opaque background, or a contributing layer at full
    // opacity without a mask covers the whole canvas: whatever lies above
    // it is "over" an opaque pixel), and every pixel is gray (an 8-bit
    // document whose contributing layers and background are all gray).
    bool opaque() const { return opaque_; }
    bool gray() const { return gray_; }
    // The channels a picture of it needs: 4 (RGBA) unless opaque, else 1
    // (gray) or 3 (RGB).
    int channels() const { return !opaque_ ? 4 : gray_ ? 1 : 3; }
    // The same for a picture already made (pixels of `layout` channels:
    // RGBA, or gray + alpha or gray of a gray description), whose own
    // pixels may say more: opaque when the description or every pixel says
    // so, gray when the document is 8-bit and every pixel is gray.
    int channels(std::span<const uint8_t> pixels, int layout = 4) const;
    // The fewest channels a render of it can be made in and still give the
    // RGBA picture's bytes (RenderOptions::channels): 1 for an opaque gray
    // description, 2 for a gray one, else 4.
    int renderChannels() const { return !gray_ ? 4 : opaque_ ? 1 : 2; }

  private:
    const Module* module_;
    const Source* source_;
    ImageDesc image_;
    std::vector<LayerDesc> layers_;
    std::vector<LayerStorage> storage_;
    std::vector<std::string> warnings_;
    std::optional<Rgb> fill_;
    std::optional<Rgba> underlay_;
    bool opaque_ = false, gray_ = false;
};

// One picture of a description, at full or reduced size.
class Render {
  public:
    // Chooses the output size and checks the pixel limit for it. Throws
    // qvl::Error for a size larger than the canvas, or a limit, and
    // std::invalid_argument for channels the description cannot be made in.
    // The description and the budget must outlive it.
    Render(const DocumentDescription& description, Budget& budget, RenderOptions options = {});
    // The same checks (and an empty canvas) on the image information alone,
    // returning the output size: a job that calls it before describing
    // refuses what it cannot make before it walks the layers.
    static std::pair<uint32_t, uint32_t> checkSize(const ImageDesc& image, const Budget& budget,
                                                   RenderOptions options, const std::string& file);

    uint32_t width() const { return width_; }  // of the output
    uint32_t height() const { return height_; }
    int channels() const { return options_.channels; }  // of the output's pixels
    bool reduced() const { return width_ != image().width || height_ != image().height; }
    const ImageDesc& image() const { return description_.image(); }
    const DocumentDescription& description() const { return description_; }

    // Composites into caller memory: height() rows of `stride` bytes, each
    // width() * channels() bytes (RGBA unless asked otherwise), filled from
    // the bottom row up.
    void into(uint8_t* rgba, size_t stride, const WorkProgress& progress = {});
    // Composites and hands the rows to `sink` top-down. With `whole`, a
    // picture made whole before its first row can go out (the canvas,
    // composited bottom-up) goes to it at once instead, and a writer that
    // can read it in place needs no copy of its rows.
    void rows(const RowSink& sink, const WorkProgress& progress = {}, const PictureSink& whole = {});

  private:
    void composeBottomUp(uint8_t* rgba, size_t stride, const WorkProgress& progress, uint64_t done,
                         uint64_t total);
    void composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress);

    const DocumentDescription& description_;
    Budget& budget_;
    RenderOptions options_;
    uint32_t width_ = 0, height_ = 0;
};

// Describes and renders in one, on a document it opens itself: for a job
// that makes one picture and needs nothing else of the document (tests,
// benchmarks, the fuzz target).
struct FlattenOptions : RenderOptions {
    std::optional<Rgb> background;           // none: the canvas starts fully transparent
    std::optional<std::vector<int>> layers;  // in index order; none: all of them
};

class Flattener {
  public:
    // Opens one reader to describe the document, then chooses the size.
    // Throws as DocumentDescription and Render do. Module, source and
    // budget must outlive it.
    Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options);

    const ImageDesc& image() const { return description_.image(); }
    uint32_t width() const { return render_.width(); }
    uint32_t height() const { return render_.height(); }
    bool reduced() const { return render_.reduced(); }
    const std::vector<std::string>& warnings() const { return description_.warnings(); }
    std::vector<int> contributing() const { return description_.contributing(); }
    const std::vector<LayerDesc>& layers() const { return description_.layers(); }
    const DocumentDescription& description() const { return description_; }

    void into(uint8_t* rgba, size_t stride, const WorkProgress& progress = {}) {
        render_.into(rgba, stride, progress);
    }
    void rows(const RowSink& sink, const WorkProgress& progress = {}) { render_.rows(sink, progress); }

  private:
    static DocumentDescription describe(const Module& module, const Source& source, const Budget& budget,
                                        const FlattenOptions& options);
    DocumentDescription description_;
    Render render_;
};

}  // namespace qvl
