/*
 * Keeps the table of output formats and sends documents and rendered pictures to the writers its
 * rows name. The lookups return pointers into that constant table, so callers never own or free
 * them. A QvlSource chooses, checks and describes its layers once, when it is built; afterwards it
 * serves layer pixels from its own reader and each composite from a new Render. writeDocument
 * passes a source to a layered writer, or turns its composite into a Picture; writeRendered makes
 * the Picture from a Render instead. Both settle the file's channel count before the picture
 * writer is called.
 */
#include "host/formats/OutputFormat.h"

#include <algorithm>
#include <cctype>

#include "host/base/Error.h"
#include "host/formats/OraWriter.h"
#include "host/formats/PngFormat.h"
#include "host/formats/Psd.h"
#include "host/formats/QvlFormat.h"

namespace qvl {
namespace {

// The formats, in the order the help lists them. A new format is a row here
// and a file of its own (OutputFormat.h says what the writer does).
// clang-format off
const std::vector<OutputFormat> kFormats = {
    {"png", {".png"}, "PNG picture", "the composite only (qvl flatten's picture); no layers",
     false, writePngPicture, nullptr, nullptr},
    {"psd", {".psd"}, "PSD document",
     "every layer (bounds, opacity, name, mask as layer mask, or alpha with --masks alpha) "
     "and the composite as merged image; canvases up to 30000 a side",
     false, writePsdPicture, writePsd, nullptr},
    {"psb", {".psb"}, "PSB (large PSD) document", "what PSD keeps, canvases up to 300000 a side",
     false, writePsbPicture, writePsb, nullptr},
    {"ora", {".ora"}, "OpenRaster layered picture",
     "layers with names, positions and opacities, masks baked into alpha; merged image and thumbnail",
     true, nullptr, writeOra, openOra},
    {"qvl", {".qvl"}, "QVL document",
     "every layer with its position, opacity, name, property and mask (convert of an ORA file, "
     "or of chosen layers)",
     true, nullptr, writeQvl, nullptr},
};
// clang-format on

std::string lowered(std::string text) {
    // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
    // char of a UTF-8 name can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string layerText(int index) { return "layer " + std::to_string(index); }

// The layers of a QVL document read through the module.
class QvlSource final : public LayeredSource {
  public:
    QvlSource(const Module& module, const Source& source, const Limits& limits,
              std::optional<std::vector<int>> chosen)
        : source_(source),
          limits_(limits),
          budget_(limits, source.size(), source.name()),
          stream_(source.open()),
          doc_(module, *stream_) {
        image_ = doc_.image();
        requireCanvas(image_, source_.name());
        std::vector<int> wanted;
        if (chosen) {
            // Sorted and without repeats, so that the reader walks forward and no layer goes out
            // twice: {4, 1, 4} becomes {1, 4}.
            wanted = std::move(*chosen);
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        } else {
            for (int i = 0; i < doc_.layerCount(); ++i) wanted.push_back(i);
        }
        const std::string& name = source_.name();
        for (int i : wanted) {
            const LayerDesc& d = doc_.beginLayer(i);  // throws for an index that does not exist
            if (d.content() == LayerContent::NotShown) {
                warnings_.push_back(name + ": " + layerText(i) + " " + d.storage.notShownReason() +
                                    "; not shown");
                continue;
            }
            if (d.content() == LayerContent::Empty) {
                warnings_.push_back(name + ": " + layerText(i) + " is empty (" + std::to_string(d.width()) +
                                    "x" + std::to_string(d.height()) + "); left out");
                continue;
            }
            // Comes after the two skips, so a layer that is left out is not checked against the
            // source's size.
            requireBacked(d, name, source_.size());  // damage is reported in layer order
            layers_.push_back(d);
        }
        DescribeOptions described;
        // The list is set even when no layer remains, which keeps "no layers" distinct from "no
        // choice made".
        described.layers.emplace();
        for (const LayerDesc& d : layers_) described.layers->push_back(d.index);
        description_.emplace(module, source, doc_, std::move(described));
    }

    const std::string& name() const override { return source_.name(); }
    const ImageDesc& image() const override { return image_; }
    const std::vector<LayerDesc>& layers() const override { return layers_; }
    const std::vector<std::string>& warnings() const override { return warnings_; }
    Budget& budget() override { return budget_; }

    // k counts the layers that go out, not those of the document: if layer 1 of three was left
    // out, k = 1 reads document layer 2.
    LayerPixels readLayer(size_t k) override {
        if (k >= layers_.size()) fail(source_.name(), "no layer " + std::to_string(k) + " to read");
        return doc_.readLayer(layers_[k].index, budget_);
    }

    void composite(uint32_t width, uint32_t height, const RowSink& sink, const WorkProgress& progress,
                   int channels) override {
        // A job of its own: it decodes the layers again, which the layers'
        // job has charged already.
        Budget budget(limits_, source_.size(), source_.name());
        RenderOptions size;
        // The size is set only when it differs from the canvas; otherwise the options keep their
        // defaults and the render is not reduced.
        if (width != image_.width || height != image_.height) {
            size.width = width;
            size.height = height;
        }
        size.channels = channels;
        Render render(*description_, budget, size);
        render.rows(sink, progress);
    }
    int compositeChannels() const override { return description_->renderChannels(); }

  private:
    const Source& source_;
    Limits limits_;
    Budget budget_;
    // Must stay declared before doc_, which is built on *stream_. Members are destroyed in reverse
    // order, so the reader goes before its stream.
    StreamPtr stream_;
    Document doc_;
    ImageDesc image_;
    std::vector<LayerDesc> layers_;
    std::vector<std::string> warnings_;
    std::optional<DocumentDescription> description_;  // of layers_, for the composites
};

}  // namespace

std::unique_ptr<LayeredSource> openQvlSource(const Module& module, const Source& source, const Limits& limits,
                                             std::optional<std::vector<int>> layers) {
    return std::make_unique<QvlSource>(module, source, limits, std::move(layers));
}

std::string writeDocument(OutputFile out, const OutputFormat& format, LayeredSource& doc,
                          const WriteOptions& options) {
    // Layers win where a format holds both: PSD has both writers and gets its layered one here,
    // while PNG falls through to the composite.
    if (format.layers != nullptr) return format.layers(std::move(out), doc, options);
    if (format.picture == nullptr)
        fail(out.path().string(), std::string(format.name) + " is written by nothing");
    const ImageDesc& image = doc.image();
    // With no layers at all, opaque stays false and the picture goes out as RGBA.
    bool opaque = false, gray = image.depth() == 8;
    for (const LayerDesc& d : doc.layers()) {
        gray = gray && d.colourPlanes() == 1;
        // One such layer anywhere in the stack is enough. On a 100x80 canvas, bounds from -5,0 to
        // 100,80 cover it, but a right edge of 99 does not. The 64-bit widening keeps a negative
        // edge negative in the comparison.
        opaque = opaque || (d.clampedOpacity() == 255 && !d.hasMask && d.left <= 0 && d.top <= 0 &&
                            int64_t{d.right} >= image.width && int64_t{d.bottom} >= image.height);
    }
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    // Transparency decides first: gray layers that do not cover the canvas still give an RGBA
    // file, though rowChannels may be 2 for the rows on their way.
    picture.channels = !opaque ? 4 : gray ? 1 : 3;
    picture.rowChannels = doc.compositeChannels();
    // Captures locals by reference, which holds because the writer runs to its end within this
    // function. The whole-picture sink is ignored, so rows go out one by one.
    picture.rows = [&](const RowSink& sink, const PictureSink&) {
        doc.composite(image.width, image.height, sink, options.progress, picture.rowChannels);
    };
    format.picture(std::move(out), picture, options, doc.budget());
    return std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
           (picture.channels == 4   ? "RGBA"
            : picture.channels == 3 ? "RGB"
                                    : "gray") +
           ", " + std::to_string(doc.layers().size()) + " layers composited";
}

const std::vector<OutputFormat>& outputFormats() { return kFormats; }

const OutputFormat* formatForPath(const std::filesystem::path& path) {
    // Only the last path component is compared, so a dot in a directory name cannot choose a
    // format.
    const std::string name = lowered(path.filename().string());
    for (const OutputFormat& f : kFormats)
        for (const char* suffix : f.suffixes) {
            const std::string s = suffix;
            // The strict size test demands something before the suffix: "a.PNG" matches ".png" (5
            // > 4), while a file named just ".png" matches nothing.
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return &f;
        }
    return nullptr;
}

const OutputFormat* formatNamed(const std::string& name) {
    // Only the asked name is lowered, so names in the table must be lower case to be found.
    const std::string wanted = lowered(name);
    for (const OutputFormat& f : kFormats)
        if (wanted == f.name) return &f;
    return nullptr;
}

std::string formatNames(bool (*holds)(const OutputFormat&)) {
    std::string out;
    // A null `holds` takes every row. holdsPicture gives "png, psd, psb"; holdsLayers gives "psd,
    // psb, ora, qvl".
    for (const OutputFormat& f : kFormats)
        if (holds == nullptr || holds(f)) out += (out.empty() ? "" : ", ") + std::string(f.name);
    return out;
}

int writeRendered(OutputFile out, const OutputFormat& format, Render& render, Budget& budget,
                  const WriteOptions& write, bool alpha, const WorkProgress& progress) {
    const DocumentDescription& described = render.description();
    Picture picture;
    picture.width = render.width();
    picture.height = render.height();
    picture.rowChannels = render.channels();
    if (render.reduced()) {
        const std::string& name = described.source().name();
        // The products are checked for overflow before they become sizes: 640x480 in 2 channels
        // gives rows of 1280 bytes and 614400 in all.
        const size_t rowBytes =
            checkedSize(checkedProduct(render.width(), static_cast<uint64_t>(render.channels()), name), name);
        const uint64_t bytes = checkedProduct(rowBytes, render.height(), name);
        // Reserved before the allocation, so going over the limit throws first. Being declared
        // before `pixels`, the reservation is released only after the buffer is freed.
        const Reservation memory = budget.reserve(bytes, "the reduced picture");
        const size_t size = checkedSize(bytes, name);
        const auto pixels = std::make_unique_for_overwrite<uint8_t[]>(size);
        render.into(pixels.get(), rowBytes, progress);
        // The span does not own the buffer, which therefore has to live until the writer returns.
        picture.pixels = std::span<const uint8_t>(pixels.get(), size);
        picture.channels = alpha ? 4 : described.channels(picture.pixels, render.channels());
        format.picture(std::move(out), picture, write, budget);
        return picture.channels;
    }
    picture.channels = alpha ? 4 : described.channels();
    // Passing `whole` on lets a writer that supplies it, as the PNG one does, read a finished
    // canvas in place instead of row by row.
    picture.rows = [&](const RowSink& sink, const PictureSink& whole) { render.rows(sink, progress, whole); };
    format.picture(std::move(out), picture, write, budget);
    return picture.channels;
}

}  // namespace qvl
