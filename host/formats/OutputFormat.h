// Pictures and layered documents going out in other formats: the seam
// between what reads a document and the writers of PNG, PSD/PSB, OpenRaster
// and the like, and the one table of those formats that the tool's verbs
// (flatten, export, convert), its help, its manual page and its bash
// completion read.
//
// Two things go out:
//  - a picture: one flat image, top-down rows of RGBA handed in by the
//    caller, which has already composited them (qvl flatten);
//  - a layered document: a LayeredSource (below), whose layers a writer
//    reads one at a time, in index order, and whose composite it asks for
//    at any size it needs (a merged image, a thumbnail) (qvl convert,
//    Python's Document.save).
// A format's row says which of the two it holds: `picture`, `layers`, or
// both. A writer writes everything into the OutputFile it is handed and
// commits it last; when it throws, the OutputFile's destructor removes what
// was written, so nothing half-written is ever put in place. It reports
// layers it leaves out through the source's warnings, never on its own.
//
// Writing a layered format (an ORA writer, say):
//  1. In host/formats/NAME.cpp, a function
//       std::string writeNAME(OutputFile out, LayeredSource& doc, const WriteOptions& options);
//     declared in host/formats/NAME.h. doc.image() is the canvas (width,
//     height; channelCount 3 for RGB, 1 for a gray document). doc.layers()
//     are the layers that go out, bottom first (LayerDesc: index, bounds on
//     the canvas with y downward, which may lie partly or wholly off it;
//     opacity 0..255 (clampedOpacity()); name in UTF-8, from the document's
//     Latin-1; colourPlanes() 3 or 1; hasMask). doc.readLayer(k) returns the
//     k-th of them whole (LayerPixels: colour planes then the mask, rows
//     top-down, its memory reserved against doc.budget()); read them in
//     order and let each go before the next, so that one layer is in memory
//     at a time. doc.composite(w, h, sink) hands out the composite of those
//     layers, as qvl flatten makes it, top-down RGBA, at the canvas's size
//     or reduced to w x h (each side 1..the canvas's). options.masks says
//     whether a mask stays a mask (the format's own layer mask, where it has
//     one) or is baked into the layer's alpha; options.compression is the
//     PNG level for PNGs inside it (host/png's PngWriter). Call
//     options.progress as work is done, if given. Reserve what you allocate
//     per document against doc.budget(). Return a short text of what was
//     written for --verbose ("320x200 RGB, 5 layers").
//  2. One row in kFormats (OutputFormat.cpp): name, suffixes, title, what
//     it keeps, whether the writer seeks (then the OutputFile is opened
//     seekable, spooled when it is a pipe), and the writer function.
// Nothing else names formats: the verbs find the row by the output's
// suffix or --format, and the help, the manual page and the completion
// (through `qvl help formats`) list the rows.
//
// Reading another layered format (ORA in) is a LayeredSource of its own,
// given to the row as `open`: convert then takes such files as input, and
// every layered writer (the QVL one too) takes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/Budget.h"
#include "host/compose/Composite.h"
#include "host/output/OutputFile.h"
#include "host/png/PngEncoder.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace qvl {

// What becomes of a layer's mask in a format that has layer masks.
enum class MaskMode {
    Mask,   // the format's own layer mask, which stays a mask in an editor
    Alpha,  // baked into the layer's transparency, for readers that ignore masks
};

struct WriteOptions {
    PngCompression compression = PngCompression::Default;  // PNGs written (inside or as the file)
    MaskMode masks = MaskMode::Mask;
    // Work done so far and in all, in rows of whatever the writer counts;
    // called on the writer's thread.
    WorkProgress progress;
};

// A layered document as the writers read it. The layers are those that go
// out, each holding pixels (a layer no picture shows, or an empty one, is
// left out by the source, with a warning).
class LayeredSource {
  public:
    virtual ~LayeredSource() = default;
    virtual const std::string& name() const = 0;  // the input, for messages
    virtual const ImageDesc& image() const = 0;
    virtual const std::vector<LayerDesc>& layers() const = 0;
    // Lines for the user about layers left out ("sample.qvl: layer 3 stores
    // ...; not shown").
    virtual const std::vector<std::string>& warnings() const = 0;
    // The memory limits every writer reserves its own memory against.
    virtual Budget& budget() = 0;
    // The k-th of layers(), all its rows. Fastest in increasing k.
    virtual LayerPixels readLayer(size_t k) = 0;
    // The composite of layers(), top-down rows of width * 4 bytes of RGBA,
    // as qvl flatten makes it on a transparent canvas: at the canvas's size
    // when width x height is the canvas's, else reduced to it (area
    // averages). Checks the pixel limit for a full-size composite first.
    // With `channels` 2 or 1 (no fewer than compositeChannels()), the rows
    // are gray + alpha or gray: the RGBA picture's red and alpha, made in
    // less memory.
    virtual void composite(uint32_t width, uint32_t height, const RowSink& sink,
                           const WorkProgress& progress = {}, int channels = 4) = 0;
    // The fewest channels composite() makes its picture in: 4; for a gray
    // picture (gray layers of an 8-bit document) 2, or 1 when it is opaque.
    virtual int compositeChannels() const = 0;
};

