// Document information: what the header says, how much of it is copied out,
// and what a header that changed after recognition gets.
#include <gtest/gtest.h>

#include <cstring>

#include "support/ReaderFixture.h"

namespace {

// Checks GetImageInfo through the Reader fixture: the block it fills, the copy of the layer
// records it keeps, and its failures. docWithLayers builds the documents, with layers named by
// their index so that a test can tell which one is current. Recognition has already run when the
// fixture is built, so a test that wants a bad header patches the stream's bytes afterwards.
// BeginLayer depends on a successful GetImageInfo, and a repeated call starts the walk over the
// layers again.
TestDoc docWithLayers(int count, uint16_t depth = 24) {
    TestDoc doc;
    doc.bitDepth = depth;
    for (int i = 0; i < count; ++i) {
        TestLayer layer;
        layer.width = 1;
        layer.height = 1;
        // One 24-bit pixel, its 3 bytes padded to a row of 4.
        layer.rows = {1, 2, 3, 0};
        layer.name = TestLayer::nameOf("layer " + std::to_string(i));
        doc.layers.push_back(layer);
    }
    return doc;
}

TEST(ImageInfo, DescribesTheDocument) {
    struct Case {
        uint16_t depth;
        uint32_t channels;
    };
    for (const Case c : {Case{24, 3}, Case{8, 1}}) {
        TestDoc doc = docWithLayers(5, c.depth);
        doc.canvasWidth = 65535;
        doc.canvasHeight = 300;
        Reader r(doc.build());
        ImageInfo info;
        std::memset(&info, 0xAB, sizeof info);
        info.size = 2000;
        ASSERT_EQ(r.imageInfo(&info), 1);
        // Starts from zero, so the comparison also demands 0 in each field not set below, where
        // the host's block held 0xAB.
        ImageInfo want{};
        want.size = 1084;
        want.hostValue4 = 8;
        want.layerCount = 5;
        want.hostValue12 = 1;
        want.hostValue20 = 1;
        want.bitsPerChannel = 8;
        want.channelCount = c.channels;
        want.canvasWidth = 65535;
        want.canvasHeight = 300;
        want.hostValue1080 = 1;
        EXPECT_EQ(0, std::memcmp(&info, &want, sizeof info)) << "depth " << c.depth;
        EXPECT_EQ(r.errorCode(), PLUGERR_UNKNOWN) << "success records nothing";
    }
}

TEST(ImageInfo, KeepsTheRecordsOfTheLayersThatExist) {
    for (int count : {0, 5, 32}) {
        TestDoc doc = docWithLayers(count);
        auto bytes = doc.build();
        // Reset before the reader exists, so that size 0 in the list is the reader and size 1 the
        // records copy.
        testheap::reset();
        Reader r(bytes);
        ASSERT_EQ(r.imageInfo(), 1);
        ASSERT_EQ(testheap::state().sizes.size(), 2u);
        // 296 bytes for each layer: 5 layers ask for 1480 plus the prefix. A document without
        // layers still makes the allocation, of the prefix alone.
        EXPECT_EQ(testheap::state().sizes[1], count * 296 + kPlugAllocPrefix);
        // The records start at byte 536 of the header and are kept as stored.
        EXPECT_EQ(0, std::memcmp(r.state().layerRecords, bytes.data() + 536, count * 296));
    }
}

TEST(ImageInfo, CopiesNoMoreThanTheHostStates) {
    struct Case {
        int32_t stated;
        size_t copied;
    };
    const Case cases[] = {{0, 0}, {2, 2}, {12, 12}, {1084, 1084}, {2000, 1084}, {-5, 0}};
    TestDoc doc = docWithLayers(3);
    for (const Case& c : cases) {
        Reader r(doc.build());
        ImageInfo full{};
        full.size = 1084;
        // A separate reader fills the full block, so the one under test makes just a single call.
        Reader(doc.build()).imageInfo(&full);

        uint8_t block[1200];
        std::memset(block, 0xAB, sizeof block);
        std::memcpy(block, &c.stated, 4);
        uint8_t want[1200];
        // Starts as the host's block with its stated size, which must survive where nothing is
        // copied.
        std::memcpy(want, block, sizeof want);
        std::memcpy(want, &full, c.copied);
        EXPECT_EQ(r.imageInfo(reinterpret_cast<ImageInfo*>(block)), 1);
        EXPECT_EQ(0, std::memcmp(block, want, sizeof block)) << "stated " << c.stated;
    }
    // A stated size of 2 leaves a size field that held 2 reading 1084.
    Reader r(doc.build());
    ImageInfo two{};
    two.size = 2;
    EXPECT_EQ(r.imageInfo(&two), 1);
    EXPECT_EQ(two.size, 1084);
    // The document has 3 layers, so a 0 shows that nothing past the second byte was written.
    EXPECT_EQ(two.layerCount, 0);
}

// The stream delivers other header bytes than it did during recognition.
TEST(ImageInfo, FailsOnAHeaderThatChanged) {
    using qvl::Reason;
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;  // 2 or 4 bytes
        uint64_t endAt;
        Reason reason;
    };
    const Case cases[] = {
        {"bit depth 16", 524, 16, 2, UINT64_MAX, Reason::DepthUnsupported},
        {"33 layers", 528, 33, 4, UINT64_MAX, Reason::LayerCountOutOfRange},
        {"negative layer count", 528, 0xFFFFFFFF, 4, UINT64_MAX, Reason::LayerCountOutOfRange},
        {"header cut short", 0, 0, 0, 10000, Reason::HeaderShort},
    };
    for (const Case& c : cases) {
        Reader r(docWithLayers(3).build());
        ASSERT_NE(r.reader, nullptr);
        // Patched after the reader was accepted: GetImageInfo must check the header again and not
        // rely on recognition. Width 0 skips both writes and leaves only the shortened stream.
        if (c.width == 2) putLE16(r.stream->data, c.at, static_cast<uint16_t>(c.value));
        if (c.width == 4) putLE32(r.stream->data, c.at, c.value);
        r.stream->endAt(c.endAt);
        ImageInfo info;
        std::memset(&info, 0xAB, sizeof info);
        info.size = 1084;
        ImageInfo before = info;
        EXPECT_EQ(r.imageInfo(&info), 0) << c.what;
        EXPECT_EQ(0, std::memcmp(&info, &before, sizeof info)) << c.what << ": host block untouched";
        EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT) << c.what;
        EXPECT_EQ(r.reader->reason, c.reason) << c.what;
        // Comes after the reason check above, because this second refusal overwrites the recorded
        // reason with NoDocument.
        EXPECT_EQ(r.beginLayer(), 0) << c.what << ": no layer without document information";
        EXPECT_EQ(r.reader->reason, Reason::NoDocument) << c.what;
    }
}

