// PngWriter: the filters against a plain reading of their definitions; the
// images of PngCases.h written under several thread counts and decoded by
// libspng and by Pillow; the memory it keeps in flight; failures on the way.
#include <spng.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <random>
#include <sstream>

#include "ChildRun.h"
#include "HostTestSupport.h"
#include "PngCases.h"
#include "PngCheck.h"
#include "host/base/Threads.h"
#include "host/png/Png.h"
#include "host/png/PngEncoder.h"

namespace {

using namespace hosttest;
using qvl::png::FilterType;

// --- Filters -----------------------------------------------------------------

// Each filter as PNG defines it, a byte at a time: a is the byte one pixel
// to the left, b the one above, c the one above a; 0 where there is none.
uint8_t filteredByte(FilterType type, const Bytes& cur, const Bytes& prev, size_t i, size_t bpp) {
    const int x = cur[i], a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    int predicted = 0;
    switch (type) {
        case qvl::png::kNone:
            break;
        case qvl::png::kSub:
            predicted = a;
            break;
        case qvl::png::kUp:
            predicted = b;
            break;
        case qvl::png::kAverage:
            predicted = (a + b) / 2;
            break;
        case qvl::png::kPaeth: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
        }
    }
    return static_cast<uint8_t>(x - predicted);
}

Bytes filteredRow(FilterType type, const Bytes& cur, const Bytes& prev, size_t bpp) {
    Bytes out(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) out[i] = filteredByte(type, cur, prev, i, bpp);
    return out;
}

// The adaptive choice's measure: bytes read as signed, magnitudes summed.
uint64_t cost(const Bytes& filtered) {
    uint64_t sum = 0;
    for (uint8_t v : filtered)
        sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(v))));
    return sum;
}

// Rows of the kinds the filters tell apart, with the extremes 0 and 255
// that wrap around.
std::vector<Bytes> rowsOfEveryKind(size_t n, size_t bpp, std::mt19937& random) {
    std::vector<Bytes> rows(6, Bytes(n));
    for (size_t i = 0; i < n; ++i) {
        rows[0][i] = 255;                                                  // flat
        rows[1][i] = static_cast<uint8_t>(i / bpp * 3);                    // ramp to the right
        rows[2][i] = static_cast<uint8_t>(random());                       // noise
        rows[3][i] = static_cast<uint8_t>(i % 2 == 0 ? 0 : 255);           // extremes side by side
        rows[4][i] = static_cast<uint8_t>(128 + (i / bpp) % 5);            // near the middle
        rows[5][i] = static_cast<uint8_t>((i * 7 + random() % 3) & 0xFF);  // ramp with a little noise
    }
    return rows;
}

TEST(PngFilters, EachFilterIsWhatPngDefines) {
    std::mt19937 random(7);
    for (size_t bpp = 1; bpp <= 4; ++bpp)
        for (size_t pixels : {1, 2, 3, 5, 16, 33, 257, 1000}) {
            const size_t n = pixels * bpp;
            const std::vector<Bytes> rows = rowsOfEveryKind(n, bpp, random);
            for (const Bytes& cur : rows)
                for (const Bytes& prev : rows)
                    for (int t = 0; t < qvl::png::kFilterTypes; ++t) {
                        const auto type = static_cast<FilterType>(t);
                        Bytes got(n);
                        qvl::png::applyFilter(type, cur.data(), prev.data(), n, static_cast<int>(bpp),
                                              got.data());
                        ASSERT_EQ(got, filteredRow(type, cur, prev, bpp))
                            << "filter " << t << ", bpp " << bpp << ", " << n << " bytes";
                        EXPECT_EQ(qvl::png::filterCost(got.data(), n), cost(got));
                    }
            // The first row has zeros above it.
            const Bytes zeros(n, 0);
            for (int t = 0; t < qvl::png::kFilterTypes; ++t) {
                Bytes got(n);
                qvl::png::applyFilter(static_cast<FilterType>(t), rows[2].data(), nullptr, n,
                                      static_cast<int>(bpp), got.data());
                EXPECT_EQ(got, filteredRow(static_cast<FilterType>(t), rows[2], zeros, bpp)) << t;
            }
        }
}

