#include "host/read/RowRange.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "format/Format.h"
#include "host/base/Error.h"

namespace qvl {
namespace {

// The file as the module is to see it for a range of one layer's rows.
// Until show() it is the file itself; then, at the layer's rows, the rows
// from the range's first on, and at the layer's run stream the band's
// carried run (two bytes made here) and the runs after it. Everything else
// is the file. The run stream's reads (the mask decoder's, a byte at a
// time) are served from a buffer of what the module sees there; the rest
// goes to the file's streams, which buffer for themselves.
class WindowStream final : public Stream {
  public:
    // `runs` is a second stream of the same file for the run stream, so that
    // the pixel rows' reads and the runs' reads each keep their own read
    // buffer instead of refilling one in turns.
    WindowStream(StreamPtr base, StreamPtr runs)
        : Stream(&WindowStream::Read, &WindowStream::Seek, base->name()),
          base_(std::move(base)),
          runsBase_(std::move(runs)),
          buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {
        size_ = base_->size();
    }

    // Pixel rows [rowsBegin, rowsEnd) are shown from rowsBegin + skip on.
    void showRows(uint64_t rowsBegin, uint64_t rowsEnd, uint64_t skip) {
        rowsBegin_ = rowsBegin;
        rowsEnd_ = rowsEnd > skip ? rowsEnd - skip : rowsBegin;
        rowsSkip_ = skip;
        bufferLength_ = 0;
    }
    // The run stream at runsAt is shown as the carried run, then the file's
    // runs from `resume` up to runsEnd, and nothing after them.
    void showRuns(uint64_t runsAt, const MaskRowIndex::Start& start, uint64_t runsEnd) {
        runsAt_ = runsAt;
        prefixLength_ = 0;
        if (start.carried != 0) {
            prefix_ = {start.literal ? uint8_t{0} : start.carried,
                       start.literal ? start.carried : start.value};
            prefixLength_ = 2;
        }
        resume_ = start.resume;
        resumeLength_ = runsEnd > start.resume ? runsEnd - start.resume : 0;
        runs_ = true;
        bufferLength_ = 0;
    }

  private:
    static constexpr size_t kBufferSize = 16 << 10;  // of the run stream

    // Reads up to `count` bytes at window position `at` into out.
    size_t windowRead(uint64_t at, uint8_t* out, size_t count) {
        size_t done = 0;
        while (done < count) {
            const uint64_t v = at + done;
            const uint64_t prefixEnd = runsAt_ + prefixLength_;
            uint64_t limit = UINT64_MAX;  // bytes from v on that map alike
            uint64_t from = v;            // where they are in the file
            const uint8_t* made = nullptr;
            bool fromRuns = false;
            if (v >= rowsBegin_ && v < rowsEnd_) {
                limit = rowsEnd_ - v;
                from = v + rowsSkip_;
            } else if (runs_ && v >= runsAt_ && v < prefixEnd) {
                limit = prefixEnd - v;
                made = prefix_.data() + (v - runsAt_);
            } else if (runs_ && v >= prefixEnd) {
                // The runs end where the file's do: nothing follows them.
                if (v - prefixEnd >= resumeLength_) break;
                limit = resumeLength_ - (v - prefixEnd);
                from = resume_ + (v - prefixEnd);
                fromRuns = true;
            } else {
                if (v < rowsBegin_) limit = rowsBegin_ - v;
                if (runs_ && v < runsAt_) limit = std::min(limit, runsAt_ - v);
            }
            const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, limit));
            size_t got = want;
            if (made != nullptr) {
                std::copy_n(made, want, out + done);
            } else {
                got = (fromRuns ? runsBase_ : base_)->readAt(from, {out + done, want});
            }
            done += got;
            if (got < want) break;
        }
        return done;
    }
    size_t read(uint8_t* out, size_t count) {
        if (!runs_ || pos_ < runsAt_ || (pos_ >= rowsBegin_ && pos_ < rowsEnd_)) {
            const size_t n = windowRead(pos_, out, count);
            pos_ += n;
            return n;
        }
        size_t done = 0;
        while (done < count && pos_ < size_) {
            const uint64_t at = pos_ - bufferStart_;
            if (at < bufferLength_) {
                const size_t n = std::min(count - done, bufferLength_ - static_cast<size_t>(at));
                std::copy_n(buffer_.get() + at, n, out + done);
                done += n;
                pos_ += n;
                continue;
            }
            if (count - done >= kBufferSize) {
                const size_t n = windowRead(pos_, out + done, count - done);
                done += n;
                pos_ += n;
                break;
            }
            bufferStart_ = pos_;
            bufferLength_ = windowRead(pos_, buffer_.get(), kBufferSize);
            if (bufferLength_ == 0) break;
        }
        return done;
    }
    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count) {
        auto* self = static_cast<WindowStream*>(reinterpret_cast<Stream*>(s));
        // The mask decoder's one-byte reads: straight from the buffer. (A
        // position before the buffer wraps to a large offset and misses.)
        const uint64_t at = self->pos_ - self->bufferStart_;
        if (count == 1 && at < self->bufferLength_) {
            *static_cast<uint8_t*>(buffer) = self->buffer_[static_cast<size_t>(at)];
            ++self->pos_;
            return 1;
        }
        if (count <= 0) return 0;
        return static_cast<int32_t>(self->read(static_cast<uint8_t*>(buffer), static_cast<size_t>(count)));
    }
    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin) {
        auto* self = static_cast<WindowStream*>(reinterpret_cast<Stream*>(s));
        self->pos_ = origin == PLUG_SEEK_CUR ? self->pos_ + offset : offset;
        return static_cast<uint32_t>(self->pos_);
    }

    StreamPtr base_;
    StreamPtr runsBase_;
    uint64_t pos_ = 0;
    uint64_t rowsBegin_ = 0, rowsEnd_ = 0, rowsSkip_ = 0;
    bool runs_ = false;
    uint64_t runsAt_ = 0, resume_ = 0, resumeLength_ = 0;
    std::array<uint8_t, 2> prefix_{};
    uint64_t prefixLength_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;  // window positions [bufferStart_, + bufferLength_)
    uint64_t bufferStart_ = 0;
    size_t bufferLength_ = 0;
};

