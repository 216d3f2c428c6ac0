// Benchmarks of the module against the limits of the machine and of the
// stream contract, and against a peer, measured side by side in one run.
// Everything goes through the built module's exports from a host stream in
// memory. For each case four ways of delivering the same bytes are timed:
//   qvl       the module: ReadRows in calls of 64 rows (the walk: the whole
//             document from GetPlugStruct to Destroy);
//   memcpy    the least work that delivers the same bytes, without a stream:
//             memcpy of each stored row, and for masks the same runs
//             replayed from memory with one memset or memcpy per run;
//   contract  the least work the stream contract permits, through the same
//             stream functions the module calls, by the same pointers: one
//             Read per stored row, into the plane for one-plane rows, into a
//             row buffer followed by three plain copies into the planes for
//             24-bit rows; for masks two one-byte Reads per pair and the fill
//             the runs ask for (a memset per repeat run, a Read straight into
//             the plane per literal run); a Seek at every call of 64 rows;
//   peer      stb_image decoding the same pixels stored as a 24-bit BMP or an
//             8-bit run-length TGA from memory.
// The large layers are a host's 4096 x 2048, read in calls of 64 rows into
// planes of 64 rows that every call fills again, as a host works through a
// layer in bands: the planes stay in the cache and the figures are the
// module's own work, not the memory's.
//
// The machine may be shared, and what else runs changes the speed of
// everything from one second to the next. So the ratios the targets judge
// come from paired runs: each iteration delivers the layer once by the
// module and once by the baseline, back to back and in alternating order,
// and the ratio of the two times is taken per iteration; its median over
// the iterations, and then over the repetitions, is the figure. At the end
// a table gives each case's throughput in MB/s of stored data and the
// ratios against the three baselines, with the targets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "HeapCount.h"
#include "StbPeer.h"
#include "format/Rules.h"
#include "reader/PlaneSplit.h"

namespace bench {
namespace {

constexpr int32_t kRowsPerCall = 64;
constexpr int32_t kWalkLayers = 32;
// DocBuilder's mask blocks have empty preambles: the run stream starts 36
// bytes into the block.
constexpr uint64_t kRunsFromMaskOffset = 36;
constexpr size_t kPage = 4096;

struct Settings {
    std::string modulePath = QVL_MODULE_PATH;
    int32_t width = 4096;     // width of the large layers
    int32_t height = 0;       // their height; 0: half the width
    int32_t walkSize = 1024;  // width and height of each layer of the walk
};

Settings& settings() {
    static Settings s;
    return s;
}

int32_t layerHeight() {
    return settings().height > 0 ? settings().height : std::max(1, settings().width / 2);
}

const LoadedModule& module() {
    static LoadedModule m(settings().modulePath);
    return m;
}

// Bytes placed at a chosen offset within a page. The host's copies (the
// stream's memcpy) run at speeds that depend on where source and
// destination lie relative to each other, by as much as 30 times on some
// processors; every buffer the benchmark copies from or into is placed, so
// that no figure depends on where the heap happened to put it.
class PlacedBytes {
  public:
    PlacedBytes() = default;
    PlacedBytes(size_t size, size_t pageOffset) : size_(size) {
        const size_t total = (pageOffset + size + kPage - 1) / kPage * kPage + kPage;
        block_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, total)));
        data_ = block_.get() + pageOffset;
        std::memset(block_.get(), 0x5A, total);  // touched once: no page is first faulted in while timed
    }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> block_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The host's planes for one call: kRowsPerCall rows of each plane, stride
// bytes apart, page-aligned. Every call fills them again.
struct Band {
    int32_t stride = 0;
    std::vector<PlacedBytes> planes;
    std::vector<uint8_t*> pointers;

    Band(int32_t planeCount, int32_t rowBytes) : stride(rowBytes) {
        for (int32_t k = 0; k < planeCount; ++k) {
            planes.emplace_back(static_cast<size_t>(stride) * kRowsPerCall, 0);
            pointers.push_back(planes.back().data());
        }
    }
    uint8_t* row(int32_t plane, int32_t row) const {
        return pointers[static_cast<size_t>(plane)] + static_cast<size_t>(row % kRowsPerCall) * stride;
    }
};

// A document of one layer, its stored bytes and the peer's file of the same
// pixels.
struct LayerCase {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitCount = 24;
    Bytes rows;  // stored pixel rows
    Bytes runs;  // the mask's run stream, empty without a mask
    Bytes mask;  // decoded mask rows
    // The document, at the start of a page as a host's buffer of a file is.
    PlacedBytes doc;
    uint64_t pixelBegin = 0;  // where the stored rows lie in the document
    uint64_t runsBegin = 0;   // where the run stream lies in it
    Bytes peerFile;
    uint64_t storedBytes = 0;

    int32_t rowStride() const { return static_cast<int32_t>(qvl::storedRowBytes(bitCount, width)); }
    int32_t maskStride() const { return static_cast<int32_t>(qvl::maskRowBytes(width)); }
    // The host's plane rows: planeRowBytes apart, the least a host may give.
    int32_t planeStride() const { return static_cast<int32_t>(qvl::planeRowBytes(width)); }
};

LayerCase makeLayerCase(uint16_t depth, uint16_t bitCount, int32_t width, int32_t height, const Bytes* mask,
                        Bytes runs) {
    LayerCase c;
    c.width = width;
    c.height = height;
    c.bitCount = bitCount;
    TestLayer layer;
    layer.bitCount = bitCount;
    layer.width = width;
    layer.height = height;
    layer.name = TestLayer::nameOf("bench");
    layer.rows = photoRows(static_cast<int32_t>(qvl::storedRowBytes(bitCount, width)), height, bitCount);
    c.rows = layer.rows;
    if (mask != nullptr) {
        layer.hasMask = true;
        layer.runs = runs;
        c.runs = std::move(runs);
        c.mask = *mask;
    }
    TestDoc doc;
    doc.canvasWidth = static_cast<uint16_t>(width);
    doc.canvasHeight = static_cast<uint16_t>(std::min(height, 65535));
    doc.bitDepth = depth;
    doc.layers = {layer};
    const Bytes bytes = doc.build();
    c.pixelBegin = qvl::firstRowOffset(doc.layers[0].dataOffset, bitCount);
    c.runsBegin = doc.layers[0].maskOffset + kRunsFromMaskOffset;
    c.doc = PlacedBytes(bytes.size(), 0);
    std::memcpy(c.doc.data(), bytes.data(), bytes.size());
    c.storedBytes = c.rows.size() + c.runs.size();
    return c;
}

