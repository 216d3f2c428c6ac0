/*
 * Flattens the layers of one document into RGBA rows, at canvas size or averaged down to a smaller
 * picture. The constructor settles the output size and picks the layers that can show; the two
 * output calls then decode those layers again from the source. The main path walks the canvas from
 * its bottom row up, in step with the stored rows, takes one row from each layer present there and
 * blends them in index order. A full-size top-down request may instead decode the layers into
 * memory first and blend from those copies. Both paths share the same row blending, and reduced
 * output sends its results through a box average.
 */
#include "BaselineComposite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <tuple>

#include "host/base/Error.h"

namespace baseline {
using namespace qvl;
namespace {

// One layer's part of one canvas row: canvas columns [x0, x1), its colour
// planes and mask indexed by x - x0.
struct RowPiece {
    const LayerDesc* layer = nullptr;
    int64_t x0 = 0, x1 = 0;
    const uint8_t* r = nullptr;
    const uint8_t* g = nullptr;
    const uint8_t* b = nullptr;
    const uint8_t* mask = nullptr;  // null: no mask
};

// The row "over" itself. Straight colour in 0..255 and alpha in 0..1 while
// the layers go on; each result rounded once at the end.
class RowCompositor {
  public:
    // The accumulator holds four floats per canvas column, so a span given to compose() may be at
    // most `width` columns long.
    RowCompositor(uint32_t width, std::optional<Rgb> background)
        : acc_(static_cast<size_t>(width) * 4), background_(background) {}

    // Canvas columns [a, b) of one row from the pieces, in layer order, as
    // RGBA into out (4 * (b - a) bytes).
    void compose(std::span<const RowPiece> pieces, int64_t a, int64_t b, uint8_t* out) {
        float* acc = acc_.data();
        const size_t n = static_cast<size_t>(b - a);
        // A background starts the row fully opaque, so blending keeps its alpha at 1. Without one
        // the row starts clear, and the zero alpha makes its black start colour count for nothing.
        if (background_) {
            for (size_t x = 0; x < n; ++x) {
                acc[4 * x + 0] = background_->r;
                acc[4 * x + 1] = background_->g;
                acc[4 * x + 2] = background_->b;
                acc[4 * x + 3] = 1.0f;
            }
        } else {
            std::fill(acc, acc + 4 * n, 0.0f);
        }
        for (const RowPiece& piece : pieces) {
            // Pieces may reach past [a, b) on either side; only the common columns are blended,
            // and a piece with none is skipped.
            const int64_t x0 = std::max(a, piece.x0);
            const int64_t x1 = std::min(b, piece.x1);
            if (x0 >= x1) continue;
            const float opacity = static_cast<float>(piece.layer->clampedOpacity()) / 255.0f;
            for (int64_t x = x0; x < x1; ++x) {
                const size_t lx = static_cast<size_t>(x - piece.x0);
                const float alpha =
                    piece.mask != nullptr ? opacity * static_cast<float>(piece.mask[lx]) / 255.0f : opacity;
                // This is more than a shortcut: a clear piece over a clear pixel would give outA =
                // 0 and a division of zero by zero below.
                if (alpha <= 0.0f) continue;
                float* p = acc + 4 * static_cast<size_t>(x - a);
                // What lies below counts by its own alpha times what this layer lets through.
                // Dividing by outA keeps the colour straight. Red 255 at alpha 0.5 over opaque
                // black gives 127.5 / 1, stored as 128; over a clear pixel it gives 127.5 / 0.5 =
                // 255 with alpha 0.5.
                const float under = p[3] * (1.0f - alpha);
                const float outA = alpha + under;
                p[0] = (static_cast<float>(piece.r[lx]) * alpha + p[0] * under) / outA;
                p[1] = (static_cast<float>(piece.g[lx]) * alpha + p[1] * under) / outA;
                p[2] = (static_cast<float>(piece.b[lx]) * alpha + p[2] * under) / outA;
                p[3] = outA;
            }
        }
        for (size_t x = 0; x < n; ++x) {
            const float* p = acc + 4 * x;
            for (int c = 0; c < 3; ++c)
                out[4 * x + static_cast<size_t>(c)] = static_cast<uint8_t>(std::lround(p[c]));
            out[4 * x + 3] = static_cast<uint8_t>(std::lround(p[3] * 255.0f));
        }
    }

