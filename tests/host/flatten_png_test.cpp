// The PNGs that `qvl flatten` and `qvl export` write: the channels an opaque
// picture gets, the same file under every thread count with the composite's
// pixels (decoded by libspng and by Pillow), and each --compression's size
// against what libspng's own encoder makes of the same pixels.
#include <spng.h>

#include <cmath>
#include <cstdio>

#include "ChildRun.h"
#include "HostTestSupport.h"
#include "PngCheck.h"
#include "bench/BigDocument.h"
#include "host/png/Png.h"
#include "host/write/Writer.h"

namespace {

using namespace hosttest;

// Takes `args` by value so the tool's path can go in front of the caller's arguments; callers pass
// the subcommand first. Entries of `env` have the form NAME=value, as in QVL_THREADS=3.
ChildResult qvl(std::vector<std::string> args, const fs::path& dir,
                const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), QVL_TOOL_PATH);
    return runChild(args, dir, env);
}

// A layer of one colour (gray for 8 bits), `w` x `h` at left, top.
qvl::LayerPlan solidLayer(int bitCount, int32_t left, int32_t top, int32_t w, int32_t h, uint8_t value) {
    qvl::LayerPlan l;
    l.bitCount = bitCount;
    l.left = left;
    l.top = top;
    l.width = w;
    l.height = h;
    // One byte per pixel for 8 bits, three for 24, with no padding between rows.
    l.pixels.assign(size_t(w) * size_t(h) * (bitCount == 24 ? 3 : 1), value);
    // Halving the middle channel keeps a 24-bit layer from being gray: a value of 200 gives pixels
    // of 200, 100, 200. Without it a picture of such layers could pass for gray, and the cases
    // that expect three channels would not test colour. For 8 bits the condition is false at once
    // and the loop does nothing.
    for (size_t i = 0; bitCount == 24 && i < l.pixels.size(); i += 3) l.pixels[i + 1] = uint8_t(value / 2);
    return l;
}

// Like a photograph: broad smooth shapes and a little noise in every pixel.
qvl::LayerPlan photoLayer(int32_t w, int32_t h, int seed) {
    qvl::LayerPlan l;
    l.width = w;
    l.height = h;
    // The noise depends on the seed alone, so a layer has the same pixels on every run and the
    // sizes compared below are repeatable. The arithmetic is unsigned, so its overflow wraps as
    // intended.
    uint32_t noise = 12345u + uint32_t(seed);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1103515245u + 12345u;
                // The terms stay between 120 - 60 - 30 - 4 = 26 and 120 + 60 + 30 + 4 = 214, so
                // the clamp below is only a guard. Adding `c` shifts the wave by a radian per
                // channel, which makes the channels differ, and the seed changes the wave's width.
                // The noise is taken from bit 16 upwards because the low bits of such a generator
                // repeat after short periods.
                const double v = 120 + 60 * std::sin(x / (37.0 + seed) + c) * std::cos(y / 23.0) +
                                 30 * std::sin((x + 2 * y) / 71.0) + double((noise >> 16) % 9) - 4;
                l.pixels.push_back(uint8_t(std::clamp(v, 0.0, 255.0)));
            }
    return l;
}

// Like a drawing: flat areas, hard edges, a few colours.
qvl::LayerPlan flatLayer(int32_t w, int32_t h) {
    qvl::LayerPlan l;
    l.width = w;
    l.height = h;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Cells of 90 x 70 pixels, of which every third along a row or a column is a box. The
            // division is on integers: (0, 0) gives 0 and is in a box, (95, 10) gives 1 and is
            // not.
            const bool box = (x / 90 + y / 70) % 3 == 0;
            // A disc about the middle with a third of the height as its radius, compared as
            // squares to stay in integers: for 1200 x 900 the centre is (600, 450) and the radius
            // 300.
            const bool disc = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < (h / 3) * (h / 3);
            const bool stripe = x % 40 < 4;
            // The disc wins over the box in red, the stripe over the box in green, and blue
            // depends on the disc alone. The overlaps therefore give seven colours in all, three
            // inside the disc and four outside it.
            const uint8_t rgb[3] = {uint8_t(disc  ? 230
                                            : box ? 30
                                                  : 250),
                                    uint8_t(stripe ? 0
                                            : box  ? 90
                                                   : 250),
                                    uint8_t(disc ? 20 : 250)};
            l.pixels.insert(l.pixels.end(), rgb, rgb + 3);
        }
    return l;
}

