#include "host/png/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/base/Error.h"

namespace qvl {

std::optional<PngCompression> pngCompressionNamed(std::string_view name) {
    if (name == "fast") return PngCompression::Fast;
    if (name == "default") return PngCompression::Default;
    if (name == "best") return PngCompression::Best;
    return std::nullopt;
}

namespace png {
namespace {

// deflate's window: the most a match reaches back, and so the most of the
// rows above a band that its dictionary can use.
constexpr size_t kWindowBytes = size_t{1} << 15;
// Filtered rows are handed to deflate in pieces of about this size.
constexpr size_t kChunkBytes = size_t{64} << 10;
// zlib's deflate state at windowBits 15 and memLevel 8: the window (64 KiB),
// the hash chains and heads (64 KiB each), the pending buffer (64 KiB) and
// the state itself.
constexpr uint64_t kDeflateStateBytes = uint64_t{272} << 10;
// The most handed to one zlib call (its counts are 32-bit).
constexpr size_t kMaxZlibPiece = size_t{1} << 30;

// The filters. Each loop reads only the row and the row above, never what
// it writes, so the compiler turns each into vector code; the first bpp
// bytes have nothing to their left and get loops of their own.

void filterNone(const uint8_t* __restrict cur, size_t n, uint8_t* __restrict out) {
    std::memcpy(out, cur, n);
}

void filterSub(const uint8_t* __restrict cur, size_t n, size_t bpp, uint8_t* __restrict out) {
    for (size_t i = 0; i < bpp; ++i) out[i] = cur[i];
    for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
}

void filterUp(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n,
              uint8_t* __restrict out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
}

void filterAverage(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n, size_t bpp,
                   uint8_t* __restrict out) {
    for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
    for (size_t i = bpp; i < n; ++i)
        out[i] = static_cast<uint8_t>(cur[i] - ((static_cast<unsigned>(cur[i - bpp]) + prev[i]) >> 1));
}

void filterPaeth(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n, size_t bpp,
                 uint8_t* __restrict out) {
    // With nothing to the left, the prediction is the byte above.
    for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    for (size_t i = bpp; i < n; ++i) {
        // The neighbour nearest to left + above - upper left: left, above,
        // upper left in that order on ties. 16-bit lanes hold every value.
        const int16_t a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        const int16_t pa = static_cast<int16_t>(std::abs(b - c));
        const int16_t pb = static_cast<int16_t>(std::abs(a - c));
        const int16_t pc = static_cast<int16_t>(std::abs(a + b - 2 * c));
        const int16_t pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        out[i] = static_cast<uint8_t>(cur[i] - pred);
    }
}

// Output that grows as deflate fills it, from a quarter of the worst case:
// a band's output waits for its turn in memory that may have held other
// bands' rows before, which then stays resident however little of it is
// written.
class GrowingOutput {
  public:
    explicit GrowingOutput(uint64_t worstCase, const std::string& name)
        : capacity_(checkedSize(std::min(worstCase, worstCase / 4 + (uint64_t{64} << 10)), name)),
          data_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)) {}
    void begin(z_stream& z) { point(z, 0); }
    void more(z_stream& z) {
        const size_t used = size(z);
        if (used == capacity_) {
            const size_t grown = capacity_ + capacity_ / 2;
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
            std::memcpy(bigger.get(), data_.get(), used);
            data_ = std::move(bigger);
            capacity_ = grown;
        }
        point(z, used);
    }
    size_t size(const z_stream& z) const { return static_cast<size_t>(z.next_out - data_.get()); }
    std::unique_ptr<uint8_t[]> take() { return std::move(data_); }

  private:
    void point(z_stream& z, size_t used) {
        z.next_out = data_.get() + used;
        z.avail_out = static_cast<uInt>(std::min(capacity_ - used, kMaxZlibPiece));
    }
    static size_t checkedSize(uint64_t bytes, const std::string& name) {
        if (bytes > SIZE_MAX / 2) fail(name, "a band of the PNG is too large for memory");
        return static_cast<size_t>(bytes);
    }
    size_t capacity_;
    std::unique_ptr<uint8_t[]> data_;
};

// Output that is only counted, for the trial.
class CountedOutput {
  public:
    void begin(z_stream& z) { point(z); }
    void more(z_stream& z) {
        counted_ += static_cast<uint64_t>(z.next_out - buffer_);
        point(z);
    }
    uint64_t total(const z_stream& z) const { return counted_ + static_cast<uint64_t>(z.next_out - buffer_); }

