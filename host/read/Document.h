// One document read through the module: the owner of one reader object, from
// GetPlugStruct to Destroy, and the host's view of what it delivers.
//
// The module walks layers in index order only (BeginLayer, ReadRows,
// NextLayer). Document::beginLayer(i) for a layer before the current one
// starts a fresh reader and walks forward to it, so callers may visit layers
// in any order. Several Documents, each on a stream of its own over one
// Source, read different layers side by side (LayerRows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/base/LargeBuffer.h"
#include "host/base/Text.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace qvl {

struct ImageDesc {
    uint32_t width = 0;         // canvas width in pixels
    uint32_t height = 0;        // canvas height in rows
    uint32_t channelCount = 0;  // 3 for a 24-bit document, 1 for an 8-bit one
    uint32_t bitsPerChannel = 0;
    int32_t layerCount = 0;
    int depth() const { return static_cast<int>(channelCount * bitsPerChannel); }  // 8 or 24
};

struct LayerDesc {
    int index = 0;
    // Bounds on the canvas, y growing downward from the canvas's top edge.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t planeCount = 0;  // colour planes, plus one for the mask
    bool hasMask = false;
    int32_t planeRowBytes = 0;  // the most bytes ReadRows puts in one plane row
    uint32_t property = 0;      // handed on unchanged, not interpreted
    int32_t opacity = 0;        // as the module gives it: 0..255 for 0..100 %
    std::string name;           // UTF-8
    LayerStorage storage;       // how the file stores it

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    int colourPlanes() const { return planeCount - (hasMask ? 1 : 0); }  // 3 (RGB) or 1 (gray)
    // The opacity within 0..255, as compositing uses it.
    int32_t clampedOpacity() const { return opacity < 0 ? 0 : opacity > 255 ? 255 : opacity; }
    // Percent, halves rounded up, in 64 bits: a module may hand over any
    // 32-bit opacity.
    int64_t opacityPercent() const { return (int64_t{opacity} * 100 + 127) / 255; }
    LayerContent content() const { return storage.content(); }
    // Bytes the host keeps of the whole layer: width bytes per row of each
    // colour plane and of the mask.
    uint64_t decodedSize() const;
};

// Interleaves one row of `planes.size()` planes, width bytes each, into out
// (width * planes.size() bytes): RGB, gray, RGB + mask, gray + mask.
void interleaveRow(std::span<const uint8_t* const> planes, size_t width, uint8_t* out);

// Refuses a canvas without pixels (0 wide or 0 high), which no picture can
// be made of, with a qvl::Error naming `file`.
void requireCanvas(const ImageDesc& image, const std::string& file);

// All rows of one layer, top row first, each plane width bytes per row: the
// colour planes (R, G, B or one gray plane), then the mask when the layer has
// one.
struct LayerPixels {
    LayerDesc info;
    LargeBuffer data;    // plane k, row y at (k * height + y) * width
    Reservation memory;  // what data holds against the budget

    std::span<const uint8_t> row(int plane, int32_t y) const;
    std::span<const uint8_t> maskRow(int32_t y) const { return row(info.planeCount - 1, y); }

    // Interleaved top-down pixels, width * channels() bytes per row:
    // RGB or gray, with the mask as alpha when the layer has one.
    int channels() const { return info.colourPlanes() + (info.hasMask ? 1 : 0); }
    void interleavedRow(int32_t y, std::span<uint8_t> out) const;
    std::vector<uint8_t> interleaved() const;
    // Top-down RGBA, 4 bytes per pixel: gray widened to RGB, alpha from the
    // mask (255 where the layer has none). Opacity is not applied.
    void rgbaRow(int32_t y, std::span<uint8_t> out) const;
    std::vector<uint8_t> rgba() const;
};

// The host's own rules for a layer, beyond the format's (format/Rules.h):
// what it needs of a layer before it begins it through the module and of
// the module's description before it sizes planes for it. Every reader here
// refuses a layer that breaks one, and `qvl check` names the rule.
enum class HostRule : uint8_t {
    None,
    RowLongerThanFile,   // one stored row longer than the whole file: the
                         // module would allocate it before any row is read
    BoundsInverted,      // right left of left, or top below bottom where the
                         // stored height is not negative
    BoundsBeyond32Bits,  // a width or height past 2^31 - 1
    PlaneLayoutUnknown,  // neither three colour planes nor one
    PlaneRowTooSmall,    // the module's plane rows shorter than the layer's rows
    ModuleRefused,       // an operation of the module failed for a reason no
                         // rule above or in the format names
};

// A stable name for JSON ("bounds-beyond-32-bits") and the rule in words.
const char* hostRuleName(HostRule rule);
const char* hostRuleText(HostRule rule);

// A layer refused by one of the host's rules: which, and in words with the
// layer's own figures ("its bounds on the canvas ... do not fit 32 bits").
struct HostRefusal {
    HostRule rule = HostRule::None;
    int layer = -1;
    std::string text;
};

// Called while rows arrive: rows done so far of the layer being read.
using RowProgress = std::function<void(int32_t rowsDone, int32_t rowsTotal)>;

class Document {
  public:
    // Opens a reader on the stream and reads the image information. Throws
    // qvl::Error naming the stream when the module does not recognise it or
    // an operation fails. Module and stream must outlive the document.
    Document(const Module& module, Stream& stream);
    // The same, with how each layer is stored as another Document on the
    // same bytes read it (storage()), so that it is not read again: a job
    // that opens one reader per layer reads the layers' blocks once.
    Document(const Module& module, Stream& stream, std::vector<LayerStorage> storage);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const ImageDesc& image() const { return image_; }
    int layerCount() const { return image_.layerCount; }
    const std::string& name() const { return stream_.name(); }
    Stream& stream() { return stream_; }