// 24-bit rows, no mask.
const LayerCase& rows24() {
    static const LayerCase c = [] {
        LayerCase k = makeLayerCase(24, 24, settings().width, layerHeight(), nullptr, {});
        k.peerFile = bmpOf(k.rows, k.width, k.height);
        return k;
    }();
    return c;
}

// 8-bit rows, no mask.
const LayerCase& rows8() {
    static const LayerCase c = [] {
        LayerCase k = makeLayerCase(8, 8, settings().width, layerHeight(), nullptr, {});
        k.peerFile = tgaRleOf(k.rows.data(), k.width, k.height, k.rowStride());
        return k;
    }();
    return c;
}

// A mask on a layer whose pixel rows take no bytes (bit count 0, which the
// reader takes on its one-plane path): ReadRows's time is then the mask's.
LayerCase maskCase(const Bytes& mask, Bytes runs) {
    LayerCase k = makeLayerCase(8, 0, settings().width, layerHeight(), &mask, std::move(runs));
    k.peerFile = tgaRleOf(k.mask.data(), k.maskStride(), k.height, k.maskStride());
    return k;
}

const LayerCase& maskTypical() {
    static const LayerCase c = [] {
        const Bytes mask = discMask(settings().width, layerHeight(), 0);
        return maskCase(mask, encodeRuns(mask));
    }();
    return c;
}

// A mask of shapes drawn with anti-aliased edges, as a selection of
// painted objects or cut-outs gives: discs, rounded rectangles and tilted
// bars at full and at partial strength, overlapping (the stronger wins).
// Each pixel's coverage comes from its centre's signed distance to the
// shape's outline, so an edge is one or two pixels of in-between values:
// rows are long fills of 0, 255 or a shape's level broken by short literal
// runs at every edge they cross, and the slow edges near a disc's top and
// bottom give literal runs some tens of pixels long.
Bytes shapesMask(int32_t width, int32_t height) {
    const auto stride = static_cast<int32_t>(qvl::maskRowBytes(width));
    Bytes m(static_cast<size_t>(stride) * height, 0);
    uint32_t state = 20240601u;
    auto uniform = [&](double low, double high) {
        state = state * 1664525u + 1013904223u;
        return low + (high - low) * static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    const double scale = std::min(width, height) / 2048.0;
    for (int shape = 0; shape < 40; ++shape) {
        const int kind = shape % 3;
        const double cx = uniform(0, width), cy = uniform(0, height);
        const double level = shape % 4 == 3 ? uniform(60, 200) : 255;
        // Half sizes, the corner radius and the tilt: a disc is a square
        // with corners of its half size.
        double hx = uniform(40, 360) * scale, hy = kind == 0 ? hx : uniform(30, 300) * scale;
        double corner = kind == 0 ? hx : kind == 1 ? uniform(0, 0.3) * std::min(hx, hy) : 0;
        const double angle = kind == 2 ? uniform(0.05, 1.5) : 0;
        if (kind == 2) hy = uniform(6, 40) * scale;
        const double c = std::cos(angle), s = std::sin(angle);
        const double reach = std::hypot(hx, hy) + 2;
        const int32_t x0 = std::max(0, static_cast<int32_t>(cx - reach)),
                      x1 = std::min(stride, static_cast<int32_t>(cx + reach) + 1),
                      y0 = std::max(0, static_cast<int32_t>(cy - reach)),
                      y1 = std::min(height, static_cast<int32_t>(cy + reach) + 1);
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                const double px = x + 0.5 - cx, py = y + 0.5 - cy;
                const double qx = std::abs(c * px + s * py) - (hx - corner),
                             qy = std::abs(-s * px + c * py) - (hy - corner);
                const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
                const double distance = outside + std::min(std::max(qx, qy), 0.0) - corner;
                const double coverage = std::clamp(0.5 - distance, 0.0, 1.0);
                uint8_t& at = m[static_cast<size_t>(y) * stride + x];
                at = std::max(at, static_cast<uint8_t>(std::lround(level * coverage)));
            }
        }
    }
    return m;
}

const LayerCase& maskShapes() {
    static const LayerCase c = [] {
        const Bytes mask = shapesMask(settings().width, layerHeight());
        return maskCase(mask, encodeRuns(mask));
    }();
    return c;
}

const LayerCase& maskWorst() {
    static const LayerCase c = [] {
        const Bytes mask = restlessMask(settings().width, layerHeight());
        return maskCase(mask, oneByteRuns(mask));
    }();
    return c;
}

// 32 layers of 24 bits with typical masks, each disc in a place of its own.
struct WalkCase {
    int32_t size = 0;
    std::vector<LayerCase> layers;  // rows, runs and the peer's files of each layer
    std::vector<Bytes> peerMasks;
    PlacedBytes doc;  // at the start of a page
    uint64_t storedBytes = 0;
};

const WalkCase& walk() {
    static const WalkCase c = [] {
        WalkCase w;
        w.size = settings().walkSize;
        TestDoc doc;
        doc.canvasWidth = doc.canvasHeight = static_cast<uint16_t>(w.size);
        for (int i = 0; i < kWalkLayers; ++i) {
            LayerCase l;
            l.width = l.height = w.size;
            l.rows = photoRows(l.rowStride(), w.size, static_cast<uint32_t>(i));  // 24 bits
            l.mask = discMask(w.size, w.size, (i - kWalkLayers / 2) * w.size / 128);
            l.runs = encodeRuns(l.mask);
            l.peerFile = bmpOf(l.rows, w.size, w.size);
            w.peerMasks.push_back(tgaRleOf(l.mask.data(), l.maskStride(), w.size, l.maskStride()));
            TestLayer layer;
            layer.width = layer.height = w.size;
            layer.rows = l.rows;
            layer.hasMask = true;
            layer.runs = l.runs;
            layer.name = TestLayer::nameOf("layer " + std::to_string(i));
            doc.layers.push_back(layer);
            w.storedBytes += l.rows.size() + l.runs.size();
            w.layers.push_back(std::move(l));
        }
        const Bytes bytes = doc.build();
        w.doc = PlacedBytes(bytes.size(), 0);
        std::memcpy(w.doc.data(), bytes.data(), bytes.size());
        for (int i = 0; i < kWalkLayers; ++i) {
            LayerCase& l = w.layers[static_cast<size_t>(i)];
            l.pixelBegin = qvl::firstRowOffset(doc.layers[i].dataOffset, 24);
            l.runsBegin = doc.layers[i].maskOffset + kRunsFromMaskOffset;
        }
        return w;
    }();
    return c;
}

