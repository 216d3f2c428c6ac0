// What the jobs users run cost in memory on a large document, as ratios to
// the sizes that matter: flattening against one canvas, exporting a layer
// against that layer, thumbnails against the file (they should cost the same
// whatever the document's size). The six-layer document in colour, and in
// gray (8-bit layers of an 8-bit document), opaque and translucent, whose
// pictures are made in gray or gray + alpha: against the RGBA canvas and
// the canvas in the picture's own channels. Each job runs as its own
// process: `qvl --verbose` reports its own peak, and the thumbnailer's is
// its wait4 figure (an upper bound: a process starts from the size of the
// one that started it, this small program). With --before, every qvl job
// runs again with another build of qvl (the code before a change), whose
// files must be the same bytes, and the ratio of the peaks is printed.
//
//   qvl_host_memory_bench [--side N] [--dir DIR] [--before QVL]   (default 8000, $TMPDIR)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"

namespace fs = std::filesystem;
using bench::contents;
using bench::mib;

int main(int argc, char** argv) {
    uint32_t side = 8000;
    std::string before;
    fs::path dir = bench::scratchDir("qvl-host-memory-bench");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
    }
    fs::create_directories(dir);
    const uint64_t pixels = uint64_t{side} * side;
    const uint64_t canvas = pixels * 4;  // the RGBA canvas
    const uint64_t layer = pixels * 4;   // a 24-bit layer's planes and mask

    const std::string tool = QVL_TOOL_PATH;
    struct Job {
        const char* name;
        std::vector<std::string> argv;  // for a qvl job, after `qvl --verbose`
        std::vector<std::string> env;
        bool qvl = true;
    };
    struct Document {
        const char* name;
        bench::BigDocument plan;
        int channels;  // the picture's own: 4 RGBA, 2 gray + alpha, 1 gray
        std::vector<Job> jobs;
    };
    auto flatten = [&](const fs::path& doc, const char* out, std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {"flatten", doc.string(), (dir / out).string(), "--force"};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    const std::string half = std::to_string(side / 2) + "x" + std::to_string(side / 2);
    const fs::path colour = dir / "six-layers.qvl", grayOpaque = dir / "gray-opaque.qvl",
                   grayTranslucent = dir / "gray-translucent.qvl";
    std::vector<Document> documents = {
        {"six-layers",
         bench::sixLayers(side),
         4,
         {
             {"flatten", flatten(colour, "flat.png"), {}},
             {"export --layer 3",
              {"export", colour.string(), "--layer", "3", (dir / "layer3.png").string()},
              {}},
             {"flatten --size 256x256", flatten(colour, "thumb.png", {"--size", "256x256"}), {}},
             {"gdk-pixbuf-thumbnailer -s 256",
              {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + colour.string(),
               (dir / "thumbnailer.png").string()},
              {"GDK_PIXBUF_MODULE_FILE=" QVL_PIXBUF_CACHE, "XDG_DATA_HOME=" QVL_PIXBUF_SHARE},
              false},
         }},
        {"gray, opaque",
         bench::grayLayers(side, true),
         1,
         {{"flatten", flatten(grayOpaque, "gray.png"), {}}}},
        {"gray, translucent",
         bench::grayLayers(side, false),
         2,
         {
             {"flatten", flatten(grayTranslucent, "gray.png"), {}},
             {"flatten --alpha", flatten(grayTranslucent, "gray.png", {"--alpha"}), {}},
             {"flatten --size (a half)", flatten(grayTranslucent, "gray.png", {"--size", half}), {}},
         }},
    };
    const fs::path paths[] = {colour, grayOpaque, grayTranslucent};

    std::printf(
        "canvas %ux%u: RGBA %.1f MiB, gray + alpha %.1f MiB, gray %.1f MiB; one 24-bit layer with mask %.1f "
        "MiB\n",
        side, side, mib(canvas), mib(pixels * 2), mib(pixels), mib(layer));
    std::printf("%-18s %-30s %7s %9s %10s %12s %12s %9s", "document", "job", "status", "peak MiB",
                "vs canvas", "vs own canvas", "vs one layer", "seconds");
    if (!before.empty()) std::printf(" %11s %11s", "before MiB", "qvl/before");
    std::printf("\n");
    int failed = 0;
    for (size_t d = 0; d < documents.size(); ++d) {
        const Document& doc = documents[d];
        const uint64_t fileBytes = bench::writeBigDocument(doc.plan, paths[d]);
        std::printf("%s: %zu layers, %.1f MiB\n", doc.name, doc.plan.layers.size(), mib(fileBytes));
        const uint64_t own = pixels * static_cast<uint64_t>(doc.channels);
        for (const Job& j : doc.jobs) {
            if (!j.qvl && !fs::exists(j.argv[0])) continue;
            auto run = [&](const std::string& qvl) {
                std::vector<std::string> argv = j.argv;
                if (j.qvl) argv.insert(argv.begin(), {qvl, "--verbose"});
                return bench::runCommand(argv, dir / "job.log", j.env);
            };
            const bench::Run r = run(tool);
            if (r.status != 0) ++failed;
            std::printf("%-18s %-30s %7d %9.1f %9.3fx %11.3fx %11.3fx %9.2f", "", j.name, r.status,
                        mib(r.peak), static_cast<double>(r.peak) / static_cast<double>(canvas),
                        static_cast<double>(r.peak) / static_cast<double>(own),
                        static_cast<double>(r.peak) / static_cast<double>(layer), r.seconds);
            if (!before.empty() && j.qvl) {
                // The output of the job, by the name it was given.
                const fs::path out = j.argv[0] == "export" ? fs::path(j.argv[4]) : fs::path(j.argv[2]);
                const std::string made = contents(out);
                const bench::Run b = run(before);
                if (b.status != 0) ++failed;
                std::printf(" %11.1f %10.3fx", mib(b.peak),
                            static_cast<double>(r.peak) / static_cast<double>(b.peak));
                if (contents(out) != made) {
                    std::printf("  (the files differ)");
                    ++failed;
                }
            }
            std::printf("\n");
        }
        fs::remove(paths[d]);
    }
    return failed == 0 ? 0 : 1;
}
