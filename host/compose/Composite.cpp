#include "host/compose/Composite.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#define QVL_COMPOSITE_VECTORS 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define QVL_COMPOSITE_VECTORS 1
#endif

#include "host/base/Error.h"
#include "host/base/Threads.h"

namespace qvl {
namespace {

// A document has at most kMaxLayers layers (Document refuses more): the
// pieces of a row fit an array on the stack.
constexpr size_t kMaxRowPieces = static_cast<size_t>(kMaxLayers);

// ---------------------------------------------------------------------------
// The blend.
//
// A tile of a row is accumulated in floats, one array per channel: colour
// premultiplied by alpha (0..255 x alpha) and alpha (0..1). A layer of
// coverage c over it is C += c * (s - C) for each colour, A += c * (1 - A):
// plain "over" on premultiplied colour, with no division. Only when the tile
// is done is each pixel turned back into straight colour, C / A, by one
// reciprocal, and rounded. Premultiplied floats keep the colour of a pixel
// that is nearly transparent: they carry relative precision, where 8- or
// 16-bit premultiplied integers would round it away.
//
// Every pixel goes through the same operations in the same order, in the
// vector code and in the one-pixel code that finishes a run (the file is
// compiled without contraction into fused multiply-adds, and with SSE
// arithmetic on 32-bit x86): a pixel's result does not depend on where a
// tile, a band or a worker's share of a row begins.
// ---------------------------------------------------------------------------

// How one layer is blended.
struct Blend {
    // Coverage without a mask: opacity / 255. With one, per step of the
    // mask: opacity / 255^2 (coverage = mask x this).
    float coverage = 0;
    bool masked = false;
    bool gray = false;    // one plane for the three colours
    bool opaque = false;  // opacity 255 and no mask: it replaces what is under it
};

Blend blendOf(const LayerDesc& d) {
    Blend b;
    const float opacity = static_cast<float>(d.clampedOpacity());
    b.masked = d.hasMask;
    b.gray = d.colorPlanes() == 1;
    b.opaque = !d.hasMask && d.clampedOpacity() == 255;
    b.coverage = d.hasMask ? opacity / 65025.0f : opacity / 255.0f;
    return b;
}

// One layer's part of one canvas row: canvas columns [x0, x1), its colour
// planes and mask indexed by x - x0.
struct RowPiece {
    const Blend* blend = nullptr;
    int64_t x0 = 0, x1 = 0;
    const uint8_t* r = nullptr;
    const uint8_t* g = nullptr;
    const uint8_t* b = nullptr;
    const uint8_t* mask = nullptr;  // null: no mask
};

// Pieces of one row, bottom layer first.
struct RowPieces {
    std::array<RowPiece, kMaxRowPieces> piece;
    size_t count = 0;
    void add(const RowPiece& p) { piece[count++] = p; }
    std::span<const RowPiece> all() const { return {piece.data(), count}; }
};

// Pixels of a tile: 8 KiB of floats, which stay in the first-level cache
// while every layer is blended over them.
constexpr size_t kTile = 512;

struct Tile {
    alignas(32) float r[kTile];
    alignas(32) float g[kTile];
    alignas(32) float b[kTile];
    alignas(32) float a[kTile];
};

#if QVL_COMPOSITE_VECTORS
// The vector operations the blend needs: eight lanes where the compiler
// targets AVX2, four (SSE2, which every x86-64 and the i686 builds have)
// otherwise.
namespace simd {
#if defined(__AVX2__)
using F = __m256;
using I = __m256i;
constexpr size_t kLanes = 8;
inline F load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, F v) { _mm256_storeu_ps(p, v); }
inline F all(float x) { return _mm256_set1_ps(x); }
inline F add(F a, F b) { return _mm256_add_ps(a, b); }
inline F sub(F a, F b) { return _mm256_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm256_mul_ps(a, b); }
inline F div(F a, F b) { return _mm256_div_ps(a, b); }
inline F min(F a, F b) { return _mm256_min_ps(a, b); }
inline F max(F a, F b) { return _mm256_max_ps(a, b); }
inline I truncate(F v) { return _mm256_cvttps_epi32(v); }
inline I shiftLeft(I v, int bits) { return _mm256_slli_epi32(v, bits); }
inline I orOf(I a, I b) { return _mm256_or_si256(a, b); }
inline void storeWords(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
// 16 bytes as 16 / kLanes vectors of floats.
inline void widen16(const uint8_t* p, F out[2]) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    out[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    out[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
}
#else
using F = __m128;
using I = __m128i;
constexpr size_t kLanes = 4;
inline F load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, F v) { _mm_storeu_ps(p, v); }
inline F all(float x) { return _mm_set1_ps(x); }
inline F add(F a, F b) { return _mm_add_ps(a, b); }
inline F sub(F a, F b) { return _mm_sub_ps(a, b); }
inline F mul(F a, F b) { return _mm_mul_ps(a, b); }
inline F div(F a, F b) { return _mm_div_ps(a, b); }
inline F min(F a, F b) { return _mm_min_ps(a, b); }
inline F max(F a, F b) { return _mm_max_ps(a, b); }
inline I truncate(F v) { return _mm_cvttps_epi32(v); }
inline I shiftLeft(I v, int bits) { return _mm_slli_epi32(v, bits); }
inline I orOf(I a, I b) { return _mm_or_si128(a, b); }
inline void storeWords(uint8_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void widen16(const uint8_t* p, F out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    out[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    out[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}
#endif
constexpr size_t kPerStep = 16 / kLanes;  // vectors in a step of 16 pixels

// acc[0..16) += c * (s - acc).
inline void over16(float* acc, const F s[kPerStep], const F c[kPerStep]) {
    for (size_t k = 0; k < kPerStep; ++k) {
        const F v = load(acc + kLanes * k);
        store(acc + kLanes * k, add(v, mul(c[k], sub(s[k], v))));
    }
}
}  // namespace simd
#endif

// Blends n pixels of a layer over tile pixels [at, at + n); the planes
// begin at the first of them.
template <bool Masked, bool Gray>
void overRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset) {
    const uint8_t* r = p.r + offset;
    const uint8_t* g = p.g + offset;
    const uint8_t* b = p.b + offset;
    const uint8_t* m = Masked ? p.mask + offset : nullptr;
    const float coverage = p.blend->coverage;
    float* R = t.r + at;
    float* G = t.g + at;
    float* B = t.b + at;
    float* A = t.a + at;
    size_t i = 0;
#if QVL_COMPOSITE_VECTORS
    using namespace simd;
    const F cov = all(coverage), one = all(1.0f);
    for (; i + 16 <= n; i += 16) {
        F c[kPerStep], s[kPerStep];
        if constexpr (Masked) {
            widen16(m + i, c);
            for (F& v : c) v = mul(v, cov);
        } else {
            for (F& v : c) v = cov;
        }
        widen16(r + i, s);
        over16(R + i, s, c);
        if constexpr (!Gray) widen16(g + i, s);
        over16(G + i, s, c);
        if constexpr (!Gray) widen16(b + i, s);
        over16(B + i, s, c);
        for (size_t k = 0; k < kPerStep; ++k) {
            const F v = load(A + i + kLanes * k);
            store(A + i + kLanes * k, add(v, mul(c[k], sub(one, v))));
        }
    }
#endif
    for (; i < n; ++i) {
        const float c = Masked ? static_cast<float>(m[i]) * coverage : coverage;
        R[i] += c * (static_cast<float>(r[i]) - R[i]);
        G[i] += c * (static_cast<float>(g[i]) - G[i]);
        B[i] += c * (static_cast<float>(b[i]) - B[i]);
        A[i] += c * (1.0f - A[i]);
    }
}

// An opaque layer: its colour, alpha 1.
void replaceRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset) {
    for (size_t i = 0; i < n; ++i) {
        t.r[at + i] = static_cast<float>(p.r[offset + i]);
        t.g[at + i] = static_cast<float>(p.g[offset + i]);
        t.b[at + i] = static_cast<float>(p.b[offset + i]);
        t.a[at + i] = 1.0f;
    }
}

void blendRun(Tile& t, size_t at, size_t n, const RowPiece& p, size_t offset) {
    const Blend& blend = *p.blend;
    if (blend.opaque) return replaceRun(t, at, n, p, offset);
    if (blend.masked) {
        if (blend.gray) return overRun<true, true>(t, at, n, p, offset);
        return overRun<true, false>(t, at, n, p, offset);
    }
    if (blend.gray) return overRun<false, true>(t, at, n, p, offset);
    overRun<false, false>(t, at, n, p, offset);
}

void fillTile(Tile& t, size_t n, const std::optional<Rgb>& background) {
    const float r = background ? background->r : 0.0f, g = background ? background->g : 0.0f;
    const float b = background ? background->b : 0.0f, a = background ? 1.0f : 0.0f;
    std::fill(t.r, t.r + n, r);
    std::fill(t.g, t.g + n, g);
    std::fill(t.b, t.b + n, b);
    std::fill(t.a, t.a + n, a);
}

// Straight 8-bit RGBA of the tile's first n pixels: colour C / A with one
// reciprocal per pixel (a pixel with no alpha has no colour: C is 0 there),
// halves rounded up.
void finishTile(const Tile& t, size_t n, uint8_t* out) {
    size_t i = 0;
#if QVL_COMPOSITE_VECTORS
    using namespace simd;
    const F one = all(1.0f), tiny = all(FLT_MIN), top = all(255.0f), half = all(0.5f);
    for (; i + kLanes <= n; i += kLanes) {
        const F a = load(t.a + i);
        const F inv = div(one, max(a, tiny));
        auto byte = [&](F v) { return truncate(add(min(v, top), half)); };
        const I r = byte(mul(load(t.r + i), inv));
        const I g = byte(mul(load(t.g + i), inv));
        const I b = byte(mul(load(t.b + i), inv));
        const I al = byte(mul(a, top));
        // x86 is little-endian: R is the lowest byte of each pixel's word.
        storeWords(out + 4 * i, orOf(orOf(r, shiftLeft(g, 8)), orOf(shiftLeft(b, 16), shiftLeft(al, 24))));
    }
#endif
    for (; i < n; ++i) {
        const float a = t.a[i];
        const float inv = 1.0f / std::max(a, FLT_MIN);
        auto byte = [](float v) {
            return static_cast<uint8_t>(static_cast<int32_t>(std::min(v, 255.0f) + 0.5f));
        };
        out[4 * i + 0] = byte(t.r[i] * inv);
        out[4 * i + 1] = byte(t.g[i] * inv);
        out[4 * i + 2] = byte(t.b[i] * inv);
        out[4 * i + 3] = byte(a * 255.0f);
    }
}

// Canvas columns [a, b) of one row from the pieces, in layer order, as RGBA
// into out (4 * (b - a) bytes).
void composeSpan(std::span<const RowPiece> pieces, int64_t a, int64_t b, const std::optional<Rgb>& background,
                 uint8_t* out) {
    Tile tile;
    for (int64_t t0 = a; t0 < b; t0 += static_cast<int64_t>(kTile)) {
        const int64_t t1 = std::min<int64_t>(b, t0 + static_cast<int64_t>(kTile));
        const size_t n = static_cast<size_t>(t1 - t0);
        // The topmost opaque layer that covers the whole tile hides what
        // lies under it: start there.
        size_t first = 0;
        bool covered = false;
        for (size_t k = pieces.size(); k-- > 0;) {
            const RowPiece& p = pieces[k];
            if (p.blend->opaque && p.x0 <= t0 && p.x1 >= t1) {
                first = k;
                covered = true;
                break;
            }
        }
        if (!covered) fillTile(tile, n, background);
        for (size_t k = first; k < pieces.size(); ++k) {
            const RowPiece& p = pieces[k];
            const int64_t x0 = std::max(t0, p.x0), x1 = std::min(t1, p.x1);
            if (x0 >= x1) continue;
            blendRun(tile, static_cast<size_t>(x0 - t0), static_cast<size_t>(x1 - x0), p,
                     static_cast<size_t>(x0 - p.x0));
        }
        finishTile(tile, n, out + 4 * static_cast<size_t>(t0 - a));
    }
}

// Canvas columns a layer covers, clipped to the canvas.
std::pair<int64_t, int64_t> clippedColumns(const LayerDesc& d, uint32_t canvasWidth) {
    return {std::max<int64_t>(0, d.left), std::min<int64_t>(canvasWidth, d.right)};
}

// Canvas rows a layer covers, clipped to the canvas.
std::pair<int64_t, int64_t> clippedRows(const LayerDesc& d, uint32_t canvasHeight) {
    return {std::max<int64_t>(0, d.top), std::min<int64_t>(canvasHeight, d.bottom)};
}

// A piece whose planes are rows `w` bytes wide starting at column x0.
RowPiece pieceOf(const Blend& blend, const uint8_t* const* planes, int planeCount, int64_t x0, int64_t x1) {
    RowPiece p;
    p.blend = &blend;
    p.x0 = x0;
    p.x1 = x1;
    p.r = planes[0];
    p.g = planes[blend.gray ? 0 : 1];
    p.b = planes[blend.gray ? 0 : 2];
    p.mask = blend.masked ? planes[planeCount - 1] : nullptr;
    return p;
}

// ---------------------------------------------------------------------------
// The reduction.
// ---------------------------------------------------------------------------

// floor(k * from / to) for k = 0..to: where each output box begins.
std::vector<uint32_t> boxStarts(uint32_t from, uint32_t to) {
    std::vector<uint32_t> starts(static_cast<size_t>(to) + 1);
    for (uint64_t k = 0; k <= to; ++k) starts[k] = static_cast<uint32_t>(k * from / to);
    return starts;
}

// Output rows of a reduced picture, built from canvas rows that arrive
// bottom-up. Output columns are independent: workers that own disjoint
// ranges of them add and finish side by side.
class Reducer {
  public:
    Reducer(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t width, uint32_t height,
            std::optional<Rgb> background)
        : cols_(boxStarts(canvasWidth, width)),
          rows_(boxStarts(canvasHeight, height)),
          background_(background),
          sums_(static_cast<size_t>(width) * 5, 0) {}

    // Bytes it keeps for an output of width x height.
    static uint64_t bytesFor(uint64_t width, uint64_t height) { return width * 48 + height * 4 + 8; }

    uint32_t width() const { return static_cast<uint32_t>(cols_.size() - 1); }
    // The first canvas column of output column `box` (box = width(): the end).
    uint32_t columnOf(size_t box) const { return cols_[box]; }

    // Accumulates canvas columns [a, b) of a composited row.
    void add(int64_t a, int64_t b, const uint8_t* rgba) {
        size_t box =
            static_cast<size_t>(std::upper_bound(cols_.begin(), cols_.end(), uint32_t(a)) - cols_.begin()) -
            1;
        for (int64_t x = a; x < b; ++box) {
            const int64_t end = std::min<int64_t>(b, cols_[box + 1]);
            // One box's part of the row: fewer than 2^16 pixels of at most
            // 255 x 255 each fit 32 bits.
            uint32_t alpha = 0, r = 0, g = 0, bl = 0;
            for (; x < end; ++x) {
                const uint8_t* p = rgba + 4 * static_cast<size_t>(x - a);
                const uint32_t pa = p[3];
                alpha += pa;
                r += p[0] * pa;
                g += p[1] * pa;
                bl += p[2] * pa;
            }
            uint64_t* s = &sums_[5 * box];
            s[0] += alpha;
            s[1] += r;
            s[2] += g;
            s[3] += bl;
            s[4] += static_cast<uint64_t>(end - std::max<int64_t>(a, cols_[box]));
        }
    }

    // The output row that canvas row y belongs to.
    uint32_t outputRowOf(uint32_t y) const {
        return static_cast<uint32_t>(std::upper_bound(rows_.begin(), rows_.end(), y) - rows_.begin()) - 1;
    }

    // Writes output columns [box0, box1) of output row `oy` from what was
    // added to them since their last row; `out` is the output row.
    void finish(uint32_t oy, size_t box0, size_t box1, uint8_t* out) {
        const uint64_t boxRows = rows_[oy + 1] - rows_[oy];
        for (size_t box = box0; box < box1; ++box) {
            uint64_t* s = &sums_[5 * box];
            const uint64_t n = (cols_[box + 1] - cols_[box]) * boxRows;
            const uint64_t uncovered = n - s[4];
            if (background_) {
                s[0] += uncovered * 255;
                s[1] += uncovered * 255 * background_->r;
                s[2] += uncovered * 255 * background_->g;
                s[3] += uncovered * 255 * background_->b;
            }
            uint8_t* p = out + 4 * box;
            for (int c = 0; c < 3; ++c)
                p[c] = s[0] == 0 ? 0 : static_cast<uint8_t>((2 * s[1 + c] + s[0]) / (2 * s[0]));
            p[3] = static_cast<uint8_t>((2 * s[0] + n) / (2 * n));
            std::fill(s, s + 5, 0);
        }
    }

  private:
    std::vector<uint32_t> cols_, rows_;
    std::optional<Rgb> background_;
    std::vector<uint64_t> sums_;  // per output column: sum a, sum r*a, g*a, b*a, pixels added
};

// Merges [x0, x1) spans into disjoint ones, in place; returns how many.
template <size_t N>
size_t mergeSpans(std::array<std::pair<int64_t, int64_t>, N>& spans, size_t count) {
    std::sort(spans.begin(), spans.begin() + static_cast<ptrdiff_t>(count));
    size_t n = 0;
    for (size_t k = 0; k < count; ++k) {
        const auto s = spans[k];
        if (n > 0 && s.first <= spans[n - 1].second) {
            spans[n - 1].second = std::max(spans[n - 1].second, s.second);
        } else {
            spans[n++] = s;
        }
    }
    return n;
}

std::string layerText(int index) { return "layer " + std::to_string(index); }

// ---------------------------------------------------------------------------
// The work on the pool.
// ---------------------------------------------------------------------------

// Tasks that start one another. The books of a job (what is decoded, which
// band is next, what may start) are kept under one lock: a task, once done,
// updates them and starts what became possible, so that no task waits for
// the calling thread. The calling thread starts the first tasks and waits,
// handing rows on and reporting progress when the books say so. With a
// single worker it runs the tasks itself, one after another: a task never
// runs inside another, however long the chain.
//
// Each task has a key. Keys order the work as one thread would do it, and a
// task depends only on tasks of smaller keys. When tasks fail, the error
// passed on is the one of the smallest key; until then only work of smaller
// keys starts, and running tasks of larger keys are told to stop: a damaged
// document is reported the same way whatever the number of threads.
class Crew {
  public:
    using Work = std::function<void()>;
    // Tasks to start once the lock is let go.
    using Batch = std::vector<std::pair<uint64_t, Work>>;

    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    // Nothing more starts, running tasks are told to stop (a sink or a
    // progress function may have thrown) and are waited for (group_) before
    // the memory they fill goes.
    ~Crew() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        queue_.clear();
        stopAbove_.store(0);
    }

    // With the lock held, in update() or in a wait's condition: whether
    // work of this key may start, and adding it to what starts next.
    bool mayStart(uint64_t key) const { return !closed_ && (!error_ || key < errorKey_); }
    void add(Batch& batch, uint64_t key, Work work) {
        ++running_;
        batch.emplace_back(key, std::move(work));
    }

    // Runs books(batch) under the lock, then starts what it added.
    template <class Books>
    void update(Books&& books) {
        Batch batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            books(batch);
        }
        for (auto& [key, work] : batch) launch(key, std::move(work));
    }

