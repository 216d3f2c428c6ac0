// What the jobs users run cost in memory on a large document, as ratios to
// the sizes that matter: flattening against one canvas, exporting a layer
// against that layer, thumbnails against the file (they should cost the same
// whatever the document's size). Each job runs as its own process: `qvl
// --verbose` reports its own peak, and the thumbnailer's is its wait4 figure
// (an upper bound: a process starts from the size of the one that started
// it, this small program).
//
//   qvl_host_memory_bench [--side N] [--dir DIR]   (default 8000, $TMPDIR)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"

namespace fs = std::filesystem;
using bench::mib;

int main(int argc, char** argv) {
    uint32_t side = 8000;
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "qvl-host-memory-bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    fs::create_directories(dir);
    const fs::path doc = dir / "six-layers.qvl";
    const bench::BigDocument plan = bench::sixLayers(side);
    const uint64_t fileBytes = bench::writeBigDocument(plan, doc);

    const uint64_t canvas = uint64_t{side} * side * 4;  // the RGBA canvas
    const uint64_t layer = uint64_t{side} * side * 4;   // a 24-bit layer's planes and mask
    std::printf(
        "document: %ux%u, %zu layers, %.1f MiB; canvas RGBA %.1f MiB; one 24-bit layer with mask %.1f MiB\n",
        side, side, plan.layers.size(), mib(fileBytes), mib(canvas), mib(layer));
    std::printf("%-28s %7s %9s %10s %12s %9s\n", "job", "status", "peak MiB", "vs canvas", "vs one layer",
                "seconds");

    const std::string tool = QVL_TOOL_PATH;
    struct Job {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    } jobs[] = {
        {"flatten", {tool, "--verbose", "flatten", doc.string(), (dir / "flat.png").string()}, {}},
        {"export --layer 3",
         {tool, "--verbose", "export", doc.string(), "--layer", "3", (dir / "layer3.png").string()},
         {}},
        {"flatten --size 256x256",
         {tool, "--verbose", "flatten", doc.string(), (dir / "thumb.png").string(), "--size", "256x256"},
         {}},
        {"gdk-pixbuf-thumbnailer -s 256",
         {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + doc.string(), (dir / "thumbnailer.png").string()},
         {"GDK_PIXBUF_MODULE_FILE=" QVL_PIXBUF_CACHE, "XDG_DATA_HOME=" QVL_PIXBUF_SHARE}},
    };
    int failed = 0;
    for (const Job& j : jobs) {
        if (j.argv[0] == QVL_PIXBUF_THUMBNAILER && !fs::exists(QVL_PIXBUF_THUMBNAILER)) continue;
        const bench::Run r = bench::runCommand(j.argv, dir / "job.log", j.env);
        if (r.status != 0) ++failed;
        std::printf("%-28s %7d %9.1f %9.3fx %11.3fx %9.2f\n", j.name, r.status, mib(r.peak),
                    static_cast<double>(r.peak) / static_cast<double>(canvas),
                    static_cast<double>(r.peak) / static_cast<double>(layer), r.seconds);
    }
    fs::remove(doc);
    return failed == 0 ? 0 : 1;
}
