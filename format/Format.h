// The layered document format: its byte layout, the little-endian field
// readers and the sizes and limits its rules are written in. The rules
// themselves, each check with its reason, are in format/Rules.h.
//
// A document is a fixed header, a signature, and per layer a pixel block and
// an optional mask block placed anywhere by offsets in the header. All
// multi-byte values are little-endian; offsets are bytes from the start of
// the file. "-" marks bytes that are part of the layout but not interpreted.
//
//   file offset  size   content
//   0            10008  FileHeader
//   10008        30     signature: "Vellumcraft Layer Version 1.0" and a zero byte
//   (by offset)         pixel block of layer i at locators[i].dataOffset
//   (by offset)         mask block of layer i at locators[i].maskOffset, when not 0
//
// FileHeader (536 + 32 x 296 bytes; both tables always have 32 entries):
//   0    8     -
//   8    512   locators: 32 x LayerLocator
//   520  u16   canvasWidth
//   522  u16   canvasHeight   (layers are placed up from the canvas's bottom edge)
//   524  u16   bitDepth       8 or 24
//   526  2     -
//   528  s32   layerCount     at most 32
//   532  4     -
//   536  9472  records: 32 x LayerRecord
//
// LayerLocator (16 bytes): 0 u32 dataOffset, 4 -, 8 u32 maskOffset (0: no mask), 12 -.
//
// LayerRecord (296 bytes):
//   0    8    -
//   8    s32  left            x of the layer's left edge on the canvas
//   12   s32  bottomOffset    rows from the canvas's bottom edge to the layer's
//   16   256  name            8-bit text ending in a zero byte
//   272  4    -
//   276  u32  property        handed to the host unchanged
//   280  8    -
//   288  s32  opacityPercent  0..100
//   292  4    -
//
// Pixel block: a 40-byte BITMAPINFOHEADER (biWidth s32 at 4, biHeight s32 at
// 8, biBitCount u16 at 14; nothing else is used, biSize and biClrUsed
// included), for 8-bit layers a 1024-byte colour table that is skipped, then
// biHeight rows of rowStride bytes, bottom row first. A row is biBitCount x
// biWidth bits rounded up to 32 bits; 24-bit pixels are blue, green, red.
//
// Mask block, its parts back to back:
//   0          6       -  (never read)
//   6          18      MaskHeader: 0 -, 4 u32 maskWidth, 8 u32 maskHeight, 12 6 -
//   24         1       a, then a bytes -
//   25+a       1       b, then b + 2 bytes -
//   28+a+b     4 items of (1 byte -, count d, d bytes -)
//   then       the run stream
// maskWidth and maskHeight must equal biWidth and biHeight. The preamble's
// parts are listed in kMaskPreamble.
//
// Run stream: pairs of a length byte R and a value byte V. R in 1..255: R
// bytes of V. R = 0: the V bytes after the pair, as they are (V = 0: empty).
// The decoded bytes are the mask rows back to back, each maskStride bytes
// (biWidth rounded up to a multiple of 4), one row per pixel row, stored
// order; runs go on across row ends.
#pragma once

#include <cstdint>

