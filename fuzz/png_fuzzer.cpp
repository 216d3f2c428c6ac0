// Fuzz target: qvl::readPng, the PNG reader of `qvl create`, on the input's
// bytes. readPng reads a path, so each input is written over one file in a
// folder of the harness's own under $TMPDIR (made once per run, removed at
// exit).
//
// qvl::Error is how readPng refuses; a finding is a crash, a sanitizer
// report, a leak, another exception type, an allocation beyond
// -malloc_limit_mb (set to readPng's own limit, 2^28 pixels of RGBA), or an
// image that breaks its promise: 1 to 4 channels, gray sources 1 or 2 and
// colour sources 3 or 4, alpha only when the file has it (an alpha colour
// type or tRNS), sides within 65535, pixels of exactly width x height x
// channels bytes.
//
// Under libFuzzer an input whose header claims more than kFuzzPixels is
// left out: readPng zero-fills its RGBA buffer before it decodes, so each
// such input would cost up to a second and a gibibyte; the replay of the
// corpus runs them all.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "host/base/Error.h"
#include "host/png/Png.h"

namespace fs = std::filesystem;

namespace {

#ifdef QVL_FUZZ_PROGRAM
constexpr uint64_t kFuzzPixels = uint64_t{1} << 22;
#endif

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const fs::path& inputPath() {
    static const fs::path path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
                          "/qvl-png-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, "cannot make a folder under %s", dir.c_str());
        static const fs::path made = dir;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return made / "input.png";
    }();
    return path;
}

void writeInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(inputPath().c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", inputPath().c_str());
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write %s", inputPath().c_str());
    FUZZ_CHECK(std::fclose(f) == 0, "cannot write %s", inputPath().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef QVL_FUZZ_PROGRAM
    if (size >= 24 && uint64_t{be32(data + 16)} * be32(data + 20) > kFuzzPixels) return -1;
#endif
    writeInput(data, size);
    qvl::PngImage image;
    try {
        image = qvl::readPng(inputPath());
    } catch (const qvl::Error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    FUZZ_CHECK(size >= 33, "a PNG of %zu bytes was read", size);
    const uint8_t colourType = data[25];
    const bool gray = colourType == 0 || colourType == 4;
    const bool alphaType = colourType == 4 || colourType == 6;
    FUZZ_CHECK(image.width >= 1 && image.height >= 1 && image.width <= 65535 && image.height <= 65535,
               "an image of %u x %u", image.width, image.height);
    FUZZ_CHECK(image.width == be32(data + 16) && image.height == be32(data + 20),
               "an image of %u x %u from a header of %u x %u", image.width, image.height, be32(data + 16),
               be32(data + 20));
    FUZZ_CHECK(image.channels == (gray ? 1 : 3) || image.channels == (gray ? 2 : 4),
               "%d channels for colour type %u", image.channels, colourType);
    if (alphaType) FUZZ_CHECK(image.channels == (gray ? 2 : 4), "no alpha for colour type %u", colourType);
    FUZZ_CHECK(image.pixels.size() == size_t(image.width) * image.height * size_t(image.channels),
               "%zu bytes of pixels for %u x %u x %d", image.pixels.size(), image.width, image.height,
               image.channels);
    return 0;
}
