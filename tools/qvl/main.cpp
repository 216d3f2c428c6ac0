// qvl: show, check, export, flatten, convert and create QVL layered documents, reading
// them through the import module kivQvlv1.fll loaded at run time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "Cli.h"
#include "Verbs.h"
#include "host/base/Error.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/output/Cleanup.h"
#include "host/output/OutputFile.h"

namespace {

using namespace qvl::tool;

int run(const Invocation& inv) {
    if (inv.verb == "--version") {
        std::printf("qvl %s\n", kVersion);
        return kSuccess;
    }
    std::string verb = inv.verb;
    bool help = inv.help;
    if (verb == "help") {
        verb = inv.args.empty() ? "" : inv.args.front();
        help = true;
    }
    if (help) {
        const std::string text = verb.empty() ? overviewHelp() : verbHelp(verb);
        if (text.empty())
            throw qvl::Error("unknown command '" + qvl::printableText(verb) + "' (see qvl --help)",
                             qvl::ErrorKind::Usage);
        std::fputs(text.c_str(), stdout);
        return kSuccess;
    }
    if (verb.empty()) {
        // Nothing to do: what there is to do, on stderr, as for any usage error.
        std::fputs(overviewHelp().c_str(), stderr);
        return kUsage;
    }
    if (verb == "show") return show(inv);
    if (verb == "check") return check(inv);
    if (verb == "export") return exportLayers(inv);
    if (verb == "flatten") return flatten(inv);
    if (verb == "create") return create(inv);
    if (verb == "convert") return convert(inv);
    throw qvl::Error("unknown command '" + qvl::printableText(verb) + "' (see qvl --help)",
                     qvl::ErrorKind::Usage);
}

int runAndReport(const std::vector<std::string>& argv, Invocation& inv) {
    try {
        inv = readCommandLine(argv);
        qvl::setSyncEveryOutput(inv.sync);
        int status = run(inv);
        // Output that could not be written is a failure too (a full disk, a
        // closed pipe), said once: an output to "-" that failed has said it.
        if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && !qvl::standardOutputHasFailed())
            throw qvl::Error(std::string("standard output: cannot write: ") + std::strerror(errno),
                             qvl::ErrorKind::Output);
        return status;
    } catch (const qvl::Error& e) {
        std::fprintf(stderr, "qvl: %s\n", qvl::printableText(e.what()).c_str());
        return exitStatusFor(e.kind());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qvl: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvl: %s\n", e.what());
    }
    return kFailure;
}

// The run, on the arguments as UTF-8.
int runMain(const std::vector<std::string>& args) {
    // Ctrl-C or a kill removes the temporary files and folders of this run.
    qvl::installCleanupHandlers();
    const auto start = std::chrono::steady_clock::now();
    Invocation inv;
    const int status = runAndReport(args, inv);
    if (inv.verbosity == Verbosity::Verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "qvl: took %.2f s, peak memory %s\n", took.count(),
                     qvl::byteText(qvl::peakResidentBytes()).c_str());
    }
    return status;
}

}  // namespace

#if defined(_WIN32)
// The command line as the system holds it, in UTF-16 (wmain, linked with
// -municode), so that every file name arrives whole, whatever the code page.
// Text goes out as UTF-8 bytes, to a file or a pipe as on Linux; a console
// is told to show UTF-8 for the run.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(qvl::utf8FromWide(argv[i]));
    // Binary: the same bytes as on Linux, lines ending in \n, also where
    // text goes (a pipe, a file: show --json > layers.json).
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const UINT consoleOutput = GetConsoleOutputCP();
    if (consoleOutput != 0) SetConsoleOutputCP(CP_UTF8);
    const int status = runMain(args);
    if (consoleOutput != 0) SetConsoleOutputCP(consoleOutput);
    return status;
}
#else
int main(int argc, char** argv) { return runMain(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
