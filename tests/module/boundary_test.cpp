// The module's face: descriptor, recognition, the reader's table and the
// operations that need no document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/PlugMemory.h"
#include "support/ReaderFixture.h"

namespace {

// Calls the module's entry points as a host would and checks the answers: the descriptor block,
// which streams and modes get a reader, the reader's pointer table, its error code and its
// allocations. Tests that need a document take the bytes of oneLayerDoc, damage them where a
// refusal is wanted and serve them through a MemoryStream to GetPlugStruct. A reader obtained that
// way goes back through its own head.destroy; the error-code test leaves these steps to the Reader
// fixture. The test heap is shared state, so a test that counts allocations resets it first.
std::u16string text(const uint16_t* units) {
    std::u16string s;
    while (*units != 0) s.push_back(static_cast<char16_t>(*units++));
    return s;
}

// The smallest useful document: one layer of 2 x 1 pixels. Its 8 row bytes are what two 24-bit
// pixels take, 6 bytes rounded up to a multiple of 4.
TestDoc oneLayerDoc() {
    TestDoc doc;
    TestLayer layer;
    layer.width = 2;
    layer.height = 1;
    layer.rows = patternRows(8, 1);
    doc.layers = {layer};
    return doc;
}

TEST(PlugInfo, DescribesTheFormat) {
    PlugInfo info;
    // The 0xAB fill exposes any byte the call leaves unwritten, which a zeroed block would hide in
    // the fields expected to be 0.
    std::memset(&info, 0xAB, sizeof info);
    // More than the 1080 bytes the module has to give, so the whole block is filled and the size
    // comes back as 1080.
    info.size = 4000;
    EXPECT_EQ(GetPlugInfo(&info), 1);
    EXPECT_EQ(info.size, 1080);
    EXPECT_EQ(info.hostValues[0], 1u);
    EXPECT_EQ(info.hostValues[1], 8u);
    EXPECT_EQ(info.hostValues[2], 0u);
    EXPECT_EQ(info.hostValues[3], 1u);
    for (uint32_t z : info.zero) EXPECT_EQ(z, 0u);
    EXPECT_EQ(text(info.formatText), u"Qvl Version 1.0(*.QVL)");
    EXPECT_EQ(text(info.filePattern), u"*.QVL");
    // Every unit behind the texts is zero.
    for (int i = 22; i < 260; ++i) EXPECT_EQ(info.formatText[i], 0) << i;
    // The pattern is 5 units long, so index 5 is its terminator and the rest is fill.
    for (int i = 5; i < 260; ++i) EXPECT_EQ(info.filePattern[i], 0) << i;
}

TEST(PlugInfo, CopiesNoMoreThanTheHostStates) {
    struct Case {
        int32_t stated;
        size_t copied;
    };
    // 41 ends in the middle of a field, which shows that the limit counts bytes and not fields.
    // Negative sizes copy nothing; taken as unsigned, -1 would be a huge limit.
    const Case cases[] = {{0, 0},       {2, 2},       {4, 4},  {41, 41},
                          {1080, 1080}, {4000, 1080}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        // Larger than the 1080 bytes that can be copied, so a write past the stated size lands
        // inside the array and shows in the comparison.
        uint8_t block[1200];
        std::memset(block, 0xAB, sizeof block);
        std::memcpy(block, &c.stated, 4);
        EXPECT_EQ(GetPlugInfo(reinterpret_cast<PlugInfo*>(block)), 1);
        // A second call with ample room supplies the bytes the limited copy must be a prefix of.
        PlugInfo expected{};
        expected.size = 4000;
        GetPlugInfo(&expected);
        uint8_t want[1200];
        std::memset(want, 0xAB, sizeof want);
        std::memcpy(want, &c.stated, 4);
        // Lays the expected prefix over the fill. With 0 copied, the stated size itself stays in
        // the block; with 4000 stated, it is replaced by 1080.
        std::memcpy(want, &expected, c.copied);
        EXPECT_EQ(0, std::memcmp(block, want, sizeof block)) << "stated " << c.stated;
    }
    // Two bytes: only the low half of the size field becomes that of 1080,
    // so a field that held 2 then reads 1080.
    PlugInfo two{};
    two.size = 2;
    GetPlugInfo(&two);
    EXPECT_EQ(two.size, 1080);
    // A full block has 1 here, so the 0 shows that the copy stopped after two bytes.
    EXPECT_EQ(two.hostValues[0], 0u);
}

TEST(GetPlugStruct, ModeAndVariantAreTestedBeforeTheStream) {
    struct Case {
        int32_t mode, variant;
        bool accepted;
        int32_t readMode;
    };
    // Variants 0 and 8 pass, 1 and 16 do not, and mode 1 is refused. Mode 0 gives readMode 1,
    // while the other accepted modes, 2 and -1, give 0.
    const Case cases[] = {{1, 0, false, 0}, {0, 16, false, 0}, {0, 1, false, 0}, {0, 0, true, 1},
                          {0, 8, true, 1},  {2, 0, true, 0},   {-1, 8, true, 0}};
    for (const Case& c : cases) {
        MemoryStream stream(oneLayerDoc().build());
        PlugStruct* reader = GetPlugStruct(stream.stream(), c.mode, c.variant);
        EXPECT_EQ(reader != nullptr, c.accepted) << c.mode << "," << c.variant;
        if (!c.accepted) {
            // A refusal for mode or variant must leave the host's stream where it stood.
            EXPECT_EQ(stream.reads + stream.seeks, 0);
        }
        if (reader != nullptr) {
            EXPECT_EQ(reader->head.readMode, c.readMode);
            EXPECT_EQ(reader->head.stream, stream.stream());
            reader->head.destroy(reader);
        }
    }
}

// Recognition gives no reader; the reason is what the recognition test,
// which GetPlugStruct runs, gives for the same stream.
TEST(GetPlugStruct, RefusesWhatIsNotADocument) {
    using qvl::Reason;
    struct Case {
        const char* what;
        Reason reason;
        std::function<void(std::vector<uint8_t>&)> damage;
        // Where the stream stops delivering. The default sets no limit, so only the cases that cut
        // the data short name a value.
        uint64_t endAt = UINT64_MAX;
    };
    // The returned closure holds offset and value by copy, because it runs in the loop below, long
    // after this call has returned.
    auto put32 = [](size_t at, uint32_t v) { return [=](std::vector<uint8_t>& b) { putLE32(b, at, v); }; };
    auto put16 = [](size_t at, uint16_t v) { return [=](std::vector<uint8_t>& b) { putLE16(b, at, v); }; };
    const Case cases[] = {
        {"bit depth 16", Reason::DepthUnsupported, put16(524, 16)},
        {"bit depth 0", Reason::DepthUnsupported, put16(524, 0)},
        {"33 layers", Reason::LayerCountOutOfRange, put32(528, 33)},
        {"negative layer count", Reason::LayerCountOutOfRange, put32(528, 0xFFFFFFFF)},
        {"most negative layer count", Reason::LayerCountOutOfRange, put32(528, 0x80000000)},
        {"signature in other case", Reason::SignatureMismatch, [](auto& b) { b[10008] = 'v'; }},
        {"30th signature byte not zero", Reason::SignatureMismatch, [](auto& b) { b[10037] = ' '; }},
        {"signature with a changed last letter", Reason::SignatureMismatch, [](auto& b) { b[10036] = '1'; }},
        {"header cut short", Reason::HeaderShort, nullptr, 10007},
        {"signature cut short", Reason::SignatureShort, nullptr, 10008 + 29},
        {"no signature", Reason::SignatureShort, nullptr, 10008},
    };
    for (const Case& c : cases) {
        auto bytes = oneLayerDoc().build();
        // Cases that only shorten the stream carry an empty function, and calling that would
        // throw.
        if (c.damage) c.damage(bytes);
        MemoryStream stream(bytes);
        stream.endAt(c.endAt);
        testheap::reset();
        EXPECT_EQ(GetPlugStruct(stream.stream(), 0, 0), nullptr) << c.what;
        // Recognition comes before the reader is allocated, so a refused stream costs no heap
        // call.
        EXPECT_EQ(testheap::state().allocations, 0) << c.what;
        // Runs on the stream GetPlugStruct has already read from, so it also relies on recognition
        // finding the start by itself.
        EXPECT_EQ(qvl::recognizeFile(stream.stream()), c.reason) << c.what;
    }
    EXPECT_EQ(GetPlugStruct(nullptr, 0, 0), nullptr);
    EXPECT_EQ(qvl::recognizeFile(nullptr), Reason::NoStream);
}

TEST(GetPlugStruct, AcceptsZeroToThirtyTwoLayers) {
    for (int count : {0, 1, 32}) {
        TestDoc doc = oneLayerDoc();
        // Changes only the count the document states; the layer list still holds one layer.
        doc.layerCount = count;
        MemoryStream stream(doc.build());
        stream.pos = 12345;  // recognition seeks to the start itself
        PlugStruct* reader = GetPlugStruct(stream.stream(), 0, 0);
        ASSERT_NE(reader, nullptr) << count;
        reader->head.destroy(reader);
    }
}

TEST(GetPlugStruct, FillsTheTableAndNothingElse) {
    MemoryStream stream(oneLayerDoc().build());
    PlugStruct* reader = GetPlugStruct(stream.stream(), 0, 0);
    ASSERT_NE(reader, nullptr);
    // Views the reader as an array of pointers, so that the table is checked by position, which is
    // what a host relies on.
    auto* slots = reinterpret_cast<void**>(reader);
    for (int n : {1, 7, 8, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(slots[n], nullptr) << "slot " << n;
    for (int n : {0, 2, 3, 4, 5, 6, 15, 16, 17, 18}) EXPECT_NE(slots[n], nullptr) << "slot " << n;
    EXPECT_EQ(slots[2], slots[3]);
    // Behind the head, a new reader is all zero but for its own note of the stream.
    EXPECT_EQ(reader->state.stream, stream.stream());
    // Works on a copy, since the stream note has to be cleared for the zero check while the real
    // reader must stay intact for destroy.
    PlugStruct copy;
    std::memcpy(&copy, reader, sizeof copy);
    copy.state.stream = nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&copy);
    for (size_t i = sizeof(PlugStructHead); i < sizeof(PlugStruct); ++i) ASSERT_EQ(bytes[i], 0) << i;
    reader->head.destroy(reader);
}

TEST(GetPlugStruct, RefusesWhenTheReaderCannotBeAllocated) {
    MemoryStream stream(oneLayerDoc().build());
    testheap::reset();
    // Allocations are numbered from 0 after a reset, so this makes the very first one fail.
    testheap::state().failAt = 0;
    EXPECT_EQ(GetPlugStruct(stream.stream(), 0, 0), nullptr);
    EXPECT_EQ(testheap::state().live, 0);
}

TEST(TrivialOperations, ErrorCodeLifecycle) {
    Reader r(oneLayerDoc().build());
    ASSERT_NE(r.reader, nullptr);
    auto& ops = r.ops();
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_UNKNOWN);
    // Asked twice because reading the code must not change it.
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_UNKNOWN);
    ops.noOp2(r.reader, 5, 6);
    ops.noOp3(r.reader, -1, 0);
    EXPECT_EQ(ops.zeroOp(r.reader, 9), 0);
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_UNKNOWN);
    EXPECT_EQ(ops.unsupported(r.reader, 3), 0);
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_FORMAT);
    EXPECT_EQ(r.reader->reason, qvl::Reason::UnsupportedOperation);
    // Returns 0 just as the unsupported operation does, but records nothing: the return value
    // alone does not tell a host that something failed.
    EXPECT_EQ(ops.zeroOp(r.reader, 0), 0);
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_FORMAT);
    // A success leaves the recorded code as it was.
    EXPECT_EQ(r.imageInfo(), 1);
    EXPECT_EQ(ops.getErrorCode(r.reader), PLUGERR_FORMAT);
}