// The read buffers of the file's streams under a WindowStream. Many ranges
// may be open at once (a worker's of every layer, for each worker), so they
// are small: a stored row of 4 KiB or more is read straight into the
// module's memory, and the WindowStream buffers the run stream itself. A
// range read from the layer's first row has the file stream's own windows.
constexpr size_t kUnderWindow = 4 << 10;

// Rows in a band of the range's reads: about 64 KiB of each plane.
int32_t bandRowsFor(int32_t stride, int32_t rows) {
    return std::clamp<int32_t>((64 << 10) / std::max<int32_t>(stride, 1), 1, std::max(rows, 1));
}

}  // namespace

MaskRowIndex::MaskRowIndex(Stream& stream, const LayerStorage& s) {
    const int64_t height = std::max<int32_t>(s.height, 0);
    bandRows_ = static_cast<int32_t>(std::max<int64_t>(kBandRows, (height + kMaxStarts - 1) / kMaxStarts));
    const uint64_t rowBytes = static_cast<uint64_t>(maskRowBytes(std::max<int32_t>(s.width, 0)));
    const uint64_t wanted = rowBytes * static_cast<uint64_t>(height);
    const uint64_t bandBytes = rowBytes * static_cast<uint64_t>(bandRows_);
    starts_.push_back({s.runStreamOffset, 0, 0, false});
    end_ = s.runStreamOffset;
    if (bandBytes == 0) return;

    // The runs as measureRunStream walks them: pairs read, literal bytes
    // passed over, through a buffer of the file.
    uint64_t decoded = 0;
    uint64_t next = bandBytes;  // where the next band begins, in mask bytes
    StreamBytes bytes(stream, s.runStreamOffset);
    while (decoded < wanted) {
        while (next <= decoded && next < wanted) {
            starts_.push_back({bytes.at(), 0, 0, false});
            next += bandBytes;
        }
        uint8_t length = 0, value = 0;
        if (!bytes.next(&length) || !bytes.next(&value)) break;
        if (length != 0) {
            const uint64_t runEnd = decoded + length;
            for (; next < runEnd && next < wanted; next += bandBytes)
                starts_.push_back({bytes.at(), static_cast<uint8_t>(runEnd - next), value, false});
            decoded = runEnd;
        } else {
            const uint64_t n = std::min<uint64_t>(value, wanted - decoded);
            const uint64_t runEnd = decoded + n;
            for (; next < runEnd; next += bandBytes)
                starts_.push_back(
                    {bytes.at() + (next - decoded), static_cast<uint8_t>(runEnd - next), 0, true});
            (void)bytes.skip(n);
            decoded = runEnd;
            if (bytes.at() > stream.size()) break;
        }
    }
    end_ = std::min(bytes.at(), stream.size());
}

std::pair<int32_t, MaskRowIndex::Start> MaskRowIndex::before(int32_t row) const {
    const size_t k = std::min(static_cast<size_t>(std::max(row, 0) / bandRows_), starts_.size() - 1);
    return {static_cast<int32_t>(k) * bandRows_, starts_[k]};
}

StoredRowReader::StoredRowReader(const Module& module, const Source& source, int index, int32_t first,
                                 int32_t end, std::span<const LayerStorage> storage, const MaskRowIndex* mask,
                                 Budget* budget)
    : module_(module),
      source_(source),
      storage_(storage.begin(), storage.end()),
      mask_(mask),
      index_(index),
      first_(first),
      end_(end),
      at_(first) {
    open(true);
    if (budget != nullptr) requireDecodable(desc_, *budget);
    if (first < 0 || end > desc_.height() || first > end)
        fail(source.name(),
             "rows " + std::to_string(first) + " to " + std::to_string(end) + " of layer " +
                 std::to_string(index) + " are outside its " + std::to_string(desc_.height()) + " rows",
             ErrorKind::Usage);
}

