// The composite's time, without PNG, on a large six-layer document
// (BigDocument.h): the kept-layers way, the walk from the bottom into the
// canvas and a reduced picture, with one thread and with all of them, as
// ratios to today's code (the copy in BaselineComposite.cpp, run in the same
// program on the same file) and to a memcpy of the canvas, the speed of
// memory; on one thread also its own time, less what decoding the layers
// alone takes. Then the memory each job reserved, as a ratio to the canvas,
// and how often and by how much the new results differ from today's and
// from an exact composite: on the document, on the sample and on random
// documents.
//
// The pool's size is fixed for the life of a process, so each thread count
// is measured in a child (this program again, with QVL_THREADS set).
//
//   qvl_composite_bench [--side N] [--dir DIR] [--repeat R] [--random N]
//   (defaults 8000, $TMPDIR, 3, 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BaselineComposite.h"
#include "BigDocument.h"
#include "host/HostTestSupport.h"
#include "host/compose/Composite.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"
#include "host/write/Writer.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Keep = qvl::FlattenOptions::Keep;

// The name does double duty: it labels the table rows and is the key that joins a child's results
// to this process's, so each must be distinct and hold no tab or newline.
struct Way {
    const char* name;
    Keep keep;        // full size: what rows() keeps
    uint32_t reduce;  // else: a picture fitted within reduce x reduce
};
constexpr Way kWays[] = {
    {"kept layers", Keep::Layers, 0},
    {"walk into the canvas", Keep::Canvas, 0},
    {"reduced to 256", Keep::Smaller, 256},
};

// Width, height and fit are set only for a reduced way; a full-size way leaves them at their
// defaults.
qvl::FlattenOptions optionsFor(const Way& way) {
    qvl::FlattenOptions o;
    o.keep = way.keep;
    if (way.reduce != 0) {
        o.width = o.height = way.reduce;
        o.fit = true;
    }
    return o;
}

// The budget still counts what is reserved, which is where peakReserved comes from; the limits are
// lifted so that a large --side is not refused.
qvl::Limits noLimits() {
    qvl::Limits limits;
    limits.memoryBytes = qvl::kNoLimit;
    limits.pixels = qvl::kNoLimit;
    return limits;
}

struct Result {
    double seconds = 0;
    uint64_t peakReserved = 0;
};

// One composite of `source` by Flattener F, rows handed to `sink` (or
// dropped).
template <class F>
Result composite(const qvl::Source& source, const qvl::FlattenOptions& options,
                 const qvl::RowSink& sink = {}) {
    // The clock starts before the budget and the Flattener exist, so their setup is part of the
    // measured time.
    const auto start = std::chrono::steady_clock::now();
    qvl::Budget budget(noLimits(), source.size(), source.name());
    F flat(hosttest::builtModule(), source, budget, options);
    // Only the baseline Flattener is given keepLayers; `if constexpr` drops the line for the other
    // type, which is configured through its options alone. It has to be set before rows() runs.
    if constexpr (std::is_same_v<F, baseline::Flattener>) flat.keepLayers = options.keep == Keep::Layers;
    uint64_t touched = 0;
    flat.rows(sink ? sink : qvl::RowSink([&](uint32_t, std::span<const uint8_t> row) { touched += row[0]; }));
    Result r;
    // Taken while the Flattener is still alive, so its destruction is not in the time.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakReserved = budget.peakReserved();
    if (touched == 1) std::fputs("", stdout);  // keeps the rows' first bytes read
    return r;
}

template <class F>
Result fastest(const qvl::Source& source, const Way& way, int repeat) {
    // The peak returned belongs to the fastest run and is not the largest over the runs. The first
    // run is taken unconditionally because `best` starts at 0 seconds, which no run could beat.
    Result best;
    for (int k = 0; k < repeat; ++k) {
        const Result r = composite<F>(source, optionsFor(way));
        if (k == 0 || r.seconds < best.seconds) best = r;
    }
    return best;
}

