// Row delivery: pixels split into planes, mask rows decoded behind them, in
// calls of any size, and what a short stream does to a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "support/ReaderFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 5-pixel-wide, 6-row layer whose mask runs cross row ends and, for the
// splits below, the boundaries between calls.
TestLayer sixRowLayer(uint16_t bitCount, bool mask) {
    TestLayer l;
    l.bitCount = bitCount;
    l.width = 5;
    l.height = 6;
    // Five pixels take 15 bytes at 24 bits and 5 at 8 bits; a stored row is padded to a multiple
    // of 4, so the strides are 16 and 8.
    l.rows = patternRows(bitCount == 24 ? 16 : 8, 6, 5);
    // The runs give 11 + 7 + 13 + 0 + 17 = 48 bytes. Row 0 leaves 3 bytes of the first repeat
    // owed, row 1 leaves 2 literal bytes, row 2 leaves 7 of 0x20 and row 3 leaves 16 of 0x30. The
    // empty literal between the last two repeats adds no byte. expectedMask spells out the same
    // bytes, so the two must change together.
    if (mask) {
        l.hasMask = true;
        // 48 mask bytes: 8 per row.
        l.runs = {11, 0x10, 0, 7, 1, 2, 3, 4, 5, 6, 7, 13, 0x20, 0, 0, 17, 0x30};
    }
    return l;
}

// A reader opened on a document and standing at its first layer, with info filled in for sizing
// the planes. The checks are EXPECTs because a fatal ASSERT returns from its function, which gtest
// cannot do in a constructor.
struct Opened {
    Reader r;
    LayerInfo info{};
    explicit Opened(TestDoc doc) : r(doc.build()) {
        EXPECT_NE(r.reader, nullptr);
        EXPECT_EQ(r.imageInfo(), 1);
        info.size = sizeof info;
        EXPECT_EQ(r.beginLayer(&info), 1);
    }
    // firstRow only picks where in the planes the rows go. The reader is not told it and goes on
    // from its own position, so successive calls must name consecutive rows for the planes to come
    // out in order.
    int32_t read(Planes& planes, int32_t firstRow, int32_t rows) {
        auto ptrs = planes.at(firstRow);
        return r.ops().readRows(r.reader, rows, ptrs.data(), planes.stride);
    }
};

TestDoc docOf(TestLayer l) {
    TestDoc doc;
    doc.layers = {l};
    return doc;
}

// What the planes must hold, computed from the stored bytes.
Bytes expectedPlane(const TestLayer& l, int plane, int32_t row) {
    // Rounds the row up to 4 bytes: for width 5, (15 + 3) & ~3 = 16 at 24 bits and (5 + 3) & ~3 =
    // 8 at 8 bits.
    const int32_t stride = l.bitCount == 24 ? (l.width * 3 + 3) & ~3 : (l.width + 3) & ~3;
    const uint8_t* stored = l.rows.data() + size_t(row) * stride;
    // An 8-bit row is expected with its filler bytes, unlike the 24-bit planes, which stop at the
    // width.
    if (l.bitCount != 24) return Bytes(stored, stored + stride);
    Bytes out;
    // Pixels are stored blue, green, red, so plane 0 (red) takes byte 2 of each pixel and plane 2
    // (blue) takes byte 0.
    for (int32_t x = 0; x < l.width; ++x) out.push_back(stored[3 * x + (2 - plane)]);
    return out;
}

// The runs of sixRowLayer expanded by hand, so that the decoder is not checked against itself. Row
// 1, for example, is bytes 8 to 15: three of 0x10, then 1 to 5. Holds for rows 0 to 5 only.
Bytes expectedMask(int32_t row) {
    const Bytes all = [] {
        Bytes m(11, 0x10);
        for (int i = 1; i <= 7; ++i) m.push_back(uint8_t(i));
        m.insert(m.end(), 13, 0x20);
        m.insert(m.end(), 17, 0x30);
        return m;
    }();
    return Bytes(all.begin() + row * 8, all.begin() + row * 8 + 8);
}

