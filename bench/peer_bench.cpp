// qvl against the tools a user would run instead, on the jobs users run:
// flattening a layered picture to PNG, exporting one layer to PNG, and a
// 256-pixel thumbnail of the flattened picture. The peers are ImageMagick
// (`convert`) and libvips (`vips`) from Debian; they cannot read QVL, so
// they get the same layers as PNGs with alpha (the mask), written by `qvl
// export`, and composite them with their own commands: each layer placed
// at its offset, its opacity multiplied into its alpha, blended "over".
// Exporting a layer is, for them, the layer's PNG read and written again.
//
// The document is the six-layer kind of bench/BigDocument.h. Every job runs
// in a process of its own (bench/ChildJob.h), in one run and in turn, `repeat`
// times; the table gives the median time, as the ratio peer / qvl, the
// output's size, and the peak memory against the RGBA canvas (flatten,
// thumbnail) or one layer's decoded planes (export). qvl also runs with one
// thread (QVL_THREADS=1), so the speed-up from its threads shows beside it.
// Each output is decoded and compared with qvl's: the peers must make the
// same picture (within 2 levels; thumbnails are filtered differently and
// only reported).
//
// Each job also has a floor, the least work it cannot avoid, measured in
// this process in turn with the tools, on the same pool of threads as qvl
// (QVL_THREADS, else every core): reading the document's bytes the job
// needs from the page cache (the whole file, or the exported layer's pixel
// and mask blocks) into a buffer of 1 MiB, as `cat` does; one memcpy of the
// picture the job holds (the RGBA canvas, the layer's planes, the reduced
// picture), between buffers already in memory; and the deflate of the job's
// own output: qvl's PNG decoded (not timed) and written again by PngWriter
// with the same settings, the rows handed over as the job hands them, so
// that it comes out byte for byte as qvl's file (checked). The table gives
// qvl's time over the sum of the three.
//
//   qvl_peer_bench [--side N] [--dir DIR] [--repeat R] [--peers no] [--before QVL]
//   (default 8000, $TMPDIR, 1; --peers no leaves the peers out, for a
//   quick look at qvl's own figures; --before runs another build of qvl,
//   the code before a change, beside this one, with its distance to the
//   floor too)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"
#include "host/base/Threads.h"
#include "host/png/Png.h"
#include "zlib.h"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::mib;
using Command = std::vector<std::string>;

// libvips writes PNGs unfiltered unless told, five times the size of the
// others' on these pictures; with every filter tried on every row, as the
// others do, they come out alike.
constexpr const char* kVipsPng = "[filter=all]";

struct Tool {
    std::string name;
    std::vector<Command> commands;
    std::vector<std::string> env;
    fs::path output;
    // What the runs measured.
    std::vector<double> seconds = {};
    uint64_t peak = 0;
    int status = 0;
};

// How a job hands its rows to PngWriter, which the file depends on.
enum class Handing {
    Each,   // writeEachRow (flatten: the canvas composited whole, read in place as writeRow's rows)
    Fill,   // one writeRows whose rows the workers make (export: a layer's planes interleaved)
    Whole,  // one writeRows of rows in memory (a reduced picture)
};

// A job's floor: what it reads, copies and deflates, and what that took.
struct Floor {
    uint64_t readOffset = 0, readBytes = 0;  // of the document
    uint64_t copyBytes = 0;                  // the picture the job holds
    Handing handing = Handing::Each;
    std::vector<double> read = {}, copy = {}, deflate = {}, writer = {};
    double sizeRatio = 0;   // the floor's deflate output over qvl's
    bool sameBytes = true;  // the writer's PNG was qvl's every time
};

struct Job {
    std::string name;
    uint64_t reference;  // bytes the peak is measured against
    const char* against;
    bool comparePixels;  // the peers must make qvl's picture
    std::vector<Tool> tools;
    Floor floor = {};
};

