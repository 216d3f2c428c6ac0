/*
 * Opens a QVL document through the module's reader and turns its layers into planes of 8-bit
 * samples. A Document holds one module reader that only walks forward: beginLayer() moves it to a
 * layer, or reopens it to go back, and checks what the module claims against the file and the
 * host's rules before readRows() may be called. readLayer() collects a whole layer top row first
 * while worker threads do the copying; LayerRows walks a single layer in small bands over its own
 * stream and Document. When the module fails on a layer, a format rule broken by the layer's
 * stored blocks is reported in preference to the module's bare error code. Failures the format
 * does not explain are also left in refusal_, which checkDocument reads.
 */
#include "host/read/Document.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "host/base/Error.h"
#include "host/base/Threads.h"

namespace qvl {
namespace {

// Size of the recognised part of every document: header and signature.
constexpr uint64_t kDocumentHeadBytes = kHeaderSize + kSignatureSize;

// readLayer reads into kReadBands bands in turn, each of about
// kReadBandBytes a plane (a mebibyte a plane in all), while the pool's
// workers copy the bands read before to their places.
constexpr int32_t kReadBandBytes = 256 << 10;
constexpr size_t kReadBands = 4;

// Rows handed to one ReadRows call by readLayer.
int32_t rowsPerCall(int32_t stride, int32_t height) {
    // A stride of 8000 gives 262144 / 8000 = 32 rows. A row wider than the band still gives 1, a
    // stride of 0 or less counts as 1, and the upper bound is at least 1 so that the clamp's range
    // stays valid for an empty layer.
    return std::clamp<int32_t>(kReadBandBytes / std::max<int32_t>(stride, 1), 1, std::max(height, 1));
}

// Rows a LayerRows band holds: about 64 KiB per plane, so that 32 layers
// walked side by side keep a few mebibytes.
int32_t rowsPerBand(int32_t stride, int32_t height) {
    // The same clamp on a smaller band: a stride of 8000 gives 8 rows, one of 100000 gives 1.
    return std::clamp<int32_t>((64 << 10) / std::max<int32_t>(stride, 1), 1, std::max(height, 1));
}

std::string layerName(const LayerDesc& d) { return "layer " + std::to_string(d.index); }

}  // namespace

// checkDocument copies these strings into BrokenRule::name, so changing one changes what a check
// reports.
const char* hostRuleName(HostRule rule) {
    switch (rule) {
        case HostRule::None:
            return "none";
        case HostRule::RowLongerThanFile:
            return "row-longer-than-file";
        case HostRule::BoundsInverted:
            return "bounds-inverted";
        case HostRule::BoundsBeyond32Bits:
            return "bounds-beyond-32-bits";
        case HostRule::PlaneLayoutUnknown:
            return "plane-layout-unknown";
        case HostRule::PlaneRowTooSmall:
            return "plane-row-too-small";
        case HostRule::ModuleRefused:
            return "module-refused";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, which lets
    // a compiler that warns about switches point out an enumerator added without a case.
    return "unknown";
}

// The rule in general terms; the figures of the layer at hand are in the text given to refuse().
const char* hostRuleText(HostRule rule) {
    switch (rule) {
        case HostRule::None:
            return "no rule of the host's";
        case HostRule::RowLongerThanFile:
            return "the host's rule: no stored row of a layer is longer than the whole file";
        case HostRule::BoundsInverted:
            return "the host's rule: a layer's bounds on the canvas are not inverted";
        case HostRule::BoundsBeyond32Bits:
            return "the host's rule: a layer's width and height on the canvas fit 32 bits";
        case HostRule::PlaneLayoutUnknown:
            return "the host's rule: a layer is handed over in three colour planes or one";
        case HostRule::PlaneRowTooSmall:
            return "the host's rule: the module's plane rows hold the layer's rows";
        case HostRule::ModuleRefused:
            return "the host's rule: the module reads the layer";
    }
    return "an unknown rule";
}

// The planes are counted without row padding, width bytes a row, whatever planeRowBytes is: 100x50
// in 4 planes is 20000 bytes. A negative width, height or plane count counts as 0 instead of
// wrapping to a huge unsigned value.
uint64_t LayerDesc::decodedSize() const {
    // Below 2^31 x 2^31 x 4: no overflow.
    const uint64_t w = static_cast<uint64_t>(std::max(width(), 0));
    const uint64_t h = static_cast<uint64_t>(std::max(height(), 0));
    return w * h * static_cast<uint64_t>(std::max(planeCount, 0));
}

// Planes lie one after another, each top row first: in a 100x50 layer, row 2 of plane 1 starts at
// (1 * 50 + 2) * 100 = 5200. Nothing is range-checked here, so plane and y must be valid, and the
// span lives only as long as data does.
std::span<const uint8_t> LayerPixels::row(int plane, int32_t y) const {
    const size_t w = static_cast<size_t>(info.width());
    const size_t at =
        (static_cast<size_t>(plane) * static_cast<size_t>(info.height()) + static_cast<size_t>(y)) * w;
    return {data.get() + at, w};
}

namespace {

// Two to four planes side by side into pixels, in one pass that the
// compiler turns into vector shuffles (a pass per plane, storing every n-th
// byte, stays a byte at a time: 20 us for a row of 8000 RGBA pixels, and
// under 1 us this way).
template <size_t N>
void interleavePlanes(const uint8_t* const* planes, size_t width, uint8_t* __restrict out) {
    // __restrict promises that out overlaps none of the planes, which is what frees the compiler
    // to vectorise the loop. A caller that interleaves in place would break that promise.
    const uint8_t* __restrict a = planes[0];
    const uint8_t* __restrict b = planes[1];
    // Left null when N has no such plane; the if constexpr tests in the loop remove the reads that
    // would follow it.
    const uint8_t* __restrict c = N > 2 ? planes[2] : nullptr;
    const uint8_t* __restrict d = N > 3 ? planes[3] : nullptr;
    for (size_t x = 0; x < width; ++x) {
        out[N * x] = a[x];
        out[N * x + 1] = b[x];
        if constexpr (N > 2) out[N * x + 2] = c[x];
        if constexpr (N > 3) out[N * x + 3] = d[x];
    }
}

}  // namespace

// out must hold width * planes.size() bytes and must not overlap the planes. With no planes the
// default case writes nothing.
void interleaveRow(std::span<const uint8_t* const> planes, size_t width, uint8_t* out) {
    switch (planes.size()) {
        case 1:
            std::memcpy(out, planes[0], width);
            return;
        case 2:
            return interleavePlanes<2>(planes.data(), width, out);
        case 3:
            return interleavePlanes<3>(planes.data(), width, out);
        case 4:
            return interleavePlanes<4>(planes.data(), width, out);
        default: {
            const size_t n = planes.size();
            for (size_t p = 0; p < n; ++p)
                for (size_t x = 0; x < width; ++x) out[x * n + p] = planes[p][x];
        }
    }
}

// Opening a document does not make this check: open() takes the canvas size as the module reports
// it, so code that needs a picture has to call this first.
void requireCanvas(const ImageDesc& image, const std::string& file) {
    if (image.width == 0 || image.height == 0)
        fail(file, "the canvas is empty (" + std::to_string(image.width) + "x" +
                       std::to_string(image.height) + "); there is no picture to make of it");
}

// out must hold width * channels() bytes; its size is not checked. The pointer array has room for
// four planes, so channels() may not exceed 4.
void LayerPixels::interleavedRow(int32_t y, std::span<uint8_t> out) const {
    const uint8_t* planes[4];
    for (int p = 0; p < channels(); ++p) planes[p] = row(p, y).data();
    interleaveRow(std::span<const uint8_t* const>(planes, static_cast<size_t>(channels())),
                  static_cast<size_t>(info.width()), out.data());
}

std::vector<uint8_t> LayerPixels::interleaved() const {
    // Rows follow each other without padding: at 100 pixels and 4 channels a row is 400 bytes, and
    // row 2 starts at byte 800.
    const size_t rowBytes = static_cast<size_t>(info.width()) * static_cast<size_t>(channels());
    std::vector<uint8_t> out(rowBytes * static_cast<size_t>(info.height()));
    for (int32_t y = 0; y < info.height(); ++y)
        interleavedRow(y, std::span<uint8_t>(out).subspan(static_cast<size_t>(y) * rowBytes, rowBytes));
    return out;
}

// Writes four bytes a pixel whatever the layer holds, so out needs width * 4 bytes. The mask
// becomes the alpha; a layer without one is opaque.
void LayerPixels::rgbaRow(int32_t y, std::span<uint8_t> out) const {
    const size_t w = static_cast<size_t>(info.width());
    const bool gray = info.colourPlanes() == 1;
    for (int c = 0; c < 3; ++c) {
        // A gray layer has one colour plane, which is read three times to fill red, green and
        // blue.
        const uint8_t* src = row(gray ? 0 : c, y).data();
        for (size_t x = 0; x < w; ++x) out[x * 4 + static_cast<size_t>(c)] = src[x];
    }
    if (info.hasMask) {
        const uint8_t* mask = maskRow(y).data();
        for (size_t x = 0; x < w; ++x) out[x * 4 + 3] = mask[x];
    } else {
        for (size_t x = 0; x < w; ++x) out[x * 4 + 3] = 255;
    }
}

std::vector<uint8_t> LayerPixels::rgba() const {
    const size_t rowBytes = static_cast<size_t>(info.width()) * 4;
    std::vector<uint8_t> out(rowBytes * static_cast<size_t>(info.height()));
    for (int32_t y = 0; y < info.height(); ++y)
        rgbaRow(y, std::span<uint8_t>(out).subspan(static_cast<size_t>(y) * rowBytes, rowBytes));
    return out;
}

// Throws unless the layer has pixels to show and its stored rows lie inside the file. readLayer()
// and LayerRows get here through requireDecodable() before they reserve memory, so a layer that
// merely claims a large size is turned away first.
void requireBacked(const LayerDesc& d, const std::string& file, uint64_t fileSize) {
    const LayerStorage& s = d.storage;
    switch (d.content()) {
        case LayerContent::Pixels:
            break;
        case LayerContent::Empty:
            fail(file, layerName(d) + " is empty: it has no pixels to read");
        case LayerContent::NotShown:
            fail(file, layerName(d) + " " + s.notShownReason() + ": it cannot be read as a picture");
    }
    const std::string damaged = "damaged document: " + layerName(d);
    // The module and the host read the same layer separately. Planes are sized from the module's
    // figures while the storage rules were judged on the bitmap header's, so the two must agree,
    // with one colour plane for each byte of a stored pixel.
    if (s.width != d.width() || s.height != d.height() || d.colourPlanes() != bytesPerPixel(s.bitCount))
        fail(file, damaged + " is described differently by the module and by its bitmap header",
             ErrorKind::Damaged);
    if (!s.rowsInFile) fail(file, damaged + ": " + s.brokenRuleText(fileSize), ErrorKind::Damaged);
}

// The order matters: a layer that cannot be read throws before anything is charged to the budget.
// The budget also supplies the file name and size, so it must have been made for this document. A
// mask offset of 0 means that there is no mask block to claim.
void requireDecodable(const LayerDesc& d, Budget& budget) {
    requireBacked(d, budget.name(), budget.fileSize());
    budget.chargeStored(d.storage.rowsSize, layerName(d));
    if (d.storage.maskOffset != 0) budget.claimMaskBlock(d.storage.maskOffset, layerName(d));
}

// The empty list makes open() read the layers' storage from the stream itself.
Document::Document(const Module& module, Stream& stream) : Document(module, stream, {}) {}

// A caller that already has the layers' storage passes it in, which saves reading the blocks again
// for each Document. A list that is not empty is taken as it is, so it must describe this same
// document.
Document::Document(const Module& module, Stream& stream, std::vector<LayerStorage> storage)
    : module_(module), stream_(stream), storage_(std::move(storage)) {
    try {
        open();
    } catch (...) {
        close();  // no destructor runs for a constructor that throws
        throw;
    }
}

Document::~Document() { close(); }

// Can be called repeatedly, since reader_ is cleared once destroyed. What is known of the document
// (image_, storage_, described_) stays, so open() can follow with a fresh reader.
void Document::close() noexcept {
    if (reader_ != nullptr) ops().destroy(reader_);
    reader_ = nullptr;
    begun_ = false;
}

// Runs from the constructor and again whenever beginLayer() has to walk back, so it resets the
// position but keeps what earlier readers found out about the layers.
void Document::open() {
    // The module reads the whole header each time a reader is opened; the
    // streams of one Source read it from the file once.
    stream_.keepHead(kDocumentHeadBytes);
    stream_.countReader();
    reader_ = module_.getPlugStruct()(stream_.plugStream(), 0, 0);
    if (reader_ == nullptr) {
        // The module answers only no; the header's own rules say why.
        std::vector<uint8_t> head(kDocumentHeadBytes);
        // readAt returns how many bytes it got. Cutting the buffer to that length lets a file
        // shorter than the head be judged on its real bytes and not on the zeros after them.
        head.resize(stream_.readAt(0, head));
        const std::string why = documentRuleText(head.data(), head.size());
        fail(name(), "not a QVL document: " + (why.empty() ? "the module does not recognise it" : why),
             ErrorKind::NotDocument);
    }
    current_ = 0;
    begun_ = false;
    ImageInfo info{};
    info.size = sizeof(ImageInfo);
    // Layer -1 says that no layer is involved, so neither a layer's storage nor refusal_ comes
    // into it.
    if (ops().getImageInfo(reader_, &info) != 1) operationFailed("GetImageInfo", -1);
    image_.width = info.canvasWidth;
    image_.height = info.canvasHeight;
    image_.channelCount = info.channelCount;
    image_.bitsPerChannel = info.bitsPerChannel;
    image_.layerCount = info.layerCount;
    // Checked before the count sizes anything: a negative one, cast to size_t below, would ask for
    // an enormous vector.
    if (info.layerCount < 0 || info.layerCount > kMaxLayers)
        fail(name(), "damaged document: it claims " + std::to_string(info.layerCount) + " layers",
             ErrorKind::Damaged);
    // Storage given to the constructor or read by an earlier open() is kept, along with what
    // measureRunStream() has since added to it.
    if (storage_.empty()) storage_ = readLayerStorage(stream_, image_.layerCount);
    described_.resize(static_cast<size_t>(image_.layerCount));
}

// Throws the most telling error available: first the format rule the layer's storage breaks, then
// HostRule::ModuleRefused with the module's code. Only the second sets refusal_, which is how
// checkDocument tells a host rule from a format one.
void Document::operationFailed(const char* operation, int layer) {
    const int32_t code = reader_ != nullptr ? ops().getErrorCode(reader_) : 0;
    // Until another beginLayer() succeeds, readRows() answers with a usage error instead of
    // calling a module reader that has failed.
    begun_ = false;
    // The module says only PLUGERR_FORMAT; the host's own reading of the
    // layer's blocks says which rule they break.
    if (layer >= 0 && static_cast<size_t>(layer) < storage_.size()) {
        LayerStorage& s = storage_[static_cast<size_t>(layer)];
        // The run stream is measured only if the blocks show nothing wrong, as a broken rule
        // already found is enough to explain the failure.
        if (s.brokenRule() == Reason::None) measureRunStream(stream_, s);
        failIfBroken(layer, s);
    }
    if (layer >= 0)
        refuse(
            layer, HostRule::ModuleRefused,
            std::string("the module's ") + operation + " failed (module error " + std::to_string(code) + ")");
    std::string where = layer >= 0 ? " on layer " + std::to_string(layer) : std::string();
    fail(name(),
         std::string("damaged document: ") + operation + " failed" + where + " (module error " +
             std::to_string(code) + ")",
         ErrorKind::Damaged);
}

// Records the refusal before throwing, so that a caller that catches the error can still ask
// refusal() for the rule and the layer. The recorded text lacks the file and layer prefix of the
// message; only ErrorKind::Damaged is worded as damage.
void Document::refuse(int layer, HostRule rule, const std::string& text, ErrorKind kind) {
    refusal_ = {rule, layer, text};
    fail(name(),
         (kind == ErrorKind::Damaged ? "damaged document: layer " : "layer ") + std::to_string(layer) + ": " +
             text,
         kind);
}

// Returns quietly if the storage shows no broken rule, and leaves refusal_ alone, because what it
// reports is a rule of the format.
void Document::failIfBroken(int layer, const LayerStorage& s) const {
    if (s.brokenRule() != Reason::None)
        fail(name(),
             "damaged document: layer " + std::to_string(layer) + ": " + s.brokenRuleText(stream_.size()),
             ErrorKind::Damaged);
}

// Makes the given layer the one readRows() reads, from its first row. After layer 5, asking for
// layer 7 takes two NextLayer calls; asking for layer 2 destroys the reader, opens another and
// takes two calls from layer 0. Walking the layers in ascending order therefore avoids reopening.
const LayerDesc& Document::beginLayer(int index) {
    if (index < 0 || index >= image_.layerCount)
        fail(name(),
             "there is no layer " + std::to_string(index) + " (the document has " +
                 std::to_string(image_.layerCount) + ")",
             ErrorKind::Usage);
    if (index < current_ || reader_ == nullptr) {
        // The module only walks forward: start over with a fresh reader.
        close();
        open();
    }
    // Cleared before any step below can throw: a failed call leaves no layer begun, and a refusal
    // of an earlier layer cannot be taken for this one's.
    begun_ = false;
    refusal_ = {};
    while (current_ < index) {
        // A failure here is put down to the layer being stepped from, which need not be the one
        // asked for.
        if (ops().nextLayer(reader_) != 1) operationFailed("NextLayer", current_);
        ++current_;
    }
    // BeginLayer takes a buffer for one stored row before any row is read:
    // a row longer than the whole file is never asked of it.
    if (static_cast<size_t>(index) < storage_.size()) {
        const LayerStorage& s = storage_[static_cast<size_t>(index)];
        // A layer whose blocks already break a rule passes by this test; if BeginLayer then fails
        // on it, operationFailed() names that rule.
        if (s.reason == Reason::None && s.rowSize > stream_.size()) {
            if (s.height > 0) {
                failIfBroken(index, s);
                // A layer no picture shows breaks no rule of its own by
                // rows the file cannot hold; they are damage all the same.
                refuse(index, HostRule::RowLongerThanFile,
                       "its rows of " + byteText(s.rowSize) + " each are longer than the whole file (" +
                           byteText(stream_.size()) + ")");
            }
            // With no rows, no stored pixels are missing from the file, so this is reported as a
            // limit and not as damage.
            refuse(index, HostRule::RowLongerThanFile,
                   "it has no rows but claims rows of " + byteText(s.rowSize) +
                       ", more than the whole file (" + byteText(stream_.size()) +
                       "); refused before the module allocates one",
                   ErrorKind::Limit);
        }
    }
    LayerInfo info{};
    info.size = sizeof(LayerInfo);
    if (ops().beginLayer(reader_, &info) != 1) operationFailed("BeginLayer", index);

    LayerDesc d;
    d.index = index;
    d.left = info.left;
    d.top = info.top;
    d.right = info.right;
    d.bottom = info.bottom;
    d.planeCount = info.planeCount;
    d.hasMask = info.hasMask != 0;
    d.planeRowBytes = info.planeRowBytes;
    d.property = info.property;
    d.opacity = info.opacity;
    d.name = utf16ToUtf8(info.name, 260);
    if (static_cast<size_t>(index) < storage_.size()) d.storage = storage_[static_cast<size_t>(index)];

    // What the host needs to size its planes, checked before it allocates.
    const int64_t width = static_cast<int64_t>(info.right) - info.left;
    // Like the width, taken in 64 bits: a top of -2147483648 and a bottom of 2147483647 are
    // 4294967295 apart, which would overflow a 32-bit subtraction.
    const int64_t height = static_cast<int64_t>(info.bottom) - info.top;
    const std::string bounds = "(left " + std::to_string(info.left) + ", top " + std::to_string(info.top) +
                               ", right " + std::to_string(info.right) + ", bottom " +
                               std::to_string(info.bottom) + ")";
    // A negative height is a layer no picture can show (LayerContent::NotShown);
    // any other inversion of the bounds is damage.
    if (width < 0 || (height < 0 && d.storage.form != LayerForm::NegativeHeight))
        refuse(index, HostRule::BoundsInverted, "its bounds on the canvas are inverted " + bounds);
    // Past this test the width lies between 0 and 2147483647, which the unsigned casts below rely
    // on.
    if (width > INT32_MAX || height > INT32_MAX)
        refuse(index, HostRule::BoundsBeyond32Bits,
               "its bounds on the canvas " + bounds + " are " + std::to_string(width) + " wide and " +
                   std::to_string(height) + " high, which does not fit 32 bits");
    const int colourPlanes = d.colourPlanes();
    // rgbaRow() takes one colour plane as gray and otherwise reads planes 0 to 2, so no other
    // count may get through.
    if (colourPlanes != 1 && colourPlanes != 3)
        refuse(index, HostRule::PlaneLayoutUnknown,
               "the module hands it over in " + std::to_string(d.planeCount) + " planes, an unknown layout");
    // A three-plane row hands over width bytes per plane, a one-plane row at
    // most its stored row of 8 bits per pixel, a mask row the width rounded
    // up to 4.
    const uint64_t rounded = static_cast<uint64_t>(maskRowBytes(width));
    // For a width of 101, each of three colour planes needs 101 bytes a row, while a single plane
    // needs 104, as does a mask.
    const uint64_t needRow = colourPlanes == 3 ? static_cast<uint64_t>(width) : rounded;
    // The sign is tested first because a negative row size cast to unsigned would look large
    // enough for any row.
    if (d.planeRowBytes < 0 || static_cast<uint64_t>(d.planeRowBytes) < needRow ||
        (d.hasMask && static_cast<uint64_t>(d.planeRowBytes) < rounded))
        refuse(index, HostRule::PlaneRowTooSmall,
               "its rows are larger than the module's plane rows of " + std::to_string(d.planeRowBytes) +
                   " bytes");
    // The layer counts as begun only now that every check has passed. The returned reference is to
    // layer_, which the next successful beginLayer() overwrites; readLayer() and LayerRows keep
    // copies.
    layer_ = d;
    begun_ = true;
    rowsRead_ = 0;
    described_[static_cast<size_t>(index)] = d;
    return layer_;
}

// A layer described before is answered from described_ without moving the reader, so rows being
// read elsewhere are not disturbed. Otherwise this begins the layer, which abandons the one in
// progress. To read rows, call beginLayer() itself, since this may not have begun anything.
const LayerDesc& Document::layer(int index) {
    if (index >= 0 && index < image_.layerCount && described_[static_cast<size_t>(index)])
        return *described_[static_cast<size_t>(index)];
    return beginLayer(index);
}

// Reads the next rowCount rows of the begun layer, bottom row first, into one buffer a plane. Each
// buffer must have room for rowCount * stride bytes, which cannot be checked here; the number of
// planes, the stride and the rows left are. A count of 0 or less reads nothing.
void Document::readRows(int32_t rowCount, std::span<uint8_t* const> planes, int32_t stride) {
    if (!begun_) fail(name(), "ReadRows without a layer begun", ErrorKind::Usage);
    if (planes.size() < static_cast<size_t>(layer_.planeCount))
        fail(name(),
             "ReadRows needs " + std::to_string(layer_.planeCount) + " planes for layer " +
                 std::to_string(layer_.index),
             ErrorKind::Usage);
    if (stride < layer_.planeRowBytes)
        fail(name(), "ReadRows needs rows of at least " + std::to_string(layer_.planeRowBytes) + " bytes",
             ErrorKind::Usage);
    if (rowCount <= 0) return;
    // Comparing with the rows left avoids adding two counts that might overflow. With 90 of 100
    // rows read, 10 more are allowed and 11 are not; a layer of negative height never has any
    // left.
    if (rowCount > layer_.height() - rowsRead_)
        fail(name(),
             "ReadRows asks for " + std::to_string(rowCount) + " rows; layer " +
                 std::to_string(layer_.index) + " has " + std::to_string(layer_.height() - rowsRead_) +
                 " left",
             ErrorKind::Usage);
    // Anything but the full count is a failure, a partial read included. The const_cast only fits
    // the module's signature, which takes a plain array of pointers.
    if (ops().readRows(reader_, rowCount, const_cast<uint8_t**>(planes.data()), stride) != rowCount) {
        const int32_t code = ops().getErrorCode(reader_);
        begun_ = false;
        if (static_cast<size_t>(layer_.index) < storage_.size()) {
            LayerStorage& s = storage_[static_cast<size_t>(layer_.index)];
            // The rows can fail because the run stream ends early or is malformed, so it is
            // measured before the storage is asked which rule is broken.
            measureRunStream(stream_, s);
            failIfBroken(layer_.index, s);
        }
        // Set directly and not through refuse(), as the message thrown below is worded
        // differently. It is reached only if no format rule explains the failure.
        refusal_ = {HostRule::ModuleRefused, layer_.index,
                    "the module's ReadRows failed at row " + std::to_string(rowsRead_) + " of " +
                        std::to_string(layer_.height()) + " (module error " + std::to_string(code) + ")"};
        fail(name(),
             "damaged document: ReadRows failed on layer " + std::to_string(layer_.index) + " at row " +
                 std::to_string(rowsRead_) + " of " + std::to_string(layer_.height()) + " (module error " +
                 std::to_string(code) + ")",
             ErrorKind::Damaged);
    }
    // Advanced only after success, so the row named in a failure is the count of rows read before
    // that call.
    rowsRead_ += rowCount;
}

// Reads one whole layer into tightly packed planes, top row first. The calling thread does all the
// module's reading, because the reader is a single sequential one; only the copying is spread over
// the pool. A failure on the way throws, and no partial layer is returned.
LayerPixels Document::readLayer(int index, Budget& budget, const RowProgress& progress) {
    LayerPixels px;
    px.info = beginLayer(index);
    const LayerDesc& d = px.info;
    requireDecodable(d, budget);
    const std::string what =
        layerName(d) + " (" + std::to_string(d.width()) + "x" + std::to_string(d.height()) + ")";
    // Reserved before it is allocated, so that a layer too large for the limits is refused by the
    // budget. The reservation travels with the pixels in px.memory.
    px.memory = budget.reserve(d.decodedSize(), what);
    px.data = allocateLarge(checkedSize(d.decodedSize(), name()));

    // Rows arrive bottom first into bands with the module's row size. The
    // pool's workers copy each band to its place, width bytes a row, while
    // the next ones are read: the first touch of the planes' memory and the
    // copy take about as long as the reading.
    const int32_t stride = d.planeRowBytes;
    const int32_t height = d.height();
    const int32_t step = rowsPerCall(stride, height);
    // The division rounds up and small layers use fewer bands: with 32 rows a band, 50 rows need
    // (50 + 31) / 32 = 2, and 100 rows or more use all 4.
    const size_t bands = std::min<size_t>(kReadBands, static_cast<size_t>((height + step - 1) / step));
    // Bands keep the module's stride, padding included: 32 rows of 8000 bytes are 256000 bytes a
    // plane, 768000 for three planes and 3072000 for four such bands.
    const uint64_t planeBand = static_cast<uint64_t>(step) * static_cast<uint64_t>(stride);
    const uint64_t bandBytes = planeBand * static_cast<uint64_t>(d.planeCount);
    Reservation bandMemory = budget.reserve(bandBytes * bands, what);
    const auto band = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bandBytes * bands, name()));
    std::vector<uint8_t*> planes(static_cast<size_t>(d.planeCount));