  private:
    void point(z_stream& z) {
        z.next_out = buffer_;
        z.avail_out = sizeof buffer_;
    }
    uint8_t buffer_[16384];
    uint64_t counted_ = 0;
};

// One raw deflate stream (no zlib header or trailer), ended on every path.
class Deflater {
  public:
    Deflater(Deflate d, const std::string& name) : name_(name) {
        const int r = deflateInit2(&z_, d.level, Z_DEFLATED, -15, 8, d.strategy);
        if (r != Z_OK)
            fail(name, r == Z_MEM_ERROR ? "out of memory while compressing the PNG" : "cannot start deflate");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    z_stream& stream() { return z_; }

    // Compresses n bytes; with a flush other than Z_NO_FLUSH, ends with it.
    template <class Output>
    void feed(const uint8_t* data, size_t n, int flush, Output& out) {
        do {
            const size_t piece = std::min(n, kMaxZlibPiece);
            z_.next_in = const_cast<Bytef*>(data);
            z_.avail_in = static_cast<uInt>(piece);
            data += piece;
            n -= piece;
            pump(n == 0 ? flush : Z_NO_FLUSH, out);
        } while (n > 0);
    }

  private:
    template <class Output>
    void pump(int flush, Output& out) {
        for (;;) {
            if (z_.avail_out == 0) out.more(z_);
            const int r = deflate(&z_, flush);
            if (r == Z_STREAM_ERROR) fail(name_, "deflate failed");
            const bool done = flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0;
            if (done) return;
        }
    }

    z_stream z_{};
    const std::string& name_;
};

// Rows in the PNG's layout, converted from the input's where they differ,
// in two slots used in turn: a row stays valid while the next is fetched,
// so it can be the row above.
class PngRows {
  public:
    PngRows(const Layout& layout, const RowSource& source) : layout_(layout), source_(source) {
        for (int k = 0; k < 2; ++k) {
            input_[k] = std::make_unique_for_overwrite<uint8_t[]>(layout.inputRowBytes);
            if (converts()) converted_[k] = std::make_unique_for_overwrite<uint8_t[]>(layout.rowBytes);
        }
    }
    const uint8_t* row(uint32_t y) {
        slot_ ^= 1;
        const uint8_t* in = source_.inputRow(y, input_[slot_].get());
        if (!converts()) return in;
        uint8_t* out = converted_[slot_].get();
        toChannels(in, layout_.inputChannels, out, layout_.width, layout_.channels);
        return out;
    }

  private:
    bool converts() const { return layout_.inputChannels != layout_.channels; }
    const Layout& layout_;
    const RowSource& source_;
    std::unique_ptr<uint8_t[]> input_[2], converted_[2];
    int slot_ = 0;
};

// Filters rows into pieces of about kChunkBytes and hands each piece to
// deflate, keeping the Adler-32 of everything handed over.
template <class Output>
class FilteredFeed {
  public:
    FilteredFeed(const Layout& layout, Deflater& deflater, Output& out)
        : layout_(layout),
          deflater_(deflater),
          out_(out),
          filter_(layout.rowBytes, layout.channels),
          capacity_(std::max(kChunkBytes, layout.filteredRowBytes())),
          chunk_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)) {}

    void add(const uint8_t* cur, const uint8_t* prev) {
        if (used_ + layout_.filteredRowBytes() > capacity_) flush(Z_NO_FLUSH);
        filter_.filter(cur, prev, chunk_.get() + used_);
        used_ += layout_.filteredRowBytes();
    }
    // Hands over what is pending and ends with `mode`.
    void flush(int mode) {
        adler_ = static_cast<uint32_t>(adler32_z(adler_, chunk_.get(), used_));
        total_ += used_;
        deflater_.feed(chunk_.get(), used_, mode, out_);
        used_ = 0;
    }
    uint32_t adler() const { return adler_; }
    uint64_t total() const { return total_; }

  private:
    const Layout& layout_;
    Deflater& deflater_;
    Output& out_;
    RowFilter filter_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> chunk_;
    size_t used_ = 0;
    uint32_t adler_ = 1;
    uint64_t total_ = 0;
};

uint32_t dictionaryRows(const Layout& layout) {
    const size_t fr = layout.filteredRowBytes();
    return static_cast<uint32_t>(std::min<size_t>((kWindowBytes + fr - 1) / fr, UINT32_MAX - 1));
}

}  // namespace