StoredRowReader::~StoredRowReader() = default;

void StoredRowReader::open(bool window) {
    doc_.reset();
    decoded_ = 0;
    windowed_ = false;
    // Where the module begins: at the range's first row when the layer has
    // no mask, else at the last band start of its runs before it; from the
    // layer's first row where neither can be shown to it.
    int32_t from = 0;
    std::optional<MaskRowIndex::Start> runs;
    const LayerStorage* s = static_cast<size_t>(index_) < storage_.size() && index_ >= 0
                                ? &storage_[static_cast<size_t>(index_)]
                                : nullptr;
    if (window && s != nullptr && first_ > 0 && first_ <= s->height) {
        const uint64_t rowsEnd = s->rowsOffset + s->rowsSize;
        if (s->maskOffset == 0) {
            from = first_;
        } else if (mask_ != nullptr) {
            const auto [row, start] = mask_->before(first_);
            const uint64_t runsEnd = std::max(mask_->end(), s->runStreamOffset + 2);
            if (row > 0 && (rowsEnd <= s->runStreamOffset || runsEnd <= s->rowsOffset)) {
                from = row;
                runs = start;
            }
        }
    }
    if (from == 0) {
        stream_ = source_.open();
        doc_ = std::make_unique<Document>(module_, *stream_, storage_);
        desc_ = doc_->beginLayer(index_);
        return;
    }
    auto* made = new WindowStream(source_.open(kUnderWindow), source_.open(kUnderWindow));
    stream_ = StreamPtr(made, [](Stream* p) { delete static_cast<WindowStream*>(p); });
    doc_ = std::make_unique<Document>(module_, *made, storage_);
    desc_ = doc_->beginLayer(index_);
    if (runs) made->showRuns(s->runStreamOffset, *runs, mask_->end());
    made->showRows(s->rowsOffset, s->rowsOffset + s->rowsSize, static_cast<uint64_t>(from) * s->rowSize);
    decoded_ = from;
    windowed_ = true;
}

void StoredRowReader::skipTo(int32_t row, int32_t n, std::span<uint8_t* const> planes, int32_t stride) {
    while (decoded_ < row) {
        const int32_t k = std::min(n, row - decoded_);
        doc_->readRows(k, planes, stride);
        decoded_ += k;
    }
}

void StoredRowReader::read(int32_t n, std::span<uint8_t* const> planes, int32_t stride) {
    if (n <= 0 || n > rowsLeft())
        fail(source_.name(),
             "a read of " + std::to_string(n) + " rows of layer " + std::to_string(index_) + "'s range; " +
                 std::to_string(rowsLeft()) + " are left",
             ErrorKind::Usage);
    try {
        skipTo(at_, n, planes, stride);
        doc_->readRows(n, planes, stride);
    } catch (const Error& e) {
        if (!windowed_ || e.kind() != ErrorKind::Damaged) throw;
        // What a whole read says: from the layer's first row, through the
        // rows already handed out, then these.
        open(false);
        skipTo(at_, n, planes, stride);
        doc_->readRows(n, planes, stride);
    }
    decoded_ += n;
    at_ += n;
}

void readStoredRows(const Module& module, const Source& source, int index, int32_t first, int32_t end,
                    Budget& budget, std::span<const LayerStorage> storage, const MaskRowIndex* mask,
                    const StoredRowSink& sink) {
    StoredRowReader reader(module, source, index, first, end, storage, mask, &budget);
    const LayerDesc& d = reader.desc();
    const int32_t stride = d.planeRowBytes;
    const int32_t bandRows = bandRowsFor(stride, end - first);
    const uint64_t planeBand = static_cast<uint64_t>(bandRows) * static_cast<uint64_t>(stride);
    const uint64_t bytes = planeBand * static_cast<uint64_t>(d.planeCount);
    const Reservation memory = budget.reserve(bytes, "layer " + std::to_string(index) + "'s rows");
    auto band = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, source.name()));
    std::vector<uint8_t*> planes(static_cast<size_t>(d.planeCount));
    for (size_t k = 0; k < planes.size(); ++k) planes[k] = band.get() + k * planeBand;
    std::vector<const uint8_t*> row(planes.size());
    while (reader.rowsLeft() > 0) {
        const int32_t at = reader.next();
        const int32_t n = std::min(bandRows, reader.rowsLeft());
        reader.read(n, planes, stride);
        for (int32_t k = 0; k < n; ++k) {
            for (size_t p = 0; p < planes.size(); ++p)
                row[p] = planes[p] + static_cast<size_t>(k) * static_cast<size_t>(stride);
            sink(at + k, row);
        }
    }
}

}  // namespace qvl
