// The host library's budget and the pieces of flattening that can be
// checked without a file: limits as users write them, checked sizes,
// opacity arithmetic, and the sizes a picture is fitted to; then the
// composite's two ways of working and its reduced size, against each other
// and against an independent reduction.
#include "host/base/Budget.h"

#include <atomic>
#include <climits>

#include "HostTestSupport.h"
#include "host/base/Error.h"
#include "host/base/Threads.h"
#include "host/compose/Composite.h"
#include "host/png/Png.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"

namespace {

using namespace hosttest;

// Each row goes through parseLimit. A refused row is parsed twice, once for the kind of error and
// once for its text, which must name the option the user typed, here "--max-x".
TEST(Budget, LimitsAreParsedAsUsersWriteThem) {
    struct Case {
        const char* text;
        // Passed on as parseLimit's third argument, and it decides whether a unit is accepted:
        // "3k" with true gives 3 x 1024 = 3072, while "10M" with false is refused.
        bool sizes;
        uint64_t want;  // 0: refused
    } cases[] = {
        {"1000", false, 1000},
        {"none", false, qvl::kNoLimit},
        {"512M", true, 512ull << 20},
        {"2G", true, 2ull << 30},
        {"3k", true, 3ull << 10},
        {"64MiB", true, 64ull << 20},
        {"10M", false, 0},
        {"-5", true, 0},
        {"", true, 0},
        {"12x", true, 0},
        {"99999999999999999999", false, 0},
        {"17179869184G", true, 0},
    };
    // Two rows guard against overflow. Twenty nines exceed 64 bits as a plain number. 17179869184G
    // is 2^34 x 2^30 = 2^64, which would wrap to 0 if it were multiplied unchecked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Since 0 marks a refusal here, a row cannot expect a parsed limit of 0.
        if (c.want == 0) {
            EXPECT_EQ(kindOf([&] { qvl::parseLimit(c.text, "--max-x", c.sizes); }), qvl::ErrorKind::Usage);
            EXPECT_NE(errorOf([&] { qvl::parseLimit(c.text, "--max-x", c.sizes); }).find("--max-x"),
                      std::string::npos);
        } else {
            EXPECT_EQ(qvl::parseLimit(c.text, "--max-x", c.sizes), c.want);
        }
    }
}

TEST(Budget, SizesThatDoNotFitAreRefusedNotWrapped) {
    // What a 32-bit build of the host asks for a 24-bit layer with a mask of
    // 65535 x 16500: 3.2 GB of stored rows, four planes of 1 byte a pixel.
    const uint64_t planes = qvl::checkedProduct(uint64_t{65535} * 16500, 4, "layer");
    // The third argument stands in for the largest size_t, so a 64-bit build can exercise the
    // 32-bit refusal: 65535 x 16500 x 4 = 4,325,310,000, above UINT32_MAX at 4,294,967,295.
    EXPECT_EQ(kindOf([&] { qvl::checkedSize(planes, "layer 0", UINT32_MAX); }), qvl::ErrorKind::Limit);
    EXPECT_EQ(qvl::checkedSize(planes, "layer 0"), size_t(planes));  // this build's size_t holds it
    // The bound is inclusive: a size equal to the maximum still passes.
    EXPECT_EQ(qvl::checkedSize(UINT32_MAX, "x", UINT32_MAX), size_t(UINT32_MAX));
    // 2^40 x 2^30 = 2^70 does not fit 64 bits. Wrapped, it would be 0 and would slip under any
    // limit, so the product itself has to refuse.
    EXPECT_EQ(kindOf([&] { qvl::checkedProduct(uint64_t{1} << 40, uint64_t{1} << 30, "x"); }),
              qvl::ErrorKind::Limit);
}