// A QVL document read through the module, as a LayeredSource: the chosen
// layers (indices in any order, none: all) in index order. The layers are
// described once (host/compose's DocumentDescription) and read by one
// reader walking forward, each charged to one job's budget; each composite
// is a Render of that description and a job of its own with the same
// limits, since it decodes the layers again. Throws qvl::Error for an
// empty canvas, a layer index that does not exist, or damage that a layer's
// description shows (in layer order). Module and source must outlive it.
std::unique_ptr<LayeredSource> openQvlSource(const Module& module, const Source& source, const Limits& limits,
                                             std::optional<std::vector<int>> layers = std::nullopt);

// A flat picture going out: width x height, rows handed in top-down as RGBA
// (4 bytes a pixel), or a gray picture's as gray + alpha (2) or gray (1):
// `rowChannels`. The file keeps `channels`: 1 gray (red), 2 gray + alpha,
// 3 RGB, 4 RGBA (host/base/Pixels.h's conversions). The rows are whole in
// memory (`pixels`, height rows one after another) or made while the file
// is written (`rows`, which calls the sink for each row in order, or, when
// the writer gives `whole` and the picture is made whole before its first
// row can go out, hands it over at once: the same rows, read in place).
struct Picture {
    uint32_t width = 0, height = 0;
    int channels = 4;
    int rowChannels = 4;
    std::span<const uint8_t> pixels;
    std::function<void(const RowSink& sink, const PictureSink& whole)> rows;
};

// A format's writers. A picture writer may reserve its bands against
// `budget`; a layered one reserves against doc.budget(). Each returns what
// --verbose says it wrote, after the size and channels the caller names
// itself.
using PictureWriter = void (*)(OutputFile out, const Picture& picture, const WriteOptions& options,
                               Budget& budget);
using LayeredWriter = std::string (*)(OutputFile out, LayeredSource& doc, const WriteOptions& options);
// Opens a file of a format as a layered source, within the limits, with the
// chosen layers (indices into the file's own stack) or all of them; the
// module reads QVL documents the opener may make on the way.
using LayeredOpener = std::unique_ptr<LayeredSource> (*)(const Module& module,
                                                         const std::filesystem::path& path,
                                                         const Limits& limits,
                                                         std::optional<std::vector<int>> layers);

struct OutputFormat {
    const char* name;                   // --format's word: "psd"
    std::vector<const char*> suffixes;  // lower case, with the dot; the first names new files
    const char* title;                  // "PNG picture", for the help
    const char* keeps;                  // what it keeps and loses, one line for the help
    bool seekable = false;              // its writer seeks: its OutputFile is opened seekable
    PictureWriter picture = nullptr;    // nullptr: it holds no flat picture
    LayeredWriter layers = nullptr;     // nullptr: it holds no layers
    LayeredOpener open = nullptr;       // nullptr: convert does not read it (QVL is read by the module)

    const char* suffix() const { return suffixes.front(); }
};

// Writes `doc` in `format`: its layers where the format holds layers, else
// the composite as a picture, as flatten writes it without a background
// (RGB, or gray for a document of gray layers, when a layer at full opacity
// without a mask covers the canvas; else RGBA). Returns what --verbose
// says was written.
std::string writeDocument(OutputFile out, const OutputFormat& format, LayeredSource& doc,
                          const WriteOptions& options);

// Every format, in the order the help lists them.
const std::vector<OutputFormat>& outputFormats();
// The format whose suffix the path's name ends in (any case), or nullptr.
const OutputFormat* formatForPath(const std::filesystem::path& path);
// The format of that --format name (any case), or nullptr.
const OutputFormat* formatNamed(const std::string& name);
// "png, psd, psb, ora": the names of the formats that `holds` picks out.
std::string formatNames(bool (*holds)(const OutputFormat&));
// A rendered picture out through `format` (a row that holds pictures), what
// qvl flatten and Python's qvl.dask.convert write: the full-size rows as
// they are made, in the channels the description says (known before any
// is made); a reduced picture made whole first, so that its own pixels
// choose them as well. `alpha`: RGBA whatever the picture. `progress` is
// told of the rendering. The render may be made in fewer channels than
// RGBA (RenderOptions::channels, as DocumentDescription::renderChannels
// says): the file is the same, and the picture takes less memory on the
// way. Returns the channels written.
int writeRendered(OutputFile out, const OutputFormat& format, Render& render, Budget& budget,
                  const WriteOptions& write, bool alpha, const WorkProgress& progress = {});

inline bool holdsPicture(const OutputFormat& f) { return f.picture != nullptr; }
inline bool holdsLayers(const OutputFormat& f) { return f.layers != nullptr; }

}  // namespace qvl
