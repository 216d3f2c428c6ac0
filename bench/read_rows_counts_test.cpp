// ReadRows through the built module asks the heap for nothing, makes one
// Read per stored pixel row (of exactly one stored row's bytes) and at most
// two Seeks per call, four with a mask; in calls of any size, for every kind
// of layer. The process's malloc is interposed (HeapCount.cpp), so the
// module's own heap requests are counted with everything else's.
#include <gtest/gtest.h>

#include "BenchSupport.h"
#include "HeapCount.h"
#include "format/Rules.h"

namespace {

using bench::Bytes;

// Builds small one-layer documents in memory, with known pixel rows and an optional mask, and
// plays them through the loaded module while counting heap requests, stream reads and seeks.
// documentOf keeps the expected rows and mask next to the document's bytes, so one run can check
// both the cost of a call and what it delivered. A layer must be begun before its rows are read,
// and the counters are compared as differences around a single call, which leaves the set-up out
// of the figures.
struct Kind {
    const char* name;
    uint16_t bitCount;
    bool mask;
};

constexpr Kind kKinds[] = {
    {"24-bit", 24, false},
    {"24-bit with mask", 24, true},
    {"8-bit", 8, false},
    {"8-bit with mask", 8, true},
};
// 130 rows are no multiple of 7 or 64, so those sizes end in a short call: 18 calls of 7 leave 4
// rows, two calls of 64 leave 2.
constexpr int32_t kCallSizes[] = {1, 7, 64};

constexpr int32_t kWidth = 37;  // stored rows with filler bytes, and a vector block plus a tail
constexpr int32_t kHeight = 130;

// The expected rows are in stored form, filler included; mask holds the decoded mask rows and
// stays empty for a kind without one.
struct Document {
    Bytes bytes;
    Bytes rows;
    Bytes mask;
    uint64_t pixelBegin = 0;
};

Document documentOf(const Kind& kind) {
    Document d;
    TestLayer layer;
    layer.bitCount = kind.bitCount;
    layer.width = kWidth;
    layer.height = kHeight;
    layer.rows =
        bench::photoRows(static_cast<int32_t>(qvl::storedRowBytes(kind.bitCount, kWidth)), kHeight, 3);
    d.rows = layer.rows;
    if (kind.mask) {
        layer.hasMask = true;
        d.mask = bench::discMask(kWidth, kHeight, 2);
        layer.runs = encodeRuns(d.mask);
    }
    TestDoc doc;
    doc.bitDepth = kind.bitCount;
    doc.layers = {layer};
    d.bytes = doc.build();
    // Taken from doc's own layer after build(), since doc holds a copy of the local layer. For 8
    // bits the rows begin 1064 bytes behind dataOffset (40 + 1024), for 24 bits 40.
    d.pixelBegin = qvl::firstRowOffset(doc.layers[0].dataOffset, kind.bitCount);
    return d;
}

const LoadedModule& module() {
    static LoadedModule m(QVL_MODULE_PATH);
    return m;
}

// Guards the zero expected in the next test: a counter blind to the module's requests would let
// that check pass without proving anything.
TEST(ReadRowsCounts, TheHeapCounterSeesTheModulesAllocations) {
    ASSERT_TRUE(module().ok()) << QVL_MODULE_PATH;
    const Document d = documentOf(kKinds[0]);
    bench::Host host(module(), d.bytes);
    ASSERT_TRUE(host.ok());
    const uint64_t before = heapcount::requests();
    ASSERT_TRUE(host.beginLayer());
    EXPECT_GE(heapcount::requests() - before, 1u) << "BeginLayer allocates the row buffer";
}

TEST(ReadRowsCounts, NoHeapOneReadPerStoredRowFewSeeksInCallsOfAnySize) {
    ASSERT_TRUE(module().ok()) << QVL_MODULE_PATH;
    for (const Kind& kind : kKinds) {
        const Document d = documentOf(kind);
        const auto rowStride = static_cast<int32_t>(qvl::storedRowBytes(kind.bitCount, kWidth));
        for (int32_t callRows : kCallSizes) {
            SCOPED_TRACE(std::string(kind.name) + ", calls of " + std::to_string(callRows) + " rows");
            // readRows takes no row position, so each call size starts over with a fresh host and
            // a newly begun layer.
            bench::Host host(module(), d.bytes);
            ASSERT_TRUE(host.ok());
            ASSERT_TRUE(host.beginLayer());
            host.stream.watch(d.pixelBegin, d.pixelBegin + d.rows.size());
            bench::HostPlanes planes(host.layer.planeCount, host.layer.planeRowBytes, kHeight);
            for (int32_t row = 0; row < kHeight; row += callRows) {
                const int32_t n = std::min(callRows, kHeight - row);
                auto ptrs = planes.at(row);
                // Read after planes.at(row), so that anything allocated for ptrs is not charged to
                // the module.
                const uint64_t heap0 = heapcount::requests();
                const uint64_t reads0 = host.stream.reads, rowReads0 = host.stream.regionReads;
                const uint64_t rowBytes0 = host.stream.regionBytes, seeks0 = host.stream.seeks;
                ASSERT_EQ(host.readRows(n, ptrs.data(), planes.stride), n);
                EXPECT_EQ(heapcount::requests() - heap0, 0u) << "at row " << row;
                EXPECT_EQ(host.stream.regionReads - rowReads0, uint64_t(n)) << "at row " << row;
                EXPECT_EQ(host.stream.regionBytes - rowBytes0, uint64_t(n) * rowStride) << "at row " << row;
                // With a mask, reads of the run stream add to the total, so only the reads inside
                // the watched rows have an exact count. Without one, the total shows that nothing
                // else was read.
                if (!kind.mask) {
                    EXPECT_EQ(host.stream.reads - reads0, uint64_t(n)) << "at row " << row;
                }
                EXPECT_LE(host.stream.seeks - seeks0, kind.mask ? 4u : 2u) << "at row " << row;
            }
            // The counted calls delivered the layer: its last row, every plane.
            const uint8_t* stored = d.rows.data() + size_t(kHeight - 1) * rowStride;
            // The two sides have different strides: at 24 bits a stored row takes 112 bytes (111
            // and one filler byte), while a plane row has one byte per pixel plus slack.
            const size_t lastRow = size_t(kHeight - 1) * planes.stride;
            for (int32_t x = 0; x < kWidth; ++x) {
                if (kind.bitCount == 24) {
                    // Stored pixels are blue, green, red and the planes red, green, blue: pixel 36
                    // has its red at stored byte 110.
                    ASSERT_EQ(planes.data[0][lastRow + x], stored[3 * x + 2]) << "red, pixel " << x;
                    ASSERT_EQ(planes.data[1][lastRow + x], stored[3 * x + 1]) << "green, pixel " << x;
                    ASSERT_EQ(planes.data[2][lastRow + x], stored[3 * x]) << "blue, pixel " << x;
                } else {
                    ASSERT_EQ(planes.data[0][lastRow + x], stored[x]) << "pixel " << x;
                }
            }
            if (kind.mask) {
                // 40 bytes for 37 pixels: the three filler bytes are decoded mask data too and are
                // compared with the rest.
                const auto maskStride = static_cast<size_t>(qvl::maskRowBytes(kWidth));
                const Bytes got(planes.data.back().begin() + lastRow,
                                planes.data.back().begin() + lastRow + maskStride);
                const Bytes want(d.mask.end() - maskStride, d.mask.end());
                ASSERT_EQ(got, want) << "last mask row";
            }
        }
    }
}

}  // namespace