    // With the lock held: the calling thread is to look at the books (what
    // it waits for may have come), once the task that said so ends.
    void wakeCaller() { wake_ = true; }

    // Whether a running task of this key should give up.
    bool stopping(uint64_t key) const { return key > stopAbove_.load(std::memory_order_relaxed); }

    // On the calling thread: runs or waits for tasks until ready() holds
    // (it is called with the lock held) or nothing runs any more; says
    // which.
    template <class Ready>
    bool waitFor(Ready&& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (ready()) return true;
            if (!queue_.empty()) {
                Work task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            if (running_ == 0) return false;
            changed_.wait(lock);
        }
    }

    // Passes on the error; once nothing runs.
    void rethrow() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void launch(uint64_t key, Work work) {
        Work task = [this, key, work = std::move(work)] {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (error && (!error_ || key < errorKey_)) {
                    error_ = error;
                    errorKey_ = key;
                    stopAbove_.store(key);
                }
                --running_;
                wake = wake_ || error || running_ == 0;
                wake_ = false;
            }
            // Outside the lock, so that the woken thread does not wait for
            // it; the crew outlives its tasks (group_ waits for them).
            if (wake) changed_.notify_all();
        };
        if (!single_) return group_.run(std::move(task));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) queue_.push_back(std::move(task));
    }

    const bool single_ = threadCount() == 1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Work> queue_;  // with a single worker: the tasks to run, in order
    size_t running_ = 0;      // added and not yet ended
    bool wake_ = false;       // the calling thread is to look
    bool closed_ = false;
    std::exception_ptr error_;
    uint64_t errorKey_ = 0;
    std::atomic<uint64_t> stopAbove_{UINT64_MAX};
    TaskGroup group_;  // last: it waits for the tasks before the rest goes
};