TEST(ReadRows, SplitsTwentyFourBitPixelsIntoRedGreenBlue) {
    TestLayer l = sixRowLayer(24, false);
    l.rows[0] = 0x01;
    l.rows[1] = 0x02;
    l.rows[2] = 0x03;
    Opened o(docOf(l));
    Planes planes(o.info, 6);
    ASSERT_EQ(o.read(planes, 0, 6), 6);
    EXPECT_EQ(planes.data[0][0], 0x03);
    EXPECT_EQ(planes.data[1][0], 0x02);
    EXPECT_EQ(planes.data[2][0], 0x01);
    for (int32_t r = 0; r < 6; ++r) {
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(planes.row(p, r, 5), expectedPlane(l, p, r)) << "plane " << p << " row " << r;
            // Nothing beyond the layer's width: the filler byte is not delivered.
            EXPECT_EQ(planes.row(p, r, o.info.planeRowBytes)[5], 0xCD);
        }
    }
}

TEST(ReadRows, HandsEightBitRowsOverWhole) {
    TestLayer l = sixRowLayer(8, false);
    Opened o(docOf(l));
    EXPECT_EQ(o.info.planeCount, 1);
    Planes planes(o.info, 6);
    ASSERT_EQ(o.read(planes, 0, 6), 6);
    for (int32_t r = 0; r < 6; ++r) {
        Bytes row = planes.row(0, r, o.info.planeRowBytes);
        EXPECT_EQ(Bytes(row.begin(), row.begin() + 8), expectedPlane(l, 0, r)) << "row " << r;
        // Width 5 is stored as 8 bytes, so index 8 is the first byte behind the row; 0xCD marks a
        // plane byte nobody has written.
        EXPECT_EQ(row[8], 0xCD);
    }
}

TEST(ReadRows, PutsTheMaskInTheLastPlane) {
    for (uint16_t bits : {24, 8}) {
        TestLayer l = sixRowLayer(bits, true);
        Opened o(docOf(l));
        // The mask follows the colour planes: three of them at 24 bits, one at 8. Its rows are 8
        // bytes wide in both cases, even where the colour rows are only 5.
        const int last = o.info.planeCount - 1;
        EXPECT_EQ(last, bits == 24 ? 3 : 1);
        Planes planes(o.info, 6);
        ASSERT_EQ(o.read(planes, 0, 6), 6);
        for (int32_t r = 0; r < 6; ++r) {
            Bytes row = planes.row(last, r, o.info.planeRowBytes);
            EXPECT_EQ(Bytes(row.begin(), row.begin() + 8), expectedMask(r)) << bits << " row " << r;
            EXPECT_EQ(row[8], 0xCD);
        }
    }
}

// ReadRows places each 24-bit row in its row buffer at the offset within 32
// bytes that the row's stream position has, so rows land at every place the
// buffer's room allows: widths 1 to 70 and some wide ones give row strides
// of every residue. In calls of any size the planes hold the stored pixels,
// and nothing behind a plane row's width is written.
TEST(ReadRows, SplitsEveryRowWhereverItLiesInTheRowBuffer) {
    std::vector<int32_t> widths(70);
    std::iota(widths.begin(), widths.end(), 1);
    widths.insert(widths.end(), {100, 257, 1001});
    constexpr int32_t kRows = 9;
    for (int32_t width : widths) {
        TestLayer l;
        l.bitCount = 24;
        l.width = width;
        l.height = kRows;
        l.rows = patternRows((width * 3 + 3) & ~3, kRows, width);
        for (int32_t callRows : {1, 4, kRows}) {
            Opened o(docOf(l));
            Planes planes(o.info, kRows);
            for (int32_t row = 0; row < kRows; row += callRows) {
                // The last call takes what is left: 9 rows in calls of 4 are read as 4, 4 and 1.
                const int32_t n = std::min(callRows, kRows - row);
                ASSERT_EQ(o.read(planes, row, n), n);
            }
            for (int32_t r = 0; r < kRows; ++r) {
                for (int p = 0; p < 3; ++p) {
                    const Bytes got = planes.row(p, r, o.info.planeRowBytes);
                    ASSERT_EQ(Bytes(got.begin(), got.begin() + width), expectedPlane(l, p, r))
                        << "width " << width << ", calls of " << callRows << ", plane " << p << ", row " << r;
                    ASSERT_EQ(Bytes(got.begin() + width, got.end()), Bytes(got.size() - width, 0xCD))
                        << "width " << width << ": written behind plane " << p << "'s row " << r;
                }
            }
        }
    }
}