  private:
    std::vector<float> acc_;
    std::optional<Rgb> background_;
};

// Canvas columns a layer covers, clipped to the canvas.
std::pair<int64_t, int64_t> clippedColumns(const LayerDesc& d, uint32_t canvasWidth) {
    // The result is a real span only for a layer that overlaps the canvas. Callers cast the
    // difference to an unsigned size, so they rely on the constructor having dropped layers that
    // lie outside.
    return {std::max<int64_t>(0, d.left), std::min<int64_t>(canvasWidth, d.right)};
}

// `offset` is the distance from the start of each plane row to canvas column x0: x0 - left for
// rows as stored, 0 for rows already clipped. The piece only borrows the description and the
// planes, so both must outlive its use.
RowPiece pieceOf(const LayerDesc& d, std::span<const uint8_t* const> planes, int64_t x0, int64_t x1,
                 int64_t offset) {
    RowPiece p;
    p.layer = &d;
    p.x0 = x0;
    p.x1 = x1;
    // A gray layer has one colour plane, which serves as red, green and blue alike. A mask, if
    // there is one, is the last plane.
    const bool gray = d.colourPlanes() == 1;
    p.r = planes[0] + offset;
    p.g = planes[gray ? 0 : 1] + offset;
    p.b = planes[gray ? 0 : 2] + offset;
    p.mask = d.hasMask ? planes[static_cast<size_t>(d.planeCount - 1)] + offset : nullptr;
    return p;
}

// floor(k * from / to) for k = 0..to: where each output box begins.
std::vector<uint32_t> boxStarts(uint32_t from, uint32_t to) {
    std::vector<uint32_t> starts(static_cast<size_t>(to) + 1);
    for (uint64_t k = 0; k <= to; ++k) starts[k] = static_cast<uint32_t>(k * from / to);
    return starts;
}

// Output rows of a reduced picture, built from canvas rows that arrive
// bottom-up.
class Reducer {
  public:
    // One set of sums serves the single output row being gathered, so all canvas rows of that
    // output row must be added, and finish() called, before a row of the next one is added.
    Reducer(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t width, uint32_t height,
            std::optional<Rgb> background)
        : cols_(boxStarts(canvasWidth, width)),
          rows_(boxStarts(canvasHeight, height)),
          background_(background),
          sums_(static_cast<size_t>(width) * 5, 0) {}

    // Accumulates canvas columns [a, b) of a composited row.
    void add(int64_t a, int64_t b, const uint8_t* rgba) {
        // Finds the first start beyond a and steps back one. With starts 0, 2, 5, 7, 10 and a = 5
        // that is box 2, [5, 7). Column a must lie inside the canvas, or the box index would run
        // past the last box.
        size_t box =
            static_cast<size_t>(std::upper_bound(cols_.begin(), cols_.end(), uint32_t(a)) - cols_.begin()) -
            1;
        for (int64_t x = a; x < b; ++x) {
            while (cols_[box + 1] <= x) ++box;
            const uint8_t* p = rgba + 4 * static_cast<size_t>(x - a);
            uint64_t* s = &sums_[5 * box];
            // Colours are weighted by alpha, so a clear pixel does not pull the average towards
            // its meaningless colour.
            const uint64_t alpha = p[3];
            s[0] += alpha;
            s[1] += p[0] * alpha;
            s[2] += p[1] * alpha;
            s[3] += p[2] * alpha;
            // This count tells finish() how much of the box was never added, so a canvas pixel
            // must be added at most once.
            s[4] += 1;
        }
    }

    // The output row that canvas row y belongs to.
    uint32_t outputRowOf(uint32_t y) const {
        return static_cast<uint32_t>(std::upper_bound(rows_.begin(), rows_.end(), y) - rows_.begin()) - 1;
    }

    // Writes output row `oy` from what was added since the last one.
    void finish(uint32_t oy, uint8_t* out) {
        const uint64_t boxRows = rows_[oy + 1] - rows_[oy];
        const size_t width = cols_.size() - 1;
        for (size_t box = 0; box < width; ++box) {
            uint64_t* s = &sums_[5 * box];
            const uint64_t n = (cols_[box + 1] - cols_[box]) * boxRows;
            // Canvas pixels that no layer span covered were never added. They count as opaque
            // background here, or without one as clear pixels that only lower the average alpha.
            const uint64_t uncovered = n - s[4];
            if (background_) {
                s[0] += uncovered * 255;
                s[1] += uncovered * 255 * background_->r;
                s[2] += uncovered * 255 * background_->g;
                s[3] += uncovered * 255 * background_->b;
            }
            uint8_t* p = out + 4 * box;
            // Adding half the divisor rounds to nearest in whole numbers. With no background, one
            // opaque pixel of colour 200 in a box of 4 gives s[0] = 255: colour (102000 + 255) /
            // 510 = 200 and alpha (510 + 4) / 8 = 64. A wholly clear box has no colour to divide
            // out and becomes 0.
            for (int c = 0; c < 3; ++c)
                p[c] = s[0] == 0 ? 0 : static_cast<uint8_t>((2 * s[1 + c] + s[0]) / (2 * s[0]));
            p[3] = static_cast<uint8_t>((2 * s[0] + n) / (2 * n));
            std::fill(s, s + 5, 0);
        }
    }