// Keys: the band first, then what is done in it (decoding comes before
// compositing), then the layer or share.
constexpr uint64_t keyOf(uint64_t band, uint64_t stage, uint64_t index) {
    return band << 24 | stage << 16 | index;
}
constexpr uint64_t kDecode = 0, kComposite = 1;

// Layer rows in flight in the walk: about this many bytes per band, of all
// layers together, in three slots (a band being composited, two decoded
// ahead).
constexpr uint64_t kWalkBandBytes = 2 << 20;
constexpr int64_t kWalkSlots = 3;
// A reduced picture costs its output and a few rows of each layer: a
// quarter of that per band, and smaller shares, so that the short bands
// still go to several workers.
constexpr uint64_t kReducedBandBytes = uint64_t{512} << 10;
constexpr uint32_t kReducedSharePixels = 4096;
// Output rows in flight with the layers kept: a band of about this many
// bytes per worker, plus two.
constexpr uint64_t kKeptBandBytes = 256 << 10;
// Rows a kept layer decodes in one task: about this many bytes.
constexpr uint64_t kKeptDecodeBytes = 1 << 20;
constexpr int64_t kMaxBandRows = 64;
// A worker's share of a band is at least this many pixels, so that handing
// it out costs little beside doing it.
constexpr uint64_t kSharePixels = 16384;