TEST(Budget, ReservationsAreCheckedBeforeAndGivenBack) {
    qvl::Limits limits;
    limits.memoryBytes = 1000;
    limits.memoryHint = "--max-memory";
    // The 500 is the file's size, which chargeStored measures against further down; it is separate
    // from the 1000 bytes of memory that reserve draws on.
    qvl::Budget budget(limits, 500, "doc.qvl");
    {
        // The reservation is held by this object and given back when it goes out of scope, so it
        // must stay named for as long as the bytes count.
        qvl::Reservation a = budget.reserve(600, "layer 1");
        EXPECT_EQ(budget.reserved(), 600u);
        // 600 + 401 = 1001 passes the limit by one. The refused request must leave the total at
        // 600, or the 400 asked for next, which fills the limit exactly, would fail too.
        const std::string message = errorOf([&] { budget.reserve(401, "layer 2"); });
        EXPECT_EQ(message.rfind("doc.qvl: layer 2 needs 401 bytes more", 0), 0u) << message;
        EXPECT_NE(message.find("--max-memory"), std::string::npos) << message;
        qvl::Reservation b = budget.reserve(400, "layer 2");
        EXPECT_EQ(budget.reserved(), 1000u);
    }
    EXPECT_EQ(budget.reserved(), 0u);
    // The peak outlives the reservations, and stays at 1000 because the refused 401 bytes never
    // entered it.
    EXPECT_EQ(budget.peakReserved(), 1000u);
    EXPECT_EQ(kindOf([&] { budget.reserve(UINT64_MAX, "everything"); }), qvl::ErrorKind::Limit);

    // Stored bytes charged together may not pass the file's size.
    budget.chargeStored(300, "layer 0");
    // 300 + 200 reaches the file's 500 bytes exactly and is accepted; a single byte more makes the
    // 501 in the message below.
    budget.chargeStored(200, "layer 1");
    const std::string shared = errorOf([&] { budget.chargeStored(1, "layer 2"); });
    EXPECT_NE(
        shared.find("layer 2: the layers read together store 501 bytes, more than the file's 500 bytes"),
        std::string::npos)
        << shared;

    limits.pixels = 100;
    qvl::Budget small(limits, 0, "doc.qvl");
    // 10 x 10 equals the limit of 100 and passes; 11 x 10 = 110 does not.
    small.checkPixels(10, 10, "the canvas");
    EXPECT_EQ(kindOf([&] { small.checkPixels(11, 10, "the canvas"); }), qvl::ErrorKind::Limit);
    EXPECT_EQ(kindOf([&] { small.checkPixels(UINT64_MAX, 2, "the canvas"); }), qvl::ErrorKind::Limit);
}

// The percentage is (opacity x 100 + 127) / 255 in whole numbers: 128 gives 12927 / 255 = 50. It
// is not clamped, so 510 gives 200, whereas clampedOpacity keeps to 0..255. The extreme rows need
// 64-bit arithmetic, as INT32_MAX x 100 overflows 32 bits.
TEST(Budget, OpacityArithmeticHoldsForEveryValueAModuleCanGive) {
    struct Case {
        int32_t opacity;
        int64_t percent;
        int32_t clamped;
    } cases[] = {{0, 0, 0},
                 {255, 100, 255},
                 {128, 50, 128},
                 {-1, 0, 0},
                 {510, 200, 255},
                 {INT32_MAX, (int64_t{INT32_MAX} * 100 + 127) / 255, 255},
                 {INT32_MIN, (int64_t{INT32_MIN} * 100 + 127) / 255, 0}};
    for (const Case& c : cases) {
        qvl::LayerDesc d;
        d.opacity = c.opacity;
        EXPECT_EQ(d.opacityPercent(), c.percent) << c.opacity;
        EXPECT_EQ(d.clampedOpacity(), c.clamped) << c.opacity;
    }
}

