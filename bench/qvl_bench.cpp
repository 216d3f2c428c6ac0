// Benchmarks of the module against the limit of the machine and against a
// peer, measured side by side in one run. Everything goes through the built
// module's exports from a host stream in memory. For each case three things
// are timed on the same bytes:
//   qvl    the module: ReadRows in calls of 64 rows (the walk: the whole
//          document from GetPlugStruct to Destroy);
//   limit  the least work that delivers the same bytes: memcpy of each stored
//          row into a buffer of the same size, and for masks the same runs
//          replayed from memory with one memset or memcpy per run;
//   peer   stb_image decoding the same pixels stored as a 24-bit BMP or an
//          8-bit run-length TGA from memory.
// At the end a table gives each case's throughput in MB/s of stored data
// and the ratios against the limit and the peer, with the targets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "HeapCount.h"
#include "StbPeer.h"
#include "reader/PlaneSplit.h"

namespace bench {
namespace {

constexpr int32_t kRowsPerCall = 64;
constexpr int32_t kWalkLayers = 32;
// DocBuilder's mask blocks have empty preambles: the run stream starts 36
// bytes into the block.
constexpr uint64_t kRunsFromMaskOffset = 36;

struct Settings {
    std::string modulePath = QVL_MODULE_PATH;
    int32_t size = 4096;      // width and height of the large layers
    int32_t walkSize = 1024;  // width and height of each layer of the walk
};

Settings& settings() {
    static Settings s;
    return s;
}

const LoadedModule& module() {
    static LoadedModule m(settings().modulePath);
    return m;
}

// A document of one layer, its stored bytes and the peer's file of the same
// pixels.
struct LayerCase {
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitCount = 24;
    Bytes rows;  // stored pixel rows
    Bytes runs;  // the mask's run stream, empty without a mask
    Bytes mask;  // decoded mask rows
    Bytes doc;
    uint64_t pixelBegin = 0;  // where the stored rows lie in the document
    uint64_t runsBegin = 0;   // where the run stream lies in it
    Bytes peerFile;
    uint64_t storedBytes = 0;
    uint64_t deliveredBytes = 0;
};

LayerCase makeLayerCase(uint16_t depth, uint16_t bitCount, int32_t size, const Bytes* mask, Bytes runs) {
    LayerCase c;
    c.width = c.height = size;
    c.bitCount = bitCount;
    TestLayer layer;
    layer.bitCount = bitCount;
    layer.width = layer.height = size;
    layer.name = TestLayer::nameOf("bench");
    layer.rows = photoRows(storedRowBytes(bitCount, size), size, bitCount);
    c.rows = layer.rows;
    if (mask != nullptr) {
        layer.hasMask = true;
        layer.runs = runs;
        c.runs = std::move(runs);
        c.mask = *mask;
    }
    TestDoc doc;
    doc.canvasWidth = doc.canvasHeight = static_cast<uint16_t>(size);
    doc.bitDepth = depth;
    doc.layers = {layer};
    c.doc = doc.build();
    c.pixelBegin = doc.layers[0].dataOffset + (bitCount == 8 ? 1064 : 40);
    c.runsBegin = doc.layers[0].maskOffset + kRunsFromMaskOffset;
    c.storedBytes = c.rows.size() + c.runs.size();
    c.deliveredBytes = c.rows.size() + c.mask.size();
    return c;
}

// 24-bit rows, no mask.
const LayerCase& rows24() {
    static const LayerCase c = [] {
        LayerCase k = makeLayerCase(24, 24, settings().size, nullptr, {});
        k.peerFile = bmpOf(k.rows, k.width, k.height);
        return k;
    }();
    return c;
}

// 8-bit rows, no mask.
const LayerCase& rows8() {
    static const LayerCase c = [] {
        LayerCase k = makeLayerCase(8, 8, settings().size, nullptr, {});
        k.peerFile = tgaRleOf(k.rows.data(), k.width, k.height, storedRowBytes(8, k.width));
        return k;
    }();
    return c;
}

// A mask on a layer whose pixel rows take no bytes (bit count 0, which the
// reader takes on its one-plane path): ReadRows's time is then the mask's.
LayerCase maskCase(const Bytes& mask, Bytes runs) {
    const int32_t size = settings().size;
    LayerCase k = makeLayerCase(8, 0, size, &mask, std::move(runs));
    k.peerFile = tgaRleOf(k.mask.data(), maskRowBytes(size), size, maskRowBytes(size));
    return k;
}

const LayerCase& maskTypical() {
    static const LayerCase c = [] {
        const Bytes mask = discMask(settings().size, settings().size, 0);
        return maskCase(mask, encodeRuns(mask));
    }();
    return c;
}

const LayerCase& maskWorst() {
    static const LayerCase c = [] {
        const Bytes mask = restlessMask(settings().size, settings().size);
        return maskCase(mask, oneByteRuns(mask));
    }();
    return c;
}

// 32 layers of 24 bits with typical masks, each disc in a place of its own.
struct WalkCase {
    int32_t size = 0;
    std::vector<LayerCase> layers;  // rows, runs and the peer's files of each layer
    std::vector<Bytes> peerMasks;
    Bytes doc;
    uint64_t storedBytes = 0;
    uint64_t deliveredBytes = 0;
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
            l.rows = photoRows(storedRowBytes(24, w.size), w.size, static_cast<uint32_t>(i));
            l.mask = discMask(w.size, w.size, (i - kWalkLayers / 2) * w.size / 128);
            l.runs = encodeRuns(l.mask);
            l.peerFile = bmpOf(l.rows, w.size, w.size);
            w.peerMasks.push_back(
                tgaRleOf(l.mask.data(), maskRowBytes(w.size), w.size, maskRowBytes(w.size)));
            TestLayer layer;
            layer.width = layer.height = w.size;
            layer.rows = l.rows;
            layer.hasMask = true;
            layer.runs = l.runs;
            layer.name = TestLayer::nameOf("layer " + std::to_string(i));
            doc.layers.push_back(layer);
            w.storedBytes += l.rows.size() + l.runs.size();
            w.deliveredBytes += l.rows.size() + l.mask.size();
            w.layers.push_back(std::move(l));
        }
        w.doc = doc.build();
        for (int i = 0; i < kWalkLayers; ++i) {
            LayerCase& l = w.layers[static_cast<size_t>(i)];
            l.pixelBegin = doc.layers[i].dataOffset + 40;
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

// Reads every row of the current layer in calls of 64 rows.
bool readLayer(Host& host, std::vector<std::vector<uint8_t*>>& chunks, int32_t height, int32_t stride,
               CallCounts& counts) {
    for (int32_t row = 0, chunk = 0; row < height; row += kRowsPerCall, ++chunk) {
        const int32_t n = std::min(kRowsPerCall, height - row);
        const uint64_t heap0 = heapcount::requests();
        const uint64_t reads0 = host.stream.regionReads, bytes0 = host.stream.regionBytes;
        const uint64_t seeks0 = host.stream.seeks;
        if (host.readRows(n, chunks[chunk].data(), stride) != n) return false;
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
    const size_t rowStride = static_cast<size_t>(storedRowBytes(bitCount, c.width));
    const size_t maskStride = static_cast<size_t>(maskRowBytes(c.width));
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

void qvlLayer(benchmark::State& state, const LayerCase& c) {
    if (!module().ok()) return state.SkipWithError("module not loadable");
    Host host(module(), c.doc);
    if (!host.ok() || !host.beginLayer()) return state.SkipWithError("document not read");
    const uint64_t pixelEnd = c.pixelBegin + c.rows.size();
    host.stream.watch(c.pixelBegin, pixelEnd);
    HostPlanes planes(host.layer.planeCount, host.layer.planeRowBytes, c.height);
    auto chunks = chunkPointers(planes, c.height);
    CallCounts counts;
    for (auto _ : state) {
        if (!host.beginLayer() || !readLayer(host, chunks, c.height, planes.stride, counts)) {
            return state.SkipWithError("ReadRows failed");
        }
        benchmark::ClobberMemory();
    }
    if (!delivered(planes, c)) {
        return state.SkipWithError("planes differ from the stored rows");
    }
    counts.publish(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.storedBytes));
}

// memcpy of every stored row, from where it lies in the document's bytes,
// into a buffer of the same size.
void limitRows(benchmark::State& state, const LayerCase& c) {
    const size_t rowBytes = c.rows.size() / c.height;
    const uint8_t* stored = c.doc.data() + c.pixelBegin;
    Bytes out(c.rows.size(), 0x5A);
    for (auto _ : state) {
        for (int32_t r = 0; r < c.height; ++r) {
            std::memcpy(out.data() + r * rowBytes, stored + r * rowBytes, rowBytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.storedBytes));
}

// The runs replayed from memory into a mask plane of the same size.
void limitMask(benchmark::State& state, const LayerCase& c) {
    const int32_t stride = maskRowBytes(c.width);
    Bytes out(c.mask.size(), 0x5A);
    for (auto _ : state) {
        RunReplay replay(c.doc.data() + c.runsBegin);
        for (int32_t r = 0; r < c.height; ++r)
            replay.row(out.data() + static_cast<size_t>(r) * stride, stride);
        benchmark::ClobberMemory();
    }
    if (out != c.mask) state.SkipWithError("replay differs from the mask");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.storedBytes));
}

void peerFile(benchmark::State& state, const Bytes& file, uint64_t storedBytes) {
    for (auto _ : state) {
        if (peerDecode(file) == 0) return state.SkipWithError("stb_image refused the file");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * storedBytes));
}

// The bound of the worst-case mask: the two one-byte Reads per pair that the
// decoder makes, through the same stream, with nothing decoded.
void pairReadsAlone(benchmark::State& state, const LayerCase& c) {
    CountingStream stream(c.runs);
    const size_t pairs = c.runs.size() / 2;
    for (auto _ : state) {
        stream.pos = 0;
        PlugStream* s = stream.stream();
        uint8_t length, value;
        for (size_t k = 0; k < pairs; ++k) {
            s->read(s, &length, 1);
            s->read(s, &value, 1);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.storedBytes));
}

// The ReadRows loop of the 24-bit path rebuilt in the host: one Read into a
// row buffer, then the planes are written from it, either by the plain
// byte-at-a-time split (what the vector splitter gains) or by three memcpy
// of the buffer's thirds (what the row buffer's extra pass costs with a
// split that costs no more than a copy). Neither is the module.
enum class PlaneWrite { PlainSplit, Copy };

void rebuiltRows(benchmark::State& state, const LayerCase& c, PlaneWrite write) {
    CountingStream stream(c.doc);
    const int32_t rowStride = storedRowBytes(24, c.width);
    const int32_t planeRowBytes = c.width + 32;
    HostPlanes planes(3, planeRowBytes, c.height);
    Bytes rowBuffer(static_cast<size_t>(rowStride) + 32);
    const uint8_t* row = rowBuffer.data();
    for (auto _ : state) {
        PlugStream* s = stream.stream();
        s->seek(s, static_cast<uint32_t>(c.pixelBegin), PLUG_SEEK_SET);
        for (int32_t r = 0; r < c.height; ++r) {
            if (s->read(s, rowBuffer.data(), rowStride) != rowStride) return state.SkipWithError("short row");
            const size_t at = static_cast<size_t>(r) * planeRowBytes;
            uint8_t* red = planes.data[0].data() + at;
            uint8_t* green = planes.data[1].data() + at;
            uint8_t* blue = planes.data[2].data() + at;
            if (write == PlaneWrite::PlainSplit) {
                splitBgrRowScalar(row, red, green, blue, c.width);
            } else {
                std::memcpy(red, row, static_cast<size_t>(c.width));
                std::memcpy(green, row + c.width, static_cast<size_t>(c.width));
                std::memcpy(blue, row + 2 * c.width, static_cast<size_t>(c.width));
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.storedBytes));
}

void qvlWalk(benchmark::State& state) {
    if (!module().ok()) return state.SkipWithError("module not loadable");
    const WalkCase& w = walk();
    HostPlanes planes(4, w.size + 32, w.size);
    auto chunks = chunkPointers(planes, w.size);
    CallCounts counts;
    for (auto _ : state) {
        Host host(module(), w.doc);
        if (!host.ok()) return state.SkipWithError("document not read");
        for (int32_t i = 0; i < host.image.layerCount; ++i) {
            if (!host.beginLayer() || host.layer.planeCount != 4)
                return state.SkipWithError("layer not read");
            const LayerCase& l = w.layers[static_cast<size_t>(i)];
            host.stream.watch(l.pixelBegin, l.pixelBegin + l.rows.size());
            if (!readLayer(host, chunks, w.size, planes.stride, counts))
                return state.SkipWithError("ReadRows failed");
            host.ops->nextLayer(host.reader);
        }
        benchmark::ClobberMemory();
    }
    if (!w.layers.empty() && !delivered(planes, w.layers.back())) {
        return state.SkipWithError("planes differ from the last layer's rows");
    }
    counts.publish(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.storedBytes));
}

void limitWalk(benchmark::State& state) {
    const WalkCase& w = walk();
    const int32_t stride = maskRowBytes(w.size);
    const size_t rowBytes = storedRowBytes(24, w.size);
    Bytes pixels(rowBytes * w.size), mask(static_cast<size_t>(stride) * w.size);
    for (auto _ : state) {
        for (const LayerCase& l : w.layers) {
            const uint8_t* stored = w.doc.data() + l.pixelBegin;
            for (int32_t r = 0; r < w.size; ++r) {
                std::memcpy(pixels.data() + r * rowBytes, stored + r * rowBytes, rowBytes);
            }
            RunReplay replay(w.doc.data() + l.runsBegin);
            for (int32_t r = 0; r < w.size; ++r)
                replay.row(mask.data() + static_cast<size_t>(r) * stride, stride);
        }
        benchmark::ClobberMemory();
    }
    if (!w.layers.empty() && mask != w.layers.back().mask)
        state.SkipWithError("replay differs from the mask");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.storedBytes));
}

