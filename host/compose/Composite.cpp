#include "host/compose/Composite.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "host/base/Error.h"
#include "host/base/Threads.h"
#include "host/compose/Blend.h"
#include "host/compose/Reduce.h"
#include "host/compose/Schedule.h"
#include "host/read/RowRange.h"

namespace qvl {
namespace {

using namespace composite;

// Canvas columns a layer covers, clipped to the canvas.
std::pair<int64_t, int64_t> clippedColumns(const LayerDesc& d, uint32_t canvasWidth) {
    return {std::max<int64_t>(0, d.left), std::min<int64_t>(canvasWidth, d.right)};
}

// Canvas rows a layer covers, clipped to the canvas.
std::pair<int64_t, int64_t> clippedRows(const LayerDesc& d, uint32_t canvasHeight) {
    return {std::max<int64_t>(0, d.top), std::min<int64_t>(canvasHeight, d.bottom)};
}

std::string layerText(int index) { return "layer " + std::to_string(index); }

// A contributing layer as the walks place it on the canvas.
struct Placed {
    const LayerDesc* desc = nullptr;
    Blend blend;
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // clipped to the canvas
    size_t offset = 0;                       // of canvas column x0 in the layer's rows
    size_t stride = 0;                       // the module's row of a plane
    // A stored row of all its planes.
    uint64_t rowBytes() const { return uint64_t{stride} * static_cast<uint64_t>(desc->planeCount); }
    // Its piece of a canvas row whose plane p is the stored row at rowOf(p).
    template <class RowOf>
    RowPiece piece(RowOf&& rowOf) const {
        std::array<const uint8_t*, 4> planes{};
        for (int p = 0; p < desc->planeCount; ++p) planes[static_cast<size_t>(p)] = rowOf(p) + offset;
        return pieceOf(blend, planes.data(), desc->planeCount, x0, x1);
    }
};

void place(Placed& l, const LayerDesc& d, const ImageDesc& image) {
    l.desc = &d;
    l.blend = blendOf(d);
    std::tie(l.x0, l.x1) = clippedColumns(d, image.width);
    std::tie(l.y0, l.y1) = clippedRows(d, image.height);
    l.offset = static_cast<size_t>(l.x0 - d.left);
    l.stride = static_cast<size_t>(d.planeRowBytes);
}

// Layer rows in flight in the walk: about this many bytes per band, of all
// layers together, in three slots (a band being composited, two decoded
// ahead).
constexpr uint64_t kWalkBandBytes = 2 << 20;
constexpr int64_t kWalkSlots = 3;
// Layer rows a worker of the reduced picture reads and composites at a
// time: about this many bytes of all layers together. A piece of it holds
// kPieceRows canvas rows and kPieceBytes of layer rows at least; there are kPiecesPerWorker pieces
// per worker, and at least kFewestPieces, so that a worker that is done
// early has a piece to take.
constexpr uint64_t kReducedChunkBytes = 1 << 20;
constexpr int64_t kPieceRows = 16;
constexpr uint64_t kPieceBytes = 4 << 20;
constexpr uint64_t kPiecesPerWorker = 4;
constexpr uint64_t kFewestPieces = 16;
// Output rows in flight with the layers kept: a band of about this many
// bytes per worker, plus two.
constexpr uint64_t kKeptBandBytes = 256 << 10;
// Rows a kept layer decodes in one task: about this many bytes.
constexpr uint64_t kKeptDecodeBytes = 1 << 20;
// What a composite job works from.
struct Job {
    const Module& module;
    const Source& source;
    Budget& budget;
    const ImageDesc& image;
    uint32_t width, height;  // of the output
    const RenderOptions& options;
    const std::optional<Rgb>& background;   // the opaque one the composite starts from
    std::span<const LayerDesc> layers;      // the contributing ones
    std::span<const LayerStorage> storage;  // every layer's, for each layer's reader
    int channels;                           // of the output's pixels (Blend.h's layouts)
    bool reduced() const { return width != image.width || height != image.height; }
};

// Places the job's layers, in order, calling each(layer, bytes) once a layer
// is placed, with the bytes of a stored row of the layers before it; returns
// those of all of them.
template <class Layer, class Each>
uint64_t placeAll(std::vector<Layer>& layers, const Job& job, Each&& each) {
    layers.resize(job.layers.size());
    uint64_t rowBytes = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        place(layers[i], job.layers[i], job.image);
        each(layers[i], rowBytes);
        rowBytes += layers[i].rowBytes();
    }
    return rowBytes;
}

// ---------------------------------------------------------------------------
// The walk from the bottom, at full size, into the canvas. Bands of canvas rows are taken from the canvas's
// bottom edge up: band k is rows [bottom - bandRows, bottom) with bottom = height - k * bandRows. Each
// layer's rows for a band are decoded, up to two bands ahead of the band being composited, by one task at a
// time per layer (one reader each), straight into a ring of the layer's own: its reader's bands
// (LayerRows::readBand), as many as hold the rows of the three bands in
// flight and the reader's band that reaches past them. Once every layer has
// its rows of a band, the band is composited in shares of its rows and
// columns, the shares of several bands side by side.
// ---------------------------------------------------------------------------
class Walk {
  public:
    Walk(const Job& job, uint8_t* out, size_t stride) : job_(job), out_(out), stride_(stride) {
        const std::string& name = job.source.name();
        const uint32_t canvasWidth = job.image.width;
        const uint64_t rowBytes = placeAll(layers_, job, [&](Layer& l, uint64_t) {
            l.rows = std::make_unique<LayerRows>(job.module, job.source, l.desc->index, job.budget,
                                                 job.storage, false);
        });
        bandRows_ = bandRowsFor(kWalkBandBytes, rowBytes, job.options.bandRows);
        bands_ = (int64_t{job.image.height} + bandRows_ - 1) / bandRows_;
        // Each ring: the reader's bands that hold kWalkSlots bands of the
        // walk wherever they begin, and the reader's band read past them
        // (fewer when the layer has fewer rows).
        uint64_t ringBytes = 0;
        for (Layer& l : layers_) {
            const int64_t band = l.rows->bandRows();
            const int64_t bands = (kWalkSlots * bandRows_ - 1 + band - 1) / band + 1;
            l.ringRows = std::min<int64_t>(bands * band, l.desc->height());
            ringBytes += checkedProduct(static_cast<uint64_t>(l.ringRows) * l.stride,
                                        static_cast<uint64_t>(l.desc->planeCount), name);
        }
        ringMemory_ = job.budget.reserve(ringBytes, "the layers' rows in flight");
        rings_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(ringBytes, name));
        uint8_t* at = rings_.get();
        for (Layer& l : layers_) {
            l.ring = at;
            at += static_cast<size_t>(l.ringRows) * l.stride * static_cast<size_t>(l.desc->planeCount);
            if (l.y0 < l.y1) {
                l.firstBand = bandOf(l.y1 - 1);
                l.lastBand = bandOf(l.y0);
            }
            l.nextBand = l.firstBand;
        }