TEST(Flatten, SizesAreFittedWithinTheBoxKeepingTheAspect) {
    struct Case {
        // Canvas size, box size, then the size expected. 320 x 200 in 64 x 64 is limited by its
        // width: 200 x 64 / 320 = 40. A canvas smaller than the box is not enlarged, and a side
        // that would shrink to nothing, such as 1 x 256 / 65535, stays at 1.
        uint32_t cw, ch, bw, bh, w, h;
    } cases[] = {
        {320, 200, 64, 64, 64, 40},
        {200, 320, 64, 64, 40, 64},
        {320, 200, 1000, 1000, 320, 200},
        {65535, 65535, 256, 256, 256, 256},
        {65535, 1, 256, 256, 256, 1},
        {1, 65535, 256, 256, 1, 256},
        {3, 2, 2, 2, 2, 1},
        {100, 100, 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        auto [w, h] = qvl::fitWithin(c.cw, c.ch, c.bw, c.bh);
        EXPECT_EQ(w, c.w) << c.cw << "x" << c.ch << " in " << c.bw << "x" << c.bh;
        EXPECT_EQ(h, c.h) << c.cw << "x" << c.ch << " in " << c.bw << "x" << c.bh;
    }
}

// Layers that cover parts of the canvas, reach past every edge, overlap,
// and one that lies beside it.
qvl::DocumentPlan spreadDocument(uint32_t W, uint32_t H) {
    // The order matters: RefusesWhatItCannotMakeBeforeWorking expects layers 0 to 3 to contribute,
    // and the last two to drop out, one for starting at column 1000 and one for its opacity of 0.
    return documentOf(W, H,
                      {{24, 5, 4, 40, 30, 100, false},
                       {8, -6, 20, 25, 50, 70, true},
                       {24, 50, -9, 60, 35, 55, true},
                       {24, 30, 60, 20, 30, 100, true},
                       {8, 1000, 3, 5, 5, 100, false},
                       {24, 70, 40, 11, 9, 0, false}});
}

Bytes composite(const qvl::Source& source, qvl::FlattenOptions options, bool bottomUp) {
    qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
    qvl::Flattener flat(builtModule(), source, budget, std::move(options));
    // Sized from the flattener and not from the canvas, because the options may ask for a reduced
    // picture.
    Bytes out(size_t{flat.width()} * flat.height() * 4);
    if (bottomUp) {
        flat.into(out.data(), size_t{flat.width()} * 4);
    } else {
        // Each row is placed by its own y, so this helper does not check the order in which rows
        // arrive.
        flat.rows([&](uint32_t y, std::span<const uint8_t> row) {
            std::copy(row.begin(), row.end(), out.begin() + ptrdiff_t(y) * ptrdiff_t(row.size()));
        });
    }
    return out;
}

TEST(Flatten, KeptLayersAndTheWalkFromTheBottomGiveTheSamePicture) {
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(spreadDocument(97, 83)), "spread.qvl");
    // The same colour as options.background below, in the form referenceComposite takes; change
    // both together.
    const int bg[3] = {20, 200, 90};
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "on a background" : "transparent");
        qvl::FlattenOptions options;
        if (background) options.background = qvl::Rgb{20, 200, 90};
        // The two ways must agree byte for byte, while the reference composite may differ by 1 in
        // a channel.
        const Bytes walked = composite(source, options, true);
        const Bytes kept = composite(source, options, false);
        EXPECT_EQ(walked, kept);
        EXPECT_LE(
            maxDifference(walked, referenceComposite(spreadDocument(97, 83), background ? bg : nullptr)), 1);
    }
}

TEST(Flatten, ReducedPictureIsTheBoxAverageOfTheFullOne) {
    const qvl::DocumentPlan plan = spreadDocument(97, 83);
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(plan), "spread.qvl");
    // The sizes include one axis reduced while the other stays whole (97x1, 1x83), and 96x82,
    // where each output pixel covers only slightly more than one source pixel (97 / 96), so the
    // fractional weights matter.
    struct Case {
        uint32_t w, h;
        bool background;
    } cases[] = {{32, 32, false}, {97, 1, false},  {1, 83, true},
                 {50, 41, true},  {96, 82, false}, {7, 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Width and height stay unset in `full`, which gives the canvas size. Both need the same
        // background, since the reduction is compared exactly.
        qvl::FlattenOptions full, reduced;
        if (c.background) full.background = reduced.background = qvl::Rgb{250, 10, 128};
        reduced.width = c.w;
        reduced.height = c.h;
        EXPECT_EQ(composite(source, reduced, true),
                  reduceIndependently(composite(source, full, true), 97, 83, c.w, c.h));
    }
}