int64_t bandRowsFor(uint64_t bandBytes, uint64_t rowBytes, uint32_t chosen) {
    if (chosen != 0) return chosen;
    if (rowBytes == 0) return kMaxBandRows;
    return std::clamp<int64_t>(static_cast<int64_t>(bandBytes / rowBytes), 1, kMaxBandRows);
}

// Memory for a canvas or a kept layer. On Linux, blocks of kLargeBytes and
// more come straight from the system, in pages of 2 MiB where it allows
// them: the first touch of a few hundred mebibytes then costs a few hundred
// page faults instead of a hundred thousand.
struct LargeRelease {
    size_t mapped = 0;  // 0: from new[]
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeRelease>;
constexpr size_t kLargeBytes = 32 << 20;

void LargeRelease::operator()(uint8_t* p) const {
#if defined(__linux__)
    if (mapped != 0) {
        munmap(p, mapped);
        return;
    }
#endif
    delete[] p;
}

LargeBuffer allocateLarge(size_t bytes) {
#if defined(__linux__)
    if (bytes >= kLargeBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
        return LargeBuffer(static_cast<uint8_t*>(p), LargeRelease{bytes});
    }
#endif
    return LargeBuffer(new uint8_t[bytes], LargeRelease{});
}

// What a composite job works from.
struct Job {
    const Module& module;
    const Source& source;
    Budget& budget;
    const ImageDesc& image;
    uint32_t width, height;  // of the output
    const RenderOptions& options;
    const std::optional<Rgb>& background;   // the opaque one the composite starts from
    std::span<const LayerDesc> layers;      // the contributing ones
    std::span<const LayerStorage> storage;  // every layer's, for each layer's reader
    bool reduced() const { return width != image.width || height != image.height; }
};

// Shares of a band of `rows` rows of a canvas `width` wide for the workers:
// as many as there are workers, each of at least `minPixels` pixels.
size_t shareCount(uint64_t width, int64_t rows, uint32_t minPixels) {
    const uint64_t pixels = width * static_cast<uint64_t>(rows);
    const uint64_t least = minPixels != 0 ? minPixels : kSharePixels;
    return static_cast<size_t>(std::clamp<uint64_t>(pixels / least, 1, threadCount()));
}

// ---------------------------------------------------------------------------
// The walk from the bottom, at full size into the canvas or reduced into
// the output. Bands of canvas rows are taken from the canvas's bottom edge
// up: band k is rows [bottom - bandRows, bottom) with bottom = height -
// k * bandRows. Each layer's rows for a band are decoded into a slot of its
// own, up to two bands ahead of the band being composited, by one task at a
// time per layer (one reader each); once every layer has its rows of a band,
// the band is composited in shares: at full size its rows and columns, the
// shares of several bands side by side; reduced, ranges of output columns,
// the same in every band, each going from band to band on its own (it keeps
// its columns' sums).
// ---------------------------------------------------------------------------
class Walk {
  public:
    Walk(const Job& job, uint8_t* out, size_t stride) : job_(job), out_(out), stride_(stride) {
        const std::string& name = job.source.name();
        const uint32_t canvasWidth = job.image.width;
        uint64_t rowBytes = 0, covered = 0;
        layers_.resize(job.layers.size());
        for (size_t i = 0; i < layers_.size(); ++i) {
            const LayerDesc& d = job.layers[i];
            Layer& l = layers_[i];
            l.desc = &d;
            l.blend = blendOf(d);
            l.rows = std::make_unique<LayerRows>(job.module, job.source, d.index, job.budget, job.storage);
            std::tie(l.x0, l.x1) = clippedColumns(d, canvasWidth);
            std::tie(l.y0, l.y1) = clippedRows(d, job.image.height);
            l.w = static_cast<size_t>(l.x1 - l.x0);
            l.nextY = int64_t{d.bottom} - 1;
            rowBytes += uint64_t{l.w} * static_cast<uint64_t>(d.planeCount);
            covered += l.w;
        }
        bandRows_ =
            bandRowsFor(job.reduced() ? kReducedBandBytes : kWalkBandBytes, rowBytes, job.options.bandRows);
        bands_ = (int64_t{job.image.height} + bandRows_ - 1) / bandRows_;
        const uint64_t slotBytes =
            checkedProduct(rowBytes, static_cast<uint64_t>(bandRows_ * kWalkSlots), name);
        slotMemory_ = job.budget.reserve(slotBytes, "the layers' rows in flight");
        slots_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(slotBytes, name));
        uint8_t* at = slots_.get();
        for (Layer& l : layers_) {
            l.slots = at;
            at += l.w * static_cast<size_t>(l.desc->planeCount * bandRows_ * kWalkSlots);
            if (l.y0 < l.y1) {
                l.firstBand = bandOf(l.y1 - 1);
                l.lastBand = bandOf(l.y0);
            }
            l.nextBand = l.firstBand;
        }

