// The reduced composite (a 256-pixel thumbnail, `qvl flatten --size
// 256x256`) on a document of many layers (BigDocument.h's manyLayers), as a
// user runs it: against the full-size flatten with its PNG on the same
// threads, from 1 to 8 threads and all of them, and on a quarter of the
// layers (the thumbnail's time should follow the rows it reads, not the
// number of layers); with --before, beside another build of qvl (the code
// before a change). Each job runs in a process of its own; every round runs
// every job once, in turn, and the figures are the medians over the rounds
// of each round's ratios, so that other work on a shared machine weighs on
// both sides of a ratio alike.
//
//   qvl_reduce_bench [--side N] [--layers N] [--repeat R] [--dir DIR] [--before QVL]
//   (defaults 4000, 32, 5, $TMPDIR)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BigDocument.h"
#include "ChildJob.h"

namespace fs = std::filesystem;
using bench::contents;
using bench::median;
using bench::mib;

int main(int argc, char** argv) {
    uint32_t side = 4000;
    int layers = 32, repeat = 5;
    std::string before;
    fs::path dir = bench::scratchDir("qvl-reduce-bench");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--side") == 0) side = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--layers") == 0) layers = std::clamp(std::atoi(argv[i + 1]), 4, 32);
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
        if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
    }
    fs::create_directories(dir);
    const fs::path doc = dir / "many-layers.qvl";
    const bench::BigDocument plan = bench::manyLayers(side, layers);
    const uint64_t fileBytes = bench::writeBigDocument(plan, doc);
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    const std::string quarter = "0-" + std::to_string(layers / 4 - 1);
    // The planes a thumbnail decodes, of all layers and of the quarter.
    uint64_t planes = 0, quarterPlanes = 0;
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        const bench::BigLayer& l = plan.layers[i];
        const uint64_t n = uint64_t(l.width) * uint64_t(l.height) * ((l.bitCount == 24 ? 3 : 1) + l.mask);
        planes += n;
        if (i < plan.layers.size() / 4) quarterPlanes += n;
    }
    std::printf("document: %ux%u, %d layers, %.1f MiB; median of %d rounds, each job once a round\n", side,
                side, layers, mib(fileBytes), repeat);

    // The tool built here and, with --before, another build of it (the code
    // before a change), run side by side in the same rounds.
    std::vector<std::pair<std::string, std::string>> tools = {{"qvl", QVL_TOOL_PATH}};
    if (!before.empty()) tools.emplace_back("before", before);
    struct Job {
        std::string name;
        unsigned threads;
        std::vector<std::string> args;  // after `qvl --verbose flatten DOC OUT`
    };
    std::vector<Job> jobs;
    for (unsigned t : {1u, 8u, all}) {
        const std::string n = std::to_string(t);
        jobs.push_back({"thumbnail/" + n, t, {"--size", "256x256"}});
        if (t != 1) jobs.push_back({"flatten/" + n, t, {}});
    }
    jobs.push_back({"thumbnail quarter/8", 8, {"--size", "256x256", "--layers", quarter}});

    // By tool and job: seconds of each round, and the largest peak.
    std::map<std::string, std::map<std::string, std::vector<double>>> seconds;
    std::map<std::string, std::map<std::string, uint64_t>> peak;
    std::string thumbnail;  // the first thumbnail's bytes
    for (int round = 0; round < repeat; ++round)
        for (const Job& j : jobs)
            for (const auto& [tool, path] : tools) {
                const fs::path out = dir / (j.name.substr(0, j.name.find('/')) + ".png");
                std::vector<std::string> argv = {path, "--verbose", "flatten", doc.string(), out.string()};
                argv.insert(argv.end(), j.args.begin(), j.args.end());
                argv.push_back("--force");
                const bench::Run r =
                    bench::runCommand(argv, dir / "job.log", {"QVL_THREADS=" + std::to_string(j.threads)});
                if (r.status != 0) {
                    std::fprintf(stderr, "qvl_reduce_bench: %s %s failed (status %d):\n%s", tool.c_str(),
                                 j.name.c_str(), r.status, contents(dir / "job.log").c_str());
                    return 1;
                }
                seconds[tool][j.name].push_back(r.seconds);
                peak[tool][j.name] = std::max(peak[tool][j.name], r.peak);
                // The thumbnail is the same picture whatever the threads and the build.
                if (j.name.rfind("thumbnail/", 0) == 0) {
                    const std::string bytes = contents(out);
                    if (thumbnail.empty()) thumbnail = bytes;
                    if (bytes != thumbnail) {
                        std::fprintf(stderr, "qvl_reduce_bench: %s %s made another picture\n", tool.c_str(),
                                     j.name.c_str());
                        return 1;
                    }
                }
            }

    // The median over the rounds of job a's time over job b's (of tool t
    // and u).
    auto ratio = [&](const std::string& t, const std::string& a, const std::string& u, const std::string& b) {
        std::vector<double> r;
        for (size_t k = 0; k < seconds[t][a].size(); ++k) r.push_back(seconds[t][a][k] / seconds[u][b][k]);
        return median(r);
    };
    std::printf("\n%-22s", "job");
    for (const auto& [tool, path] : tools) std::printf(" %9s %9s", (tool + " s").c_str(), "peak MiB");
    if (tools.size() > 1) std::printf(" %11s", "before/qvl");
    std::printf("\n");
    for (const Job& j : jobs) {
        std::printf("%-22s", j.name.c_str());
        for (const auto& [tool, path] : tools)
            std::printf(" %9.3f %9.1f", median(seconds[tool][j.name]), mib(peak[tool][j.name]));
        if (tools.size() > 1) std::printf(" %10.2fx", ratio("before", j.name, "qvl", j.name));
        std::printf("\n");
    }
    const std::string a = std::to_string(all), l = std::to_string(layers), q = std::to_string(layers / 4);
    const struct {
        std::string what, job, against;
    } ratios[] = {
        {"thumbnail / full-size flatten with its PNG, 8 threads", "thumbnail/8", "flatten/8"},
        {"thumbnail / full-size flatten with its PNG, " + a + " threads", "thumbnail/" + a, "flatten/" + a},
        {"thumbnail, 1 thread / 8 threads", "thumbnail/1", "thumbnail/8"},
        {"thumbnail, 1 thread / " + a + " threads", "thumbnail/1", "thumbnail/" + a},
        {"thumbnail of " + l + " layers / of " + q + ", 8 threads", "thumbnail/8", "thumbnail quarter/8"},
    };
    std::printf("\n%-56s", "ratio");
    for (const auto& [tool, path] : tools) std::printf(" %8s", tool.c_str());
    std::printf("\n");
    for (const auto& r : ratios) {
        std::printf("%-56s", r.what.c_str());
        for (const auto& [tool, path] : tools) std::printf(" %7.2fx", ratio(tool, r.job, tool, r.against));
        std::printf("\n");
    }
    std::printf("(the %s layers decode to %.2f x the planes of the first %s)\n", l.c_str(),
                static_cast<double>(planes) / static_cast<double>(quarterPlanes), q.c_str());
    fs::remove(doc);
    return 0;
}
