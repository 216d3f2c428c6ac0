// The rules a document keeps, each checked in one place, and the reason a
// document or an operation is refused when it does not keep one.
//
// Everything here is a pure function over bytes that the caller holds (the
// module reads them through the host's stream, a host may hold the whole
// file): no stream, no heap, no state, no exceptions. The module, built
// without exceptions and RTTI, and the host library therefore make the same
// records from the same bytes and give the same reasons. A check returns the
// first rule that the bytes break, or Reason::none. A record is filled as
// soon as its bytes are there, also when a rule then fails, so that a caller
// can give the figures in its message ("the mask header says 60 x 59, the
// layer is 60 x 60").
//
// The groups below come in the order in which a reader meets them: the
// header and the signature (recognition, and the document information once
// more), then per layer its pixel block and its mask block, then its rows.
// Each group has the one-line texts of its reasons beside its checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "format/Format.h"

namespace qvl {

// Why a document, or an operation on it, was refused. These values are no
// part of the module's interface: a host sees PLUGERR_FORMAT for every one.
enum class Reason : uint8_t {
    none,
    // What the reader's operations need; not about the document's bytes.
    noStream,
    noDocument,
    pastLastLayer,
    noLayer,
    unsupportedOperation,
    outOfMemory,
    // The header and the signature.
    headerShort,
    depthUnsupported,
    layerCountOutOfRange,
    signatureShort,
    signatureMismatch,
    // A layer's pixel block.
    bitmapHeaderShort,
    bitCountUnsupported,
    widthNegative,
    rowTooLarge,
    planeRowTooLarge,
    rowsBeyondPositions,
    // A layer's mask block.
    maskHeaderBeyondPositions,
    maskHeaderShort,
    maskPreambleShort,
    runsBeyondPositions,
    maskSizeMismatch,
    // A layer's rows, while they are read.
    rowShort,
    runsEndEarly,
};
inline constexpr int kReasonCount = static_cast<int>(Reason::runsEndEarly) + 1;

struct ReasonText {
    Reason reason;
    const char* text;
};

// ---- The reader's operations --------------------------------------------
// Checked where the operations run (reader/), since they are about the order
// of the host's calls and the heap, not about bytes.
inline constexpr ReasonText kOperationTexts[] = {
    {Reason::none, "no rule is broken"},
    {Reason::noStream, "the host gave no stream"},
    {Reason::noDocument, "the document information has not been read"},
    {Reason::pastLastLayer, "the walk has passed the document's last layer"},
    {Reason::noLayer, "no layer has been begun"},
    {Reason::unsupportedOperation, "the operation is not supported"},
    {Reason::outOfMemory, "the heap has no block of the size needed"},
};

// ---- The header and the signature ---------------------------------------

inline constexpr ReasonText kHeaderTexts[] = {
    {Reason::headerShort, "the header is shorter than 10008 bytes"},
    {Reason::depthUnsupported, "the bit depth is neither 8 nor 24"},
    {Reason::layerCountOutOfRange, "the layer count is outside 0 to 32"},
    {Reason::signatureShort, "the signature is cut short"},
    {Reason::signatureMismatch, "the signature is not the 29 characters of version 1.0 and a zero byte"},
};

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
    if (!isDocumentDepth(header.bitDepth)) return Reason::depthUnsupported;
    // Both tables have 32 entries; a negative count has no meaning and must
    // reach no allocation or copy.
    if (header.layerCount < 0 || header.layerCount > kMaxLayers) return Reason::layerCountOutOfRange;
    return Reason::none;
}