        const size_t count = shareCount(canvasWidth, bandRows_, job.options.sharePixels);
        const size_t rowGroups = std::min<size_t>(count, static_cast<size_t>(bandRows_));
        const size_t columnGroups = std::min<size_t>((count + rowGroups - 1) / rowGroups, canvasWidth);
        for (size_t r = 0; r < rowGroups; ++r)
            for (size_t c = 0; c < columnGroups; ++c) {
                Share share;
                share.row0 = static_cast<int64_t>(r) * bandRows_ / static_cast<int64_t>(rowGroups);
                share.row1 = static_cast<int64_t>(r + 1) * bandRows_ / static_cast<int64_t>(rowGroups);
                share.x0 = static_cast<int64_t>(uint64_t{canvasWidth} * c / columnGroups);
                share.x1 = static_cast<int64_t>(uint64_t{canvasWidth} * (c + 1) / columnGroups);
                shares_.push_back(share);
            }
    }

    // Composites every band; progress counts canvas rows from `done`.
    void run(const WorkProgress& progress, uint64_t done, uint64_t total) {
        crew_.update([&](Crew::Batch& batch) { collect(batch); });
        int64_t reported = 0;
        for (;;) {
            int64_t below = 0;
            if (!crew_.waitFor([&] { return (below = compositedBelow_) > reported; })) break;
            for (; reported < below; ++reported)
                done += static_cast<uint64_t>(bandBottom(reported) - bandTop(reported));
            if (progress) progress(done, total);
        }
        crew_.rethrow();
        if (compositedBelow_ != bands_) throw std::logic_error("the walk ended before its last band");
    }

  private:
    struct Layer : Placed {
        std::unique_ptr<LayerRows> rows;
        int64_t firstBand = 0, lastBand = -1;  // the bands it has rows in
        // Stored row r (canvas row bottom - 1 - r) of plane p is row
        // r % ringRows of the ring's plane p.
        uint8_t* ring = nullptr;
        int64_t ringRows = 0;
        int64_t rowsRead = 0;  // stored rows in the ring so far
        // Under the crew's lock:
        int64_t nextBand = 0;  // the next band to decode
        bool busy = false;     // a task is decoding it
    };
    struct Share {
        int64_t row0 = 0, row1 = 0;  // rows of the band counted from its bottom
        int64_t x0 = 0, x1 = 0;      // canvas columns
    };

    int64_t bandBottom(int64_t band) const { return int64_t{job_.image.height} - band * bandRows_; }
    int64_t bandTop(int64_t band) const { return std::max<int64_t>(0, bandBottom(band) - bandRows_); }
    int64_t bandOf(int64_t y) const { return (int64_t{job_.image.height} - 1 - y) / bandRows_; }

    // Plane p of stored row r in the layer's ring.
    static uint8_t* ringRow(const Layer& l, int p, int64_t r) {
        const size_t row = static_cast<size_t>(p * l.ringRows + r % l.ringRows);
        return l.ring + row * l.stride;
    }

    void piecesAt(int64_t y, RowPieces& pieces) const {
        pieces.count = 0;
        for (const Layer& l : layers_) {
            if (y < l.y0 || y >= l.y1) continue;
            pieces.add(l.piece([&](int p) { return ringRow(l, p, l.desc->bottom - 1 - y); }));
        }
    }

    // Under the lock: what may start now. Bands are started in order, at
    // most kWalkSlots at a time, a band's shares together. A layer decodes
    // into a slot once the band that had it is done.
    void collect(Crew::Batch& batch) {
        // A band whose rows a layer's ring already holds (its reader's last
        // band reached past them) needs no task.
        for (Layer& l : layers_)
            while (!l.busy && l.nextBand <= l.lastBand && l.nextBand < compositedBelow_ + kWalkSlots &&
                   l.rowsRead >= rowsNeeded(l, l.nextBand))
                ++l.nextBand;
        auto mayComposite = [&](int64_t band, size_t s) {
            return band < bands_ && band < compositedBelow_ + kWalkSlots && decodedFor(band) &&
                   crew_.mayStart(keyOf(static_cast<uint64_t>(band), kComposite, s));
        };
        auto begin = [&](int64_t band) {
            if (band < nextComposite_) return;
            sharesLeft_[static_cast<size_t>(band % kWalkSlots)] = shares_.size();
            ++nextComposite_;
        };
        while (mayComposite(nextComposite_, 0)) {
            const int64_t band = nextComposite_;
            begin(band);
            for (size_t s = 0; s < shares_.size(); ++s)
                crew_.add(batch, keyOf(static_cast<uint64_t>(band), kComposite, s),
                          [this, band, s] { composite(band, s); });
        }
        for (size_t i = 0; i < layers_.size(); ++i) {
            Layer& l = layers_[i];
            const int64_t band = l.nextBand;
            const uint64_t key = keyOf(static_cast<uint64_t>(band), kDecode, i);
            if (l.busy || band > l.lastBand || band >= compositedBelow_ + kWalkSlots || !crew_.mayStart(key))
                continue;
            l.busy = true;
            crew_.add(batch, key, [this, i, band, key] { decode(i, band, key); });
        }
    }