TEST(PngFilters, EachRowGetsItsCheapestFilter) {
    std::mt19937 random(11);
    std::map<int, int> chosen;  // filter type -> how often
    for (size_t bpp = 1; bpp <= 4; ++bpp)
        for (size_t pixels : {1, 4, 31, 600}) {
            const size_t n = pixels * bpp;
            const std::vector<Bytes> rows = rowsOfEveryKind(n, bpp, random);
            qvl::png::RowFilter filter(n, static_cast<int>(bpp));
            for (const Bytes& cur : rows)
                for (const Bytes& prev : rows) {
                    int best = 0;
                    uint64_t bestCost = UINT64_MAX;
                    for (int t = 0; t < qvl::png::kFilterTypes; ++t) {
                        const uint64_t c = cost(filteredRow(static_cast<FilterType>(t), cur, prev, bpp));
                        if (c < bestCost) {  // the lower type on a tie
                            bestCost = c;
                            best = t;
                        }
                    }
                    Bytes out(n + 1);
                    filter.filter(cur.data(), prev.data(), out.data());
                    ASSERT_EQ(out[0], best) << "bpp " << bpp << ", " << n << " bytes";
                    EXPECT_EQ(Bytes(out.begin() + 1, out.end()),
                              filteredRow(static_cast<FilterType>(best), cur, prev, bpp));
                    ++chosen[best];
                }
        }
    // The rows are varied enough that every filter wins somewhere.
    EXPECT_EQ(chosen.size(), 5u);
}

// --- Files written under several thread counts -------------------------------

const int kThreadCounts[] = {1, 2, 3, 7};