// What ReadRows did besides delivering rows, summed over the calls of a run.
struct CallCounts {
    uint64_t calls = 0;
    uint64_t rows = 0;
    uint64_t heap = 0;        // heap requests during ReadRows
    uint64_t pixelReads = 0;  // Reads of stored pixel rows
    uint64_t pixelBytes = 0;
    uint64_t seeks = 0;
    uint64_t mostSeeks = 0;  // in any one call

    void publish(benchmark::State& state) const {
        if (calls == 0) return;
        state.counters["heap/call"] = static_cast<double>(heap) / calls;
        // Rows of no bytes (the mask cases) have no row Reads to count.
        if (pixelBytes != 0) state.counters["rowReads/row"] = static_cast<double>(pixelReads) / rows;
        state.counters["seeks/call"] = static_cast<double>(seeks) / calls;
        state.counters["maxSeeks"] = static_cast<double>(mostSeeks);
    }
};

// Reads every row of the current layer in calls of 64 rows, into the plane
// rows chunks[k] gives for the call that starts at row 64 k (chunks[0] for
// every call when there is one).
bool readLayer(Host& host, std::vector<std::vector<uint8_t*>>& chunks, int32_t height, int32_t stride,
               CallCounts& counts) {
    for (int32_t row = 0, chunk = 0; row < height; row += kRowsPerCall, ++chunk) {
        const int32_t n = std::min(kRowsPerCall, height - row);
        const uint64_t heap0 = heapcount::requests();
        const uint64_t reads0 = host.stream.regionReads, bytes0 = host.stream.regionBytes;
        const uint64_t seeks0 = host.stream.seeks;
        std::vector<uint8_t*>& planes = chunks[static_cast<size_t>(chunk) % chunks.size()];
        if (host.readRows(n, planes.data(), stride) != n) return false;
        counts.calls++;
        counts.rows += n;
        counts.heap += heapcount::requests() - heap0;
        counts.pixelReads += host.stream.regionReads - reads0;
        counts.pixelBytes += host.stream.regionBytes - bytes0;
        counts.seeks += host.stream.seeks - seeks0;
        counts.mostSeeks = std::max(counts.mostSeeks, host.stream.seeks - seeks0);
    }
    return true;
}

std::vector<std::vector<uint8_t*>> chunkPointers(HostPlanes& planes, int32_t height) {
    std::vector<std::vector<uint8_t*>> chunks;
    for (int32_t row = 0; row < height; row += kRowsPerCall) chunks.push_back(planes.at(row));
    return chunks;
}

// Whether the planes hold the layer's rows as the module must deliver them:
// a figure for wrong planes would mean nothing.
bool delivered(const HostPlanes& planes, const LayerCase& c) {
    const int32_t bitCount = c.bitCount;
    const size_t rowStride = static_cast<size_t>(qvl::storedRowBytes(bitCount, c.width));
    const size_t maskStride = static_cast<size_t>(qvl::maskRowBytes(c.width));
    for (int32_t r = 0; r < c.height; ++r) {
        const uint8_t* stored = c.rows.data() + r * rowStride;
        const size_t at = static_cast<size_t>(r) * planes.stride;
        if (bitCount == 24) {
            for (int32_t x = 0; x < c.width; ++x) {
                if (planes.data[0][at + x] != stored[3 * x + 2] ||
                    planes.data[1][at + x] != stored[3 * x + 1] || planes.data[2][at + x] != stored[3 * x]) {
                    return false;
                }
            }
        } else if (rowStride != 0 && std::memcmp(planes.data[0].data() + at, stored, rowStride) != 0) {
            return false;
        }
        if (!c.mask.empty() &&
            std::memcmp(planes.data.back().data() + at, c.mask.data() + r * maskStride, maskStride) != 0) {
            return false;
        }
    }
    return true;
}

// Whether a band's mask plane holds the last rows of the case's mask.
bool bandHoldsLastMaskRows(const Band& band, int32_t plane, const LayerCase& c) {
    const int32_t width = c.maskStride();
    for (int32_t r = std::max(0, c.height - kRowsPerCall); r < c.height; ++r) {
        if (std::memcmp(band.row(plane, r), c.mask.data() + static_cast<size_t>(r) * width, width) != 0)
            return false;
    }
    return true;
}

// ----------------------------------------------------------------- passes

// One way of delivering a case's bytes, set up once and then run pass after
// pass. run() delivers the whole layer (or document) once; check() says
// afterwards whether what it delivered is right.
struct Pass {
    std::function<bool()> run;
    std::function<bool()> check = [] { return true; };
    std::string error;  // set when the pass could not be set up

    static Pass failed(std::string why) {
        Pass p;
        p.error = std::move(why);
        return p;
    }
};

// A value the compiler must take as unknown from here on, and one it must
// take as used. (Google Benchmark's DoNotOptimize, whose constraint offers
// memory or a register, has been seen to hand back a wrong pointer with
// this compiler.)
template <class T>
T opaque(T value) {
    asm volatile("" : "+r"(value));
    return value;
}
template <class T>
void keep(T value) {
    asm volatile("" : : "r"(value));
}

// The stream over a document that a baseline calls, and the pointer it calls
// it through: laundered, so that the compiler cannot see which functions it
// holds and calls them as the module does, by pointer.
struct BaselineStream {
    CountingStream counting;

    BaselineStream(const uint8_t* doc, size_t size) : counting(doc, size) {}
    PlugStream* pointer() { return opaque(counting.stream()); }
};

// The module: BeginLayer and the layer's rows in calls of 64 rows into the
// band. Before it is timed the layer is read once into planes that hold all
// of it and compared with what was stored.
Pass qvlPass(const LayerCase& c, CallCounts* counts) {
    struct Context {
        Host host;
        std::unique_ptr<Band> band;
        std::vector<std::vector<uint8_t*>> chunks;
        CallCounts scratch;
        Context(const LayerCase& c) : host(module(), c.doc.data(), c.doc.size()) {}
    };
    if (!module().ok()) return Pass::failed("module not loadable");
    auto ctx = std::make_shared<Context>(c);
    Host& host = ctx->host;
    if (!host.ok() || !host.beginLayer()) return Pass::failed("document not read");
    host.stream.watch(c.pixelBegin, c.pixelBegin + c.rows.size());
    HostPlanes whole(host.layer.planeCount, host.layer.planeRowBytes, c.height);
    auto wholeChunks = chunkPointers(whole, c.height);
    if (!readLayer(host, wholeChunks, c.height, whole.stride, ctx->scratch) || !delivered(whole, c))
        return Pass::failed("planes differ from the stored rows");
    ctx->band = std::make_unique<Band>(host.layer.planeCount, host.layer.planeRowBytes);
    ctx->chunks = {ctx->band->pointers};
    CallCounts* sink = counts != nullptr ? counts : &ctx->scratch;
    Pass p;
    const int32_t height = c.height;
    p.run = [ctx, sink, height] {
        return ctx->host.beginLayer() && readLayer(ctx->host, ctx->chunks, height, ctx->band->stride, *sink);
    };
    return p;
}