    bool decodedFor(int64_t band) const {
        for (const Layer& l : layers_)
            if (band >= l.firstBand && band <= l.lastBand && l.nextBand <= band) return false;
        return true;
    }

    // The stored rows [0, n) that hold a layer's rows of a band and those
    // below.
    int64_t rowsNeeded(const Layer& l, int64_t band) const {
        return l.desc->bottom - std::max(bandTop(band), l.y0);
    }

    // A layer's rows of one band into its ring, the reader's bands that
    // hold them and those below. Rows below the canvas are read and
    // overwritten; rows above it are read only as far as the reader's band
    // with the canvas's top row reaches.
    void decode(size_t i, int64_t band, uint64_t key) {
        Layer& l = layers_[i];
        const int64_t needed = rowsNeeded(l, band);
        while (l.rowsRead < needed) {
            if (crew_.stopping(key)) return;
            std::array<uint8_t*, 4> planes{};
            for (int p = 0; p < l.desc->planeCount; ++p)
                planes[static_cast<size_t>(p)] = ringRow(l, p, l.rowsRead);
            const int32_t n = l.rows->readBand(
                std::span<uint8_t* const>(planes.data(), static_cast<size_t>(l.desc->planeCount)),
                static_cast<int32_t>(l.stride));
            if (n <= 0) throw std::logic_error("a layer's rows ended before the canvas's");
            l.rowsRead += n;
        }
        crew_.update([&](Crew::Batch& batch) {
            l.busy = false;
            ++l.nextBand;
            collect(batch);
        });
    }

    void composite(int64_t band, size_t s) {
        compositeFull(band, shares_[s]);
        crew_.update([&](Crew::Batch& batch) {
            const size_t slot = static_cast<size_t>(band % kWalkSlots);
            if (--sharesLeft_[slot] != 0) return collect(batch);
            // A band may end before the one below it; bands are counted,
            // and their slots given back, in order.
            bandDone_[slot] = true;
            while (compositedBelow_ < nextComposite_ &&
                   bandDone_[static_cast<size_t>(compositedBelow_ % kWalkSlots)]) {
                bandDone_[static_cast<size_t>(compositedBelow_ % kWalkSlots)] = false;
                ++compositedBelow_;
                crew_.wakeCaller();
            }
            collect(batch);
        });
    }

    void compositeFull(int64_t band, const Share& share) const {
        RowPieces pieces;
        const int64_t bottom = bandBottom(band), top = bandTop(band);
        for (int64_t y = bottom - 1 - share.row0; y >= top && y > bottom - 1 - share.row1; --y) {
            piecesAt(y, pieces);
            composeSpan(pieces.all(), share.x0, share.x1, job_.background,
                        out_ + static_cast<size_t>(y) * stride_ +
                            static_cast<size_t>(job_.channels) * static_cast<size_t>(share.x0),
                        job_.channels);
        }
    }

    const Job& job_;
    uint8_t* out_;
    size_t stride_;
    std::vector<Layer> layers_;
    int64_t bandRows_ = 1, bands_ = 0;
    Reservation ringMemory_;
    std::unique_ptr<uint8_t[]> rings_;
    std::vector<Share> shares_;
    // Under the crew's lock: bands started, bands [0, compositedBelow_)
    // done, and of the bands in the slots, shares still out and done.
    int64_t nextComposite_ = 0, compositedBelow_ = 0;
    std::array<size_t, kWalkSlots> sharesLeft_{};
    std::array<bool, kWalkSlots> bandDone_{};
    Crew crew_;  // last: destroyed, and so waited for, before what its tasks use
};