// The picture as RGBA, whatever channels its PNG has.
std::vector<uint8_t> rgbaOf(const fs::path& png) {
    const qvl::PngImage img = qvl::readPng(png, qvl::Limits{qvl::kNoLimit, qvl::kNoLimit});
    std::vector<uint8_t> out;
    out.reserve(size_t{img.width} * img.height * 4);
    const size_t n = static_cast<size_t>(img.channels);
    for (size_t i = 0; i < img.pixels.size(); i += n) {
        const uint8_t* p = &img.pixels[i];
        const bool gray = n <= 2;
        out.insert(out.end(),
                   {p[0], p[gray ? 0 : 1], p[gray ? 0 : 2], n == 2 || n == 4 ? p[n - 1] : uint8_t{255}});
    }
    return out;
}

// The largest difference between two pictures of the same size, or -1 when
// their sizes differ.
int maxDifference(const fs::path& a, const fs::path& b) {
    const std::vector<uint8_t> x = rgbaOf(a), y = rgbaOf(b);
    if (x.size() != y.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(int{x[i]} - int{y[i]}));
    return worst;
}

std::string offset(int32_t x, int32_t y) {
    return (x < 0 ? "" : "+") + std::to_string(x) + (y < 0 ? "" : "+") + std::to_string(y);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads bytes [offset, offset + count) of a file into a buffer of 1 MiB, as
// `cat` does.
double readSeconds(const fs::path& file, uint64_t offset, uint64_t count) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::vector<uint8_t> buffer(size_t{1} << 20);
    const auto start = std::chrono::steady_clock::now();
    while (count > 0) {
        const ssize_t n =
            ::pread(fd, buffer.data(), std::min<uint64_t>(count, buffer.size()), static_cast<off_t>(offset));
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    const double s = secondsSince(start);
    ::close(fd);
    return s;
}

// One memcpy of `bytes` between two buffers already in memory.
double copySeconds(uint64_t bytes) {
    const size_t n = static_cast<size_t>(bytes);
    const auto from = std::make_unique<uint8_t[]>(n), to = std::make_unique<uint8_t[]>(n);  // zeroed: touched
    std::memset(from.get(), 7, n);
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.get(), from.get(), n);
    const double s = secondsSince(start);
    if (to[n / 2] != 7) std::fprintf(stderr, "qvl_peer_bench: memcpy went wrong\n");
    return s;
}

std::vector<char> contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG's image data inflated: its filtered rows (a filter byte and the
// row), and the zlib level its header names (FLEVEL's class: 1, 5, 6 or 9).
struct Filtered {
    std::vector<uint8_t> rows;
    int level = 6;
    uint64_t compressed = 0;  // the deflate stream's bytes in the file
};

Filtered filteredRowsOf(const fs::path& png) {
    const std::vector<char> file = contentsOf(png);
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 12 <= file.size();) {
        const auto byte = [&](size_t k) { return static_cast<uint8_t>(file[at + k]); };
        const size_t length = size_t{byte(0)} << 24 | size_t{byte(1)} << 16 | size_t{byte(2)} << 8 | byte(3);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0 && at + 8 + length <= file.size())
            idat.insert(idat.end(), file.begin() + static_cast<ptrdiff_t>(at + 8),
                        file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        at += 12 + length;
    }
    Filtered f;
    if (idat.size() < 6) return f;
    static constexpr int kLevels[4] = {1, 5, 6, 9};
    f.level = kLevels[idat[1] >> 6];
    f.compressed = idat.size() - 6;  // less the zlib header and Adler-32
    z_stream z{};
    inflateInit(&z);
    z.next_in = idat.data();
    z.avail_in = static_cast<uInt>(idat.size());
    std::vector<uint8_t> out(size_t{1} << 20);
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        f.rows.insert(f.rows.end(), out.data(), z.next_out);
        if (r != Z_OK) break;
    }
    inflateEnd(&z);
    return f;
}

