// Writes QVL documents (layout in format/Format.h): the header with its 32
// locators and 32 layer records, the signature, and for each layer a pixel
// block (BITMAPINFOHEADER, a gray colour table for 8-bit layers, bottom-up
// rows padded to 4 bytes, BGR order) and, for a masked layer, a mask block
// with a run-coded mask.
//
// DocumentWriter writes as the rows arrive, so that a document of any size
// costs a few rows of memory and at most kDefaultMaskMemory of one layer's
// coded mask: the header's place is taken first, every pixel row goes
// straight to its place in the file (stored rows are bottom-up, rows arrive
// top-down), each mask row is run-coded when it arrives and the coded rows
// are written, bottom row first, when the layer ends (those past the mask
// memory wait in a temporary file); the header with every offset comes
// last. Runs end with each mask row, so the coded rows can be put in stored
// order without coding anything again.
//
// encodeDocument() (into memory) and writeDocument() (into a file) write a
// whole DocumentPlan through the same writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/Format.h"
#include "host/base/Budget.h"

namespace qvl {

// A name fills its record's field; the zero byte behind it is there only
// when the name is shorter (a reader takes a field without one whole).
inline constexpr size_t kMaxNameBytes = kRecordNameSize;

// What a layer is besides its rows.
struct LayerHead {
    int bitCount = 24;  // 24 (RGB) or 8 (gray)
    // Position of the layer's top-left corner on the canvas, y downward.
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int opacityPercent = 100;  // 0..100
    std::string name;          // UTF-8; stored as Latin-1, '?' for the rest
    uint32_t property = 0;
};

// What the writer makes one layer from.
struct LayerPlan : LayerHead {
    // Top-down rows, tightly packed: width * 3 bytes (R, G, B) per row for a
    // 24-bit layer, width bytes for an 8-bit one.
    std::vector<uint8_t> pixels;
    // Top-down, width bytes per row; 255 is opaque.
    std::optional<std::vector<uint8_t>> mask;
};

// What the writer makes a document from.
struct DocumentPlan {
    uint32_t canvasWidth = 0;  // 1..65535 (0 allowed, but no reader shows it)
    uint32_t canvasHeight = 0;
    int depth = 24;                 // 8 or 24
    std::vector<LayerPlan> layers;  // at most 32; index 0 at the bottom
};

// Whether a layer's rows come with mask rows, and what becomes of them.
enum class LayerMask {
    None,          // no mask rows, no mask block
    Stored,        // mask rows, stored as given
    UnlessOpaque,  // mask rows, stored unless every byte is 255
};

// The most memory a layer's coded mask takes before the rows beyond go to a
// temporary file, read back when the layer ends: ordinary masks code to a
// small part of this, noise of 4096 x 4096 to all of it.
inline constexpr uint64_t kDefaultMaskMemory = uint64_t{16} << 20;

// Writes one document, layer after layer and row after row. Every failure is
// a qvl::Error whose message begins with `what` (usually the output's path):
// Usage for what a document cannot hold, Limit for the 4 GiB that block
// offsets reach and the budget's memory limit, Output for a failed write.
class DocumentWriter {
  public:
    // Writes to `file` from its offset 0; the file must be seekable. The
    // rows' memory and the coded mask's, up to `maskMemory` for one layer,
    // are reserved against `budget` when one is given.
    DocumentWriter(std::FILE* file, std::string what, uint32_t canvasWidth, uint32_t canvasHeight, int depth,
                   Budget* budget = nullptr, uint64_t maskMemory = kDefaultMaskMemory);
    // Writes into `bytes` in memory, which it replaces.
    DocumentWriter(std::vector<uint8_t>& bytes, std::string what, uint32_t canvasWidth, uint32_t canvasHeight,
                   int depth, Budget* budget = nullptr, uint64_t maskMemory = kDefaultMaskMemory);
    ~DocumentWriter();
    DocumentWriter(const DocumentWriter&) = delete;
    DocumentWriter& operator=(const DocumentWriter&) = delete;

    // Starts the next layer. Refuses what a document cannot hold before
    // anything of the layer is written, its pixel block beyond 4 GiB
    // included.
    void beginLayer(const LayerHead& head, LayerMask mask);
    // The layer's next row, top row first: width * 3 bytes (R, G, B) for a
    // 24-bit layer, width bytes (gray) for an 8-bit one, and width mask bytes
    // unless the layer has no mask.
    void writeRow(std::span<const uint8_t> pixels, std::span<const uint8_t> mask = {});
    // After the layer's last row: writes its mask block. Returns whether the
    // layer got one.
    bool endLayer();
    // After the last layer: writes the header with every offset and record.
    // The output is then a whole document (a file still needs flushing).
    void finish();

