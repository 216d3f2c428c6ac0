// The host library through the real module: loading and refusing modules,
// the two streams, the writer's layout and run coding, and documents read
// back through the module.
#include <spng.h>

#include <cstdlib>
#include <cstring>

#include "HostTestSupport.h"
#include "host/base/Text.h"
#include "host/png/Png.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"
#include "support/DocBuilder.h"

namespace {

using namespace hosttest;

// --- Module -----------------------------------------------------------------

TEST(Module, LoadsTheBuiltModuleAndChecksItsDescriptor) {
    // These figures are what the host sees after its own decoding: the descriptor's size field
    // must be 1080, and both texts must come back without any padding from their fixed arrays.
    const qvl::Module& m = builtModule();
    EXPECT_EQ(m.info().size, 1080);
    EXPECT_EQ(m.formatText(), "Qvl Version 1.0(*.QVL)");
    EXPECT_EQ(m.filePattern(), "*.QVL");
    EXPECT_NE(m.getPlugStruct(), nullptr);
}

// The first two paths fail while loading, the last two load and fail on what they export. The
// second fake copies at most info->size bytes of its descriptor, so its format name reaches the
// message only if the host sets size before calling GetPlugInfo.
TEST(Module, RefusesFilesThatAreNotQvlModulesWithAMessageNamingThem) {
    const fs::path dir = freshDir();
    writeBytes(dir / "text.fll", Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
    struct Case {
        std::string path;
        std::string says;
    } cases[] = {
        {(dir / "missing.fll").string(), "cannot load module"},
        {(dir / "text.fll").string(), "cannot load module"},
        {QVL_FAKE_NO_EXPORTS, "not a QVL import module: it does not export GetPlugInfo"},
        {QVL_FAKE_OTHER_FORMAT, "not a QVL import module: it reads \"Other Format(*.OTH)\""},
    };
    for (const Case& c : cases) {
        std::string message = errorOf([&] { qvl::Module m(c.path); });
        // rfind with position 0 is a starts-with test: it tries no match further on, so the
        // message must open with the path exactly as it was given.
        EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// The variable stays set while the explicit path is tried, which shows that the argument wins. The
// order of the steps matters, as each one changes the process's environment for the next.
TEST(Module, IsFoundByExplicitPathThenQvlModuleThenBesideTheExecutable) {
    ::setenv("QVL_MODULE", "/from/environment.fll", 1);
    EXPECT_EQ(qvl::resolveModulePath("/given.fll"), fs::path("/given.fll"));
    EXPECT_EQ(qvl::resolveModulePath(), fs::path("/from/environment.fll"));
    ::setenv("QVL_MODULE", "", 1);
    // An empty variable counts as unset; taken literally it would give an empty path instead of
    // the file beside the executable.
    EXPECT_EQ(qvl::resolveModulePath(), qvl::executableDirectory() / "kivQvlv1.fll");
    ::unsetenv("QVL_MODULE");
    EXPECT_EQ(qvl::resolveModulePath(), qvl::executableDirectory() / "kivQvlv1.fll");
    EXPECT_FALSE(qvl::executableDirectory().empty());
}

// --- Streams ----------------------------------------------------------------

Bytes patternBytes(size_t n) {
    Bytes b(n);
    // The product alone repeats every 256 bytes; the shifted term adds one every 512, so equal
    // offsets in neighbouring blocks differ. Byte 0 is 0, while byte 512 is 67072 + 1, which is 1
    // modulo 256. The whole pattern repeats only after 131072 bytes.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
}

// What the module relies on from any host stream: Read delivers and
// advances, short at the end; Seek from the start or from the current
// position returns the absolute position.
void checkStreamContract(qvl::Stream& s, const Bytes& data) {
    // The stream is reached as the module reaches it, through function pointers that take the
    // stream itself as first argument. The ASSERT macros below return from this helper only, so
    // the calling test goes on after a failure. The data must hold at least 73000 bytes for the
    // last read.
    PlugStream* p = s.plugStream();
    ASSERT_EQ(p->seek(p, 0, PLUG_SEEK_SET), 0u);
    Bytes got(data.size());
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(p->read(p, &got[i], 1), 1) << "at " << i;
    EXPECT_EQ(got, data);
    uint8_t byte = 0;
    EXPECT_EQ(p->read(p, &byte, 1), 0);  // at the end
    EXPECT_EQ(p->read(p, &byte, 0), 0);

    // A seek from the start followed by one from the current position: 1000 + 257 = 1257, and the
    // result is the absolute position, not the distance moved.
    EXPECT_EQ(p->seek(p, 1000, PLUG_SEEK_SET), 1000u);
    EXPECT_EQ(p->seek(p, 257, PLUG_SEEK_CUR), 1257u);
    // The buffer is 100 bytes larger than what is left, so the read must come back short. With
    // 200000 bytes of data it asks for 198843 and gets 198743.
    Bytes big(data.size() - 1257 + 100);
    ASSERT_EQ(p->read(p, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(data.size() - 1257));
    EXPECT_TRUE(std::equal(data.begin() + 1257, data.end(), big.begin()));
    // Seeking by 0 from the current position only reports it. After the short read it must be the
    // end of the data, not the end of the range asked for.
    EXPECT_EQ(p->seek(p, 0, PLUG_SEEK_CUR), static_cast<uint32_t>(data.size()));

    // A read that starts inside and ends after a seek backwards.
    EXPECT_EQ(p->seek(p, 70000, PLUG_SEEK_SET), 70000u);
    Bytes part(3000);
    ASSERT_EQ(p->read(p, part.data(), 3000), 3000);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 70000));
}

TEST(Streams, FileAndMemoryStreamsKeepTheStreamContract) {
    const Bytes data = patternBytes(200000);
    const fs::path file = freshDir() / "data.bin";
    writeBytes(file, data);
    // From here to the end of the test the name fs is this stream and hides the filesystem
    // namespace, so the path has to be built before it.
    qvl::FileStream fs(file);
    EXPECT_EQ(fs.size(), data.size());
    checkStreamContract(fs, data);
    // This stream is given a temporary Bytes and the next one a span over data, so both ways of
    // constructing a memory stream go through the same checks.
    qvl::MemoryStream owned(Bytes(data), "owned");
    checkStreamContract(owned, data);
    qvl::MemoryStream viewed(std::span<const uint8_t>(data), "viewed");
    checkStreamContract(viewed, data);
}

TEST(Streams, FileStreamServesOneByteReadsAndShortSkipsFromItsBuffer) {
    const Bytes data = patternBytes(300000);
    const fs::path file = freshDir() / "data.bin";
    writeBytes(file, data);
    qvl::FileStream s(file);
    PlugStream* p = s.plugStream();
    // One system read per buffer of data, however the bytes are asked for.
    uint8_t b = 0;
    // Each round reads one byte and skips two. As 300000 is a multiple of 3, the last skip ends
    // exactly at the end of the file.
    for (size_t i = 0; i < data.size(); i += 3) {
        ASSERT_EQ(p->read(p, &b, 1), 1);
        ASSERT_EQ(b, data[i]);
        p->seek(p, 2, PLUG_SEEK_CUR);
    }
    // Division rounded up, because a partly filled last buffer still costs a read. If the buffer
    // held 100001 bytes, 300000 bytes would need 3 reads.
    const uint64_t buffers = (data.size() + qvl::FileStream::kBufferSize - 1) / qvl::FileStream::kBufferSize;
    EXPECT_LE(s.systemReads(), buffers);
    // Going back into the buffered range costs nothing.
    const uint64_t before = s.systemReads();
    // The loop ended at the end of the file, so the last ten bytes should still be buffered and
    // the seek must not throw them away.
    p->seek(p, static_cast<uint32_t>(data.size() - 10), PLUG_SEEK_SET);
    ASSERT_EQ(p->read(p, &b, 1), 1);
    EXPECT_EQ(b, data[data.size() - 10]);
    EXPECT_EQ(s.systemReads(), before);
}

// The module reads a layer's pixel rows and its run stream by turns, from
// two places in the file: each keeps a window of the buffer, so that every
// byte of either is read from the file once, whatever the rows' length.
TEST(Streams, FileStreamReadsTwoPlacesReadByTurnsOnce) {
    // Rows fill the first 1500000 bytes and runs start right behind them, which leaves 500000
    // bytes for runs, far more than any of the three row lengths uses up.
    const Bytes data = patternBytes(2000000);
    const fs::path file = freshDir() / "data.bin";
    writeBytes(file, data);
    for (size_t rowBytes : {size_t{1000}, size_t{24000}, size_t{60000}}) {
        SCOPED_TRACE("rows of " + std::to_string(rowBytes));
        qvl::FileStream s(file);
        PlugStream* p = s.plugStream();
        const size_t runsAt = 1500000;  // the run stream, behind the rows
        size_t rows = 0, runs = runsAt;
        Bytes row(rowBytes);
        // A round starts only if three whole rows end before the runs and 40 run bytes remain.
        // Rows of 1000 bytes give 500 rounds, rows of 24000 give 20 (1440000 bytes), and rows of
        // 60000 give 8.
        while (rows + 3 * rowBytes <= runsAt && runs + 40 <= data.size()) {
            p->seek(p, uint32_t(rows), PLUG_SEEK_SET);  // a band of three rows
            // rows advances only after the body, so data[rows] below is still the first byte of
            // the row just read.
            for (int k = 0; k < 3; ++k, rows += rowBytes) {
                ASSERT_EQ(p->read(p, row.data(), int32_t(rowBytes)), int32_t(rowBytes));
                ASSERT_EQ(row[0], data[rows]);
            }
            p->seek(p, uint32_t(runs), PLUG_SEEK_SET);  // their runs, a byte at a time
            for (int k = 0; k < 40; ++k, ++runs) {
                uint8_t b = 0;
                ASSERT_EQ(p->read(p, &b, 1), 1);
                ASSERT_EQ(b, data[runs]);
            }
        }
        // The bytes really used from both places; for rows of 24000 that is 1440000 + 800. The
        // bound allows two reads more than the full buffers in that sum, room for a partly used
        // buffer at each place. A single window would have to be refilled at nearly every switch
        // and go past it for the shorter rows.
        const uint64_t read = rows + (runs - runsAt);
        EXPECT_LE(s.systemReads(), read / qvl::FileStream::kBufferSize + 2);
    }
}

TEST(Streams, FileStreamRefusesFilesLargerThanFourGiBAndReadsUpToThere) {
    const fs::path dir = freshDir();
    const fs::path largest = dir / "largest.bin", larger = dir / "larger.bin";
    // Sparse files: nothing is written but their last bytes.
    { std::ofstream(largest).put('\0'); }
    { std::ofstream(larger).put('\0'); }
    // resize_file extends the files without writing data, so they take almost no disk space where
    // the file system supports holes. The two sizes lie on either side of the limit, one byte
    // apart.
    fs::resize_file(largest, qvl::kMaxStreamPosition);
    fs::resize_file(larger, qvl::kMaxStreamPosition + 1);

    std::string message = errorOf([&] { qvl::FileStream s(larger); });
    EXPECT_EQ(message, larger.string() + ": is 4.0 GiB, larger than the 4 GiB a document stream can address");

    qvl::FileStream s(largest);
    PlugStream* p = s.plugStream();
    // An offset above 2 GiB must stay unsigned all the way through. The largest file ends at
    // 0xFFFFFFFF, so from 0xFFFFFFF0 there are 15 bytes left of the 32 asked for.
    EXPECT_EQ(p->seek(p, 0xFFFFFFF0u, PLUG_SEEK_SET), 0xFFFFFFF0u);
    uint8_t tail[32];
    EXPECT_EQ(p->read(p, tail, 32), 15);
    EXPECT_EQ(p->seek(p, 0, PLUG_SEEK_CUR), 0xFFFFFFFFu);
    fs::remove_all(dir);  // leave no files of 4 GiB (apparent size) behind
}

// --- Writer -----------------------------------------------------------------

TEST(MaskRuns, RepeatRunsForThreeOrMoreLiteralRunsOtherwise) {
    // A repeat run is a count and a value; a literal run is 0, a count and that many bytes. Both
    // counts stop at 255: 600 zeros become runs of 255, 255 and 90, while 256 equal bytes leave a
    // single one that has to go into a literal run.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{}, {}},
        {{7}, {0, 1, 7}},
        {{5, 5}, {0, 2, 5, 5}},
        {{5, 5, 5}, {3, 5}},
        {{1, 2, 3, 3, 3, 4, 4}, {0, 2, 1, 2, 3, 3, 0, 2, 4, 4}},
        {{9, 9, 9, 9, 1, 1, 9, 9, 9}, {4, 9, 0, 2, 1, 1, 3, 9}},
        {Bytes(255, 0xAA), {255, 0xAA}},
        {Bytes(256, 0xAA), {255, 0xAA, 0, 1, 0xAA}},
        {Bytes(600, 0), {255, 0, 255, 0, 90, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(qvl::encodeMaskRuns(c.in), c.out) << "input of " << c.in.size();

    // Literal runs hold at most 255 bytes.
    Bytes distinct(300);
    // Even positions hold i + 100 and odd ones i, so neighbours differ by 99 or 101 and no repeat
    // run can form anywhere.
    for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<uint8_t>(i % 2 ? i : i + 100);
    Bytes coded = qvl::encodeMaskRuns(distinct);
    // 300 bytes split into literals of 255 and 45, each behind a two-byte head. The second head
    // therefore starts at 2 + 255 = 257, with its count at 258.
    ASSERT_EQ(coded.size(), 2 + 255 + 2 + 45u);
    EXPECT_EQ(coded[0], 0);
    EXPECT_EQ(coded[1], 255);
    EXPECT_EQ(coded[257], 0);
    EXPECT_EQ(coded[258], 45);
    EXPECT_EQ(decodeRuns(coded, distinct.size()), distinct);
}

TEST(MaskRuns, DecodeBackToTheMaskForManyShapes) {
    uint32_t state = 12345;
    // A small generator with a fixed seed, so that every run tests the same masks. The comma
    // operator updates state first and then returns its bits 16 to 23, a value from 0 to 255.
    auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0xFF; };
    for (int shape = 0; shape < 40; ++shape) {
        Bytes mask;
        while (mask.size() < static_cast<size_t>(shape * 97)) {
            // Every fourth shape gets pieces of one or two bytes, which mostly code as literals.
            // The others get 1 to 256 bytes, since next() never exceeds 255, and so can cross the
            // limit of a run. Shape 0 never enters the loop and tests the empty mask.
            size_t run = 1 + next() % (shape % 4 == 0 ? 2 : 300);
            // Only four values occur (0, 85, 170, 255), so neighbouring pieces are often equal and
            // join into longer runs.
            mask.insert(mask.end(), run, static_cast<uint8_t>(next() % 4 * 85));
        }
        EXPECT_EQ(decodeRuns(qvl::encodeMaskRuns(mask), mask.size()), mask) << "shape " << shape;
    }
}

uint32_t le32(const Bytes& b, size_t at) {
    // Each byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
    // 24 would not fit a signed int. Nothing checks the range: at + 3 must lie inside b.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

TEST(Writer, LaysOutHeaderBlocksRowsAndRunsAsTheDocumentFormatDoes) {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 100;
    doc.canvasHeight = 100;
    // The arguments are bit count, width, height, seed and whether there is a mask. Five pixels
    // make 15 bytes of colour or 5 of gray, so both layers have rows that need filler.
    qvl::LayerPlan colour = patternLayer(24, 5, 3, 1, true);
    colour.left = 10;
    colour.top = 20;
    colour.name = "Caf\xC3\xA9";
    colour.property = 0xA1B2C3D4;
    colour.opacityPercent = 40;
    qvl::LayerPlan gray = patternLayer(8, 5, 3, 2, false);
    doc.layers = {colour, gray};
    const Bytes file = qvl::encodeDocument(doc);

    // The signature takes 29 bytes from 10008, and its closing zero is at 10037. The first pixel
    // block follows directly at 10038.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[10008]), 29), "Vellumcraft Layer Version 1.0");
    EXPECT_EQ(file[10037], 0);
    // Width and height are 16-bit fields, which is where the limit of 65535 in the refusal test
    // below comes from.
    EXPECT_EQ(le16(file, 520), 100);
    EXPECT_EQ(le16(file, 522), 100);
    EXPECT_EQ(le16(file, 524), 24);
    EXPECT_EQ(le32(file, 528), 2u);
    // Layer record 0: left, bottomOffset (100 - 20 - 3), Latin-1 name, property, opacity.
    EXPECT_EQ(le32(file, 536 + 8), 10u);
    EXPECT_EQ(le32(file, 536 + 12), 77u);
    // The string is built up to the first zero byte, so this also checks that the name is
    // terminated. The two UTF-8 bytes of the accented letter have become one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[536 + 16])), "Caf\xE9");
    EXPECT_EQ(le32(file, 536 + 276), 0xA1B2C3D4u);
    EXPECT_EQ(le32(file, 536 + 288), 40u);

    // Pixel block of layer 0: header, then rows of 16 bytes, bottom row first, BGR.
    const size_t data0 = le32(file, 8);
    EXPECT_EQ(data0, 10038u);
    EXPECT_EQ(le32(file, data0 + 0), 40u);
    EXPECT_EQ(le32(file, data0 + 4), 5u);
    EXPECT_EQ(le32(file, data0 + 8), 3u);
    EXPECT_EQ(le16(file, data0 + 14), 24);
    // Stored row s is plan row 2 - s, and stored channel c is plan channel 2 - c. The block's
    // first byte must equal pixels[(2 * 5 + 0) * 3 + 2], or pixels[32]: the blue of the bottom
    // row's first pixel.
    for (int s = 0; s < 3; ++s)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(file[data0 + 40 + size_t(s) * 16 + size_t(x) * 3 + size_t(c)],
                          colour.pixels[(size_t(2 - s) * 5 + size_t(x)) * 3 + size_t(2 - c)]);
    // A row's 15 bytes of colour are filled up to 16, and the filler has to be zero rather than
    // whatever was in memory.
    EXPECT_EQ(file[data0 + 40 + 15], 0);  // filler

    // Mask block: MaskHeader sizes, run stream at +36 over rows of 8 bytes, bottom row first.
    const size_t mask0 = le32(file, 8 + 8);
    EXPECT_EQ(mask0, data0 + 40 + 3 * 16);
    EXPECT_EQ(le32(file, mask0 + 10), 5u);
    EXPECT_EQ(le32(file, mask0 + 14), 3u);
    // The slice runs to the end of the file and so includes layer 1's block as well; the expected
    // size of 24 bytes tells the decoder where the mask ends. The runs cover the filler of each
    // row too, hence 8 bytes a row and not 5.
    Bytes rows = decodeRuns(Bytes(file.begin() + long(mask0 + 36), file.end()), 3 * 8);
    for (int s = 0; s < 3; ++s)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(rows[size_t(s) * 8 + size_t(x)], (*colour.mask)[size_t(2 - s) * 5 + size_t(x)]);

    // Layer 1, 8-bit: a gray colour table, rows of 8 bytes from +1064; no mask.
    const size_t data1 = le32(file, 8 + 16);
    // An offset of 0 in the table means that the layer has no mask.
    EXPECT_EQ(le32(file, 8 + 16 + 8), 0u);
    EXPECT_EQ(le16(file, data1 + 14), 8);
    // Each table entry is four bytes, and gray level 200 is 0xC8 in three of them. The rows start
    // after the 40-byte header and 256 entries: 40 + 1024 = 1064.
    EXPECT_EQ(le32(file, data1 + 40 + 4 * 200), 0x00C8C8C8u);
    for (int s = 0; s < 3; ++s)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(file[data1 + 1064 + size_t(s) * 8 + size_t(x)],
                      gray.pixels[size_t(2 - s) * 5 + size_t(x)]);
    // The second layer's rows are the last thing in the file, so nothing may follow them.
    EXPECT_EQ(file.size(), data1 + 1064 + 3 * 8);
}

TEST(Writer, RefusesWhatADocumentCannotHold) {
    struct Case {
        const char* says;
        // Each change spoils one property of a document that is otherwise valid, so the message
        // can only come from that one rule.
        std::function<void(qvl::DocumentPlan&)> change;
    } cases[] = {
        {"depth 16 (8 or 24)", [](auto& d) { d.depth = 16; }},
        {"canvas 65536x10 is larger than 65535x65535", [](auto& d) { d.canvasWidth = 65536; }},
        {"33 layers, more than 32", [](auto& d) { d.layers.resize(33, d.layers[0]); }},
        {"layer 0: bit count 16", [](auto& d) { d.layers[0].bitCount = 16; }},
        {"layer 0: size 0x3 is empty", [](auto& d) { d.layers[0].width = 0; }},
        {"layer 0: has 44 pixel bytes for 5x3", [](auto& d) { d.layers[0].pixels.pop_back(); }},
        {"layer 0: has 16 mask bytes for 15 pixels", [](auto& d) { d.layers[0].mask->push_back(1); }},
        {"layer 0: opacity 101% is outside 0 to 100", [](auto& d) { d.layers[0].opacityPercent = 101; }},
        {"layer 0: name is longer than 256", [](auto& d) { d.layers[0].name = std::string(257, 'n'); }},
        {"layer 0: position is too far off the canvas", [](auto& d) { d.layers[0].left = INT32_MAX - 2; }},
    };
    for (const Case& c : cases) {
        qvl::DocumentPlan doc;
        doc.canvasWidth = 10;
        doc.canvasHeight = 10;
        // This layer holds 5 * 3 * 3 = 45 pixel bytes and 15 mask bytes, so dropping or adding one
        // gives the 44 and 16 that the messages name.
        doc.layers = {patternLayer(24, 5, 3, 0, true)};
        c.change(doc);
        EXPECT_EQ(
            errorOf([&] { qvl::encodeDocument(doc, "out.qvl"); }).rfind(std::string("out.qvl: ") + c.says, 0),
            0u)
            << c.says << " / " << errorOf([&] { qvl::encodeDocument(doc, "out.qvl"); });
    }
    // The other side of the name limit: 256 characters are accepted, 257 are refused above.
    // errorOf gives an empty string when nothing is thrown.
    qvl::DocumentPlan longest;
    longest.layers = {patternLayer(8, 1, 1, 0, false)};
    longest.layers[0].name = std::string(256, 'n');
    EXPECT_EQ(errorOf([&] { qvl::encodeDocument(longest); }), "");
}

TEST(Text, NamesGoToLatin1AndComeBackAsUtf8) {
    struct Case {
        // back is a column of its own because a question mark cannot be turned back into what it
        // replaced. Some literals are split before a digit, since a hex escape would otherwise
        // take the digit in as part of itself.
        std::string utf8, latin1, back;
    } cases[] = {
        {"Background", "Background", "Background"},
        {"Z\xC3\xBCrich \xC2\xAB"
         "1\xC2\xBB",
         "Z\xFCrich \xAB"
         "1\xBB",
         "Z\xC3\xBCrich \xC2\xAB"
         "1\xC2\xBB"},
        {"snow \xE2\x98\x83", "snow ?", "snow ?"},            // beyond Latin-1
        {"emoji \xF0\x9F\x98\x80!", "emoji ?!", "emoji ?!"},  // four-byte sequence
        {"bad \xC3 byte", "bad ? byte", "bad ? byte"},        // truncated sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvl::utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
        // The input is the expected Latin-1 text, not the result of the line above, so a fault in
        // one direction does not show up as one in the other.
        EXPECT_EQ(qvl::latin1ToUtf8(c.latin1), c.back) << c.utf8;
    }
}

// --- PNG input ----------------------------------------------------------------

// Writes a PNG of any colour type straight through libspng.
void writeRawPng(const fs::path& path, uint32_t w, uint32_t h, uint8_t colorType, uint8_t depth,
                 const Bytes& data, spng_plte* plte, spng_trns* trns) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // libspng writes to the file but does not close it, so the handle stays this function's own
    // and is closed after the context is gone.
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{w, h, depth, colorType, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    if (plte) spng_set_plte(ctx, plte);
    if (trns) spng_set_trns(ctx, trns);
    // SPNG_FMT_PNG means that the data is already in the header's own colour type and depth, so
    // its length must match the picture exactly. The finalize flag adds the closing chunk.
    ASSERT_EQ(spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    spng_ctx_free(ctx);
    std::fclose(f);
}

TEST(Png, ReadsPaletteTransparencyAndSixteenBitSourcesAsEightBitSamples) {
    const fs::path dir = freshDir();
    spng_plte plte{};
    plte.n_entries = 3;
    plte.entries[0] = {10, 20, 30, 0};
    plte.entries[1] = {200, 100, 50, 0};
    plte.entries[2] = {1, 2, 3, 0};
    spng_trns paletteAlpha{};
    paletteAlpha.n_type3_entries = 2;
    paletteAlpha.type3_alpha[0] = 0;
    paletteAlpha.type3_alpha[1] = 128;  // entry 2 has none: opaque
    // In a gray PNG transparency is a single key value: pixels of exactly 7 become transparent and
    // all others opaque.
    spng_trns grayKey{};
    grayKey.gray = 7;

    writeRawPng(dir / "indexed.png", 3, 1, SPNG_COLOR_TYPE_INDEXED, 8, {0, 1, 2}, &plte, nullptr);
    writeRawPng(dir / "indexed-trns.png", 3, 1, SPNG_COLOR_TYPE_INDEXED, 8, {0, 1, 2}, &plte, &paletteAlpha);
    writeRawPng(dir / "gray-trns.png", 3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {7, 8, 7}, nullptr, &grayKey);
    // Only the high byte of a sample is kept, without rounding: 0x1234 becomes 0x12 and 0x00FF
    // becomes 0, not 1.
    const uint16_t samples16[] = {0x1234, 0xABCD, 0xFFFF,
                                  0x00FF, 0x8000, 0x0100};  // libspng takes host order
    Bytes rgb16(sizeof samples16);
    std::memcpy(rgb16.data(), samples16, sizeof samples16);
    writeRawPng(dir / "rgb16.png", 2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 16, rgb16, nullptr, nullptr);
    struct Case {
        const char* file;
        // Alpha appears only where the source has transparency: a palette gives 3 channels or 4,
        // and gray with a key gives 2.
        int channels;
        Bytes pixels;
    } cases[] = {
        {"indexed.png", 3, {10, 20, 30, 200, 100, 50, 1, 2, 3}},
        {"indexed-trns.png", 4, {10, 20, 30, 0, 200, 100, 50, 128, 1, 2, 3, 255}},
        {"gray-trns.png", 2, {7, 0, 8, 255, 7, 0}},
        {"rgb16.png", 3, {0x12, 0xAB, 0xFF, 0, 0x80, 1}},
    };
    for (const Case& c : cases) {
        qvl::PngImage img = qvl::readPng(dir / c.file);
        EXPECT_EQ(img.channels, c.channels) << c.file;
        EXPECT_EQ(img.pixels, c.pixels) << c.file;
    }
}

// --- Documents through the module -------------------------------------------

// Layers of many shapes: widths around the 4-byte row padding, both bit
// counts, with and without masks, on and off the canvas.
qvl::DocumentPlan variedDocument() {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 40;
    doc.canvasHeight = 30;
    // A 24-bit row of 4 pixels is 12 bytes and needs no filler, while one of 5 pixels is 15 and
    // needs one byte. The opacities include 0, 1, 2, 99 and 100, where a slip in converting
    // percent would show.
    struct Shape {
        int bits;
        int32_t w, h, left, top;
        bool mask;
        int opacity;
    } shapes[] = {
        {24, 1, 1, 0, 0, false, 100},  {24, 2, 3, 5, 5, true, 0},    {24, 3, 2, -2, -1, true, 1},
        {24, 4, 4, 38, 28, false, 50}, {24, 5, 3, 10, 20, true, 99}, {24, 13, 7, 3, 3, true, 2},
        {8, 1, 2, 0, 0, true, 100},    {8, 2, 2, 1, 1, false, 10},   {8, 3, 5, 7, -3, true, 100},
        {8, 5, 3, 10, 20, true, 55},   {8, 6, 1, 0, 29, false, 100}, {8, 13, 9, 30, 25, true, 100},
    };
    int seed = 0;
    for (const Shape& s : shapes) {
        qvl::LayerPlan l = patternLayer(s.bits, s.w, s.h, ++seed, s.mask);
        l.left = s.left;
        l.top = s.top;
        l.opacityPercent = s.opacity;
        l.name = "layer " + std::to_string(seed) + " \xC3\xA9t\xC3\xA9";
        // The seed goes into the top byte, so each layer has its own value and a swapped byte
        // order or a truncated field would be noticed.
        l.property = 0x01000000u * static_cast<uint32_t>(seed) + 7;
        doc.layers.push_back(l);
    }
    return doc;
}

TEST(Document, GivesBackEveryLayerAsWritten) {
    const qvl::DocumentPlan doc = variedDocument();
    // The document reads from this stream for as long as it is used, so the stream is declared
    // first and destroyed last.
    qvl::MemoryStream stream(qvl::encodeDocument(doc), "varied.qvl");
    qvl::Document d(builtModule(), stream);
    EXPECT_EQ(d.image().width, 40u);
    EXPECT_EQ(d.image().height, 30u);
    EXPECT_EQ(d.image().depth(), 24);
    ASSERT_EQ(d.layerCount(), static_cast<int>(doc.layers.size()));
    for (int i = 0; i < d.layerCount(); ++i) {
        const qvl::LayerPlan& want = doc.layers[size_t(i)];
        qvl::LayerPixels got = d.readLayer(i);
        SCOPED_TRACE("layer " + std::to_string(i));
        EXPECT_EQ(got.info.left, want.left);
        EXPECT_EQ(got.info.top, want.top);
        EXPECT_EQ(got.info.width(), want.width);
        EXPECT_EQ(got.info.height(), want.height);
        EXPECT_EQ(got.info.colourPlanes(), want.bitCount == 24 ? 3 : 1);
        EXPECT_EQ(got.info.hasMask, want.mask.has_value());
        // Percent is scaled to 0 to 255 with rounding: 50 gives 12800 / 100 = 128, and 1 gives 305
        // / 100 = 3. The next line needs the way back to return the very percent that was written.
        EXPECT_EQ(got.info.opacity, (want.opacityPercent * 255 + 50) / 100);
        EXPECT_EQ(got.info.opacityPercent(), want.opacityPercent);
        EXPECT_EQ(got.info.name, want.name);
        EXPECT_EQ(got.info.property, want.property);
        // Interleaved top-down pixels with the mask as the last channel.
        Bytes expect;
        const int n = want.bitCount == 24 ? 3 : 1;
        for (size_t p = 0; p < size_t(want.width) * size_t(want.height); ++p) {
            for (int c = 0; c < n; ++c) expect.push_back(want.pixels[p * size_t(n) + size_t(c)]);
            if (want.mask) expect.push_back((*want.mask)[p]);
        }
        EXPECT_EQ(got.interleaved(), expect);
    }
}

TEST(Document, VisitsLayersInAnyOrder) {
    const qvl::DocumentPlan doc = variedDocument();
    qvl::MemoryStream stream(qvl::encodeDocument(doc), "varied.qvl");
    qvl::Document d(builtModule(), stream);
    std::vector<Bytes> forward;
    for (int i = 0; i < d.layerCount(); ++i) forward.push_back(d.readLayer(i).rgba());
    // The order jumps to the last layer, back to the first, and reads layer 5 twice in a row, so a
    // position or state left over from the layer before would change the pixels.
    for (int i : {11, 0, 5, 5, 4, 11, 1})
        EXPECT_EQ(d.readLayer(i).rgba(), forward[size_t(i)]) << "layer " << i;
    // Rows in pieces of any size give the same planes.
    const qvl::LayerDesc& l = d.beginLayer(5);
    const size_t plane = size_t(l.height()) * size_t(l.planeRowBytes);
    Bytes planes(plane * size_t(l.planeCount));
    // Steps grow by one and are cut to the rows left. Layer 5 is 7 rows high, so the pieces are 1,
    // 2, 3 and 1 rows; after that the step is 0 and the loop ends.
    for (int32_t done = 0, step = 1; done < l.height();
         done += step, step = std::min(step + 1, l.height() - done)) {
        // readRows writes from the pointers it is given, so each plane's pointer is moved on by
        // the rows already done.
        std::vector<uint8_t*> ptr;
        for (int k = 0; k < l.planeCount; ++k)
            ptr.push_back(planes.data() + size_t(k) * plane + size_t(done) * size_t(l.planeRowBytes));
        d.readRows(step, ptr, l.planeRowBytes);
    }
    const qvl::LayerPixels whole = d.readLayer(5);
    for (int k = 0; k < l.planeCount; ++k)
        for (int32_t y = 0; y < l.height(); ++y) {
            // Rows arrive bottom row first, whereas row(k, y) counts from the top: for 7 rows, y =
            // 0 is found in stored row 6. Only width bytes are compared, which leaves the filler
            // out.
            const uint8_t* stored =
                planes.data() + size_t(k) * plane + size_t(l.height() - 1 - y) * size_t(l.planeRowBytes);
            EXPECT_EQ(Bytes(stored, stored + l.width()),
                      Bytes(whole.row(k, y).begin(), whole.row(k, y).end()))
                << "plane " << k << " row " << y;
        }
}

TEST(Document, ReadsBlocksPlacedBeyondTwoGiBOfAFile) {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 9;
    doc.canvasHeight = 6;
    doc.layers = {patternLayer(24, 7, 5, 3, true)};
    Bytes bytes = qvl::encodeDocument(doc);
    // The table's two offsets for layer 0. Everything before the pixel block goes into head, where
    // both are then moved by the same distance so that the mask still follows the pixels.
    const uint32_t data = le32(bytes, 8), mask = le32(bytes, 16);
    const uint32_t far = 0xC0000000u;  // 3 GiB: beyond every signed 32-bit offset
    Bytes head(bytes.begin(), bytes.begin() + data);
    putLE32(head, 8, far);
    putLE32(head, 16, far + (mask - data));
    const fs::path file = freshDir() / "far.qvl";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), long(head.size()));
        // Seeking beyond the end before writing leaves a gap that reads as zeros, so only the head
        // and the blocks are really written.
        out.seekp(far);
        out.write(reinterpret_cast<const char*>(bytes.data() + data), long(bytes.size() - data));
    }
    qvl::FileStream stream(file);
    qvl::Document d(builtModule(), stream);
    // The same document with its blocks in their usual place serves as the reference.
    qvl::MemoryStream near(bytes, "near");
    qvl::Document n(builtModule(), near);
    EXPECT_EQ(d.readLayer(0).interleaved(), n.readLayer(0).interleaved());
    fs::remove(file);
}

TEST(Document, SaysWhichOperationFailedOnWhichLayer) {
    qvl::DocumentPlan plan;
    plan.canvasWidth = 20;
    plan.canvasHeight = 20;
    plan.layers = {patternLayer(24, 6, 4, 1, true), patternLayer(8, 5, 5, 2, false)};
    const Bytes good = qvl::encodeDocument(plan);
    const uint32_t mask0 = le32(good, 16), data1 = le32(good, 24);

    // Each damaged file starts from a fresh copy, so good stays intact for the other cases and for
    // the checks after the loop.
    auto with = [&](const std::function<void(Bytes&)>& f) {
        Bytes b = good;
        f(b);
        return b;
    };
    TestDoc huge;  // a layer that claims far more pixels than the file holds
    TestLayer hugeLayer;
    // At three bytes a pixel this is 180000 * 60000 = 10.8 billion bytes, the 10.1 GiB of the
    // message.
    hugeLayer.width = 60000;
    hugeLayer.height = 60000;
    huge.layers.push_back(hugeLayer);
    TestDoc packed = huge;  // the same, as a layer no picture shows
    packed.layers[0].bitCount = 4;
    // Half a byte per pixel makes rows of 50000000 bytes, or 47.7 MiB, so a single row is already
    // longer than the file.
    packed.layers[0].width = 100000000;
    packed.layers[0].height = 2;
    struct Case {
        const char* what;
        Bytes bytes;
        // Only the start of the message, as some go on with byte positions. The 30840 in the first
        // case is 0x7878, two letters x read as a 16-bit depth.
        std::string says;
    } cases[] = {
        {"text", Bytes(20000, 'x'), "not a QVL document: its bit depth is 30840, neither 8 nor 24"},
        {"short", Bytes(good.begin(), good.begin() + 500), "not a QVL document: 500 bytes, shorter than"},
        {"rows cut short", Bytes(good.begin(), good.begin() + data1 + 1064 + 9),
         "damaged document: layer 1: its 5x5 pixels need 40 bytes of rows from byte"},
        {"mask header", with([&](Bytes& b) { putLE32(b, mask0 + 10, 7); }),
         "damaged document: layer 0: the mask header says 7x4, the pixels are 6x4"},
        {"runs cut short", Bytes(good.begin(), good.begin() + mask0 + 36 + 3),
         "damaged document: layer 0: its mask's run stream ends early, at byte"},
        {"mask block cut short", Bytes(good.begin(), good.begin() + mask0 + 20),
         "damaged document: layer 0: its mask header at byte"},
        {"huge layer", huge.build(),
         "damaged document: layer 0: its 60000x60000 pixels need 10.1 GiB of rows"},
        {"packed huge layer", packed.build(),
         "damaged document: layer 0: its rows of 47.7 MiB each are longer than the whole file"},
    };
    for (const Case& c : cases) {
        std::string message = errorOf([&] {
            qvl::MemoryStream s(c.bytes, "bad.qvl");
            qvl::Document d(builtModule(), s);
            // Opening and reading every layer happen inside the same errorOf, so a case passes
            // whichever of the two steps reports the damage.
            for (int i = 0; i < d.layerCount(); ++i) d.readLayer(i);
        });
        EXPECT_EQ(message.rfind("bad.qvl: " + c.says, 0), 0u) << c.what << ": " << message;
    }
    qvl::MemoryStream s(good, "good.qvl");
    qvl::Document d(builtModule(), s);
    // Indices start at 0, so 2 is the first one out of range in a document of two layers.
    EXPECT_EQ(errorOf([&] { d.beginLayer(2); }), "good.qvl: there is no layer 2 (the document has 2)");
    // The module would read on past a layer's rows; the host never asks it to.
    const qvl::LayerDesc& l = d.beginLayer(1);
    // Room for six rows of the single plane that a gray layer without a mask has. That is more
    // than either call asks for, so the refused one could not write past the buffer either.
    Bytes plane(size_t(l.planeRowBytes) * 6);
    uint8_t* planes[] = {plane.data()};
    d.readRows(2, planes, l.planeRowBytes);
    // Two of the layer's five rows have been read, which leaves three. The request for four is
    // refused as a whole, not shortened to what remains.
    EXPECT_EQ(errorOf([&] { d.readRows(4, planes, l.planeRowBytes); }),
              "good.qvl: ReadRows asks for 4 rows; layer 1 has 3 left");
}

TEST(Document, AcceptsADocumentWithoutLayers) {
    qvl::DocumentPlan plan;
    plan.canvasWidth = 3;
    plan.canvasHeight = 2;
    plan.depth = 8;
    qvl::MemoryStream s(qvl::encodeDocument(plan), "empty.qvl");
    qvl::Document d(builtModule(), s);
    EXPECT_EQ(d.layerCount(), 0);
    // With no layers to go by, the depth can only come from the document's header.
    EXPECT_EQ(d.image().depth(), 8);
    EXPECT_TRUE(d.layers().empty());
}

}  // namespace