// ---------------------------------------------------------------------------
// The reduced picture, in pieces of the canvas side by side. The canvas is
// cut into pieces of whole output rows. A worker takes a piece and walks it
// from its bottom edge up, a chunk of canvas rows at a time: it reads every
// layer's rows of the chunk with readers of its own (StoredRowReader), which
// begin where the piece begins (a masked layer's through its MaskRowIndex),
// composites the chunk's rows and adds them to its own sums, so that the rows
// it decodes are composited while they are still in its caches, and no
// worker waits for another's rows. A worker that finishes a piece
// goes on with the one above it, its readers already there, while no one has
// begun it; otherwise it takes the middle of the longest run of pieces no
// one has begun (its readers begin there afresh).
// ---------------------------------------------------------------------------
class Reduced {
  public:
    Reduced(const Job& job, uint8_t* out, size_t stride) : job_(job), out_(out), stride_(stride) {
        const std::string& name = job.source.name();
        const uint32_t height = job.image.height;
        const uint64_t rowBytes = placeAll(layers_, job, [&](Layer& l, uint64_t before) {
            requireDecodable(*l.desc, job.budget);  // in layer order, before anything is read
            l.bufferAt = before;                    // of a chunk's row
        });
        chunkRows_ = bandRowsFor(kReducedChunkBytes, rowBytes, job.options.bandRows);

        // Pieces of about equal canvas rows, the bottom one first.
        const std::vector<uint32_t> rowStarts = boxStarts(height, job.height);
        // A piece's readers begin afresh (each reads its layer's header
        // again), so a piece holds a good many rows, and bytes of them.
        const uint64_t pieceRows =
            std::max<uint64_t>(kPieceRows, kPieceBytes / std::max<uint64_t>(rowBytes, 1));
        const uint64_t least =
            job.options.sharePixels != 0 ? job.options.sharePixels : pieceRows * job.image.width;
        const uint64_t most = std::min<uint64_t>(
            job.height, std::max<uint64_t>(kFewestPieces, uint64_t{kPiecesPerWorker} * threadCount()));
        const uint64_t count =
            std::clamp<uint64_t>(uint64_t{job.image.width} * height / std::max<uint64_t>(least, 1), 1, most);
        for (uint64_t j = 0; j < count; ++j) {
            Piece p;
            p.oy1 = static_cast<uint32_t>(job.height - job.height * j / count);
            p.oy0 = static_cast<uint32_t>(job.height - job.height * (j + 1) / count);
            p.y0 = rowStarts[p.oy0];
            p.y1 = rowStarts[p.oy1];
            pieces_.push_back(p);
        }

        const size_t workers = std::min<size_t>(threadCount(), pieces_.size());
        const uint64_t chunkBytes = checkedProduct(rowBytes, static_cast<uint64_t>(chunkRows_), name);
        rowsMemory_ =
            job.budget.reserve(checkedProduct(chunkBytes, workers, name), "the layers' rows in flight");
        sumsMemory_ =
            job.budget.reserve(checkedProduct(Reducer::bytesFor(job.width, job.height), workers, name),
                               "the reduced picture's sums");
        workers_.resize(workers);
        for (Worker& w : workers_) {
            w.rows = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(chunkBytes, name));
            w.readers.resize(layers_.size());
            w.first.resize(layers_.size());
            w.reducer.emplace(job.image.width, height, job.width, job.height, job.background, job.channels);
        }
    }

    // Composites every piece; progress counts canvas rows from `done`.
    void run(const WorkProgress& progress, uint64_t done, uint64_t total) {
        crew_.update([&](Crew::Batch& batch) {
            for (size_t w = 0; w < workers_.size(); ++w)
                start(batch, w, pieces_.size() * w / workers_.size());
        });
        uint64_t reported = 0;
        for (;;) {
            uint64_t rows = 0;
            if (!crew_.waitFor([&] { return (rows = rowsDone_) > reported; })) break;
            done += rows - reported;
            reported = rows;
            if (progress) progress(done, total);
        }
        crew_.rethrow();
        if (piecesDone_ != pieces_.size())
            throw std::logic_error("the reduced picture ended before its last piece");
    }

  private:
    enum class Index { NotBegun, Making, Made };
    struct Layer : Placed {
        uint64_t bufferAt = 0;  // of its planes in a worker's chunk, per row
        // Its mask's index, made once, by the first worker that needs it
        // (under indexMutex_; none where making it failed).
        Index indexState = Index::NotBegun;
        std::unique_ptr<MaskRowIndex> index;
    };
    struct Piece {
        uint32_t oy0 = 0, oy1 = 0;  // output rows
        int64_t y0 = 0, y1 = 0;     // canvas rows
        bool taken = false;         // under the crew's lock
    };
    struct Worker {
        std::unique_ptr<uint8_t[]> rows;  // a chunk of every layer's rows
        std::vector<std::unique_ptr<StoredRowReader>> readers;
        std::vector<int64_t> first;  // per layer: the stored row of its first row in the chunk
        std::optional<Reducer> reducer;
    };

    // Errors are keyed by layer: the failure passed on is that of the
    // layer of the smallest index that fails, wherever in the canvas and
    // whichever worker meets it (the workers go on reading the layers below
    // a failed one); a piece itself is not keyed.
    static uint64_t layerKey(size_t i) { return keyOf(0, kDecode, i + 1); }
    static constexpr uint64_t kPieceKey = 0;
    static constexpr int64_t kDecodedBefore = 4 * MaskRowIndex::kBandRows;

    // Under the lock: worker w takes piece j, where it may.
    void start(Crew::Batch& batch, size_t w, size_t j) {
        Piece& p = pieces_[j];
        if (p.taken || !crew_.mayStart(kPieceKey)) return;
        p.taken = true;
        crew_.add(batch, kPieceKey, [this, w, j] { piece(w, j); });
    }

    // Under the lock: the middle of the longest run of pieces not begun.
    size_t untaken() const {
        size_t best = pieces_.size(), bestLength = 0;
        for (size_t a = 0; a < pieces_.size();) {
            if (pieces_[a].taken) {
                ++a;
                continue;
            }
            size_t b = a;
            while (b < pieces_.size() && !pieces_[b].taken) ++b;
            if (b - a > bestLength) {
                bestLength = b - a;
                best = (a + b) / 2;
            }
            a = b;
        }
        return best;
    }

    void piece(size_t w, size_t j) {
        if (!walk(workers_[w], pieces_[j])) return;  // told to stop
        crew_.update([&](Crew::Batch& batch) {
            rowsDone_ += static_cast<uint64_t>(pieces_[j].y1 - pieces_[j].y0);
            ++piecesDone_;
            crew_.wakeCaller();
            const size_t next = j + 1 < pieces_.size() && !pieces_[j + 1].taken ? j + 1 : untaken();
            if (next < pieces_.size()) start(batch, w, next);
        });
    }

    // A masked layer's MaskRowIndex: made here, or by another worker; while
    // another makes it, this one makes another that no one has begun.
    const MaskRowIndex* indexOf(size_t i) {
        std::unique_lock<std::mutex> lock(indexMutex_);
        while (layers_[i].indexState != Index::Made) {
            size_t k = i;
            if (layers_[i].indexState != Index::NotBegun) {
                k = layers_.size();
                for (size_t m = 0; m < layers_.size() && k == layers_.size(); ++m)
                    if (layers_[m].indexState == Index::NotBegun && layers_[m].desc->hasMask) k = m;
                if (k == layers_.size()) {
                    indexMade_.wait(lock);
                    continue;
                }
            }
            Layer& l = layers_[k];
            l.indexState = Index::Making;
            lock.unlock();
            std::unique_ptr<MaskRowIndex> index;
            try {
                StreamPtr stream = job_.source.open();
                index = std::make_unique<MaskRowIndex>(*stream, l.desc->storage);
            } catch (...) {
                // The layer's own reader, from its first row, meets the fault.
            }
            lock.lock();
            l.index = std::move(index);
            l.indexState = Index::Made;
            indexMade_.notify_all();
        }
        return layers_[i].index.get();
    }

    // Plane p of a layer's rows in a worker's chunk: chunkRows_ rows.
    uint8_t* chunkPlane(const Worker& w, const Layer& l, int p) const {
        const size_t rows = static_cast<size_t>(chunkRows_);
        return w.rows.get() + l.bufferAt * rows + static_cast<size_t>(p) * l.stride * rows;
    }

    // Stored rows [s0, s1) of layer i into the worker's chunk.
    void read(Worker& w, size_t i, int64_t s0, int64_t s1) {
        const Layer& l = layers_[i];
        const LayerDesc& d = *l.desc;
        std::unique_ptr<StoredRowReader>& reader = w.readers[i];
        if (!reader || reader->next() != s0) {
            reader.reset();
            // A reader that begins within a few bands of the layer's first
            // row (the rows below the canvas) decodes the rows before it
            // rather than walk the whole mask.
            const MaskRowIndex* mask = d.hasMask && s0 > kDecodedBefore ? indexOf(i) : nullptr;
            reader = std::make_unique<StoredRowReader>(
                job_.module, job_.source, d.index, static_cast<int32_t>(s0),
                static_cast<int32_t>(d.bottom - l.y0), job_.storage, mask, nullptr);
        }
        std::array<uint8_t*, 4> planes{};
        for (int p = 0; p < d.planeCount; ++p) planes[static_cast<size_t>(p)] = chunkPlane(w, l, p);
        reader->read(static_cast<int32_t>(s1 - s0),
                     std::span<uint8_t* const>(planes.data(), static_cast<size_t>(d.planeCount)),
                     static_cast<int32_t>(l.stride));
        w.first[i] = s0;
    }

    void piecesAt(const Worker& w, int64_t y, RowPieces& pieces) const {
        pieces.count = 0;
        for (size_t i = 0; i < layers_.size(); ++i) {
            const Layer& l = layers_[i];
            if (y < l.y0 || y >= l.y1) continue;
            const size_t r = static_cast<size_t>(l.desc->bottom - 1 - y - w.first[i]);
            pieces.add(l.piece([&](int p) { return chunkPlane(w, l, p) + r * l.stride; }));
        }
    }

    // One piece, from its bottom edge up; false when told to stop. Only the
    // parts of a row that some layer covers are composited; the reducer
    // counts the rest.
    bool walk(Worker& w, const Piece& piece) {
        Reducer& reducer = *w.reducer;
        RowPieces pieces;
        std::array<std::pair<int64_t, int64_t>, kMaxRowPieces> spans;
        alignas(16) uint8_t scratch[kTile * 4];
        uint32_t outputRow = piece.oy1 - 1;
        for (int64_t bottom = piece.y1; bottom > piece.y0;) {
            const int64_t top = std::max(piece.y0, bottom - chunkRows_);
            if (crew_.stopping(layerKey(0))) return false;
            bool failing = false;  // some layer failed: look only for a failure of a layer below it
            for (size_t i = 0; i < layers_.size(); ++i) {
                const Layer& l = layers_[i];
                const int64_t a = std::max(top, l.y0), b = std::min(bottom, l.y1);
                if (a >= b) continue;
                const uint64_t key = layerKey(i);
                if (crew_.stopping(key)) {
                    failing = true;
                    continue;
                }
                try {
                    read(w, i, l.desc->bottom - b, l.desc->bottom - a);
                } catch (...) {
                    // Passed on unless a layer below fails too: this piece
                    // goes on with those.
                    crew_.fail(key, std::current_exception());
                    w.readers[i].reset();
                    failing = true;
                }
            }
            if (failing || crew_.stopping(layerKey(layers_.size()))) {
                bottom = top;
                continue;
            }
            for (int64_t y = bottom - 1; y >= top; --y) {
                const uint32_t oy = reducer.outputRowOf(static_cast<uint32_t>(y));
                for (; outputRow > oy; --outputRow)
                    reducer.finish(outputRow, 0, job_.width, out_ + size_t{outputRow} * stride_);
                piecesAt(w, y, pieces);
                size_t spanCount = 0;
                for (const RowPiece& p : pieces.all()) spans[spanCount++] = {p.x0, p.x1};
                spanCount = mergeSpans(spans, spanCount);
                for (size_t k = 0; k < spanCount; ++k)
                    for (int64_t a = spans[k].first; a < spans[k].second; a += static_cast<int64_t>(kTile)) {
                        const int64_t b = std::min(spans[k].second, a + static_cast<int64_t>(kTile));
                        composeSpan(pieces.all(), a, b, job_.background, scratch, job_.channels);
                        reducer.add(a, b, scratch);
                    }
            }
            bottom = top;
        }
        for (;; --outputRow) {
            reducer.finish(outputRow, 0, job_.width, out_ + size_t{outputRow} * stride_);
            if (outputRow == piece.oy0) break;
        }
        return true;
    }

    const Job& job_;
    uint8_t* out_;
    size_t stride_;
    std::vector<Layer> layers_;
    int64_t chunkRows_ = 1;
    std::vector<Piece> pieces_;
    std::vector<Worker> workers_;
    Reservation rowsMemory_, sumsMemory_;
    std::mutex indexMutex_;
    std::condition_variable indexMade_;
    // Under the crew's lock:
    uint64_t rowsDone_ = 0;
    size_t piecesDone_ = 0;
    Crew crew_;  // last: destroyed, and so waited for, before what its tasks use
};