// memcpy of every stored row, from where it lies in the document's bytes,
// into a band of rows laid out as the host's plane rows are.
Pass memcpyRowsPass(const LayerCase& c) {
    auto band = std::make_shared<Band>(1, c.rowStride() + qvl::kRowSlack);
    const uint8_t* stored = c.doc.data() + c.pixelBegin;
    const size_t rowBytes = static_cast<size_t>(c.rowStride());
    const int32_t height = c.height;
    Pass p;
    p.run = [band, stored, rowBytes, height] {
        for (int32_t r = 0; r < height; ++r) std::memcpy(band->row(0, r), stored + r * rowBytes, rowBytes);
        return true;
    };
    return p;
}

// The runs replayed from memory into a band of mask rows.
Pass memcpyMaskPass(const LayerCase& c) {
    auto band = std::make_shared<Band>(1, c.planeStride());
    const uint8_t* runs = c.doc.data() + c.runsBegin;
    const int32_t width = c.maskStride(), height = c.height;
    Pass p;
    p.run = [band, runs, width, height] {
        RunReplay replay(RunsInMemory{runs});
        for (int32_t r = 0; r < height; ++r) replay.row(band->row(0, r), width);
        return true;
    };
    p.check = [band, lc = &c] { return bandHoldsLastMaskRows(*band, 0, *lc); };
    return p;
}

// The contract's row buffer: room for a stored row and 32 bytes, page-
// aligned, and where in it a row goes: at the same offset within 32 bytes as
// its stream position, as the module places its rows, the placement at which
// the host's copy runs fastest (the documents begin a page).
PlacedBytes rowBufferFor(int32_t rowStride) {
    return PlacedBytes(static_cast<size_t>(rowStride) + qvl::kRowSlack, 0);
}
uint8_t* placedRow(const PlacedBytes& buffer, uint32_t position) {
    return buffer.data() + position % qvl::kRowSlack;
}

// What a baseline over a layer case works with: the stream over the case's
// document, a row buffer and a band of planes.
struct LayerBaseline {
    BaselineStream stream;
    PlacedBytes rowBuffer;
    Band band;
    LayerBaseline(const LayerCase& c, int32_t planeCount)
        : stream(c.doc.data(), c.doc.size()),
          rowBuffer(rowBufferFor(c.rowStride())),
          band(planeCount, c.planeStride()) {}
};

// What a 24-bit row's planes are made from once it is in the row buffer, in
// the splitter's shape: the contract limit's three plain copies of the row's
// thirds, or the plain byte-at-a-time split.
using PlanesFromRow = void (*)(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue,
                               int32_t width);

void threeCopies(const uint8_t* row, uint8_t* red, uint8_t* green, uint8_t* blue, int32_t width) {
    const auto bytes = static_cast<size_t>(width);
    std::memcpy(red, row, bytes);
    std::memcpy(green, row + bytes, bytes);
    std::memcpy(blue, row + 2 * bytes, bytes);
}

// One Read per stored 24-bit row into the row buffer, then its planes, in
// calls of 64 rows.
Pass rows24Pass(const LayerCase& c, PlanesFromRow planesFrom) {
    auto ctx = std::make_shared<LayerBaseline>(c, 3);
    Pass p;
    p.run = [ctx, lc = &c, planesFrom] {
        const LayerCase& c = *lc;
        PlugStream* s = ctx->stream.pointer();
        const int32_t rowStride = c.rowStride();
        auto pos = static_cast<uint32_t>(c.pixelBegin);
        for (int32_t r = 0; r < c.height; ++r) {
            if (r % kRowsPerCall == 0) s->seek(s, pos, PLUG_SEEK_SET);
            uint8_t* row = placedRow(ctx->rowBuffer, pos);
            if (s->read(s, row, rowStride) != rowStride) return false;
            planesFrom(row, ctx->band.row(0, r), ctx->band.row(1, r), ctx->band.row(2, r), c.width);
            pos += static_cast<uint32_t>(rowStride);
        }
        return true;
    };
    return p;
}

// The contract limit of 24-bit rows: one Read per stored row into a row
// buffer, then three plain copies into the planes.
Pass contractRows24Pass(const LayerCase& c) { return rows24Pass(c, threeCopies); }

// The contract limit of one-plane rows: one Read per stored row straight into
// the plane, in calls of 64 rows.
Pass contractRows8Pass(const LayerCase& c) {
    auto ctx = std::make_shared<LayerBaseline>(c, 1);
    Pass p;
    p.run = [ctx, lc = &c] {
        const LayerCase& c = *lc;
        PlugStream* s = ctx->stream.pointer();
        const int32_t rowStride = c.rowStride();
        auto pos = static_cast<uint32_t>(c.pixelBegin);
        for (int32_t r = 0; r < c.height; ++r) {
            if (r % kRowsPerCall == 0) s->seek(s, pos, PLUG_SEEK_SET);
            if (s->read(s, ctx->band.row(0, r), rowStride) != rowStride) return false;
            pos += static_cast<uint32_t>(rowStride);
        }
        return true;
    };
    return p;
}

// The contract limit of masks: the runs decoded through the stream with two
// one-byte Reads per pair and the fill they ask for, in calls of 64 rows.
Pass contractMaskPass(const LayerCase& c) {
    auto ctx = std::make_shared<LayerBaseline>(c, 1);
    Pass p;
    p.run = [ctx, lc = &c] {
        const LayerCase& c = *lc;
        PlugStream* s = ctx->stream.pointer();
        const int32_t width = c.maskStride();
        ContractRuns runs(RunsThroughStream{s});
        auto pos = static_cast<uint32_t>(c.runsBegin);
        for (int32_t r = 0; r < c.height; r += kRowsPerCall) {
            s->seek(s, pos, PLUG_SEEK_SET);
            const int32_t end = std::min(c.height, r + kRowsPerCall);
            for (int32_t k = r; k < end; ++k) {
                if (!runs.row(ctx->band.row(0, k), width)) return false;
            }
            pos = s->seek(s, 0, PLUG_SEEK_CUR);
        }
        return true;
    };
    p.check = [ctx, lc = &c] { return bandHoldsLastMaskRows(ctx->band, 0, *lc); };
    return p;
}

