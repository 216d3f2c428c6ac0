// The mask run-length decoder on its own: rows of any width, runs carried
// across row ends, and a run stream that ends early; and against a plain
// decoding of many run streams, byte for byte and Read for Read, one row at
// a time and a call's rows at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader/MaskDecoder.h"
#include "support/MemoryStream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvl::MaskRun;

// The cases write a run owed as one signed count: n > 0 repeats of a value,
// -n literal bytes, 0 nothing.
MaskRun owedRun(int32_t count, uint32_t value) {
    if (count > 0) return {MaskRun::Kind::Repeat, uint8_t(value), uint16_t(count)};
    if (count < 0) return {MaskRun::Kind::Literal, 0, uint16_t(-count)};
    return qvl::kNoRun;
}
int32_t signedCount(const MaskRun& run) {
    switch (run.kind) {
        case MaskRun::Kind::None:
            return 0;
        case MaskRun::Kind::Repeat:
            return run.count;
        case MaskRun::Kind::Literal:
            return -int32_t(run.count);
    }
    return 0;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct DecodeCase {
    const char* what;
    int32_t width;
    int32_t rows;
    Bytes runs;
    Bytes expected;               // the rows back to back
    std::vector<int32_t> counts;  // carried count after each row
    uint32_t finalValue = 0;      // carried value at the end, where the count is positive
    int32_t startCount = 0;
    uint32_t startValue = 0;
    size_t consumed = SIZE_MAX;  // stream bytes consumed; SIZE_MAX: all
};

class DecodeMaskRowTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMaskRowTest, DecodesRows) {
    const DecodeCase& c = GetParam();
    MemoryStream stream(c.runs);
    MaskRun run = owedRun(c.startCount, c.startValue);
    Bytes out;
    for (int32_t r = 0; r < c.rows; ++r) {
        // Each row in a buffer of its own with guard bytes on both sides.
        Bytes buffer(size_t(c.width) + 16, 0xEE);
        EXPECT_EQ(qvl::decodeMaskRow(stream.stream(), buffer.data() + 8, c.width, &run), 1) << c.what;
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(buffer[k], 0xEE) << c.what << ": written before the row";
            EXPECT_EQ(buffer[8 + c.width + k], 0xEE) << c.what << ": written beyond the row";
        }
        out.insert(out.end(), buffer.begin() + 8, buffer.begin() + 8 + c.width);
        ASSERT_LT(size_t(r), c.counts.size());
        EXPECT_EQ(signedCount(run), c.counts[r]) << c.what << " after row " << r;
        EXPECT_LE(run.count, 254);
        EXPECT_EQ(run.kind == MaskRun::Kind::None, run.count == 0);
    }
    EXPECT_EQ(out, c.expected) << c.what;
    if (run.kind == MaskRun::Kind::Repeat) {
        EXPECT_EQ(run.value, c.finalValue) << c.what;
    }
    EXPECT_EQ(stream.pos, c.consumed == SIZE_MAX ? c.runs.size() : c.consumed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DecodeMaskRowTest,
    ::testing::Values(
        DecodeCase{"one repeat run", 4, 1, {0x04, 0xFF}, repeat(4, 0xFF), {0}},
        DecodeCase{"two repeat runs", 4, 1, {2, 0x11, 2, 0x22}, {0x11, 0x11, 0x22, 0x22}, {0}},
        DecodeCase{
            "literal then repeat", 4, 1, {0, 3, 0xA1, 0xA2, 0xA3, 1, 0x55}, {0xA1, 0xA2, 0xA3, 0x55}, {0}},
        DecodeCase{"empty literal", 4, 1, {0, 0, 4, 0x42}, repeat(4, 0x42), {0}},
        DecodeCase{"repeat across a row end",
                   4,
                   2,
                   {6, 0x77, 2, 0x88},
                   {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x88, 0x88},
                   {2, 0}},
        DecodeCase{"repeat over a whole row",
                   4,
                   3,
                   {10, 0x77, 2, 0x55},
                   cat({repeat(10, 0x77), repeat(2, 0x55)}),
                   {6, 2, 0}},
        DecodeCase{"literal across a row end",
                   4,
                   2,
                   {0, 6, 1, 2, 3, 4, 5, 6, 2, 0x99},
                   {1, 2, 3, 4, 5, 6, 0x99, 0x99},
                   {-2, 0}},
        DecodeCase{"literal over a whole row",
                   4,
                   3,
                   {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 0x99},
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x99, 0x99},
                   {-6, -2, 2},
                   0x99},
        DecodeCase{"owed repeat fills the row exactly", 4, 1, {1, 2}, repeat(4, 0x5A), {0}, 0, 4, 0x5A, 0},
        DecodeCase{"owed literal fills the row exactly",
                   4,
                   1,
                   {0xAA, 0xBB, 0xCC, 0xDD, 1, 0x33},
                   {0xAA, 0xBB, 0xCC, 0xDD},
                   {0},
                   0,
                   -4,
                   0,
                   4},
        DecodeCase{"longest repeat over narrow rows", 8, 2, {0xFF, 1}, repeat(16, 1), {247, 239}, 1},
        DecodeCase{"longest literal cut, then a repeat cut",
                   250,
                   2,
                   cat({{0, 0xFF}, repeat(255, 0x61), {0xFA, 0x62}}),
                   cat({repeat(255, 0x61), repeat(245, 0x62)}),
                   {-5, 5},
                   0x62},
        DecodeCase{"zero width touches nothing", 0, 2, {4, 0xFF}, {}, {-7, -7}, 0, -7, 0, 0},
        DecodeCase{
            "owed repeat larger than the row reads nothing", 4, 1, {1, 2}, repeat(4, 9), {250}, 9, 254, 9, 0},
        DecodeCase{"a run ending at the row end leaves nothing owed",
                   5,
                   2,
                   {5, 1, 0, 5, 1, 2, 3, 4, 5},
                   {1, 1, 1, 1, 1, 1, 2, 3, 4, 5},
                   {0, 0}}));

