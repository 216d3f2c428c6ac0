// Layer information and sequencing: what BeginLayer tells the host and
// prepares for reading rows, NextLayer's walk, and the layers it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "support/ReaderFixture.h"

namespace {

// The layer of the worked example: 5 x 3 pixels at left 10, bottomOffset 20
// on a canvas 100 rows high.
TestLayer exampleLayer(uint16_t bitCount, bool mask) {
    TestLayer l;
    l.bitCount = bitCount;
    l.width = 5;
    l.height = 3;
    l.left = 10;
    l.bottomOffset = 20;
    l.opacityPercent = 100;
    l.property = 0x12345678;
    l.name = TestLayer::nameOf("ten chars!");
    // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, so 16, at 24 bits, and 5
    // bytes, so 8, at 8 bits.
    l.rows = patternRows(bitCount == 24 ? 16 : 8, 3);
    if (mask) {
        l.hasMask = true;
        // A single run pair covers the whole mask: rows of 5 bytes padded to 8, times 3 rows, make
        // 24 bytes of 0xFF.
        l.runs = {24, 0xFF};
    }
    return l;
}

TestDoc docOf(std::vector<TestLayer> layers) {
    TestDoc doc;
    doc.layers = std::move(layers);
    return doc;
}

// The bitmap header the reader committed the layer from.
qvl::BitmapHeader bitmapOf(const qvl::LayerGeometry& layer) {
    return {layer.width, layer.height, static_cast<uint16_t>(layer.bitCount)};
}

std::u16string nameOf(const LayerInfo& info) {
    std::u16string s;
    // Stops at the field's 260 units as well, so a name that came without a terminator cannot lead
    // the loop out of the block.
    for (int i = 0; i < 260 && info.name[i] != 0; ++i) s.push_back(info.name[i]);
    return s;
}

TEST(BeginLayer, DescribesTheWorkedExample) {
    struct Case {
        uint16_t bitCount;
        bool mask;
        int32_t planeCount;
        int32_t rowStride;
        uint32_t pixelStart;  // from dataOffset
    };
    // A mask adds one plane to the 3 or 1 of the pixels. Pixels start behind the 40-byte bitmap
    // header, and at 8 bits also behind a color table of 256 entries of 4 bytes: 40 + 1024 = 1064.
    const Case cases[] = {
        {24, false, 3, 16, 40}, {8, false, 1, 8, 1064}, {24, true, 4, 16, 40}, {8, true, 2, 8, 1064}};
    for (const Case& c : cases) {
        TestDoc doc = docOf({exampleLayer(c.bitCount, c.mask)});
        auto bytes = doc.build();
        const TestLayer& l = doc.layers[0];
        Reader r(bytes);
        ASSERT_EQ(r.imageInfo(), 1);
        // Reset after the document information, so that the row buffer is the first size in the
        // list checked below.
        testheap::reset();
        LayerInfo info;
        std::memset(&info, 0xAB, sizeof info);
        info.size = 1604;
        r.stream->pos = 3;  // BeginLayer does not depend on where the stream stands
        ASSERT_EQ(r.beginLayer(&info), 1) << c.bitCount << " " << c.mask;

        LayerInfo want{};
        want.size = 1604;
        want.hostValue4 = 1;
        want.planeCount = c.planeCount;
        want.hasMask = c.mask ? 1 : 0;
        want.left = 10;
        // Offsets count up from the canvas bottom, while the host gets rows counted from the top:
        // bottom = 100 - 20 = 80, and top = 80 - 3 = 77.
        want.top = 77;
        want.right = 15;
        want.bottom = 80;
        // The width plus 32 bytes of slack: 5 + 32. This differs from the stored row's stride.
        want.planeRowBytes = 37;
        want.hostValue1072 = 2;
        want.property = 0x12345678;
        want.opacity = 255;
        const char16_t* name = u"ten chars!";
        for (int i = 0; name[i] != 0; ++i) want.name[i] = name[i];
        EXPECT_EQ(0, std::memcmp(&info, &want, sizeof info)) << c.bitCount << " " << c.mask;

        EXPECT_EQ(r.state().layer.rowStride, c.rowStride);
        // The row buffer holds one stored row and the same 32 bytes of slack, so 16 + 32 = 48 at
        // 24 bits, before the prefix.
        EXPECT_EQ(testheap::state().sizes.at(0), uint32_t(c.rowStride + 32) + kPlugAllocPrefix);
        EXPECT_EQ(r.state().pixelPos, l.dataOffset + c.pixelStart);
        if (c.mask) {
            EXPECT_EQ(r.state().layer.maskStride, 8);
            EXPECT_EQ(r.state().maskPos, l.maskOffset + 36);
        }
    }
}

// The four values set here add up to 3 + 1 + 2 + 5 = 11, and the run data moves by as many bytes:
// from 36 in the worked example to 47.
TEST(BeginLayer, PassesOverTheMaskPreamble) {
    TestLayer l = exampleLayer(24, true);
    l.a = 3;
    l.b = 1;
    l.d[0] = 2;
    l.d[3] = 5;
    TestDoc doc = docOf({l});
    Reader r(doc.build());
    ASSERT_EQ(r.imageInfo(), 1);
    ASSERT_EQ(r.beginLayer(), 1);
    EXPECT_EQ(r.state().maskPos, doc.layers[0].maskOffset + 47);
}

TEST(BeginLayer, NarrowestTwentyFourBitLayer) {
    TestLayer l = exampleLayer(24, true);
    // One pixel takes 3 bytes, padded to a stride of 4, and its mask byte is padded to 4 as well.
    // The plane row is 1 + 32 = 33.
    l.width = 1;
    l.rows = patternRows(4, 3);
    Reader r(docOf({l}).build());
    ASSERT_EQ(r.imageInfo(), 1);
    LayerInfo info{};
    info.size = 1604;
    ASSERT_EQ(r.beginLayer(&info), 1);
    EXPECT_EQ(r.state().layer.rowStride, 4);
    EXPECT_EQ(info.planeRowBytes, 33);
    EXPECT_EQ(r.state().layer.maskStride, 4);
}

TEST(BeginLayer, CopiesNoMoreThanTheHostStates) {
    struct Case {
        int32_t stated;
        size_t copied;
    };
    const Case cases[] = {{0, 0}, {8, 8}, {1604, 1604}, {4000, 1604}, {-1, 0}};
    auto bytes = docOf({exampleLayer(24, false)}).build();
    // Filled by a reader of its own and declared outside the inner block, so that its bytes
    // outlast that reader.
    LayerInfo full{};
    {
        Reader r(bytes);
        r.imageInfo();
        full.size = 1604;
        r.beginLayer(&full);
    }
    for (const Case& c : cases) {
        Reader r(bytes);
        ASSERT_EQ(r.imageInfo(), 1);
        // Longer than the largest stated size, 4000, so a copy that wrongly used that size would
        // show in the comparison and not run off the array.
        uint8_t block[4100];
        std::memset(block, 0xAB, sizeof block);
        std::memcpy(block, &c.stated, 4);
        uint8_t want[4100];
        std::memcpy(want, block, sizeof want);
        std::memcpy(want, &full, c.copied);
        EXPECT_EQ(r.beginLayer(reinterpret_cast<LayerInfo*>(block)), 1) << c.stated;
        EXPECT_EQ(0, std::memcmp(block, want, sizeof block)) << "stated " << c.stated;
    }
}

TEST(BeginLayer, ScalesOpacity) {
    struct Case {
        int32_t percent, opacity;
    };
    // The values follow percent x 2.55 + 0.5, cut toward zero: 50 gives 128, but -100 gives -254.5
    // and so -254, not -255. 8421505 is the first percentage whose product with 255 exceeds
    // INT32_MAX, and it must still come out right. The two extremes are held at the limits of the
    // type and do not wrap.
    const Case cases[] = {{0, 0},
                          {1, 3},
                          {2, 5},
                          {10, 26},
                          {50, 128},
                          {99, 252},
                          {100, 255},
                          {101, 258},
                          {200, 510},
                          {-1, -2},
                          {-10, -25},
                          {-100, -254},
                          {8421505, 21474838},
                          {INT32_MAX, INT32_MAX},
                          {INT32_MIN, INT32_MIN}};
    for (const Case& c : cases) {
        TestLayer l = exampleLayer(8, false);
        l.opacityPercent = c.percent;
        Reader r(docOf({l}).build());
        ASSERT_EQ(r.imageInfo(), 1);
        LayerInfo info{};
        info.size = 1604;
        ASSERT_EQ(r.beginLayer(&info), 1);
        EXPECT_EQ(info.opacity, c.opacity) << c.percent << "%";
    }
}

TEST(BeginLayer, ConvertsNames) {
    // Fills the name field to its last byte, which leaves no room for a terminator.
    std::vector<uint8_t> full(256, 'x');
    std::u16string fullName(256, u'x');
    struct Case {
        std::vector<uint8_t> field;
        std::u16string name;
    };
    const Case cases[] = {
        {TestLayer::nameOf("ten chars!"), u"ten chars!"},
        {{0, 'a', 'b'}, u""},
        {{'C', 0xE9, 0xFF, 0}, u"C\u00E9\u00FF"},  // 8-bit text is read as Latin-1
        {full, fullName},                          // no terminator: all 256 bytes
    };
    for (const Case& c : cases) {
        TestLayer l = exampleLayer(8, false);
        l.name = c.field;
        // Two layers, so that a second record follows the first. The name takes 256 bytes from
        // offset 16 of its record, which makes byte 272 the first one behind it.
        TestDoc doc = docOf({l, l});
        auto bytes = doc.build();
        // What follows the first record's name field must not leak into it.
        bytes[536 + 272] = 'Z';
        Reader r(bytes);
        ASSERT_EQ(r.imageInfo(), 1);
        LayerInfo info;
        std::memset(&info, 0xAB, sizeof info);
        info.size = 1604;
        ASSERT_EQ(r.beginLayer(&info), 1);
        EXPECT_EQ(nameOf(info), c.name);
        // Holds for the 256-character name too: the host's field has 260 units, so unit 256 is
        // free for the terminator.
        EXPECT_EQ(info.name[c.name.size()], 0);
    }
}

// Placement is delivered as it comes out, wrapped or not; a negative height
// is delivered too, and the format calls it a layer no host can show.
TEST(BeginLayer, PlacesLayersBeyondTheCanvasAndWrapsBounds) {
    using qvl::LayerForm;
    struct Case {
        int32_t left, bottomOffset, width, height;
        int32_t top, right, bottom;
        LayerForm form;
    };
    // bottom is 100 - bottomOffset, top is bottom - height and right is left + width, all in
    // wrapping 32-bit arithmetic. In the first case that is 110, 106 and -2; in the third,
    // INT32_MAX - 1 + 4 comes round to INT32_MIN + 2.
    const Case cases[] = {
        {-5, -10, 3, 4, 106, -2, 110, LayerForm::Gray},                     // below and left of the canvas
        {0, 0, 2, -3, 103, 2, 100, LayerForm::NegativeHeight},              // top below bottom
        {INT32_MAX - 1, 0, 4, 1, 99, INT32_MIN + 2, 100, LayerForm::Gray},  // right edge wraps
        {0, INT32_MIN, 1, 1, INT32_MIN + 99, 1, INT32_MIN + 100, LayerForm::Gray},  // 100 - INT32_MIN wraps
    };
    for (const Case& c : cases) {
        TestLayer l;
        l.bitCount = 8;
        l.width = c.width;
        l.height = c.height;
        l.left = c.left;
        l.bottomOffset = c.bottomOffset;
        Reader r(docOf({l}).build());
        ASSERT_EQ(r.imageInfo(), 1);
        LayerInfo info{};
        info.size = 1604;
        ASSERT_EQ(r.beginLayer(&info), 1) << c.left << "," << c.bottomOffset;
        EXPECT_EQ(info.left, c.left);
        EXPECT_EQ(info.top, c.top);
        EXPECT_EQ(info.right, c.right);
        EXPECT_EQ(info.bottom, c.bottom);
        // The form is judged apart from the call: BeginLayer has returned 1 even for the layer of
        // negative height.
        EXPECT_EQ(qvl::layerForm(bitmapOf(r.state().layer)), c.form) << c.left << "," << c.bottomOffset;
    }
}

// Delivered as one plane of the stored bytes; only 8 bits are gray pixels a
// host can show.
TEST(BeginLayer, AcceptsNarrowBitCountsAsOnePlane) {
    using qvl::LayerForm;
    struct Case {
        uint16_t bits;
        LayerForm form;
    };
    for (const Case c : {Case{0, LayerForm::Bitless}, Case{1, LayerForm::Packed}, Case{4, LayerForm::Packed},
                         Case{7, LayerForm::Packed}, Case{8, LayerForm::Gray}}) {
        const uint16_t bits = c.bits;
        TestLayer l = exampleLayer(bits, true);
        // The pattern rows are laid out for a stride of 8, which does not fit the narrower bit
        // counts, and no row is read here.
        l.rows.clear();
        Reader r(docOf({l}).build());
        ASSERT_EQ(r.imageInfo(), 1);
        LayerInfo info{};
        info.size = 1604;
        ASSERT_EQ(r.beginLayer(&info), 1) << bits;
        // One plane for the pixels, whatever the bit count, and one for the mask.
        EXPECT_EQ(info.planeCount, 2);
        // Bits rounded up to whole groups of 4 bytes: 4 bits give (20 + 31) >> 3 = 6, cut to 4; 7
        // bits give 66 >> 3 = 8; 0 bits give a stride of 0.
        EXPECT_EQ(r.state().layer.rowStride, int32_t(((bits * 5 + 31) >> 3) & ~3));
        // A stored row has to fit into the plane row the host was told to provide, here 37 bytes.
        EXPECT_LE(r.state().layer.rowStride, info.planeRowBytes);
        const LayerForm form = qvl::layerForm(bitmapOf(r.state().layer));
        EXPECT_EQ(form, c.form) << bits;
        EXPECT_EQ(qvl::showsPixels(form), bits == 8) << bits;
    }
}

// A bitmap header for a block placed far out: 5 x 3 pixels at bitCount bits.
std::vector<uint8_t> bitmapHeader(uint16_t bitCount) {
    std::vector<uint8_t> b(40, 0);
    // The header begins with its own length. Width and height are 32-bit fields at 4 and 8, the
    // bit count a 16-bit one at 14; the rest stays 0.
    putLE32(b, 0, 40);
    putLE32(b, 4, 5);
    putLE32(b, 8, 3);
    putLE16(b, 14, bitCount);
    return b;
}

// Every refusal records -60 and its reason, returns 0, leaves the host's
// block untouched and no layer to read rows from, and changes nothing else
// of the reader: the layer begun before it (an 8-bit layer with a mask,
// read one row, then ended) is what the reader still holds. A host holding
// the same bytes gets the same reason from the format's checks.
TEST(BeginLayer, RefusesLayersItCannotDeliver) {
    using qvl::Reason;
    struct Case {
        const char* what;
        Reason reason;
        // The three steps act at different times: shape changes the layer before the document is
        // built, damage changes the built bytes, and placeFar adds data to the stream once the
        // reader exists.
        std::function<void(TestLayer&)> shape;
        // The document's bytes, the refused layer as built, and where its
        // locator lies in the header.
        std::function<void(std::vector<uint8_t>&, const TestLayer&, size_t)> damage = nullptr;
        // Puts a block near 4 GiB without a buffer of that size, for the cases whose offsets are
        // close to the 32-bit limit.
        std::function<void(MemoryStream&)> placeFar = nullptr;
        bool heapFails = false;
    };
    // The cases with far blocks put the header itself below 4 GiB and what follows it above. At 8
    // bits, 0xFFFFFC00 + 1064 is 4 GiB + 40; at 24 bits, 0xFFFFFFE0 + 40 is 4 GiB + 8.
    const Case cases[] = {
        {"mask one pixel wider", Reason::MaskSizeMismatch, [](TestLayer& l) { l.maskWidth = 6; }},
        {"mask one row higher", Reason::MaskSizeMismatch, [](TestLayer& l) { l.maskHeight = 4; }},
        {"negative width", Reason::WidthNegative, [](TestLayer& l) { l.width = -5; }},
        {"16 bits per pixel", Reason::BitCountUnsupported, [](TestLayer& l) { l.bitCount = 16; }},
        {"32 bits per pixel", Reason::BitCountUnsupported, [](TestLayer& l) { l.bitCount = 32; }},
        {"9 bits per pixel", Reason::BitCountUnsupported, [](TestLayer& l) { l.bitCount = 9; }},
        {"24-bit row beyond 32 bits", Reason::RowTooLarge,
         [](TestLayer& l) {
             // Three bytes a pixel make a row of 0x7FFFFFE0 bytes, which still fits; the 32 bytes
             // of slack bring it to 0x80000000, one past INT32_MAX.
             l.width = 0x2AAAAAA0;
             l.rows.clear();
         }},
        {"8-bit row and its slack beyond 32 bits", Reason::RowTooLarge,
         [](TestLayer& l) {
             l.bitCount = 8;
             // The same row length as in the 24-bit case, reached with one byte a pixel.
             l.width = INT32_MAX - 31;
             l.rows.clear();
         }},
        {"plane row beyond 32 bits", Reason::PlaneRowTooLarge,
         [](TestLayer& l) {
             l.bitCount = 4;
             // At 4 bits the stored row is only half as long and passes, but the plane row counts
             // a byte for each pixel: the width plus 32 is one past INT32_MAX.
             l.width = INT32_MAX - 31;
             l.rows.clear();
         }},
        {"pixel block beyond the data", Reason::BitmapHeaderShort, nullptr,
         [](auto& b, const TestLayer&, size_t at) { putLE32(b, at, 0x7FFFFFF0); }},
        {"bitmap header cut short", Reason::BitmapHeaderShort, nullptr,
         [](auto& b, const TestLayer& l, size_t) { b.resize(l.dataOffset + 39); }},
        {"8-bit rows beyond 32-bit positions", Reason::RowsBeyondPositions, nullptr,
         [](auto& b, const TestLayer&, size_t at) { putLE32(b, at, 0xFFFFFC00); },
         [](MemoryStream& s) { s.placeFar(0xFFFFFC00, bitmapHeader(8)); }},
        {"24-bit rows beyond 32-bit positions", Reason::RowsBeyondPositions, nullptr,
         [](auto& b, const TestLayer&, size_t at) { putLE32(b, at, 0xFFFFFFE0); },
         [](MemoryStream& s) { s.placeFar(0xFFFFFFE0, bitmapHeader(24)); }},
        {"mask header beyond 32-bit positions", Reason::MaskHeaderBeyondPositions, nullptr,
         [](auto& b, const TestLayer&, size_t at) { putLE32(b, at + 8, 0xFFFFFFFC); }},
        {"mask header cut short", Reason::MaskHeaderShort, nullptr,
         [](auto& b, const TestLayer& l, size_t) { b.resize(l.maskOffset + 6 + 17); }},
        {"first preamble count missing", Reason::MaskPreambleShort, nullptr,
         [](auto& b, const TestLayer& l, size_t) { b.resize(l.maskOffset + 24); }},
        {"second preamble count missing", Reason::MaskPreambleShort, nullptr,
         [](auto& b, const TestLayer& l, size_t) { b.resize(l.maskOffset + 25); }},
        {"last preamble item cut short", Reason::MaskPreambleShort, nullptr,
         [](auto& b, const TestLayer& l, size_t) { b.resize(l.maskOffset + 34 + 1); }},
        // Header and empty counts below 4 GiB, the last item's count byte at
        // 4 GiB + 3: the first run pair would be at 4 GiB + 4.
        {"run stream beyond 32-bit positions", Reason::RunsBeyondPositions, nullptr,
         [](auto& b, const TestLayer&, size_t at) { putLE32(b, at + 8, 0xFFFFFFE0); },
         [](MemoryStream& s) {
             std::vector<uint8_t> mask(36, 0);
             // The mask has to repeat the layer's 5 x 3 pixels; otherwise the size mismatch would
             // be reported before the position is looked at.
             putLE32(mask, 6 + 4, 5);
             putLE32(mask, 6 + 8, 3);
             s.placeFar(0xFFFFFFE0, mask);
         }},
        {"row buffer refused by the heap", Reason::OutOfMemory, nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        TestLayer bad = exampleLayer(24, true);
        if (c.shape) c.shape(bad);
        // The good layer comes first and differs in bit count, so state taken over from the
        // refused one would stand out.
        TestDoc doc = docOf({exampleLayer(8, true), bad});
        auto bytes = doc.build();
        // Locators start at byte 8 and take 16 bytes each, so this is the second one. Its data
        // offset comes first, and its mask offset 8 bytes later.
        const size_t locatorAt = 8 + 16;
        if (c.damage) c.damage(bytes, doc.layers[1], locatorAt);
        Reader r(bytes);
        if (c.placeFar) c.placeFar(*r.stream);
        ASSERT_EQ(r.imageInfo(), 1) << c.what;
        LayerInfo first{};
        first.size = 1604;
        ASSERT_EQ(r.beginLayer(&first), 1) << c.what;
        Planes planes(first, 1);
        // Reading a row moves the reader's positions away from their starting values, so a refusal
        // that reset them would be noticed.
        ASSERT_EQ(r.ops().readRows(r.reader, 1, planes.ptrs.data(), 37), 1) << c.what;
        ASSERT_EQ(r.nextLayer(), 1) << c.what;

        // Taken after NextLayer, since that call itself changes the state. Error code and reason
        // lie outside this part of the reader, so recording them does not break the comparison.
        const qvl::ReaderState before = r.state();
        // Set only now, so that the failure hits the refused layer's row buffer and not the
        // allocations made on the way here.
        if (c.heapFails) testheap::state().failAt = testheap::state().allocations;
        LayerInfo info;
        std::memset(&info, 0xAB, sizeof info);
        info.size = 1604;
        const LayerInfo blockBefore = info;
        EXPECT_EQ(r.beginLayer(&info), 0) << c.what;
        EXPECT_EQ(r.reader->reason, c.reason) << c.what << ": " << qvl::reasonText(r.reader->reason);
        EXPECT_TRUE(r.state() == before) << c.what << ": the reader's state changed";
        EXPECT_EQ(0, std::memcmp(&info, &blockBefore, sizeof info)) << c.what << ": host block untouched";
        EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT) << c.what;

        // The format's checks over the bytes a host would hold.
        qvl::DocumentHeader header{};
        ASSERT_EQ(qvl::readHeader(bytes.data(), bytes.size(), &header), Reason::None);
        const qvl::LayerLocator locator = header.locators[1];
        // Takes the bytes from the stream and not from the vector, because blocks placed far out
        // exist only there.
        const std::vector<uint8_t> pixels = r.stream->heldFrom(locator.dataOffset);
        const std::vector<uint8_t> mask = r.stream->heldFrom(locator.maskOffset);
        qvl::LayerBlocks blocks{};
        // A failing heap says nothing about the bytes, so the format's checks find no fault in
        // that case; in the others they must agree with the reader.
        EXPECT_EQ(
            qvl::readLayerBlocks(locator, pixels.data(), pixels.size(), mask.data(), mask.size(), &blocks),
            c.heapFails ? Reason::None : c.reason)
            << c.what;

        uint8_t plane[64];
        uint8_t* noLayer[4] = {plane, plane, plane, plane};
        // Cleared because the refusal above left the same code; the check below then shows that
        // the row read recorded it anew.
        r.reader->errorCode = 0;
        // The plane pointers are valid, so the missing layer is the only thing left to refuse.
        EXPECT_EQ(r.ops().readRows(r.reader, 1, noLayer, 0), 0) << c.what << ": no layer is current";
        EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT);
        EXPECT_EQ(r.reader->reason, Reason::NoLayer);
    }
}