        if (job.reduced()) {
            reducerMemory_ =
                job.budget.reserve(Reducer::bytesFor(job.width, job.height), "the reduced picture's sums");
            reducer_.emplace(canvasWidth, job.image.height, job.width, job.height, job.background);
            // Only what the layers cover is composited: the work of a band
            // is at most their widths, whatever the canvas's.
            const size_t count = std::min<size_t>(
                shareCount(std::min<uint64_t>(covered, canvasWidth), bandRows_,
                           job.options.sharePixels != 0 ? job.options.sharePixels : kReducedSharePixels),
                job.width);
            for (size_t s = 0; s < count; ++s) {
                Share share;
                share.box0 = job.width * s / count;
                share.box1 = job.width * (s + 1) / count;
                share.x0 = reducer_->columnOf(share.box0);
                share.x1 = reducer_->columnOf(share.box1);
                share.outputRow = job.height - 1;
                shares_.push_back(share);
            }
        } else {
            const size_t count = shareCount(canvasWidth, bandRows_, job.options.sharePixels);
            const size_t rowGroups = std::min<size_t>(count, static_cast<size_t>(bandRows_));
            const size_t columnGroups = std::min<size_t>((count + rowGroups - 1) / rowGroups, canvasWidth);
            for (size_t r = 0; r < rowGroups; ++r)
                for (size_t c = 0; c < columnGroups; ++c) {
                    Share share;
                    share.row0 = static_cast<int64_t>(r) * bandRows_ / static_cast<int64_t>(rowGroups);
                    share.row1 = static_cast<int64_t>(r + 1) * bandRows_ / static_cast<int64_t>(rowGroups);
                    share.x0 = static_cast<int64_t>(uint64_t{canvasWidth} * c / columnGroups);
                    share.x1 = static_cast<int64_t>(uint64_t{canvasWidth} * (c + 1) / columnGroups);
                    shares_.push_back(share);
                }
        }
    }

    // Composites every band; progress counts canvas rows from `done`.
    void run(const WorkProgress& progress, uint64_t done, uint64_t total) {
        crew_.update([&](Crew::Batch& batch) { collect(batch); });
        int64_t reported = 0;
        for (;;) {
            int64_t below = 0;
            if (!crew_.waitFor([&] { return (below = compositedBelow_) > reported; })) break;
            for (; reported < below; ++reported)
                done += static_cast<uint64_t>(bandBottom(reported) - bandTop(reported));
            if (progress) progress(done, total);
        }
        crew_.rethrow();
        if (compositedBelow_ != bands_) throw std::logic_error("the walk ended before its last band");
    }

  private:
    struct Layer {
        const LayerDesc* desc = nullptr;
        Blend blend;
        std::unique_ptr<LayerRows> rows;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // clipped to the canvas
        size_t w = 0;
        int64_t nextY = 0;                     // the canvas row of the layer's next stored row
        int64_t firstBand = 0, lastBand = -1;  // the bands it has rows in
        // Under the crew's lock:
        int64_t nextBand = 0;      // the next band to decode
        bool busy = false;         // a task is decoding it
        uint8_t* slots = nullptr;  // kWalkSlots bands of planes, each bandRows_ x w
    };
    struct Share {
        int64_t row0 = 0, row1 = 0;  // rows of the band counted from its bottom (full size)
        int64_t x0 = 0, x1 = 0;      // canvas columns
        size_t box0 = 0, box1 = 0;   // output columns (reduced)
        uint32_t outputRow = 0;      // the next output row to finish (reduced)
        // Reduced, under the crew's lock: the next band, and whether a task
        // has the share.
        int64_t nextBand = 0;
        bool busy = false;
    };

    int64_t bandBottom(int64_t band) const { return int64_t{job_.image.height} - band * bandRows_; }
    int64_t bandTop(int64_t band) const { return std::max<int64_t>(0, bandBottom(band) - bandRows_); }
    int64_t bandOf(int64_t y) const { return (int64_t{job_.image.height} - 1 - y) / bandRows_; }

    // Plane p of canvas row y in the layer's slot for `band`.
    uint8_t* slotRow(const Layer& l, int64_t band, int p, int64_t y) const {
        const size_t slot = static_cast<size_t>(band % kWalkSlots);
        const size_t row = static_cast<size_t>(y - bandTop(band));
        const size_t plane = slot * static_cast<size_t>(l.desc->planeCount) + static_cast<size_t>(p);
        return l.slots + (plane * static_cast<size_t>(bandRows_) + row) * l.w;
    }

    void piecesAt(int64_t band, int64_t y, RowPieces& pieces) const {
        pieces.count = 0;
        for (const Layer& l : layers_) {
            if (y < l.y0 || y >= l.y1) continue;
            std::array<const uint8_t*, 4> planes{};
            for (int p = 0; p < l.desc->planeCount; ++p)
                planes[static_cast<size_t>(p)] = slotRow(l, band, p, y);
            pieces.add(pieceOf(l.blend, planes.data(), l.desc->planeCount, l.x0, l.x1));
        }
    }

    // Under the lock: what may start now. Bands are started in order, at
    // most kWalkSlots at a time. At full size a band's shares start
    // together; reduced, each share goes from band to band on its own (it
    // adds to its own sums, in order). A layer decodes into a slot once the
    // band that had it is done.
    void collect(Crew::Batch& batch) {
        auto mayComposite = [&](int64_t band, size_t s) {
            return band < bands_ && band < compositedBelow_ + kWalkSlots && decodedFor(band) &&
                   crew_.mayStart(keyOf(static_cast<uint64_t>(band), kComposite, s));
        };
        auto begin = [&](int64_t band) {
            if (band < nextComposite_) return;
            sharesLeft_[static_cast<size_t>(band % kWalkSlots)] = shares_.size();
            ++nextComposite_;
        };
        if (reducer_) {
            for (size_t s = 0; s < shares_.size(); ++s) {
                Share& share = shares_[s];
                const int64_t band = share.nextBand;
                if (share.busy || !mayComposite(band, s)) continue;
                begin(band);
                share.busy = true;
                crew_.add(batch, keyOf(static_cast<uint64_t>(band), kComposite, s),
                          [this, band, s] { composite(band, s); });
            }
        } else {
            while (mayComposite(nextComposite_, 0)) {
                const int64_t band = nextComposite_;
                begin(band);
                for (size_t s = 0; s < shares_.size(); ++s)
                    crew_.add(batch, keyOf(static_cast<uint64_t>(band), kComposite, s),
                              [this, band, s] { composite(band, s); });
            }
        }
        for (size_t i = 0; i < layers_.size(); ++i) {
            Layer& l = layers_[i];
            const int64_t band = l.nextBand;
            const uint64_t key = keyOf(static_cast<uint64_t>(band), kDecode, i);
            if (l.busy || band > l.lastBand || band >= compositedBelow_ + kWalkSlots || !crew_.mayStart(key))
                continue;
            l.busy = true;
            crew_.add(batch, key, [this, i, band, key] { decode(i, band, key); });
        }
    }

    bool decodedFor(int64_t band) const {
        for (const Layer& l : layers_)
            if (band >= l.firstBand && band <= l.lastBand && l.nextBand <= band) return false;
        return true;
    }

    // A layer's rows of one band into its slot. Rows below the canvas are
    // read and dropped; rows above it are never read.
    void decode(size_t i, int64_t band, uint64_t key) {
        Layer& l = layers_[i];
        const size_t offset = static_cast<size_t>(l.x0 - l.desc->left);
        const int64_t top = std::max(bandTop(band), l.y0);
        for (; l.nextY >= top && l.rows->rowsLeft() > 0; --l.nextY) {
            if (crew_.stopping(key)) return;
            std::span<const uint8_t* const> planes = l.rows->next();
            if (l.nextY >= bandBottom(band)) continue;
            for (size_t p = 0; p < planes.size(); ++p)
                std::memcpy(slotRow(l, band, static_cast<int>(p), l.nextY), planes[p] + offset, l.w);
        }
        crew_.update([&](Crew::Batch& batch) {
            l.busy = false;
            ++l.nextBand;
            collect(batch);
        });
    }

