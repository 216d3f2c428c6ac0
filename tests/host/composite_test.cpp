// The composite's ways of working (the walk from the bottom into caller
// memory, the kept layers and the canvas handed out as rows, the reduced
// picture) against each other and against the exact composite, on documents
// whose layers begin and end at the edges between bands and between the
// workers' shares, with bands and shares made small. ctest runs these with
// 1, 2, 3 and 7 threads (QVL_THREADS).
#include "host/compose/Composite.h"

#include <cstring>
#include <random>
#include <thread>

#include "HostTestSupport.h"
#include "format/Format.h"
#include "host/compose/Blend.h"
#include "host/read/Stream.h"

namespace {

using namespace hosttest;
using Keep = qvl::FlattenOptions::Keep;

// On a 40 x 12 canvas in bands of 3 rows ([9, 12), [6, 9), [3, 6), [0, 3)
// from the bottom): layers that fill one band exactly, two bands, cross
// band edges, reach past the top, the bottom and the sides, and one row.
qvl::DocumentPlan bandEdgeDocument() {
    return documentOf(40, 12,
                      {{24, 0, 0, 40, 12, 100, false},
                       {24, 3, 3, 20, 3, 70, true},
                       {8, -5, 6, 30, 6, 55, true},
                       {24, 10, 2, 25, 5, 90, false},
                       {24, 20, -4, 30, 8, 100, true},
                       {8, 35, 9, 10, 8, 40, false},
                       {24, 5, 11, 10, 1, 100, true}});
}

// 32 layers, the most a document has, of every kind and at every offset.
qvl::DocumentPlan thirtyTwoLayers() {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 37;
    doc.canvasHeight = 29;
    for (int i = 0; i < 32; ++i) {
        qvl::LayerPlan l =
            patternLayer(i % 3 == 0 ? 8 : 24, 5 + i % 13 * 3, 3 + i % 11 * 3, i + 1, i % 4 != 1);
        l.left = i % 9 * 5 - 6;
        l.top = i % 7 * 5 - 4;
        l.opacityPercent = i % 5 == 0 ? 1 : 100 - i * 2;
        doc.layers.push_back(l);
    }
    return doc;
}

// Flattened into caller memory (the walk from the bottom).
Bytes walked(const qvl::Source& source, const qvl::FlattenOptions& options) {
    qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
    qvl::Flattener flat(builtModule(), source, budget, options);
    const size_t rowBytes = size_t{flat.width()} * static_cast<size_t>(options.channels);
    Bytes out(rowBytes * flat.height());
    flat.into(out.data(), rowBytes);
    return out;
}

// Flattened as rows, which must come top-down, each once, on this thread.
Bytes handedOut(const qvl::Source& source, qvl::FlattenOptions options, Keep keep) {
    options.keep = keep;
    qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
    qvl::Flattener flat(builtModule(), source, budget, options);
    Bytes out;
    uint32_t next = 0;
    const auto caller = std::this_thread::get_id();
    flat.rows([&](uint32_t y, std::span<const uint8_t> row) {
        EXPECT_EQ(y, next++);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(row.size(), size_t{flat.width()} * static_cast<size_t>(options.channels));
        out.insert(out.end(), row.begin(), row.end());
    });
    EXPECT_EQ(next, flat.height());
    return out;
}

TEST(Composite, EveryWayGivesTheSamePictureAcrossBandAndShareEdges) {
    struct Case {
        const char* what;
        qvl::DocumentPlan doc;
        uint32_t bandRows, sharePixels;
    } cases[] = {
        {"bands of 3 rows, layers on their edges", bandEdgeDocument(), 3, 1},
        {"bands of 1 row", bandEdgeDocument(), 1, 1},
        {"bands of 2 rows", bandEdgeDocument(), 2, 7},
        {"bands of 5 rows, the top one short", bandEdgeDocument(), 5, 1},
        {"one band for the whole canvas", bandEdgeDocument(), 64, 1},
        {"sizes as chosen", bandEdgeDocument(), 0, 0},
        {"a canvas of one row",
         documentOf(
             50, 1,
             {{24, -3, -2, 20, 5, 80, true}, {8, 10, 0, 45, 1, 100, false}, {24, 30, 0, 30, 3, 60, true}}),
         1, 1},
        {"a canvas of one column",
         documentOf(
             1, 40,
             {{24, 0, -5, 1, 30, 100, false}, {8, -2, 10, 4, 30, 50, true}, {24, 0, 39, 1, 9, 70, true}}),
         3, 1},
        {"32 layers", thirtyTwoLayers(), 4, 1},
        {"wide rows split among the workers",
         documentOf(
             1300, 4,
             {{24, 0, 0, 1300, 4, 100, true}, {8, 517, 1, 700, 2, 45, true}, {24, -9, 0, 1024, 4, 1, false}}),
         1, 1},
        {"chosen sizes on wide rows",
         documentOf(1300, 70, {{24, 0, 0, 1300, 70, 100, false}, {8, 517, 1, 700, 69, 45, true}}), 0, 0},
        // A reader's band is about 64 KiB a plane: 32 rows of these layers,
        // so that the walk's rings of them wrap, and the rows below the
        // canvas pass through them first.
        {"layers taller than their readers' bands",
         documentOf(2000, 150,
                    {{24, 0, 0, 2000, 150, 100, true},
                     {8, -30, 20, 2100, 220, 60, true},
                     {24, 700, -40, 900, 300, 80, false}}),
         3, 1},
    };
    const int bg[3] = {20, 200, 90};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(c.doc), "edges.qvl");
        const uint32_t W = c.doc.canvasWidth, H = c.doc.canvasHeight;
        for (bool background : {false, true}) {
            SCOPED_TRACE(background ? "on a background" : "transparent");
            qvl::FlattenOptions options;
            options.bandRows = c.bandRows;
            options.sharePixels = c.sharePixels;
            if (background) options.background = qvl::Rgb{20, 200, 90};
            const Bytes picture = walked(source, options);
            EXPECT_LE(maxDifference(picture, referenceComposite(c.doc, background ? bg : nullptr)), 1);
            EXPECT_EQ(handedOut(source, options, Keep::Layers), picture);
            EXPECT_EQ(handedOut(source, options, Keep::Canvas), picture);
            const std::pair<uint32_t, uint32_t> sizes[] = {
                {1, 1}, {W / 3 + 1, H / 2 + 1}, {W, H > 1 ? H - 1 : 1}};
            for (auto [w, h] : sizes) {
                if (w == W && h == H) continue;
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
                qvl::FlattenOptions reduced = options;
                reduced.width = w;
                reduced.height = h;
                const Bytes expect = reduceIndependently(picture, W, H, w, h);
                EXPECT_EQ(walked(source, reduced), expect);
                EXPECT_EQ(handedOut(source, reduced, Keep::Smaller), expect);
            }
        }
    }
}

