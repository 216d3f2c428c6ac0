// What the host tests share: the built module, temporary directories,
// capturing errors, an independent run-stream decoder, and a reference
// composite and box reduction to compare flattening against.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/read/Module.h"
#include "host/write/Writer.h"
#include "support/ChildProcess.h"

namespace hosttest {

// Built with AddressSanitizer, as the tool under test then is too: memory
// figures are the sanitizer's (redzones, quarantine), not the program's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QVL_TEST_SANITIZED 1
#endif
#if defined(QVL_TEST_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The qvl the tool's tests run: this tree's, or the program that
// QVL_TOOL_UNDER_TEST names (the Windows trees run these tables against their
// qvl.exe under wine through a script, tests/win32/CMakeLists.txt).
#if defined(QVL_TOOL_PATH)
inline const std::string& toolUnderTest() {
    static const std::string path = [] {
        const char* given = std::getenv("QVL_TOOL_UNDER_TEST");
        return std::string(given != nullptr && *given != '\0' ? given : QVL_TOOL_PATH);
    }();
    return path;
}
#endif

inline const qvl::Module& builtModule() {
    static const qvl::Module module(QVL_MODULE_PATH);
    return module;
}

// Removes `dir` when the test program ends, unless a test failed (its
// folders are then kept to look at): folders named by the process would
// otherwise pile up, run after run.
inline void removeAtExit(const fs::path& dir) {
    struct Folders {
        std::vector<fs::path> all;
        ~Folders() {
            // The UnitTest outlives every static: it is made once and never freed.
            if (!testing::UnitTest::GetInstance()->Passed()) return;
            std::error_code ignored;
            for (const fs::path& d : all) fs::remove_all(d, ignored);
        }
    };
    static Folders folders;
    folders.all.push_back(dir);
}

// A fresh, empty directory for the running test, removed when the program
// ends (removeAtExit).
inline fs::path freshDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    // The process too: ctest may run one test in several processes at once
    // (with different thread counts, say).
    fs::path dir = fs::path(testing::TempDir()) / "qvl_host_tests" / (name + "." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    removeAtExit(dir);
    return dir;
}

inline void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The message of the qvl::Error that f throws ("" when it throws none).
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const qvl::Error& e) {
        return e.what();
    }
    return "";
}

// The kind of the qvl::Error that f throws (Failure when it throws none).
inline qvl::ErrorKind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const qvl::Error& e) {
        return e.kind();
    }
    return qvl::ErrorKind::Failure;
}

// Decodes a run stream into n bytes, written here from the grammar alone:
// (R > 0, V) repeats V R times; (0, n) is followed by n literal bytes.
inline Bytes decodeRuns(const Bytes& runs, size_t n) {
    Bytes out;
    size_t i = 0;
    while (out.size() < n && i + 1 < runs.size()) {
        uint8_t r = runs[i], v = runs[i + 1];
        i += 2;
        if (r != 0) {
            out.insert(out.end(), r, v);
        } else {
            for (uint8_t k = 0; k < v && i < runs.size(); ++k) out.push_back(runs[i++]);
        }
    }
    out.resize(std::min(out.size(), n));
    return out;
}

// A layer with a recognisable picture: every byte differs from its
// neighbours in a way that shows swapped channels, flipped rows or shifts.
inline qvl::LayerPlan patternLayer(int bitCount, int32_t w, int32_t h, int seed, bool mask) {
    qvl::LayerPlan l;
    l.bitCount = bitCount;
    l.width = w;
    l.height = h;
    const int n = bitCount == 24 ? 3 : 1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c)
                l.pixels.push_back(static_cast<uint8_t>(seed * 37 + y * 29 + x * 11 + c * 83));
    if (mask) {
        Bytes m;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                m.push_back(x % 3 == 0 ? 255 : static_cast<uint8_t>(seed * 13 + y * 40 + x * 5));
        l.mask = m;
    }
    return l;
}