void applyFilter(FilterType type, const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out) {
    std::vector<uint8_t> zeros;
    if (prev == nullptr) {
        zeros.assign(n, 0);
        prev = zeros.data();
    }
    const size_t step = std::min(static_cast<size_t>(bpp), n);
    switch (type) {
        case kNone:
            filterNone(cur, n, out);
            break;
        case kSub:
            filterSub(cur, n, step, out);
            break;
        case kUp:
            filterUp(cur, prev, n, out);
            break;
        case kAverage:
            filterAverage(cur, prev, n, step, out);
            break;
        case kPaeth:
            filterPaeth(cur, prev, n, step, out);
            break;
    }
}

uint64_t filterCost(const uint8_t* filtered, size_t n) {
    // In blocks whose sums fit 32 bits, which vector code adds fastest.
    constexpr size_t kBlock = size_t{1} << 22;
    uint64_t total = 0;
    for (size_t at = 0; at < n; at += kBlock) {
        const uint8_t* p = filtered + at;
        const size_t m = std::min(kBlock, n - at);
        uint32_t sum = 0;
        for (size_t i = 0; i < m; ++i) sum += std::min<uint8_t>(p[i], static_cast<uint8_t>(0 - p[i]));
        total += sum;
    }
    return total;
}

RowFilter::RowFilter(size_t rowBytes, int bpp)
    : n_(rowBytes),
      bpp_(bpp),
      // The filters' rows, then a row of zeros for the row above the first.
      scratch_(std::make_unique_for_overwrite<uint8_t[]>(rowBytes * (kFilterTypes + 1))) {
    std::memset(scratch_.get() + kFilterTypes * n_, 0, n_);
}

void RowFilter::filter(const uint8_t* cur, const uint8_t* prev, uint8_t* out) {
    if (prev == nullptr) prev = scratch_.get() + kFilterTypes * n_;
    int best = 0;
    uint64_t bestCost = UINT64_MAX;
    for (int t = 0; t < kFilterTypes; ++t) {
        uint8_t* row = scratch_.get() + static_cast<size_t>(t) * n_;
        if (t == kNone) {
            row = const_cast<uint8_t*>(cur);  // unfiltered: the row itself
        } else {
            applyFilter(static_cast<FilterType>(t), cur, prev, n_, bpp_, row);
        }
        const uint64_t cost = filterCost(row, n_);
        if (cost < bestCost) {
            bestCost = cost;
            best = t;
        }
    }
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, best == kNone ? cur : scratch_.get() + static_cast<size_t>(best) * n_, n_);
}

Layout::Layout(uint32_t w, uint32_t h, int ch, int inCh, bool pixels, std::string n)
    : width(w),
      height(h),
      channels(ch),
      inputChannels(inCh),
      rowBytes(size_t{w} * static_cast<size_t>(ch)),
      inputRowBytes(size_t{w} * static_cast<size_t>(inCh)),
      trialRowBytes(pixels ? size_t{w} * 4 : inputRowBytes),
      name(std::move(n)) {}

uint32_t Layout::contextRows() const { return dictionaryRows(*this) + 1; }

EncodedBand encodeBand(const Layout& layout, const RowSource& source, uint32_t first, uint32_t end,
                       Deflate deflate, bool last) {
    Deflater deflater(deflate, layout.name);
    z_stream& z = deflater.stream();
    const uint64_t filtered = uint64_t{end - first} * layout.filteredRowBytes();
    GrowingOutput out(bandOutputBound(filtered), layout.name);
    out.begin(z);
    PngRows rows(layout, source);
    const uint8_t* prev = nullptr;
    if (first > 0) {
        // The filtered rows above the band, as a single stream would hold
        // them in its window; run-length matching reaches back one byte and
        // needs none of them.
        const uint32_t m = dictionaryRows(layout);
        const bool dictionary = deflate.strategy != Z_RLE && deflate.strategy != Z_HUFFMAN_ONLY;
        const uint32_t d0 = dictionary ? (first > m ? first - m : 0) : first;
        if (d0 > 0) prev = rows.row(d0 - 1);
        if (d0 < first) {
            RowFilter filter(layout.rowBytes, layout.channels);
            const size_t fr = layout.filteredRowBytes();
            std::vector<uint8_t> dict(size_t{first - d0} * fr);
            for (uint32_t y = d0; y < first; ++y) {
                const uint8_t* cur = rows.row(y);
                filter.filter(cur, prev, dict.data() + size_t{y - d0} * fr);
                prev = cur;
            }
            const size_t keep = std::min(dict.size(), kWindowBytes);
            if (deflateSetDictionary(&z, dict.data() + dict.size() - keep, static_cast<uInt>(keep)) != Z_OK)
                fail(layout.name, "cannot set deflate's dictionary");
        }
    }
    FilteredFeed<GrowingOutput> feed(layout, deflater, out);
    for (uint32_t y = first; y < end; ++y) {
        const uint8_t* cur = rows.row(y);
        feed.add(cur, prev);
        prev = cur;
    }
    feed.flush(last ? Z_FINISH : Z_FULL_FLUSH);

    EncodedBand band;
    band.size = out.size(z);
    band.bytes = out.take();
    band.adler = feed.adler();
    band.filteredBytes = feed.total();
    band.crc = static_cast<uint32_t>(crc32_z(0, band.bytes.get(), band.size));
    return band;
}

