// A job run as a user runs it: a program in a process of its own
// (tests/support/ChildProcess.h), timed from start to exit, its peak memory
// what the kernel counts for it (wait4's ru_maxrss) or, for `qvl --verbose`,
// what qvl says of itself. A job may be several commands one after another
// (a peer that needs one command per step): the times add up and the peak is
// the largest.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace bench {

struct Run {
    int status = -1;     // of the first command that failed, else 0
    uint64_t peak = 0;   // bytes
    double seconds = 0;  // wall time
};

// Runs argv with its standard error into `log` (its standard output goes to
// a folder beside the log that is removed after); `env` entries
// ("NAME=value") take the place of this process's of the same name.
inline Run runCommand(const std::vector<std::string>& argv, const std::filesystem::path& log,
                      const std::vector<std::string>& env = {}) {
    const std::filesystem::path scratch = log.string() + ".run";
    const Measured m = runMeasured(argv, scratch, env);
    std::error_code ignored;
    std::filesystem::rename(scratch / "stderr.txt", log, ignored);
    std::filesystem::remove_all(scratch, ignored);
    Run r;
    r.status = m.status;
    r.seconds = m.wallSeconds;
    r.peak = m.peakBytes;
    // `qvl --verbose` ends with "qvl: took 1.2 s, peak memory 12.3 MiB".
    std::istringstream lines(m.err);
    std::string line;
    while (std::getline(lines, line)) {
        const char* at = std::strstr(line.c_str(), "peak memory ");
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
    return r;
}

// Runs the commands one after another while they succeed.
inline Run runCommands(const std::vector<std::vector<std::string>>& commands,
                       const std::filesystem::path& log, const std::vector<std::string>& env = {}) {
    Run all;
    all.status = 0;
    for (const auto& argv : commands) {
        const Run r = runCommand(argv, log, env);
        all.seconds += r.seconds;
        all.peak = std::max(all.peak, r.peak);
        if (r.status != 0) {
            all.status = r.status;
            break;
        }
    }
    return all;
}

// $TMPDIR/NAME (/tmp/NAME without TMPDIR): a benchmark's folder unless --dir
// names another.
inline std::filesystem::path scratchDir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / name;
}

// A file's bytes (empty if it cannot be read).
inline std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The median of the runs' figures (0 of none).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Writes an ImageMagick policy into DIR/magick that lifts its default
// limits (256 MiB of memory, 128 megapixels), as a user with large pictures
// would, and returns the environment entry that makes ImageMagick read it.
inline std::string magickPolicy(const std::filesystem::path& dir) {
    const std::filesystem::path policy = dir / "magick";
    std::filesystem::create_directories(policy);
    if (std::FILE* f = std::fopen((policy / "policy.xml").c_str(), "w")) {
        std::fputs(
            "<policymap>\n"
            "  <policy domain=\"resource\" name=\"memory\" value=\"16GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"map\" value=\"16GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
            "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
            "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
            "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
            "</policymap>\n",
            f);
        std::fclose(f);
    }
    return "MAGICK_CONFIGURE_PATH=" + policy.string();
}

}  // namespace bench