TEST(DecodeMaskRow, StreamEndingEarlyZeroesTheRestOfTheRow) {
    struct Case {
        const char* what;
        Bytes runs;
        int32_t startCount;
        Bytes expected;
    };
    const Case cases[] = {
        {"no pair at all", {}, 0, Bytes(6, 0)},
        {"length without value", {2, 9, 3}, 0, {9, 9, 0, 0, 0, 0}},
        {"literal cut short", {1, 7, 0, 4, 0xA, 0xB}, 0, {7, 0xA, 0xB, 0, 0, 0}},
        {"owed literal cut short", {0xC}, -3, {0xC, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.runs);
        MaskRun run = owedRun(c.startCount, 0);
        Bytes row(6 + 4, 0xEE);
        EXPECT_EQ(qvl::decodeMaskRow(stream.stream(), row.data(), 6, &run), 0) << c.what;
        EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), c.expected) << c.what;
        EXPECT_EQ(Bytes(row.begin() + 6, row.end()), Bytes(4, 0xEE)) << c.what;
        EXPECT_EQ(run, qvl::kNoRun) << c.what << ": nothing is carried";
    }
}

TEST(DecodeMaskRow, ReadsAPairAsTwoBytesAndALiteralInOneRead) {
    MemoryStream stream({3, 0x10, 0, 5, 1, 2, 3, 4, 5});
    MaskRun run = qvl::kNoRun;
    Bytes row(8);
    ASSERT_EQ(qvl::decodeMaskRow(stream.stream(), row.data(), 8, &run), 1);
    EXPECT_EQ(stream.reads, 5);
    EXPECT_EQ(stream.seeks, 0);
}