TEST(Destroy, ReleasesExactlyWhatExists) {
    auto bytes = oneLayerDoc().build();
    struct Case {
        const char* what;
        int steps;  // 0: nothing, 1: image info, 2: + begin layer, 3: + begin layer twice
    };
    for (const Case& c : {Case{"fresh", 0}, Case{"after image info", 1}, Case{"inside a layer", 2},
                          Case{"layer begun twice", 3}}) {
        testheap::reset();
        MemoryStream stream(bytes);
        PlugStruct* reader = GetPlugStruct(stream.stream(), 0, 0);
        ASSERT_NE(reader, nullptr);
        // Only the reader itself is allocated at this point; the records copy and the row buffer
        // come with the later steps.
        EXPECT_EQ(testheap::state().live, 1);
        ImageInfo image{};
        LayerInfo layer{};
        for (int step = 1; step <= c.steps; ++step) {
            const int32_t result = step == 1 ? reader->head.getImageInfo(reader, &image)
                                             : reader->head.beginLayer(reader, &layer);
            EXPECT_EQ(result, 1) << c.what << " step " << step;
        }
        // Taken right before destroy, which must release memory without touching the stream.
        const int reads = stream.reads, seeks = stream.seeks;
        EXPECT_EQ(reader->head.destroy(reader), 7) << "Destroy hands on the heap's result";
        EXPECT_EQ(testheap::state().live, 0) << c.what;
        EXPECT_EQ(stream.reads, reads);
        EXPECT_EQ(stream.seeks, seeks);
    }
}

TEST(PlugAlloc, KeepsTheHandleInFrontOfTheBlock) {
    testheap::reset();
    void* block = PlugAlloc(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(testheap::state().sizes.back(), 10 + kPlugAllocPrefix);
    KivHandle handle;
    // Copied out bytewise, so the read does not depend on how the prefix is aligned.
    std::memcpy(&handle, static_cast<uint8_t*>(block) - kPlugAllocPrefix, sizeof handle);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(handle) + kPlugAllocPrefix, block);
    EXPECT_EQ(PlugFree(block), 7);
    EXPECT_EQ(testheap::state().live, 0);
    // Sizes that cannot carry the prefix in 32 bits reach no heap.
    EXPECT_EQ(PlugAlloc(UINT32_MAX), nullptr);
    // Still the one allocation from above: the oversized request was turned down before the heap
    // saw it.
    EXPECT_EQ(testheap::state().allocations, 1);
    // One allocation has been made, so number 1 is the next.
    testheap::state().failAt = 1;
    EXPECT_EQ(PlugAlloc(4), nullptr);
    EXPECT_EQ(testheap::state().live, 0);
}

}  // namespace