// The header's record from the count bytes held at bytes, and its check.
constexpr Reason readHeader(const uint8_t* bytes, size_t count, DocumentHeader* header) {
    if (count < static_cast<size_t>(kHeaderSize)) return Reason::headerShort;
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
    if (count < static_cast<size_t>(kSignatureSize)) return Reason::signatureShort;
    for (int32_t i = 0; i < kSignatureSize; ++i) {
        if (bytes[i] != static_cast<uint8_t>(kSignature[i])) return Reason::signatureMismatch;
    }
    return Reason::none;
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

inline constexpr ReasonText kPixelBlockTexts[] = {
    {Reason::bitmapHeaderShort, "the layer's bitmap header is cut short"},
    {Reason::bitCountUnsupported, "the layer's bit count is neither 24 nor 0 to 8"},
    {Reason::widthNegative, "the layer's width is negative"},
    {Reason::rowTooLarge, "a stored row of the layer does not fit a 32-bit size"},
    {Reason::planeRowTooLarge, "a plane row of the layer does not fit a 32-bit size"},
    {Reason::rowsBeyondPositions, "the layer's rows would begin beyond 32-bit stream positions"},
};

struct BitmapHeader {
    int32_t width;      // biWidth
    int32_t height;     // biHeight: not checked, see layerForm
    uint16_t bitCount;  // biBitCount
    bool operator==(const BitmapHeader&) const = default;
};

constexpr Reason checkBitmapHeader(const BitmapHeader& bitmap) {
    // 24-bit rows are split into three planes; any other row goes into one
    // plane row whole, which holds it for 0 to 8 bits per pixel.
    if (bitmap.bitCount != kColourBits && bitmap.bitCount > kGrayBits) return Reason::bitCountUnsupported;
    if (bitmap.width < 0) return Reason::widthNegative;
    // The row buffer holds a stored row and the slack behind it.
    if (storedRowBytes(bitmap.bitCount, bitmap.width) + kRowSlack > kMaxBlockSize) return Reason::rowTooLarge;
    // A mask row, the width rounded up to 4, is never longer than a plane
    // row: this holds the mask rows too.
    if (planeRowBytes(bitmap.width) > kMaxBlockSize) return Reason::planeRowTooLarge;
    return Reason::none;
}

// The bitmap header's record from the count bytes held at bytes (the 40
// bytes at the layer's dataOffset), and its check.
constexpr Reason readBitmapHeader(const uint8_t* bytes, size_t count, BitmapHeader* bitmap) {
    if (count < static_cast<size_t>(kBitmapHeaderSize)) return Reason::bitmapHeaderShort;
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
    if (firstRow > kMaxStreamPosition) return Reason::rowsBeyondPositions;
    return Reason::none;
}

// How a host can show a layer that the module delivers. Every layer whose
// bitmap header keeps the rules above is delivered, but only colour and gray
// layers are pixels: the others a host skips, saying why.
enum class LayerForm : uint8_t {
    colour,          // 24 bits per pixel: red, green and blue planes
    gray,            // 8 bits per pixel: one plane of pixels
    packed,          // 1 to 7 bits per pixel: one plane of the stored bytes
    bitless,         // 0 bits per pixel: rows that hold no bytes
    negativeHeight,  // biHeight below 0: top lies below bottom
};

inline constexpr const char* kLayerFormTexts[] = {
    "24 bits per pixel: red, green and blue planes",
    "8 bits per pixel: one plane",
    "1 to 7 bits per pixel: the plane holds the stored bytes, several pixels to a byte",
    "0 bits per pixel: the rows hold no bytes",
    "a negative height: the layer's top lies below its bottom and no row of it can be shown",
};

// Rows are stored bottom row first with a height of 0 or more: a negative
// height (which some bitmap writers use for rows stored top down) has no
// meaning here. The module delivers such a layer anyway, with its bounds'
// top below their bottom, and the rows in stored order.
constexpr LayerForm layerForm(const BitmapHeader& bitmap) {
    if (bitmap.height < 0) return LayerForm::negativeHeight;
    if (bitmap.bitCount == kColourBits) return LayerForm::colour;
    if (bitmap.bitCount == kGrayBits) return LayerForm::gray;
    if (bitmap.bitCount == 0) return LayerForm::bitless;
    return LayerForm::packed;
}

constexpr bool showsPixels(LayerForm form) { return form == LayerForm::colour || form == LayerForm::gray; }

constexpr const char* layerFormText(LayerForm form) { return kLayerFormTexts[static_cast<int>(form)]; }

// ---- A layer's mask block -----------------------------------------------

inline constexpr ReasonText kMaskBlockTexts[] = {
    {Reason::maskHeaderBeyondPositions, "the mask header would begin beyond 32-bit stream positions"},
    {Reason::maskHeaderShort, "the mask header is cut short"},
    {Reason::maskPreambleShort, "the mask preamble is cut short"},
    {Reason::runsBeyondPositions, "the mask's run stream would begin beyond 32-bit stream positions"},
    {Reason::maskSizeMismatch, "the mask header's size differs from the layer's"},
};

struct MaskHeader {
    uint32_t width;
    uint32_t height;
    bool operator==(const MaskHeader&) const = default;
};

// The mask header lies kMaskHeaderOffset bytes into its block, at a position
// that must not wrap.
constexpr Reason checkMaskHeaderPosition(uint32_t maskOffset) {
    if (uint64_t{maskOffset} + kMaskHeaderOffset > kMaxStreamPosition)
        return Reason::maskHeaderBeyondPositions;
    return Reason::none;
}

// The mask header's record from the count bytes held at bytes (the 18 bytes
// at maskOffset + kMaskHeaderOffset). Its size is checked against the layer's
// by checkMaskSize, once the preamble has been passed over.
constexpr Reason readMaskHeader(const uint8_t* bytes, size_t count, MaskHeader* mask) {
    if (count < static_cast<size_t>(kMaskHeaderSize)) return Reason::maskHeaderShort;
    mask->width = readLE32(bytes + kMaskWidthOffset);
    mask->height = readLE32(bytes + kMaskHeightOffset);
    return Reason::none;
}

// Each part of the preamble needs its count byte: held is how many of the
// part's bytes, from its start, are there. The bytes the count counts are
// passed over unread, so they may lie beyond the end.
constexpr Reason checkMaskPreamblePart(MaskPreamblePart part, size_t held) {
    if (held <= part.countAt) return Reason::maskPreambleShort;
    return Reason::none;
}

// The size of the preamble from the count bytes held at bytes (the bytes
// right behind the mask header).
constexpr Reason readMaskPreamble(const uint8_t* bytes, size_t count, uint32_t* size) {
    size_t at = 0;
    for (const MaskPreamblePart& part : kMaskPreamble) {
        const Reason reason = checkMaskPreamblePart(part, count > at ? count - at : 0);
        if (reason != Reason::none) return reason;
        at += maskPreamblePartSize(part, bytes[at + part.countAt]);
    }
    *size = static_cast<uint32_t>(at);
    return Reason::none;
}

// Where the run stream begins: behind the mask header and the preamble.
constexpr uint64_t runStreamOffset(uint32_t maskOffset, uint32_t preambleSize) {
    return uint64_t{maskOffset} + kMaskHeaderOffset + kMaskHeaderSize + preambleSize;
}

constexpr Reason checkRunStreamPosition(uint64_t runStream) {
    if (runStream > kMaxStreamPosition) return Reason::runsBeyondPositions;
    return Reason::none;
}

// One mask row for every pixel row, one mask byte for every pixel: both
// compared as 32-bit values, the height first.
constexpr Reason checkMaskSize(const MaskHeader& mask, const BitmapHeader& bitmap) {
    if (mask.height != static_cast<uint32_t>(bitmap.height)) return Reason::maskSizeMismatch;
    if (mask.width != static_cast<uint32_t>(bitmap.width)) return Reason::maskSizeMismatch;
    return Reason::none;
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
    if (reason != Reason::none) return reason;
    reason = layOutRows(locator.dataOffset, layer->bitmap, &layer->layout);
    if (reason != Reason::none || locator.maskOffset == 0) return reason;

    reason = checkMaskHeaderPosition(locator.maskOffset);
    if (reason != Reason::none) return reason;
    // The parts of the block from their offsets on, as far as they are held.
    const auto from = [&](size_t offset, size_t* count) {
        *count = maskCount > offset ? maskCount - offset : 0;
        return *count != 0 ? maskBlock + offset : maskBlock;
    };
    size_t count = 0;
    const uint8_t* header = from(kMaskHeaderOffset, &count);
    reason = readMaskHeader(header, count, &layer->mask);
    if (reason != Reason::none) return reason;
    const uint8_t* preamble = from(kMaskHeaderOffset + kMaskHeaderSize, &count);
    reason = readMaskPreamble(preamble, count, &layer->preambleSize);
    if (reason != Reason::none) return reason;
    layer->runStream = runStreamOffset(locator.maskOffset, layer->preambleSize);
    reason = checkRunStreamPosition(layer->runStream);
    if (reason != Reason::none) return reason;
    return checkMaskSize(layer->mask, layer->bitmap);
}

// ---- A layer's rows -----------------------------------------------------
// Found while rows are read (reader/): a row is read whole or not at all,
// and the run stream must hold every mask row asked for.
inline constexpr ReasonText kRowTexts[] = {
    {Reason::rowShort, "a stored row is cut short"},
    {Reason::runsEndEarly, "the mask's run stream ends early"},
};

// ---- The texts ------------------------------------------------------------

namespace detail {

template <size_t N>
constexpr const char* findText(const ReasonText (&texts)[N], Reason reason) {
    for (const ReasonText& t : texts) {
        if (t.reason == reason) return t.text;
    }
    return nullptr;
}

template <size_t N>
constexpr int countTexts(const ReasonText (&texts)[N], Reason reason) {
    int n = 0;
    for (const ReasonText& t : texts) n += t.reason == reason ? 1 : 0;
    return n;
}

constexpr bool everyReasonHasOneText() {
    for (int r = 0; r < kReasonCount; ++r) {
        const auto reason = static_cast<Reason>(r);
        if (countTexts(kOperationTexts, reason) + countTexts(kHeaderTexts, reason) +
                countTexts(kPixelBlockTexts, reason) + countTexts(kMaskBlockTexts, reason) +
                countTexts(kRowTexts, reason) !=
            1) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

constexpr const char* reasonText(Reason reason) {
    for (const char* text :
         {detail::findText(kOperationTexts, reason), detail::findText(kHeaderTexts, reason),
          detail::findText(kPixelBlockTexts, reason), detail::findText(kMaskBlockTexts, reason),
          detail::findText(kRowTexts, reason)}) {
        if (text != nullptr) return text;
    }
    return "an unknown reason";
}

static_assert(detail::everyReasonHasOneText(), "every reason has exactly one text");
static_assert(sizeof(kLayerFormTexts) / sizeof(kLayerFormTexts[0]) ==
              static_cast<size_t>(LayerForm::negativeHeight) + 1);

}  // namespace qvl