    const size_t width = static_cast<size_t>(d.width());
    const size_t planeBytes = width * static_cast<size_t>(height);
    uint8_t* const out = px.data.get();
    const size_t planeCount = planes.size();
    // Last: destroyed first, so that no copy outlives the memory it uses.
    const auto copies = std::make_unique<TaskGroup[]>(bands);
    size_t slot = 0;
    for (int32_t done = 0; done < height; slot = (slot + 1) % bands) {
        const int32_t n = std::min(step, height - done);
        // The band may still be the source of a copy started one round earlier; reading into it
        // before that copy ends would mix rows of two bands.
        copies[slot].wait();  // the band is free again
        const uint8_t* in = band.get() + slot * bandBytes;
        for (size_t k = 0; k < planeCount; ++k) planes[k] = band.get() + slot * bandBytes + k * planeBand;
        readRows(n, planes, stride);
        // Captured by value, since done, n and in change on the next turn while the task may still
        // be running. The source is worked out from `in` because planes is refilled for the next
        // band. Tasks write separate rows, so they need no lock between them.
        copies[slot].run([=] {
            for (int32_t r = 0; r < n; ++r) {
                // Turns the bottom-first order around: in a layer 100 rows high, the first row of
                // the band that starts at done = 32 goes to row 100 - 1 - 32 = 67. Copying only
                // width bytes drops the stride's padding.
                const size_t y = static_cast<size_t>(height - 1 - (done + r));
                for (size_t k = 0; k < planeCount; ++k)
                    std::memcpy(out + k * planeBytes + y * width,
                                in + k * planeBand + static_cast<size_t>(r) * static_cast<size_t>(stride),
                                width);
            }
        });
        done += n;
        // Counts rows read, not rows in place: copies of the latest bands may still be running.
        if (progress) progress(done, height);
    }
    // The pixels are complete only after the last bands' copies have finished.
    for (size_t k = 0; k < bands; ++k) copies[k].wait();
    return px;
}

