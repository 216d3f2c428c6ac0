// What `qvl create` costs in memory on a large PNG, measured by the kernel:
// the tool runs as a child process and wait4 reports its peak resident
// size. The cost beyond a tiny run's must be about one layer's coded mask
// (at most the writer's mask memory; the rest waits in a temporary file)
// and a few rows, not the image; it is printed as a ratio to the PNG's
// decoded size.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>

#include "ChildRun.h"
#include "HostTestSupport.h"
#include "host/write/Writer.h"

namespace {

using namespace hosttest;

// An RGBA picture as a photograph with a feathered selection has it: smooth
// colour with a little noise, alpha an opaque disc on a clear ground with a
// soft edge. `noisyAlpha` makes every alpha byte differ from its neighbours,
// the mask that codes worst.
// Written with libspng's fastest settings (no filtering, compression level
// 1): what is measured is reading it, not making it.
void writePicture(const fs::path& path, uint32_t side, bool noisyAlpha) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_ihdr ihdr{side, side, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    ASSERT_EQ(
        spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE), 0);
    std::vector<uint8_t> row(size_t{side} * 4);
    uint32_t noise = 12345;
    const int64_t c = side / 2, r2 = int64_t{side} * side / 9, edge = int64_t{side} * 8;
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            noise = noise * 1664525u + 1013904223u;
            uint8_t* p = &row[size_t{x} * 4];
            p[0] = static_cast<uint8_t>(x * 255 / side + (noise >> 30));
            p[1] = static_cast<uint8_t>(y * 255 / side);
            p[2] = static_cast<uint8_t>((x + y) * 127 / side);
            const int64_t d2 = (int64_t{x} - c) * (int64_t{x} - c) + (int64_t{y} - c) * (int64_t{y} - c);
            p[3] = noisyAlpha        ? static_cast<uint8_t>(noise >> 24)
                   : d2 <= r2        ? 255
                   : d2 >= r2 + edge ? 0
                                     : static_cast<uint8_t>(255 * (r2 + edge - d2) / edge);
        }
        const int e = spng_encode_row(ctx, row.data(), row.size());
        ASSERT_TRUE(e == 0 || (e == SPNG_EOI && y + 1 == side)) << spng_strerror(e);
    }
    spng_ctx_free(ctx);
    ASSERT_EQ(std::fclose(f), 0);
}

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct Measured {
    uint64_t peak = 0;
    uint64_t maskBlock = 0;  // bytes of the document's mask block
};

Measured create(const fs::path& dir, const fs::path& png, const fs::path& out) {
    ChildResult r = runChild({QVL_TOOL_PATH, "create", out.string(), "--layer", png.string()}, dir, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    // One layer: its mask block, when there is one, runs to the file's end.
    const uint64_t fileSize = fs::file_size(out);
    std::ifstream in(out, std::ios::binary);
    Bytes head(32);
    in.read(reinterpret_cast<char*>(head.data()), 32);
    const uint32_t maskOffset = le32(head, 8 + 8);  // locator 0's maskOffset
    return {r.peakResidentBytes, maskOffset == 0 ? 0 : fileSize - maskOffset};
}

TEST(CreateMemory, PeakIsAboutOneCodedMaskAndAFewRowsNotTheImage) {
    const fs::path dir = freshDir();
    writePicture(dir / "tiny.png", 64, false);
    const Measured base = create(dir, dir / "tiny.png", dir / "tiny.qvl");
    struct Case {
        const char* name;
        uint32_t side;
        bool noisyAlpha;
    } cases[] = {
        {"8000x8000 RGBA, feathered disc alpha", 8000, false},
        {"6000x6000 RGBA, noise alpha (the worst mask)", 6000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = dir / "big.png", out = dir / "big.qvl";
        writePicture(png, c.side, c.noisyAlpha);
        const Measured big = create(dir, png, out);
        const double decoded = 4.0 * c.side * c.side;
        const uint64_t extra = big.peak > base.peak ? big.peak - base.peak : 0;
        std::printf(
            "create %s: decoded %.1f MiB, peak resident %.1f MiB (a 64x64 PNG: %.1f MiB), "
            "coded mask %.1f MiB; peak beyond the tiny run / decoded size = %.4f\n",
            c.name, decoded / (1 << 20), big.peak / double(1 << 20), base.peak / double(1 << 20),
            big.maskBlock / double(1 << 20), extra / decoded);
        // The coded mask as far as the writer keeps it in memory (one
        // chunk more at most), rows of a few times the width, and what the
        // allocator keeps; the image itself would be `decoded`.
        const uint64_t heldMask = std::min(big.maskBlock, qvl::kDefaultMaskMemory + (uint64_t{1} << 20));
        EXPECT_LT(extra, heldMask + 64 * uint64_t{c.side} * 4 + (uint64_t{8} << 20));
        fs::remove(png);
        fs::remove(out);
    }
}

}  // namespace