// ---------------------------------------------------------------------------
// The kept layers: every layer decoded first, each by one task at a time
// (a piece of rows each), all layers side by side; then bands of output
// rows, top-down, composited side by side into a ring and handed to the
// sink in order.
// ---------------------------------------------------------------------------
class KeptLayers {
  public:
    explicit KeptLayers(const Job& job) : job_(job) {
        // Everything is reserved and opened in layer order before anything
        // is decoded, so that a refusal is the same whatever the threads.
        const std::string& name = job.source.name();
        kept_.resize(job.layers.size());
        rowsTotal_ = job.image.height;
        for (size_t i = 0; i < kept_.size(); ++i) {
            const LayerDesc& d = job.layers[i];
            Kept& k = kept_[i];
            k.desc = &d;
            k.blend = blendOf(d);
            std::tie(k.x0, k.x1) = clippedColumns(d, job.image.width);
            std::tie(k.y0, k.y1) = clippedRows(d, job.image.height);
            k.w = static_cast<size_t>(k.x1 - k.x0);
            k.h = static_cast<size_t>(k.y1 - k.y0);
            const uint64_t bytes = uint64_t{k.w} * k.h * static_cast<uint64_t>(d.planeCount);
            k.memory = job.budget.reserve(bytes, layerText(d.index) + " clipped to the canvas");
            k.rows = std::make_unique<LayerRows>(job.module, job.source, d.index, job.budget, job.storage);
            k.data = allocateLarge(checkedSize(bytes, name));
            k.nextY = int64_t{d.bottom} - 1;
            k.step = bandRowsFor(kKeptDecodeBytes, uint64_t{k.w} * static_cast<uint64_t>(d.planeCount),
                                 job.options.bandRows);
            rowsTotal_ += static_cast<uint64_t>(d.height());
        }
        rowBytes_ = size_t{job.image.width} * static_cast<size_t>(job.channels);
        bandRows_ = bandRowsFor(kKeptBandBytes, rowBytes_, job.options.bandRows);
        bands_ = (int64_t{job.image.height} + bandRows_ - 1) / bandRows_;
        ringSize_ = std::min<int64_t>(bands_, int64_t{threadCount()} + 2);
        const uint64_t ringBytes = uint64_t{rowBytes_} * static_cast<uint64_t>(bandRows_ * ringSize_);
        ringMemory_ = job.budget.reserve(ringBytes, "the rows being composited");
        ring_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(ringBytes, name));
        ready_.assign(static_cast<size_t>(ringSize_), 0);
    }

    void run(const RowSink& sink, const WorkProgress& progress) {
        // Decoding; progress counts every row read (the rows below the
        // canvas too) and, at its end, the rows above it that are not.
        crew_.update([&](Crew::Batch& batch) {
            for (size_t i = 0; i < kept_.size(); ++i) startDecode(batch, i);
        });
        uint64_t reported = 0;
        for (;;) {
            uint64_t rows = 0;
            if (!crew_.waitFor([&] { return (rows = rowsRead_) > reported; })) break;
            reported = rows;
            if (progress) progress(rows, rowsTotal_);
        }
        crew_.rethrow();
        for (Kept& k : kept_) k.rows.reset();  // their readers and bands are no longer needed
        uint64_t done = rowsTotal_ - job_.image.height;

        // Compositing, handed out in order.
        for (int64_t handed = 0; handed < bands_; ++handed) {
            crew_.update([&](Crew::Batch& batch) {
                for (; started_ < bands_ && started_ < handed + ringSize_; ++started_) {
                    const int64_t band = started_;
                    crew_.add(batch, keyOf(static_cast<uint64_t>(band) + 1, kComposite, 0),
                              [this, band] { composite(band); });
                }
            });
            const size_t slot = static_cast<size_t>(handed % ringSize_);
            const bool ready = crew_.waitFor([&] {
                if (ready_[slot] == 0) return false;
                ready_[slot] = 0;
                return true;
            });
            if (!ready) {
                crew_.rethrow();
                throw std::logic_error("a band of rows was never composited");
            }
            const uint8_t* rows = bandAt(handed);
            const int64_t y0 = handed * bandRows_, y1 = std::min<int64_t>(job_.image.height, y0 + bandRows_);
            for (int64_t y = y0; y < y1; ++y) {
                sink(static_cast<uint32_t>(y),
                     std::span<const uint8_t>(rows + static_cast<size_t>(y - y0) * rowBytes_, rowBytes_));
                if (progress) progress(++done, rowsTotal_);
            }
        }
    }

  private:
    struct Kept {
        const LayerDesc* desc = nullptr;
        Blend blend;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        size_t w = 0, h = 0;
        LargeBuffer data;  // planes of w x h
        Reservation memory;
        std::unique_ptr<LayerRows> rows;
        int64_t nextY = 0;  // the canvas row of the layer's next stored row
        int64_t step = 1;   // rows a task reads
    };

    uint8_t* bandAt(int64_t band) const {
        return ring_.get() +
               static_cast<size_t>(band % ringSize_) * static_cast<size_t>(bandRows_) * rowBytes_;
    }

    // Under the lock.
    void startDecode(Crew::Batch& batch, size_t i) {
        const Kept& k = kept_[i];
        const uint64_t key = keyOf(0, kDecode, i);
        if (k.nextY < k.y0 || k.rows->rowsLeft() == 0 || !crew_.mayStart(key)) return;
        crew_.add(batch, key, [this, i, key] { decode(i, key); });
    }

    // The next piece of a layer's rows. Stored rows come bottom first: rows
    // below the canvas are read and dropped, rows above it are never read.
    void decode(size_t i, uint64_t key) {
        Kept& k = kept_[i];
        const size_t offset = static_cast<size_t>(k.x0 - k.desc->left);
        int64_t n = 0;
        for (; n < k.step && k.nextY >= k.y0 && k.rows->rowsLeft() > 0; ++n, --k.nextY) {
            if (crew_.stopping(key)) return;
            std::span<const uint8_t* const> planes = k.rows->next();
            if (k.nextY >= k.y1) continue;
            for (size_t p = 0; p < planes.size(); ++p)
                std::memcpy(k.data.get() + (p * k.h + static_cast<size_t>(k.nextY - k.y0)) * k.w,
                            planes[p] + offset, k.w);
        }
        crew_.update([&](Crew::Batch& batch) {
            rowsRead_ += static_cast<uint64_t>(n);
            crew_.wakeCaller();
            startDecode(batch, i);
        });
    }

    void composite(int64_t band) {
        uint8_t* out = bandAt(band);
        const int64_t y0 = band * bandRows_, y1 = std::min<int64_t>(job_.image.height, y0 + bandRows_);
        RowPieces pieces;
        for (int64_t y = y0; y < y1; ++y) {
            pieces.count = 0;
            addRowPieces(pieces, kept_, y);
            composeSpan(pieces.all(), 0, job_.image.width, job_.background,
                        out + static_cast<size_t>(y - y0) * rowBytes_, job_.channels);
        }
        crew_.update([&](Crew::Batch&) {
            ready_[static_cast<size_t>(band % ringSize_)] = 1;
            crew_.wakeCaller();
        });
    }

    const Job& job_;
    std::vector<Kept> kept_;
    uint64_t rowsTotal_ = 0;
    size_t rowBytes_ = 0;
    int64_t bandRows_ = 1, bands_ = 0, ringSize_ = 1;
    Reservation ringMemory_;
    std::unique_ptr<uint8_t[]> ring_;
    // Under the crew's lock:
    uint64_t rowsRead_ = 0;
    int64_t started_ = 0;  // bands started
    std::vector<uint8_t>
        ready_;  // per ring slot: its band is composited (bytes: tasks set them side by side)
    Crew crew_;  // last: destroyed, and so waited for, before what its tasks use
};

}  // namespace