// Names: k<Part>Offset is where a part of the header begins in the file,
// k<Record><Field> where a field begins inside its record or header, and
// k...Size a length in bytes.
namespace qvl {

inline constexpr int32_t kHeaderSize = 10008;
inline constexpr int32_t kMaxLayers = 32;  // both header tables have this many entries
inline constexpr int32_t kLocatorSize = 16;
inline constexpr int32_t kRecordSize = 296;

inline constexpr int32_t kLocatorsOffset = 8;
inline constexpr int32_t kCanvasWidthOffset = 520;
inline constexpr int32_t kCanvasHeightOffset = 522;
inline constexpr int32_t kBitDepthOffset = 524;
inline constexpr int32_t kLayerCountOffset = 528;
inline constexpr int32_t kRecordsOffset = 536;
static_assert(kRecordsOffset + kMaxLayers * kRecordSize == kHeaderSize);
static_assert(kLocatorsOffset + kMaxLayers * kLocatorSize == kCanvasWidthOffset);

// Field positions end in Offset and sizes in Size. Fields whose own name
// ends in Offset (a locator's dataOffset and maskOffset, a record's
// bottomOffset) are named once: kLocatorDataOffset is where dataOffset lies.
inline constexpr int32_t kLocatorDataOffset = 0;
inline constexpr int32_t kLocatorMaskOffset = 8;

inline constexpr int32_t kRecordLeftOffset = 8;
inline constexpr int32_t kRecordBottomOffset = 12;
inline constexpr int32_t kRecordNameOffset = 16;
inline constexpr int32_t kRecordNameSize = 256;
inline constexpr int32_t kRecordPropertyOffset = 276;
inline constexpr int32_t kRecordOpacityPercentOffset = 288;

inline constexpr int32_t kSignatureSize = 30;
// 29 characters and the zero byte: only exactly these 30 bytes are accepted.
inline constexpr char kSignature[kSignatureSize + 1] = "Vellumcraft Layer Version 1.0";
static_assert(sizeof("Vellumcraft Layer Version 1.0") == kSignatureSize);

inline constexpr int32_t kBitmapHeaderSize = 40;
inline constexpr int32_t kBiWidthOffset = 4;
inline constexpr int32_t kBiHeightOffset = 8;
inline constexpr int32_t kBiBitCountOffset = 14;
inline constexpr uint32_t kColourTableSize = 1024;  // only layers of exactly 8 bits per pixel have one

inline constexpr uint32_t kMaskHeaderOffset = 6;  // in the mask block: the 6 bytes before it are never read
inline constexpr int32_t kMaskHeaderSize = 18;
inline constexpr int32_t kMaskWidthOffset = 4;
inline constexpr int32_t kMaskHeightOffset = 8;
inline constexpr int kMaskPreambleItems = 4;

// One part of the mask preamble: countAt bytes, the count byte, then count
// and extra more bytes. The parts in order: a (one count byte, a bytes), b
// (one count byte, b + 2 bytes), then the four items (a byte, the count d,
// d bytes).
struct MaskPreamblePart {
    uint8_t countAt;
    uint8_t extra;
};
inline constexpr int kMaskPreambleParts = 2 + kMaskPreambleItems;
inline constexpr MaskPreamblePart kMaskPreamble[kMaskPreambleParts] = {{0, 0}, {0, 2}, {1, 0},
                                                                       {1, 0}, {1, 0}, {1, 0}};

// Bytes a preamble part takes whose count byte holds count.
constexpr uint32_t maskPreamblePartSize(MaskPreamblePart part, uint8_t count) {
    return part.countAt + 1u + count + part.extra;
}

// Bits per pixel: a document's depth is one of the two, a layer's bit count
// is kColourBits or anything up to kGrayBits.
inline constexpr uint16_t kColourBits = 24;  // blue, green and red bytes
inline constexpr uint16_t kGrayBits = 8;     // one byte

// Bytes of one pixel of a layer (or a document) of bitCount bits: three
// (blue, green, red) at kColourBits, one at kGrayBits. The module hands a
// layer's pixels out in this many planes; a layer of fewer bits has one.
constexpr int32_t bytesPerPixel(uint32_t bitCount) { return bitCount == kColourBits ? 3 : 1; }

// The canvas's sides are 16-bit fields: no canvas, and no picture made of
// one, is wider or taller than this.
inline constexpr uint32_t kMaxCanvas = 65535;

// Stream positions are 32-bit (the host's Seek reports a uint32_t): a part
// of the document that would begin beyond this position has no position a
// stream can report, and a wrapped one would point into the start of the
// file. A stream holds at most this many bytes for the same reason.
inline constexpr uint64_t kMaxStreamPosition = UINT32_MAX;

// Sizes handed to the stream's Read and to the host are signed 32-bit: no
// row, plane row or buffer may be larger.
inline constexpr int64_t kMaxBlockSize = INT32_MAX;

// The room a row buffer has behind a stored row, and a plane row behind a
// row of the layer's width: 32 bytes, so that a kernel may work on whole
// blocks of a row.
inline constexpr int32_t kRowSlack = 32;

constexpr uint16_t readLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr int32_t readLE32s(const uint8_t* p) { return static_cast<int32_t>(readLE32(p)); }

// Bytes of one stored row of width pixels at bitCount bits each: rounded up
// to whole 32-bit words. Computed in 64 bits; the caller checks the range.
constexpr int64_t storedRowBytes(int64_t bitCount, int64_t width) {
    return ((bitCount * width + 31) >> 3) & ~int64_t{3};
}

// Bytes of one decoded mask row: the width rounded up to a multiple of 4.
constexpr int64_t maskRowBytes(int64_t width) { return storedRowBytes(8, width); }

// Bytes of one plane row as the module hands rows out: one byte a pixel and
// the slack behind it.
constexpr int64_t planeRowBytes(int64_t width) { return width + kRowSlack; }

}  // namespace qvl