  private:
    std::vector<uint32_t> cols_, rows_;
    std::optional<Rgb> background_;
    std::vector<uint64_t> sums_;  // per output column: sum a, sum r*a, g*a, b*a, pixels added
};

// Merges [x0, x1) spans into disjoint ones, in place; returns how many.
size_t mergeSpans(std::vector<std::pair<int64_t, int64_t>>& spans) {
    // Once sorted by start, a span can only meet the last merged one. Touching spans join too: [0,
    // 5), [3, 8), [8, 9), [12, 14) become [0, 9), [12, 14). The write position never passes the
    // read position, which is what allows working in place.
    std::sort(spans.begin(), spans.end());
    size_t n = 0;
    for (const auto& s : spans) {
        if (n > 0 && s.first <= spans[n - 1].second) {
            spans[n - 1].second = std::max(spans[n - 1].second, s.second);
        } else {
            spans[n++] = s;
        }
    }
    spans.resize(n);
    return n;
}

std::string layerText(int index) { return "layer " + std::to_string(index); }

}  // namespace

Flattener::Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options)
    : module_(module), source_(source), budget_(budget), options_(std::move(options)) {
    // The stream is declared before the document that reads from it, so it is destroyed after it.
    // Both end with the constructor; what is needed later is copied into members.
    auto stream = source_.open();
    Document doc(module_, *stream);
    image_ = doc.image();
    const std::string& name = source_.name();
    if (image_.width == 0 || image_.height == 0)
        fail(name, "the canvas is empty (" + std::to_string(image_.width) + "x" +
                       std::to_string(image_.height) + "); there is nothing to flatten");
    // Fitting turns the requested bounds into a final size, which then passes the same range check
    // as a size given outright.
    if (options_.fit) {
        std::tie(options_.width, options_.height) =
            fitWithin(image_.width, image_.height, options_.width, options_.height);
        options_.fit = false;
    }
    // Both sides zero means canvas size; a single zero is refused below as a usage error.
    if (options_.width == 0 && options_.height == 0) {
        width_ = image_.width;
        height_ = image_.height;
    } else {
        if (options_.width == 0 || options_.height == 0 || options_.width > image_.width ||
            options_.height > image_.height)
            fail(name,
                 "a picture of " + std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                     " cannot be made of a canvas of " + std::to_string(image_.width) + "x" +
                     std::to_string(image_.height) + " (each side from 1 to the canvas's)",
                 ErrorKind::Usage);
        width_ = options_.width;
        height_ = options_.height;
    }
    budget_.checkPixels(width_, height_, reduced() ? "the reduced picture" : "the flattened canvas");

    std::vector<int> wanted;
    if (options_.layers) {
        wanted = *options_.layers;
        // Layers blend in index order, each once, whatever order was asked for: {3, 1, 3} becomes
        // {1, 3}.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    } else {
        for (int i = 0; i < doc.layerCount(); ++i) wanted.push_back(i);
    }
    for (int i : wanted) {
        const LayerDesc& d = doc.beginLayer(i);  // throws for an index that does not exist
        if (d.content() == LayerContent::NotShown) {
            warnings_.push_back(name + ": " + layerText(i) + " " + d.storage.notShownReason() +
                                "; not shown");
            continue;
        }
        // The widening to 64 bits matters: compared with an unsigned width, a left edge of -5
        // would become 4294967291 and the layer would wrongly count as outside.
        const bool outside = d.right <= 0 || d.bottom <= 0 || int64_t{d.left} >= image_.width ||
                             int64_t{d.top} >= image_.height;
        // These layers cannot change a pixel, so they are dropped without a warning and before the
        // check of their stored data.
        if (d.content() == LayerContent::Empty || outside || d.clampedOpacity() == 0) continue;
        requireBacked(d, name, source_.size());  // damage is reported in layer order
        layers_.push_back(d);
    }
}

Flattener::~Flattener() = default;

std::vector<int> Flattener::contributing() const {
    std::vector<int> out;
    for (const LayerDesc& d : layers_) out.push_back(d.index);
    return out;
}

void Flattener::into(uint8_t* rgba, size_t stride, const WorkProgress& progress) {
    composeBottomUp(rgba, stride, progress, 0, image_.height);
}

