// Runs the built qvl as people run it, through a shell, with its output
// captured beside the running test's files (tests run in parallel).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "HostTestSupport.h"

namespace hosttest {

struct ToolResult {
    int status = -1;
    std::string out, err;
    // The lines of stderr.
    int errLines() const { return static_cast<int>(std::count(err.begin(), err.end(), '\n')); }
};

inline std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs qvl with the arguments; `env` goes in front of the command ("A=B"),
// standard input is `input` (a file) or /dev/null.
inline ToolResult runTool(const std::vector<std::string>& args, const std::string& env = "",
                          const std::string& input = "/dev/null") {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process too: the same test may run in another build tree at once.
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." +
                       std::to_string(getpid()) + ".output";
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path dir = fs::path(testing::TempDir()) / "qvl_host_tests" / name;
    if (fs::create_directories(dir)) removeAtExit(dir);
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::string cmd = env + (env.empty() ? "" : " ") + shellQuote(toolUnderTest());
    for (const auto& a : args) cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string()) + " <" + shellQuote(input);
    const int raw = std::system(cmd.c_str());
    ToolResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes o = readBytes(out), e = readBytes(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

// "qvl a b c" for a trace.
inline std::string commandText(const std::vector<std::string>& args) {
    std::string shown = "qvl";
    for (const auto& a : args) shown += " " + a;
    return shown;
}

inline std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hosttest
