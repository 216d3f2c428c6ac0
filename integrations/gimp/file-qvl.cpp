// file-qvl: a GIMP 2.10 load plug-in for QVL layered documents.
//
// The plug-in reads a document through the host library and the real import
// module, kivQvlv1.fll, which it loads from beside its own executable (or
// from QVL_MODULE when that is set). It registers one load procedure,
// file-qvl-load, for the extension "qvl" and for the signature that follows
// the document's 10008-byte header.
//
// The GIMP image mirrors the document's layer stack:
//   - canvas size from the image information; RGB for 24-bit documents,
//     grayscale for 8-bit ones (a layer of the other depth is converted);
//   - one GIMP layer per document layer, layer 0 at the bottom, with its
//     name, offsets, size (which may exceed or lie outside the canvas) and
//     opacity (0..255 becomes 0..100 %);
//   - a layer's mask becomes a GIMP layer mask, not alpha.
// Layers use the "Normal" mode composited in perceptual RGB, which is the
// plain "over" of the stored 8-bit values that `qvl flatten` computes.
//
// A document that cannot be read gives GIMP's ordinary load error with the
// host library's one-line message; nothing escapes as a crash.
#include <babl/babl.h>
#include <gegl.h>
#include <libgimp/gimp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/Format.h"
#include "host/base/Error.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace {

constexpr char kLoadProcedure[] = "file-qvl-load";
constexpr char kMimeType[] = "image/x-qvl";
constexpr char kExtensions[] = "qvl";

// GIMP's magic syntax: offset, type, value. The signature lies directly
// behind the header.
std::string magic() { return std::to_string(qvl::kHeaderSize) + ",string," + qvl::kSignature; }

gchar* text(const char* s) { return const_cast<gchar*>(s); }

void query() {
    static const GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, text("run-mode"),
         text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_STRING, text("filename"), text("The name of the file to load")},
        {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")},
    };
    static const GimpParamDef loadResults[] = {
        {GIMP_PDB_IMAGE, text("image"), text("Output image")},
    };
    gimp_install_procedure(kLoadProcedure, "Loads QVL layered documents",
                           "Loads a QVL layered document through the kivQvlv1.fll import module: one "
                           "layer per document layer with its name, offsets, opacity and mask.",
                           "kivQvlv1 project", "kivQvlv1 project", "2026", "QVL layered document", nullptr,
                           GIMP_PLUGIN, G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadResults), loadArgs,
                           loadResults);
    gimp_register_file_handler_mime(kLoadProcedure, kMimeType);
    gimp_register_magic_load_handler(kLoadProcedure, kExtensions, "", magic().c_str());
}

// GIMP takes opacity in percent as a double; the document gives 0..255.
double opacityPercent(const qvl::LayerDesc& d) { return d.clampedOpacity() * 100.0 / 255.0; }

// Rows of one drawable gathered a band at a time and handed to GIMP. Rows
// arrive bottom first, as the document stores them; each band is a run of
// consecutive rows, so it goes to GIMP as one rectangle.
class BandWriter {
  public:
    BandWriter(gint32 drawable, int32_t width, int32_t height, int channels, const Babl* format)
        : buffer_(gimp_drawable_get_buffer(drawable)),
          width_(width),
          height_(height),
          channels_(channels),
          format_(format),
          bandRows_(std::clamp<int32_t>((1 << 20) / std::max(1, width * channels), 1, height)),
          band_(size_t(bandRows_) * size_t(width) * size_t(channels)) {}
    ~BandWriter() { g_object_unref(buffer_); }  // flushes the tiles to GIMP
    BandWriter(const BandWriter&) = delete;
    BandWriter& operator=(const BandWriter&) = delete;

    // Space for the next row (counted from the top: height - 1 first).
    uint8_t* nextRow() {
        const int32_t y = height_ - 1 - rowsDone_;
        if (filled_ == 0) bandTop_ = std::max(0, y - bandRows_ + 1);
        ++filled_;
        ++rowsDone_;
        return band_.data() + size_t(y - bandTop_) * size_t(width_) * size_t(channels_);
    }
    // Hands a full band (or the last) to GIMP.
    void rowDone() {
        const int32_t y = height_ - rowsDone_;
        if (y != bandTop_) return;
        gegl_buffer_set(buffer_, GEGL_RECTANGLE(0, bandTop_, width_, filled_), 0, format_, band_.data(),
                        GEGL_AUTO_ROWSTRIDE);
        filled_ = 0;
    }

  private:
    GeglBuffer* buffer_;
    int32_t width_, height_, channels_;
    const Babl* format_;
    int32_t bandRows_;
    std::vector<uint8_t> band_;
    int32_t bandTop_ = 0, filled_ = 0, rowsDone_ = 0;
};