TEST(Flatten, RefusesWhatItCannotMakeBeforeWorking) {
    qvl::DocumentPlan plan = spreadDocument(97, 83);
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(plan), "spread.qvl");
    qvl::Limits limits;
    // One pixel short of the canvas: 97 x 83 = 8051, so the limit is 8050. The 20 x 20 preview
    // under the same budget needs 400.
    limits.pixels = 97 * 83 - 1;
    qvl::Budget budget(limits, source.size(), source.name());
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, budget, {}); }), qvl::ErrorKind::Limit);
    qvl::FlattenOptions small;
    small.width = 20;
    small.height = 20;
    qvl::Flattener preview(builtModule(), source, budget, small);  // a reduced size is not the canvas's work
    EXPECT_EQ(preview.width(), 20u);
    qvl::FlattenOptions larger;
    larger.width = 98;
    larger.height = 10;
    // 98 x 10 is well inside the pixel limit; it is refused because 98 is wider than the canvas's
    // 97, hence Usage and not Limit.
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, budget, larger); }), qvl::ErrorKind::Usage);
    // A budget without the tight pixel limit, so that the refusal below comes from layer 9, which
    // this six-layer document does not have.
    qvl::Budget all(qvl::Limits{}, source.size(), source.name());
    qvl::FlattenOptions missing;
    missing.layers = std::vector<int>{0, 9};
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, all, missing); }), qvl::ErrorKind::Usage);
    // The layer beside the canvas and the one without opacity are not decoded.
    EXPECT_EQ(qvl::Flattener(builtModule(), source, all, {}).contributing(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace

namespace {

TEST(Threads, EveryPieceRunsOnceAndTheFirstErrorComesBack) {
    // 10007 is not a multiple of 13 (13 x 769 = 9997, 10 left over), so the work cannot divide
    // evenly. The counters are atomic so that an index handed to two threads shows up as a 2.
    std::vector<std::atomic<int>> hits(10007);
    qvl::parallelFor(hits.size(), 13, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) ++hits[i];
    });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
    qvl::TaskGroup group;
    for (int k = 0; k < 50; ++k)
        group.run([k] {
            // Seven of the fifty tasks throw: 3, 10, 17 and so on to 45. Which of them is first
            // depends on scheduling, so the check below looks only for the common "task " prefix.
            if (k % 7 == 3) throw qvl::Error("task " + std::to_string(k));
        });
    EXPECT_NE(errorOf([&] { group.wait(); }).find("task "), std::string::npos);
    // This wait must return normally; an error thrown a second time would fail the test.
    group.wait();  // passed on once
}

}  // namespace

namespace {

TEST(Flatten, ToolPreviewIsTheToolsFullPictureReducedIndependently) {
    const fs::path dir = freshDir();
    const std::string sample = QVL_SAMPLE_PATH;
    // The empty string means no background, and the option is then left off both command lines.
    for (const char* background : {"", "#336699"}) {
        SCOPED_TRACE(background);
        std::vector<std::string> full = {QVL_TOOL_PATH, "flatten", sample, (dir / "full.png").string()};
        std::vector<std::string> small = {QVL_TOOL_PATH, "flatten", sample, (dir / "small.png").string(),
                                          "--size",      "64x64"};
        if (*background != '\0') {
            for (auto* args : {&full, &small}) args->insert(args->end(), {"--background", background});
        }
        // ASSERT and not EXPECT, because the PNGs read next depend on both runs having succeeded.
        ASSERT_EQ(runMeasured(full, dir / "full").status, 0);
        ASSERT_EQ(runMeasured(small, dir / "small").status, 0);
        const qvl::PngImage f = qvl::readPng(dir / "full.png"), s = qvl::readPng(dir / "small.png");
        ASSERT_EQ(s.width, 64u);
        ASSERT_EQ(s.height, 40u);  // 320 x 200 fitted within 64 x 64
        // Brings both pictures to four channels, with alpha 255 where the PNG has none, so they
        // can be compared even if their channel counts differ. It reads three colour bytes a
        // pixel, so it needs PNGs of at least three channels.
        auto rgba = [](const qvl::PngImage& p) {
            Bytes out;
            for (size_t i = 0; i < size_t{p.width} * p.height; ++i) {
                const uint8_t* px = &p.pixels[i * size_t(p.channels)];
                out.insert(out.end(), {px[0], px[1], px[2], p.channels == 4 ? px[3] : uint8_t{255}});
            }
            return out;
        };
        EXPECT_EQ(rgba(s), reduceIndependently(rgba(f), f.width, f.height, 64, 40));
    }
}

}  // namespace
