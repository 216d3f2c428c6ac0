#include "host/read/RowRange.h"

#include <algorithm>
#include <array>
#include <string>

#include "format/Format.h"
#include "host/base/Error.h"

namespace qvl {
namespace {

// The file as the module is to see it for a range of one layer's rows.
// Until show() it is the file itself; then, at the layer's rows, the rows
// from the range's first on, and at the layer's run stream the band's
// carried run (two bytes made here) and the runs after it. Everything else
// is the file.
class WindowStream final : public Stream {
  public:
    // `runs` is a second stream of the same file for the run stream, so that
    // the pixel rows' reads and the runs' one-byte reads each keep their own
    // read buffer instead of refilling one in turns.
    WindowStream(StreamPtr base, StreamPtr runs)
        : Stream(&WindowStream::Read, &WindowStream::Seek, base->name()),
          base_(std::move(base)),
          runsBase_(std::move(runs)) {
        size_ = base_->size();
    }

    // Pixel rows [rowsBegin, rowsEnd) are shown from rowsBegin + skip on.
    void showRows(uint64_t rowsBegin, uint64_t rowsEnd, uint64_t skip) {
        rowsBegin_ = rowsBegin;
        rowsEnd_ = rowsEnd > skip ? rowsEnd - skip : rowsBegin;
        rowsSkip_ = skip;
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
    }

  private:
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
    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count) {
        auto* self = static_cast<WindowStream*>(reinterpret_cast<Stream*>(s));
        if (count <= 0 || self->pos_ >= self->size_) return 0;
        const size_t n =
            self->windowRead(self->pos_, static_cast<uint8_t*>(buffer), static_cast<size_t>(count));
        self->pos_ += n;
        return static_cast<int32_t>(n);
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
};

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

void readStoredRows(const Module& module, const Source& source, int index, int32_t first, int32_t end,
                    Budget& budget, std::span<const LayerStorage> storage, const MaskRowIndex* mask,
                    const StoredRowSink& sink) {
    // One read, through the window when `window`: returns false when the
    // module failed on a row read through the window, which is read again
    // from the layer's first row so that the failure is what a whole read
    // reports.
    auto attempt = [&](bool window) {
        StreamPtr owner(new WindowStream(source.open(), source.open()),
                        [](Stream* p) { delete static_cast<WindowStream*>(p); });
        auto& stream = *static_cast<WindowStream*>(owner.get());
        Document doc(module, stream, std::vector<LayerStorage>(storage.begin(), storage.end()));
        const LayerDesc d = doc.beginLayer(index);
        if (window) requireDecodable(d, budget);  // once: the read again is the same layer
        if (first < 0 || end > d.height() || first > end)
            fail(source.name(),
                 "rows " + std::to_string(first) + " to " + std::to_string(end) + " of layer " +
                     std::to_string(index) + " are outside its " + std::to_string(d.height()) + " rows",
                 ErrorKind::Usage);
        if (first == end) return true;

        const LayerStorage& s = d.storage;
        const uint64_t rowsEnd = s.rowsOffset + s.rowsSize;
        int32_t from = 0;
        if (window && first > 0) {
            if (!d.hasMask) {
                from = first;
            } else if (mask != nullptr) {
                const auto [row, start] = mask->before(first);
                const uint64_t runsEnd = std::max(mask->end(), s.runStreamOffset + 2);
                if (row > 0 && (rowsEnd <= s.runStreamOffset || runsEnd <= s.rowsOffset)) {
                    from = row;
                    stream.showRuns(s.runStreamOffset, start, mask->end());
                }
            }
            if (from > 0) stream.showRows(s.rowsOffset, rowsEnd, static_cast<uint64_t>(from) * s.rowSize);
        }

        const int32_t stride = d.planeRowBytes;
        const int32_t bandRows = bandRowsFor(stride, end - from);
        const uint64_t planeBand = static_cast<uint64_t>(bandRows) * static_cast<uint64_t>(stride);
        const uint64_t bytes = planeBand * static_cast<uint64_t>(d.planeCount);
        const Reservation memory = budget.reserve(bytes, "layer " + std::to_string(index) + "'s rows");
        auto band = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, source.name()));
        std::vector<uint8_t*> planes(static_cast<size_t>(d.planeCount));
        for (size_t k = 0; k < planes.size(); ++k) planes[k] = band.get() + k * planeBand;
        std::vector<const uint8_t*> row(planes.size());
        for (int32_t at = from; at < end;) {
            const int32_t n = std::min(bandRows, end - at);
            try {
                doc.readRows(n, planes, stride);
            } catch (const Error& e) {
                if (from == 0 || e.kind() != ErrorKind::Damaged) throw;
                return false;
            }
            for (int32_t k = 0; k < n; ++k, ++at) {
                if (at < first) continue;
                for (size_t p = 0; p < planes.size(); ++p)
                    row[p] = planes[p] + static_cast<size_t>(k) * static_cast<size_t>(stride);
                sink(at, row);
            }
        }
        return true;
    };
    if (!attempt(true)) attempt(false);
}

}  // namespace qvl
