// qvl_ora_write MODULE IN.qvl OUT.ora [LAYER...]: writes a document as
// OpenRaster through the output seam (openQvlSource and writeOra), for the
// tests that read the archive with other programs' readers.
#include <cstdio>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/formats/OraWriter.h"
#include "host/formats/OutputFormat.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qvl_ora_write MODULE IN.qvl OUT.ora [LAYER...]\n");
        return 2;
    }
    try {
        const qvl::Module module(argv[1]);
        const qvl::Source source = qvl::Source::file(argv[2]);
        std::optional<std::vector<int>> layers;
        if (argc > 4) {
            layers.emplace();
            for (int i = 4; i < argc; ++i) layers->push_back(std::stoi(argv[i]));
        }
        auto doc = qvl::openQvlSource(module, source, qvl::Limits::fromEnvironment(), layers);
        for (const std::string& w : doc->warnings()) std::fprintf(stderr, "%s\n", w.c_str());
        qvl::OutputFile out(argv[3], qvl::OutputOptions{.seekable = true});
        std::printf("%s\n", qvl::writeOra(std::move(out), *doc, {}).c_str());
    } catch (const qvl::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