// However the host splits a layer's rows over calls, and wherever it leaves
// the stream in between, the planes come out the same.
class ReadRowsSplit : public ::testing::TestWithParam<std::vector<int32_t>> {};

TEST_P(ReadRowsSplit, GivesTheSamePlanes) {
    for (uint16_t bits : {24, 8}) {
        TestLayer l = sixRowLayer(bits, true);
        Opened whole(docOf(l));
        Planes expected(whole.info, 6);
        ASSERT_EQ(whole.read(expected, 0, 6), 6);

        Opened split(docOf(l));
        Planes planes(split.info, 6);
        int32_t row = 0;
        for (int32_t n : GetParam()) {
            // Moves the stream away before each call, as a host might. The call must seek to the
            // reader's own saved positions, or it would take its rows from byte 17.
            split.r.stream->pos = 17;
            ASSERT_EQ(split.read(planes, row, n), n);
            row += n;
        }
        // Compares the whole buffers, so a stray write beside the rows shows up as well as a wrong
        // pixel.
        EXPECT_EQ(planes.data, expected.data) << bits << "-bit";
    }
}

// Each split adds up to the layer's 6 rows. The cuts fall inside runs: after row 0 or 2 a repeat
// is owed, after row 1 a literal, and these must survive until the next call. The 0 in the last
// split must leave that state alone.
INSTANTIATE_TEST_SUITE_P(Splits, ReadRowsSplit,
                         ::testing::Values(std::vector<int32_t>{2, 4}, std::vector<int32_t>{1, 5},
                                           std::vector<int32_t>{1, 1, 1, 1, 1, 1}, std::vector<int32_t>{3, 3},
                                           std::vector<int32_t>{4, 0, 2}));

TEST(ReadRows, ShortRowFailsAndTheSameCallCanBeRepeated) {
    for (uint16_t bits : {24, 8}) {
        TestLayer l = sixRowLayer(bits, true);
        const int32_t stride = bits == 24 ? 16 : 8;
        Opened o(docOf(l));
        Planes planes(o.info, 6);
        ASSERT_EQ(o.read(planes, 0, 1), 1);
        // The call for rows 1 to 4 meets the end of the data in its third row.
        o.r.stream->endAt(o.r.state().pixelPos + 2 * stride + 3);
        // pixelPos already stands at row 1, so the data ends 3 bytes into row 3: 35 bytes on at 24
        // bits, 19 at 8 bits.
        EXPECT_EQ(o.read(planes, 1, 4), 0) << bits;
        EXPECT_EQ(o.r.errorCode(), PLUGERR_FORMAT);
        EXPECT_EQ(o.r.reader->reason, qvl::Reason::RowShort);
        const int last = o.info.planeCount - 1;
        const int32_t bytes = bits == 24 ? 5 : 8;
        EXPECT_EQ(planes.row(0, 1, bytes), expectedPlane(l, 0, 1)) << "the rows before it are delivered";
        EXPECT_EQ(planes.row(0, 2, bytes), expectedPlane(l, 0, 2));
        EXPECT_EQ(planes.row(last, 1, 8), Bytes(8, 0xCD)) << "no mask row of the failed call";
        // A 24-bit row is split from the row buffer only once it is whole, while the part of an
        // 8-bit row that arrived is seen in the plane itself.
        if (bits == 24) {
            EXPECT_EQ(planes.row(0, 3, 5), Bytes(5, 0xCD)) << "the failing row's planes are untouched";
        } else {
            Bytes got = planes.row(0, 3, 8);
            Bytes want = expectedPlane(l, 0, 3);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), Bytes(want.begin(), want.begin() + 3))
                << "the bytes that did arrive";
        }
        o.r.stream->endAt(UINT64_MAX);
        // Succeeds only if the failed call moved neither the pixel position nor the mask run: row
        // 1's mask must still begin with the 3 bytes owed from row 0.
        ASSERT_EQ(o.read(planes, 1, 5), 5);
        for (int32_t r = 0; r < 6; ++r) {
            EXPECT_EQ(planes.row(0, r, bits == 24 ? 5 : 8), expectedPlane(l, 0, r)) << r;
            EXPECT_EQ(planes.row(last, r, 8), expectedMask(r)) << r;
        }
    }
}