    void composite(int64_t band, size_t s) {
        if (reducer_) {
            compositeReduced(band, shares_[s]);
        } else {
            compositeFull(band, shares_[s]);
        }
        crew_.update([&](Crew::Batch& batch) {
            if (reducer_) {
                shares_[s].busy = false;
                ++shares_[s].nextBand;
            }
            const size_t slot = static_cast<size_t>(band % kWalkSlots);
            if (--sharesLeft_[slot] != 0) return collect(batch);
            // A band may end before the one below it; bands are counted,
            // and their slots given back, in order.
            bandDone_[slot] = true;
            while (compositedBelow_ < nextComposite_ &&
                   bandDone_[static_cast<size_t>(compositedBelow_ % kWalkSlots)]) {
                bandDone_[static_cast<size_t>(compositedBelow_ % kWalkSlots)] = false;
                ++compositedBelow_;
                crew_.wakeCaller();
            }
            collect(batch);
        });
    }

    void compositeFull(int64_t band, const Share& share) const {
        RowPieces pieces;
        const int64_t bottom = bandBottom(band), top = bandTop(band);
        for (int64_t y = bottom - 1 - share.row0; y >= top && y > bottom - 1 - share.row1; --y) {
            piecesAt(band, y, pieces);
            composeSpan(pieces.all(), share.x0, share.x1, job_.background,
                        out_ + static_cast<size_t>(y) * stride_ + 4 * static_cast<size_t>(share.x0));
        }
    }

    // Only the parts of a row that some layer covers are composited; the
    // reducer counts the rest.
    void compositeReduced(int64_t band, Share& share) {
        RowPieces pieces;
        std::array<std::pair<int64_t, int64_t>, kMaxRowPieces> spans;
        alignas(16) uint8_t scratch[kTile * 4];
        for (int64_t y = bandBottom(band) - 1; y >= bandTop(band); --y) {
            const uint32_t oy = reducer_->outputRowOf(static_cast<uint32_t>(y));
            for (; share.outputRow > oy; --share.outputRow)
                reducer_->finish(share.outputRow, share.box0, share.box1,
                                 out_ + size_t{share.outputRow} * stride_);
            piecesAt(band, y, pieces);
            size_t spanCount = 0;
            for (const RowPiece& p : pieces.all()) {
                const int64_t a = std::max(p.x0, share.x0), b = std::min(p.x1, share.x1);
                if (a < b) spans[spanCount++] = {a, b};
            }
            spanCount = mergeSpans(spans, spanCount);
            for (size_t k = 0; k < spanCount; ++k)
                for (int64_t a = spans[k].first; a < spans[k].second; a += static_cast<int64_t>(kTile)) {
                    const int64_t b = std::min(spans[k].second, a + static_cast<int64_t>(kTile));
                    composeSpan(pieces.all(), a, b, job_.background, scratch);
                    reducer_->add(a, b, scratch);
                }
        }
        if (band == bands_ - 1) {
            for (;; --share.outputRow) {
                reducer_->finish(share.outputRow, share.box0, share.box1,
                                 out_ + size_t{share.outputRow} * stride_);
                if (share.outputRow == 0) break;
            }
        }
    }

    const Job& job_;
    uint8_t* out_;
    size_t stride_;
    std::vector<Layer> layers_;
    int64_t bandRows_ = 1, bands_ = 0;
    Reservation slotMemory_;
    std::unique_ptr<uint8_t[]> slots_;
    Reservation reducerMemory_;
    std::optional<Reducer> reducer_;
    std::vector<Share> shares_;
    // Under the crew's lock: bands started, bands [0, compositedBelow_)
    // done, and of the bands in the slots, shares still out and done.
    int64_t nextComposite_ = 0, compositedBelow_ = 0;
    std::array<size_t, kWalkSlots> sharesLeft_{};
    std::array<bool, kWalkSlots> bandDone_{};
    Crew crew_;  // last: destroyed, and so waited for, before what its tasks use
};

