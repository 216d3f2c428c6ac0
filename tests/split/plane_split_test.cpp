// The fast row splitter against the plain loop: identical planes for every
// width from 0 up past several vector blocks, at odd alignments of the
// stored row and of each plane, with nothing written outside width bytes of
// a plane and nothing read beyond the bytes a stored row may use.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "reader/PlaneSplit.h"

namespace {

constexpr int32_t kMaxWidth = 200;   // past six blocks of 32 pixels and every tail length
// ReadRows places a stored row at any of 32 offsets in its row buffer, so
// no byte behind the row is sure to be readable: the guard page follows the
// row's last pixel byte at once.
constexpr size_t kSourceSlack = 0;
constexpr size_t kGuard = 48;        // bytes checked on each side of a plane row
constexpr uint8_t kUntouched = 0xA5;

// Memory followed by an inaccessible page: a read or write that runs past
// the end of what is handed out faults at once.
struct GuardedArea {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t usable;
    uint8_t* base;

    explicit GuardedArea(size_t bytes) : usable((bytes + page - 1) / page * page) {
        void* p = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (base != nullptr) mprotect(base + usable, page, PROT_NONE);
    }
    ~GuardedArea() {
        if (base != nullptr) munmap(base, usable + page);
    }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;
    uint8_t* end() { return base + usable; }
};

// A stored row of width pixels ending exactly at the guard page, shifted
// down by misalign bytes so its start takes every alignment. Pixel bytes are
// a sequence without short repeats, so a byte taken from the wrong place
// shows.
const uint8_t* placeRow(GuardedArea& area, int32_t width, size_t misalign) {
    uint8_t* row = area.end() - kSourceSlack - misalign - 3 * static_cast<size_t>(width);
    uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(width * 131 + misalign);
    for (uint8_t* p = row; p < area.end(); ++p) {
        state = state * 1664525u + 1013904223u;
        *p = static_cast<uint8_t>(state >> 24);
    }
    return row;
}

struct PlaneSet {
    // Three plane rows, each with guard bytes before and after.
    std::vector<uint8_t> storage[3];
    uint8_t* row[3];

    PlaneSet(int32_t width, const size_t offset[3]) {
        for (int k = 0; k < 3; ++k) {
            storage[k].assign(2 * kGuard + 16 + static_cast<size_t>(width), kUntouched);
            row[k] = storage[k].data() + kGuard + offset[k];
        }
    }
};

void expectGuardsUntouched(const PlaneSet& set, int32_t width, const char* which) {
    for (int k = 0; k < 3; ++k) {
        const uint8_t* start = set.row[k];
        for (size_t g = 1; g <= kGuard; ++g) {
            ASSERT_EQ(start[-static_cast<ptrdiff_t>(g)], kUntouched)
                << which << " wrote before plane " << k << " at width " << width;
        }
        const uint8_t* storageEnd = set.storage[k].data() + set.storage[k].size();
        for (const uint8_t* p = start + width; p < storageEnd; ++p) {
            ASSERT_EQ(*p, kUntouched) << which << " wrote past width " << width << " into plane " << k
                                      << " at byte " << (p - start);
        }
    }
}

TEST(PlaneSplit, FastSplitterMatchesThePlainLoopAtEveryWidthAndAlignment) {
    GuardedArea source(3 * kMaxWidth + kSourceSlack + 64);
    ASSERT_NE(source.base, nullptr);
    for (int32_t width = 0; width <= kMaxWidth; ++width) {
        for (size_t align = 0; align < 16; ++align) {
            // The stored row and the three planes each at an alignment of their own.
            const uint8_t* bgr = placeRow(source, width, align);
            const size_t offsets[3] = {align, (align * 5 + 3) % 16, (align * 11 + 7) % 16};
            PlaneSet fast(width, offsets);
            PlaneSet plain(width, offsets);
            splitBgrRow(bgr, fast.row[0], fast.row[1], fast.row[2], width);
            splitBgrRowScalar(bgr, plain.row[0], plain.row[1], plain.row[2], width);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(0, std::memcmp(fast.row[k], plain.row[k], static_cast<size_t>(width)))
                    << "plane " << k << " differs at width " << width << ", alignment " << align;
            }
            expectGuardsUntouched(fast, width, "splitBgrRow");
            expectGuardsUntouched(plain, width, "splitBgrRowScalar");
        }
    }
}

// A long row with channel values that identify pixel and channel: each
// plane byte must come from its own pixel, over the whole row.
TEST(PlaneSplit, LongRowKeepsEveryPixelInPlace) {
    constexpr int32_t width = 4099;  // a row of a large layer, not a multiple of the block
    std::vector<uint8_t> bgr(3 * width + kSourceSlack);
    for (int32_t x = 0; x < width; ++x) {
        bgr[3 * x] = static_cast<uint8_t>(x);
        bgr[3 * x + 1] = static_cast<uint8_t>(x >> 4);
        bgr[3 * x + 2] = static_cast<uint8_t>(x * 7 + 1);
    }
    std::vector<uint8_t> red(width), green(width), blue(width);
    splitBgrRow(bgr.data(), red.data(), green.data(), blue.data(), width);
    for (int32_t x = 0; x < width; ++x) {
        ASSERT_EQ(blue[x], static_cast<uint8_t>(x)) << "pixel " << x;
        ASSERT_EQ(green[x], static_cast<uint8_t>(x >> 4)) << "pixel " << x;
        ASSERT_EQ(red[x], static_cast<uint8_t>(x * 7 + 1)) << "pixel " << x;
    }
}

}  // namespace
