// qvl: show, export, flatten and create QVL layered documents, reading them
// through the import module kivQvlv1.fll loaded at run time.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Commands.h"
#include "host/Cleanup.h"
#include "host/Error.h"

namespace {

using qvl::tool::Invocation;

bool verbose = false;  // --verbose: what the run cost, on stderr at the end

int run(int argc, char** argv) {
    Invocation inv;
    inv.limits = qvl::Limits::fromEnvironment();
    inv.limits.memoryHint = "--max-memory";
    inv.limits.pixelHint = "--max-pixels";
    std::string verb;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--module" || a.rfind("--module=", 0) == 0) {
            if (a == "--module") {
                if (i + 1 >= argc) throw qvl::Error("--module needs a path (see qvl --help)");
                inv.module = argv[++i];
            } else {
                inv.module = a.substr(9);
            }
            if (inv.module.empty()) throw qvl::Error("--module needs a path (see qvl --help)");
        } else if (a == "--max-memory" || a.rfind("--max-memory=", 0) == 0 || a == "--max-pixels" ||
                   a.rfind("--max-pixels=", 0) == 0) {
            const bool memory = a.rfind("--max-memory", 0) == 0;
            const std::string name = memory ? "--max-memory" : "--max-pixels";
            std::string value;
            if (a == name) {
                if (i + 1 >= argc) throw qvl::Error(name + " needs a value (see qvl --help)", qvl::ErrorKind::Usage);
                value = argv[++i];
            } else {
                value = a.substr(name.size() + 1);
            }
            (memory ? inv.limits.memoryBytes : inv.limits.pixels) = qvl::parseLimit(value, name, memory);
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version" && verb.empty()) {
            std::printf("qvl %s\n", qvl::tool::kVersion);
            return 0;
        } else if (verb.empty() && (a.empty() || a[0] != '-')) {
            verb = a;
        } else {
            inv.args.push_back(a);
        }
    }
    if (verb == "help") {
        verb = inv.args.empty() ? "" : inv.args.front();
        help = true;
    }
    if (help) {
        std::string text = verb.empty() ? qvl::tool::overviewHelp() : qvl::tool::verbHelp(verb);
        if (text.empty()) throw qvl::Error("unknown command '" + verb + "' (see qvl --help)");
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (verb.empty()) {
        if (!inv.args.empty()) throw qvl::Error("unknown option '" + inv.args.front() + "' (see qvl --help)");
        throw qvl::Error("no command given (see qvl --help)");
    }
    if (verb == "show") return qvl::tool::show(inv);
    if (verb == "check") return qvl::tool::check(inv);
    if (verb == "export") return qvl::tool::exportLayers(inv);
    if (verb == "flatten") return qvl::tool::flatten(inv);
    if (verb == "create") return qvl::tool::create(inv);
    throw qvl::Error("unknown command '" + verb + "' (see qvl --help)");
}

int runAndReport(int argc, char** argv) {
    try {
        int status = run(argc, argv);
        // Output that could not be written is a failure too (a full disk, a closed pipe).
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            throw qvl::Error(std::string("standard output: cannot write: ") + std::strerror(errno));
        return status;
    } catch (const qvl::Error& e) {
        std::fprintf(stderr, "qvl: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qvl: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvl: %s\n", e.what());
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C or a kill removes the temporary files and folders of this run.
    qvl::installCleanupHandlers();
    const auto start = std::chrono::steady_clock::now();
    const int status = runAndReport(argc, argv);
    if (verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "qvl: took %.2f s, peak memory %s\n", took.count(),
                     qvl::byteText(qvl::peakResidentBytes()).c_str());
    }
    return status;
}