// ---------------------------------------------------------------------------
// The kept layers: every layer decoded first, each by one task at a time
// (a piece of rows each), all layers side by side; then bands of output
// rows, top-down, composited side by side into a ring and handed to the
// sink in order.
// ---------------------------------------------------------------------------
class KeptLayers {
  public:
    explicit KeptLayers(const Job& job) : job_(job) {
        // Everything is reserved and opened in layer order before anything
        // is decoded, so that a refusal is the same whatever the threads.
        const std::string& name = job.source.name();
        kept_.resize(job.layers.size());
        rowsTotal_ = job.image.height;
        for (size_t i = 0; i < kept_.size(); ++i) {
            const LayerDesc& d = job.layers[i];
            Kept& k = kept_[i];
            k.desc = &d;
            k.blend = blendOf(d);
            std::tie(k.x0, k.x1) = clippedColumns(d, job.image.width);
            std::tie(k.y0, k.y1) = clippedRows(d, job.image.height);
            k.w = static_cast<size_t>(k.x1 - k.x0);
            k.h = static_cast<size_t>(k.y1 - k.y0);
            const uint64_t bytes = uint64_t{k.w} * k.h * static_cast<uint64_t>(d.planeCount);
            k.memory = job.budget.reserve(bytes, layerText(d.index) + " clipped to the canvas");
            k.rows = std::make_unique<LayerRows>(job.module, job.source, d.index, job.budget, job.storage);
            k.data = allocateLarge(checkedSize(bytes, name));
            k.nextY = int64_t{d.bottom} - 1;
            k.step = bandRowsFor(kKeptDecodeBytes, uint64_t{k.w} * static_cast<uint64_t>(d.planeCount),
                                 job.options.bandRows);
            rowsTotal_ += static_cast<uint64_t>(d.height());
        }
        rowBytes_ = size_t{job.image.width} * 4;
        bandRows_ = bandRowsFor(kKeptBandBytes, rowBytes_, job.options.bandRows);
        bands_ = (int64_t{job.image.height} + bandRows_ - 1) / bandRows_;
        ringSize_ = std::min<int64_t>(bands_, int64_t{threadCount()} + 2);
        const uint64_t ringBytes = uint64_t{rowBytes_} * static_cast<uint64_t>(bandRows_ * ringSize_);
        ringMemory_ = job.budget.reserve(ringBytes, "the rows being composited");
        ring_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(ringBytes, name));
        ready_.assign(static_cast<size_t>(ringSize_), 0);
    }

    void run(const RowSink& sink, const WorkProgress& progress) {
        // Decoding; progress counts every row read (the rows below the
        // canvas too) and, at its end, the rows above it that are not.
        crew_.update([&](Crew::Batch& batch) {
            for (size_t i = 0; i < kept_.size(); ++i) startDecode(batch, i);
        });
        uint64_t reported = 0;
        for (;;) {
            uint64_t rows = 0;
            if (!crew_.waitFor([&] { return (rows = rowsRead_) > reported; })) break;
            reported = rows;
            if (progress) progress(rows, rowsTotal_);
        }
        crew_.rethrow();
        for (Kept& k : kept_) k.rows.reset();  // their readers and bands are no longer needed
        uint64_t done = rowsTotal_ - job_.image.height;

        // Compositing, handed out in order.
        for (int64_t handed = 0; handed < bands_; ++handed) {
            crew_.update([&](Crew::Batch& batch) {
                for (; started_ < bands_ && started_ < handed + ringSize_; ++started_) {
                    const int64_t band = started_;
                    crew_.add(batch, keyOf(static_cast<uint64_t>(band) + 1, kComposite, 0),
                              [this, band] { composite(band); });
                }
            });
            const size_t slot = static_cast<size_t>(handed % ringSize_);
            const bool ready = crew_.waitFor([&] {
                if (ready_[slot] == 0) return false;
                ready_[slot] = 0;
                return true;
            });
            if (!ready) {
                crew_.rethrow();
                throw std::logic_error("a band of rows was never composited");
            }
            const uint8_t* rows = bandAt(handed);
            const int64_t y0 = handed * bandRows_, y1 = std::min<int64_t>(job_.image.height, y0 + bandRows_);
            for (int64_t y = y0; y < y1; ++y) {
                sink(static_cast<uint32_t>(y),
                     std::span<const uint8_t>(rows + static_cast<size_t>(y - y0) * rowBytes_, rowBytes_));
                if (progress) progress(++done, rowsTotal_);
            }
        }
    }

  private:
    struct Kept {
        const LayerDesc* desc = nullptr;
        Blend blend;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        size_t w = 0, h = 0;
        LargeBuffer data;  // planes of w x h
        Reservation memory;
        std::unique_ptr<LayerRows> rows;
        int64_t nextY = 0;  // the canvas row of the layer's next stored row
        int64_t step = 1;   // rows a task reads
    };

    uint8_t* bandAt(int64_t band) const {
        return ring_.get() +
               static_cast<size_t>(band % ringSize_) * static_cast<size_t>(bandRows_) * rowBytes_;
    }

    // Under the lock.
    void startDecode(Crew::Batch& batch, size_t i) {
        const Kept& k = kept_[i];
        const uint64_t key = keyOf(0, kDecode, i);
        if (k.nextY < k.y0 || k.rows->rowsLeft() == 0 || !crew_.mayStart(key)) return;
        crew_.add(batch, key, [this, i, key] { decode(i, key); });
    }

    // The next piece of a layer's rows. Stored rows come bottom first: rows
    // below the canvas are read and dropped, rows above it are never read.
    void decode(size_t i, uint64_t key) {
        Kept& k = kept_[i];
        const size_t offset = static_cast<size_t>(k.x0 - k.desc->left);
        int64_t n = 0;
        for (; n < k.step && k.nextY >= k.y0 && k.rows->rowsLeft() > 0; ++n, --k.nextY) {
            if (crew_.stopping(key)) return;
            std::span<const uint8_t* const> planes = k.rows->next();
            if (k.nextY >= k.y1) continue;
            for (size_t p = 0; p < planes.size(); ++p)
                std::memcpy(k.data.get() + (p * k.h + static_cast<size_t>(k.nextY - k.y0)) * k.w,
                            planes[p] + offset, k.w);
        }
        crew_.update([&](Crew::Batch& batch) {
            rowsRead_ += static_cast<uint64_t>(n);
            crew_.wakeCaller();
            startDecode(batch, i);
        });
    }

    void composite(int64_t band) {
        uint8_t* out = bandAt(band);
        const int64_t y0 = band * bandRows_, y1 = std::min<int64_t>(job_.image.height, y0 + bandRows_);
        RowPieces pieces;
        for (int64_t y = y0; y < y1; ++y) {
            pieces.count = 0;
            for (const Kept& k : kept_) {
                if (y < k.y0 || y >= k.y1) continue;
                std::array<const uint8_t*, 4> planes{};
                for (size_t p = 0; p < static_cast<size_t>(k.desc->planeCount); ++p)
                    planes[p] = k.data.get() + (p * k.h + static_cast<size_t>(y - k.y0)) * k.w;
                pieces.add(pieceOf(k.blend, planes.data(), k.desc->planeCount, k.x0, k.x1));
            }
            composeSpan(pieces.all(), 0, job_.image.width, job_.background,
                        out + static_cast<size_t>(y - y0) * rowBytes_);
        }
        crew_.update([&](Crew::Batch&) {
            ready_[static_cast<size_t>(band % ringSize_)] = 1;
            crew_.wakeCaller();
        });
    }

    const Job& job_;
    std::vector<Kept> kept_;
    uint64_t rowsTotal_ = 0;
    size_t rowBytes_ = 0;
    int64_t bandRows_ = 1, bands_ = 0, ringSize_ = 1;
    Reservation ringMemory_;
    std::unique_ptr<uint8_t[]> ring_;
    // Under the crew's lock:
    uint64_t rowsRead_ = 0;
    int64_t started_ = 0;  // bands started
    std::vector<uint8_t>
        ready_;  // per ring slot: its band is composited (bytes: tasks set them side by side)
    Crew crew_;  // last: destroyed, and so waited for, before what its tasks use
};

}  // namespace

std::pair<uint32_t, uint32_t> fitWithin(uint32_t canvasWidth, uint32_t canvasHeight, uint32_t maxWidth,
                                        uint32_t maxHeight) {
    if (canvasWidth == 0 || canvasHeight == 0) return {canvasWidth, canvasHeight};
    maxWidth = std::max<uint32_t>(1, std::min(maxWidth, canvasWidth));
    maxHeight = std::max<uint32_t>(1, std::min(maxHeight, canvasHeight));
    // The side that limits first sets the scale; the other is rounded.
    if (uint64_t{maxWidth} * canvasHeight <= uint64_t{maxHeight} * canvasWidth) {
        const uint64_t h =
            (uint64_t{maxWidth} * canvasHeight * 2 + canvasWidth) / (2 * uint64_t{canvasWidth});
        return {maxWidth, static_cast<uint32_t>(std::clamp<uint64_t>(h, 1, maxHeight))};
    }
    const uint64_t w = (uint64_t{maxHeight} * canvasWidth * 2 + canvasHeight) / (2 * uint64_t{canvasHeight});
    return {static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, maxWidth)), maxHeight};
}

// Straight 8-bit "over" of a finished pixel onto a translucent background,
// in integers, rounded to nearest.
void underlayPixel(uint8_t* top, const Rgba& under) {
    const uint32_t ta = top[3], ua = uint32_t{under.a} * (255 - ta);  // ua in 255ths of 255ths
    const uint32_t a255 = ta * 255 + ua;                              // the result's alpha x 255
    if (a255 == 0) return;
    const uint8_t u[3] = {under.r, under.g, under.b};
    for (int c = 0; c < 3; ++c)
        top[c] = static_cast<uint8_t>((uint64_t{top[c]} * ta * 255 + uint64_t{u[c]} * ua + a255 / 2) / a255);
    top[3] = static_cast<uint8_t>((a255 + 127) / 255);
}

void underlayRow(uint8_t* rgba, size_t width, const Rgba& under) {
    for (size_t x = 0; x < width; ++x) underlayPixel(rgba + 4 * x, under);
}