  private:
    struct Record {
        LayerHead head;
        uint32_t dataOffset = 0;
        uint32_t maskOffset = 0;
    };

    // The coded mask rows, top row first, in chunks that never move (a
    // growing vector would hold its old and new storage at once); a row
    // never spans two chunks. Rows past the mask memory go to a temporary
    // file instead (chunk kSpilled, `at` their offset there).
    struct CodedRow {
        uint64_t at;
        uint32_t bytes;
        uint32_t chunk;
    };
    static constexpr uint32_t kSpilled = UINT32_MAX;

    DocumentWriter(std::FILE* file, std::vector<uint8_t>* bytes, std::string what, uint32_t canvasWidth,
                   uint32_t canvasHeight, int depth, Budget* budget, uint64_t maskMemory);
    void put(uint64_t offset, std::span<const uint8_t> bytes);
    void codeMaskRow();
    std::span<const uint8_t> codedRow(const CodedRow& row);
    std::string layerWhat(size_t index) const;

    std::FILE* file_ = nullptr;
    uint64_t filePos_ = UINT64_MAX;  // where file_ stands, UINT64_MAX before the first write
    std::vector<uint8_t>* bytes_ = nullptr;
    std::string what_;
    uint32_t canvasWidth_;
    uint32_t canvasHeight_;
    int depth_;
    Budget* budget_;
    uint64_t maskMemory_;

    std::vector<Record> records_;
    uint64_t end_ = 0;  // where the next block goes
    bool inLayer_ = false;
    bool finished_ = false;

    // The current layer.
    LayerMask mask_ = LayerMask::None;
    int32_t rowsWritten_ = 0;
    size_t storedRowBytes_ = 0;
    size_t maskRowBytes_ = 0;
    std::vector<uint8_t> storedRow_;  // one pixel row as stored
    std::vector<uint8_t> maskRow_;    // one mask row padded to its stride
    bool opaque_ = true;              // every mask byte so far was 255
    Reservation rowMemory_;
    std::vector<std::unique_ptr<uint8_t[]>> maskChunks_;
    std::vector<Reservation> maskChunkMemory_;
    size_t maskChunkBytes_ = 0;
    size_t maskChunkUsed_ = 0;
    std::vector<CodedRow> codedRows_;
    uint64_t codedBytes_ = 0;
    std::FILE* spill_ = nullptr;
    uint64_t spillBytes_ = 0;
    std::vector<uint8_t> spillRow_;  // one coded row on its way to or from the file
};

// Throws qvl::Error (usage) naming `what` for more layers than a document
// holds.
void checkLayerCount(size_t layers, const std::string& what);

// Throws qvl::Error (usage) naming `what` for a layer head that a document
// on a canvas `canvasHeight` rows high cannot hold: bit count, size,
// opacity, name, position. DocumentWriter::beginLayer() checks the same;
// callers check with this before they write anything.
void checkLayerHead(const LayerHead& head, uint32_t canvasHeight, const std::string& what);

// The bytes a layer's record stores for a UTF-8 name: Latin-1, '?' for
// what Latin-1 cannot hold, for bytes that are not UTF-8 and for zero bytes.
std::string storedName(std::string_view utf8);
// What storedName() changes in a name, in words for a message that names
// the layer ("its name 'Z\u00fcrich \u65e5' is stored as 'Z\u00fcrich ?': \u65e5
// (U+65E5) is outside Latin-1"), or "" when the name is stored as given.
// Characters are listed once each, in order, at most kMaxNamedLosses.
std::string nameLoss(std::string_view utf8);
inline constexpr size_t kMaxNamedLosses = 12;

// Bytes of a layer's pixel block: bitmap header, colour table, stored rows.
// The head must have passed checkLayerHead().
uint64_t pixelBlockSize(const LayerHead& head);

// Run-codes mask bytes (format/RunEncoder.h): repeat runs of 3 or more
// equal bytes, literal runs otherwise, over all of `bytes` as one stream.
std::vector<uint8_t> encodeMaskRuns(std::span<const uint8_t> bytes);

// The whole document as bytes. Throws qvl::Error (prefixed with `what`) for
// a plan that cannot be stored.
std::vector<uint8_t> encodeDocument(const DocumentPlan& plan, const std::string& what = "document");

// Writes the document to a temporary file beside `path`, layer by layer,
// then renames it into place.
void writeDocument(const DocumentPlan& plan, const std::filesystem::path& path);

}  // namespace qvl
