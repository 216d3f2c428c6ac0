// PNG as an output format: a flat picture through host/png's PngWriter, on
// every core. A PNG holds no layers.
#pragma once

#include "host/formats/OutputFormat.h"

namespace qvl {

// Writes the picture as an 8-bit PNG of picture.channels channels and
// commits it; the bands in flight are reserved against `budget`.
void writePngPicture(OutputFile out, const Picture& picture, const WriteOptions& options, Budget& budget);

}  // namespace qvl