// The runs decoded one byte at a time, as plainly as they are described,
// with the Reads a decoder must make for them in the stream's log format:
// two one-byte Reads per pair, one Read per literal run or part of one
// within a row (of no bytes for an empty literal), none ahead of need.
struct PlainRuns {
    const Bytes& runs;
    size_t pos = 0;
    uint32_t value = 0;
    int32_t count = 0;
    std::vector<std::string> log;

    explicit PlainRuns(const Bytes& r) : runs(r) {}

    int32_t read(uint8_t* into, int32_t n) {
        log.push_back("read " + std::to_string(pos) + " " + std::to_string(n));
        const size_t got = n <= 0 || pos >= runs.size() ? 0 : std::min<size_t>(size_t(n), runs.size() - pos);
        std::copy(runs.begin() + pos, runs.begin() + pos + got, into);
        pos += got;
        return int32_t(got);
    }
    // One row; 0 when the runs end early (the rest of the row is then zero).
    int32_t row(uint8_t* out, int32_t width) {
        if (width <= 0) return 1;
        auto endsAt = [&](int32_t from) {
            std::fill(out + from, out + width, 0);
            count = 0;
            return 0;
        };
        int32_t done = 0;
        if (count > 0) {
            done = std::min(count, width);
            std::fill(out, out + done, uint8_t(value));
            count -= done;
        } else if (count < 0) {
            done = std::min(-count, width);
            const int32_t got = read(out, done);
            if (got != done) return endsAt(got);
            count = -count > width ? count + width : 0;
        }
        while (done < width) {
            uint8_t length, v;
            if (read(&length, 1) != 1 || read(&v, 1) != 1) return endsAt(done);
            const int32_t room = width - done;
            if (length != 0) {
                const int32_t n = std::min<int32_t>(length, room);
                std::fill(out + done, out + done + n, v);
                if (length > room) {
                    value = v;
                    count = length - room;
                }
                done += n;
            } else {
                const int32_t n = std::min<int32_t>(v, room);
                const int32_t got = read(out + done, n);
                if (got != n) return endsAt(done + got);
                if (v > room) count = -(v - room);
                done += n;
            }
        }
        return 1;
    }
};

// A small generator of the same streams for a seed: next(n) is in [0, n).
struct Lcg {
    uint32_t state;
    uint32_t operator()(uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    }
};

// Run streams of every kind a writer makes and some it does not: stretches
// of equal repeat runs, short and long runs around the 16- and 32-byte
// lengths the decoder fills with wide stores, literal runs right after a
// stretch, empty literals, and streams cut short anywhere.
Bytes mixedRuns(uint32_t seed, size_t pairs) {
    Lcg next{seed * 2654435761u + 12345};
    Bytes runs;
    uint8_t value = 0x41;
    for (size_t k = 0; k < pairs; ++k) {
        const uint32_t kind = next(10);
        if (kind < 3) {
            const uint8_t lengths[] = {1, 2, 15, 16, 17, 31, 32, 33, 48, 255};
            runs.push_back(lengths[next(10)]);
            runs.push_back(value);  // the same value again: one stretch
        } else if (kind < 6) {
            value = uint8_t(next(256));
            runs.push_back(uint8_t(1 + next(next(2) == 0 ? 40 : 255)));
            runs.push_back(value);
        } else {
            const uint8_t length = kind == 6 ? 0 : uint8_t(next(kind == 7 ? 20 : 256));
            runs.push_back(0);
            runs.push_back(length);
            for (uint8_t b = 0; b < length; ++b) runs.push_back(uint8_t(0x80 + next(100)));
        }
    }
    return runs;
}

struct DifferentialCase {
    int32_t width;
    int32_t startCount;  // carried into the first row
    bool cut;            // the stream ends before the rows are done
};

constexpr size_t kGuard = 48;  // bytes checked on each side of a row: more than a wide store reaches
constexpr uint8_t kUntouched = 0xEE;