TEST(ReadRows, NothingToDoForNoRows) {
    for (int32_t n : {0, -1, INT32_MIN}) {
        Opened o(docOf(sixRowLayer(24, true)));
        Planes planes(o.info, 1);
        o.r.stream->resetCounts();
        // The count comes back as it was given. For 0 that equals the result of a failed call, so
        // the error code below is what tells the two apart.
        EXPECT_EQ(o.read(planes, 0, n), n);
        EXPECT_EQ(o.r.stream->reads + o.r.stream->seeks, 0);
        EXPECT_EQ(o.r.errorCode(), PLUGERR_UNKNOWN);
        EXPECT_EQ(planes.data[0], Bytes(planes.data[0].size(), 0xCD));
        // The calls above must not have moved the position: the next row read is still row 0.
        ASSERT_EQ(o.read(planes, 0, 1), 1);
        EXPECT_EQ(planes.row(0, 0, 5), expectedPlane(sixRowLayer(24, true), 0, 0));
    }
}

TEST(ReadRows, ZeroWideLayerWritesNothing) {
    TestLayer l = sixRowLayer(24, true);
    // A row without pixels has no stored bytes and its mask needs no runs, so both streams are
    // empty, yet the call must report all 6 rows as done.
    l.width = 0;
    l.rows.clear();
    l.runs.clear();
    Opened o(docOf(l));
    Planes planes(o.info, 6);
    EXPECT_EQ(o.read(planes, 0, 6), 6);
    for (const Bytes& p : planes.data) EXPECT_EQ(p, Bytes(p.size(), 0xCD));
}

TEST(ReadRows, RowsBeyondTheLayerComeFromWhatFollows) {
    TestLayer l = sixRowLayer(8, false);
    TestDoc doc = docOf(l);
    Opened o(doc);
    Planes planes(o.info, 8);
    // The stream holds 6 rows and nothing after them.
    ASSERT_EQ(o.r.stream->data.size(), o.r.state().pixelPos + 48);
    // Eight bytes make a whole seventh row; the single 1 after them leaves the eighth row short.
    o.r.stream->data.insert(o.r.stream->data.end(), {9, 9, 9, 9, 9, 9, 9, 9, 1});
    EXPECT_EQ(o.read(planes, 0, 7), 7);
    EXPECT_EQ(planes.row(0, 6, 8), Bytes(8, 9));
    EXPECT_EQ(o.read(planes, 7, 1), 0);
    EXPECT_EQ(o.r.errorCode(), PLUGERR_FORMAT);
    EXPECT_EQ(o.r.reader->reason, qvl::Reason::RowShort);
}

