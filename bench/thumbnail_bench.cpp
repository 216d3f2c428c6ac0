// A desktop's thumbnail of a large document against `qvl flatten --size` of
// it and against gdk-pixbuf's own JPEG loader making the thumbnail of the
// same picture: `gdk-pixbuf-thumbnailer -s 256`, as a file manager runs it,
// on the six-layer document of bench/BigDocument.h (through the build tree's
// loader and its loaders cache), `qvl flatten DOC OUT --size 256x256`, and
// the thumbnailer on a JPEG of the flattened picture (quality 90, made by
// ImageMagick's `convert` from qvl's full-size PNG; through the system's
// loaders cache).
//
// Every job runs in a process of its own (bench/ChildJob.h), the jobs in
// turn, `repeat` times; the table gives the median time, its ratio to qvl
// flatten --size, the median CPU time (user + system, all threads), the peak
// memory (wait4), and what the process read and
// wrote through system calls (Linux's rchar and wchar: files and the page
// cache alike) as multiples of the input's size. The thumbnailer's picture
// is decoded and compared with qvl's (at most 1 level apart, or the run
// fails: it saves what the loader made at that size). With --before CACHE,
// the thumbnailer runs once more with another build's loaders cache (that
// build's loader, say the one before a change), beside the others. Each
// round also times the document read in 64 KiB pieces on one thread, what
// gdk-pixbuf does to hand a file to a loader: the thumbnailer cannot end
// before its handing over does, however fast the loader.
//
//   qvl_thumbnail_bench [--side N] [--dir DIR] [--repeat R] [--before CACHE]
//                       (default 8000, $TMPDIR, 5, none)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"
#include "host/png/Png.h"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::mib;
using Command = std::vector<std::string>;

struct Job {
    std::string name;
    Command command;
    std::vector<std::string> env;
    fs::path input, output;
    std::vector<double> seconds = {}, cpu = {};
    uint64_t peak = 0, read = 0, written = 0;  // of the last run
    int status = 0;
};

std::vector<uint8_t> rgba(const qvl::PngImage& img) {
    std::vector<uint8_t> out;
    out.reserve(size_t(img.width) * img.height * 4);
    const size_t n = size_t(img.channels);
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
        const uint8_t* p = img.pixels.data() + i * n;
        const bool gray = n <= 2;
        out.insert(out.end(), {p[0], gray ? p[0] : p[1], gray ? p[0] : p[2],
                               uint8_t(n == 4   ? p[3]
                                       : n == 2 ? p[1]
                                                : 255)});
    }
    return out;
}

