/*
 * Moves layered pictures into and out of QVL documents. Going out, layers are pulled one at a time
 * from a LayeredSource and pushed row by row into a DocumentWriter, and the output is committed
 * only once the writer has finished. Coming in, an OpenRaster file is first written as a QVL
 * document into a scratch folder, and a second source opened on that document answers the calls
 * for pixels, layers and composite.
 */
#include "host/formats/QvlFormat.h"

#include <vector>

#include "host/base/Error.h"
#include "host/formats/OraReader.h"
#include "host/formats/OraZip.h"
#include "host/write/PngLayer.h"
#include "host/write/Writer.h"

namespace qvl {

std::string writeQvl(OutputFile out, LayeredSource& doc, const WriteOptions& options) {
    const ImageDesc& image = doc.image();
    const std::string name = out.path().string();
    const std::vector<LayerDesc>& layers = doc.layers();
    // Checked before the writer is made, so a source with too many layers is refused before any of
    // the document is written here.
    if (layers.size() > static_cast<size_t>(kMaxLayers))
        fail(
            name,
            std::to_string(layers.size()) + " layers; a document holds at most " + std::to_string(kMaxLayers),
            ErrorKind::Usage);
    // Progress counts rows, not layers: two layers of 100 and 300 rows report 100 of 400, then 400
    // of 400.
    uint64_t total = 0, done = 0;
    for (const LayerDesc& d : layers) total += static_cast<uint64_t>(d.height());
    DocumentWriter writer(out.file(), name, image.width, image.height, image.depth(), &doc.budget());
    for (size_t k = 0; k < layers.size(); ++k) {
        // The head and the row loop take their sizes from the description that came with the
        // pixels, not from layers[k], so both follow what was read.
        const LayerPixels px = doc.readLayer(k);
        const LayerDesc& d = px.info;
        LayerHead head;
        head.bitCount = d.colourPlanes() == 3 ? 24 : 8;
        head.left = d.left;
        head.top = d.top;
        head.width = d.width();
        head.height = d.height();
        head.opacityPercent = static_cast<int>(d.opacityPercent());
        head.name = d.name;
        head.property = d.property;
        checkLayerHead(head, image.height, name + ": layer " + std::to_string(k));
        writer.beginLayer(head, d.hasMask ? LayerMask::Stored : LayerMask::None);
        std::vector<uint8_t> row(static_cast<size_t>(d.width()) * static_cast<size_t>(d.colourPlanes()));
        for (int32_t y = 0; y < d.height(); ++y) {
            // With one colour plane the other two pointers stay null; the span below covers only
            // the planes that were filled.
            const uint8_t* planes[3] = {};
            for (int p = 0; p < d.colourPlanes(); ++p) planes[p] = px.row(p, y).data();
            interleaveRow(std::span<const uint8_t* const>(planes, static_cast<size_t>(d.colourPlanes())),
                          static_cast<size_t>(d.width()), row.data());
            // The mask argument has to agree with what beginLayer was told: a row for
            // LayerMask::Stored, an empty span for LayerMask::None.
            writer.writeRow(row, d.hasMask ? px.maskRow(y) : std::span<const uint8_t>());
        }
        writer.endLayer();
        done += static_cast<uint64_t>(d.height());
        if (options.progress) options.progress(done, total);
    }
    // An exception anywhere above leaves this function before commit is reached.
    writer.finish();
    out.commit();
    return std::to_string(layers.size()) + " layers, " + std::to_string(image.depth()) + "-bit";
}

namespace {

// An OpenRaster file as the QVL document `create --from` makes of it, kept
// in a private folder while the writers read it.
class OraSource final : public LayeredSource {
  public:
    OraSource(const Module& module, const std::filesystem::path& path, const Limits& limits,
              std::optional<std::vector<int>> layers)
        : name_(path.string()), scratch_(name_) {
        OraDocument ora = readOraDocument(path, scratch_, limits, false,
                                          [&](const std::string& w) { warnings_.push_back(w); });
        const std::filesystem::path made = scratch_.file("document.qvl");
        try {
            writePngDocument(ora.document, made, limits, {}, OutputOptions{.seekable = true});
        } catch (const Error& e) {
            ora.rethrow(e);
        }
        // The source can only be opened now that the document exists, hence the optional. The
        // layer selection is applied to the made document, so its indices count that document's
        // layers.
        source_.emplace(Source::file(made));
        inner_ = openQvlSource(module, *source_, limits, std::move(layers));
        for (const std::string& w : inner_->warnings()) warnings_.push_back(w);
    }

    const std::string& name() const override { return name_; }
    const ImageDesc& image() const override { return inner_->image(); }
    const std::vector<LayerDesc>& layers() const override { return inner_->layers(); }
    const std::vector<std::string>& warnings() const override { return warnings_; }
    Budget& budget() override { return inner_->budget(); }
    LayerPixels readLayer(size_t k) override { return inner_->readLayer(k); }
    void composite(uint32_t width, uint32_t height, const RowSink& sink, const WorkProgress& progress,
                   int channels) override {
        inner_->composite(width, height, sink, progress, channels);
    }
    int compositeChannels() const override { return inner_->compositeChannels(); }

  private:
    std::string name_;
    // Declaration order matters: members are destroyed in reverse, so the inner reader goes first,
    // then the source it was opened on, then the folder holding the document.
    ScratchFolder scratch_;
    std::optional<Source> source_;
    std::unique_ptr<LayeredSource> inner_;
    std::vector<std::string> warnings_;
};

}  // namespace

std::unique_ptr<LayeredSource> openOra(const Module& module, const std::filesystem::path& path,
                                       const Limits& limits, std::optional<std::vector<int>> layers) {
    return std::make_unique<OraSource>(module, path, limits, std::move(layers));
}

}  // namespace qvl