// Adds one document layer on top of the image's stack.
void addLayer(gint32 image, GimpImageBaseType base, const qvl::Module& module, const qvl::Source& source,
              qvl::Budget& budget, std::span<const qvl::LayerStorage> storage, const qvl::LayerDesc& d,
              const qvl::RowProgress& progress) {
    const int32_t w = d.width();
    const int32_t h = d.height();
    // A layer without pixels still keeps its place, name and opacity in the
    // stack: GIMP needs at least 1 x 1, so it becomes one transparent pixel.
    const bool empty = d.content() == qvl::LayerContent::Empty;
    GimpImageType type = base == GIMP_RGB ? GIMP_RGB_IMAGE : GIMP_GRAY_IMAGE;
    if (empty) type = base == GIMP_RGB ? GIMP_RGBA_IMAGE : GIMP_GRAYA_IMAGE;
    // Checked (and charged) before GIMP is asked for anything of this size.
    std::optional<qvl::LayerRows> rows;
    if (!empty) rows.emplace(module, source, d.index, budget, storage);
    const gint32 gimpLayer = gimp_layer_new(image, d.name.c_str(), empty ? 1 : w, empty ? 1 : h, type,
                                            opacityPercent(d), GIMP_LAYER_MODE_NORMAL);
    if (gimpLayer == -1) qvl::fail(source.name(), "GIMP could not create layer " + std::to_string(d.index));
    gimp_layer_set_composite_space(gimpLayer, GIMP_LAYER_COLOR_SPACE_RGB_PERCEPTUAL);
    gimp_layer_set_blend_space(gimpLayer, GIMP_LAYER_COLOR_SPACE_RGB_PERCEPTUAL);
    gimp_layer_set_offsets(gimpLayer, d.left, d.top);
    gimp_image_insert_layer(image, gimpLayer, 0, 0);  // position 0: the top
    if (empty) {
        gimp_drawable_fill(gimpLayer, GIMP_FILL_TRANSPARENT);
        return;
    }

    // The pixels in the layer's own type: RGB (3 bytes) or gray (1 byte). A
    // layer of the other kind is converted by babl as it is written.
    const int planes = d.colourPlanes();
    BandWriter pixels(gimpLayer, w, h, planes, babl_format(planes == 3 ? "R'G'B' u8" : "Y' u8"));
    std::optional<BandWriter> mask;
    if (d.hasMask) {
        const gint32 gimpMask = gimp_layer_create_mask(gimpLayer, GIMP_ADD_MASK_WHITE);
        gimp_layer_add_mask(gimpLayer, gimpMask);
        // A mask byte is coverage (255 opaque): linear "Y u8". GIMP keeps the
        // mask of an 8-bit image in its own encoding and composites with the
        // linear value, so babl's conversion preserves the coverage.
        mask.emplace(gimpMask, w, h, 1, babl_format("Y u8"));
    }
    for (int32_t r = 0; r < h; ++r) {
        std::span<const uint8_t* const> row = rows->next();
        qvl::interleaveRow(row.first(size_t(planes)), size_t(w), pixels.nextRow());
        pixels.rowDone();
        if (mask) {
            std::copy_n(row[size_t(d.planeCount - 1)], w, mask->nextRow());
            mask->rowDone();
        }
        if (progress && (r % 256 == 255 || r == h - 1)) progress(r + 1, h);
    }
}

// Reads the document and builds the GIMP image. Throws qvl::Error.
gint32 loadImage(const char* filename, bool interactive) {
    // QVL_MODULE when set, else kivQvlv1.fll beside this executable (GIMP
    // 2.10 keeps each plug-in in a folder of its own).
    const qvl::Module module(qvl::resolveModulePath());
    const qvl::Source source = qvl::Source::file(filename);
    qvl::Budget budget(qvl::Limits::fromEnvironment(), source.size(), source.name());
    qvl::StreamPtr stream = source.open();
    qvl::Document doc(module, *stream);
    const qvl::ImageDesc& info = doc.image();
    qvl::requireCanvas(info, filename);
    budget.checkPixels(info.width, info.height, "the canvas");
    const GimpImageBaseType base = info.channelCount == 3 ? GIMP_RGB : GIMP_GRAY;

    const gint32 image = gimp_image_new(gint(info.width), gint(info.height), base);
    if (image == -1) qvl::fail(filename, "GIMP could not create an image of this size");
    try {
        gimp_image_set_filename(image, filename);
        const int count = doc.layerCount();
        for (int i = 0; i < count; ++i) {
            const qvl::LayerDesc d = doc.beginLayer(i);
            if (d.content() == qvl::LayerContent::NotShown) {
                // One line where GIMP shows messages; the layer is left out.
                g_message("%s: layer %d %s; not loaded", filename, i, d.storage.notShownReason().c_str());
                continue;
            }
            qvl::RowProgress progress;
            if (interactive)
                progress = [i, count](int32_t done, int32_t total) {
                    if (total > 0) gimp_progress_update((i + double(done) / total) / count);
                };
            addLayer(image, base, module, source, budget, doc.storage(), d, progress);
        }
        if (interactive) gimp_progress_update(1.0);
        return image;
    } catch (...) {
        gimp_image_delete(image);
        throw;
    }
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturnVals, GimpParam** returnVals) {
    static GimpParam values[2];
    *returnVals = values;
    *nreturnVals = 1;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    if (std::string(name) != kLoadProcedure || nparams < 2) return;

    gegl_init(nullptr, nullptr);
    const auto runMode = static_cast<GimpRunMode>(param[0].data.d_int32);
    const char* filename = param[1].data.d_string;
    const bool interactive = runMode != GIMP_RUN_NONINTERACTIVE;

    std::string message;
    try {
        if (interactive) {
            gchar* shown = g_filename_display_name(filename);
            gimp_progress_init_printf("Opening '%s'", shown);
            g_free(shown);
        }
        const gint32 image = loadImage(filename, interactive);
        *nreturnVals = 2;
        values[0].data.d_status = GIMP_PDB_SUCCESS;
        values[1].type = GIMP_PDB_IMAGE;
        values[1].data.d_image = image;
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = std::string(filename) + ": unexpected failure while loading";
    }
    // GIMP shows "Opening '<file>' failed: <message>"; keep it one line.
    std::replace(message.begin(), message.end(), '\n', ' ');
    static std::string kept;
    kept = message;
    *nreturnVals = 2;
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(kept.c_str());
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