double memcpySeconds(uint64_t bytes, int repeat) {
    // Filling both buffers touches their pages before the clock starts, so the loop times copying
    // and not first-touch page faults. The two fill values differ so that the check below can tell
    // that the copy happened.
    std::vector<uint8_t> from(bytes, 1), to(bytes, 2);
    double best = 0;
    for (int k = 0; k < repeat; ++k) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (k == 0 || s < best) best = s;
    }
    // The destination held 2 before the copy, so a 1 here proves it was done; using the result
    // also keeps the compiler from dropping the memcpy.
    if (to[bytes / 2] != 1) std::abort();
    return best;
}

// Every row of every layer read through the module on one thread, as the
// composite reads them, and nothing done with them: what the composite's
// time is beside its own work.
double decodeSeconds(const qvl::Source& source, int repeat) {
    double best = 0;
    for (int k = 0; k < repeat; ++k) {
        const auto start = std::chrono::steady_clock::now();
        qvl::Budget budget(noLimits(), source.size(), source.name());
        // This stream and document serve only to learn the layer count; each LayerRows below works
        // from the source itself.
        auto stream = source.open();
        qvl::Document doc(hosttest::builtModule(), *stream);
        uint64_t touched = 0;
        for (int i = 0; i < doc.layerCount(); ++i) {
            // Built afresh for each layer and destroyed before the next, so one layer's reader
            // exists at a time.
            qvl::LayerRows rows(hosttest::builtModule(), source, i, budget);
            while (rows.rowsLeft() > 0) touched += rows.next()[0][0];
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (k == 0 || s < best) best = s;
        if (touched == 1) std::fputs("", stdout);
    }
    return best;
}

// The picture, whole, RGBA top-down.
template <class F>
Bytes picture(const qvl::Source& source, const qvl::FlattenOptions& options) {
    // Rows are appended in the order they arrive and the row number is ignored, so the result is
    // right only if the Flattener hands rows over from top to bottom.
    Bytes out;
    composite<F>(source, options, [&](uint32_t, std::span<const uint8_t> row) {
        out.insert(out.end(), row.begin(), row.end());
    });
    return out;
}

// Adds up over as many pairs of pictures as are given to add(), counting bytes and not pixels. For
// {10, 20, 30} against {10, 21, 27} it holds bytes 3, differing 2, byOne 1 and most 3.
struct Differences {
    uint64_t bytes = 0, differing = 0, byOne = 0;
    int most = 0;
    // Pictures of unequal size have no byte-to-byte match, so the whole program ends with status 1
    // instead of reporting a figure.
    void add(const Bytes& a, const Bytes& b) {
        if (a.size() != b.size()) {
            std::fprintf(stderr, "composite_bench: pictures of different sizes\n");
            std::exit(1);
        }
        bytes += a.size();
        for (size_t i = 0; i < a.size(); ++i) {
            const int d = std::abs(int(a[i]) - int(b[i]));
            if (d != 0) ++differing;
            if (d == 1) ++byOne;
            most = std::max(most, d);
        }
    }
    std::string text() const {
        char line[160];
        // With nothing compared, as with --random 0, the percentage is given as 0 to avoid
        // dividing by zero.
        std::snprintf(line, sizeof line, "%12llu of %12llu bytes (%.4f %%), %llu by 1, at most %d",
                      static_cast<unsigned long long>(differing), static_cast<unsigned long long>(bytes),
                      bytes ? 100.0 * static_cast<double>(differing) / static_cast<double>(bytes) : 0.0,
                      static_cast<unsigned long long>(byOne), most);
        return line;
    }
};

// Random documents of every kind the composite meets: up to 32 layers
// reaching past the edges, every opacity (1 % often), masks with values
// near 0 and near 255, gray and colour layers.
qvl::DocumentPlan randomDocument(std::mt19937& rng) {
    // Both ends are included. Every call advances the shared generator, so adding, removing or
    // reordering a pick changes all the documents that follow.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    qvl::DocumentPlan doc;
    doc.canvasWidth = static_cast<uint32_t>(pick(1, 80));
    doc.canvasHeight = static_cast<uint32_t>(pick(1, 80));
    // One document in four, on average, gets exactly 32 layers; the others get 1 to 8.
    const int layers = pick(0, 3) == 0 ? 32 : pick(1, 8);
    for (int i = 0; i < layers; ++i) {
        qvl::LayerPlan l;
        l.bitCount = pick(0, 2) == 0 ? 8 : 24;
        l.width = pick(1, int(doc.canvasWidth) + 20);
        l.height = pick(1, int(doc.canvasHeight) + 20);
        // On a canvas 50 wide, left runs from -10 to 50 and width from 1 to 70, so a layer can
        // cover the canvas, cross an edge or, at left 50, miss it entirely.
        l.left = pick(-10, int(doc.canvasWidth));
        l.top = pick(-10, int(doc.canvasHeight));
        // One layer in six is at exactly 1 %, one in six at 100 %, and the rest are spread evenly
        // over 0 to 100, both ends included.
        const int o = pick(0, 5);
        l.opacityPercent = o == 0 ? 1 : o == 1 ? 100 : pick(0, 100);
        const size_t n = size_t(l.width) * size_t(l.height);
        l.pixels.resize(n * (l.bitCount == 24 ? 3 : 1));
        for (uint8_t& b : l.pixels) b = static_cast<uint8_t>(pick(0, 255));
        if (pick(0, 2) != 0) {
            Bytes m(n);
            // Chosen once per mask, so a whole mask is nearly clear, nearly solid or mixed.
            const int kind = pick(0, 2);
            for (uint8_t& b : m)
                b = static_cast<uint8_t>(kind == 0 ? pick(0, 4) : kind == 1 ? pick(250, 255) : pick(0, 255));
            l.mask = m;
        }
        doc.layers.push_back(std::move(l));
    }
    return doc;
}

// From 1 to n, both included, so n must be at least 1. A caller wanting a byte asks for 256 and
// subtracts 1, which gives 0 to 255.
uint32_t randomUpTo(std::mt19937& rng, uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(1, n)(rng);
}

// Measures every way with this process's pool; one line per way.
int measure(const fs::path& file, int repeat) {
    // The child's half of the exchange with measureIn(): name, seconds and peak, parted by tabs
    // because the names contain spaces. Anything else printed to standard output here would be
    // parsed as a result.
    const qvl::Source source = qvl::Source::file(file);
    for (const Way& way : kWays) {
        const Result r = fastest<qvl::Flattener>(source, way, repeat);
        std::printf("%s\t%.6f\t%llu\n", way.name, r.seconds, static_cast<unsigned long long>(r.peakReserved));
    }
    return 0;
}

// Runs this program with QVL_THREADS=threads to measure; its results by way.
std::map<std::string, Result> measureIn(unsigned threads, const fs::path& file, int repeat,
                                        const fs::path& dir) {
    const fs::path run = dir / ("measure-" + std::to_string(threads));
    // /proc/self/exe starts this same binary whatever its path, so parent and child share one
    // kWays table. The thread count goes in through the environment, which the child has from its
    // start.
    const Measured m =
        runMeasured({"/proc/self/exe", "--measure", file.string(), "--repeat", std::to_string(repeat)}, run,
                    {"QVL_THREADS=" + std::to_string(threads)});
    fs::remove_all(run);
    if (m.status != 0) {
        std::fputs(m.err.c_str(), stderr);
        std::fprintf(stderr, "composite_bench: the measurement with %u threads failed\n", threads);
        std::exit(1);
    }
    std::map<std::string, Result> results;
    std::istringstream in(m.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, seconds, peak;
        // Reading up to the tab keeps a name with spaces whole: "reduced to 256", tab, "0.012345",
        // tab, "262144" gives that name, 0.012345 s and 262144 bytes.
        std::getline(fields, name, '\t');
        fields >> seconds >> peak;
        results[name] = {std::stod(seconds), std::stoull(peak)};
    }
    return results;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t side = 8000;
    int repeat = 3, randomDocuments = 300;
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "qvl-composite-bench";
    std::string measureFile;
    // Arguments are taken in pairs of name and value; an unknown name is skipped with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        // At least one run, since fastest() would otherwise return zeros that the tables divide
        // by.
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--random") == 0) randomDocuments = std::max(0, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--measure") == 0) measureFile = argv[i + 1];
    }
    try {
        // The child stops here, so it neither writes nor removes the document its parent made.
        if (!measureFile.empty()) return measure(measureFile, repeat);

        fs::create_directories(dir);
        const fs::path file = dir / "six-layers.qvl";
        const bench::BigDocument plan = bench::sixLayers(side);
        const uint64_t fileBytes = bench::writeBigDocument(plan, file);
        // Four bytes per RGBA pixel: 256,000,000 at the default side. Widening first keeps the
        // product from wrapping at 32 bits, as it would for a side of 40000.
        const uint64_t canvas = uint64_t{side} * side * 4;
        // hardware_concurrency() may return 0 when the count is unknown.
        const unsigned all = std::max(1u, std::thread::hardware_concurrency());
        std::printf("composite of %ux%u, %zu layers (%.0f MiB), without PNG; best of %d\n", side, side,
                    plan.layers.size(), static_cast<double>(fileBytes) / (1 << 20), repeat);
        std::printf(
            "today = the code before bands and threads (one thread); memcpy = copying the %.1f MiB canvas\n",
            static_cast<double>(canvas) / (1 << 20));

        const qvl::Source source = qvl::Source::file(file);
        const double copy = memcpySeconds(canvas, repeat);
        const double decode = decodeSeconds(source, repeat);
        std::map<std::string, Result> today;
        for (const Way& way : kWays) today[way.name] = fastest<baseline::Flattener>(source, way, repeat);
        // The children run one after the other, after this process's own timings, so the
        // measurements do not compete for the processor.
        const auto one = measureIn(1, file, repeat, dir);
        const auto many = measureIn(all, file, repeat, dir);

        std::printf("\n%-22s %11s %11s | %-28s | %-28s\n", "", "today", "", "1 thread",
                    (std::to_string(all) + " threads").c_str());
        std::printf("%-22s %11s %11s | %8s %9s %9s | %8s %9s %9s\n", "way", "ms", "/memcpy", "ms",
                    "today/new", "new/memcpy", "ms", "today/new", "new/memcpy");
        for (const Way& way : kWays) {
            const Result& t = today[way.name];
            // at() throws if the child printed no line for this way, and the handler below turns
            // that into exit status 1.
            const Result& a = one.at(way.name);
            const Result& b = many.at(way.name);
            // In the today/new columns a figure above 1 means the new code is faster: 4 s today
            // against 1 s new prints 4.00x.
            std::printf("%-22s %11.1f %10.1fx | %8.1f %8.2fx %9.1fx | %8.1f %8.2fx %9.1fx\n", way.name,
                        t.seconds * 1e3, t.seconds / copy, a.seconds * 1e3, t.seconds / a.seconds,
                        a.seconds / copy, b.seconds * 1e3, t.seconds / b.seconds, b.seconds / copy);
        }
        std::printf("%-22s %11.1f\n", "memcpy of the canvas", copy * 1e3);
        std::printf("%-22s %11.1f   (every layer's rows through the module, one thread)\n", "decoding alone",
                    decode * 1e3);
        std::printf("\nthe composite's own time on one thread: the time above less decoding alone\n");
        std::printf("%-22s %11s %11s %11s\n", "way", "today ms", "new ms", "today/new");
        for (const Way& way : kWays) {
            // The same decoding time is taken from both sides, which brings out the change in
            // compositing. With 2 s of decoding, 5 s today and 3 s new leave 3 s and 1 s, so 3.00x
            // where the full times give 1.67x.
            const double t = today[way.name].seconds - decode, n = one.at(way.name).seconds - decode;
            std::printf("%-22s %11.1f %11.1f %10.2fx\n", way.name, t * 1e3, n * 1e3, t / n);
        }
        std::printf("\nmemory reserved, as a ratio to the canvas\n%-22s %11s %11s %11s\n", "way", "today",
                    "1 thread", (std::to_string(all) + " threads").c_str());
        for (const Way& way : kWays)
            std::printf("%-22s %10.3fx %10.3fx %10.3fx\n", way.name,
                        static_cast<double>(today[way.name].peakReserved) / static_cast<double>(canvas),
                        static_cast<double>(one.at(way.name).peakReserved) / static_cast<double>(canvas),
                        static_cast<double>(many.at(way.name).peakReserved) / static_cast<double>(canvas));

        // How the results differ.
        std::printf("\nnew results against today's\n");
        for (const Way& way : kWays) {
            Differences d;
            // Both whole pictures are in memory at once, about 512 MB for a full-size way at the
            // default side.
            d.add(picture<qvl::Flattener>(source, optionsFor(way)),
                  picture<baseline::Flattener>(source, optionsFor(way)));
            std::printf("  %-20s %s\n", way.name, d.text().c_str());
        }
        // The children and the comparisons above all read this file, so it can go only now.
        fs::remove(file);
        // The sample is optional and its line is left out when the file does not exist. One
        // Differences gathers all the ways, so the line is their sum.
        if (fs::exists(QVL_SAMPLE_PATH)) {
            const qvl::Source sample = qvl::Source::file(QVL_SAMPLE_PATH);
            Differences d;
            for (const Way& way : kWays)
                d.add(picture<qvl::Flattener>(sample, optionsFor(way)),
                      picture<baseline::Flattener>(sample, optionsFor(way)));
            std::printf("  %-20s %s\n", "the sample", d.text().c_str());
        }
        // A fixed seed makes the documents repeat from run to run with the same standard library,
        // and a smaller --random gives the first ones of the same sequence.
        std::mt19937 rng(2024);
        Differences newToday, newExact, todayExact, reducedToday;
        for (int k = 0; k < randomDocuments; ++k) {
            const qvl::DocumentPlan doc = randomDocument(rng);
            const qvl::Source s = qvl::Source::memory(qvl::encodeDocument(doc), "random.qvl");
            qvl::FlattenOptions full;
            // Drawn for every document, even when unused, so the sequence does not depend on which
            // documents get a background. The braces fix the order of the three draws.
            const int background[3] = {int(randomUpTo(rng, 256)) - 1, int(randomUpTo(rng, 256)) - 1,
                                       int(randomUpTo(rng, 256)) - 1};
            const bool onBackground = k % 4 == 3;
            if (onBackground)
                full.background =
                    qvl::Rgb{uint8_t(background[0]), uint8_t(background[1]), uint8_t(background[2])};
            const Bytes mine = picture<qvl::Flattener>(s, full),
                        theirs = picture<baseline::Flattener>(s, full);
            // Computed from the plan and not from the encoded file, so it is independent of both
            // Flatteners.
            const Bytes exact = hosttest::referenceComposite(doc, onBackground ? background : nullptr);
            newToday.add(mine, theirs);
            newExact.add(mine, exact);
            todayExact.add(theirs, exact);
            // Copied from `full` to keep the background. The two sides are drawn separately, so
            // proportions vary, and neither exceeds the canvas. This case is compared only with
            // today's code, not with the exact composite.
            qvl::FlattenOptions reduced = full;
            reduced.width = randomUpTo(rng, doc.canvasWidth);
            reduced.height = randomUpTo(rng, doc.canvasHeight);
            reducedToday.add(picture<qvl::Flattener>(s, reduced), picture<baseline::Flattener>(s, reduced));
        }
        std::printf("  %d random documents (a quarter on a background):\n", randomDocuments);
        std::printf("  %-20s %s\n", "new to today's", newToday.text().c_str());
        std::printf("  %-20s %s\n", "reduced, to today's", reducedToday.text().c_str());
        std::printf("  %-20s %s\n", "new to exact", newExact.text().c_str());
        std::printf("  %-20s %s\n", "today's to exact", todayExact.text().c_str());
        return 0;
    } catch (const std::exception& e) {
        // In a child this message and the status 1 reach measureIn(), which passes the text on and
        // stops the parent too.
        std::fprintf(stderr, "composite_bench: %s\n", e.what());
        return 1;
    }
}
