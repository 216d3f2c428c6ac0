// The rules a document keeps, each checked in one place, and the reason a
// document or an operation is refused when it does not keep one.
//
// Everything here is a pure function over bytes that the caller holds (the
// module reads them through the host's stream, a host may hold the whole
// file): no stream, no heap, no state, no exceptions. The module, built
// without exceptions and RTTI, and the host library therefore make the same
// records from the same bytes and give the same reasons. A check returns the
// first rule that the bytes break, or Reason::None. A record is filled as
// soon as its bytes are there, also when a rule then fails, so that a caller
// can give the figures in its message ("the mask header says 60 x 59, the
// layer is 60 x 60").
//
// Every reason is one row of kReasons: its stable name, its one-line text,
// and its words with the document's figures. The checks follow in groups in
// the order in which a reader meets them: the header and the signature
// (recognition, and the document information once more), then per layer its
// pixel block and its mask block; a layer's rows are checked where they are
// read (reader/). A new refusal is a value of Reason, its row, and the `if`
// in the check that gives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/Format.h"

namespace qvl {

// Why a document, or an operation on it, was refused. These values are no
// part of the module's interface: a host sees PLUGERR_FORMAT for every one.
enum class Reason : uint8_t {
    None,
    // What the reader's operations need; not about the document's bytes.
    NoStream,
    NoDocument,
    PastLastLayer,
    NoLayer,
    UnsupportedOperation,
    OutOfMemory,
    // The header and the signature.
    HeaderShort,
    DepthUnsupported,
    LayerCountOutOfRange,
    SignatureShort,
    SignatureMismatch,
    // A layer's pixel block.
    BitmapHeaderShort,
    BitCountUnsupported,
    WidthNegative,
    RowTooLarge,
    PlaneRowTooLarge,
    RowsBeyondPositions,
    // A layer's mask block.
    MaskHeaderBeyondPositions,
    MaskHeaderShort,
    MaskPreambleShort,
    RunsBeyondPositions,
    MaskSizeMismatch,
    // A layer's rows, while they are read.
    RowShort,
    RunsEndEarly,
};
inline constexpr int kReasonCount = static_cast<int>(Reason::RunsEndEarly) + 1;

// A figure of the document that a reason's words with figures can name.
// The module gives no message and names none; a host fills them in from
// what it read (host/read/Storage.cpp).
enum class Figure : uint8_t {
    None,             // no figure: the end of a row's list
    HeadBytes,        // bytes held of the header and the signature
    BitDepth,         // the header's bit depth
    LayerCount,       // the header's layer count
    FileSize,         // bytes in the file
    DataOffset,       // where the layer's pixel block begins
    BitCount,         // the layer's biBitCount
    Width,            // the layer's biWidth
    Height,           // the layer's biHeight
    RowsOffset,       // where the layer's first stored row begins
    RowsSize,         // the bytes of all its stored rows, in words ("24 bytes")
    MaskOffset,       // where the layer's mask block begins
    MaskHeaderAt,     // where its mask header begins
    RunStreamOffset,  // where its run stream begins
    RunStreamEnd,     // where its run stream, as far as the file holds it, ends
    MaskWidth,        // the mask header's width
    MaskHeight,       // the mask header's height
};
inline constexpr int kMaxReasonFigures = 5;

// What a reason is about: the order of the host's calls or the heap, the
// document's header and signature, or one layer's blocks and rows.
enum class ReasonGroup : uint8_t { Operation, Document, Layer };

// One reason in one row: what it is about, its stable name (what JSON and scripts compare:
// never change one), the rule in the format's words, and the same in a
// document's own words, each {} standing for the next of its figures. A
// reason with no words of its own (figured null) is told by its text.
struct ReasonRow {
    Reason reason;
    ReasonGroup group;
    const char* name;
    const char* text;
    const char* figured;
    Figure figures[kMaxReasonFigures];
};

// In the order of the enumeration, which is the order in which a reader
// meets them. The checks that give them follow, group by group.
// clang-format off
inline constexpr ReasonRow kReasons[] = {
    {Reason::None, ReasonGroup::Operation, "none", "no rule is broken", nullptr, {}},
    // The reader's operations, checked where the operations run (reader/): they
    // are about the order of the host's calls and the heap, not about bytes.
    {Reason::NoStream, ReasonGroup::Operation, "no-stream", "the host gave no stream", nullptr, {}},
    {Reason::NoDocument, ReasonGroup::Operation, "no-document",
     "the document information has not been read", nullptr, {}},
    {Reason::PastLastLayer, ReasonGroup::Operation, "past-last-layer",
     "the walk has passed the document's last layer", nullptr, {}},
    {Reason::NoLayer, ReasonGroup::Operation, "no-layer", "no layer has been begun", nullptr, {}},
    {Reason::UnsupportedOperation, ReasonGroup::Operation, "unsupported-operation",
     "the operation is not supported", nullptr, {}},
    {Reason::OutOfMemory, ReasonGroup::Operation, "out-of-memory",
     "the heap has no block of the size needed", nullptr, {}},
    // The header and the signature.
    {Reason::HeaderShort, ReasonGroup::Document, "header-short",
     "the header is shorter than 10008 bytes",
     "{} bytes, shorter than a document's header and signature",
     {Figure::HeadBytes}},
    {Reason::DepthUnsupported, ReasonGroup::Document, "depth-unsupported",
     "the bit depth is neither 8 nor 24",
     "its bit depth is {}, neither 8 nor 24",
     {Figure::BitDepth}},
    {Reason::LayerCountOutOfRange, ReasonGroup::Document, "layer-count-out-of-range",
     "the layer count is outside 0 to 32",
     "it claims {} layers, outside 0 to 32",
     {Figure::LayerCount}},
    {Reason::SignatureShort, ReasonGroup::Document, "signature-short",
     "the signature is cut short",
     "{} bytes, shorter than a document's header and signature",
     {Figure::HeadBytes}},
    {Reason::SignatureMismatch, ReasonGroup::Document, "signature-mismatch",
     "the signature is not the 29 characters of version 1.0 and a zero byte",
     "the bytes behind its header are not the QVL signature",
     {}},
    // A layer's pixel block.
    {Reason::BitmapHeaderShort, ReasonGroup::Layer, "bitmap-header-short",
     "the layer's bitmap header is cut short",
     "its bitmap header at byte {} is cut short by the end of the file ({} bytes)",
     {Figure::DataOffset, Figure::FileSize}},
    {Reason::BitCountUnsupported, ReasonGroup::Layer, "bit-count-unsupported",
     "the layer's bit count is neither 24 nor 0 to 8",
     "its bit count is {}, neither 24 nor 0 to 8",
     {Figure::BitCount}},
    {Reason::WidthNegative, ReasonGroup::Layer, "width-negative",
     "the layer's width is negative",
     "its width is negative ({})",
     {Figure::Width}},
    {Reason::RowTooLarge, ReasonGroup::Layer, "row-too-large",
     "a stored row of the layer does not fit a 32-bit size",
     "its rows of {} pixels at {} bits do not fit a 32-bit size",
     {Figure::Width, Figure::BitCount}},
    {Reason::PlaneRowTooLarge, ReasonGroup::Layer, "plane-row-too-large",
     "a plane row of the layer does not fit a 32-bit size",
     "its rows of {} pixels at {} bits do not fit a 32-bit size",
     {Figure::Width, Figure::BitCount}},
    {Reason::RowsBeyondPositions, ReasonGroup::Layer, "rows-beyond-positions",
     "the layer's rows would begin beyond 32-bit stream positions",
     "its rows would begin at byte {}, beyond 32-bit stream positions",
     {Figure::RowsOffset}},
    // A layer's mask block.
    {Reason::MaskHeaderBeyondPositions, ReasonGroup::Layer, "mask-header-beyond-positions",
     "the mask header would begin beyond 32-bit stream positions",
     "its mask header would begin beyond 32-bit stream positions (mask block at byte {})",
     {Figure::MaskOffset}},
    {Reason::MaskHeaderShort, ReasonGroup::Layer, "mask-header-short",
     "the mask header is cut short",
     "its mask header at byte {} is cut short by the end of the file ({} bytes)",
     {Figure::MaskHeaderAt, Figure::FileSize}},
    {Reason::MaskPreambleShort, ReasonGroup::Layer, "mask-preamble-short",
     "the mask preamble is cut short",
     "its mask block at byte {} is cut short before its run stream",
     {Figure::MaskOffset}},
    {Reason::RunsBeyondPositions, ReasonGroup::Layer, "runs-beyond-positions",
     "the mask's run stream would begin beyond 32-bit stream positions",
     "its mask's run stream would begin at byte {}, beyond 32-bit stream positions",
     {Figure::RunStreamOffset}},
    {Reason::MaskSizeMismatch, ReasonGroup::Layer, "mask-size-mismatch",
     "the mask header's size differs from the layer's",
     "the mask header says {}x{}, the pixels are {}x{}",
     {Figure::MaskWidth, Figure::MaskHeight, Figure::Width, Figure::Height}},
    // A layer's rows, found while they are read (reader/): a row is read whole
    // or not at all, and the run stream must hold every mask row asked for.
    {Reason::RowShort, ReasonGroup::Layer, "row-short",
     "a stored row is cut short",
     "its {}x{} pixels need {} of rows from byte {}, the file ends at byte {}",
     {Figure::Width, Figure::Height, Figure::RowsSize, Figure::RowsOffset, Figure::FileSize}},
    {Reason::RunsEndEarly, ReasonGroup::Layer, "runs-end-early",
     "the mask's run stream ends early",
     "its mask's run stream ends early, at byte {}, before its last mask row",
     {Figure::RunStreamEnd}},
};
// clang-format on

namespace detail {

constexpr int countFigures(const ReasonRow& row) {
    int n = 0;
    while (n < kMaxReasonFigures && row.figures[n] != Figure::None) ++n;
    for (int k = n; k < kMaxReasonFigures; ++k)
        if (row.figures[k] != Figure::None) return -1;  // a gap in the list
    return n;
}

constexpr int countPlaces(const char* figured) {
    int n = 0;
    for (const char* p = figured; p != nullptr && *p != 0; ++p) {
        if (p[0] == '{' && p[1] == '}') ++n;
    }
    return n;
}

constexpr bool sameName(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// Every reason has its row at its own index and a name of its own, and every
// row as many figures as its words have places for them.
constexpr bool everyReasonHasItsRow() {
    if (sizeof(kReasons) / sizeof(kReasons[0]) != static_cast<size_t>(kReasonCount)) return false;
    for (int r = 0; r < kReasonCount; ++r) {
        const ReasonRow& row = kReasons[r];
        if (row.reason != static_cast<Reason>(r) || row.name == nullptr || row.text == nullptr) return false;
        if (countFigures(row) != countPlaces(row.figured)) return false;
        for (int other = 0; other < r; ++other)
            if (sameName(kReasons[other].name, row.name)) return false;
    }
    return true;
}

}  // namespace detail

static_assert(detail::everyReasonHasItsRow(), "every reason has one row, in order, with its figures");

// A reason's row; null for a value outside the enumeration.
constexpr const ReasonRow* reasonRow(Reason reason) {
    const auto index = static_cast<size_t>(reason);
    return index < static_cast<size_t>(kReasonCount) ? &kReasons[index] : nullptr;
}

constexpr const char* reasonText(Reason reason) {
    const ReasonRow* row = reasonRow(reason);
    return row != nullptr ? row->text : "an unknown reason";
}

// A stable name for a reason, for JSON and scripts ("mask-size-mismatch").
constexpr const char* reasonName(Reason reason) {
    const ReasonRow* row = reasonRow(reason);
    return row != nullptr ? row->name : "unknown";
}

// ---- The header and the signature ---------------------------------------

struct LayerLocator {
    uint32_t dataOffset;  // the pixel block
    uint32_t maskOffset;  // the mask block; 0: the layer has no mask
    bool operator==(const LayerLocator&) const = default;
};

// The header's fields that mean something; the records stay as bytes
// (readLayerRecord reads one) because nothing in them is checked.
struct DocumentHeader {
    int32_t layerCount;
    uint32_t canvasWidth;               // 16 bits in the file
    uint32_t canvasHeight;              // 16 bits in the file
    uint32_t bitDepth;                  // 16 bits in the file
    LayerLocator locators[kMaxLayers];  // all 32 entries, whatever layerCount says
    bool operator==(const DocumentHeader&) const = default;
};

constexpr bool isDocumentDepth(uint32_t bitDepth) { return bitDepth == kGrayBits || bitDepth == kColourBits; }

constexpr Reason checkHeader(const DocumentHeader& header) {
    if (!isDocumentDepth(header.bitDepth)) return Reason::DepthUnsupported;
    // Both tables have 32 entries; a negative count has no meaning and must
    // reach no allocation or copy.
    if (header.layerCount < 0 || header.layerCount > kMaxLayers) return Reason::LayerCountOutOfRange;
    return Reason::None;
}

// The header's record from the count bytes held at bytes, and its check.
constexpr Reason readHeader(const uint8_t* bytes, size_t count, DocumentHeader* header) {
    if (count < static_cast<size_t>(kHeaderSize)) return Reason::HeaderShort;
    header->layerCount = readLE32s(bytes + kLayerCountOffset);
    header->canvasWidth = readLE16(bytes + kCanvasWidthOffset);
    header->canvasHeight = readLE16(bytes + kCanvasHeightOffset);
    header->bitDepth = readLE16(bytes + kBitDepthOffset);
    for (int32_t i = 0; i < kMaxLayers; ++i) {
        const uint8_t* entry = bytes + kLocatorsOffset + i * kLocatorSize;
        header->locators[i].dataOffset = readLE32(entry + kLocatorDataOffset);
        header->locators[i].maskOffset = readLE32(entry + kLocatorMaskOffset);
    }
    return checkHeader(*header);
}

// The signature follows the header directly; every one of its 30 bytes must
// match, the zero byte included.
constexpr Reason checkSignature(const uint8_t* bytes, size_t count) {
    if (count < static_cast<size_t>(kSignatureSize)) return Reason::SignatureShort;
    for (int32_t i = 0; i < kSignatureSize; ++i) {
        if (bytes[i] != static_cast<uint8_t>(kSignature[i])) return Reason::SignatureMismatch;
    }
    return Reason::None;
}

// One layer's record. No value in it is checked: placement, opacity and
// property may be anything.
struct LayerRecord {
    int32_t left;
    int32_t bottomOffset;
    uint32_t property;
    int32_t opacityPercent;
    // The name field and a zero byte behind it: a field with no zero byte in
    // it is a name of all 256 bytes.
    char name[kRecordNameSize + 1];
};

constexpr LayerRecord readLayerRecord(const uint8_t* record) {
    LayerRecord out{};
    out.left = readLE32s(record + kRecordLeftOffset);
    out.bottomOffset = readLE32s(record + kRecordBottomOffset);
    out.property = readLE32(record + kRecordPropertyOffset);
    out.opacityPercent = readLE32s(record + kRecordOpacityPercentOffset);
    for (int32_t i = 0; i < kRecordNameSize; ++i)
        out.name[i] = static_cast<char>(record[kRecordNameOffset + i]);
    out.name[kRecordNameSize] = 0;
    return out;
}

// ---- A layer's pixel block ----------------------------------------------

struct BitmapHeader {
    int32_t width;      // biWidth
    int32_t height;     // biHeight: not checked, see layerForm
    uint16_t bitCount;  // biBitCount
    bool operator==(const BitmapHeader&) const = default;
};

constexpr Reason checkBitmapHeader(const BitmapHeader& bitmap) {
    // 24-bit rows are split into three planes; any other row goes into one
    // plane row whole, which holds it for 0 to 8 bits per pixel.
    if (bitmap.bitCount != kColourBits && bitmap.bitCount > kGrayBits) return Reason::BitCountUnsupported;
    if (bitmap.width < 0) return Reason::WidthNegative;
    // The row buffer holds a stored row and the slack behind it.
    if (storedRowBytes(bitmap.bitCount, bitmap.width) + kRowSlack > kMaxBlockSize) return Reason::RowTooLarge;
    // A mask row, the width rounded up to 4, is never longer than a plane
    // row: this holds the mask rows too.
    if (planeRowBytes(bitmap.width) > kMaxBlockSize) return Reason::PlaneRowTooLarge;
    return Reason::None;
}

// The bitmap header's record from the count bytes held at bytes (the 40
// bytes at the layer's dataOffset), and its check.
constexpr Reason readBitmapHeader(const uint8_t* bytes, size_t count, BitmapHeader* bitmap) {
    if (count < static_cast<size_t>(kBitmapHeaderSize)) return Reason::BitmapHeaderShort;
    bitmap->width = readLE32s(bytes + kBiWidthOffset);
    bitmap->height = readLE32s(bytes + kBiHeightOffset);
    bitmap->bitCount = readLE16(bytes + kBiBitCountOffset);
    return checkBitmapHeader(*bitmap);
}

constexpr bool hasColourTable(uint16_t bitCount) { return bitCount == kGrayBits; }

// The rows begin behind the bitmap header and, at 8 bits, the colour table.
constexpr uint64_t firstRowOffset(uint32_t dataOffset, uint16_t bitCount) {
    return uint64_t{dataOffset} + kBitmapHeaderSize + (hasColourTable(bitCount) ? kColourTableSize : 0);
}

// The sizes and the place of a layer's rows.
struct LayerLayout {
    int32_t rowStride;      // bytes of one stored row
    int32_t maskStride;     // bytes of one decoded mask row
    int32_t planeRowBytes;  // bytes of one plane row as the module hands rows out
    uint32_t firstRow;      // stream position of the first stored row
    bool operator==(const LayerLayout&) const = default;
};

// The layout of the rows of a layer whose bitmap header keeps its rules,
// and the rule that they begin where a stream position can reach.
constexpr Reason layOutRows(uint32_t dataOffset, const BitmapHeader& bitmap, LayerLayout* layout) {
    layout->rowStride = static_cast<int32_t>(storedRowBytes(bitmap.bitCount, bitmap.width));
    layout->maskStride = static_cast<int32_t>(maskRowBytes(bitmap.width));
    layout->planeRowBytes = static_cast<int32_t>(planeRowBytes(bitmap.width));
    const uint64_t firstRow = firstRowOffset(dataOffset, bitmap.bitCount);
    layout->firstRow = static_cast<uint32_t>(firstRow);
    if (firstRow > kMaxStreamPosition) return Reason::RowsBeyondPositions;
    return Reason::None;
}

// How a host can show a layer that the module delivers. Every layer whose
// bitmap header keeps the rules above is delivered, but only colour and gray
// layers are pixels: the others a host skips, saying why.
enum class LayerForm : uint8_t {
    Colour,          // 24 bits per pixel: red, green and blue planes
    Gray,            // 8 bits per pixel: one plane of pixels
    Packed,          // 1 to 7 bits per pixel: one plane of the stored bytes
    Bitless,         // 0 bits per pixel: rows that hold no bytes
    NegativeHeight,  // biHeight below 0: top lies below bottom
};

// Rows are stored bottom row first with a height of 0 or more: a negative
// height (which some bitmap writers use for rows stored top down) has no
// meaning here. The module delivers such a layer anyway, with its bounds'
// top below their bottom, and the rows in stored order.
constexpr LayerForm layerForm(const BitmapHeader& bitmap) {
    if (bitmap.height < 0) return LayerForm::NegativeHeight;
    if (bitmap.bitCount == kColourBits) return LayerForm::Colour;
    if (bitmap.bitCount == kGrayBits) return LayerForm::Gray;
    if (bitmap.bitCount == 0) return LayerForm::Bitless;
    return LayerForm::Packed;
}

constexpr bool showsPixels(LayerForm form) { return form == LayerForm::Colour || form == LayerForm::Gray; }

// ---- A layer's mask block -----------------------------------------------

struct MaskHeader {
    uint32_t width;
    uint32_t height;
    bool operator==(const MaskHeader&) const = default;
};

// The mask header lies kMaskHeaderOffset bytes into its block, at a position
// that must not wrap.
constexpr Reason checkMaskHeaderPosition(uint32_t maskOffset) {
    if (uint64_t{maskOffset} + kMaskHeaderOffset > kMaxStreamPosition)
        return Reason::MaskHeaderBeyondPositions;
    return Reason::None;
}

// The mask header's record from the count bytes held at bytes (the 18 bytes
// at maskOffset + kMaskHeaderOffset). Its size is checked against the layer's
// by checkMaskSize, once the preamble has been passed over.
constexpr Reason readMaskHeader(const uint8_t* bytes, size_t count, MaskHeader* mask) {
    if (count < static_cast<size_t>(kMaskHeaderSize)) return Reason::MaskHeaderShort;
    mask->width = readLE32(bytes + kMaskWidthOffset);
    mask->height = readLE32(bytes + kMaskHeightOffset);
    return Reason::None;
}

// Each part of the preamble needs its count byte: held is how many of the
// part's bytes, from its start, are there. The bytes the count counts are
// passed over unread, so they may lie beyond the end.
constexpr Reason checkMaskPreamblePart(MaskPreamblePart part, size_t held) {
    if (held <= part.countAt) return Reason::MaskPreambleShort;
    return Reason::None;
}

// The walk over the preamble's parts, written once for every reader of it:
// countByte(at, part, &count) gives the count byte of the part that begins
// `at` bytes into the preamble, from wherever the caller holds or reads it,
// and false when it is not there. The preamble's size, the bytes its parts
// take, goes to *size.
template <typename CountByte>
constexpr Reason walkMaskPreamble(CountByte&& countByte, uint32_t* size) {
    uint32_t at = 0;
    for (const MaskPreamblePart& part : kMaskPreamble) {
        uint8_t count = 0;
        if (!countByte(at, part, &count)) return Reason::MaskPreambleShort;
        at += maskPreamblePartSize(part, count);
    }
    *size = at;
    return Reason::None;
}

// The size of the preamble from the count bytes held at bytes (the bytes
// right behind the mask header).
constexpr Reason readMaskPreamble(const uint8_t* bytes, size_t count, uint32_t* size) {
    return walkMaskPreamble(
        [&](uint32_t at, MaskPreamblePart part, uint8_t* countByte) {
            if (checkMaskPreamblePart(part, count > at ? count - at : 0) != Reason::None) return false;
            *countByte = bytes[at + part.countAt];
            return true;
        },
        size);
}

// Where the run stream begins: behind the mask header and the preamble.
constexpr uint64_t runStreamOffset(uint32_t maskOffset, uint32_t preambleSize) {
    return uint64_t{maskOffset} + kMaskHeaderOffset + kMaskHeaderSize + preambleSize;
}

constexpr Reason checkRunStreamPosition(uint64_t runStream) {
    if (runStream > kMaxStreamPosition) return Reason::RunsBeyondPositions;
    return Reason::None;
}

// One mask row for every pixel row, one mask byte for every pixel: both
// compared as 32-bit values, the height first.
constexpr Reason checkMaskSize(const MaskHeader& mask, const BitmapHeader& bitmap) {
    if (mask.height != static_cast<uint32_t>(bitmap.height)) return Reason::MaskSizeMismatch;
    if (mask.width != static_cast<uint32_t>(bitmap.width)) return Reason::MaskSizeMismatch;
    return Reason::None;
}

// ---- A whole layer, for a host that holds its blocks' bytes --------------

// What the checks make of one layer's blocks.
struct LayerBlocks {
    BitmapHeader bitmap;
    LayerLayout layout;
    MaskHeader mask;        // for a layer with a mask
    uint32_t preambleSize;  // for a layer with a mask
    uint64_t runStream;     // for a layer with a mask: where its run stream begins
};

// Every rule of one layer, in the order in which the module meets them, from
// the bytes a host holds: pixelCount bytes of the pixel block at the
// locator's dataOffset (its first 40 are the bitmap header), and for a layer
// with a mask maskCount bytes of the mask block at its maskOffset (the mask
// header, then the preamble's count bytes and what lies between them).
// Holding fewer bytes than a record needs gives the reason the module gives
// when its stream ends there.
constexpr Reason readLayerBlocks(const LayerLocator& locator, const uint8_t* pixelBlock, size_t pixelCount,
                                 const uint8_t* maskBlock, size_t maskCount, LayerBlocks* layer) {
    Reason reason = readBitmapHeader(pixelBlock, pixelCount, &layer->bitmap);
    if (reason != Reason::None) return reason;
    reason = layOutRows(locator.dataOffset, layer->bitmap, &layer->layout);
    if (reason != Reason::None || locator.maskOffset == 0) return reason;

    reason = checkMaskHeaderPosition(locator.maskOffset);
    if (reason != Reason::None) return reason;
    // The parts of the block from their offsets on, as far as they are held.
    const auto from = [&](size_t offset, size_t* count) {
        *count = maskCount > offset ? maskCount - offset : 0;
        return *count != 0 ? maskBlock + offset : maskBlock;
    };
    size_t count = 0;
    const uint8_t* header = from(kMaskHeaderOffset, &count);
    reason = readMaskHeader(header, count, &layer->mask);
    if (reason != Reason::None) return reason;
    const uint8_t* preamble = from(kMaskHeaderOffset + kMaskHeaderSize, &count);
    reason = readMaskPreamble(preamble, count, &layer->preambleSize);
    if (reason != Reason::None) return reason;
    layer->runStream = runStreamOffset(locator.maskOffset, layer->preambleSize);
    reason = checkRunStreamPosition(layer->runStream);
    if (reason != Reason::None) return reason;
    return checkMaskSize(layer->mask, layer->bitmap);
}

}  // namespace qvl