// The folder of the images written with QVL_THREADS=threads, written once
// per test program, in a folder of the running test's own (ctest runs each
// test as a program of its own, side by side, and other build trees may run
// the same test at the same time: the process names it too).
const fs::path& writtenWith(int threads) {
    static std::map<int, fs::path> done;
    auto it = done.find(threads);
    if (it != done.end()) return it->second;
    const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path dir = fs::path(testing::TempDir()) / "qvl_png_writer_tests" /
                         (test + "-threads-" + std::to_string(threads) + "." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    removeAtExit(dir);
    const ChildResult r =
        runChild({QVL_PNG_ENCODE_PATH, dir.string()}, dir, {"QVL_THREADS=" + std::to_string(threads)});
    EXPECT_EQ(r.status, 0) << r.err;
    return done[threads] = dir;
}

// What libspng decodes a PNG to, in its own channels: for the images taller
// than readPng reads (it takes no more than a layer's 65535 rows).
qvl::PngImage decodedBySpng(const fs::path& path) {
    const Bytes file = readBytes(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr ihdr{};
    qvl::PngImage img;
    if (spng_get_ihdr(ctx, &ihdr) == 0) {
        static const int kChannels[] = {1, 0, 3, 0, 2, 0, 4};  // by colour type
        img.width = ihdr.width;
        img.height = ihdr.height;
        img.channels = kChannels[ihdr.color_type];
        size_t bytes = 0;
        spng_decoded_image_size(ctx, SPNG_FMT_PNG, &bytes);
        img.pixels.resize(bytes);
        if (spng_decode_image(ctx, img.pixels.data(), bytes, SPNG_FMT_PNG, 0) != 0) img.pixels.clear();
    }
    spng_ctx_free(ctx);
    return img;
}

Bytes expectedPixels(const pngcases::Case& c) {
    Bytes all;
    for (uint32_t y = 0; y < c.height; ++y) {
        const Bytes row = pngcases::pngRow(c, y);
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

// The header, one or more IDAT chunks and the end: nothing else.
bool onlyImageData(const std::string& chunks) {
    std::istringstream words(chunks);
    std::vector<std::string> types(std::istream_iterator<std::string>(words), {});
    return types.size() >= 3 && types.front() == "IHDR" && types.back() == "IEND" &&
           std::all_of(types.begin() + 1, types.end() - 1, [](const std::string& t) { return t == "IDAT"; });
}

TEST(PngWriterFiles, DecodeToTheirRowsWithLibspngAndPillowUnderEveryThreadCount) {
    std::vector<Bytes> expected;
    for (const pngcases::Case& c : pngcases::cases()) expected.push_back(expectedPixels(c));
    for (int threads : kThreadCounts) {
        SCOPED_TRACE("QVL_THREADS=" + std::to_string(threads));
        const fs::path& dir = writtenWith(threads);
        std::vector<fs::path> files;
        for (size_t i = 0; i < pngcases::cases().size(); ++i) {
            const pngcases::Case& c = pngcases::cases()[i];
            SCOPED_TRACE(c.name);
            files.push_back(dir / (std::string(c.name) + ".png"));
            qvl::PngImage png;
            if (c.height <= qvl::kMaxPngSide && c.width <= qvl::kMaxPngSide) {
                ASSERT_EQ(errorOf([&] { png = qvl::readPng(files.back()); }), "");
            } else {
                png = decodedBySpng(files.back());
            }
            EXPECT_EQ(png.width, c.width);
            EXPECT_EQ(png.height, c.height);
            EXPECT_EQ(png.channels, c.channels);
            EXPECT_TRUE(png.pixels == expected[i]) << "libspng decodes other pixels";
        }
        const std::map<std::string, PillowView> pillow = pillowDecode(files, dir);
        for (size_t i = 0; i < files.size(); ++i) {
            const pngcases::Case& c = pngcases::cases()[i];
            SCOPED_TRACE(c.name);
            ASSERT_EQ(pillow.count(files[i].string()), 1u);
            const PillowView& v = pillow.at(files[i].string());
            ASSERT_EQ(v.error, "");
            EXPECT_EQ(v.mode, pillowMode(c.channels));
            EXPECT_EQ(v.width, c.width);
            EXPECT_EQ(v.height, c.height);
            EXPECT_EQ(v.inflated,
                      uint64_t{c.height} * (uint64_t{c.width} * static_cast<uint64_t>(c.channels) + 1));
            EXPECT_TRUE(onlyImageData(v.chunks)) << v.chunks;
            EXPECT_TRUE(v.pixels == expected[i]) << "Pillow decodes other pixels";
        }
    }
}

TEST(PngWriterFiles, AreTheSameBytesWhateverTheThreadCount) {
    for (const pngcases::Case& c : pngcases::cases()) {
        const std::string file = std::string(c.name) + ".png";
        const Bytes one = readBytes(writtenWith(1) / file);
        ASSERT_FALSE(one.empty()) << c.name;
        for (int threads : kThreadCounts)
            EXPECT_TRUE(readBytes(writtenWith(threads) / file) == one)
                << c.name << " with " << threads << " threads";
    }
}

// A gray picture handed over as RGBA, as gray + alpha or as gray (when it is
// opaque) is one file, byte for byte, whatever the PNG holds: the strategy
// trial and the bands count its rows alike.
TEST(PngWriterFiles, AGrayPictureIsTheSameFileInEveryLayoutOfItsRows) {
    const fs::path dir = freshDir();
    const uint32_t width = 512, height = 6000;
    for (bool opaque : {false, true}) {
        // Texture above, flat areas below: the trial's samples and the
        // checks further down see different rows.
        Bytes gray(size_t{width} * height), alpha(gray.size());
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t h = (x * 2654435761u) ^ (y * 40503u);
                const size_t i = size_t{y} * width + x;
                gray[i] = static_cast<uint8_t>(y < height / 2 ? x / 3 + y / 2 + ((h >> 12) & 15)
                                                              : (x % 200 < 120 ? 200 : 40));
                alpha[i] = opaque ? 255 : static_cast<uint8_t>(x + y / 7);
            }
        auto rowsOf = [&](int channels) {
            Bytes out;
            for (size_t i = 0; i < gray.size(); ++i) {
                const uint8_t px[4] = {gray[i], gray[i], gray[i], alpha[i]};
                if (channels == 4) out.insert(out.end(), px, px + 4);
                if (channels == 2) out.insert(out.end(), {gray[i], alpha[i]});
                if (channels == 1) out.push_back(gray[i]);
            }
            return out;
        };
        for (int png : {4, 3, 2, 1}) {
            if (!opaque && (png == 1 || png == 3)) continue;
            for (bool rowByRow : {false, true}) {
                SCOPED_TRACE(std::string(opaque ? "opaque" : "translucent") + ", a PNG of " +
                             std::to_string(png) + " channels" +
                             (rowByRow ? ", a row at a time" : ", at once"));
                auto written = [&](int rowChannels) {
                    const fs::path out = dir / ("gray" + std::to_string(rowChannels) + ".png");
                    qvl::PngWriteOptions options;
                    options.rowChannels = rowChannels;
                    qvl::PngWriter w(out, width, height, png, options);
                    const Bytes rows = rowsOf(rowChannels);
                    const size_t n = size_t{width} * static_cast<size_t>(rowChannels);
                    if (rowByRow) {
                        for (uint32_t y = 0; y < height; ++y) w.writeRow({rows.data() + y * n, n});
                    } else {
                        w.writeRows(rows);
                    }
                    w.finish();
                    return readBytes(out);
                };
                const Bytes fromRgba = written(4);
                EXPECT_TRUE(written(2) == fromRgba);
                if (opaque) {
                    EXPECT_TRUE(written(1) == fromRgba);
                }
            }
        }
    }
}

// Rows held in memory and handed to writeEachRow make the file writeRow of
// each makes, under every thread count.
TEST(PngWriterFiles, RowsWrittenEachInPlaceAreWhatARowAtATimeWrites) {
    for (const pngcases::Case& c : pngcases::cases()) {
        if (c.how != pngcases::HandOver::Row) continue;
        for (int threads : kThreadCounts) {
            const Bytes rows = readBytes(writtenWith(threads) / (std::string(c.name) + ".png"));
            ASSERT_FALSE(rows.empty()) << c.name;
            EXPECT_TRUE(readBytes(writtenWith(threads) / (std::string(c.name) + "-each.png")) == rows)
                << c.name << " with " << threads << " threads";
        }
    }
}

// --- Memory ------------------------------------------------------------------

// The most reserved while writing `height` rows of 1 KiB a row at a time.
uint64_t peakReservedFor(uint32_t height, const fs::path& path) {
    qvl::Budget budget(qvl::Limits{}, 0, "test");
    qvl::PngWriteOptions options;
    options.compression = qvl::PngCompression::Fast;
    options.budget = &budget;
    qvl::PngWriter w(path, 256, height, 4, options);
    Bytes row(1024);
    uint32_t noise = 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            noise = noise * 1103515245u + 12345u;
            row[i] = static_cast<uint8_t>(i / 8 + y / 4 + (noise >> 28));
        }
        w.writeRow(row);
    }
    w.finish();
    EXPECT_EQ(budget.reserved(), 0u);  // all given back
    return budget.peakReserved();
}

TEST(PngWriterMemory, WhatIsInFlightDoesNotGrowWithTheImage) {
    const fs::path dir = freshDir();
    // Enough rows to fill the window of bands several times over, then four
    // times as many. When the workers give back their copies varies from
    // run to run, so the peaks do too; rows kept for longer than their
    // band's encoding would make the second about four times the first.
    const uint32_t height = (2 * qvl::threadCount() + 20) * 1024;
    const uint64_t small = peakReservedFor(height, dir / "small.png");
    const uint64_t large = peakReservedFor(4 * height, dir / "large.png");
    EXPECT_GT(small, 0u);
    EXPECT_LT(large, 2 * small) << "rows: " << height << " and " << 4 * height;
    EXPECT_LT(large, uint64_t{4} * height * 1024 / 4);
}

// --- Failures ----------------------------------------------------------------

TEST(PngWriterFailures, AFillThatThrowsEndsTheWriteAndLeavesNoFile) {
    const fs::path dir = freshDir();
    const fs::path path = dir / "out.png";
    const std::string message = errorOf([&] {
        qvl::PngWriter w(path, 500, 20000, 3);
        w.writeRows(20000, [](uint32_t y, std::span<uint8_t> row) {
            if (y == 12345) throw qvl::Error("doc.qvl: row 12345 cannot be read");
            std::fill(row.begin(), row.end(), static_cast<uint8_t>(y));
        });
        w.finish();
    });
    EXPECT_EQ(message, "doc.qvl: row 12345 cannot be read");
    EXPECT_TRUE(fs::is_empty(dir)) << "a file was left behind";
}

TEST(PngWriterFailures, RowsOutOfPlaceAreRefused) {
    const fs::path dir = freshDir();
    const std::string out = (dir / "o.png").string();
    const Bytes row(30);  // 10 RGB pixels
    struct Case {
        const char* what;
        std::function<void(qvl::PngWriter&)> steps;
        std::string says;
    } cases[] = {
        {"a row of the wrong size", [&](qvl::PngWriter& w) { w.writeRow(Bytes(29)); },
         out + ": PNG row out of place"},
        {"a row after the last",
         [&](qvl::PngWriter& w) {
             for (int k = 0; k < 4; ++k) w.writeRow(row);
         },
         out + ": PNG row out of place"},
        {"held rows past the last",
         [&](qvl::PngWriter& w) {
             w.writeRow(row);
             w.writeRows(Bytes(90));
         },
         out + ": PNG rows out of place"},
        {"held rows shorter than they say", [&](qvl::PngWriter& w) { w.writeRows(Bytes(59), 2, 30); },
         out + ": PNG rows out of place"},
        {"the end before the last row",
         [&](qvl::PngWriter& w) {
             w.writeRow(row);
             w.finish();
         },
         out + ": PNG ended before its last row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] {
                      qvl::PngWriter w(out, 10, 3, 3);
                      c.steps(w);
                  }),
                  c.says);
        EXPECT_FALSE(fs::exists(out));
    }
}