// A gray document's picture made in gray + alpha (or gray alone, when it is
// opaque) is its RGBA picture's red and alpha, byte for byte, in every way
// of working, at full and reduced size, on a background or none, across
// band and share edges.
TEST(Composite, AGrayPictureInFewerChannelsIsItsRgbaPicturesRedAndAlpha) {
    auto gray = [](qvl::DocumentPlan doc) {
        doc.depth = 8;
        for (qvl::LayerPlan& l : doc.layers) {
            if (l.bitCount == 8) continue;
            const qvl::LayerPlan g =
                patternLayer(8, l.width, l.height, l.width + l.height, l.mask.has_value());
            l.bitCount = 8;
            l.pixels = g.pixels;
        }
        return doc;
    };
    // Only what a picture of `channels` keeps of RGBA pixels.
    auto kept = [](const Bytes& rgba, int channels) {
        Bytes out;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            out.push_back(rgba[i]);
            if (channels == 2) out.push_back(rgba[i + 3]);
        }
        return out;
    };
    struct Case {
        const char* what;
        qvl::DocumentPlan doc;
        uint32_t bandRows, sharePixels;
        bool opaque;  // without a background too
    } cases[] = {
        {"layers on band edges", gray(bandEdgeDocument()), 3, 1, true},
        {"translucent at the bottom",
         documentOf(
             40, 12,
             {{8, 0, 0, 40, 12, 80, false}, {8, -5, 6, 30, 6, 55, true}, {8, 20, -4, 30, 8, 100, true}}),
         2, 7, false},
        {"32 layers", gray(thirtyTwoLayers()), 4, 1, false},
        {"wide rows split among the workers",
         gray(documentOf(
             1300, 5,
             {{8, 0, 0, 1300, 5, 100, true}, {8, 517, 1, 700, 2, 45, true}, {8, -9, 0, 1024, 4, 1, false}})),
         1, 1, false},
        {"sizes as chosen",
         gray(documentOf(1300, 70, {{8, 0, 0, 1300, 70, 100, false}, {8, 517, 1, 700, 69, 45, true}})), 0, 0,
         true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.doc.depth = 8;
        const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(c.doc), "gray.qvl");
        const uint32_t W = c.doc.canvasWidth, H = c.doc.canvasHeight;
        for (bool background : {false, true}) {
            SCOPED_TRACE(background ? "on a background" : "transparent");
            qvl::FlattenOptions options;
            options.bandRows = c.bandRows;
            options.sharePixels = c.sharePixels;
            if (background) options.background = qvl::Rgb{90, 90, 90};
            const Bytes rgba = walked(source, options);
            const std::pair<uint32_t, uint32_t> sizes[] = {
                {W, H}, {1, 1}, {W / 3 + 1, H / 2 + 1}, {W, H - 1}};
            for (int channels : {2, 1}) {
                if (channels == 1 && !background && !c.opaque) continue;
                SCOPED_TRACE(std::to_string(channels) + " channels");
                qvl::FlattenOptions fewer = options;
                fewer.channels = channels;
                for (auto [w, h] : sizes) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
                    qvl::FlattenOptions sized = fewer, asRgba = options;
                    sized.width = asRgba.width = w;
                    sized.height = asRgba.height = h;
                    const Bytes expect = kept(w == W && h == H ? rgba : walked(source, asRgba), channels);
                    EXPECT_EQ(walked(source, sized), expect);
                    for (Keep keep : {Keep::Layers, Keep::Canvas, Keep::Smaller})
                        EXPECT_EQ(handedOut(source, sized, keep), expect);
                }
            }
        }
        // A translucent background, put under the finished pixels.
        qvl::StreamPtr stream = source.open();
        qvl::Document doc(builtModule(), *stream);
        qvl::DescribeOptions described;
        described.background = qvl::Rgba{120, 120, 120, 100};
        const qvl::DocumentDescription description(builtModule(), source, doc, described);
        for (auto size : {std::pair<uint32_t, uint32_t>{W, H}, {W / 2 + 1, H / 3 + 1}})
            for (bool rows : {false, true}) {
                // Named copies: clang 14 cannot capture structured bindings.
                const uint32_t w = size.first, h = size.second;
                SCOPED_TRACE(std::string(rows ? "rows " : "into ") + std::to_string(w) + "x" +
                             std::to_string(h));
                auto render = [&](int channels) {
                    qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
                    qvl::RenderOptions options;
                    options.width = w;
                    options.height = h;
                    options.channels = channels;
                    options.bandRows = c.bandRows;
                    qvl::Render r(description, budget, options);
                    const size_t rowBytes = size_t{w} * static_cast<size_t>(channels);
                    Bytes out(rowBytes * h);
                    if (rows) {
                        r.rows([&](uint32_t y, std::span<const uint8_t> row) {
                            ASSERT_EQ(row.size(), rowBytes);
                            std::copy(row.begin(), row.end(), out.begin() + std::ptrdiff_t(y * rowBytes));
                        });
                    } else {
                        r.into(out.data(), rowBytes);
                    }
                    return out;
                };
                EXPECT_EQ(render(2), kept(render(4), 2));
            }
    }
}

