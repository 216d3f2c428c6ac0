// A document described once and rendered afterwards: what a job costs in
// readers and bytes, and the background that is not opaque.
#include <cmath>

#include "HostTestSupport.h"
#include "host/compose/Composite.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"

namespace {

using namespace hosttest;

// What a job may read beyond the file's bytes once: each reader's walk to
// its layer reads that layer's small blocks (bitmap and mask headers) again.
constexpr uint64_t kReadSlack = 4096;

TEST(Describe, AJobOpensOneDescribingReaderAndOnePerLayerAndReadsTheFileAboutOnce) {
    struct Case {
        const char* what;
        uint32_t width, height;  // 0 x 0: full size
        bool rows;               // rows() rather than into()
        bool listFirst;          // the layers listed (as a selection needs) before they are described
        std::optional<std::vector<int>> layers;
        int renders;  // renders of the one description
    } cases[] = {
        {"a 256-pixel thumbnail", 256, 256, false, false, std::nullopt, 1},
        {"full size into memory", 0, 0, false, false, std::nullopt, 1},
        {"full size as rows", 0, 0, true, false, std::nullopt, 1},
        {"a preview as rows", 64, 64, true, false, std::nullopt, 1},
        {"two layers chosen from the list", 0, 0, true, true, std::vector<int>{0, 2}, 1},
        {"a thumbnail and a full-size picture of one description", 128, 128, false, false, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvl::Source source = qvl::Source::file(QVL_SAMPLE_PATH);
        qvl::StreamPtr stream = source.open();
        qvl::Document doc(builtModule(), *stream);
        if (c.listFirst) doc.layers();
        qvl::DescribeOptions options;
        options.layers = c.layers;
        const qvl::DocumentDescription described(builtModule(), source, doc, options);
        EXPECT_EQ(source.readersOpened(), 1u);
        const uint64_t contributing = described.layers().size();
        ASSERT_GT(contributing, 0u);
        for (int k = 0; k < c.renders; ++k) {
            // Each picture is a job of its own against the limits.
            qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
            qvl::RenderOptions sized;
            if (k == 0) {
                sized.width = c.width;
                sized.height = c.height;
                sized.fit = true;
            }
            qvl::Render render(described, budget, sized);
            Bytes out(size_t{render.width()} * render.height() * 4);
            if (c.rows) {
                render.rows([&](uint32_t y, std::span<const uint8_t> row) {
                    std::copy(row.begin(), row.end(),
                              out.begin() + std::ptrdiff_t{y} * std::ptrdiff_t(row.size()));
                });
            } else {
                render.into(out.data(), size_t{render.width()} * 4);
            }
        }
        EXPECT_EQ(source.readersOpened(), 1 + contributing * static_cast<uint64_t>(c.renders));
        // Each render reads the layers' rows again; the header and the
        // layers' blocks are read once.
        EXPECT_LE(source.bytesRead(), source.size() * static_cast<uint64_t>(c.renders) + kReadSlack)
            << source.bytesRead() << " bytes read of a file of " << source.size();
    }
}

// "over" of straight RGBA onto a background, in double precision, rounded.
Bytes overBackground(const Bytes& rgba, const int under[4]) {
    Bytes out(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const double ta = rgba[i + 3] / 255.0, ua = under[3] / 255.0 * (1 - ta), a = ta + ua;
        for (int c = 0; c < 3; ++c)
            out[i + size_t(c)] = a == 0
                                     ? rgba[i + size_t(c)]
                                     : uint8_t(std::lround((rgba[i + size_t(c)] * ta + under[c] * ua) / a));
        out[i + 3] = uint8_t(std::lround(a * 255));
    }
    return out;
}

TEST(Describe, ABackgroundThatIsNotOpaqueLiesUnderTheFinishedPicture) {
    const qvl::DocumentPlan plan = documentOf(
        40, 12, {{24, 0, 0, 30, 12, 60, true}, {8, 10, 3, 30, 6, 100, true}, {24, -4, -2, 12, 9, 35, false}});
    const qvl::Source source = qvl::Source::memory(qvl::encodeDocument(plan), "under.qvl");
    const int under[4] = {200, 40, 120, 100};
    auto render = [&](std::optional<qvl::Rgba> background, uint32_t w, uint32_t h, bool rows) {
        qvl::Budget budget(qvl::Limits{}, source.size(), source.name());
        qvl::StreamPtr stream = source.open();
        qvl::Document doc(builtModule(), *stream);
        qvl::DescribeOptions options;
        options.background = background;
        const qvl::DocumentDescription described(builtModule(), source, doc, options);
        EXPECT_EQ(described.channels(), 4);
        qvl::RenderOptions sized;
        sized.width = w;
        sized.height = h;
        qvl::Render r(described, budget, sized);
        Bytes out(size_t{r.width()} * r.height() * 4);
        if (rows) {
            r.rows([&](uint32_t y, std::span<const uint8_t> row) {
                std::copy(row.begin(), row.end(),
                          out.begin() + std::ptrdiff_t{y} * std::ptrdiff_t(row.size()));
            });
        } else {
            r.into(out.data(), size_t{r.width()} * 4);
        }
        return out;
    };
    const qvl::Rgba background{200, 40, 120, 100};
    const Bytes full = render(background, 0, 0, false);
    EXPECT_LE(maxDifference(full, overBackground(referenceComposite(plan, nullptr), under)), 1);
    EXPECT_EQ(render(background, 0, 0, true), full);
    // Reduced, the background goes under the reduced picture's pixels.
    const Bytes reduced = render(background, 13, 5, false);
    EXPECT_LE(maxDifference(reduced, overBackground(render(std::nullopt, 13, 5, false), under)), 1);
    EXPECT_EQ(render(background, 13, 5, true), reduced);
    // Fully transparent is no background at all.
    EXPECT_EQ(render(qvl::Rgba{1, 2, 3, 0}, 0, 0, false), render(std::nullopt, 0, 0, false));
}

}  // namespace

namespace {

// A job refuses what it cannot make before it walks the layers: a canvas
// over the pixel limit, or a size larger than the canvas, is reported as
// such even when a layer is damaged.
TEST(Describe, TheSizeAndThePixelLimitAreRefusedBeforeTheLayersAreDescribed) {
    const qvl::DocumentPlan plan =
        documentOf(40, 12, {{24, 0, 0, 40, 12, 100, false}, {24, 5, 2, 20, 6, 80, true}});
    Bytes bytes = qvl::encodeDocument(plan);
    bytes.resize(bytes.size() - 200);  // the last layer's rows run past the end
    const qvl::Source source = qvl::Source::memory(bytes, "cut.qvl");
    qvl::Limits few;
    few.pixels = 100;
    qvl::Budget small(few, source.size(), source.name());
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, small, {}); }), qvl::ErrorKind::Limit);
    qvl::Budget any(qvl::Limits{}, source.size(), source.name());
    qvl::FlattenOptions larger;
    larger.width = 41;
    larger.height = 12;
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, any, larger); }), qvl::ErrorKind::Usage);
    // Within the limits, the damage is what is refused.
    EXPECT_EQ(kindOf([&] { qvl::Flattener(builtModule(), source, any, {}); }), qvl::ErrorKind::Damaged);
}

}  // namespace