// Without a current layer there is nothing to begin, and the refusal
// changes nothing of the reader.
TEST(BeginLayer, RefusesWithoutACurrentLayer) {
    using qvl::Reason;
    struct Case {
        const char* what;
        int layers;      // the document's layer count
        bool imageInfo;  // GetImageInfo first
        int nextLayers;  // NextLayer calls before BeginLayer
        Reason reason;
    };
    const Case cases[] = {
        {"before the document information", 1, false, 0, Reason::NoDocument},
        {"after the last layer", 1, true, 1, Reason::PastLastLayer},
        {"in a document of no layers", 0, true, 0, Reason::PastLastLayer},
    };
    for (const Case& c : cases) {
        TestDoc doc = docOf({exampleLayer(24, false)});
        // Sets the stated count apart from the one layer built, which is how the case of no layers
        // comes about.
        doc.layerCount = c.layers;
        Reader r(doc.build());
        if (c.imageInfo) {
            ASSERT_EQ(r.imageInfo(), 1) << c.what;
        }
        // Results are ignored on purpose: with a single layer, the step past it already returns 0.
        for (int i = 0; i < c.nextLayers; ++i) r.nextLayer();
        const qvl::ReaderState before = r.state();
        EXPECT_EQ(r.beginLayer(), 0) << c.what;
        EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT) << c.what;
        EXPECT_EQ(r.reader->reason, c.reason) << c.what;
        EXPECT_TRUE(r.state() == before) << c.what << ": the reader's state changed";
    }
}

