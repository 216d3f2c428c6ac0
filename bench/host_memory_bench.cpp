// What the jobs users run cost in memory on a large document, as ratios to
// the sizes that matter: flattening against one canvas, exporting a layer
// against that layer, thumbnails against the file (they should cost the same
// whatever the document's size). Each job runs as its own process: `qvl
// --verbose` reports its own peak, and the thumbnailer's is its wait4 figure
// (an upper bound: a process starts from the size of the one that started
// it, this small program).
//
//   qvl_host_memory_bench [--side N] [--dir DIR]   (default 8000, $TMPDIR)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BigDocument.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    uint64_t peak = 0;   // bytes
    double seconds = 0;  // wall time
};

// Runs argv with stderr into `log`; the peak is what `qvl --verbose` says
// of itself when it says it, else wait4's.
Run run(std::vector<std::string> argv, const fs::path& log, const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Run r;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return r;
    int raw = 0;
    struct rusage usage {};
    wait4(pid, &raw, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    if (std::FILE* f = std::fopen(log.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const char* at = std::strstr(line, "peak memory ");
            double v = 0;
            char unit[8] = {};
            if (at != nullptr && std::sscanf(at + 12, "%lf %7s", &v, unit) == 2) {
                const double scale = std::strcmp(unit, "GiB") == 0   ? 1 << 30
                                     : std::strcmp(unit, "MiB") == 0 ? 1 << 20
                                     : std::strcmp(unit, "KiB") == 0 ? 1 << 10
                                                                     : 1;
                r.peak = static_cast<uint64_t>(v * scale);
            }
        }
        std::fclose(f);
    }
    return r;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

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

    const uint64_t canvas = uint64_t{side} * side * 4;        // the RGBA canvas
    const uint64_t layer = uint64_t{side} * side * 4;         // a 24-bit layer's planes and mask
    std::printf("document: %ux%u, %zu layers, %.1f MiB; canvas RGBA %.1f MiB; one 24-bit layer with mask %.1f MiB\n",
                side, side, plan.layers.size(), mib(fileBytes), mib(canvas), mib(layer));
    std::printf("%-28s %7s %9s %10s %12s %9s\n", "job", "status", "peak MiB", "vs canvas", "vs one layer", "seconds");

    const std::string tool = QVL_TOOL_PATH;
    struct Job {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    } jobs[] = {
        {"flatten", {tool, "--verbose", "flatten", doc.string(), (dir / "flat.png").string()}, {}},
        {"export --layer 3", {tool, "--verbose", "export", doc.string(), "--layer", "3", (dir / "layer3.png").string()}, {}},
        {"flatten --size 256x256", {tool, "--verbose", "flatten", doc.string(), (dir / "thumb.png").string(), "--size", "256x256"}, {}},
        {"gdk-pixbuf-thumbnailer -s 256",
         {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + doc.string(), (dir / "thumbnailer.png").string()},
         {"GDK_PIXBUF_MODULE_FILE=" QVL_PIXBUF_CACHE, "XDG_DATA_HOME=" QVL_PIXBUF_SHARE}},
    };
    int failed = 0;
    for (const Job& j : jobs) {
        if (j.argv[0] == QVL_PIXBUF_THUMBNAILER && !fs::exists(QVL_PIXBUF_THUMBNAILER)) continue;
        const Run r = run(j.argv, dir / "job.log", j.env);
        if (r.status != 0) ++failed;
        std::printf("%-28s %7d %9.1f %9.3fx %11.3fx %9.2f\n", j.name, r.status, mib(r.peak),
                    static_cast<double>(r.peak) / static_cast<double>(canvas),
                    static_cast<double>(r.peak) / static_cast<double>(layer), r.seconds);
    }
    fs::remove(doc);
    return failed == 0 ? 0 : 1;
}