TEST(ImageInfo, FailsWhenTheRecordsCannotBeAllocated) {
    Reader r(docWithLayers(2).build());
    // The count so far is the number of the next allocation, here the records copy.
    testheap::state().failAt = testheap::state().allocations;
    EXPECT_EQ(r.imageInfo(), 0);
    EXPECT_EQ(r.errorCode(), PLUGERR_FORMAT);
    EXPECT_EQ(r.reader->reason, qvl::Reason::OutOfMemory);
    EXPECT_EQ(r.beginLayer(), 0);
}

TEST(ImageInfo, RepeatedCallStartsOverAndReleasesTheEarlierCopy) {
    Reader r(docWithLayers(3).build());
    testheap::reset();
    ASSERT_EQ(r.imageInfo(), 1);
    ASSERT_EQ(r.beginLayer(), 1);
    ASSERT_EQ(r.nextLayer(), 1);
    // NextLayer has released the row buffer by now, so a repeated call that frees the old records
    // must end at the same figure.
    const int64_t live = testheap::state().live;
    ASSERT_EQ(r.imageInfo(), 1);
    EXPECT_EQ(testheap::state().live, live) << "the earlier records copy is released";
    LayerInfo layer{};
    layer.size = sizeof layer;
    ASSERT_EQ(r.beginLayer(&layer), 1);
    // The walk stood at layer 1 before the repeated call; the name of layer 0 shows that it went
    // back to the start.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(layer.name)), u"layer 0");
}

}  // namespace