std::vector<DifferentialCase> differentialCases() {
    std::vector<DifferentialCase> cases;
    for (int32_t width = 1; width <= 70; ++width) cases.push_back({width, 0, false});
    for (int32_t width : {96, 255, 256, 257, 1000, 4096}) cases.push_back({width, 0, false});
    for (int32_t start : {-254, -17, -1, 1, 16, 33, 254}) cases.push_back({24, start, false});
    for (int32_t width : {3, 16, 17, 40, 300}) cases.push_back({width, 0, true});
    return cases;
}

// Decodes the runs row after row, each row in a buffer of its own with
// guard bytes on both sides, and compares rows, carried state and the Reads
// with the plain decoding.
void expectPlainDecoding(const Bytes& runs, int32_t width, int32_t startCount) {
    PlainRuns plain(runs);
    plain.count = startCount;
    plain.value = 0x3C;
    MemoryStream stream(runs);
    stream.logging = true;
    MaskRun run = owedRun(plain.count, plain.value);
    const int32_t rows = int32_t(std::max<size_t>(runs.size() * 3 / size_t(width), 1));
    for (int32_t r = 0; r < rows; ++r) {
        Bytes want(static_cast<size_t>(width));
        const int32_t wantResult = plain.row(want.data(), width);
        Bytes buffer(size_t(width) + 2 * kGuard, kUntouched);
        uint8_t* row = buffer.data() + kGuard;
        ASSERT_EQ(qvl::decodeMaskRow(stream.stream(), row, width, &run), wantResult) << "row " << r;
        ASSERT_EQ(Bytes(row, row + width), want) << "row " << r;
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + kGuard), Bytes(kGuard, kUntouched))
            << "written before row " << r;
        ASSERT_EQ(Bytes(row + width, buffer.data() + buffer.size()), Bytes(kGuard, kUntouched))
            << "written beyond row " << r;
        ASSERT_EQ(signedCount(run), plain.count) << "carried count after row " << r;
        if (run.kind == MaskRun::Kind::Repeat) {
            ASSERT_EQ(run.value, plain.value) << "carried value after row " << r;
        }
        if (wantResult == 0) break;
    }
    EXPECT_EQ(stream.log, plain.log) << "the Reads differ";
}

TEST(DecodeMaskRow, MatchesAPlainDecodingByteForByteAndReadForRead) {
    for (const DifferentialCase& c : differentialCases()) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("width " + std::to_string(c.width) + ", start " + std::to_string(c.startCount) +
                         ", seed " + std::to_string(seed) + (c.cut ? ", cut short" : ""));
            Bytes runs = mixedRuns(seed, 120);
            if (c.cut) runs.resize(runs.size() * (seed + 2) / 10);
            expectPlainDecoding(runs, c.width, c.startCount);
        }
    }
}

// Run streams as masks of shapes on a wide layer code to: stretches of one
// value over many runs of 255 and a last shorter one (up to a few KiB, past
// the pieces the decoder's long fills are made of), fills around the 32 and
// 256 bytes at which the decoder changes how it writes them, and short
// literal runs at the edges between them.
Bytes shapeEdgeRuns(uint32_t seed, size_t stretches) {
    Lcg next{seed * 2246822519u + 7};
    Bytes runs;
    for (size_t k = 0; k < stretches; ++k) {
        const uint8_t value = uint8_t(next(3) == 0 ? next(256) : next(2) * 255);
        const size_t lengths[] = {31, 32, 33, 255, 256, 257, 2047, 2048, 2049, 4096, 4097, 6200};
        size_t length = next(3) == 0 ? 1 + next(300) : lengths[next(12)];
        for (; length > 0; length -= std::min<size_t>(length, 255)) {
            runs.push_back(uint8_t(std::min<size_t>(length, 255)));
            runs.push_back(value);
        }
        const uint8_t literal = uint8_t(next(4));
        runs.push_back(0);
        runs.push_back(literal);
        for (uint8_t b = 0; b < literal; ++b) runs.push_back(uint8_t(next(256)));
    }
    return runs;
}