void peerWalk(benchmark::State& state) {
    const WalkCase& w = walk();
    for (auto _ : state) {
        for (size_t i = 0; i < w.layers.size(); ++i) {
            if (peerDecode(w.layers[i].peerFile) == 0 || peerDecode(w.peerMasks[i]) == 0) {
                return state.SkipWithError("stb_image refused a file");
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.storedBytes));
}

// The split kernel alone on one row that stays in the cache.
void splitKernel(benchmark::State& state, bool vector) {
    const int32_t width = settings().size;
    Bytes bgr = photoRows(3 * width + 32, 1, 7);
    Bytes red(width), green(width), blue(width);
    for (auto _ : state) {
        if (vector) {
            splitBgrRow(bgr.data(), red.data(), green.data(), blue.data(), width);
        } else {
            splitBgrRowScalar(bgr.data(), red.data(), green.data(), blue.data(), width);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * width));
}

void memcpyKernel(benchmark::State& state) {
    const int32_t width = settings().size;
    Bytes bgr = photoRows(3 * width, 1, 7), out(3 * static_cast<size_t>(width));
    for (auto _ : state) {
        std::memcpy(out.data(), bgr.data(), bgr.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * width));
}

// ---------------------------------------------------------------- the table

struct Row {
    std::string key;
    std::string label;
    double limitTarget;  // 0: none
    double peerTarget;
};

// Medians of the repetitions' seconds per iteration, and the counters of the
// last repetition, by benchmark name.
struct Results {
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, benchmark::UserCounters> counters;
    std::map<std::string, bool> failed;

    double median(const std::string& name) const {
        auto it = seconds.find(name);
        if (it == seconds.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

void printTable(const Results& r) {
    const LayerCase& (*const cases[])() = {rows24, rows8, maskTypical, maskWorst};
    const char* keys[] = {"rows24", "rows8", "mask_typical", "mask_worst"};
    const int32_t size = settings().size, walkSize = settings().walkSize;
    char label[5][80];
    std::snprintf(label[0], sizeof label[0], "24-bit rows %dx%d, no mask", size, size);
    std::snprintf(label[1], sizeof label[1], "8-bit rows %dx%d, no mask", size, size);
    std::snprintf(label[2], sizeof label[2], "typical mask %dx%d", size, size);
    std::snprintf(label[3], sizeof label[3], "worst mask %dx%d (1-byte runs)", size, size);
    std::snprintf(label[4], sizeof label[4], "walk %d layers %dx%d, masks", kWalkLayers, walkSize, walkSize);
    const double limitTargets[] = {0.6, 0.9, 0.5, 0, 0};
    const double peerTarget = 5.0;

    std::printf("\n%-38s %12s %12s %12s %12s %12s\n", "case", "stored MB/s", "limit MB/s", "peer MB/s",
                "vs limit", "vs peer");
    for (int i = 0; i < 5; ++i) {
        const std::string key = i < 4 ? keys[i] : "walk";
        const double qvl = r.median(key + "/qvl"), limit = r.median(key + "/limit"),
                     peer = r.median(key + "/peer");
        if (qvl <= 0) {
            std::printf("%-38s %12s\n", label[i], r.failed.count(key + "/qvl") != 0 ? "FAILED" : "not run");
            continue;
        }
        const double bytes =
            i < 4 ? static_cast<double>(cases[i]().storedBytes) : static_cast<double>(walk().storedBytes);
        std::printf("%-38s %12.0f %12.0f %12.0f %12s %12s\n", label[i], mbPerSecond(bytes, qvl),
                    mbPerSecond(bytes, limit), mbPerSecond(bytes, peer),
                    ratioText(limit > 0 ? limit / qvl : 0, limitTargets[i]).c_str(),
                    ratioText(peer > 0 ? peer / qvl : 0, peerTarget).c_str());
    }
    std::printf(
        "\n  vs limit: limit time / module time (targets 0.6, 0.9, 0.5); vs peer: stb_image time /"
        " module time (target 5).\n"
        "  A mask case's stored data is its run stream; each decodes %.0f MB of mask bytes.\n",
        static_cast<double>(maskRowBytes(size)) * size / 1e6);

    // What bounds the cases that the table marks LOW.
    const double pairs = r.median("mask_worst/pair_reads"), worst = r.median("mask_worst/qvl");
    if (pairs > 0 && worst > 0) {
        std::printf(
            "  worst mask: the decoder's two one-byte Reads per pair alone take %.0f%% of its time"
            " (%.2f ns per pair),\n",
            100 * pairs / worst, 1e9 * pairs / (static_cast<double>(maskWorst().runs.size()) / 2));
        const double peer = r.median("mask_worst/peer");
        if (peer > 0) {
            std::printf("    so even with nothing decoded it would reach at most %.2fx the peer's speed.\n",
                        peer / pairs);
        }
    }
    const double plain = r.median("rows24/plain_split"), vec = r.median("rows24/qvl"),
                 lim = r.median("rows24/limit");
    const double copy = r.median("rows24/buffer_copy");
    if (plain > 0 && copy > 0 && vec > 0 && lim > 0) {
        std::printf(
            "  24-bit rows rebuilt in the host, Read into a row buffer, then: the plain byte-at-a-time"
            " split %.2fx limit,\n    three memcpy instead of a split %.2fx limit; the module %.2fx.\n",
            lim / plain, lim / copy, lim / vec);
    }
    const double kv = r.median("split_kernel/sse2"), ks = r.median("split_kernel/plain"),
                 km = r.median("split_kernel/memcpy");
    if (kv > 0 && ks > 0 && km > 0) {
        const double bytes = 3.0 * size;
        std::printf(
            "  split kernel, one %d-pixel row in cache: vector %.0f MB/s, plain %.0f MB/s, memcpy %.0f "
            "MB/s.\n",
            size, mbPerSecond(bytes, kv), mbPerSecond(bytes, ks), mbPerSecond(bytes, km));
    }

    std::printf("\n%-38s %12s %12s %12s %12s\n", "ReadRows per call", "heap/call", "rowReads/row",
                "seeks/call", "max seeks");
    for (int i = 0; i < 5; ++i) {
        const std::string key = (i < 4 ? std::string(keys[i]) : std::string("walk")) + "/qvl";
        auto it = r.counters.find(key);
        if (it == r.counters.end()) continue;
        auto value = [&](const char* name) {
            auto c = it->second.find(name);
            return c == it->second.end() ? -1.0 : c->second.value;
        };
        char reads[16] = "-";
        if (value("rowReads/row") >= 0) std::snprintf(reads, sizeof reads, "%.2f", value("rowReads/row"));
        std::printf("%-38s %12.2f %12s %12.2f %12.0f\n", label[i], value("heap/call"), reads,
                    value("seeks/call"), value("maxSeeks"));
    }
    std::printf("  (the mask cases' rows take no bytes, so they have no row Reads to count)\n");
}

void registerAll() {
    using benchmark::RegisterBenchmark;
    auto add = [](const char* name, auto&& fn) {
        RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    };
    add("rows24/qvl", [](benchmark::State& s) { qvlLayer(s, rows24()); });
    add("rows24/limit", [](benchmark::State& s) { limitRows(s, rows24()); });
    add("rows24/peer", [](benchmark::State& s) { peerFile(s, rows24().peerFile, rows24().storedBytes); });
    add("rows24/plain_split", [](benchmark::State& s) { rebuiltRows(s, rows24(), PlaneWrite::PlainSplit); });
    add("rows24/buffer_copy", [](benchmark::State& s) { rebuiltRows(s, rows24(), PlaneWrite::Copy); });
    add("rows8/qvl", [](benchmark::State& s) { qvlLayer(s, rows8()); });
    add("rows8/limit", [](benchmark::State& s) { limitRows(s, rows8()); });
    add("rows8/peer", [](benchmark::State& s) { peerFile(s, rows8().peerFile, rows8().storedBytes); });
    add("mask_typical/qvl", [](benchmark::State& s) { qvlLayer(s, maskTypical()); });
    add("mask_typical/limit", [](benchmark::State& s) { limitMask(s, maskTypical()); });
    add("mask_typical/peer",
        [](benchmark::State& s) { peerFile(s, maskTypical().peerFile, maskTypical().storedBytes); });
    add("mask_worst/qvl", [](benchmark::State& s) { qvlLayer(s, maskWorst()); });
    add("mask_worst/limit", [](benchmark::State& s) { limitMask(s, maskWorst()); });
    add("mask_worst/peer",
        [](benchmark::State& s) { peerFile(s, maskWorst().peerFile, maskWorst().storedBytes); });
    add("mask_worst/pair_reads", [](benchmark::State& s) { pairReadsAlone(s, maskWorst()); });
    add("walk/qvl", qvlWalk);
    add("walk/limit", limitWalk);
    add("walk/peer", peerWalk);
    RegisterBenchmark("split_kernel/sse2", [](benchmark::State& s) { splitKernel(s, true); });
    RegisterBenchmark("split_kernel/plain", [](benchmark::State& s) { splitKernel(s, false); });
    RegisterBenchmark("split_kernel/memcpy", memcpyKernel);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Options of this program, taken out before Google Benchmark sees the rest:
    //   --qvl_module=PATH  the module to load (default: the one built beside it)
    //   --qvl_size=N       width and height of the large layers (default 4096)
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
            bench::settings().size = std::max(64, std::atoi(v));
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
