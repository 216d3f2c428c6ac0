// What converting a large document to layered formats costs, side by side
// with flattening the same document in the same run: qvl convert to PSD and
// to OpenRaster, qvl flatten to PNG, and ImageMagick (`convert`) making a
// layered PSD from the layers as PNGs (it cannot read QVL; `qvl export`
// writes them, as a user would hand them over). Each job runs in a process
// of its own (bench/ChildJob.h), in turn, `repeat` times; the table gives
// the median time as a ratio to qvl flatten's, and the peak memory as a
// ratio to one layer's decoded planes (colour and mask: width x height x 4
// bytes), which is what a writer that keeps one layer in memory at a time
// needs at least.
//
//   qvl_convert_bench [--side N] [--dir DIR] [--repeat R]   (default 8000, $TMPDIR, 1)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"

namespace {

namespace fs = std::filesystem;
using bench::mib;
using Command = std::vector<std::string>;

struct Job {
    std::string name;
    std::vector<Command> commands;
    std::vector<std::string> env;
    fs::path output;
    std::vector<double> seconds;
    uint64_t peak = 0;
    int status = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t side = 8000;
    int repeat = 1;
    fs::path dir = bench::scratchDir("qvl-convert-bench");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    fs::create_directories(dir);
    const std::string tool = QVL_TOOL_PATH, convert = QVL_BENCH_CONVERT;
    const bool haveMagick = !convert.empty() && fs::exists(convert);

    const fs::path doc = dir / "six-layers.qvl", layers = dir / "layers";
    const bench::BigDocument plan = bench::sixLayers(side);
    const uint64_t fileBytes = bench::writeBigDocument(plan, doc);
    const uint64_t layerBytes = uint64_t{side} * side * 4;

    auto qvlJob = [&](const std::string& name, const Command& verb, const std::string& file) {
        Command c = {tool, "--verbose"};
        c.insert(c.end(), verb.begin(), verb.end());
        c.push_back((dir / file).string());
        return Job{name, {c}, {}, dir / file, {}, 0, 0};
    };
    std::vector<Job> jobs = {
        qvlJob("qvl flatten (PNG)", {"flatten", doc.string()}, "flat.png"),
        qvlJob("qvl convert PSD", {"convert", doc.string()}, "doc.psd"),
        qvlJob("qvl convert PSD, 1 thread", {"convert", doc.string()}, "doc1.psd"),
        qvlJob("qvl convert ORA", {"convert", doc.string()}, "doc.ora"),
    };
    jobs[2].env = {"QVL_THREADS=1"};
    if (haveMagick) {
        // The layers as PNGs, each placed with -page and its opacity in its
        // alpha; ImageMagick writes one layer per image and, first, the
        // merged image it is given (-flatten of a copy).
        fs::remove_all(layers);
        if (bench::runCommand({tool, "export", doc.string(), layers.string()}, dir / "export.log").status !=
            0) {
            std::fprintf(stderr, "qvl_convert_bench: qvl export failed (see %s)\n",
                         (dir / "export.log").c_str());
            return 1;
        }
        Command c = {convert};
        for (size_t i = 0; i < plan.layers.size(); ++i) {
            const bench::BigLayer& l = plan.layers[i];
            char name[300], page[64], factor[32];
            std::snprintf(name, sizeof name, "%02zu-%s.png", i, l.name.c_str());
            std::snprintf(page, sizeof page, "%+d%+d", l.left, l.top);
            std::snprintf(factor, sizeof factor, "%.6f", ((l.opacityPercent * 255 + 50) / 100) / 255.0);
            c.insert(c.end(), {"(", "-page", page, (layers / name).string(), "-alpha", "set", "-channel", "A",
                               "-evaluate", "multiply", factor, "+channel", ")"});
        }
        c.insert(c.end(), {"(", "-clone", "0--1", "-background", "none", "-flatten", ")", "-insert", "0",
                           (dir / "magick.psd").string()});
        jobs.push_back(
            {"ImageMagick PSD of PNGs", {c}, {bench::magickPolicy(dir)}, dir / "magick.psd", {}, 0, 0});
    }

    std::printf("document: %ux%u, %zu layers, %.1f MiB; one layer decoded %.1f MiB; median of %d run%s\n",
                side, side, plan.layers.size(), mib(fileBytes), mib(layerBytes), repeat,
                repeat == 1 ? "" : "s");
    for (int r = 0; r < repeat; ++r)
        for (Job& j : jobs) {
            fs::remove(j.output);
            const bench::Run run = bench::runCommands(j.commands, dir / "job.log", j.env);
            j.seconds.push_back(run.seconds);
            j.peak = std::max(j.peak, run.peak);
            if (run.status != 0) j.status = run.status;
        }

    int failed = 0;
    const double flat = median(jobs[0].seconds);
    std::printf("\n%-27s %8s %12s %10s %9s %12s\n", "job", "seconds", "vs flatten", "output MiB", "peak MiB",
                "peak / layer");
    for (const Job& j : jobs) {
        if (j.status != 0 || !fs::exists(j.output)) {
            std::printf("%-27s failed (exit status %d; see %s)\n", j.name.c_str(), j.status,
                        (dir / "job.log").c_str());
            ++failed;
            continue;
        }
        const double s = median(j.seconds);
        std::printf("%-27s %8.2f %11.2fx %10.1f %9.1f %11.2fx\n", j.name.c_str(), s, s / flat,
                    mib(fs::file_size(j.output)), mib(j.peak), double(j.peak) / double(layerBytes));
    }
    std::printf(
        "\nvs flatten: the job's time over qvl flatten's of the same document in this run. peak / layer: "
        "the\n"
        "job's peak memory over one layer's decoded planes (%ux%u x 4 bytes).\n",
        side, side);
    for (const Job& j : jobs) fs::remove(j.output);
    fs::remove(doc);
    fs::remove_all(layers);
    return failed == 0 ? 0 : 1;
}