// A layer of a document made of pattern layers (patternLayer), placed with
// its bit count, position, size, opacity and whether it has a mask.
struct LayerSpec {
    int bits;
    int32_t x, y, w, h;
    int opacity;
    bool mask;
};

inline qvl::DocumentPlan documentOf(uint32_t W, uint32_t H, std::initializer_list<LayerSpec> specs) {
    qvl::DocumentPlan doc;
    doc.canvasWidth = W;
    doc.canvasHeight = H;
    int seed = 1;
    for (const LayerSpec& s : specs) {
        qvl::LayerPlan l = patternLayer(s.bits, s.w, s.h, seed++, s.mask);
        l.left = s.x;
        l.top = s.y;
        l.opacityPercent = s.opacity;
        doc.layers.push_back(l);
    }
    return doc;
}

// The composite the flatten verb promises, computed in double precision:
// layers in index order over a transparent (or given) background, coverage
// = opacity x mask, straight-alpha "over", clipped to the canvas. RGBA out.
inline Bytes referenceComposite(const qvl::DocumentPlan& doc, const int* background /* r,g,b or null */) {
    const size_t W = doc.canvasWidth, H = doc.canvasHeight;
    std::vector<double> acc(W * H * 4, 0.0);
    if (background)
        for (size_t p = 0; p < W * H; ++p) {
            for (int c = 0; c < 3; ++c) acc[4 * p + static_cast<size_t>(c)] = background[c];
            acc[4 * p + 3] = 1.0;
        }
    for (const qvl::LayerPlan& l : doc.layers) {
        const double opacity = ((l.opacityPercent * 255 + 50) / 100) / 255.0;
        for (int32_t y = 0; y < l.height; ++y)
            for (int32_t x = 0; x < l.width; ++x) {
                const int64_t cx = int64_t{l.left} + x, cy = int64_t{l.top} + y;
                if (cx < 0 || cy < 0 || cx >= int64_t(W) || cy >= int64_t(H)) continue;
                const size_t i = size_t(y) * size_t(l.width) + size_t(x);
                const double a = opacity * (l.mask ? (*l.mask)[i] / 255.0 : 1.0);
                if (a <= 0) continue;
                double* p = &acc[4 * (size_t(cy) * W + size_t(cx))];
                const double under = p[3] * (1 - a), outA = a + under;
                for (int c = 0; c < 3; ++c) {
                    const double s = l.bitCount == 24 ? l.pixels[3 * i + size_t(c)] : l.pixels[i];
                    p[c] = (s * a + p[c] * under) / outA;
                }
                p[3] = outA;
            }
    }
    Bytes out(W * H * 4);
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<uint8_t>(std::lround(k % 4 == 3 ? acc[k] * 255.0 : acc[k]));
    return out;
}

// Box-averages a full-size RGBA picture to w x h, written from the rule
// alone: weighted by alpha, halves rounded up.
inline Bytes reduceIndependently(const Bytes& rgba, uint32_t W, uint32_t H, uint32_t w, uint32_t h) {
    Bytes out;
    for (uint32_t oy = 0; oy < h; ++oy)
        for (uint32_t ox = 0; ox < w; ++ox) {
            const uint64_t x0 = uint64_t{ox} * W / w, x1 = uint64_t{ox + 1} * W / w;
            const uint64_t y0 = uint64_t{oy} * H / h, y1 = uint64_t{oy + 1} * H / h;
            uint64_t a = 0, c[3] = {0, 0, 0}, n = 0;
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) {
                    const uint8_t* p = &rgba[4 * (y * W + x)];
                    a += p[3];
                    for (int k = 0; k < 3; ++k) c[k] += uint64_t{p[k]} * p[3];
                    ++n;
                }
            for (int k = 0; k < 3; ++k) out.push_back(a == 0 ? 0 : uint8_t((2 * c[k] + a) / (2 * a)));
            out.push_back(uint8_t((2 * a + n) / (2 * n)));
        }
    return out;
}

// Largest difference between two byte images of the same size.
inline int maxDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return 256;
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

}  // namespace hosttest
