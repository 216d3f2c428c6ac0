// qvl_peak_rss REPORT PROGRAM [ARGS...]: runs PROGRAM and writes its peak
// resident size in bytes, as wait4 reports it, to the file REPORT; exits
// with PROGRAM's status.
//
// Linux counts a child's peak from the memory it had before exec, which for
// a child of a test program is the test program's own. This launcher is
// small, so what it reports is PROGRAM's peak, as GNU time's %M is.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qvl_peak_rss REPORT PROGRAM [ARGS...]\n");
        return 2;
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 2;
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 2;
    std::fprintf(report, "%lld\n", static_cast<long long>(usage.ru_maxrss) * 1024);  // kilobytes on Linux
    if (std::fclose(report) != 0) return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