std::pair<uint32_t, uint32_t> fitWithin(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t maxWidth,
                                        uint32_t maxHeight) {
    if (canvasWidth == 0 || canvasHeight == 0) return {canvasWidth, canvasHeight};
    maxWidth = std::max<uint32_t>(1, std::min(maxWidth, canvasWidth));
    maxHeight = std::max<uint32_t>(1, std::min(maxHeight, canvasHeight));
    // The side that limits first sets the scale; the other is rounded.
    if (uint64_t{maxWidth} * canvasHeight <= uint64_t{maxHeight} * canvasWidth) {
        const uint64_t h =
            (uint64_t{maxWidth} * canvasHeight * 2 + canvasWidth) / (2 * uint64_t{canvasWidth});
        return {maxWidth, static_cast<uint32_t>(std::clamp<uint64_t>(h, 1, maxHeight))};
    }
    const uint64_t w = (uint64_t{maxHeight} * canvasWidth * 2 + canvasHeight) / (2 * uint64_t{canvasHeight});
    return {static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, maxWidth)), maxHeight};
}

DocumentDescription::DocumentDescription(const Module& module, const Source& source, Document& doc,
                                         DescribeOptions options)
    : module_(&module), source_(&source), image_(doc.image()) {
    const std::string& name = source.name();
    requireCanvas(image_, name);
    if (options.background && options.background->a == 255) {
        fill_ = options.background->rgb();
    } else if (options.background && options.background->a != 0) {
        underlay_ = options.background;
    }

    std::vector<int> wanted;
    if (options.layers) {
        wanted = std::move(*options.layers);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    } else {
        for (int i = 0; i < doc.layerCount(); ++i) wanted.push_back(i);
    }
    for (int i : wanted) {
        LayerDesc d = doc.layer(i);  // throws for an index that does not exist
        for (const auto& [index, opacity] : options.opacity)
            if (index == i) d.opacity = opacity;
        if (d.content() == LayerContent::NotShown) {
            warnings_.push_back(name + ": " + layerText(i) + " " + d.storage.notShownReason() +
                                "; not shown");
            continue;
        }
        const bool outside = d.right <= 0 || d.bottom <= 0 || int64_t{d.left} >= image_.width ||
                             int64_t{d.top} >= image_.height;
        if (d.content() == LayerContent::Empty || outside || d.clampedOpacity() == 0) continue;
        requireBacked(d, name, source.size());  // damage is reported in layer order
        layers_.push_back(d);
    }
    if (!layers_.empty()) storage_ = doc.storage();

    opaque_ = fill_.has_value();
    gray_ = image_.depth() == 8 && (!fill_ || Rgba{fill_->r, fill_->g, fill_->b}.gray()) &&
            (!underlay_ || underlay_->gray());
    for (const LayerDesc& d : layers_) {
        gray_ = gray_ && d.colourPlanes() == 1;
        // A layer that replaces what is under it and covers the canvas:
        // whatever lies above it is blended over opaque pixels.
        opaque_ = opaque_ || (blendOf(d).opaque && d.left <= 0 && d.top <= 0 &&
                              int64_t{d.right} >= image_.width && int64_t{d.bottom} >= image_.height);
    }
}