void Flattener::rows(const RowSink& sink, const WorkProgress& progress) {
    const size_t rowBytes = checkedSize(checkedProduct(width_, 4, source_.name()), source_.name());
    // Reduced output skips this choice, because averaging is built into the bottom-up path only.
    if (!reduced()) {
        // Keep the layers clipped to the canvas, or the canvas: the smaller.
        uint64_t kept = 0;
        for (const LayerDesc& d : layers_) {
            const auto [x0, x1] = clippedColumns(d, image_.width);
            const int64_t y0 = std::max<int64_t>(0, d.top), y1 = std::min<int64_t>(image_.height, d.bottom);
            kept += static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0) *
                    static_cast<uint64_t>(d.planeCount);
        }
        // A 1000x1000 canvas costs 4,000,000 bytes. One full-size layer of 3 planes costs
        // 3,000,000 and is kept; two cost 6,000,000, so the canvas is held instead.
        if (keepLayers || kept < uint64_t{width_} * height_ * 4) {
            composeFromKeptLayers(sink, progress);
            return;
        }
    }
    const uint64_t bytes = checkedProduct(rowBytes, height_, source_.name());
    Reservation memory = budget_.reserve(bytes, reduced() ? "the reduced picture" : "the flattened canvas");
    auto picture = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, source_.name()));
    // Progress runs over both phases: first the canvas rows composed, then the output rows handed
    // to the sink, continuing from the canvas height.
    const uint64_t total = uint64_t{image_.height} + height_;
    composeBottomUp(picture.get(), rowBytes, progress, 0, total);
    for (uint32_t y = 0; y < height_; ++y) {
        sink(y, std::span<const uint8_t>(picture.get() + size_t{y} * rowBytes, rowBytes));
        if (progress) progress(uint64_t{image_.height} + y + 1, total);
    }
}

// Works in two phases: each layer is decoded in turn into a buffer clipped to the canvas, then the
// canvas is blended top-down from those buffers. It hands over canvas rows as they are, so it
// serves full-size output only.
void Flattener::composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress) {
    const std::string& name = source_.name();
    struct Kept {
        const LayerDesc* desc;
        int64_t x0, x1, y0, y1;
        std::unique_ptr<uint8_t[]> data;  // planes of (x1 - x0) x (y1 - y0)
        Reservation memory;
        std::vector<const uint8_t*> planes;  // of the current row
    };
    std::vector<Kept> kept;
    uint64_t rowsTotal = image_.height;
    for (const LayerDesc& d : layers_) rowsTotal += static_cast<uint64_t>(d.height());
    uint64_t done = 0;
    for (const LayerDesc& d : layers_) {
        Kept k;
        k.desc = &d;
        std::tie(k.x0, k.x1) = clippedColumns(d, image_.width);
        k.y0 = std::max<int64_t>(0, d.top);
        k.y1 = std::min<int64_t>(image_.height, d.bottom);
        const size_t w = static_cast<size_t>(k.x1 - k.x0), h = static_cast<size_t>(k.y1 - k.y0);
        const uint64_t bytes = uint64_t{w} * h * static_cast<uint64_t>(d.planeCount);
        k.memory = budget_.reserve(bytes, layerText(d.index) + " clipped to the canvas");
        LayerRows rows(module_, source_, d.index, budget_);
        k.data = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, name));
        // Stored rows come bottom first: rows below the canvas are read and
        // dropped, rows above it are never read.
        const size_t offset = static_cast<size_t>(k.x0 - d.left);
        for (int64_t y = int64_t{d.bottom} - 1; y >= k.y0 && rows.rowsLeft() > 0; --y) {
            std::span<const uint8_t* const> planes = rows.next();
            if (progress) progress(++done, rowsTotal);
            if (y >= k.y1) continue;
            // Planes follow one another, each h rows of w bytes with the top row first. For w = 4
            // and h = 3, row 2 of plane 1 starts at (3 + 2) * 4 = 20.
            for (size_t p = 0; p < planes.size(); ++p)
                std::memcpy(k.data.get() + (p * h + static_cast<size_t>(y - k.y0)) * w, planes[p] + offset,
                            w);
        }
        k.planes.resize(static_cast<size_t>(d.planeCount));
        kept.push_back(std::move(k));
    }
    // The total counted full layer heights, but rows above the canvas were not read, so the count
    // is moved to the end of the first phase. With a canvas 100 high and a layer from -20 to 130,
    // it jumps from 130 to 150 and ends at 250.
    done = rowsTotal - image_.height;
    RowCompositor compositor(image_.width, options_.background);
    std::vector<uint8_t> row(size_t{image_.width} * 4);
    std::vector<RowPiece> pieces;
    for (uint32_t y = 0; y < image_.height; ++y) {
        pieces.clear();
        for (Kept& k : kept) {
            if (y < k.y0 || y >= k.y1) continue;
            const size_t w = static_cast<size_t>(k.x1 - k.x0), h = static_cast<size_t>(k.y1 - k.y0);
            for (size_t p = 0; p < k.planes.size(); ++p)
                k.planes[p] = k.data.get() + (p * h + static_cast<size_t>(y - k.y0)) * w;
            pieces.push_back(pieceOf(*k.desc, k.planes, k.x0, k.x1, 0));
        }
        compositor.compose(pieces, 0, image_.width, row.data());
        // The same buffer is refilled for each row, so a sink that needs the pixels later must
        // copy them.
        sink(y, row);
        if (progress) progress(++done, rowsTotal);
    }
}