// zlib alone on the same threads: `rows` deflated in pieces of 1 MiB, each
// a raw stream of its own (no dictionary), on the pool's workers. Returns
// the seconds and the bytes made.
std::pair<double, uint64_t> zlibSeconds(const std::vector<uint8_t>& rows, int level, int strategy) {
    constexpr size_t kPiece = size_t{1} << 20;
    const size_t pieces = (rows.size() + kPiece - 1) / kPiece;
    std::vector<uint64_t> sizes(pieces, 0);
    const auto start = std::chrono::steady_clock::now();
    qvl::TaskGroup group;
    for (size_t k = 0; k < pieces; ++k)
        group.run([&, k] {
            z_stream z{};
            deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
            const size_t n = std::min(kPiece, rows.size() - k * kPiece);
            std::vector<uint8_t> out(deflateBound(&z, n));
            z.next_in = const_cast<Bytef*>(rows.data() + k * kPiece);
            z.avail_in = static_cast<uInt>(n);
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            sizes[k] = z.total_out;
            deflateEnd(&z);
        });
    group.wait();
    const double s = secondsSince(start);
    uint64_t total = 0;
    for (uint64_t n : sizes) total += n;
    return {s, total};
}

// The deflate floor of qvl's PNG: its own filtered rows through zlib at its
// level, with the strategy of that level that comes nearest to qvl's size
// (run-length matching, zlib's filtered or its default matching). Returns
// the seconds and the floor's size over qvl's.
std::pair<double, double> deflateFloor(const fs::path& png) {
    const Filtered f = filteredRowsOf(png);
    double best = 0, ratio = 0;
    for (const int strategy : {Z_RLE, Z_FILTERED, Z_DEFAULT_STRATEGY}) {
        const auto [s, bytes] = zlibSeconds(f.rows, f.level, strategy);
        const double r =
            static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(1, f.compressed));
        if (ratio == 0 || std::abs(r - 1) < std::abs(ratio - 1)) {
            best = s;
            ratio = r;
        }
    }
    return {best, ratio};
}

// Writes qvl's PNG `png` again as the job wrote it (the same channels,
// position and compression, the rows handed over the same way) into
// `again`: the time of the writer alone, its rows decoded beforehand.
double writerSeconds(const fs::path& png, Handing handing, const fs::path& again) {
    qvl::Budget budget(qvl::Limits{qvl::kNoLimit, qvl::kNoLimit}, 0, png.string());
    const qvl::PngInfo info = qvl::PngReader(png, budget).info();
    const std::vector<uint8_t> rgba = rgbaOf(png);
    const size_t rowBytes = size_t{info.width} * 4;
    fs::remove(again);
    qvl::PngWriteOptions options;
    options.rowChannels = 4;
    options.budget = &budget;
    const auto start = std::chrono::steady_clock::now();
    qvl::PngWriter w(again, info.width, info.height, info.channels, options);
    if (info.offset) w.setOffset(*info.offset);
    switch (handing) {
        case Handing::Each:
            w.writeEachRow(rgba, info.height, rowBytes);
            break;
        case Handing::Fill:
            w.writeRows(info.height, [&](uint32_t y, std::span<uint8_t> row) {
                std::memcpy(row.data(), rgba.data() + y * rowBytes, rowBytes);
            });
            break;
        case Handing::Whole:
            w.writeRows(rgba);
            break;
    }
    w.finish();
    return secondsSince(start);
}

// One measurement of a job's floor.
struct FloorRun {
    double read = 0, copy = 0, deflate = 0, sizeRatio = 0, writer = 0;
    bool sameBytes = false, measured = false;
};

// Measures the floor of the job that made `png` in a process of its own
// (forked; its threads are its own): a peer's peak memory, as wait4 gives
// it, counts the pages of the process that started it up to its exec, and
// the floor's pictures and threads would otherwise stay in this one.
FloorRun floorInChild(const fs::path& doc, const fs::path& png, const Floor& f, const fs::path& again) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        FloorRun r;
        try {
            // Twice: the first brings back into the page cache what the
            // peers' memory may have pushed out of it.
            readSeconds(doc, f.readOffset, f.readBytes);
            r.read = readSeconds(doc, f.readOffset, f.readBytes);
            qvl::Budget budget(qvl::Limits{qvl::kNoLimit, qvl::kNoLimit}, 0, png.string());
            const qvl::PngInfo info = qvl::PngReader(png, budget).info();
            r.copy = copySeconds(f.copyBytes != 0 ? f.copyBytes : uint64_t{info.width} * info.height * 4);
            std::tie(r.deflate, r.sizeRatio) = deflateFloor(png);
            r.writer = writerSeconds(png, f.handing, again);
            r.sameBytes = contentsOf(again) == contentsOf(png);
            r.measured = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qvl_peer_bench: floor: %s\n", e.what());
        }
        std::error_code ignored;
        fs::remove(again, ignored);
        const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(sent && r.measured ? 0 : 1);
    }
    close(fds[1]);
    FloorRun r;
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