// Fewer channels than the picture needs are refused: gray + alpha of a
// colour document, gray alone of a gray one that is not opaque.
TEST(Composite, ARenderInFewerChannelsThanThePictureNeedsIsRefused) {
    qvl::DocumentPlan grayDoc = documentOf(20, 10, {{8, 0, 0, 20, 10, 70, true}});
    grayDoc.depth = 8;
    const qvl::DocumentPlan colour = documentOf(20, 10, {{24, 0, 0, 20, 10, 100, false}});
    struct Case {
        const qvl::DocumentPlan* doc;
        int channels;
    } cases[] = {{&colour, 2}, {&colour, 1}, {&grayDoc, 1}, {&grayDoc, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(*c.doc), "refused.qvl");
        qvl::FlattenOptions options;
        options.channels = c.channels;
        qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
        EXPECT_THROW(qvl::Flattener(builtModule(), source, budget, options), std::invalid_argument);
    }
}

// Every column of every layer alike, row by row: every pixel of a row must
// come out alike, whether the vector code or the code that finishes a run
// computes it, wherever a tile or a worker's share begins. 32 layers of
// faint coverage let a difference in the last bit of the arithmetic reach
// the rounding in many rows.
TEST(Composite, APixelComesOutTheSameWhereverItLiesInARow) {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 41;
    doc.canvasHeight = 1500;
    for (int i = 0; i < 32; ++i) {
        qvl::LayerPlan l;
        l.bitCount = i % 4 == 0 ? 8 : 24;
        l.width = 41;
        l.height = 1500;
        l.opacityPercent = 30 + i * 2;
        const int n = l.bitCount == 24 ? 3 : 1;
        Bytes mask;
        for (int32_t y = 0; y < l.height; ++y)
            for (int32_t x = 0; x < l.width; ++x) {
                for (int c = 0; c < n; ++c)
                    l.pixels.push_back(static_cast<uint8_t>(y * 7 + i * 31 + c * 101 + y * y % 13));
                mask.push_back(static_cast<uint8_t>(y * 3 + i * 17));
            }
        if (i % 3 != 2) l.mask = mask;
        doc.layers.push_back(std::move(l));
    }
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(doc), "columns.qvl");
    qvl::FlattenOptions options;
    options.bandRows = 7;
    options.sharePixels = 1;
    for (const Bytes& picture : {walked(source, options), handedOut(source, options, Keep::Layers)})
        for (size_t y = 0; y < doc.canvasHeight; ++y)
            for (size_t x = 1; x < doc.canvasWidth; ++x)
                ASSERT_EQ(std::memcmp(&picture[4 * (y * 41 + x)], &picture[4 * y * 41], 4), 0)
                    << "row " << y << " column " << x;
}

