// A program run to its end in a process of its own, with what the kernel
// measured of it: for the tests that bound what a job costs and for the
// benchmarks that time a job as a user runs it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A program run to its end, with what the kernel measured of it.
struct Measured {
    int status = -1;         // exit status, or -1 when it did not exit
    int signal = 0;          // the signal that ended it, if one did
    uint64_t peakBytes = 0;  // its peak resident size
    double cpuSeconds = 0;   // user + system time
    double wallSeconds = 0;  // from its start to its exit
    // What it read and wrote through system calls (files, pipes, the page
    // cache alike), as Linux counts them (/proc/PID/io: rchar, wchar).
    uint64_t readBytes = 0, writtenBytes = 0;
    std::string out, err;  // what it wrote
};

extern "C" char** environ;

// Runs argv[0] with the arguments, stdin from /dev/null, stdout and stderr
// into files in `dir`, and waits for it (wait4 gives its resource use). Its
// environment is this process's, with each of `env` ("NAME=value") in place
// of an entry of the same name: getenv finds the first, so one added after
// the old would not count.
inline Measured runMeasured(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                            const std::vector<std::string>& env = {}) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    const auto replaced = [&env](const char* entry) {
        for (const std::string& e : env) {
            const size_t equals = e.find('=');
            if (equals != std::string::npos && std::strncmp(entry, e.c_str(), equals + 1) == 0) return true;
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!replaced(*e)) envp.push_back(*e);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return m;
#if defined(__linux__)
    // Its counts are read once it has exited, before it is reaped.
    siginfo_t exited{};
    if (waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) == 0) {
        m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") m.readBytes = value;
            if (key == "wchar:") m.writtenBytes = value;
        }
    }
#endif
    int raw = 0;
    struct rusage usage {};
    if (wait4(pid, &raw, 0, &usage) != pid) return m;
    if (m.wallSeconds == 0)
        m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    m.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    m.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const auto text = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    m.out = text(out);
    m.err = text(err);
    return m;
}