TEST(BeginLayer, FailsWhenTheRowBufferCannotBeAllocated) {
    Reader r(docOf({exampleLayer(24, false)}).build());
    ASSERT_EQ(r.imageInfo(), 1);
    // The reader and the records copy are already allocated, so the next allocation is the row
    // buffer.
    testheap::state().failAt = testheap::state().allocations;
    EXPECT_EQ(r.beginLayer(), 0);
    EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT);
    EXPECT_EQ(r.reader->reason, qvl::Reason::OutOfMemory);
    EXPECT_EQ(r.beginLayer(), 1) << "the next try may succeed";
}

TEST(BeginLayer, AgainOnTheSameLayerReplacesTheRowBuffer) {
    Reader r(docOf({exampleLayer(24, true)}).build());
    ASSERT_EQ(r.imageInfo(), 1);
    ASSERT_EQ(r.beginLayer(), 1);
    // One row buffer is live here. A second BeginLayer that kept the old one would raise the
    // figure.
    const int64_t live = testheap::state().live;
    ASSERT_EQ(r.beginLayer(), 1);
    EXPECT_EQ(testheap::state().live, live);
}

TEST(NextLayer, WalksToTheEnd) {
    struct Case {
        int layers;
        std::vector<int32_t> results;
    };
    // The result tells whether a layer follows: with 3 layers two calls succeed, and with 1 the
    // first call already returns 0.
    for (const Case& c : {Case{3, {1, 1, 0, 0}}, Case{1, {0, 0}}}) {
        std::vector<TestLayer> layers(c.layers, exampleLayer(8, false));
        Reader r(docOf(layers).build());
        ASSERT_EQ(r.imageInfo(), 1);
        for (size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(r.nextLayer(), c.results[i]) << i;
            if (c.results[i] == 1) {
                EXPECT_EQ(r.errorCode(), PLUGERR_UNKNOWN) << "success records nothing";
            }
        }
        // The index advances on failing calls too, so four calls on 3 layers leave it at 4, beyond
        // the layer count.
        EXPECT_EQ(r.state().currentLayer, int32_t(c.results.size()));
        EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT);
        EXPECT_EQ(r.reader->reason, qvl::Reason::PastLastLayer);
    }
}

