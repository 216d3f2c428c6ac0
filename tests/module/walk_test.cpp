// A host that knows only the two exports and the public layouts loads the
// built module and walks whole documents: every byte it was promised, in
// any split of row calls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/DocBuilder.h"
#include "support/MemoryStream.h"
#include "support/ModuleLoader.h"
#include "support/RunCoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one layer should yield. The mask is kept beside the layer because TestLayer holds it just
// as runs, and decoding those here would need a second decoder.
struct Expected {
    TestLayer layer;
    Bytes mask;  // decoded mask rows back to back
};

TEST(ModuleWalk, ThirtyTwoLayersInAnySplit) {
    LoadedModule module(QVL_MODULE_PATH);
    ASSERT_TRUE(module.ok()) << QVL_MODULE_PATH;

    // The fixed seed repeats the same document on each run. The generator also supplies the call
    // sizes and stream positions further down, so one more draw anywhere changes everything after
    // it.
    std::mt19937 rng(1234);
    TestDoc doc;
    doc.canvasWidth = 300;
    doc.canvasHeight = 200;
    doc.reverseBlocks = true;
    std::vector<Expected> expected;
    for (int i = 0; i < 32; ++i) {
        TestLayer l;
        // Depth goes by threes and masks by twos, so layers 0 to 3 already cover both depths with
        // and without a mask.
        l.bitCount = i % 3 == 0 ? 8 : 24;
        // Widths run from 0 to 36, so empty layers can occur; the height is at least 1.
        l.width = int32_t(rng() % 37);
        l.height = 1 + int32_t(rng() % 9);
        // The cast comes before the subtraction to allow negative results: left runs from -20 to
        // 279, so layers may hang over the canvas edge.
        l.left = int32_t(rng() % 300) - 20;
        l.bottomOffset = int32_t(rng() % 200) - 20;
        l.opacityPercent = int32_t(rng() % 101);
        l.property = rng();
        l.name = TestLayer::nameOf("layer #" + std::to_string(i));
        // Bits are rounded up to whole groups of 32: 5 pixels of 24 bits give (120 + 31) >> 3 =
        // 18, and clearing the low two bits leaves 16.
        const int32_t stride = ((l.bitCount * l.width + 31) >> 3) & ~3;
        for (int32_t k = 0; k < stride * l.height; ++k) l.rows.push_back(uint8_t(rng()));
        Bytes mask;
        if (i % 2 == 1) {
            l.hasMask = true;
            const int32_t maskStride = (l.width + 3) & ~3;
            // About three bytes in four are 0xFF, which mixes long runs with short stretches of
            // changing values.
            for (int32_t k = 0; k < maskStride * l.height; ++k)
                mask.push_back(rng() % 4 == 0 ? uint8_t(rng()) : 0xFF);
            l.runs = encodeRuns(mask);
            l.a = uint8_t(rng() % 4);
            l.d[2] = uint8_t(rng() % 9);
        }
        doc.layers.push_back(l);
        expected.push_back({l, mask});
    }
    MemoryStream stream(doc.build());

    PlugStruct* reader = module.getPlugStruct(stream.stream(), 0, 8);
    ASSERT_NE(reader, nullptr);
    // The host knows nothing of the reader beyond the table of functions at its start, and calls
    // everything through that.
    auto* ops = reinterpret_cast<PlugStructHead*>(reader);
    ImageInfo image{};
    image.size = sizeof image;
    ASSERT_EQ(ops->getImageInfo(reader, &image), 1);
    EXPECT_EQ(image.layerCount, 32);
    EXPECT_EQ(image.canvasWidth, 300u);
    EXPECT_EQ(image.channelCount, 3u);

    for (int i = 0; i < 32; ++i) {
        const TestLayer& l = expected[i].layer;
        LayerInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(ops->beginLayer(reader, &info), 1) << i;
        ASSERT_EQ(info.right - info.left, l.width);
        ASSERT_EQ(info.bottom - info.top, l.height);
        // Layers are stored by their distance from the canvas's bottom edge, while the host gets
        // top-down coordinates: offset 10 and height 5 give top 185.
        EXPECT_EQ(info.top, 200 - l.bottomOffset - l.height);
        EXPECT_EQ(info.property, l.property);
        // Percent becomes 0 to 255, rounded to nearest: 50 gives 12800 / 100 = 128.
        EXPECT_EQ(info.opacity, (l.opacityPercent * 255 + 50) / 100);
        EXPECT_EQ(info.hasMask, l.hasMask ? 1u : 0u);
        const int colours = l.bitCount == 24 ? 3 : 1;
        ASSERT_EQ(info.planeCount, colours + (l.hasMask ? 1 : 0));

        // Planes exactly as large as the host is told they must be.
        const int32_t stride = info.planeRowBytes;
        std::vector<Bytes> planes(info.planeCount, Bytes(size_t(stride) * l.height, 0xCD));
        int32_t row = 0;
        while (row < l.height) {
            // Calls take 1 to 4 rows, cut to what the layer still has.
            const int32_t n = std::min<int32_t>(1 + int32_t(rng() % 4), l.height - row);
            std::vector<uint8_t*> ptrs;
            for (Bytes& p : planes) ptrs.push_back(p.data() + size_t(row) * stride);
            // The stream is left at an arbitrary position, possibly far past its end, before each
            // call.
            stream.pos = rng();
            ASSERT_EQ(ops->readRows(reader, n, ptrs.data(), stride), n) << "layer " << i;
            row += n;
        }
        // Stored rows, mask rows and plane rows each have a stride of their own, so each offset
        // below is computed with the one that belongs to it.
        const int32_t storedStride = ((l.bitCount * l.width + 31) >> 3) & ~3;
        const int32_t maskStride = (l.width + 3) & ~3;
        for (int32_t r = 0; r < l.height; ++r) {
            const uint8_t* stored = l.rows.data() + size_t(r) * storedStride;
            if (colours == 3) {
                for (int32_t x = 0; x < l.width; ++x) {
                    ASSERT_EQ(planes[0][size_t(r) * stride + x], stored[3 * x + 2])
                        << i << " red " << r << "," << x;
                    ASSERT_EQ(planes[1][size_t(r) * stride + x], stored[3 * x + 1]) << i << " green";
                    ASSERT_EQ(planes[2][size_t(r) * stride + x], stored[3 * x]) << i << " blue";
                }
            } else {
                ASSERT_EQ(0, std::memcmp(planes[0].data() + size_t(r) * stride, stored, storedStride)) << i;
            }
            if (l.hasMask) {
                ASSERT_EQ(0, std::memcmp(planes.back().data() + size_t(r) * stride,
                                         expected[i].mask.data() + size_t(r) * maskStride, maskStride))
                    << "layer " << i << " mask row " << r;
            }
        }
        // nextLayer gives 1 while another layer follows and 0 after layer 31. That last step is
        // also what the error code below reports.
        EXPECT_EQ(ops->nextLayer(reader), i < 31 ? 1 : 0);
    }
    EXPECT_EQ(ops->getErrorCode(reader), PLUGERR_FORMAT);
    ops->destroy(reader);
}

}  // namespace
