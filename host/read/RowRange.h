// A range of one layer's stored rows, read through the module without the
// rows before it.
//
// The module reads a layer's rows in stored order, from the first; it keeps
// where its pixel rows and its run stream go on, and nothing else. Pixel rows
// lie at known places (rowsOffset + row x rowSize), so a stream that shows
// the module the file with the rows before the range taken out hands it the
// range as if it were the layer's start. The mask's runs take no notice of
// rows: where the runs of a mask row begin is known only by walking the runs
// before it. A MaskRowIndex walks them once (without decoding) and keeps, for
// every band of rows, where the band's runs begin and what a run cut at the
// band's edge still owes; the stream shows the module that state as a run of
// its own, then the runs after it. A range then costs its own rows and at
// most one band of mask rows before it, read and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/base/Budget.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace qvl {

// Where the runs of each band of a masked layer's stored rows begin.
class MaskRowIndex {
  public:
    // A band start: where the run stream goes on (`resume`), after
    // `carried` bytes that a run cut at the band's first row still owes:
    // copies of `value`, or, for a literal run, the literal bytes at resume.
    struct Start {
        uint64_t resume = 0;
        uint8_t carried = 0;
        uint8_t value = 0;
        bool literal = false;
    };

    // At most this many band starts are kept (16 bytes each): a layer of
    // more rows gets longer bands.
    static constexpr int32_t kMaxStarts = 4096;
    // Rows in a band when the layer is short enough.
    static constexpr int32_t kBandRows = 64;

    // Walks the run stream of `storage` (a masked layer whose mask header
    // was read) through `stream`, as far as the file holds it.
    MaskRowIndex(Stream& stream, const LayerStorage& storage);

    int32_t bandRows() const { return bandRows_; }
    // The last band start at or before stored row `row`, as (its first row,
    // where it starts); row 0 when the runs end before any later band.
    std::pair<int32_t, Start> before(int32_t row) const;
    // One past the last byte of the runs that the rows take, or of the file.
    uint64_t end() const { return end_; }

  private:
    int32_t bandRows_ = kBandRows;
    std::vector<Start> starts_;  // starts_[k]: stored row k x bandRows_
    uint64_t end_ = 0;
};

// Stored rows [first, end) of layer `index`, read through the module in
// stored order into caller memory, any number of rows at a time: several
// layers' ranges can advance together (a worker compositing its own band of
// the canvas). `storage` is the layers' storage as a Document on the same
// source read it; `mask` the layer's MaskRowIndex (none: the mask rows
// before the range are decoded and dropped). With a budget, the layer is
// checked against it as for a whole read (requireDecodable); without, the
// caller has checked it. A damaged layer fails as a whole read fails, with
// the same message: where a read that began mid-layer fails, the layer is
// read again from its first row up to where it was.
class StoredRowReader {
  public:
    StoredRowReader(const Module& module, const Source& source, int index, int32_t first, int32_t end,
                    std::span<const LayerStorage> storage, const MaskRowIndex* mask, Budget* budget);
    StoredRowReader(const StoredRowReader&) = delete;
    StoredRowReader& operator=(const StoredRowReader&) = delete;
    ~StoredRowReader();

    const LayerDesc& desc() const { return desc_; }
    int32_t next() const { return at_; }  // the stored row the next read begins with
    int32_t rowsLeft() const { return end_ - at_; }
    // The next n rows of the range (1 to rowsLeft()): plane k of the k-th
    // row at planes[k] + r * stride, stride at least desc().planeRowBytes.
    void read(int32_t n, std::span<uint8_t* const> planes, int32_t stride);

  private:
    void open(bool window);
    // Reads rows up to the range's next one, dropped, through the caller's rows.
    void skipTo(int32_t row, int32_t n, std::span<uint8_t* const> planes, int32_t stride);

    const Module& module_;
    const Source& source_;
    std::vector<LayerStorage> storage_;
    const MaskRowIndex* mask_;
    int index_;
    int32_t first_, end_;
    int32_t at_ = 0;         // the range's next row to hand out
    int32_t decoded_ = 0;    // the next row the module reads
    bool windowed_ = false;  // the module began mid-layer
    StreamPtr stream_{nullptr, nullptr};
    std::unique_ptr<Document> doc_;  // after the stream it reads
    LayerDesc desc_;
};

// A stored row handed over: its stored index (0 is the layer's bottom row)
// and pointers to its colour planes and mask, width bytes each, valid for the
// call.
using StoredRowSink = std::function<void(int32_t row, std::span<const uint8_t* const> planes)>;

// Reads stored rows [first, end) of layer `index` through the module and
// hands each to `sink` in stored order. `storage` is the layers' storage as
// a Document on the same source read it; `mask` the layer's MaskRowIndex
// (none: the mask rows before the range are decoded and dropped). The layer
// is checked against the budget as for a whole read (requireDecodable), and
// its band of rows is reserved. A damaged layer fails as a whole read fails,
// with the same message.
void readStoredRows(const Module& module, const Source& source, int index, int32_t first, int32_t end,
                    Budget& budget, std::span<const LayerStorage> storage, const MaskRowIndex* mask,
                    const StoredRowSink& sink);

}  // namespace qvl