TEST(NextLayer, ReleasesTheRowBufferAndStopsCounting) {
    Reader r(docOf({exampleLayer(24, false), exampleLayer(8, false)}).build());
    ASSERT_EQ(r.imageInfo(), 1);
    // Taken before BeginLayer, so that returning to this figure means the row buffer is gone while
    // the records copy stays.
    const int64_t live = testheap::state().live;
    ASSERT_EQ(r.beginLayer(), 1);
    EXPECT_EQ(r.nextLayer(), 1);
    EXPECT_EQ(testheap::state().live, live);
    // Forces the index to its limit. One more step would overflow a signed 32-bit value, so
    // NextLayer has to fail and leave it alone.
    r.state().currentLayer = INT32_MAX;
    EXPECT_EQ(r.nextLayer(), 0);
    EXPECT_EQ(r.state().currentLayer, INT32_MAX);
}

TEST(NextLayer, WithoutBeginLayerPassesOverALayer) {
    TestLayer second = exampleLayer(24, false);
    second.name = TestLayer::nameOf("second");
    Reader r(docOf({exampleLayer(8, false), second}).build());
    ASSERT_EQ(r.imageInfo(), 1);
    // No BeginLayer came before, so there is no row buffer to release, and the step must succeed
    // all the same.
    ASSERT_EQ(r.nextLayer(), 1);
    LayerInfo info{};
    info.size = 1604;
    ASSERT_EQ(r.beginLayer(&info), 1);
    EXPECT_EQ(nameOf(info), u"second");
}

}  // namespace