Pass peerPass(const Bytes& file) {
    Pass p;
    p.run = [f = &file] { return peerDecode(*f) != 0; };
    return p;
}

// What the worst-case mask's contract limit is made of: the two one-byte
// Reads per pair alone, through the same stream, with nothing decoded.
Pass pairReadsPass(const LayerCase& c) {
    auto stream = std::make_shared<BaselineStream>(c.runs.data(), c.runs.size());
    const size_t pairs = c.runs.size() / 2;
    Pass p;
    p.run = [stream, pairs] {
        stream->counting.pos = 0;
        PlugStream* s = stream->pointer();
        uint8_t length, value;
        for (size_t k = 0; k < pairs; ++k) {
            s->read(s, &length, 1);
            s->read(s, &value, 1);
            keep(value);
        }
        return true;
    };
    return p;
}

// What the 24-bit rows' contract limit is made of: the Reads into the row
// buffer alone, in calls of 64 rows, with nothing done with the rows.
void noPlanes(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t) {}
Pass rowReadsPass(const LayerCase& c) { return rows24Pass(c, noPlanes); }

// The splitters this processor runs, each by a name of its own.
struct NamedSplitter {
    std::string name;
    qvl::RowSplitter split;
};

std::vector<NamedSplitter> splittersHere() {
    static const char* const kNames[] = {"plain", "sse2", "ssse3", "avx2"};
    std::vector<NamedSplitter> found;
    for (qvl::SplitterKind kind : qvl::kSplitterKinds) {
        if (qvl::processorRuns(kind))
            found.push_back({kNames[static_cast<size_t>(kind)], qvl::rowSplitter(kind)});
    }
    return found;
}

std::string moduleSplitterName() {
    const qvl::RowSplitter chosen = qvl::rowSplitter(qvl::fastestSplitter());
    for (const NamedSplitter& s : splittersHere()) {
        if (s.split == chosen) return s.name;
    }
    return "?";
}

// The contract limit of 24-bit rows with a splitter in place of the three
// copies: what each splitter costs where the module uses it, and so what the
// module would reach with it. Not the module.
Pass splitterPass(const LayerCase& c, qvl::RowSplitter split) { return rows24Pass(c, split); }

// The walk: the whole document from GetPlugStruct to Destroy, every layer's
// rows in calls of 64 rows into planes for the whole layer.
Pass qvlWalkPass(CallCounts* counts) {
    struct Context {
        HostPlanes planes;
        std::vector<std::vector<uint8_t*>> chunks;
        CallCounts scratch;
        explicit Context(int32_t size) : planes(4, static_cast<int32_t>(qvl::planeRowBytes(size)), size) {
            chunks = chunkPointers(planes, size);
        }
    };
    if (!module().ok()) return Pass::failed("module not loadable");
    const WalkCase& w = walk();
    auto ctx = std::make_shared<Context>(w.size);
    CallCounts* sink = counts != nullptr ? counts : &ctx->scratch;
    Pass p;
    p.run = [ctx, sink, wc = &w] {
        const WalkCase& w = *wc;
        Host host(module(), w.doc.data(), w.doc.size());
        if (!host.ok()) return false;
        for (int32_t i = 0; i < host.image.layerCount; ++i) {
            if (!host.beginLayer() || host.layer.planeCount != 4) return false;
            const LayerCase& l = w.layers[static_cast<size_t>(i)];
            host.stream.watch(l.pixelBegin, l.pixelBegin + l.rows.size());
            if (!readLayer(host, ctx->chunks, w.size, ctx->planes.stride, *sink)) return false;
            host.ops->nextLayer(host.reader);
        }
        return true;
    };
    p.check = [ctx, wc = &w] { return wc->layers.empty() || delivered(ctx->planes, wc->layers.back()); };
    return p;
}

Pass memcpyWalkPass() {
    const WalkCase& w = walk();
    const auto stride = static_cast<int32_t>(qvl::maskRowBytes(w.size));
    const auto rowBytes = static_cast<size_t>(qvl::storedRowBytes(24, w.size));
    auto pixels = std::make_shared<Bytes>(rowBytes * w.size);
    auto mask = std::make_shared<Bytes>(static_cast<size_t>(stride) * w.size);
    Pass p;
    p.run = [pixels, mask, stride, rowBytes, wc = &w] {
        const WalkCase& w = *wc;
        for (const LayerCase& l : w.layers) {
            const uint8_t* stored = w.doc.data() + l.pixelBegin;
            for (int32_t r = 0; r < w.size; ++r)
                std::memcpy(pixels->data() + r * rowBytes, stored + r * rowBytes, rowBytes);
            RunReplay replay(RunsInMemory{w.doc.data() + l.runsBegin});
            for (int32_t r = 0; r < w.size; ++r)
                replay.row(mask->data() + static_cast<size_t>(r) * stride, stride);
        }
        return true;
    };
    p.check = [mask, wc = &w] { return wc->layers.empty() || *mask == wc->layers.back().mask; };
    return p;
}

