// PSD and PSB out: layered documents as the common editors' own format, 8
// bits per channel, written here (no maintained C or C++ library writes
// layered PSD).
//
// The file, all numbers big-endian; PSB, the large form, differs where
// marked [PSB] (lengths of 8 bytes where PSD has 4):
//
//   header        "8BPS", version u16 (1 PSD, 2 PSB), 6 zero bytes,
//                 channels u16 of the merged image, height u32, width u32
//                 (each 1..30000 in PSD, 1..300000 in PSB), depth u16 = 8,
//                 colour mode u16 (1 Grayscale, 3 RGB)
//   colour mode   u32 length = 0
//   resources     u32 length = 0
//   layers+masks  u32 [PSB u64] length, then
//     layer info  u32 [PSB u64] length (even), layer count i16 (negative:
//                 the merged image's last channel is its transparency),
//                 one record per layer, bottom layer first:
//                   top, left, bottom, right i32 (may lie off the canvas)
//                   channels u16, then per channel: id i16 (0 1 2 colour or
//                   0 gray, -1 transparency, -2 layer mask) and the length
//                   u32 [PSB u64] of its data
//                   "8BIM", blend key "norm", opacity u8, clipping u8 = 0,
//                   flags u8 = 0 (visible), filler u8
//                   extra u32 length, then: mask data (u32 20, its rect as
//                   above, default colour 0, flags 0, 2 bytes of padding;
//                   or u32 0 without a mask), blending ranges (u32 0), the
//                   name as a Pascal string of Latin-1 padded to 4 bytes,
//                   and the Unicode name block "8BIM" "luni" u32 length,
//                   u32 count and UTF-16BE code units
//                 then the channels' data, layer by layer in record order:
//                 compression u16 (1 PackBits, 0 raw), and for PackBits
//                 the byte count of every row, u16 [PSB u32], then the rows
//     global mask u32 length = 0
//   merged image  compression u16 = 1, the byte count of every row of every
//                 channel (u16 [PSB u32]), then each channel's rows, one
//                 channel after another
//
// PackBits codes a row as runs: a byte n of 0..127 is followed by n + 1
// bytes taken as they are, one of 129..255 by one byte repeated 257 - n
// times.
//
// What goes out: one record per layer of the source in its order, its
// bounds, opacity and name; a mask as the layer's layer mask (MaskMode::
// Mask) or as its transparency (MaskMode::Alpha); the merged image is the
// source's composite, with a transparency channel unless every pixel is
// opaque. A document whose layers are all gray is Grayscale, any other RGB.
//
// Memory: one layer as the source reads it, and bands of about 256 KiB a
// worker being packed; the packed channels wait in anonymous temporary
// files until the sizes the layer records need are known, and the file is
// then written front to back, so the output need not seek (a pipe takes it
// as it is). The packing runs on the host's pool of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/formats/OutputFormat.h"

namespace qvl {

inline constexpr uint32_t kMaxPsdSide = 30000;
inline constexpr uint32_t kMaxPsbSide = 300000;

// A layered document as PSD, refused (ErrorKind::Usage, naming .psb) when
// a side of the canvas is over kMaxPsdSide or the layers pass the 4 GiB
// that PSD's lengths hold; as PSB.
std::string writePsd(OutputFile out, LayeredSource& doc, const WriteOptions& options);
std::string writePsb(OutputFile out, LayeredSource& doc, const WriteOptions& options);
// A flat picture as a PSD or PSB without layers: only the merged image.
void writePsdPicture(OutputFile out, const Picture& picture, const WriteOptions& options, Budget& budget);
void writePsbPicture(OutputFile out, const Picture& picture, const WriteOptions& options, Budget& budget);

// PackBits: the most bytes n bytes code to, and the coding of n bytes into
// out (at least packBitsBound(n) bytes), returning its size.
inline constexpr size_t packBitsBound(size_t n) { return n + (n + 127) / 128; }
size_t packBits(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace qvl