// The processor's copies of the blend (AVX2 beside SSE2 where it has both)
// must give the same bytes: 32 pieces of every kind, beginning and ending
// anywhere in a tile and in a vector, over a background and none, in every
// layout; spans that begin and end anywhere too.
TEST(Composite, EveryCopyOfTheBlendGivesTheSameBytes) {
    namespace c = qvl::composite;
    const std::vector<int> copies = c::composeCopies();
    ASSERT_FALSE(copies.empty());
    std::mt19937 random(7);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    constexpr int kWidth = 1300;
    for (int round = 0; round < 60; ++round) {
        const bool gray = round % 3 != 0;  // gray pieces, for the gray layouts
        std::vector<c::Blend> blends(32);
        std::vector<Bytes> planes(32 * 4);
        c::RowPieces pieces;
        for (size_t i = 0; i < blends.size(); ++i) {
            c::Blend& b = blends[i];
            b.masked = below(3) != 0;
            b.gray = gray || below(2) == 0;
            const int opacity = below(5) == 0 ? 255 : below(256);
            b.opaque = !b.masked && opacity == 255;
            b.coverage =
                b.masked ? static_cast<float>(opacity) / 65025.0f : static_cast<float>(opacity) / 255.0f;
            const int64_t x0 = below(kWidth), x1 = std::min<int64_t>(kWidth, x0 + 1 + below(kWidth));
            std::array<const uint8_t*, 4> p{};
            for (size_t k = 0; k < 4; ++k) {
                Bytes& plane = planes[4 * i + k];
                plane.resize(static_cast<size_t>(x1 - x0));
                for (uint8_t& v : plane)
                    v = static_cast<uint8_t>(below(4) == 0 ? 255 * below(2) : below(256));
                p[k] = plane.data();
            }
            pieces.add(c::pieceOf(b, p.data(), b.gray ? 1 + b.masked : 3 + b.masked, x0, x1));
        }
        const int64_t a = below(kWidth), b = std::min<int64_t>(kWidth, a + 1 + below(kWidth));
        const std::optional<qvl::Rgb> background =
            round % 2 == 0 ? std::nullopt : std::optional<qvl::Rgb>(qvl::Rgb{90, 90, 90});
        for (int channels : gray ? std::vector<int>{4, 2} : std::vector<int>{4}) {
            Bytes first;
            for (int lanes : copies) {
                Bytes out(static_cast<size_t>(b - a) * static_cast<size_t>(channels));
                c::composeSpanIn(lanes, pieces.all(), a, b, background, out.data(), channels);
                if (first.empty()) first = out;
                ASSERT_EQ(out, first)
                    << "round " << round << ", " << lanes << " lanes, " << channels << " channels";
            }
        }
    }
}