// The walk's contract limit: each layer's rows as contractRows24Pass reads
// them and its mask as contractMaskPass decodes it, in calls of 64 rows, into
// planes for the whole layer as the walk's host has them.
Pass contractWalkPass() {
    struct Context {
        BaselineStream stream;
        HostPlanes planes;
        PlacedBytes rowBuffer;
        Context(const WalkCase& w)
            : stream(w.doc.data(), w.doc.size()),
              planes(4, static_cast<int32_t>(qvl::planeRowBytes(w.size)), w.size),
              rowBuffer(rowBufferFor(static_cast<int32_t>(qvl::storedRowBytes(24, w.size)))) {}
    };
    const WalkCase& w = walk();
    auto ctx = std::make_shared<Context>(w);
    Pass p;
    p.run = [ctx, wc = &w] {
        const WalkCase& w = *wc;
        PlugStream* s = ctx->stream.pointer();
        const int32_t width = w.size, rowStride = static_cast<int32_t>(qvl::storedRowBytes(24, width)),
                      maskStride = static_cast<int32_t>(qvl::maskRowBytes(width));
        const auto stride = static_cast<size_t>(ctx->planes.stride);
        auto& planes = ctx->planes.data;
        for (const LayerCase& l : w.layers) {
            auto pixelPos = static_cast<uint32_t>(l.pixelBegin), maskPos = static_cast<uint32_t>(l.runsBegin);
            ContractRuns runs(RunsThroughStream{s});
            for (int32_t r = 0; r < w.size; r += kRowsPerCall) {
                const int32_t end = std::min(w.size, r + kRowsPerCall);
                s->seek(s, pixelPos, PLUG_SEEK_SET);
                for (int32_t k = r; k < end; ++k) {
                    uint8_t* row = placedRow(ctx->rowBuffer, pixelPos);
                    if (s->read(s, row, rowStride) != rowStride) return false;
                    threeCopies(row, planes[0].data() + k * stride, planes[1].data() + k * stride,
                                planes[2].data() + k * stride, width);
                    pixelPos += static_cast<uint32_t>(rowStride);
                }
                s->seek(s, maskPos, PLUG_SEEK_SET);
                for (int32_t k = r; k < end; ++k) {
                    if (!runs.row(planes[3].data() + k * stride, maskStride)) return false;
                }
                maskPos = s->seek(s, 0, PLUG_SEEK_CUR);
            }
        }
        return true;
    };
    return p;
}

Pass peerWalkPass() {
    const WalkCase& w = walk();
    Pass p;
    p.run = [wc = &w] {
        const WalkCase& w = *wc;
        for (size_t i = 0; i < w.layers.size(); ++i) {
            if (peerDecode(w.layers[i].peerFile) == 0 || peerDecode(w.peerMasks[i]) == 0) return false;
        }
        return true;
    };
    return p;
}

// ------------------------------------------------------------- the timing

// Times one pass per iteration; throughput in stored bytes.
void timePass(benchmark::State& state, const std::function<Pass()>& make, uint64_t storedBytes,
              CallCounts* counts = nullptr) {
    Pass pass = make();
    if (!pass.error.empty()) return state.SkipWithError(pass.error.c_str());
    for (auto _ : state) {
        if (!pass.run()) return state.SkipWithError("a pass failed");
        benchmark::ClobberMemory();
    }
    if (!pass.check()) return state.SkipWithError("what was delivered differs from what was stored");
    if (counts != nullptr) counts->publish(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * storedBytes));
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The paired run: each iteration runs the module's pass and the baseline's
// back to back, in alternating order, and the counter "ratio" is the median
// of baseline time / module time over the iterations.
void timePair(benchmark::State& state, const std::function<Pass()>& makeModule,
              const std::function<Pass()>& makeBaseline) {
    Pass qvl = makeModule(), baseline = makeBaseline();
    if (!qvl.error.empty()) return state.SkipWithError(qvl.error.c_str());
    if (!baseline.error.empty()) return state.SkipWithError(baseline.error.c_str());
    using Clock = std::chrono::steady_clock;
    auto timed = [](Pass& pass, double& seconds) {
        const auto t0 = Clock::now();
        const bool ok = pass.run();
        benchmark::ClobberMemory();
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return ok;
    };
    std::vector<double> ratios;
    bool moduleFirst = true;
    for (auto _ : state) {
        double tq = 0, tb = 0;
        const bool ok =
            moduleFirst ? timed(qvl, tq) && timed(baseline, tb) : timed(baseline, tb) && timed(qvl, tq);
        if (!ok) return state.SkipWithError("a pass failed");
        if (tq > 0) ratios.push_back(tb / tq);
        moduleFirst = !moduleFirst;
    }
    if (!qvl.check() || !baseline.check())
        return state.SkipWithError("what was delivered differs from what was stored");
    state.counters["ratio"] = medianOf(ratios);
}

// The split kernel alone on one row that stays in the cache, against three
// memcpy of the same bytes (threeCopies, the copies the contract limit
// makes).
void splitKernel(benchmark::State& state, qvl::RowSplitter split) {
    const int32_t width = settings().width;
    const PlacedBytes bgr(3 * static_cast<size_t>(width) + qvl::kRowSlack, 0);
    const Bytes pixels = photoRows(3 * width, 1, 7);
    std::memcpy(bgr.data(), pixels.data(), pixels.size());
    const Band band(3, static_cast<int32_t>(qvl::planeRowBytes(width)));
    for (auto _ : state) {
        split(bgr.data(), band.row(0, 0), band.row(1, 0), band.row(2, 0), width);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * width));
}

// ---------------------------------------------------------------- the table

// Medians of the repetitions' seconds per iteration and paired ratios, and
// the counters of the last repetition, by benchmark name.
struct Results {
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::vector<double>> ratios;
    std::map<std::string, benchmark::UserCounters> counters;
    std::map<std::string, bool> failed;

    double median(const std::string& name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? 0 : medianOf(it->second);
    }
    double ratio(const std::string& name) const {
        auto it = ratios.find(name);
        return it == ratios.end() ? 0 : medianOf(it->second);
    }
};

class TableReporter : public benchmark::ConsoleReporter {
  public:
    Results results;

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                if (run.error_occurred) {
                    results.failed[name] = true;
                } else if (run.iterations > 0) {
                    results.seconds[name].push_back(run.real_accumulated_time /
                                                    static_cast<double>(run.iterations));
                    results.counters[name] = run.counters;
                    auto ratio = run.counters.find("ratio");
                    if (ratio != run.counters.end()) results.ratios[name].push_back(ratio->second.value);
                }
            }
            // Only the medians (or single runs, and failures) go to the console.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                                  : run.repetitions <= 1 || run.error_occurred) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
};