// Where layer `i`'s pixel block starts in the document, from its locator.
uint64_t layerOffset(const fs::path& doc, int i) {
    std::ifstream in(doc, std::ios::binary);
    uint8_t b[4] = {};
    in.seekg(qvl::kLocatorsOffset + i * qvl::kLocatorSize + qvl::kLocatorDataOffset);
    in.read(reinterpret_cast<char*>(b), 4);
    return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
}

// What `convert -list resource` says of ImageMagick's threads.
std::string magickThreads(const std::string& convert, const std::string& env) {
    std::string threads = "?";
    if (std::FILE* p = popen((env + " " + convert + " -list resource").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr)
            if (const char* at = std::strstr(line, "Thread: ")) threads = std::to_string(std::atoi(at + 8));
        pclose(p);
    }
    return threads;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t side = 8000;
    int repeat = 1;
    bool peers = true;   // --peers no: qvl and the floors alone
    std::string before;  // --before QVL: another build of qvl beside this one
    fs::path dir = bench::scratchDir("qvl-peer-bench");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--peers") == 0) peers = std::strcmp(argv[i + 1], "no") != 0;
        if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
    }
    fs::create_directories(dir);
    const std::string tool = QVL_TOOL_PATH, convert = QVL_BENCH_CONVERT, vips = QVL_BENCH_VIPS;
    const bool haveMagick = peers && !convert.empty() && fs::exists(convert),
               haveVips = peers && !vips.empty() && fs::exists(vips);

    // The document, and the peers' layered file: its layers as PNGs.
    const fs::path doc = dir / "six-layers.qvl", layers = dir / "layers";
    const bench::BigDocument plan = bench::sixLayers(side);
    const uint64_t fileBytes = bench::writeBigDocument(plan, doc);
    fs::remove_all(layers);
    if (bench::runCommand({tool, "export", doc.string(), layers.string()}, dir / "export.log").status != 0) {
        std::fprintf(stderr, "qvl_peer_bench: qvl export of %s failed (see %s)\n", doc.c_str(),
                     (dir / "export.log").c_str());
        return 1;
    }
    std::vector<fs::path> layerPng;
    std::vector<int> opacity;  // 0..255, as the module gives it
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        char name[300];
        std::snprintf(name, sizeof name, "%02zu-%s.png", i, plan.layers[i].name.c_str());
        layerPng.push_back(layers / name);
        opacity.push_back((plan.layers[i].opacityPercent * 255 + 50) / 100);
    }
    const bench::BigLayer& base = plan.layers[0];
    if (base.left != 0 || base.top != 0 || base.width != static_cast<int32_t>(side) ||
        base.height != static_cast<int32_t>(side) || base.opacityPercent != 100 || base.mask) {
        std::fprintf(stderr, "qvl_peer_bench: the peers' commands take layer 0 as the opaque canvas\n");
        return 1;
    }

    // ImageMagick: layer 0 is the canvas; each layer after it in
    // parentheses with its opacity multiplied into its alpha, placed with
    // -geometry and composited "over" (-composite's default). Its default
    // policy keeps images to 256 MiB of memory and 128 megapixels; the
    // bench's own lifts that, as a user with large pictures would.
    const std::string magickEnv = bench::magickPolicy(dir);
    auto magickComposite = [&] {
        Command c = {convert, layerPng[0].string()};
        for (size_t i = 1; i < plan.layers.size(); ++i) {
            const bench::BigLayer& l = plan.layers[i];
            c.insert(c.end(), {"(", layerPng[i].string()});
            if (opacity[i] != 255) {
                if (!l.mask) c.insert(c.end(), {"-alpha", "set"});
                char factor[32];
                std::snprintf(factor, sizeof factor, "%.6f", opacity[i] / 255.0);
                c.insert(c.end(), {"-channel", "A", "-evaluate", "multiply", factor, "+channel"});
            }
            c.insert(c.end(), {")", "-geometry", offset(l.left, l.top), "-composite"});
        }
        return c;
    };
    // libvips: one command a step. Opacity goes into alpha with `linear`
    // (a mask's alpha times it) or `bandjoin_const` (a constant alpha for a
    // layer without one), then one `composite` in mode 2 ("over") with each
    // layer's offset, the picture as an uncompressed .v file for the step
    // after it.
    const fs::path composite = dir / "composite.v";
    auto vipsComposite = [&] {
        std::vector<Command> steps;
        std::string images = layerPng[0].string(), modes, xs, ys;
        for (size_t i = 1; i < plan.layers.size(); ++i) {
            const bench::BigLayer& l = plan.layers[i];
            std::string image = layerPng[i].string();
            if (opacity[i] != 255) {
                image = (dir / ("layer" + std::to_string(i) + ".v")).string();
                char factor[32];
                std::snprintf(factor, sizeof factor, "%.6f", opacity[i] / 255.0);
                const std::string ones = l.bitCount == 8 ? "1 " : "1 1 1 ",
                                  zeros = l.bitCount == 8 ? "0 0" : "0 0 0 0";
                if (l.mask) {
                    steps.push_back(
                        {vips, "linear", layerPng[i].string(), image, ones + factor, zeros, "--uchar"});
                } else {
                    steps.push_back(
                        {vips, "bandjoin_const", layerPng[i].string(), image, std::to_string(opacity[i])});
                }
            }
            images += " " + image;
            modes += std::string(modes.empty() ? "" : " ") + "2";
            xs += std::string(xs.empty() ? "" : " ") + std::to_string(l.left);
            ys += std::string(ys.empty() ? "" : " ") + std::to_string(l.top);
        }
        steps.push_back({vips, "composite", images, composite.string(), modes, "--x", xs, "--y", ys});
        return steps;
    };

    const uint64_t canvasBytes = uint64_t{side} * side * 4;
    const bench::BigLayer& exported = plan.layers[3];
    const uint64_t layerBytes = uint64_t(exported.width) * uint64_t(exported.height) * 4;
    const std::string one = "QVL_THREADS=1";
    auto out = [&](const std::string& name) { return dir / name; };
    // qvl's rows of a job: with all threads, with one, and with
    // --compression best when `best`.
    auto addQvl = [&](Job& j, const Command& verb, const std::string& stem, const Command& options,
                      bool best) {
        struct Variant {
            const char* name;
            const char* suffix;
            std::vector<std::string> env;
            Command options;
            std::string program;
        };
        std::vector<Variant> variants = {{"qvl", "", {}, {}, tool}, {"qvl, 1 thread", "1", {one}, {}, tool}};
        if (best) variants.push_back({"qvl, best", "-best", {}, {"--compression", "best"}, tool});
        if (!before.empty()) variants.push_back({"qvl before", "-before", {}, {}, before});
        for (const Variant& v : variants) {
            const fs::path file = out(stem + "-qvl" + v.suffix + ".png");
            Command c = {v.program, "--verbose"};
            c.insert(c.end(), verb.begin(), verb.end());
            c.push_back(file.string());
            c.insert(c.end(), options.begin(), options.end());
            c.insert(c.end(), v.options.begin(), v.options.end());
            j.tools.push_back({v.name, {c}, v.env, file});
        }
    };

    std::vector<Job> jobs;
    {
        Job j{"flatten", canvasBytes, "canvas", true, {}, {0, fileBytes, canvasBytes, Handing::Each}};
        addQvl(j, {"flatten", doc.string()}, "flat", {}, true);
        if (haveMagick) {
            Command c = magickComposite();
            c.insert(c.end(), {"-alpha", "off", out("flat-magick.png").string()});
            j.tools.push_back({"ImageMagick", {c}, {magickEnv}, out("flat-magick.png")});
        }
        if (haveVips) {
            std::vector<Command> steps = vipsComposite();
            steps.push_back({vips, "extract_band", composite.string(),
                             out("flat-vips.png").string() + kVipsPng, "0", "--n", "3"});
            j.tools.push_back({"libvips", steps, {}, out("flat-vips.png")});
        }
        jobs.push_back(std::move(j));
    }
    {
        const uint64_t from = layerOffset(doc, 3);
        Job j{"export --layer 3",
              layerBytes,
              "layer",
              true,
              {},
              {from, layerOffset(doc, 4) - from, layerBytes, Handing::Fill}};
        addQvl(j, {"export", doc.string(), "--layer", "3"}, "layer", {}, true);
        if (haveMagick)
            j.tools.push_back({"ImageMagick",
                               {{convert, layerPng[3].string(), out("layer-magick.png").string()}},
                               {magickEnv},
                               out("layer-magick.png")});
        if (haveVips)
            j.tools.push_back(
                {"libvips",
                 {{vips, "copy", layerPng[3].string(), out("layer-vips.png").string() + kVipsPng}},
                 {},
                 out("layer-vips.png")});
        jobs.push_back(std::move(j));
    }
    {
        // Its picture is the reduced one, RGBA (copyBytes 0: the output's size).
        Job j{"thumbnail 256", canvasBytes, "canvas", false, {}, {0, fileBytes, 0, Handing::Whole}};
        addQvl(j, {"flatten", doc.string()}, "thumb", {"--size", "256x256"}, false);
        if (haveMagick) {
            // -scale averages boxes of pixels, as qvl's reduction does.
            Command c = magickComposite();
            c.insert(c.end(), {"-alpha", "off", "-scale", "256x256", out("thumb-magick.png").string()});
            j.tools.push_back({"ImageMagick", {c}, {magickEnv}, out("thumb-magick.png")});
        }
        if (haveVips) {
            std::vector<Command> steps = vipsComposite();
            const fs::path small = dir / "thumb.v";
            steps.push_back({vips, "thumbnail", composite.string(), small.string(), "256"});
            steps.push_back({vips, "extract_band", small.string(), out("thumb-vips.png").string() + kVipsPng,
                             "0", "--n", "3"});
            j.tools.push_back({"libvips", steps, {}, out("thumb-vips.png")});
        }
        jobs.push_back(std::move(j));
    }

    const char* threadsEnv = std::getenv("QVL_THREADS");
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const char* vipsThreads = std::getenv("VIPS_CONCURRENCY");
    std::printf("document: %ux%u, %zu layers, %.1f MiB; RGBA canvas %.1f MiB; layer 3 decoded %.1f MiB\n",
                side, side, plan.layers.size(), mib(fileBytes), mib(canvasBytes), mib(layerBytes));
    std::printf(
        "threads: qvl %s, ImageMagick %s, libvips %s (machine: %u cores); median of %d run%s\n",
        threadsEnv != nullptr ? threadsEnv : std::to_string(cores).c_str(),
        haveMagick ? magickThreads(convert, magickEnv).c_str() : "(not installed)",
        haveVips ? (vipsThreads != nullptr ? vipsThreads : std::to_string(cores).c_str()) : "(not installed)",
        cores, repeat, repeat == 1 ? "" : "s");

    int floorsFailed = 0;
    // In turn, so that whatever else the machine does falls on all alike.
    for (int r = 0; r < repeat; ++r)
        for (Job& j : jobs) {
            for (Tool& t : j.tools) {
                fs::remove(t.output);
                const bench::Run run = bench::runCommands(t.commands, dir / "job.log", t.env);
                t.seconds.push_back(run.seconds);
                t.peak = std::max(t.peak, run.peak);
                if (run.status != 0) t.status = run.status;
                fs::remove(composite);
                for (size_t i = 0; i < plan.layers.size(); ++i)
                    fs::remove(dir / ("layer" + std::to_string(i) + ".v"));
                fs::remove(dir / "thumb.v");
            }
            // The floor, in turn with the tools, once qvl has made its file.
            const Tool& q = j.tools[0];
            if (q.status != 0 || !fs::exists(q.output)) continue;
            Floor& f = j.floor;
            const FloorRun run = floorInChild(doc, q.output, f, dir / "floor.png");
            if (!run.measured) {
                std::fprintf(stderr, "qvl_peer_bench: the floor of %s could not be measured\n",
                             j.name.c_str());
                ++floorsFailed;
                continue;
            }
            f.read.push_back(run.read);
            f.copy.push_back(run.copy);
            f.deflate.push_back(run.deflate);
            f.sizeRatio = run.sizeRatio;
            f.writer.push_back(run.writer);
            f.sameBytes = f.sameBytes && run.sameBytes;
        }

    int failed = floorsFailed;
    std::printf("\n%-17s %-15s %8s %9s %10s %8s %9s %9s %6s\n", "job", "tool", "seconds", "vs qvl",
                "output MiB", "vs qvl", "peak MiB", "peak vs", "diff");
    for (const Job& j : jobs) {
        const Tool& q = j.tools[0];
        const double qs = median(q.seconds);
        const uint64_t qsize = fs::exists(q.output) ? fs::file_size(q.output) : 0;
        for (const Tool& t : j.tools) {
            const bool ok = t.status == 0 && fs::exists(t.output);
            if (!ok) {
                std::printf("%-17s %-15s failed (exit status %d; see %s)\n", j.name.c_str(), t.name.c_str(),
                            t.status, (dir / "job.log").c_str());
                ++failed;
                continue;
            }
            const double s = median(t.seconds);
            const uint64_t size = fs::file_size(t.output);
            const int diff = &t == &q ? 0 : maxDifference(q.output, t.output);
            if (j.comparePixels && (diff < 0 || diff > 2)) ++failed;
            char against[32];
            std::snprintf(against, sizeof against, "%.3fx %s", double(t.peak) / double(j.reference),
                          j.against);
            std::printf("%-17s %-15s %8.2f %8.2fx %10.2f %7.3fx %9.1f %9s %6d\n", j.name.c_str(),
                        t.name.c_str(), s, s / qs, mib(size), qsize == 0 ? 0.0 : double(size) / double(qsize),
                        mib(t.peak), against, diff);
        }
    }
    std::printf(
        "\nvs qvl: the tool's time or output size over qvl's (above 1: qvl is faster or smaller). diff: the\n"
        "largest difference to qvl's picture in any channel (-1: another size).\n");

    // Each job's distance to its floor.
    std::printf("\n%-17s %7s %7s %8s %7s %7s %10s %7s %9s %7s\n", "job", "read", "memcpy", "deflate", "floor",
                "qvl", "qvl/floor", "target", "writer", "size");
    for (const Job& j : jobs) {
        const Floor& f = j.floor;
        if (f.deflate.empty()) continue;
        const double read = median(f.read), copy = median(f.copy), deflate = median(f.deflate);
        const double floor = read + copy + deflate, qs = median(j.tools[0].seconds);
        const char* target = j.name == "flatten" ? "1.60x" : j.name.rfind("export", 0) == 0 ? "1.80x" : "";
        std::printf("%-17s %7.3f %7.3f %8.3f %7.3f %7.3f %9.2fx %7s %8.2fx %6.3fx%s\n", j.name.c_str(), read,
                    copy, deflate, floor, qs, qs / floor, target, median(f.writer) / deflate, f.sizeRatio,
                    f.sameBytes ? "" : "  (the writer's file differs from qvl's)");
        for (const Tool& t : j.tools)
            if (t.name == "qvl before")
                std::printf("%-17s %41.3f %9.2fx\n", "  qvl before", median(t.seconds),
                            median(t.seconds) / floor);
        if (!f.sameBytes) ++failed;
    }
    std::printf(
        "\nfloor (seconds), the least each job does: read, the document's bytes it needs from the page\n"
        "cache (1 MiB at a time); memcpy, one copy of the picture it holds; deflate, zlib alone on qvl's "
        "own\n"
        "filtered rows at its level (the strategy nearest its size) in pieces of 1 MiB on the same %u\n"
        "threads. qvl/floor: qvl's median time over the floor. writer: PngWriter writing qvl's file again\n"
        "from its decoded rows, handed over as the job hands them (the same bytes), over the deflate floor.\n"
        "size: the deflate floor's bytes over qvl's.\n",
        qvl::threadCount());
    fs::remove(doc);
    fs::remove_all(layers);
    return failed == 0 ? 0 : 1;
}