// For a caller without a budget of its own: default limits, for this one layer. The reservation
// must be released before returning, because the budget it was made from ends with this call while
// the pixels live on.
LayerPixels Document::readLayer(int index, const RowProgress& progress) {
    Budget budget(Limits{}, stream_.size(), name());
    LayerPixels px = readLayer(index, budget, progress);
    px.memory.release();  // the job ends here; its budget with it
    return px;
}

// Describes every layer by beginning each in turn, so a layer that is refused ends the call with
// its error. It moves the reader, and any rows being read are abandoned.
std::vector<LayerDesc> Document::layers() {
    std::vector<LayerDesc> out;
    for (int i = 0; i < image_.layerCount; ++i) out.push_back(beginLayer(i));
    return out;
}

// Each LayerRows has a stream and a Document of its own, so several layers can be walked side by
// side although a module reader only goes forward. doc_ is built on *stream_, so stream_ has to be
// the member declared first. Without ownBand no rows are buffered here, and the caller supplies
// the memory through readBand().
LayerRows::LayerRows(const Module& module, const Source& source, int index, Budget& budget,
                     std::span<const LayerStorage> storage, bool ownBand)
    : stream_(source.open()),
      doc_(std::make_unique<Document>(module, *stream_,
                                      std::vector<LayerStorage>(storage.begin(), storage.end()))) {
    desc_ = doc_->beginLayer(index);
    requireDecodable(desc_, budget);
    stride_ = desc_.planeRowBytes;
    bandRows_ = rowsPerBand(stride_, desc_.height());
    if (!ownBand) return;
    const uint64_t planeBand = static_cast<uint64_t>(bandRows_) * static_cast<uint64_t>(stride_);
    const uint64_t bytes = planeBand * static_cast<uint64_t>(desc_.planeCount);
    memory_ = budget.reserve(bytes, layerName(desc_) + "'s rows");
    band_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, source.name()));
    planes_.resize(static_cast<size_t>(desc_.planeCount));
    for (size_t k = 0; k < planes_.size(); ++k) planes_[k] = band_.get() + k * planeBand;
    row_.resize(planes_.size());
}