double mbPerSecond(double bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

std::string ratioText(double ratio, double target) {
    if (ratio <= 0) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.2fx%s", ratio, target > 0 ? (ratio >= target ? " ok" : " LOW") : "");
    return text;
}

struct TableRow {
    const char* key;
    double memcpyTarget;    // 0: none
    double contractTarget;  // 0: none
    double peerTarget;
};

// Every case 5 times the peer's speed but the worst-case mask, whose two
// Reads per one-byte run through the stream cost more than the peer's whole
// decoding from memory (the table's note under it says how much more).
constexpr TableRow kTable[] = {
    {"rows24", 0, 0.9, 5},       {"rows8", 0.95, 0, 5},       {"mask_typical", 0, 0.95, 5},
    {"mask_shapes", 0, 0.95, 5}, {"mask_worst", 0, 0.9, 0.6}, {"walk", 0, 0, 5},
};

double storedBytesOf(const std::string& key) {
    if (key == "rows24") return static_cast<double>(rows24().storedBytes);
    if (key == "rows8") return static_cast<double>(rows8().storedBytes);
    if (key == "mask_typical") return static_cast<double>(maskTypical().storedBytes);
    if (key == "mask_shapes") return static_cast<double>(maskShapes().storedBytes);
    if (key == "mask_worst") return static_cast<double>(maskWorst().storedBytes);
    return static_cast<double>(walk().storedBytes);
}

void printTable(const Results& r) {
    const int32_t width = settings().width, height = layerHeight(), walkSize = settings().walkSize;
    std::map<std::string, std::string> labels;
    char label[80];
    std::snprintf(label, sizeof label, "24-bit rows %dx%d, no mask", width, height);
    labels["rows24"] = label;
    std::snprintf(label, sizeof label, "8-bit rows %dx%d, no mask", width, height);
    labels["rows8"] = label;
    std::snprintf(label, sizeof label, "typical mask: disc %dx%d", width, height);
    labels["mask_typical"] = label;
    std::snprintf(label, sizeof label, "typical mask: shapes %dx%d", width, height);
    labels["mask_shapes"] = label;
    std::snprintf(label, sizeof label, "worst mask %dx%d (1-byte runs)", width, height);
    labels["mask_worst"] = label;
    std::snprintf(label, sizeof label, "walk %d layers %dx%d, masks", kWalkLayers, walkSize, walkSize);
    labels["walk"] = label;

    std::printf("\n%-36s %9s %9s %9s %9s %11s %11s %11s\n", "case", "qvl MB/s", "memcpy", "contract", "peer",
                "vs memcpy", "vs contract", "vs peer");
    for (const TableRow& row : kTable) {
        const std::string key = row.key;
        const double qvl = r.median(key + "/qvl"), limit = r.median(key + "/memcpy"),
                     contract = r.median(key + "/contract"), peer = r.median(key + "/peer");
        if (qvl <= 0) {
            std::printf("%-36s %9s\n", labels[key].c_str(),
                        r.failed.count(key + "/qvl") != 0 ? "FAILED" : "not run");
            continue;
        }
        // The paired ratio where it was run, else the ratio of the medians.
        auto ratio = [&](const char* pair, double baseline) {
            const double paired = r.ratio(key + "/" + pair);
            return paired > 0 ? paired : baseline > 0 ? baseline / qvl : 0;
        };
        const double bytes = storedBytesOf(key);
        std::printf("%-36s %9.0f %9.0f %9.0f %9.0f %11s %11s %11s\n", labels[key].c_str(),
                    mbPerSecond(bytes, qvl), mbPerSecond(bytes, limit), mbPerSecond(bytes, contract),
                    mbPerSecond(bytes, peer),
                    ratioText(ratio("qvl_vs_memcpy", limit), row.memcpyTarget).c_str(),
                    ratioText(ratio("qvl_vs_contract", contract), row.contractTarget).c_str(),
                    ratioText(peer > 0 ? peer / qvl : 0, row.peerTarget).c_str());
    }
    std::printf(
        "\n  Throughput in MB/s of stored data (medians of the repetitions). Each ratio is the\n"
        "  baseline's time over the module's; a ratio with a target comes from the paired runs (per\n"
        "  iteration, then the median), the others from the medians. Targets: 8-bit rows 0.95 of\n"
        "  memcpy; typical masks 0.95, 24-bit rows and the worst mask 0.9 of the contract limit; 5\n"
        "  times the peer, 0.6 times on the worst mask. Layers are read in calls of %d rows into\n"
        "  %d-row planes that each call fills again. A mask case's stored data is its run stream;\n"
        "  each decodes %.0f MB of mask bytes.\n",
        kRowsPerCall, kRowsPerCall, static_cast<double>(qvl::maskRowBytes(width)) * height / 1e6);

    const double pairs = r.median("mask_worst/pair_reads"), worst = r.median("mask_worst/qvl");
    const double worstContract = r.median("mask_worst/contract"), worstPeer = r.median("mask_worst/peer");
    if (pairs > 0 && worst > 0 && worstContract > 0) {
        std::printf(
            "  worst mask: the two one-byte Reads per pair alone take %.0f%% of the contract limit's time\n"
            "    and %.0f%% of the module's (%.2f ns per pair).\n",
            100 * pairs / worstContract, 100 * pairs / worst,
            1e9 * pairs / (static_cast<double>(maskWorst().runs.size()) / 2));
        if (worstPeer > 0) {
            std::printf(
                "    A decoder that did nothing but those Reads would reach %.2fx the peer, the contract\n"
                "    limit reaches %.2fx, the module %.2fx.\n",
                worstPeer / pairs, worstPeer / worstContract, worstPeer / worst);
        }
    }
    const double reads = r.median("rows24/row_reads"), contract24 = r.median("rows24/contract"),
                 qvl24 = r.median("rows24/qvl");
    if (reads > 0 && contract24 > reads && qvl24 > reads) {
        std::printf(
            "  24-bit rows: the Reads into the row buffer alone take %.0f%% of the contract limit's time "
            "and\n"
            "    %.0f%% of the module's; what follows them, the module's split, takes %.2fx the three "
            "copies.\n",
            100 * reads / contract24, 100 * reads / qvl24, (qvl24 - reads) / (contract24 - reads));
    }
    std::string withSplitters, kernels;
    for (const NamedSplitter& s : splittersHere()) {
        char part[64];
        const double split = r.median("rows24/split_" + s.name);
        if (split > 0 && contract24 > 0) {
            std::snprintf(part, sizeof part, " %s %.2fx", s.name.c_str(), contract24 / split);
            withSplitters += part;
        }
        const double kernel = r.median("split_kernel/" + s.name);
        if (kernel > 0) {
            std::snprintf(part, sizeof part, " %s %.0f,", s.name.c_str(), mbPerSecond(3.0 * width, kernel));
            kernels += part;
        }
    }
    if (!withSplitters.empty()) {
        std::printf(
            "  24-bit rows with each splitter in place of the copies, against the contract:%s\n"
            "    (the module splits with %s).\n",
            withSplitters.c_str(), moduleSplitterName().c_str());
    }
    const double copies = r.median("split_kernel/copies");
    if (!kernels.empty() && copies > 0) {
        std::printf("  split kernels, one %d-pixel row in cache, MB/s:%s three memcpy %.0f.\n", width,
                    kernels.c_str(), mbPerSecond(3.0 * width, copies));
    }

    std::printf("\n%-36s %12s %12s %12s %12s\n", "ReadRows per call", "heap/call", "rowReads/row",
                "seeks/call", "max seeks");
    for (const TableRow& row : kTable) {
        auto it = r.counters.find(std::string(row.key) + "/qvl");
        if (it == r.counters.end()) continue;
        auto value = [&](const char* name) {
            auto c = it->second.find(name);
            return c == it->second.end() ? -1.0 : c->second.value;
        };
        char reads[16] = "-";
        if (value("rowReads/row") >= 0) std::snprintf(reads, sizeof reads, "%.2f", value("rowReads/row"));
        std::printf("%-36s %12.2f %12s %12.2f %12.0f\n", labels[row.key].c_str(), value("heap/call"), reads,
                    value("seeks/call"), value("maxSeeks"));
    }
    std::printf("  (the mask cases' rows take no bytes, so they have no row Reads to count)\n");
}

// Every case's four ways, each alone, and the module paired with the
// baseline its target judges it by.
enum class Judged { ByMemcpy, ByContract };

void registerLayerCase(const char* key, const LayerCase& (*layer)(), Pass (*memcpyPass)(const LayerCase&),
                       Pass (*contractPass)(const LayerCase&), Judged judged) {
    using benchmark::RegisterBenchmark;
    const std::string k = key;
    auto qvl = [layer] { return qvlPass(layer(), nullptr); };
    auto limit = [layer, memcpyPass] { return memcpyPass(layer()); };
    auto contract = [layer, contractPass] { return contractPass(layer()); };
    auto add = [](const std::string& name, auto&& fn) {
        RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    add(k + "/qvl", [layer](benchmark::State& s) {
        CallCounts counts;
        timePass(
            s, [&] { return qvlPass(layer(), &counts); }, layer().storedBytes, &counts);
    });
    add(k + "/memcpy", [layer, limit](benchmark::State& s) { timePass(s, limit, layer().storedBytes); });
    add(k + "/contract",
        [layer, contract](benchmark::State& s) { timePass(s, contract, layer().storedBytes); });
    add(k + "/peer", [layer](benchmark::State& s) {
        timePass(
            s, [layer] { return peerPass(layer().peerFile); }, layer().storedBytes);
    });
    if (judged == Judged::ByMemcpy) {
        add(k + "/qvl_vs_memcpy", [qvl, limit](benchmark::State& s) { timePair(s, qvl, limit); });
    } else {
        add(k + "/qvl_vs_contract", [qvl, contract](benchmark::State& s) { timePair(s, qvl, contract); });
    }
}

void registerAll() {
    using benchmark::RegisterBenchmark;
    auto add = [](const char* name, auto&& fn) {
        RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    };
    registerLayerCase("rows24", rows24, memcpyRowsPass, contractRows24Pass, Judged::ByContract);
    add("rows24/row_reads", [](benchmark::State& s) {
        timePass(
            s, [] { return rowReadsPass(rows24()); }, rows24().storedBytes);
    });
    for (const NamedSplitter& splitter : splittersHere()) {
        add(("rows24/split_" + splitter.name).c_str(), [split = splitter.split](benchmark::State& s) {
            timePass(
                s, [split] { return splitterPass(rows24(), split); }, rows24().storedBytes);
        });
    }
    registerLayerCase("rows8", rows8, memcpyRowsPass, contractRows8Pass, Judged::ByMemcpy);
    registerLayerCase("mask_typical", maskTypical, memcpyMaskPass, contractMaskPass, Judged::ByContract);
    registerLayerCase("mask_shapes", maskShapes, memcpyMaskPass, contractMaskPass, Judged::ByContract);
    registerLayerCase("mask_worst", maskWorst, memcpyMaskPass, contractMaskPass, Judged::ByContract);
    add("mask_worst/pair_reads", [](benchmark::State& s) {
        timePass(
            s, [] { return pairReadsPass(maskWorst()); }, maskWorst().storedBytes);
    });
    add("walk/qvl", [](benchmark::State& s) {
        CallCounts counts;
        timePass(
            s, [&] { return qvlWalkPass(&counts); }, walk().storedBytes, &counts);
    });
    add("walk/memcpy", [](benchmark::State& s) { timePass(s, memcpyWalkPass, walk().storedBytes); });
    add("walk/contract", [](benchmark::State& s) { timePass(s, contractWalkPass, walk().storedBytes); });
    add("walk/peer", [](benchmark::State& s) { timePass(s, peerWalkPass, walk().storedBytes); });
    for (const NamedSplitter& splitter : splittersHere()) {
        RegisterBenchmark(("split_kernel/" + splitter.name).c_str(),
                          [split = splitter.split](benchmark::State& s) { splitKernel(s, split); });
    }
    RegisterBenchmark("split_kernel/copies", [](benchmark::State& s) { splitKernel(s, threeCopies); });
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Options of this program, taken out before Google Benchmark sees the rest:
    //   --qvl_module=PATH  the module to load (default: the one built beside it)
    //   --qvl_size=N       width of the large layers (default 4096)
    //   --qvl_height=N     height of the large layers (default: half the width)
    //   --qvl_walk_size=N  width and height of the walk's layers (default 1024)
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* prefix) -> const char* {
            return a.rfind(prefix, 0) == 0 ? argv[i] + std::strlen(prefix) : nullptr;
        };
        if (const char* v = value("--qvl_module=")) {
            bench::settings().modulePath = v;
        } else if (const char* v = value("--qvl_size=")) {
            bench::settings().width = std::max(64, std::atoi(v));
        } else if (const char* v = value("--qvl_height=")) {
            bench::settings().height = std::max(1, std::atoi(v));
        } else if (const char* v = value("--qvl_walk_size=")) {
            bench::settings().walkSize = std::max(64, std::atoi(v));
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (!bench::module().ok()) {
        std::fprintf(stderr, "%s: not a loadable module with GetPlugInfo and GetPlugStruct\n",
                     bench::settings().modulePath.c_str());
        return 1;
    }
    bench::registerAll();
    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::printTable(reporter.results);
    bool failed = !reporter.results.failed.empty();
    for (const auto& [name, yes] : reporter.results.failed)
        std::fprintf(stderr, "benchmark failed: %s\n", name.c_str());
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