// Premultiplied 8- or 16-bit integers would round the colour of such pixels
// away; the layer's colour must come back whole, whatever little covers it.
TEST(Composite, ALayerOfOnePercentKeepsItsColour) {
    const qvl::DocumentPlan doc = documentOf(64, 4, {{24, 0, 0, 64, 4, 1, false}});
    qvl::DocumentPlan masked = documentOf(64, 4, {{24, 0, 0, 64, 4, 1, true}});
    Bytes& mask = *masked.layers[0].mask;
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(i % 64 == 0 ? 0 : i % 256);
    for (const qvl::DocumentPlan* plan : {&doc, static_cast<const qvl::DocumentPlan*>(&masked)}) {
        const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(*plan), "faint.qvl");
        const Bytes picture = walked(source, {});
        const qvl::LayerPlan& l = plan->layers[0];
        for (size_t i = 0; i < picture.size() / 4; ++i) {
            const bool covered = !l.mask || (*l.mask)[i] != 0;
            for (size_t c = 0; c < 3; ++c)
                ASSERT_EQ(picture[4 * i + c], covered ? l.pixels[3 * i + c] : 0)
                    << "pixel " << i << " channel " << c;
        }
        EXPECT_LE(maxDifference(picture, referenceComposite(*plan, nullptr)), 1);
    }
    // Two faint layers over each other: their mix, within 1 of exact.
    qvl::DocumentPlan two = documentOf(64, 4, {{24, 0, 0, 64, 4, 1, true}, {8, 7, 1, 50, 3, 1, true}});
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(two), "faint.qvl");
    EXPECT_LE(maxDifference(walked(source, {}), referenceComposite(two, nullptr)), 1);
}

