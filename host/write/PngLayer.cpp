/*
 * Turns a list of PNGs into one layered document in two passes over the files. The first pass
 * reads just the headers and settles each layer's bit depth, place and size, the canvas and a
 * lower bound on the output size, so bad input fails before an output exists. The second pass
 * reopens each PNG and sends its rows, converted where needed, to the document writer. Lists built
 * in the first pass share the index of document.layers, and one memory budget covers readers, row
 * buffers and writer.
 */
#include "host/write/PngLayer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "host/base/Error.h"
#include "host/output/OutputFile.h"
#include "host/png/Png.h"
#include "host/write/Writer.h"

namespace qvl {
namespace {

// Gives, for instance, "a.png at -5,10 (20x30)".
std::string placeText(const LayerPlace& p) {
    return p.name + " at " + std::to_string(p.left) + "," + std::to_string(p.top) + " (" +
           std::to_string(p.width) + "x" + std::to_string(p.height) + ")";
}

// Compares what the second pass relies on from the first: dimensions, channels and interlacing.
// The offset is left out because the layer's place is taken from the stored head, not from the
// reopened PNG.
bool sameInfo(const PngInfo& a, const PngInfo& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           a.interlaced == b.interlaced;
}

// A PNG row to a layer's pixel row and mask row. `pixels` and `mask` have
// room for the layer's row; mask is null when the PNG has no alpha.
void layerRow(const uint8_t* png, size_t width, int channels, int bitCount, uint8_t* pixels, uint8_t* mask) {
    const size_t n = static_cast<size_t>(channels);
    // One loop per case, so that each is a plain pass the compiler can keep
    // tight.
    if (bitCount == 24 && n == 3) {
        std::memcpy(pixels, png, 3 * width);
    } else if (bitCount == 24) {
        // Copies the first three channels and steps over the alpha byte, which the mask loop below
        // picks up.
        for (size_t x = 0; x < width; ++x) {
            pixels[3 * x] = png[n * x];
            pixels[3 * x + 1] = png[n * x + 1];
            pixels[3 * x + 2] = png[n * x + 2];
        }
    } else if (channels <= 2) {
        for (size_t x = 0; x < width; ++x) pixels[x] = png[n * x];
    } else {
        // Pure red (255, 0, 0) gives (299 * 255 + 500) / 1000 = 76.
        for (size_t x = 0; x < width; ++x) pixels[x] = lumaBt601(png[n * x], png[n * x + 1], png[n * x + 2]);
    }
    // Alpha is the last channel of a pixel: byte 1 of 2, or byte 3 of 4.
    if (mask != nullptr)
        for (size_t x = 0; x < width; ++x) mask[x] = png[n * x + n - 1];
}

}  // namespace

std::pair<uint32_t, uint32_t> fitCanvas(std::span<const LayerPlace> places, const std::string& what) {
    // The pointers below start at places[0], so an empty list has to stop here.
    if (places.empty()) fail(what, "no layer to fit a canvas to", ErrorKind::Usage);
    const LayerPlace* rightmost = &places[0];
    const LayerPlace* lowest = &places[0];
    // Widened to 64 bits first, since a left near the int32_t maximum plus a width would overflow
    // 32 bits.
    const auto right = [](const LayerPlace& p) { return int64_t{p.left} + p.width; };
    const auto bottom = [](const LayerPlace& p) { return int64_t{p.top} + p.height; };
    for (const LayerPlace& p : places) {
        // The strict comparison keeps the first of several layers that reach equally far, so that
        // one is named in messages.
        if (right(p) > right(*rightmost)) rightmost = &p;
        if (bottom(p) > bottom(*lowest)) lowest = &p;
    }
    // Layers at x = -10 (50 wide) and x = 20 (30 wide) end at 40 and 50, so w is 50; what lies
    // left of 0 adds nothing.
    const int64_t w = right(*rightmost), h = bottom(*lowest);
    const auto outside = [&](const char* where, const char* edge, const LayerPlace& p, const char* axis,
                             int64_t reach, const char* move) {
        fail(what,
             std::string("every layer lies ") + where + " the canvas, whose " + edge + " edge is " + axis +
                 " = 0: " + placeText(p) + " reaches furthest, to " + axis + " = " + std::to_string(reach) +
                 "; place a layer further " + move + " or give the canvas size",
             ErrorKind::Usage);
    };
    // Edges are exclusive: w = 0 means that even the rightmost layer ends just before column 0.
    if (w < 1) outside("left of", "left", *rightmost, "x", w, "right");
    if (h < 1) outside("above", "top", *lowest, "y", h, "down");
    if (w > kMaxCanvas || h > kMaxCanvas) {
        // When both sides are too large, the message names the layer that decides the width.
        const bool wide = w > kMaxCanvas;
        fail(what,
             "the layers need a canvas of " + std::to_string(w) + "x" + std::to_string(h) +
                 ", larger than 65535x65535: " + placeText(wide ? *rightmost : *lowest) + " reaches to " +
                 (wide ? "x = " + std::to_string(w) : "y = " + std::to_string(h)) +
                 "; give a smaller canvas size",
             ErrorKind::Usage);
    }
    // The checks above leave both values between 1 and 65535, so the narrowing loses nothing.
    return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

void writePngDocument(const PngDocument& document, const std::filesystem::path& out, const Limits& limits,
                      const CreateProgress& progress, OutputOptions output) {
    const std::string what = out == "-" ? "standard output" : out.string();
    if (document.layers.empty()) fail(what, "a document from PNGs needs at least one PNG", ErrorKind::Usage);
    checkLayerCount(document.layers.size(), what);
    // No PNG is the output, by any name: refused before any is read, and
    // again by the output itself once it is made.
    std::vector<std::filesystem::path> inputs(output.inputs.begin(), output.inputs.end());
    for (const PngLayerSource& src : document.layers) inputs.push_back(src.png);
    refuseSameFile(inputs, out);
    Budget budget(limits, 0, what);

    // Every header first: the canvas and every check before any pixel.
    std::vector<PngInfo> infos;
    std::vector<LayerHead> heads;
    std::vector<LayerPlace> places;
    uint64_t totalRows = 0;
    for (const PngLayerSource& src : document.layers) {
        // The reader is a temporary and the info a copy, so no reader outlives its turn in this
        // pass.
        const PngInfo info = PngReader(src.png, budget).info();
        LayerHead head;
        // In a 24-bit document an RGBA PNG gives 24 and a gray one with alpha gives 8; at depth 8
        // every layer gets 8.
        head.bitCount = document.depth == 8 || info.channels <= 2 ? 8 : 24;
        // A PNG without an offset falls back to the given left and top.
        const bool atOffset = src.placeAtOffset && info.offset;
        head.left = atOffset ? info.offset->x : src.left;
        head.top = atOffset ? info.offset->y : src.top;
        head.width = static_cast<int32_t>(info.width);  // at most kMaxPngSide
        head.height = static_cast<int32_t>(info.height);
        head.opacityPercent = src.opacityPercent;
        head.name = layerName(src);
        head.property = src.property;
        places.push_back({src.png.string(), head.left, head.top, info.width, info.height});
        infos.push_back(info);
        heads.push_back(std::move(head));
        totalRows += info.height;
    }
    uint32_t canvasWidth = document.canvasWidth, canvasHeight = document.canvasHeight;
    if (canvasWidth == 0 && canvasHeight == 0) std::tie(canvasWidth, canvasHeight) = fitCanvas(places, what);
    // Counts header, signature and pixel blocks, but no masks, whose coded size is unknown until
    // their rows are coded. It is therefore a lower bound that can refuse a hopeless document
    // early.
    uint64_t pixelsSize = kHeaderSize + kSignatureSize;
    for (size_t i = 0; i < heads.size(); ++i) {
        checkLayerHead(heads[i], canvasHeight,
                       what + ": layer " + std::to_string(i) + " (" + places[i].name + ")");
        pixelsSize += pixelBlockSize(heads[i]);
    }
    if (pixelsSize > kMaxStreamPosition)
        fail(what,
             "the layers' pixels alone take " + byteText(pixelsSize) +
                 ", more than the 4 GiB that 32-bit block offsets can reach",
             ErrorKind::Limit);

    // Seekable whatever the target (standard output, a FIFO): the header
    // goes in last.
    output.seekable = true;
    // Hands over the PNGs together with the caller's own inputs, so that the output's check covers
    // both.
    output.inputs = inputs;
    OutputFile file(out, output);
    DocumentWriter writer(file.file(), what, canvasWidth, canvasHeight, document.depth, &budget);
    uint64_t rowsDone = 0;
    for (size_t i = 0; i < document.layers.size(); ++i) {
        const std::filesystem::path& png = document.layers[i].png;
        PngReader reader(png, budget);
        const PngInfo& info = reader.info();
        // The head given to the writer and the loop's row count come from separate reads of the
        // file, so they must still agree.
        if (!sameInfo(info, infos[i])) fail(png.string(), "changed while it was read", ErrorKind::Input);
        const LayerHead& head = heads[i];
        const bool alpha = info.channels == 2 || info.channels == 4;
        const size_t width = info.width;
        const size_t pixelRowBytes = width * static_cast<size_t>(bytesPerPixel(head.bitCount));
        // A PNG row that is already the layer's pixel row goes as it is.
        const bool direct = !alpha && reader.rowBytes() == pixelRowBytes;
        // Reserved before the buffers are allocated, and declared before them so that it is
        // destroyed after them. For an RGBA row of 400 bytes, 100 pixels wide, in a 24-bit layer
        // that is 400 + 300 + 100 = 800 bytes.
        Reservation rows =
            budget.reserve(reader.rowBytes() + (direct ? 0 : pixelRowBytes) + (alpha ? width : 0),
                           "the rows of " + png.string());
        auto pngRow = std::make_unique_for_overwrite<uint8_t[]>(reader.rowBytes());
        std::unique_ptr<uint8_t[]> pixelRow, maskRow;
        if (!direct) pixelRow = std::make_unique_for_overwrite<uint8_t[]>(pixelRowBytes);
        if (alpha) maskRow = std::make_unique_for_overwrite<uint8_t[]>(width);

        // Without alpha there is nothing to store, so keepOpaqueMask has no effect.
        const LayerMask mask = !alpha                              ? LayerMask::None
                               : document.layers[i].keepOpaqueMask ? LayerMask::Stored
                                                                   : LayerMask::UnlessOpaque;
        writer.beginLayer(head, mask);
        for (uint32_t y = 0; y < info.height; ++y) {
            reader.readRow({pngRow.get(), reader.rowBytes()});
            if (direct) {
                writer.writeRow({pngRow.get(), pixelRowBytes});
            } else {
                // maskRow is still null when the PNG has no alpha, which makes layerRow skip the
                // mask.
                layerRow(pngRow.get(), width, info.channels, head.bitCount, pixelRow.get(), maskRow.get());
                writer.writeRow(
                    {pixelRow.get(), pixelRowBytes},
                    alpha ? std::span<const uint8_t>(maskRow.get(), width) : std::span<const uint8_t>());
            }
            // The count runs on across layers: PNGs of 10 and 20 rows report 1 to 30 of 30. An
            // empty function must not be called, hence the test.
            if (progress) progress(++rowsDone, totalRows);
        }
        writer.endLayer();
    }
    // The document has to be completed before the commit; an exception anywhere earlier leaves the
    // function without reaching commit.
    writer.finish();
    file.commit();
}

}  // namespace qvl