std::vector<int> DocumentDescription::contributing() const {
    std::vector<int> out;
    for (const LayerDesc& d : layers_) out.push_back(d.index);
    return out;
}

int DocumentDescription::channels(std::span<const uint8_t> pixels, int layout) const {
    bool everyOpaque = true, everyGray = true;
    const size_t n = static_cast<size_t>(layout);
    for (size_t i = 0; layout != 1 && i + n - 1 < pixels.size(); i += n) {
        everyOpaque = everyOpaque && pixels[i + n - 1] == 255;
        everyGray =
            everyGray && (layout != 4 || (pixels[i] == pixels[i + 1] && pixels[i + 1] == pixels[i + 2]));
    }
    const bool opaque = opaque_ || everyOpaque;
    const bool gray = image_.depth() == 8 && everyGray;
    return !opaque ? 4 : gray ? 1 : 3;
}

std::pair<uint32_t, uint32_t> Render::checkSize(const ImageDesc& image, const Budget& budget,
                                                RenderOptions options, const std::string& file) {
    requireCanvas(image, file);
    if (options.fit)
        std::tie(options.width, options.height) =
            fitWithin(image.width, image.height, options.width, options.height);
    uint32_t width = image.width, height = image.height;
    if (options.width != 0 || options.height != 0) {
        if (options.width == 0 || options.height == 0 || options.width > image.width ||
            options.height > image.height)
            fail(file,
                 "a picture of " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                     " cannot be made of a canvas of " + std::to_string(image.width) + "x" +
                     std::to_string(image.height) + " (each side from 1 to the canvas's)",
                 ErrorKind::Usage);
        width = options.width;
        height = options.height;
    }
    const bool reduced = width != image.width || height != image.height;
    budget.checkPixels(width, height, reduced ? "the reduced picture" : "the flattened canvas");
    return {width, height};
}

