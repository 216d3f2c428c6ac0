// What the host-side fuzz targets share: the limits a thumbnailer would set,
// the built module loaded once with dlopen as the real hosts load it, and the
// trailer of control bytes at the end of an input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "fuzz/FuzzSupport.h"
#include "host/base/Budget.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace hostfuzz {

// A thumbnailer's limits: a few megapixels at full size, a few hundred MiB
// in all. The fuzz scripts run with -malloc_limit_mb just above the memory
// limit, so one allocation beyond it is a finding even when the budget was
// never asked.
inline constexpr uint64_t kPixelLimit = uint64_t{1} << 22;     // 4.2 megapixels
inline constexpr uint64_t kMemoryLimit = uint64_t{256} << 20;  // 256 MiB
// What one reader reads besides rows: recognition and the image
// information (the header twice, about 20 KiB) and the locators and
// bitmap headers of every layer.
inline constexpr uint64_t kReaderBytes = uint64_t{24} << 10;
// What beginning one layer reads: its bitmap header, colour table and mask
// header (each of the mask header's six texts at most 255 bytes).
inline constexpr uint64_t kBeginBytes = uint64_t{3} << 10;
// What a job reserves besides what the file backs (kDecodeFactor x its
// size) and the picture it was asked for: a band of rows of each of 32
// layers, a canvas row, the box sums of a reduced picture.
inline constexpr uint64_t kReserveSlack = uint64_t{16} << 20;

inline qvl::Limits thumbnailerLimits() {
    qvl::Limits limits;
    limits.memoryBytes = kMemoryLimit;
    limits.pixels = kPixelLimit;
    return limits;
}

// The module built in the same tree, or the one QVL_MODULE names.
inline std::filesystem::path modulePath() {
    if (const char* env = std::getenv("QVL_MODULE"); env != nullptr && *env != '\0') return env;
    return QVL_FUZZ_MODULE_PATH;
}

// Loaded once per process, before the first input: dlopen of the shared
// module, as the tool and the integrations do.
inline const qvl::Module& module() {
    static const qvl::Module loaded(modulePath());
    return loaded;
}

// The last `count` bytes of an input choose what the harness does; the
// bytes before them are the file. Inputs shorter than the trailer are the
// file alone with a trailer of zeros (the plain way through).
struct Input {
    std::span<const uint8_t> file;
    uint8_t c[32] = {};

    Input(const uint8_t* data, size_t size, size_t count) {
        if (size >= count) {
            file = std::span<const uint8_t>(data, size - count);
            for (size_t i = 0; i < count; ++i) c[i] = data[size - count + i];
        } else {
            file = std::span<const uint8_t>(data, size);
        }
    }
    uint16_t le16(size_t at) const { return uint16_t(c[at] | c[at + 1] << 8); }
};

}  // namespace hostfuzz
