// Every row splitter against the plain loop: identical planes for every
// width from 0 up past several vector blocks, at odd alignments of the
// stored row and of each plane, with nothing written outside width bytes of
// a plane and nothing read beyond the bytes a stored row may use. Each
// splitter is called by name, whichever one the module would choose; one
// this processor cannot run is skipped, and says so.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "reader/PlaneSplit.h"

namespace {

using qvl::SplitterKind;

constexpr int32_t kMaxWidth = 200;     // past six blocks of 32 pixels and every tail length
constexpr size_t kRowAlignments = 32;  // ReadRows places a stored row at any of 32 offsets
constexpr size_t kGuard = 48;          // bytes checked on each side of a plane row
constexpr uint8_t kUntouched = 0xA5;

struct Splitter {
    const char* name;
    SplitterKind kind;
    qvl::RowSplitter split;
};

const Splitter kSplitters[] = {
    {"plain", SplitterKind::Plain, qvl::splitBgrRowScalar},
#if defined(QVL_VECTOR_SPLITTERS)
    {"sse2", SplitterKind::Sse2, qvl::splitBgrRowSse2},
    {"ssse3", SplitterKind::Ssse3, qvl::splitBgrRowSsse3},
    {"avx2", SplitterKind::Avx2, qvl::splitBgrRowAvx2},
#endif
};

// gtest names a parameter in its messages by this.
void PrintTo(const Splitter& s, std::ostream* out) { *out << s.name; }

// Memory followed by an inaccessible page: a read or write that runs past
// the end of what is handed out faults at once.
struct GuardedArea {
    size_t page;
    size_t usable;
    uint8_t* base = nullptr;

    explicit GuardedArea(size_t bytes) : page(pageSize()), usable((bytes + page - 1) / page * page) {
#if defined(_WIN32)
        void* p = VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old = 0;
        if (p != nullptr) {
            base = static_cast<uint8_t*>(p);
            if (VirtualProtect(base + usable, page, PAGE_NOACCESS, &old) == 0) release();
        }
#else
        void* p = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            base = static_cast<uint8_t*>(p);
            if (mprotect(base + usable, page, PROT_NONE) != 0) release();
        }
#endif
    }
    ~GuardedArea() { release(); }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;
    uint8_t* end() { return base + usable; }

  private:
    static size_t pageSize() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    }
    void release() {
        if (base == nullptr) return;
#if defined(_WIN32)
        VirtualFree(base, 0, MEM_RELEASE);
#else
        munmap(base, usable + page);
#endif
        base = nullptr;
    }
};

// A stored row of width pixels ending exactly at the guard page, shifted
// down by misalign bytes so its start takes every alignment. No byte behind
// the row's last pixel byte is readable: ReadRows places a row anywhere in
// its row buffer, so nothing there is sure to be. Pixel bytes are a
// sequence without short repeats, so a byte taken from the wrong place
// shows.
const uint8_t* placeRow(GuardedArea& area, int32_t width, size_t misalign) {
    uint8_t* row = area.end() - misalign - 3 * static_cast<size_t>(width);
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
            storage[k].assign(2 * kGuard + 32 + static_cast<size_t>(width), kUntouched);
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

class EverySplitter : public testing::TestWithParam<Splitter> {
  protected:
    void SetUp() override {
        if (!qvl::processorRuns(GetParam().kind))
            GTEST_SKIP() << "this processor does not run the " << GetParam().name << " splitter";
    }
};

TEST_P(EverySplitter, MatchesThePlainLoopAtEveryWidthAndAlignment) {
    const Splitter& s = GetParam();
    GuardedArea source(3 * kMaxWidth + kRowAlignments + 64);
    ASSERT_NE(source.base, nullptr);
    for (int32_t width = 0; width <= kMaxWidth; ++width) {
        for (size_t align = 0; align < kRowAlignments; ++align) {
            // The stored row and the three planes each at an alignment of their own.
            const uint8_t* bgr = placeRow(source, width, align);
            const size_t offsets[3] = {align, (align * 5 + 3) % 32, (align * 11 + 7) % 32};
            PlaneSet tried(width, offsets);
            PlaneSet plain(width, offsets);
            s.split(bgr, tried.row[0], tried.row[1], tried.row[2], width);
            qvl::splitBgrRowScalar(bgr, plain.row[0], plain.row[1], plain.row[2], width);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(0, std::memcmp(tried.row[k], plain.row[k], static_cast<size_t>(width)))
                    << s.name << ": plane " << k << " differs at width " << width << ", alignment " << align;
            }
            expectGuardsUntouched(tried, width, s.name);
            expectGuardsUntouched(plain, width, "the plain loop");
        }
    }
}

// A long row with channel values that identify pixel and channel: each
// plane byte must come from its own pixel, over the whole row. (The plain
// loop is the reference above; here it is checked too.)
TEST_P(EverySplitter, LongRowKeepsEveryPixelInPlace) {
    constexpr int32_t width = 4099;  // a row of a large layer, not a multiple of any block
    std::vector<uint8_t> bgr(3 * width);
    for (int32_t x = 0; x < width; ++x) {
        bgr[3 * x] = static_cast<uint8_t>(x);
        bgr[3 * x + 1] = static_cast<uint8_t>(x >> 4);
        bgr[3 * x + 2] = static_cast<uint8_t>(x * 7 + 1);
    }
    std::vector<uint8_t> red(width), green(width), blue(width);
    GetParam().split(bgr.data(), red.data(), green.data(), blue.data(), width);
    for (int32_t x = 0; x < width; ++x) {
        ASSERT_EQ(blue[x], static_cast<uint8_t>(x)) << GetParam().name << ", pixel " << x;
        ASSERT_EQ(green[x], static_cast<uint8_t>(x >> 4)) << GetParam().name << ", pixel " << x;
        ASSERT_EQ(red[x], static_cast<uint8_t>(x * 7 + 1)) << GetParam().name << ", pixel " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(PlaneSplit, EverySplitter, testing::ValuesIn(kSplitters),
                         [](const testing::TestParamInfo<Splitter>& info) {
                             return std::string(info.param.name);
                         });

// What a reader is given is a splitter the processor runs, and the fastest
// of them: on a processor with AVX2 it must not settle for less.
TEST(PlaneSplit, ReadersGetTheFastestSplitterTheProcessorRuns) {
    const SplitterKind chosen = qvl::fastestSplitter();
    EXPECT_TRUE(qvl::processorRuns(chosen));
    for (SplitterKind kind : qvl::kSplitterKinds) {
        if (kind > chosen) {
            EXPECT_FALSE(qvl::processorRuns(kind)) << static_cast<int>(kind);
        }
    }
#if defined(QVL_VECTOR_SPLITTERS) && defined(__GNUC__)
    // The compiler's runtime reads the same features in a way of its own.
    __builtin_cpu_init();
    SplitterKind expected = SplitterKind::Plain;
    if (__builtin_cpu_supports("sse2")) expected = SplitterKind::Sse2;
    if (__builtin_cpu_supports("ssse3")) expected = SplitterKind::Ssse3;
    if (__builtin_cpu_supports("avx2")) expected = SplitterKind::Avx2;
    EXPECT_EQ(static_cast<int>(chosen), static_cast<int>(expected));
#endif
}

}  // namespace
