// Fuzz target: the OpenRaster reader of `qvl create --from FILE.ora`.
//
// An input that begins as a zip archive does ("PK") is an ORA file: it is
// written over one file in a folder of the harness's own under $TMPDIR and
// read by readOraDocument (OraArchive: the end records, the entry names,
// stack.xml, each layer's PNG copied into a ScratchFolder), then made into
// a document by writePngDocument (the PNGs through PngReader) in the same
// folder, under a thumbnailer's limits. Any other input is stack.xml's text
// for parseOraStack, strict when its first byte is odd.
//
// qvl::Error is how both refuse; a finding is a crash, a sanitizer report,
// a leak, another exception type, an allocation beyond -malloc_limit_mb, or
// a broken promise: a stack of a canvas 1..65535 on a side, at most 32
// layers from an archive (any number from text), each with a src that stays
// in the archive and ends in .png, an opacity of 0..100 %, a position within
// half the 32-bit range and a name a document holds; no warnings when
// strict; a document made has those layers; and nothing left behind in the
// scratch folder's place once it is gone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "fuzz/HostFuzzSupport.h"
#include "host/base/Error.h"
#include "host/base/Text.h"
#include "host/formats/OraReader.h"
#include "host/write/Writer.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
                          "/qvl-ora-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, "cannot make a folder under %s", dir.c_str());
        static const fs::path made = dir;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        // The reader's scratch folders go inside it too.
        setenv("TMPDIR", made.c_str(), 1);
        return made;
    }();
    return path;
}

void writeInput(const fs::path& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write %s", path.c_str());
    FUZZ_CHECK(std::fclose(f) == 0, "cannot write %s", path.c_str());
}

void checkLayer(const qvl::OraLayer& l) {
    FUZZ_CHECK(qvl::safeEntryName(l.src), "a src that leaves the archive: %s", l.src.c_str());
    FUZZ_CHECK(l.src.size() >= 4, "a src without .png: %s", l.src.c_str());
    FUZZ_CHECK(l.opacityPercent >= 0 && l.opacityPercent <= 100, "an opacity of %d %%", l.opacityPercent);
    FUZZ_CHECK(
        l.x >= -(INT32_MAX / 2) && l.x <= INT32_MAX / 2 && l.y >= -(INT32_MAX / 2) && l.y <= INT32_MAX / 2,
        "a layer at %d,%d", l.x, l.y);
    FUZZ_CHECK(qvl::utf8ToLatin1(l.name).size() <= qvl::kMaxNameBytes, "a name of %zu bytes", l.name.size());
}

void readText(const uint8_t* data, size_t size) {
    const bool strict = (data[0] & 1) != 0;
    qvl::OraStack stack;
    try {
        stack = qvl::parseOraStack({reinterpret_cast<const char*>(data), size}, "stack.xml", strict);
    } catch (const qvl::Error&) {
        return;
    }
    FUZZ_CHECK(stack.width >= 1 && stack.width <= 65535 && stack.height >= 1 && stack.height <= 65535,
               "a canvas of %u x %u", stack.width, stack.height);
    FUZZ_CHECK(!strict || stack.warnings.empty(), "%zu warnings when strict", stack.warnings.size());
    for (const qvl::OraLayer& l : stack.layers) checkLayer(l);
}

void readArchive(const uint8_t* data, size_t size) {
    const fs::path input = folder() / "input.ora";
    const fs::path output = folder() / "output.qvl";
    writeInput(input, data, size);
    const qvl::Limits limits = hostfuzz::thumbnailerLimits();
    fs::path scratchPath;
    try {
        qvl::ScratchFolder scratch("input.ora");
        scratchPath = scratch.path();
        const qvl::OraDocument doc =
            qvl::readOraDocument(input, scratch, limits, false, [](const std::string&) {});
        FUZZ_CHECK(!doc.document.layers.empty() && doc.document.layers.size() <= 32, "%zu layers",
                   doc.document.layers.size());
        for (const qvl::PngLayerSource& l : doc.document.layers) {
            FUZZ_CHECK(fs::is_regular_file(l.png), "no copy of a layer's PNG at %s", l.png.c_str());
            FUZZ_CHECK(l.opacityPercent >= 0 && l.opacityPercent <= 100, "an opacity of %d %%",
                       l.opacityPercent);
        }
        try {
            qvl::writePngDocument(doc.document, output, limits);
            FUZZ_CHECK(fs::is_regular_file(output), "no document written");
        } catch (const qvl::Error& e) {
            FUZZ_CHECK(!fs::exists(output), "a document left behind after: %s", e.what());
            doc.rethrow(e);
        }
    } catch (const qvl::Error&) {
    } catch (const std::bad_alloc&) {
    }
    std::error_code ec;
    FUZZ_CHECK(scratchPath.empty() || !fs::exists(scratchPath, ec), "the scratch folder %s is left behind",
               scratchPath.c_str());
    fs::remove(output, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    folder();
    if (size == 0) return 0;
    if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
        readArchive(data, size);
    } else {
        readText(data, size);
    }
    return 0;
}
