// qvl: show, check, export, flatten, convert and create QVL layered documents, reading
// them through the import module kivQvlv1.fll loaded at run time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Cli.h"
#include "Verbs.h"
#include "host/base/Error.h"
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

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C or a kill removes the temporary files and folders of this run.
    qvl::installCleanupHandlers();
    const auto start = std::chrono::steady_clock::now();
    Invocation inv;
    const int status = runAndReport(std::vector<std::string>(argv + 1, argv + argc), inv);
    if (inv.verbosity == Verbosity::Verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "qvl: took %.2f s, peak memory %s\n", took.count(),
                     qvl::byteText(qvl::peakResidentBytes()).c_str());
    }
    return status;
}