Bytes softMask(int32_t w, int32_t h) {
    // A diagonal ramp from 0 at the top left to 255 at the bottom right. For 500 x 700 the divisor
    // is 1198, so x + y = 599 gives 127 and the last pixel exactly 255. The lower bound of 1
    // avoids a division by zero for a mask of one pixel.
    Bytes m;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            m.push_back(uint8_t(std::min(255, (x + y) * 255 / std::max(1, w + h - 2))));
    return m;
}

// The picture with its channels narrowed as flatten narrows them: RGB, or
// gray (the red of a picture whose red, green and blue agree).
Bytes narrowed(const Bytes& rgba, int channels) {
    // Copies the first `channels` bytes of every four and drops the rest. Nothing is lost only if
    // the alpha is 255 and, for one channel, the three colours agree, so the caller checks both
    // before it compares.
    Bytes out;
    for (size_t i = 0; i < rgba.size(); i += 4)
        for (int c = 0; c < channels; ++c) out.push_back(rgba[i + size_t(c)]);
    return out;
}

// Runs flatten twice per case, as given and with --alpha, and holds the first file against the
// second. This tests the choice of channels and that narrowing loses nothing; the composite itself
// is compared with a reference in the next test.
TEST(FlattenPng, OpaquePicturesAreWrittenWithoutAlpha) {
    const fs::path dir = freshDir();
    // The lower layer decides whether the canvas is covered: a `coverLeft` of 1 leaves column 0
    // clear. The small masked layer above it can neither fill such a gap nor make a covered pixel
    // less opaque.
    auto doc24 = [](int coverOpacity, bool coverMask, int32_t coverLeft) {
        qvl::DocumentPlan d;
        d.canvasWidth = 40;
        d.canvasHeight = 30;
        d.layers.push_back(solidLayer(24, coverLeft, 0, 40, 30, 200));
        d.layers[0].opacityPercent = coverOpacity;
        // A mask of nothing but 255 leaves the pixels opaque, yet the table expects four channels
        // at full size and three once reduced. So at full size the mere presence of a mask keeps
        // the alpha, while a reduced picture is judged by its pixels.
        if (coverMask) d.layers[0].mask = Bytes(40 * 30, 255);
        d.layers.push_back(patternLayer(24, 20, 10, 3, true));
        d.layers[1].left = 5;
        d.layers[1].top = 7;
        d.layers[1].opacityPercent = 70;
        return d;
    };
    qvl::DocumentPlan gray;  // an 8-bit document of gray layers
    gray.depth = 8;
    gray.canvasWidth = 33;
    gray.canvasHeight = 21;
    gray.layers = {solidLayer(8, -2, -3, 40, 30, 90), patternLayer(8, 12, 9, 5, true)};
    gray.layers[1].left = 3;
    qvl::DocumentPlan grayPartial = gray;  // the same, the lower layer not reaching the right edge
    // At left -2 a width of 20 reaches only columns 0 to 17 of 33, so the rest stays transparent.
    grayPartial.layers[0].width = 20;
    // The pixel count must follow the new width. Cutting off the tail does not skew the rows,
    // because this layer has one value throughout.
    grayPartial.layers[0].pixels.resize(20 * 30);
    qvl::DocumentPlan grayWithColour = gray;  // the same, one layer in colour
    grayWithColour.layers.push_back(patternLayer(24, 4, 4, 6, false));

    // The two background cases #7F7F7F and #7F7F80 differ by one step of blue, which is enough to
    // turn one channel into three.
    struct Case {
        const char* what;
        qvl::DocumentPlan doc;
        // Appended after the output path.
        std::vector<std::string> args;
        // Channels expected in the first file; the comparison file must have four whatever the
        // case.
        int channels;
    } cases[] = {
        {"a layer covering the canvas", doc24(100, false, 0), {}, 3},
        {"the same, reduced", doc24(100, false, 0), {"--size", "7x7"}, 3},
        {"the same with --alpha", doc24(100, false, 0), {"--alpha"}, 4},
        {"the covering layer at 99 %", doc24(99, false, 0), {}, 4},
        {"the covering layer with a mask", doc24(100, true, 0), {}, 4},
        {"the same, reduced: its pixels are all opaque", doc24(100, true, 0), {"--size", "9x9"}, 3},
        {"a layer one pixel short of the canvas", doc24(100, false, 1), {}, 4},
        {"the same on a background", doc24(100, false, 1), {"--background", "#102030"}, 3},
        {"gray layers past the canvas's edges", gray, {}, 1},
        {"gray layers on a gray background", gray, {"--background", "#7F7F7F"}, 1},
        {"gray layers on a colour background", gray, {"--background", "#7F7F80"}, 3},
        {"gray layers with --alpha", gray, {"--alpha"}, 4},
        {"gray layers, reduced", gray, {"--size", "10x10"}, 1},
        {"gray layers, reduced, not all opaque", grayPartial, {"--size", "10x10"}, 4},
        {"an 8-bit document with a colour layer", grayWithColour, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "doc.qvl";
        qvl::writeDocument(c.doc, file);
        std::vector<std::string> args = {"flatten", file.string(), (dir / "out.png").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = qvl(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // The same picture as RGBA, to compare with.
        args[2] = (dir / "rgba.png").string();
        // Cases that already ask for --alpha simply run the same command again, so the option is
        // not given twice.
        if (std::find(args.begin(), args.end(), "--alpha") == args.end()) args.push_back("--alpha");
        r = qvl(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const qvl::PngImage out = qvl::readPng(dir / "out.png"), rgba = qvl::readPng(dir / "rgba.png");
        ASSERT_EQ(rgba.channels, 4);
        EXPECT_EQ(out.channels, c.channels);
        // With alpha kept the files must agree whole. The checks below are skipped, since such a
        // picture may have pixels that are not opaque.
        if (out.channels == 4) {
            EXPECT_TRUE(out.pixels == rgba.pixels);
            continue;
        }
        for (size_t i = 0; i < rgba.pixels.size(); i += 4) {
            ASSERT_EQ(rgba.pixels[i + 3], 255) << "a pixel written without alpha is not opaque";
            if (out.channels == 1) {
                ASSERT_TRUE(rgba.pixels[i] == rgba.pixels[i + 1] && rgba.pixels[i] == rgba.pixels[i + 2]);
            }
        }
        EXPECT_TRUE(out.pixels == narrowed(rgba.pixels, out.channels));
    }
}

// A gray document's picture is made in its own channels, gray + alpha or
// gray, never in an RGBA canvas (and written as before: gray when opaque,
// else RGBA), by flatten and by convert to a picture: beyond what the same
// job takes on a small document of the same kind, the peak (the kernel's
// figure for the process) is about that canvas and a few MiB of rows in
// flight, about half or a quarter of the RGBA canvas at 4000 x 4000. The
// full-size picture keeps the canvas here: its layers clipped to it take
// more.
TEST(FlattenPng, AGrayPictureTakesTheMemoryOfItsOwnChannelsNotOfAnRgbaCanvas) {
    const fs::path dir = freshDir();
    const uint32_t side = 4000;
    const uint64_t pixels = uint64_t{side} * side, rgba = 4 * pixels;
    for (bool opaque : {true, false}) {
        const int channels = opaque ? 1 : 2;
        // The peaks of flatten and convert on a document of side s.
        auto peaks = [&](uint32_t s) {
            const fs::path doc = dir / "gray.qvl";
            bench::writeBigDocument(bench::grayLayers(s, opaque), doc);
            std::vector<uint64_t> out;
            for (const char* verb : {"flatten", "convert"}) {
                const ChildResult r =
                    runChild({QVL_TOOL_PATH, verb, doc.string(), (dir / "gray.png").string()}, dir,
                             {"QVL_THREADS=2"}, true);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(qvl::readPng(dir / "gray.png").channels,
                          opaque ? 1 : 4);  // as before: RGBA unless opaque
                fs::remove(dir / "gray.png");
                out.push_back(r.peakResidentBytes);
            }
            fs::remove(doc);
            return out;
        };
        const std::vector<uint64_t> small = peaks(64), big = peaks(side);
        for (size_t v = 0; v < big.size(); ++v) {
            const char* verb = v == 0 ? "flatten" : "convert";
            SCOPED_TRACE(std::string(opaque ? "opaque, " : "translucent, ") + verb);
            const uint64_t own = pixels * static_cast<uint64_t>(channels);
            const uint64_t beyond = big[v] > small[v] ? big[v] - small[v] : 0;
            std::printf(
                "gray %s, %ux%u, %s: peak %.1f MiB (%.1f MiB for 64x64): %.3f x the RGBA canvas, %.3f x "
                "its own\n",
                opaque ? "opaque" : "translucent", side, side, verb, big[v] / double(1 << 20),
                small[v] / double(1 << 20), double(beyond) / double(rgba), double(beyond) / double(own));
            if (!kSanitized) {
                EXPECT_GT(beyond, own / 2);  // the canvas was measured
                EXPECT_LT(beyond, own + (uint64_t{12} << 20));
            }
        }
    }
}

// A document of several bands of rows, one a single pixel wide and one a
// single row high.
std::vector<std::pair<std::string, qvl::DocumentPlan>> documentsOfEveryShape() {
    // None of these pictures is opaque throughout, which the test relies on when it asks for four
    // channels. Here the first layer ends at column 650 of 700, and beyond it lies only the third,
    // at 60 %. In the other two the bottom layer has a mask.
    qvl::DocumentPlan bands;
    bands.canvasWidth = 700;
    bands.canvasHeight = 1600;
    bands.layers = {photoLayer(650, 1600, 1), flatLayer(500, 700), photoLayer(300, 900, 2)};
    bands.layers[1].mask = softMask(500, 700);
    bands.layers[1].left = 100;
    bands.layers[1].top = 500;
    bands.layers[2].left = 500;  // past the right edge
    bands.layers[2].top = -100;  // and the top
    bands.layers[2].opacityPercent = 60;
    qvl::DocumentPlan column;
    column.canvasWidth = 1;
    column.canvasHeight = 3000;
    column.layers = {patternLayer(24, 1, 3000, 4, true), patternLayer(8, 1, 2000, 5, false)};
    column.layers[1].opacityPercent = 40;
    qvl::DocumentPlan row;
    row.canvasWidth = 3000;
    row.canvasHeight = 1;
    row.layers = {patternLayer(24, 3000, 1, 6, true), patternLayer(24, 1000, 1, 7, false)};
    row.layers[1].left = 1500;
    return {{"bands", bands}, {"column", column}, {"row", row}};
}

TEST(FlattenPng, FlattenAndExportWriteTheSameFileUnderEveryThreadCount) {
    const fs::path dir = freshDir();
    std::vector<fs::path> checked;
    std::vector<Bytes> expected;
    for (const auto& [name, plan] : documentsOfEveryShape()) {
        SCOPED_TRACE(name);
        const fs::path file = dir / (name + ".qvl");
        qvl::writeDocument(plan, file);
        const Bytes composite = referenceComposite(plan, nullptr);
        // The expected bytes below take three per pixel, so layer 0 of every document here has to
        // be a 24-bit one.
        const qvl::LayerPlan& layer = plan.layers[0];
        Bytes layerPixels;  // the layer as export writes it: RGB with its mask as alpha
        for (size_t i = 0; i < size_t(layer.width) * size_t(layer.height); ++i) {
            layerPixels.insert(layerPixels.end(), layer.pixels.begin() + long(3 * i),
                               layer.pixels.begin() + long(3 * i + 3));
            if (layer.mask) layerPixels.push_back((*layer.mask)[i]);
        }
        // Filled by the run with one thread, the first in the list; an empty `firstFlat` marks
        // that run. The later files must equal these byte for byte, not just in their pixels.
        Bytes firstFlat, firstLayer;
        for (int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE("QVL_THREADS=" + std::to_string(threads));
            const std::vector<std::string> env = {"QVL_THREADS=" + std::to_string(threads)};
            // The thread count is part of the name because the files must all still be there when
            // Pillow reads them after the loops.
            const fs::path flat = dir / (name + "-flat-" + std::to_string(threads) + ".png");
            const fs::path exported = dir / (name + "-layer-" + std::to_string(threads) + ".png");
            ChildResult r = qvl({"flatten", file.string(), flat.string()}, dir, env);
            ASSERT_EQ(r.status, 0) << r.err;
            r = qvl({"export", file.string(), "--layer", "0", exported.string()}, dir, env);
            ASSERT_EQ(r.status, 0) << r.err;
            const qvl::PngImage got = qvl::readPng(flat);
            ASSERT_EQ(got.channels, 4);
            // The composite may be off by 1 from rounding, whereas an exported layer must match
            // exactly.
            EXPECT_LE(maxDifference(got.pixels, composite), 1);
            EXPECT_TRUE(qvl::readPng(exported).pixels == layerPixels);
            if (firstFlat.empty()) {
                firstFlat = readBytes(flat);
                firstLayer = readBytes(exported);
            }
            EXPECT_TRUE(readBytes(flat) == firstFlat);
            EXPECT_TRUE(readBytes(exported) == firstLayer);
            // `checked` and `expected` grow in step, so index i names a file and its pixels in
            // both. For a flattened picture the pixels kept are those libspng decoded, not the
            // reference, so Pillow's must match them exactly.
            checked.push_back(flat);
            expected.push_back(got.pixels);
            checked.push_back(exported);
            expected.push_back(layerPixels);
        }
    }
    // Pillow decodes every one of them to the same pixels as libspng.
    const std::map<std::string, PillowView> pillow = pillowDecode(checked, dir);
    for (size_t i = 0; i < checked.size(); ++i) {
        SCOPED_TRACE(checked[i].string());
        // Has to stop the test when a file is absent from the result, because `at` would throw.
        ASSERT_EQ(pillow.count(checked[i].string()), 1u);
        EXPECT_EQ(pillow.at(checked[i].string()).error, "");
        EXPECT_TRUE(pillow.at(checked[i].string()).pixels == expected[i]);
    }
}

// What libspng's encoder, with its defaults, makes of the same pixels: the
// size of the files qvl wrote before it encoded PNGs itself.
uint64_t libspngSize(const qvl::PngImage& image) {
    // Indexed by the number of channels, 1 to 4; the entry at 0 only fills the place.
    static const uint8_t kColourTypes[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                           SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{image.width, image.height, 8, kColourTypes[image.channels], 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    // Stays 0 if the encoding fails, which the caller's check for a size above 0 turns into a
    // failed test.
    size_t size = 0;
    int error = 0;
    if (spng_encode_image(ctx, image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) == 0) {
        // Fetching the buffer hands it to the caller, so it is freed here and not with the
        // context. Only its size is wanted.
        void* png = spng_get_png_buffer(ctx, &size, &error);
        std::free(png);
    }
    spng_ctx_free(ctx);
    return size;
}

TEST(FlattenPng, EachCompressionAgainstLibspngOnASampleAPhotoAndADrawing) {
    const fs::path dir = freshDir();
    qvl::DocumentPlan photo;
    photo.canvasWidth = 1200;
    photo.canvasHeight = 900;
    // The lower photo covers the canvas without a mask, so the picture is opaque and the soft mask
    // above only blends the two.
    photo.layers = {photoLayer(1200, 900, 3), photoLayer(700, 500, 4)};
    photo.layers[1].left = 300;
    photo.layers[1].top = 200;
    photo.layers[1].mask = softMask(700, 500);
    qvl::writeDocument(photo, dir / "photo.qvl");
    qvl::DocumentPlan drawing;
    drawing.canvasWidth = 1200;
    drawing.canvasHeight = 900;
    drawing.layers = {flatLayer(1200, 900), solidLayer(24, 100, 100, 300, 200, 10)};
    drawing.layers[1].opacityPercent = 50;
    qvl::writeDocument(drawing, dir / "drawing.qvl");

    struct Doc {
        const char* name;
        fs::path file;
    } docs[] = {{"sample", QVL_SAMPLE_PATH}, {"photo", dir / "photo.qvl"}, {"drawing", dir / "drawing.qvl"}};
    for (const Doc& d : docs) {
        SCOPED_TRACE(d.name);
        uint64_t size[3] = {};
        qvl::PngImage pictures[3];
        const char* levels[3] = {"fast", "default", "best"};
        for (int k = 0; k < 3; ++k) {
            const fs::path out = dir / (std::string(d.name) + "-" + levels[k] + ".png");
            const ChildResult r =
                qvl({"flatten", d.file.string(), out.string(), "--compression", levels[k]}, dir);
            ASSERT_EQ(r.status, 0) << r.err;
            size[k] = fs::file_size(out);
            pictures[k] = qvl::readPng(out);
        }
        // A level may change the file's size but never its pixels; this also makes it fair to use
        // the default's picture for the comparison with libspng.
        EXPECT_TRUE(pictures[0].pixels == pictures[1].pixels && pictures[2].pixels == pictures[1].pixels);
        const uint64_t before = libspngSize(pictures[1]);
        // Guards the divisions below as well.
        ASSERT_GT(before, 0u);
        std::printf(
            "%-8s %d channels: libspng %8llu, fast %8llu (%.3f), default %8llu (%.3f), best %8llu (%.3f)\n",
            d.name, pictures[1].channels, (unsigned long long)before, (unsigned long long)size[0],
            double(size[0]) / double(before), (unsigned long long)size[1], double(size[1]) / double(before),
            (unsigned long long)size[2], double(size[2]) / double(before));
        // The default is no larger than before, within 3 %; best smaller
        // still; fast larger, but not by a strategy that does not suit the
        // picture (run-length matching doubles a drawing).
        EXPECT_LE(double(size[1]), 1.03 * double(before));
        // No tolerance here, though an equal size passes.
        EXPECT_LE(size[2], size[1]);
        // If libspng makes 100000 bytes, the default may take 103000 and fast 160000, so a fast
        // file of twice the size fails.
        EXPECT_LE(double(size[0]), 1.6 * double(before));
    }
}

}  // namespace