DocumentDescription::DocumentDescription(const Module& module, const Source& source, Document& doc,
                                         DescribeOptions options)
    : module_(&module), source_(&source), image_(doc.image()) {
    const std::string& name = source.name();
    requireCanvas(image_, name);
    if (options.background && options.background->a == 255) {
        fill_ = options.background->rgb();
    } else if (options.background && options.background->a != 0) {
        underlay_ = options.background;
    }

    std::vector<int> wanted;
    if (options.layers) {
        wanted = std::move(*options.layers);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    } else {
        for (int i = 0; i < doc.layerCount(); ++i) wanted.push_back(i);
    }
    for (int i : wanted) {
        const LayerDesc& d = doc.layer(i);  // throws for an index that does not exist
        if (d.content() == LayerContent::NotShown) {
            warnings_.push_back(name + ": " + layerText(i) + " " + d.storage.notShownReason() +
                                "; not shown");
            continue;
        }
        const bool outside = d.right <= 0 || d.bottom <= 0 || int64_t{d.left} >= image_.width ||
                             int64_t{d.top} >= image_.height;
        if (d.content() == LayerContent::Empty || outside || d.clampedOpacity() == 0) continue;
        requireBacked(d, name, source.size());  // damage is reported in layer order
        layers_.push_back(d);
    }
    if (!layers_.empty()) storage_ = doc.storage();

    opaque_ = fill_.has_value();
    gray_ = image_.depth() == 8 && (!fill_ || Rgba{fill_->r, fill_->g, fill_->b}.gray()) &&
            (!underlay_ || underlay_->gray());
    for (const LayerDesc& d : layers_) {
        gray_ = gray_ && d.colorPlanes() == 1;
        opaque_ = opaque_ || (d.clampedOpacity() == 255 && !d.hasMask && d.left <= 0 && d.top <= 0 &&
                              int64_t{d.right} >= image_.width && int64_t{d.bottom} >= image_.height);
    }
}

std::vector<int> DocumentDescription::contributing() const {
    std::vector<int> out;
    for (const LayerDesc& d : layers_) out.push_back(d.index);
    return out;
}

int DocumentDescription::channels(std::span<const uint8_t> rgba) const {
    bool everyOpaque = true, everyGray = true;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        everyOpaque = everyOpaque && rgba[i + 3] == 255;
        everyGray = everyGray && rgba[i] == rgba[i + 1] && rgba[i + 1] == rgba[i + 2];
    }
    const bool opaque = opaque_ || everyOpaque;
    const bool gray = image_.depth() == 8 && everyGray;
    return !opaque ? 4 : gray ? 1 : 3;
}

Render::Render(const DocumentDescription& description, Budget& budget, RenderOptions options)
    : description_(description), budget_(budget), options_(options) {
    const ImageDesc& image = description.image();
    const std::string& name = description.source().name();
    if (options_.fit) {
        std::tie(options_.width, options_.height) =
            fitWithin(image.width, image.height, options_.width, options_.height);
        options_.fit = false;
    }
    if (options_.width == 0 && options_.height == 0) {
        width_ = image.width;
        height_ = image.height;
    } else {
        if (options_.width == 0 || options_.height == 0 || options_.width > image.width ||
            options_.height > image.height)
            fail(name,
                 "a picture of " + std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                     " cannot be made of a canvas of " + std::to_string(image.width) + "x" +
                     std::to_string(image.height) + " (each side from 1 to the canvas's)",
                 ErrorKind::Usage);
        width_ = options_.width;
        height_ = options_.height;
    }
    budget_.checkPixels(width_, height_, reduced() ? "the reduced picture" : "the flattened canvas");
}

void Render::into(uint8_t* rgba, size_t stride, const WorkProgress& progress) {
    composeBottomUp(rgba, stride, progress, 0, image().height);
    if (const auto& under = description_.underlay())
        for (uint32_t y = 0; y < height_; ++y) underlayRow(rgba + size_t{y} * stride, width_, *under);
}

void Render::rows(const RowSink& sink, const WorkProgress& progress) {
    const std::string& name = description_.source().name();
    const size_t rowBytes = checkedSize(checkedProduct(width_, 4, name), name);
    const std::optional<Rgba>& under = description_.underlay();
    std::vector<uint8_t> row(under ? rowBytes : 0);
    // Rows with the translucent background under them.
    const RowSink underlaid = [&](uint32_t y, std::span<const uint8_t> rgba) {
        std::copy(rgba.begin(), rgba.end(), row.begin());
        underlayRow(row.data(), width_, *under);
        sink(y, row);
    };
    const RowSink& out = under ? underlaid : sink;
    if (!reduced()) {
        // Keep the layers clipped to the canvas, or the canvas: the smaller.
        uint64_t kept = 0;
        for (const LayerDesc& d : description_.layers()) {
            const auto [x0, x1] = clippedColumns(d, image().width);
            const auto [y0, y1] = clippedRows(d, image().height);
            kept += static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0) *
                    static_cast<uint64_t>(d.planeCount);
        }
        using Keep = RenderOptions::Keep;
        if (options_.keep == Keep::Layers ||
            (options_.keep == Keep::Smaller && kept < uint64_t{width_} * height_ * 4)) {
            composeFromKeptLayers(out, progress);
            return;
        }
    }
    const uint64_t bytes = checkedProduct(rowBytes, height_, name);
    Reservation memory = budget_.reserve(bytes, reduced() ? "the reduced picture" : "the flattened canvas");
    LargeBuffer picture = allocateLarge(checkedSize(bytes, name));
    const uint64_t total = uint64_t{image().height} + height_;
    composeBottomUp(picture.get(), rowBytes, progress, 0, total);
    for (uint32_t y = 0; y < height_; ++y) {
        out(y, std::span<const uint8_t>(picture.get() + size_t{y} * rowBytes, rowBytes));
        if (progress) progress(uint64_t{image().height} + y + 1, total);
    }
}

void Render::composeFromKeptLayers(const RowSink& sink, const WorkProgress& progress) {
    const DocumentDescription& d = description_;
    const Job job{d.module(), d.source(), budget_,  d.image(),  width_,
                  height_,    options_,   d.fill(), d.layers(), d.storage()};
    KeptLayers(job).run(sink, progress);
}

void Render::composeBottomUp(uint8_t* out, size_t stride, const WorkProgress& progress, uint64_t done,
                             uint64_t total) {
    const DocumentDescription& d = description_;
    const Job job{d.module(), d.source(), budget_,  d.image(),  width_,
                  height_,    options_,   d.fill(), d.layers(), d.storage()};
    Walk(job, out, stride).run(progress, done, total);
}

DocumentDescription Flattener::describe(const Module& module, const Source& source,
                                        const FlattenOptions& options) {
    StreamPtr stream = source.open();
    Document doc(module, *stream);
    DescribeOptions described;
    if (options.background)
        described.background = Rgba{options.background->r, options.background->g, options.background->b, 255};
    described.layers = options.layers;
    return DocumentDescription(module, source, doc, std::move(described));
}

Flattener::Flattener(const Module& module, const Source& source, Budget& budget, FlattenOptions options)
    : description_(describe(module, source, options)), render_(description_, budget, options) {}

}  // namespace qvl