uint64_t trialSize(const Layout& layout, const RowSource& source, uint32_t available, uint32_t first,
                   uint32_t end, Deflate deflate) {
    Deflater deflater(deflate, layout.name);
    CountedOutput out;
    out.begin(deflater.stream());
    PngRows rows(layout, source);
    const uint8_t* prev = first > available ? rows.row(first - 1) : nullptr;
    FilteredFeed<CountedOutput> feed(layout, deflater, out);
    for (uint32_t y = first; y < end; ++y) {
        const uint8_t* cur = rows.row(y);
        feed.add(cur, prev);
        prev = cur;
    }
    feed.flush(Z_FINISH);
    return out.total(deflater.stream());
}

uint64_t bandWorkBytes(const Layout& layout) {
    const uint64_t fr = layout.filteredRowBytes();
    const uint64_t converted = layout.inputChannels != layout.channels ? 2 * layout.rowBytes : 0;
    return kDeflateStateBytes + (kFilterTypes + 1) * uint64_t{layout.rowBytes} +
           std::max<uint64_t>(kChunkBytes, fr) + 2 * uint64_t{layout.inputRowBytes} + converted +
           uint64_t{dictionaryRows(layout)} * fr;
}

uint64_t bandOutputBound(uint64_t n) {
    // zlib's bound for its default window and memory level (compressBound,
    // less the zlib wrapper), and the empty stored block of a full flush.
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + 16;
}

Candidates candidatesFor(PngCompression compression) {
    switch (compression) {
        case PngCompression::Fast:
            return {{{1, Z_RLE}, {1, Z_DEFAULT_STRATEGY}}, 0.03};
        case PngCompression::Best:
            return {{{9, Z_RLE}, {9, Z_DEFAULT_STRATEGY}, {9, Z_FILTERED}}, 0.0};
        case PngCompression::Default:
            break;
    }
    return {{{6, Z_RLE}, {6, Z_FILTERED}}, 0.01};
}

Deflate chooseDeflate(const Candidates& candidates, const std::vector<uint64_t>& sizes) {
    const uint64_t smallest = *std::min_element(sizes.begin(), sizes.end());
    for (size_t i = 0; i < sizes.size(); ++i)
        if (static_cast<double>(sizes[i]) <= static_cast<double>(smallest) * (1.0 + candidates.margin))
            return candidates.tries[i];
    return candidates.tries.back();
}

std::vector<uint8_t> zlibHeader(int level) {
    const unsigned cmf = 0x78;  // deflate, 32 KiB window
    const unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;  // the check bits: CMF * 256 + FLG is a multiple of 31
    return {static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg)};
}

void appendBig32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void appendChunkHead(std::vector<uint8_t>& out, uint32_t length, const char type[4]) {
    appendBig32(out, length);
    out.insert(out.end(), type, type + 4);
}

std::vector<uint8_t> smallChunk(const char type[4], const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    appendChunkHead(out, static_cast<uint32_t>(data.size()), type);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, out.data() + 4, out.size() - 4));
    appendBig32(out, crc);
    return out;
}

std::vector<uint8_t> pngHead(uint32_t width, uint32_t height, int channels) {
    static constexpr uint8_t kColourTypes[] = {0, 4, 2, 6};  // gray, gray + alpha, RGB, RGBA
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    appendBig32(ihdr, width);
    appendBig32(ihdr, height);
    ihdr.insert(ihdr.end(),
                {8, kColourTypes[channels - 1], 0, 0, 0});  // depth, colour, deflate, filters, no interlace
    const std::vector<uint8_t> chunk = smallChunk("IHDR", ihdr);
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

std::vector<uint8_t> pngEnd() { return smallChunk("IEND", {}); }

}  // namespace png
}  // namespace qvl