TEST(ReadRows, BeginLayerAgainStartsTheLayerOver) {
    TestLayer l = sixRowLayer(24, true);
    Opened o(docOf(l));
    Planes first(o.info, 2);
    ASSERT_EQ(o.read(first, 0, 2), 2);
    // Two rows in, 2 literal bytes of the mask are still owed. Starting over has to drop them
    // along with the pixel position, or mask row 0 would begin with 6 and 7.
    ASSERT_EQ(o.r.beginLayer(), 1);
    Planes again(o.info, 1);
    ASSERT_EQ(o.read(again, 0, 1), 1);
    EXPECT_EQ(again.row(0, 0, 5), expectedPlane(l, 0, 0));
    EXPECT_EQ(again.row(3, 0, 8), expectedMask(0));
}

TEST(ReadRows, OneReadPerRowAndFewSeeks) {
    for (bool mask : {false, true}) {
        Opened o(docOf(sixRowLayer(24, mask)));
        Planes planes(o.info, 6);
        // Counted from here, so that opening the document and the layer stays out of the numbers.
        o.r.stream->resetCounts();
        testheap::reset();
        ASSERT_EQ(o.read(planes, 0, 6), 6);
        EXPECT_EQ(o.r.stream->seeks, mask ? 4 : 2);
        EXPECT_EQ(testheap::state().allocations, 0);
        // With a mask, the runs need Reads of their own, so the count per row is checked only
        // without one.
        if (!mask) {
            EXPECT_EQ(o.r.stream->reads, 6);
        }
    }
}

TEST(ReadRows, RunStreamEndingEarlyZeroesTheRestOfTheCallsMaskRows) {
    TestLayer l = sixRowLayer(8, true);
    l.runs = {11, 0x10};  // 11 bytes for a mask of 48
    Opened o(docOf(l));
    Planes planes(o.info, 6);
    // Takes 8 of the 11 bytes and leaves 3 owed, which the next call uses up in row 1 before it
    // finds no further pair.
    ASSERT_EQ(o.read(planes, 0, 1), 1) << "the first row is whole";
    EXPECT_EQ(o.read(planes, 1, 4), 0);
    EXPECT_EQ(o.r.errorCode(), PLUGERR_FORMAT);
    EXPECT_EQ(o.r.reader->reason, qvl::Reason::RunsEndEarly);
    Bytes row1 = planes.row(1, 1, 8);
    EXPECT_EQ(row1, (Bytes{0x10, 0x10, 0x10, 0, 0, 0, 0, 0}));
    for (int32_t r = 2; r < 5; ++r) EXPECT_EQ(planes.row(1, r, 8), Bytes(8, 0)) << r;
    EXPECT_EQ(planes.row(1, 5, 8), Bytes(8, 0xCD)) << "nothing beyond the call's rows";
    for (int32_t r = 1; r < 5; ++r) EXPECT_EQ(planes.row(1, r, o.info.planeRowBytes)[8], 0xCD);
    // The call's pixel rows come before its mask rows, so a failure in the runs leaves them
    // complete.
    EXPECT_EQ(planes.row(0, 4, 8), expectedPlane(l, 0, 4)) << "pixel rows are delivered";
    EXPECT_EQ(o.r.state().maskRun, qvl::kNoRun);
}

TEST(ReadRows, NeedsACurrentLayer) {
    Opened o(docOf(sixRowLayer(24, false)));
    Planes planes(o.info, 1);
    // The document has a single layer, so moving on fails and leaves no layer current.
    EXPECT_EQ(o.r.nextLayer(), 0);
    o.r.stream->resetCounts();
    EXPECT_EQ(o.read(planes, 0, 1), 0);
    EXPECT_EQ(o.r.reader->reason, qvl::Reason::NoLayer);
    EXPECT_EQ(o.r.stream->reads, 0);
    EXPECT_EQ(planes.data[0], Bytes(planes.data[0].size(), 0xCD));
}

}  // namespace