// --- The strategy trial --------------------------------------------------------

// What libspng's encoder makes of the same rows with its defaults: zlib level
// 6, Z_FILTERED, the adaptive choice of filters.
uint64_t libspngSize(const Bytes& pixels, uint32_t width, uint32_t height) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{width, height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    uint64_t size = 0;
    if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t bytes = 0;
        int error = 0;
        void* png = spng_get_png_buffer(ctx, &bytes, &error);
        if (png != nullptr) size = bytes;
        std::free(png);
    }
    spng_ctx_free(ctx);
    return size;
}

// Pictures whose first rows say little of the rest: smooth ramps above,
// where run-length matching is as good as any, and a fine repeating texture
// with noise below, which run-length matching leaves nearly twice as large.
// Handed over at once, the trial sees the whole picture; a row at a time, it
// sees the rows as they arrive and chooses again further down. The default
// comes within 1 % of libspng's file at once and stays near it a row at a
// time (and the same file by writeEachRow); fast, default and best are
// ordered in size either way.
TEST(PngWriterTrial, SamplesThePictureBelowItsFirstRows) {
    const fs::path dir = freshDir();
    const uint32_t width = 1000, height = 4000;
    const size_t rowBytes = size_t{width} * 3;
    struct Picture {
        const char* name;
        uint32_t rampRows;  // the rows of ramps on top
    };
    const Picture pictures[] = {{"ramps above a quarter", 1000}, {"ramps above half", 2000}};
    for (const Picture& p : pictures) {
        Bytes pixels(rowBytes * height);
        std::mt19937 random(7);
        Bytes tile(3 * 37);
        for (uint8_t& v : tile) v = static_cast<uint8_t>(random());
        for (uint32_t y = 0; y < height; ++y)
            for (size_t i = 0; i < rowBytes; ++i)
                pixels[y * rowBytes + i] = y < p.rampRows
                                               ? static_cast<uint8_t>(i / 3 + y / 16)
                                               : static_cast<uint8_t>(tile[(i + 3 * (y % 5)) % tile.size()] +
                                                                      (random() % 16 == 0 ? 1 : 0));
        const uint64_t reference = libspngSize(pixels, width, height);
        ASSERT_GT(reference, 0u);
        for (bool rowByRow : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (rowByRow ? ", a row at a time" : ", at once"));
            uint64_t size[3] = {};
            const qvl::PngCompression levels[3] = {qvl::PngCompression::Fast, qvl::PngCompression::Default,
                                                   qvl::PngCompression::Best};
            for (int k = 0; k < 3; ++k) {
                const fs::path out = dir / "trial.png";
                qvl::PngWriteOptions options;
                options.compression = levels[k];
                qvl::PngWriter w(out, width, height, 3, options);
                if (rowByRow) {
                    for (uint32_t y = 0; y < height; ++y)
                        w.writeRow({pixels.data() + y * rowBytes, rowBytes});
                } else {
                    w.writeRows(pixels);
                }
                w.finish();
                size[k] = fs::file_size(out);
                EXPECT_TRUE(qvl::readPng(out).pixels == pixels);
                if (!rowByRow) continue;
                // The strategy changes at the checks further down: writeEachRow,
                // which samples them ahead, changes it at the same bands.
                const fs::path each = dir / "each.png";
                qvl::PngWriter e(each, width, height, 3, options);
                e.writeEachRow(pixels, height, rowBytes);
                e.finish();
                EXPECT_TRUE(readBytes(each) == readBytes(out)) << "writeEachRow makes another file";
            }
            std::printf("%s%s: libspng %llu, fast %.3f, default %.3f, best %.3f\n", p.name,
                        rowByRow ? ", a row at a time" : ", at once", (unsigned long long)reference,
                        double(size[0]) / double(reference), double(size[1]) / double(reference),
                        double(size[2]) / double(reference));
            EXPECT_LE(double(size[1]), (rowByRow ? 1.10 : 1.01) * double(reference));
            EXPECT_LE(size[2], size[1]);
            EXPECT_LE(size[1], size[0]);
        }
    }
}

}  // namespace
