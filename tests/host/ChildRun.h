// Runs a program as a child process, as a user runs the tool, and reports
// its exit status and what it wrote; measured, also its peak resident size
// as the kernel counts it (wait4's ru_maxrss, through qvl_peak_rss, so that
// the test program's own size does not count).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace hosttest {

struct ChildResult {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string out, err;
    uint64_t peakResidentBytes = 0;  // when measured
};

// Runs argv[0] with the arguments; `env` entries ("NAME=value") come on top
// of this process's environment. Standard output and error go to files in
// `dir` and are read back.
inline ChildResult runChild(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                            const std::vector<std::string>& env = {}, bool measured = false) {
    const std::filesystem::path outFile = dir / "child-stdout.txt", errFile = dir / "child-stderr.txt",
                                report = dir / "child-peak.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> command;
    if (measured) command = {QVL_PEAK_RSS_PATH, report.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    ChildResult r;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    if (measured) r.peakResidentBytes = std::stoull("0" + slurp(report));
    return r;
}

}  // namespace hosttest