// Layers 1 and 2, on the same rows, both have run streams that the file
// cuts short: layer 1's mask block is the file's last, its run stream one
// literal run whose bytes hold layer 2's mask block and its short run stream.
// Whatever the threads and whichever way works, the failure named is layer
// 1's, the first a single thread meets.
TEST(Composite, DamageIsReportedAsOneThreadMeetsIt) {
    qvl::DocumentPlan plan = documentOf(
        30, 20, {{24, 0, 0, 30, 20, 100, false}, {24, 2, 3, 20, 12, 60, true}, {8, 5, 3, 20, 12, 80, true}});
    Bytes bytes = qvl::encodeDocument(plan);
    auto locator = [&](int layer, int field) {
        return static_cast<size_t>(qvl::kLocatorsOffset + layer * qvl::kLocatorSize + field);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    // A mask block head for a 20 x 12 mask: 6 bytes, the mask header, the
    // preamble's counts all 0.
    auto maskHead = [] {
        Bytes head(36, 0);
        for (int k = 0; k < 4; ++k) head[6 + 4 + size_t(k)] = uint8_t(20u >> (8 * k));
        for (int k = 0; k < 4; ++k) head[6 + 8 + size_t(k)] = uint8_t(12u >> (8 * k));
        return head;
    };
    const uint32_t mask1 = static_cast<uint32_t>(bytes.size());
    Bytes block1 = maskHead();
    Bytes literal = maskHead();              // layer 2's block, inside layer 1's runs
    literal.insert(literal.end(), {0, 60});  // layer 2: 60 literal bytes of the 240 it needs
    literal.insert(literal.end(), 60, uint8_t{77});
    literal.insert(literal.end(), {0, 0});                      // then an empty run, and the file ends
    block1.insert(block1.end(), {0, uint8_t(literal.size())});  // layer 1: one literal run of those bytes
    block1.insert(block1.end(), literal.begin(), literal.end());
    bytes.insert(bytes.end(), block1.begin(), block1.end());
    put32(locator(1, qvl::kLocatorMaskOffset), mask1);
    put32(locator(2, qvl::kLocatorMaskOffset), mask1 + 36 + 2);
    const qvl::Source source = qvl::Source::memory(bytes, "bad.qvl");
    const std::string says =
        "bad.qvl: damaged document: layer 1: its mask's run stream ends early, at byte " +
        std::to_string(bytes.size()) + ", before its last mask row";
    for (uint32_t bandRows : {0u, 1u, 3u}) {
        SCOPED_TRACE("bands of " + std::to_string(bandRows));
        qvl::FlattenOptions options;
        options.bandRows = bandRows;
        options.sharePixels = 1;
        EXPECT_EQ(errorOf([&] { walked(source, options); }), says);
        for (Keep keep : {Keep::Layers, Keep::Canvas}) {
            options.keep = keep;
            qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
            qvl::Flattener flat(builtModule(), source, budget, options);
            EXPECT_EQ(errorOf([&] { flat.rows([](uint32_t, std::span<const uint8_t>) {}); }), says);
        }
        qvl::FlattenOptions reduced = options;
        reduced.width = 7;
        reduced.height = 5;
        EXPECT_EQ(errorOf([&] { walked(source, reduced); }), says);
    }
}

// A tall layer whose run stream the file cuts short: a reduced picture's
// workers that begin their pieces mid-layer (through the mask's index) meet
// the fault where the runs end, and the message is still the one a read of
// the whole layer gives, as at full size.
TEST(Composite, APieceThatBeginsMidLayerReportsDamageAsAWholeRead) {
    const qvl::DocumentPlan plan =
        documentOf(40, 600, {{24, 0, 0, 40, 600, 100, false}, {8, 3, 0, 30, 600, 70, true}});
    Bytes bytes = qvl::encodeDocument(plan);
    bytes.resize(bytes.size() - 40);  // the last mask's runs end early
    const qvl::Source source = qvl::Source::memory(bytes, "cut.qvl");
    const std::string says = errorOf([&] { walked(source, {}); });
    EXPECT_NE(says.find("layer 1: its mask's run stream ends early"), std::string::npos) << says;
    for (uint32_t bandRows : {0u, 1u, 5u}) {
        SCOPED_TRACE("bands of " + std::to_string(bandRows));
        qvl::FlattenOptions reduced;
        reduced.width = 9;
        reduced.height = 300;
        reduced.bandRows = bandRows;
        reduced.sharePixels = 1;
        EXPECT_EQ(errorOf([&] { walked(source, reduced); }), says);
    }
}

// A sink or a progress function that throws ends the job with its error;
// the workers stop and are waited for before the memory they fill goes.
TEST(Composite, ASinkOrProgressThatThrowsEndsTheJob) {
    const qvl::DocumentPlan plan = bandEdgeDocument();
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(plan), "edges.qvl");
    for (Keep keep : {Keep::Layers, Keep::Canvas}) {
        qvl::FlattenOptions options;
        options.keep = keep;
        options.bandRows = 1;
        options.sharePixels = 1;
        qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
        int rows = 0;
        EXPECT_EQ(errorOf([&] {
                      qvl::Flattener(builtModule(), source, budget, options)
                          .rows([&](uint32_t y, std::span<const uint8_t>) {
                              ++rows;
                              if (y == 4) throw qvl::Error("the sink is full");
                          });
                  }),
                  "the sink is full");
        EXPECT_EQ(rows, 5);
        EXPECT_EQ(budget.reserved(), 0u);
    }
    qvl::FlattenOptions options;
    options.bandRows = 1;
    Bytes out(size_t{plan.canvasWidth} * plan.canvasHeight * 4);
    qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
    qvl::Flattener flat(builtModule(), source, budget, options);
    EXPECT_EQ(errorOf([&] {
                  flat.into(out.data(), size_t{plan.canvasWidth} * 4, [](uint64_t done, uint64_t) {
                      if (done >= 3) throw qvl::Error("stopped");
                  });
              }),
              "stopped");
}

// Progress rises to its total, on the calling thread, for every way.
TEST(Composite, ProgressRisesToItsTotalOnTheCallingThread) {
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(bandEdgeDocument()), "edges.qvl");
    const auto caller = std::this_thread::get_id();
    struct Way {
        Keep keep;
        uint32_t width, height;
    } ways[] = {{Keep::Layers, 0, 0}, {Keep::Canvas, 0, 0}, {Keep::Smaller, 9, 4}};
    for (const Way& way : ways) {
        qvl::FlattenOptions options;
        options.keep = way.keep;
        options.width = way.width;
        options.height = way.height;
        options.bandRows = 2;
        qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
        qvl::Flattener flat(builtModule(), source, budget, options);
        uint64_t last = 0, lastTotal = 0;
        flat.rows([](uint32_t, std::span<const uint8_t>) {},
                  [&](uint64_t done, uint64_t total) {
                      EXPECT_EQ(std::this_thread::get_id(), caller);
                      EXPECT_GE(done, last);
                      EXPECT_LE(done, total);
                      last = done;
                      lastTotal = total;
                  });
        EXPECT_GT(lastTotal, 0u);
        EXPECT_EQ(last, lastTotal);
    }
}

}  // namespace