// The largest difference of two pictures' channels, or -1 when their sizes
// differ.
int maxDifference(const fs::path& a, const fs::path& b) {
    const qvl::Limits none{qvl::kNoLimit, qvl::kNoLimit};
    const qvl::PngImage x = qvl::readPng(a, none), y = qvl::readPng(b, none);
    if (x.width != y.width || x.height != y.height) return -1;
    const std::vector<uint8_t> p = rgba(x), q = rgba(y);
    int most = 0;
    for (size_t i = 0; i < p.size(); ++i) most = std::max(most, std::abs(int(p[i]) - int(q[i])));
    return most;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t side = 8000;
    int repeat = 5;
    fs::path dir = bench::scratchDir("qvl-thumbnail-bench");
    std::string before;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
        if (std::strcmp(argv[i], "--side") == 0) side = uint32_t(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!fs::exists(QVL_PIXBUF_THUMBNAILER) || !fs::exists(QVL_PIXBUF_CACHE)) {
        std::printf(
            "no gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) or no gdk-pixbuf loader built: nothing to "
            "measure\n");
        return 0;
    }
    fs::create_directories(dir);
    const fs::path doc = dir / "thumbnail-bench.qvl";
    const uint64_t docBytes = bench::writeBigDocument(bench::sixLayers(side), doc);

    // The same picture as a JPEG, from qvl's full-size PNG.
    fs::path jpeg;
    if (std::strlen(QVL_BENCH_CONVERT) != 0) {
        const fs::path flat = dir / "flat.png";
        jpeg = dir / "flat.jpg";
        const std::string policy = bench::magickPolicy(dir);
        const bench::Run made =
            bench::runCommands({{QVL_TOOL_PATH, "flatten", doc.string(), flat.string(), "--force"},
                                {QVL_BENCH_CONVERT, flat.string(), "-quality", "90", jpeg.string()}},
                               dir / "jpeg.log", {policy});
        fs::remove(flat);
        if (made.status != 0) {
            std::fprintf(stderr, "qvl_thumbnail_bench: the JPEG could not be made (see %s)\n",
                         (dir / "jpeg.log").c_str());
            return 1;
        }
    }

    const std::vector<std::string> ourLoader = {"GDK_PIXBUF_MODULE_FILE=" QVL_PIXBUF_CACHE,
                                                "XDG_DATA_HOME=" QVL_PIXBUF_SHARE};
    std::vector<Job> jobs = {
        {"qvl flatten --size 256x256",
         {QVL_TOOL_PATH, "flatten", doc.string(), (dir / "qvl.png").string(), "--size", "256x256", "--force"},
         {},
         doc,
         dir / "qvl.png"},
        {"gdk-pixbuf-thumbnailer -s 256",
         {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + doc.string(), (dir / "thumbnailer.png").string()},
         ourLoader,
         doc,
         dir / "thumbnailer.png"},
    };
    if (!before.empty())
        jobs.push_back({"gdk-pixbuf-thumbnailer -s 256, before",
                        {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + doc.string(),
                         (dir / "thumbnailer-before.png").string()},
                        {"GDK_PIXBUF_MODULE_FILE=" + before, "XDG_DATA_HOME=" QVL_PIXBUF_SHARE},
                        doc,
                        dir / "thumbnailer-before.png"});
    if (!jpeg.empty() && fs::exists(QVL_SYSTEM_PIXBUF_CACHE))
        jobs.push_back({"gdk-pixbuf-thumbnailer -s 256, JPEG",
                        {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + jpeg.string(),
                         (dir / "jpeg-thumbnailer.png").string()},
                        {"GDK_PIXBUF_MODULE_FILE=" QVL_SYSTEM_PIXBUF_CACHE},
                        jpeg,
                        dir / "jpeg-thumbnailer.png"});

    // The document read as gdk-pixbuf hands a file over, in 64 KiB pieces.
    auto handOver = [&] {
        const auto start = std::chrono::steady_clock::now();
        FILE* f = std::fopen(doc.string().c_str(), "rb");
        if (f == nullptr) return 0.0;
        std::vector<unsigned char> piece(64 << 10);
        while (std::fread(piece.data(), 1, piece.size(), f) == piece.size()) {
        }
        std::fclose(f);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> handing;
    for (int r = 0; r < repeat; ++r) {
        handing.push_back(handOver());
        for (Job& j : jobs) {
            const fs::path scratch = dir / "run";
            const Measured m = runMeasured(j.command, scratch, j.env);
            fs::remove_all(scratch);
            j.seconds.push_back(m.wallSeconds);
            j.cpu.push_back(m.cpuSeconds);
            j.peak = std::max(j.peak, m.peakBytes);
            j.read = m.readBytes;
            j.written = m.writtenBytes;
            if (m.status != 0) {
                std::fprintf(stderr, "qvl_thumbnail_bench: %s failed (status %d): %s\n", j.name.c_str(),
                             m.status, m.err.c_str());
                return 1;
            }
        }
    }

    std::printf("%u x %u document of six layers, %.1f MiB; JPEG of its picture %.1f MiB; median of %d runs\n",
                side, side, mib(docBytes), jpeg.empty() ? 0.0 : mib(fs::file_size(jpeg)), repeat);
    std::printf("%-38s %8s %8s %8s %9s %12s %12s\n", "job", "seconds", "vs qvl", "CPU s", "peak MiB",
                "read x input", "written MiB");
    const double qvlSeconds = median(jobs[0].seconds);
    for (const Job& j : jobs) {
        const double s = median(j.seconds);
        std::printf("%-38s %8.3f %8.2f %8.2f %9.1f %12.2f %12.2f\n", j.name.c_str(), s, s / qvlSeconds,
                    median(j.cpu), mib(j.peak), double(j.read) / double(fs::file_size(j.input)),
                    mib(j.written));
    }
    const double thumb = median(jobs[1].seconds);
    std::printf("thumbnailer / qvl flatten --size: %.2f (target at most 1.15)\n", thumb / qvlSeconds);
    const double handed = median(handing);
    std::printf(
        "the document read in 64 KiB pieces on one thread (the handing over alone): %.3f s;\n"
        "thumbnailer / the longer of that and qvl flatten --size: %.2f\n",
        handed, thumb / std::max(handed, qvlSeconds));
    for (const Job& j : jobs) {
        if (j.input == jpeg)
            std::printf("thumbnailer / thumbnailer of the JPEG: %.2f (target below 1)\n",
                        thumb / median(j.seconds));
        if (j.output == dir / "thumbnailer-before.png")
            std::printf("thumbnailer / thumbnailer with the loader before: %.2f\n",
                        thumb / median(j.seconds));
    }

    const int diff = maxDifference(jobs[0].output, jobs[1].output);
    std::printf("largest difference of the thumbnailer's picture from qvl's: %d\n", diff);
    if (diff < 0 || diff > 1) {
        std::fprintf(stderr, "qvl_thumbnail_bench: the thumbnailer did not make qvl's picture\n");
        return 1;
    }
    return 0;
}