    // Places the reader on layer `index` and describes it.
    const LayerDesc& beginLayer(int index);
    // Describes layer `index` as an earlier beginLayer did, without moving
    // the reader, or begins it when none did: a job that lists the layers
    // and then describes some of them walks them once.
    const LayerDesc& layer(int index);
    // Reads the next rowCount rows of the current layer into the planes
    // (planeCount pointers, rows `stride` bytes apart, stride at least
    // planeRowBytes). Throws on a failed ReadRows.
    void readRows(int32_t rowCount, std::span<uint8_t* const> planes, int32_t stride);
    // Begins layer `index` and reads all its rows, within the budget (a
    // layer that is not Pixels, or not backed by the file, is refused before
    // anything is allocated). The pool's workers put the rows in their
    // places while the next are read, so it must not be called from a task
    // on them (host/base/Threads.h).
    LayerPixels readLayer(int index, Budget& budget, const RowProgress& progress = {});
    // The same as a job of its own, with the default limits.
    LayerPixels readLayer(int index, const RowProgress& progress = {});
    // The descriptions of all layers, without reading rows.
    std::vector<LayerDesc> layers();
    // How each layer is stored, as the host read it with the image
    // information (before any layer is begun).
    const std::vector<LayerStorage>& storage() const { return storage_; }
    // The host rule the last beginLayer() or readRows() refused a layer by,
    // when one did (rule HostRule::None otherwise).
    const HostRefusal& refusal() const { return refusal_; }

  private:
    // Records the refusal and throws it, "damaged document: layer N: text"
    // (or of `kind`), naming the stream.
    [[noreturn]] void refuse(int layer, HostRule rule, const std::string& text,
                             ErrorKind kind = ErrorKind::Damaged);
    void open();
    void close() noexcept;
    [[noreturn]] void operationFailed(const char* operation, int layer);
    // Throws the damage, naming the rule, when the layer's storage breaks one.
    void failIfBroken(int layer, const LayerStorage& storage) const;
    const PlugStructHead& ops() const { return *reinterpret_cast<const PlugStructHead*>(reader_); }

    const Module& module_;
    Stream& stream_;
    PlugStruct* reader_ = nullptr;
    ImageDesc image_;
    std::vector<LayerStorage> storage_;  // read once, with the image information
    LayerDesc layer_;
    HostRefusal refusal_;
    std::vector<std::optional<LayerDesc>> described_;  // what beginLayer said of each layer
    int current_ = 0;                                  // the reader's currentLayer
    bool begun_ = false;                               // BeginLayer succeeded on current_
    int32_t rowsRead_ = 0;                             // rows of the current layer delivered
};

// Checks that a layer holds pixels and that its stored rows lie inside the
// file (of fileSize bytes, named `file`). Throws qvl::Error naming the layer.
void requireBacked(const LayerDesc& layer, const std::string& file, uint64_t fileSize);

// Checks that a layer's rows can be decoded within the budget: the layer
// holds pixels, its stored rows lie inside the file, and they can be charged
// to the job's decoded total. Throws qvl::Error (damaged, limit, or usage for
// a layer that is not Pixels) naming the layer.
void requireDecodable(const LayerDesc& layer, Budget& budget);

// Reads one layer's rows in stored order, the layer's bottom row first,
// through a reader of its own on a stream of its own, a band of rows at a
// time: several layers of one document can advance together row by row.
class LayerRows {
  public:
    // Opens the reader, places it on the layer and checks it against the
    // budget (requireDecodable), then reserves its band; with `ownBand`
    // false it has none, and the caller reads each band into memory of its
    // own (readBand). `storage`, when given, is the layers' storage as a
    // Document on the same source read it (Document::storage()).
    LayerRows(const Module& module, const Source& source, int index, Budget& budget,
              std::span<const LayerStorage> storage = {}, bool ownBand = true);
    LayerRows(const LayerRows&) = delete;
    LayerRows& operator=(const LayerRows&) = delete;

    const LayerDesc& desc() const { return desc_; }
    int32_t rowsLeft() const { return desc_.height() - rowsTaken_; }
    // The next stored row: pointers to its colour planes and mask, width
    // bytes each, valid until the next call. Only with a band of its own.
    std::span<const uint8_t* const> next();

    // Rows in a band: the module is asked for so many at a time.
    int32_t bandRows() const { return bandRows_; }
    // The next band (bandRows() rows, the rest at the end) straight into
    // caller memory: planes[k] + r * stride is plane k of the band's row r,
    // stored order, stride at least desc().planeRowBytes. Returns the rows
    // read. Not after next() has begun a band it has not yet handed out.
    int32_t readBand(std::span<uint8_t* const> planes, int32_t stride);

  private:
    StreamPtr stream_;
    std::unique_ptr<Document> doc_;
    LayerDesc desc_;
    int32_t stride_ = 0;     // of the band's rows
    int32_t bandRows_ = 0;   // rows the band holds
    int32_t bandFill_ = 0;   // rows in the band now
    int32_t bandAt_ = 0;     // the next of them to hand out
    int32_t rowsTaken_ = 0;  // rows handed out
    std::unique_ptr<uint8_t[]> band_;
    Reservation memory_;
    std::vector<uint8_t*> planes_;
    std::vector<const uint8_t*> row_;
};

}  // namespace qvl
