// The mask run-length decoder on its own: rows of any width, runs carried
// across row ends, and a run stream that ends early.
#include <gtest/gtest.h>

#include <vector>

#include "reader/MaskDecoder.h"
#include "support/MemoryStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
    Bytes expected;                 // the rows back to back
    std::vector<int32_t> counts;    // carried count after each row
    uint32_t finalValue = 0;        // carried value at the end, where the count is positive
    int32_t startCount = 0;
    uint32_t startValue = 0;
    size_t consumed = SIZE_MAX;     // stream bytes consumed; SIZE_MAX: all
};

class DecodeMaskRowTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMaskRowTest, DecodesRows) {
    const DecodeCase& c = GetParam();
    MemoryStream stream(c.runs);
    uint32_t value = c.startValue;
    int32_t count = c.startCount;
    Bytes out;
    for (int32_t r = 0; r < c.rows; ++r) {
        // Each row in a buffer of its own with guard bytes on both sides.
        Bytes buffer(size_t(c.width) + 16, 0xEE);
        EXPECT_EQ(qvl::decodeMaskRow(stream.stream(), buffer.data() + 8, c.width, &value, &count), 1) << c.what;
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(buffer[k], 0xEE) << c.what << ": written before the row";
            EXPECT_EQ(buffer[8 + c.width + k], 0xEE) << c.what << ": written beyond the row";
        }
        out.insert(out.end(), buffer.begin() + 8, buffer.begin() + 8 + c.width);
        ASSERT_LT(size_t(r), c.counts.size());
        EXPECT_EQ(count, c.counts[r]) << c.what << " after row " << r;
        EXPECT_GE(count, -254);
        EXPECT_LE(count, 254);
    }
    EXPECT_EQ(out, c.expected) << c.what;
    if (count > 0) {
        EXPECT_EQ(value & 0xFF, c.finalValue) << c.what;
    }
    EXPECT_EQ(stream.pos, c.consumed == SIZE_MAX ? c.runs.size() : c.consumed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, DecodeMaskRowTest,
    ::testing::Values(
        DecodeCase{"one repeat run", 4, 1, {0x04, 0xFF}, repeat(4, 0xFF), {0}},
        DecodeCase{"two repeat runs", 4, 1, {2, 0x11, 2, 0x22}, {0x11, 0x11, 0x22, 0x22}, {0}},
        DecodeCase{"literal then repeat", 4, 1, {0, 3, 0xA1, 0xA2, 0xA3, 1, 0x55}, {0xA1, 0xA2, 0xA3, 0x55}, {0}},
        DecodeCase{"empty literal", 4, 1, {0, 0, 4, 0x42}, repeat(4, 0x42), {0}},
        DecodeCase{"repeat across a row end", 4, 2, {6, 0x77, 2, 0x88},
                   {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x88, 0x88}, {2, 0}},
        DecodeCase{"repeat over a whole row", 4, 3, {10, 0x77, 2, 0x55},
                   cat({repeat(10, 0x77), repeat(2, 0x55)}), {6, 2, 0}},
        DecodeCase{"literal across a row end", 4, 2, {0, 6, 1, 2, 3, 4, 5, 6, 2, 0x99},
                   {1, 2, 3, 4, 5, 6, 0x99, 0x99}, {-2, 0}},
        DecodeCase{"literal over a whole row", 4, 3, {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 0x99},
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x99, 0x99}, {-6, -2, 2}, 0x99},
        DecodeCase{"owed repeat fills the row exactly", 4, 1, {1, 2}, repeat(4, 0x5A), {0}, 0, 4, 0x5A, 0},
        DecodeCase{"owed literal fills the row exactly", 4, 1, {0xAA, 0xBB, 0xCC, 0xDD, 1, 0x33},
                   {0xAA, 0xBB, 0xCC, 0xDD}, {0}, 0, -4, 0, 4},
        DecodeCase{"longest repeat over narrow rows", 8, 2, {0xFF, 1}, repeat(16, 1), {247, 239}, 1},
        DecodeCase{"longest literal cut, then a repeat cut", 250, 2,
                   cat({{0, 0xFF}, repeat(255, 0x61), {0xFA, 0x62}}),
                   cat({repeat(255, 0x61), repeat(245, 0x62)}), {-5, 5}, 0x62},
        DecodeCase{"zero width touches nothing", 0, 2, {4, 0xFF}, {}, {-7, -7}, 0, -7, 0, 0},
        DecodeCase{"owed repeat larger than the row reads nothing", 4, 1, {1, 2}, repeat(4, 9), {250}, 9, 254, 9, 0},
        DecodeCase{"a run ending at the row end leaves nothing owed", 5, 2, {5, 1, 0, 5, 1, 2, 3, 4, 5},
                   {1, 1, 1, 1, 1, 1, 2, 3, 4, 5}, {0, 0}}));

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
        uint32_t value = 0;
        int32_t count = c.startCount;
        Bytes row(6 + 4, 0xEE);
        EXPECT_EQ(qvl::decodeMaskRow(stream.stream(), row.data(), 6, &value, &count), 0) << c.what;
        EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), c.expected) << c.what;
        EXPECT_EQ(Bytes(row.begin() + 6, row.end()), Bytes(4, 0xEE)) << c.what;
        EXPECT_EQ(count, 0) << c.what << ": nothing is carried";
    }
}

TEST(DecodeMaskRow, ReadsAPairAsTwoBytesAndALiteralInOneRead) {
    MemoryStream stream({3, 0x10, 0, 5, 1, 2, 3, 4, 5});
    uint32_t value = 0;
    int32_t count = 0;
    Bytes row(8);
    ASSERT_EQ(qvl::decodeMaskRow(stream.stream(), row.data(), 8, &value, &count), 1);
    EXPECT_EQ(stream.reads, 5);
    EXPECT_EQ(stream.seeks, 0);
}

}  // namespace
