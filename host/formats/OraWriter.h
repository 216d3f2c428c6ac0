// OpenRaster (.ora) output: a document's layers as a layered picture that
// other painting programs open with the same stack.
//
// An OpenRaster file is a zip archive (libzip, Debian's libzip4):
//
//   mimetype                  "image/openraster", the first entry, stored
//                             (not compressed) so that the type can be read at
//                             a fixed offset
//   stack.xml                 the layer stack: <image w h><stack><layer .../>
//                             ...</stack></image>, the first child the top
//                             layer (QVL's index 0 is the last <layer>)
//   data/layerN.png           one PNG per layer N, the layer's own size; its
//                             mask is the PNG's alpha (OpenRaster has no
//                             masks)
//   mergedimage.png           the composite at the canvas's size, the picture
//                             `qvl flatten` makes
//   Thumbnails/thumbnail.png  the composite reduced to fit within 256 x 256
//
// Each <layer> has src, name (the layer's name, XML-escaped), x and y (its
// top-left corner, negative and off-canvas positions kept), opacity (the
// stored percent as a fraction 0..1), visibility ("visible": a document has
// no hidden layers) and composite-op "svg:src-over" (the plain "over" that
// the composite uses).
//
// What it costs: the layers are read one at a time (LayeredSource), each
// held once as planes while its PNG is written on every core (PngWriter)
// into a file of its own in a private folder under $TMPDIR; the composite
// is made a band of rows at a time. libzip puts the archive together from
// those files when it is closed, so memory peaks at about one layer plus
// the bands in flight, and the temporary folder holds the layers' PNGs
// until the archive is written. The archive goes to the OutputFile through
// a libzip source of our own (it seeks back to fill in each entry's sizes:
// the format's row asks for a seekable output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/formats/OutputFormat.h"

namespace qvl {

inline constexpr uint32_t kOraThumbnailSide = 256;

// Writes `doc` as OpenRaster into `out` (opened seekable) and commits it;
// returns what --verbose says. A mask is baked into its layer's alpha
// whatever options.masks says: OpenRaster has no masks.
std::string writeOra(OutputFile out, LayeredSource& doc, const WriteOptions& options);

// Text as it may stand in an XML attribute value between double quotes:
// & < > " ' as entities, tab, line feed and carriage return as character
// references (so that the value keeps them), and what XML 1.0 cannot hold
// at all (other C0 controls, U+FFFE, U+FFFF, bytes that are not UTF-8) as
// U+FFFD.
std::string xmlAttributeText(std::string_view utf8);

// An opacity in percent (0..100) as OpenRaster's fraction: "1", "0.5",
// "0.95", "0".
std::string oraOpacityText(int64_t percent);

}  // namespace qvl
