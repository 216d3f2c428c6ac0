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
//   qvl_peer_bench [--side N] [--dir DIR] [--repeat R]   (default 8000, $TMPDIR, 1)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"
#include "host/png/Png.h"

namespace {

namespace fs = std::filesystem;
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

struct Job {
    std::string name;
    uint64_t reference;  // bytes the peak is measured against
    const char* against;
    bool comparePixels;  // the peers must make qvl's picture
    std::vector<Tool> tools;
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "qvl-peer-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    fs::create_directories(dir);
    const std::string tool = QVL_TOOL_PATH, convert = QVL_BENCH_CONVERT, vips = QVL_BENCH_VIPS;
    const bool haveMagick = !convert.empty() && fs::exists(convert),
               haveVips = !vips.empty() && fs::exists(vips);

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
        };
        std::vector<Variant> variants = {{"qvl", "", {}, {}}, {"qvl, 1 thread", "1", {one}, {}}};
        if (best) variants.push_back({"qvl, best", "-best", {}, {"--compression", "best"}});
        for (const Variant& v : variants) {
            const fs::path file = out(stem + "-qvl" + v.suffix + ".png");
            Command c = {tool, "--verbose"};
            c.insert(c.end(), verb.begin(), verb.end());
            c.push_back(file.string());
            c.insert(c.end(), options.begin(), options.end());
            c.insert(c.end(), v.options.begin(), v.options.end());
            j.tools.push_back({v.name, {c}, v.env, file});
        }
    };

    std::vector<Job> jobs;
    {
        Job j{"flatten", canvasBytes, "canvas", true, {}};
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
        Job j{"export --layer 3", layerBytes, "layer", true, {}};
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
        Job j{"thumbnail 256", canvasBytes, "canvas", false, {}};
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

    // In turn, so that whatever else the machine does falls on all alike.
    for (int r = 0; r < repeat; ++r)
        for (Job& j : jobs)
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

    int failed = 0;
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
    fs::remove(doc);
    fs::remove_all(layers);
    return failed == 0 ? 0 : 1;
}
