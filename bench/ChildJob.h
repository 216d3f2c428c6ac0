// A job run as a user runs it: a program in a process of its own, timed
// from start to exit, its peak memory what the kernel counts for it (wait4's
// ru_maxrss) or, for `qvl --verbose`, what qvl says of itself. A job may be
// several commands one after another (a peer that needs one command per
// step): the times add up and the peak is the largest.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" char** environ;

namespace bench {

struct Run {
    int status = -1;     // of the first command that failed, else 0
    uint64_t peak = 0;   // bytes
    double seconds = 0;  // wall time
};

// Runs argv with standard output to /dev/null and standard error into
// `log`; `env` entries ("NAME=value") come on top of this process's.
inline Run runCommand(std::vector<std::string> argv, const std::filesystem::path& log,
                      const std::vector<std::string>& env = {}) {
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
    // `qvl --verbose` ends with "qvl: took 1.2 s, peak memory 12.3 MiB".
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

inline double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace bench