TEST(DecodeMaskRow, MatchesAPlainDecodingOnTheRunsOfWideMasks) {
    for (int32_t width : {300, 2048, 2049, 4096, 5000, 9000}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("width " + std::to_string(width) + ", seed " + std::to_string(seed));
            expectPlainDecoding(shapeEdgeRuns(seed, 60), width, seed == 4 ? 200 : 0);
        }
    }
}

// A call's rows at once: the same rows, state and Reads as one row at a
// time, with nothing written between the rows; after the runs end early,
// that row's rest and every later row of the call are zero.
TEST(DecodeMaskRows, AgreesWithRowByRowDecodingOverACallsRows) {
    struct Case {
        int32_t width;
        int32_t rows;
        size_t keep;  // stream bytes kept; SIZE_MAX: all
    };
    const Case cases[] = {{5, 40, SIZE_MAX}, {37, 30, SIZE_MAX}, {64, 20, SIZE_MAX}, {300, 12, SIZE_MAX},
                          {20, 40, 90},      {1, 64, 7},         {33, 16, 0}};
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("width " + std::to_string(c.width) + ", seed " + std::to_string(seed));
            Bytes runs = mixedRuns(seed * 7, 60);
            if (c.keep != SIZE_MAX) runs.resize(std::min(runs.size(), c.keep));

            MemoryStream one(runs);
            one.logging = true;
            MaskRun oneRun = owedRun(-3, 0);
            Bytes want(size_t(c.width) * c.rows, 0);
            int32_t wantResult = 1;
            for (int32_t r = 0; r < c.rows; ++r) {
                uint8_t* row = want.data() + size_t(r) * c.width;
                if (wantResult == 1) {
                    wantResult = qvl::decodeMaskRow(one.stream(), row, c.width, &oneRun);
                }  // else the row stays zero
            }

            // The rows lie kGuard bytes apart, the gaps marked.
            const size_t step = size_t(c.width) + kGuard;
            Bytes plane(step * c.rows + kGuard, kUntouched);
            MemoryStream all(runs);
            all.logging = true;
            MaskRun run = owedRun(-3, 0);
            ASSERT_EQ(qvl::decodeMaskRows(all.stream(), plane.data() + kGuard, c.width, ptrdiff_t(step),
                                          c.rows, &run),
                      wantResult);
            for (int32_t r = 0; r < c.rows; ++r) {
                const uint8_t* row = plane.data() + kGuard + size_t(r) * step;
                ASSERT_EQ(Bytes(row, row + c.width),
                          Bytes(want.begin() + size_t(r) * c.width, want.begin() + size_t(r + 1) * c.width))
                    << "row " << r;
                ASSERT_EQ(Bytes(row - kGuard, row), Bytes(kGuard, kUntouched)) << "written before row " << r;
            }
            EXPECT_EQ(Bytes(plane.end() - kGuard, plane.end()), Bytes(kGuard, kUntouched));
            EXPECT_EQ(run, oneRun);
            EXPECT_EQ(all.log, one.log);
        }
    }
}

TEST(DecodeMaskRows, NoRowsOrNoWidthReadNothing) {
    MemoryStream stream({4, 0xFF});
    MaskRun run = owedRun(5, 7);
    uint8_t row[4] = {1, 2, 3, 4};
    EXPECT_EQ(qvl::decodeMaskRows(stream.stream(), row, 4, 4, 0, &run), 1);
    EXPECT_EQ(qvl::decodeMaskRows(stream.stream(), row, 0, 4, 3, &run), 1);
    EXPECT_EQ(stream.reads, 0);
    EXPECT_EQ(run, owedRun(5, 7));
    EXPECT_EQ(Bytes(row, row + 4), Bytes({1, 2, 3, 4}));
}

}  // namespace