Render::Render(const DocumentDescription& description, Budget& budget, RenderOptions options)
    : description_(description), budget_(budget), options_(options) {
    std::tie(width_, height_) = checkSize(description.image(), budget, options, description.source().name());
    const int c = options.channels;
    if (c != 4 && !(c == 2 && description.gray()) && !(c == 1 && description.gray() && description.opaque()))
        throw std::invalid_argument("a render in " + std::to_string(c) +
                                    " channels of a picture made in no fewer than " +
                                    std::to_string(description.renderChannels()));
    options_.width = width_;
    options_.height = height_;
    options_.fit = false;
}

void Render::into(uint8_t* pixels, size_t stride, const WorkProgress& progress) {
    composeBottomUp(pixels, stride, progress, 0, image().height);
    if (const auto& under = description_.underlay())
        for (uint32_t y = 0; y < height_; ++y)
            underlayRow(pixels + size_t{y} * stride, width_, *under, options_.channels);
}

void Render::rows(const RowSink& sink, const WorkProgress& progress, const PictureSink& whole) {
    const std::string& name = description_.source().name();
    const int channels = options_.channels;
    const size_t rowBytes = checkedSize(checkedProduct(width_, static_cast<uint64_t>(channels), name), name);
    const std::optional<Rgba>& under = description_.underlay();
    std::vector<uint8_t> row(under ? rowBytes : 0);
    // Rows with the translucent background under them.
    const RowSink underlaid = [&](uint32_t y, std::span<const uint8_t> pixels) {
        std::copy(pixels.begin(), pixels.end(), row.begin());
        underlayRow(row.data(), width_, *under, channels);
        sink(y, row);
    };
    const RowSink& out = under ? underlaid : sink;
    if (!reduced()) {
        // Keep the layers clipped to the canvas, or the canvas: the smaller.
        uint64_t kept = 0;
        for (const LayerDesc& d : description_.layers()) {
            const auto [x0, x1] = clippedColumns(d, image().width);
            const auto [y0, y1] = clippedRows(d, image().height);
            kept += static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0) *
                    static_cast<uint64_t>(d.planeCount);
        }
        using Keep = RenderOptions::Keep;
        if (options_.keep == Keep::Layers ||
            (options_.keep == Keep::Smaller && kept < uint64_t{rowBytes} * height_)) {
            composeFromKeptLayers(out, progress);
            return;
        }
    }
    const uint64_t bytes = checkedProduct(rowBytes, height_, name);
    Reservation memory = budget_.reserve(bytes, reduced() ? "the reduced picture" : "the flattened canvas");
    LargeBuffer picture = allocateLarge(checkedSize(bytes, name));
    const uint64_t total = uint64_t{image().height} + height_;
    composeBottomUp(picture.get(), rowBytes, progress, 0, total);
    if (whole) {
        if (under)
            for (uint32_t y = 0; y < height_; ++y)
                underlayRow(picture.get() + size_t{y} * rowBytes, width_, *under, channels);
        whole(std::span<const uint8_t>(picture.get(), checkedSize(bytes, name)), rowBytes,
              [&](uint32_t used) {
                  if (progress) progress(uint64_t{image().height} + used, total);
              });
        return;
    }
    for (uint32_t y = 0; y < height_; ++y) {
        out(y, std::span<const uint8_t>(picture.get() + size_t{y} * rowBytes, rowBytes));
        if (progress) progress(uint64_t{image().height} + y + 1, total);
    }
}

void Render::composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress) {
    const DocumentDescription& d = description_;
    const Job job{d.module(), d.source(), budget_,    d.image(),   width_,           height_,
                  options_,   d.fill(),   d.layers(), d.storage(), options_.channels};
    KeptLayers(job).run(sink, progress);
}

void Render::composeBottomUp(uint8_t* out, size_t stride, const WorkProgress& progress, uint64_t done,
                             uint64_t total) {
    const DocumentDescription& d = description_;
    const Job job{d.module(), d.source(), budget_,    d.image(),   width_,           height_,
                  options_,   d.fill(),   d.layers(), d.storage(), options_.channels};
    if (job.reduced()) {
        Reduced(job, out, stride).run(progress, done, total);
    } else {
        Walk(job, out, stride).run(progress, done, total);
    }
}

DocumentDescription Flattener::describe(const Module& module, const Source& source, const Budget& budget,
                                        const FlattenOptions& options) {
    StreamPtr stream = source.open();
    Document doc(module, *stream);
    Render::checkSize(doc.image(), budget, options, source.name());  // before the layers are walked
    DescribeOptions described;
    if (options.background)
        described.background = Rgba{options.background->r, options.background->g, options.background->b, 255};
    described.layers = options.layers;
    return DocumentDescription(module, source, doc, std::move(described));
}

Flattener::Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options)
    : description_(describe(module, source, budget, options)), render_(description_, budget, options) {}

}  // namespace qvl
