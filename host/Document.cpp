/*
 * Drives one module reader over a stream and copies its layers into memory the host owns.
 * beginLayer positions the reader and validates the layer's description, readRows then delivers
 * rows in sequence, and readLayer combines the two into a LayerPixels. The reader, current_,
 * begun_ and rowsRead_ move together, so a call that changes one must keep the others in step.
 * LayerPixels needs no reader afterwards and converts the stored planes to top-down pixels.
 */
#include "host/Document.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "host/Error.h"

namespace qvl {
namespace {

// Size of the recognised part of every document: header and signature.
constexpr uint64_t kDocumentHeadBytes = 10008 + 30;

// Bytes of one stored pixel row at `bits` per pixel, as the document lays it out.
uint64_t storedRowBytes(int bits, int32_t width) {
    // Rounds up to whole 4-byte units: 5 pixels at 24 bits are 120 bits, or 15 bytes, and give 16.
    // The 64-bit arithmetic keeps wide rows from overflowing.
    return ((static_cast<uint64_t>(bits) * static_cast<uint64_t>(width) + 31) >> 3) & ~uint64_t{3};
}

// Rows handed to one ReadRows call by readLayer: about a mebibyte per plane.
int32_t rowsPerCall(int32_t stride) { return std::max<int32_t>(1, (1 << 20) / std::max<int32_t>(stride, 1)); }

}  // namespace

std::span<const uint8_t> LayerPixels::storedRow(int plane, int32_t storedIndex) const {
    // Planes lie one after another, so the plane number skips height rows at a time. Plane and row
    // must be in range, because subspan does not check.
    size_t at =
        (static_cast<size_t>(plane) * static_cast<size_t>(info.height()) + static_cast<size_t>(storedIndex)) *
        static_cast<size_t>(stride);
    return std::span<const uint8_t>(data).subspan(at, static_cast<size_t>(stride));
}

std::span<const uint8_t> LayerPixels::row(int plane, int32_t y) const {
    // Row 0 of a 10-row layer is stored row 9. Taking only the first width bytes drops the padding
    // up to stride.
    return storedRow(plane, info.height() - 1 - y).first(static_cast<size_t>(info.width()));
}

std::vector<uint8_t> LayerPixels::interleaved() const {
    const int n = channels();
    const size_t w = static_cast<size_t>(info.width());
    std::vector<uint8_t> out(w * static_cast<size_t>(info.height()) * static_cast<size_t>(n));
    for (int32_t y = 0; y < info.height(); ++y) {
        uint8_t* dst = out.data() + static_cast<size_t>(y) * w * static_cast<size_t>(n);
        // The mask is the last plane, so it lands as the last channel without special handling.
        for (int p = 0; p < n; ++p) {
            auto src = row(p, y);
            for (size_t x = 0; x < w; ++x) dst[x * static_cast<size_t>(n) + static_cast<size_t>(p)] = src[x];
        }
    }
    return out;
}

std::vector<uint8_t> LayerPixels::rgba() const {
    const size_t w = static_cast<size_t>(info.width());
    // The fill of 255 is what leaves alpha opaque for a layer without a mask; the loops below
    // overwrite the other bytes.
    std::vector<uint8_t> out(w * static_cast<size_t>(info.height()) * 4, 255);
    const bool gray = info.colorPlanes() == 1;
    for (int32_t y = 0; y < info.height(); ++y) {
        uint8_t* dst = out.data() + static_cast<size_t>(y) * w * 4;
        for (int c = 0; c < 3; ++c) {
            auto src = row(gray ? 0 : c, y);
            for (size_t x = 0; x < w; ++x) dst[x * 4 + static_cast<size_t>(c)] = src[x];
        }
        if (info.hasMask) {
            auto mask = maskRow(y);
            for (size_t x = 0; x < w; ++x) dst[x * 4 + 3] = mask[x];
        }
    }
    return out;
}

Document::Document(const Module& module, Stream& stream) : module_(module), stream_(stream) {
    try {
        open();
    } catch (...) {
        close();  // no destructor runs for a constructor that throws
        throw;
    }
}

Document::~Document() { close(); }

void Document::close() noexcept {
    // Clearing the pointer afterwards makes a repeated close harmless, which the destructor and a
    // failed reopening rely on.
    if (reader_ != nullptr) ops().destroy(reader_);
    reader_ = nullptr;
    begun_ = false;
}

void Document::open() {
    reader_ = module_.getPlugStruct()(stream_.plugStream(), 0, 0);
    if (reader_ == nullptr) {
        // The size only selects a clearer message; the module has already refused the stream by
        // this point.
        if (stream_.size() < kDocumentHeadBytes)
            fail(name(), "not a QVL document: " + std::to_string(stream_.size()) +
                             " bytes, shorter than a document's header and signature");
        fail(name(), "not a QVL document: the module does not recognise it");
    }
    current_ = 0;
    begun_ = false;
    ImageInfo info{};
    info.size = sizeof(ImageInfo);
    if (ops().getImageInfo(reader_, &info) != 1) operationFailed("GetImageInfo", -1);
    image_.width = info.canvasWidth;
    image_.height = info.canvasHeight;
    image_.channelCount = info.channelCount;
    image_.bitsPerChannel = info.bitsPerChannel;
    image_.layerCount = info.layerCount;
    // Bounds the count before beginLayer and layers use it as their limit.
    if (info.layerCount < 0 || info.layerCount > 32)
        fail(name(), "damaged document: it claims " + std::to_string(info.layerCount) + " layers");
}

void Document::operationFailed(const char* operation, int layer) {
    // The code must be fetched while the reader still exists. Clearing begun_ then makes readRows
    // refuse until a beginLayer succeeds.
    const int32_t code = reader_ != nullptr ? ops().getErrorCode(reader_) : 0;
    begun_ = false;
    std::string where = layer >= 0 ? " on layer " + std::to_string(layer) : std::string();
    fail(name(), std::string("damaged document: ") + operation + " failed" + where + " (module error " +
                     std::to_string(code) + ")");
}

const LayerDesc& Document::beginLayer(int index) {
    if (index < 0 || index >= image_.layerCount)
        fail(name(), "there is no layer " + std::to_string(index) + " (the document has " +
                         std::to_string(image_.layerCount) + ")");
    // Going from layer 3 back to layer 1 destroys the reader, opens another at layer 0 and steps
    // once. A null reader, left by a failed reopening, is retried here too.
    if (index < current_ || reader_ == nullptr) {
        // The module only walks forward: start over with a fresh reader.
        close();
        open();
    }
    begun_ = false;
    while (current_ < index) {
        // current_ advances only after the module has moved, so it still names the reader's layer
        // if this throws.
        if (ops().nextLayer(reader_) != 1) operationFailed("NextLayer", current_);
        ++current_;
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

    // What the host needs to size its planes, checked before it allocates.
    const std::string layerText = "damaged document: layer " + std::to_string(index);
    // The subtraction is done in 64 bits because bounds of -2000000000 and 2000000000 differ by
    // more than int32_t holds. These checks must precede the calls to width() and height(), which
    // subtract in 32 bits.
    const int64_t width = static_cast<int64_t>(info.right) - info.left;
    const int64_t height = static_cast<int64_t>(info.bottom) - info.top;
    if (width < 0 || height < 0) fail(name(), layerText + " has a negative size");
    if (width > INT32_MAX || height > INT32_MAX) fail(name(), layerText + " has bounds wider than 32 bits");
    const int colorPlanes = d.colorPlanes();
    if (colorPlanes != 1 && colorPlanes != 3) fail(name(), layerText + " has an unknown plane layout");
    // A one-plane layer stores at least 1 bit per pixel and hands over at
    // most its 8-bit row; a three-plane layer stores 24 bits per pixel.
    const uint64_t leastRowBytes = storedRowBytes(colorPlanes == 3 ? 24 : 1, d.width());
    // For width 5, a gray plane needs 8 bytes per row and a three-plane colour row needs 5, but a
    // mask raises the minimum to 8 in either case.
    const uint64_t needRow =
        colorPlanes == 3 ? static_cast<uint64_t>(d.width()) : storedRowBytes(8, d.width());
    const uint64_t maskRow = (static_cast<uint64_t>(d.width()) + 3) & ~uint64_t{3};
    if (d.planeRowBytes < 0 || static_cast<uint64_t>(d.planeRowBytes) < needRow ||
        (d.hasMask && static_cast<uint64_t>(d.planeRowBytes) < maskRow))
        fail(name(), layerText + " has rows larger than the module's plane row size");
    // A 100x100 three-plane layer needs at least 300 bytes per row, so a stream under 30000 bytes
    // is rejected. With both sides below 2^31 the product fits in 64 bits.
    if (leastRowBytes * static_cast<uint64_t>(d.height()) > stream_.size())
        fail(name(), layerText + " claims " + std::to_string(d.width()) + "x" + std::to_string(d.height()) +
                         " pixels, more than the file holds");
    // Recorded only once every check has passed, so a rejected layer cannot be read. The returned
    // reference points at this member, and the next successful beginLayer overwrites it.
    layer_ = d;
    begun_ = true;
    rowsRead_ = 0;
    return layer_;
}

void Document::readRows(int32_t rowCount, std::span<uint8_t* const> planes, int32_t stride) {
    if (!begun_) fail(name(), "ReadRows without a layer begun");
    if (planes.size() < static_cast<size_t>(layer_.planeCount))
        fail(name(), "ReadRows needs " + std::to_string(layer_.planeCount) + " planes for layer " +
                         std::to_string(layer_.index));
    if (stride < layer_.planeRowBytes)
        fail(name(), "ReadRows needs rows of at least " + std::to_string(layer_.planeRowBytes) + " bytes");
    if (rowCount <= 0) return;
    // Comparing with the rows left, rather than adding to rowsRead_, avoids overflow for a huge
    // rowCount.
    if (rowCount > layer_.height() - rowsRead_)
        fail(name(), "ReadRows asks for " + std::to_string(rowCount) + " rows; layer " +
                         std::to_string(layer_.index) + " has " +
                         std::to_string(layer_.height() - rowsRead_) + " left");
    // Anything but the full count is a failure. rowsRead_ is not advanced, so the message gives
    // the row where this batch began.
    if (ops().readRows(reader_, rowCount, const_cast<uint8_t**>(planes.data()), stride) != rowCount) {
        const int32_t code = ops().getErrorCode(reader_);
        begun_ = false;
        fail(name(), "damaged document: ReadRows failed on layer " + std::to_string(layer_.index) +
                         " at row " + std::to_string(rowsRead_) + " of " + std::to_string(layer_.height()) +
                         " (module error " + std::to_string(code) + ")");
    }
    rowsRead_ += rowCount;
}

LayerPixels Document::readLayer(int index, const RowProgress& progress) {
    LayerPixels px;
    px.info = beginLayer(index);
    // The smallest stride readRows accepts for this layer.
    px.stride = px.info.planeRowBytes;
    const int32_t height = px.info.height();
    const size_t planeBytes = static_cast<size_t>(height) * static_cast<size_t>(px.stride);
    px.data.assign(planeBytes * static_cast<size_t>(px.info.planeCount), 0);
    // A stride of 4096 gives 256 rows per call; a stride above 1 MiB still gives one, so the loop
    // always advances.
    const int32_t step = rowsPerCall(px.stride);
    std::vector<uint8_t*> planes(static_cast<size_t>(px.info.planeCount));
    for (int32_t done = 0; done < height;) {
        const int32_t n = std::min(step, height - done);
        // Each pointer skips k whole planes, then the rows already done: with height 10, stride 8
        // and done 4, plane 1 resumes at byte 112.
        for (size_t k = 0; k < planes.size(); ++k)
            planes[k] =
                px.data.data() + k * planeBytes + static_cast<size_t>(done) * static_cast<size_t>(px.stride);
        readRows(n, planes, px.stride);
        done += n;
        if (progress) progress(done, height);
    }
    return px;
}

std::vector<LayerDesc> Document::layers() {
    std::vector<LayerDesc> out;
    // This moves the shared reader: rows of a layer being read cannot be continued afterwards, and
    // the last layer is left begun.
    for (int i = 0; i < image_.layerCount; ++i) out.push_back(beginLayer(i));
    return out;
}

}  // namespace qvl