void Flattener::composeBottomUp(uint8_t* out, size_t stride, const WorkProgress& progress, uint64_t done,
                                uint64_t total) {
    const uint32_t canvasWidth = image_.width, canvasHeight = image_.height;
    // One layer's position in the climb. nextY must drop by one with each row taken from `rows`,
    // or the layer would land on the wrong canvas rows.
    struct Walk {
        const LayerDesc* desc;
        std::unique_ptr<LayerRows> rows;
        int64_t x0, x1;
        int64_t nextY;  // the canvas row of the layer's next stored row
    };
    std::vector<Walk> walks;
    for (const LayerDesc& d : layers_) {
        Walk w{&d, std::make_unique<LayerRows>(module_, source_, d.index, budget_), 0, 0,
               int64_t{d.bottom} - 1};
        std::tie(w.x0, w.x1) = clippedColumns(d, canvasWidth);
        // Rows below the canvas are read and dropped.
        while (w.nextY >= canvasHeight && w.rows->rowsLeft() > 0) {
            w.rows->next();
            --w.nextY;
        }
        walks.push_back(std::move(w));
    }

    RowCompositor compositor(canvasWidth, options_.background);
    const size_t scratchBytes = size_t{canvasWidth} * 4;
    Reservation scratchMemory = budget_.reserve(scratchBytes, "a canvas row");
    std::vector<uint8_t> scratch(reduced() ? scratchBytes : 0);
    std::optional<Reducer> reducer;
    // The output row now being gathered; it only moves up the picture, towards 0.
    uint32_t outputRow = height_ - 1;
    if (reduced()) reducer.emplace(canvasWidth, canvasHeight, width_, height_, options_.background);
    std::vector<RowPiece> pieces;
    std::vector<std::pair<int64_t, int64_t>> spans;

    for (int64_t y = int64_t{canvasHeight} - 1; y >= 0; --y) {
        pieces.clear();
        spans.clear();
        for (Walk& w : walks) {
            // A layer joins when the climb reaches its lowest unread row and drops out once its
            // rows run out. Walks stand in index order, so the pieces do too.
            if (w.nextY != y || w.rows->rowsLeft() == 0) continue;
            std::span<const uint8_t* const> planes = w.rows->next();
            --w.nextY;
            pieces.push_back(pieceOf(*w.desc, planes, w.x0, w.x1, w.x0 - w.desc->left));
            spans.emplace_back(w.x0, w.x1);
        }
        if (!reducer) {
            compositor.compose(pieces, 0, canvasWidth, out + static_cast<size_t>(y) * stride);
        } else {
            const uint32_t oy = reducer->outputRowOf(static_cast<uint32_t>(y));
            // Reaching a canvas row of a higher box means the boxes below are complete. With row
            // starts 0, 2, 5, 7, 10, canvas rows 9 to 7 feed output row 3, and row 6 makes it
            // finish before anything is added to row 2.
            for (; outputRow > oy; --outputRow) reducer->finish(outputRow, out + size_t{outputRow} * stride);
            // Layers may overlap, but compose() already blends all pieces over a span. Merging
            // makes each covered pixel reach the sums once; otherwise the uncovered count would go
            // below zero and wrap.
            mergeSpans(spans);
            for (const auto& [a, b] : spans) {
                compositor.compose(pieces, a, b, scratch.data());
                reducer->add(a, b, scratch.data());
            }
        }
        if (progress) progress(++done, total);
    }
    if (reducer) {
        // No canvas row follows to trigger the topmost output row, so it is finished here. The
        // counter is unsigned, so the loop has to leave at 0 before the decrement.
        for (;; --outputRow) {
            reducer->finish(outputRow, out + size_t{outputRow} * stride);
            if (outputRow == 0) break;
        }
    }
}

}  // namespace baseline