// Hands out one row, bottom row first, as a pointer for each plane. The pointers lead into the
// band and row_ is reused, so a row must be used or copied before the next call.
std::span<const uint8_t* const> LayerRows::next() {
    if (rowsLeft() <= 0) fail(doc_->name(), layerName(desc_) + ": no rows left", ErrorKind::Usage);
    if (!band_)
        fail(doc_->name(), layerName(desc_) + ": rows are read into the caller's bands", ErrorKind::Usage);
    if (bandAt_ == bandFill_) {
        // The last band may be shorter: 20 rows in bands of 8 are read as 8, 8 and 4.
        bandFill_ = std::min(bandRows_, rowsLeft());
        doc_->readRows(bandFill_, planes_, stride_);
        bandAt_ = 0;
    }
    const size_t at = static_cast<size_t>(bandAt_) * static_cast<size_t>(stride_);
    for (size_t k = 0; k < planes_.size(); ++k) row_[k] = planes_[k] + at;
    ++bandAt_;
    ++rowsTaken_;
    return row_;
}

// Reads the next band straight into the caller's planes and returns how many rows it holds, 0 once
// the layer is finished. Each plane needs room for bandRows_ rows of stride bytes.
int32_t LayerRows::readBand(std::span<uint8_t* const> planes, int32_t stride) {
    // Midway through a band the Document is ahead of the rows handed out: after one next() on a
    // band of 8 it has read 8 while rowsTaken_ is 1. Reading on would skip the 7 still waiting.
    if (bandAt_ != bandFill_)
        fail(doc_->name(), layerName(desc_) + ": a band is read while rows of the last are handed out",
             ErrorKind::Usage);
    const int32_t n = std::min(bandRows_, rowsLeft());
    doc_->readRows(n, planes, stride);  // checks the planes and the stride
    rowsTaken_ += n;
    return n;
}

}  // namespace qvl
