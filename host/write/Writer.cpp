// The writer's byte layout comes from format/Format.h; what it chooses where
// the format leaves a choice:
//
//   - blocks follow the signature in layer order, each layer's mask block
//     right after its pixel block;
//   - a BITMAPINFOHEADER as a bitmap file has it (size 40, one plane, the
//     image size, 72 dots per inch, 256 colours for 8-bit layers) and for
//     8-bit layers a gray ramp as the colour table;
//   - a mask block's preamble is the shortest there is (a = b = 0, four
//     items of count 0), so its run stream starts 36 bytes in;
//   - a mask row is padded to its stride with its last byte, which goes on
//     with the row's last run instead of starting one;
//   - the run stream is coded row by row (runs end with each row).
//
// Everything not named is zero.
#include "host/write/Writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/Rules.h"
#include "format/RunEncoder.h"
#include "host/base/Error.h"
#include "host/base/Text.h"
#include "host/output/OutputFile.h"

namespace qvl {
namespace {

constexpr uint32_t kGrayLevels = kColourTableSize / 4;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dots per inch
// MaskHeader and the preamble after it with a = b = 0: the count a, the
// count b and its b + 2 bytes, and the four items of a byte and a count d = 0.
constexpr size_t kMaskPreambleBytes = 1 + 1 + 2 + 2 * kMaskPreambleItems;
constexpr size_t kMaskHeadBytes = kMaskHeaderOffset + kMaskHeaderSize + kMaskPreambleBytes;
// A layer's coded mask grows in chunks of this size (or of one row's
// worst case when that is larger, or of the whole mask's when smaller).
constexpr uint64_t kMaskChunkBytes = uint64_t{1} << 20;
// BITMAPINFOHEADER fields that the reader skips, where a bitmap file has them.
constexpr int32_t kBiSize = 0;
constexpr int32_t kBiPlanes = 12;
constexpr int32_t kBiSizeImage = 20;
constexpr int32_t kBiXPelsPerMeter = 24;
constexpr int32_t kBiYPelsPerMeter = 28;
constexpr int32_t kBiClrUsed = 32;

void put16(uint8_t* at, uint32_t x) {
    at[0] = static_cast<uint8_t>(x);
    at[1] = static_cast<uint8_t>(x >> 8);
}
void put32(uint8_t* at, uint32_t x) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(x >> (8 * i));
}

// Where a pixel block's rows begin within it.
uint64_t pixelRowsAt(int bitCount) { return firstRowOffset(0, static_cast<uint16_t>(bitCount)); }

void checkDocument(int depth, uint32_t canvasWidth, uint32_t canvasHeight, const std::string& what) {
    if (depth < 0 || !isDocumentDepth(static_cast<uint32_t>(depth)))
        fail(what, "depth " + std::to_string(depth) + " (8 or 24)", ErrorKind::Usage);
    if (canvasWidth > kMaxCanvas || canvasHeight > kMaxCanvas)
        fail(what,
             "canvas " + std::to_string(canvasWidth) + "x" + std::to_string(canvasHeight) +
                 " is larger than 65535x65535",
             ErrorKind::Usage);
}

}  // namespace

void checkLayerCount(size_t layers, const std::string& what) {
    if (layers > static_cast<size_t>(kMaxLayers))
        fail(what, std::to_string(layers) + " layers, more than " + std::to_string(kMaxLayers),
             ErrorKind::Usage);
}

namespace {

// A layer's bit count and size, checked before anything is computed from them.
void checkShape(const LayerHead& l, const std::string& what) {
    if (l.bitCount != 8 && l.bitCount != 24)
        fail(what, "bit count " + std::to_string(l.bitCount) + " (8 or 24)", ErrorKind::Usage);
    if (l.width <= 0 || l.height <= 0)
        fail(what, "size " + std::to_string(l.width) + "x" + std::to_string(l.height) + " is empty",
             ErrorKind::Usage);
}

// Where a layer lies, as its readers take it: the module gives its bounds as
// 32-bit edges (right = left + width, top = canvas height - bottomOffset -
// height, bottom = top + height) and every reader refuses a layer whose
// edges do not follow from its size, so neither edge may pass 2^31 - 1; the
// record stores the distance of the bottom edge from the canvas's, which
// must fit its 32 bits.
void checkPlacement(const LayerHead& l, uint32_t canvasHeight, const std::string& what) {
    const std::string offCanvas = "position is too far off the canvas: ";
    // left + width, top + height: the far edge on one axis.
    const auto farEdge = [&](const char* start, int32_t at, const char* size, int32_t extent,
                             const char* edge) {
        const int64_t end = static_cast<int64_t>(at) + extent;
        if (end > INT32_MAX)
            fail(what,
                 offCanvas + start + " " + std::to_string(at) + " + " + size + " " + std::to_string(extent) +
                     " puts its " + edge + std::to_string(end) + ", past " + std::to_string(INT32_MAX) +
                     ", the furthest edge a reader takes",
                 ErrorKind::Usage);
        return end;
    };
    farEdge("left", l.left, "width", l.width, "right edge at x = ");
    const int64_t bottom = farEdge("top", l.top, "height", l.height, "bottom edge at y = ");
    const int64_t bottomOffset = static_cast<int64_t>(canvasHeight) - bottom;
    if (bottomOffset < INT32_MIN || bottomOffset > INT32_MAX)
        fail(what,
             offCanvas + "its bottom edge at y = " + std::to_string(bottom) + " lies " +
                 std::to_string(bottomOffset < 0 ? -bottomOffset : bottomOffset) + " rows " +
                 (bottomOffset < 0 ? "below" : "above") +
                 " the canvas's bottom edge, more than a layer record's 32 bits hold",
             ErrorKind::Usage);
}

// The rest of a layer's head: what its record can hold.
void checkRecord(const LayerHead& l, uint32_t canvasHeight, const std::string& what) {
    if (l.opacityPercent < 0 || l.opacityPercent > 100)
        fail(what, "opacity " + std::to_string(l.opacityPercent) + "% is outside 0 to 100", ErrorKind::Usage);
    if (utf8ToLatin1(l.name).size() > kMaxNameBytes)
        fail(what, "name is longer than " + std::to_string(kMaxNameBytes) + " characters", ErrorKind::Usage);
    checkPlacement(l, canvasHeight, what);
}

[[noreturn]] void failBeyondOffsets(const std::string& what) {
    fail(what, "is larger than the 4 GiB that 32-bit block offsets can reach", ErrorKind::Limit);
}

}  // namespace

DocumentWriter::DocumentWriter(std::FILE* file, std::string what, uint32_t canvasWidth, uint32_t canvasHeight,
                               int depth, Budget* budget, uint64_t maskMemory)
    : DocumentWriter(file, nullptr, std::move(what), canvasWidth, canvasHeight, depth, budget, maskMemory) {}

DocumentWriter::DocumentWriter(std::vector<uint8_t>& bytes, std::string what, uint32_t canvasWidth,
                               uint32_t canvasHeight, int depth, Budget* budget, uint64_t maskMemory)
    : DocumentWriter(nullptr, &bytes, std::move(what), canvasWidth, canvasHeight, depth, budget, maskMemory) {
}

DocumentWriter::DocumentWriter(std::FILE* file, std::vector<uint8_t>* bytes, std::string what,
                               uint32_t canvasWidth, uint32_t canvasHeight, int depth, Budget* budget,
                               uint64_t maskMemory)
    : file_(file),
      bytes_(bytes),
      what_(std::move(what)),
      canvasWidth_(canvasWidth),
      canvasHeight_(canvasHeight),
      depth_(depth),
      budget_(budget),
      maskMemory_(maskMemory) {
    if (bytes_ != nullptr) bytes_->clear();
    checkDocument(depth_, canvasWidth_, canvasHeight_, what_);
    // The header's place first, then the signature; finish() fills the header in.
    std::vector<uint8_t> head(kHeaderSize + kSignatureSize, 0);
    std::memcpy(head.data() + kHeaderSize, kSignature, kSignatureSize);
    put(0, head);
    end_ = head.size();
}

DocumentWriter::~DocumentWriter() {
    if (spill_ != nullptr) std::fclose(spill_);
}

std::string DocumentWriter::layerWhat(size_t index) const {
    return what_ + ": layer " + std::to_string(index);
}

void DocumentWriter::put(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes_ != nullptr) {
        const size_t end = checkedSize(offset + bytes.size(), what_);
        if (bytes_->size() < end) bytes_->resize(end);
        std::copy(bytes.begin(), bytes.end(), bytes_->begin() + static_cast<std::ptrdiff_t>(offset));
        return;
    }
    // Written at increasing offsets (mask blocks, headers) the file needs no
    // seek; stored pixel rows go backwards and need one each.
    if (offset != filePos_) {
        if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
            fail(what_, std::string("cannot seek: ") + std::strerror(errno), ErrorKind::Output);
        filePos_ = offset;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail(what_, std::string("cannot write: ") + std::strerror(errno), ErrorKind::Output);
    filePos_ += bytes.size();
}

void DocumentWriter::beginLayer(const LayerHead& head, LayerMask mask) {
    if (inLayer_ || finished_) fail(what_, "a layer begun before the last one ended", ErrorKind::Usage);
    checkLayerCount(records_.size() + 1, what_);
    const std::string what = layerWhat(records_.size());
    checkLayerHead(head, canvasHeight_, what);

    const uint64_t rowBytes = static_cast<uint64_t>(storedRowBytes(head.bitCount, head.width));
    const uint64_t blockBytes = pixelBlockSize(head);
    const uint64_t rows = blockBytes - pixelRowsAt(head.bitCount);
    if (blockBytes > kMaxStreamPosition - end_) failBeyondOffsets(what_);

    const uint64_t height = static_cast<uint64_t>(head.height);
    const uint64_t maskStride = mask == LayerMask::None ? 0 : static_cast<uint64_t>(maskRowBytes(head.width));
    const uint64_t rowBound = maskStride == 0 ? 0 : runCodedBound(maskStride);
    const uint64_t rowIndex = maskStride == 0 ? 0 : sizeof(CodedRow) * height;
    if (budget_ != nullptr)
        rowMemory_ = budget_->reserve(rowBytes + maskStride + rowBound + rowIndex, what + ": rows");
    storedRowBytes_ = checkedSize(rowBytes, what);
    maskRowBytes_ = checkedSize(maskStride, what);
    maskChunkBytes_ = checkedSize(std::max(rowBound, std::min(kMaskChunkBytes, rowBound * height)), what);
    storedRow_.assign(storedRowBytes_, 0);  // the padding stays zero
    maskRow_.assign(maskRowBytes_, 0);
    if (mask != LayerMask::None) codedRows_.reserve(static_cast<size_t>(height));

    std::vector<uint8_t> bitmap(pixelRowsAt(head.bitCount), 0);
    uint8_t* b = bitmap.data();
    put32(b + kBiSize, kBitmapHeaderSize);
    put32(b + kBiWidthOffset, static_cast<uint32_t>(head.width));
    put32(b + kBiHeightOffset, static_cast<uint32_t>(head.height));
    put16(b + kBiPlanes, 1);
    put16(b + kBiBitCountOffset, static_cast<uint32_t>(head.bitCount));
    put32(b + kBiSizeImage, static_cast<uint32_t>(rows));
    put32(b + kBiXPelsPerMeter, kPixelsPerMetre);
    put32(b + kBiYPelsPerMeter, kPixelsPerMetre);
    if (head.bitCount == 8) {
        put32(b + kBiClrUsed, kGrayLevels);
        for (uint32_t i = 0; i < kGrayLevels; ++i) {
            uint8_t* entry = b + kBitmapHeaderSize + 4 * size_t{i};  // blue, green, red, 0
            entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
        }
    }
    put(end_, bitmap);

    Record r;
    r.head = head;
    r.dataOffset = static_cast<uint32_t>(end_);
    records_.push_back(std::move(r));
    end_ += blockBytes;
    inLayer_ = true;
    mask_ = mask;
    rowsWritten_ = 0;
    opaque_ = true;
}

void DocumentWriter::writeRow(std::span<const uint8_t> pixels, std::span<const uint8_t> mask) {
    if (!inLayer_) fail(what_, "a row outside a layer", ErrorKind::Usage);
    const Record& r = records_.back();
    const LayerHead& l = r.head;
    const size_t w = static_cast<size_t>(l.width);
    const size_t bpp = static_cast<size_t>(bytesPerPixel(l.bitCount));
    if (rowsWritten_ == l.height)
        fail(layerWhat(records_.size() - 1), "more than its " + std::to_string(l.height) + " rows",
             ErrorKind::Usage);
    if (pixels.size() != w * bpp)
        fail(layerWhat(records_.size() - 1),
             "a row of " + std::to_string(pixels.size()) + " pixel bytes for width " + std::to_string(w),
             ErrorKind::Usage);
    if (mask.size() != (mask_ == LayerMask::None ? 0 : w))
        fail(layerWhat(records_.size() - 1),
             "a row of " + std::to_string(mask.size()) + " mask bytes for width " + std::to_string(w) +
                 (mask_ == LayerMask::None ? " and no mask" : ""),
             ErrorKind::Usage);

    uint8_t* dst = storedRow_.data();
    if (bpp == 3) {
        for (size_t x = 0; x < w; ++x) {
            dst[3 * x + 0] = pixels[3 * x + 2];
            dst[3 * x + 1] = pixels[3 * x + 1];
            dst[3 * x + 2] = pixels[3 * x + 0];
        }
    } else {
        std::copy(pixels.begin(), pixels.end(), dst);
    }
    const uint64_t storedIndex = static_cast<uint64_t>(l.height - 1 - rowsWritten_);
    put(r.dataOffset + pixelRowsAt(l.bitCount) + storedIndex * storedRowBytes_, storedRow_);

    if (mask_ != LayerMask::None) {
        std::copy(mask.begin(), mask.end(), maskRow_.begin());
        std::fill(maskRow_.begin() + static_cast<std::ptrdiff_t>(w), maskRow_.end(), mask[w - 1]);
        opaque_ = opaque_ && std::all_of(mask.begin(), mask.end(), [](uint8_t m) { return m == 255; });
        codeMaskRow();
    }
    ++rowsWritten_;
}

void DocumentWriter::codeMaskRow() {
    // A row's worst case fits in a chunk: a new one starts when the current
    // one has less room left, unless the chunks would pass the mask memory.
    const size_t bound = runCodedBound(maskRowBytes_);
    const bool room = !maskChunks_.empty() && maskChunkBytes_ - maskChunkUsed_ >= bound;
    if (!room && spill_ == nullptr && (maskChunks_.size() + 1) * uint64_t{maskChunkBytes_} <= maskMemory_) {
        if (budget_ != nullptr)
            maskChunkMemory_.push_back(
                budget_->reserve(maskChunkBytes_, layerWhat(records_.size() - 1) + ": its mask"));
        maskChunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(maskChunkBytes_));
        maskChunkUsed_ = 0;
    } else if (!room) {
        if (spill_ == nullptr) {
            spill_ = std::tmpfile();
            if (spill_ == nullptr)
                fail(what_, std::string("cannot create a temporary file for a mask: ") + std::strerror(errno),
                     ErrorKind::Output);
            spillBytes_ = 0;
            spillRow_.resize(bound);
        }
        const size_t n = encodeRunsInto(maskRow_.data(), maskRow_.size(), spillRow_.data());
        if (std::fwrite(spillRow_.data(), 1, n, spill_) != n)
            fail(what_, std::string("cannot write a temporary file for a mask: ") + std::strerror(errno),
                 ErrorKind::Output);
        codedRows_.push_back({spillBytes_, static_cast<uint32_t>(n), kSpilled});
        spillBytes_ += n;
        codedBytes_ += n;
        return;
    }
    const size_t n =
        encodeRunsInto(maskRow_.data(), maskRow_.size(), maskChunks_.back().get() + maskChunkUsed_);
    codedRows_.push_back(
        {maskChunkUsed_, static_cast<uint32_t>(n), static_cast<uint32_t>(maskChunks_.size() - 1)});
    maskChunkUsed_ += n;
    codedBytes_ += n;
}

std::span<const uint8_t> DocumentWriter::codedRow(const CodedRow& row) {
    if (row.chunk != kSpilled) return {maskChunks_[row.chunk].get() + row.at, row.bytes};
    if (fseeko(spill_, static_cast<off_t>(row.at), SEEK_SET) != 0 ||
        std::fread(spillRow_.data(), 1, row.bytes, spill_) != row.bytes)
        fail(what_, std::string("cannot read back a temporary file for a mask: ") + std::strerror(errno),
             ErrorKind::Output);
    return {spillRow_.data(), row.bytes};
}

bool DocumentWriter::endLayer() {
    if (!inLayer_) fail(what_, "a layer ended that was not begun", ErrorKind::Usage);
    Record& r = records_.back();
    const LayerHead& l = r.head;
    if (rowsWritten_ != l.height)
        fail(layerWhat(records_.size() - 1),
             "ended after " + std::to_string(rowsWritten_) + " of its " + std::to_string(l.height) + " rows",
             ErrorKind::Usage);
    const bool stored = mask_ == LayerMask::Stored || (mask_ == LayerMask::UnlessOpaque && !opaque_);
    if (stored) {
        const uint64_t blockBytes = kMaskHeadBytes + codedBytes_;
        if (blockBytes > kMaxStreamPosition - end_) failBeyondOffsets(what_);
        uint8_t head[kMaskHeadBytes] = {};
        put32(head + kMaskHeaderOffset + kMaskWidthOffset, static_cast<uint32_t>(l.width));
        put32(head + kMaskHeaderOffset + kMaskHeightOffset, static_cast<uint32_t>(l.height));
        r.maskOffset = static_cast<uint32_t>(end_);
        put(end_, head);
        // Stored order is bottom row first; the rows were coded top row first.
        uint64_t at = end_ + kMaskHeadBytes;
        for (size_t y = codedRows_.size(); y-- > 0;) {
            const std::span<const uint8_t> row = codedRow(codedRows_[y]);
            put(at, row);
            at += row.size();
        }
        end_ += blockBytes;
    }
    maskChunks_.clear();  // frees the chunks
    maskChunkMemory_.clear();
    maskChunkUsed_ = 0;
    codedRows_ = std::vector<CodedRow>();
    codedBytes_ = 0;
    if (spill_ != nullptr) std::fclose(spill_);  // a temporary file: it goes with its last handle
    spill_ = nullptr;
    spillRow_ = std::vector<uint8_t>();
    storedRow_ = std::vector<uint8_t>();
    maskRow_ = std::vector<uint8_t>();
    rowMemory_.release();
    inLayer_ = false;
    return stored;
}

void DocumentWriter::finish() {
    if (inLayer_) fail(layerWhat(records_.size() - 1), "not ended before the document", ErrorKind::Usage);
    std::vector<uint8_t> header(kHeaderSize, 0);
    uint8_t* h = header.data();
    put16(h + kCanvasWidthOffset, canvasWidth_);
    put16(h + kCanvasHeightOffset, canvasHeight_);
    put16(h + kBitDepthOffset, static_cast<uint32_t>(depth_));
    put32(h + kLayerCountOffset, static_cast<uint32_t>(records_.size()));
    for (size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        const LayerHead& l = r.head;
        uint8_t* locator = h + kLocatorsOffset + kLocatorSize * i;
        put32(locator + kLocatorDataOffset, r.dataOffset);
        put32(locator + kLocatorMaskOffset, r.maskOffset);
        uint8_t* rec = h + kRecordsOffset + kRecordSize * i;
        put32(rec + kRecordLeftOffset, static_cast<uint32_t>(l.left));
        put32(rec + kRecordBottomOffset,
              static_cast<uint32_t>(static_cast<int64_t>(canvasHeight_) - l.top - l.height));
        const std::string name = storedName(l.name);
        std::memcpy(rec + kRecordNameOffset, name.data(), name.size());
        put32(rec + kRecordPropertyOffset, l.property);
        put32(rec + kRecordOpacityPercentOffset, static_cast<uint32_t>(l.opacityPercent));
    }
    put(0, header);
    finished_ = true;
}

void checkLayerHead(const LayerHead& head, uint32_t canvasHeight, const std::string& what) {
    checkShape(head, what);
    checkRecord(head, canvasHeight, what);
}

std::string storedName(std::string_view utf8) {
    std::string name = utf8ToLatin1(utf8);
    std::replace(name.begin(), name.end(), '\0', '?');
    return name;
}

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items, size_t more) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() && more == 0 ? " and " : ", ") + items[i];
    if (more > 0) out += " and " + std::to_string(more) + " more";
    return out;
}

std::string hexByte(uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

std::string codePointText(uint32_t c) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex += kDigits[(c >> shift) & 15];
    return "U+" + hex;
}

// Characters named only by their code point: those that change how a
// terminal shows the text around them (line and paragraph separators,
// direction marks and overrides, zero-width characters, the byte-order
// mark), and surrogates, which UTF-8 text cannot hold.
bool namedByCodeOnly(uint32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string nameLoss(std::string_view utf8) {
    std::vector<std::string> outside, notUtf8;
    std::vector<uint32_t> seen;
    std::string shown;  // the name as a message may show it: '?' for what cannot be shown
    size_t moreOutside = 0, moreBytes = 0;
    bool zero = false;
    for (size_t i = 0; i < utf8.size();) {
        const Utf8Step step = decodeUtf8At(utf8, i);
        const bool showable = step.valid && step.codePoint != 0 && !namedByCodeOnly(step.codePoint);
        shown += showable ? utf8.substr(i, step.length) : "?";
        if (!step.valid) {
            if (notUtf8.size() < kMaxNamedLosses)
                notUtf8.push_back(hexByte(static_cast<uint8_t>(step.codePoint)));
            else
                ++moreBytes;
        } else if (step.codePoint == 0) {
            zero = true;
        } else if (step.codePoint > 0xFF &&
                   std::find(seen.begin(), seen.end(), step.codePoint) == seen.end()) {
            seen.push_back(step.codePoint);
            if (outside.size() < kMaxNamedLosses)
                outside.push_back(namedByCodeOnly(step.codePoint)
                                      ? codePointText(step.codePoint)
                                      : std::string(utf8.substr(i, step.length)) + " (" +
                                            codePointText(step.codePoint) + ")");
            else
                ++moreOutside;
        }
        i += step.length;
    }
    std::vector<std::string> why;
    if (!outside.empty())
        why.push_back(listed(outside, moreOutside) + (outside.size() + moreOutside == 1 ? " is" : " are") +
                      " outside Latin-1");
    if (!notUtf8.empty())
        why.push_back("the byte" + std::string(notUtf8.size() + moreBytes == 1 ? " " : "s ") +
                      listed(notUtf8, moreBytes) + (notUtf8.size() + moreBytes == 1 ? " is" : " are") +
                      " not UTF-8");
    if (zero) why.push_back("a zero byte cannot be stored in a name");
    if (why.empty()) return "";
    std::string text = "its name '" + shown + "' is stored as '" + latin1ToUtf8(storedName(utf8)) + "': ";
    for (size_t i = 0; i < why.size(); ++i) text += (i == 0 ? "" : "; ") + why[i];
    return text;
}

uint64_t pixelBlockSize(const LayerHead& head) {
    // Width and height are positive 32-bit values: 24 x 2^31 bits a row, 2^31
    // rows, under 2^64 bytes.
    const uint64_t rowBytes = static_cast<uint64_t>(storedRowBytes(head.bitCount, head.width));
    return pixelRowsAt(head.bitCount) + rowBytes * static_cast<uint64_t>(head.height);
}

std::vector<uint8_t> encodeMaskRuns(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(runCodedBound(bytes.size()));
    out.resize(encodeRunsInto(bytes.data(), bytes.size(), out.data()));
    return out;
}

namespace {

// Everything about a plan that the writer cannot see row by row: the
// document's fields, then each layer's head and its byte counts.
void checkPlan(const DocumentPlan& plan, const std::string& what) {
    checkDocument(plan.depth, plan.canvasWidth, plan.canvasHeight, what);
    checkLayerCount(plan.layers.size(), what);
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        const LayerPlan& l = plan.layers[i];
        const std::string layer = what + ": layer " + std::to_string(i);
        checkShape(l, layer);
        const uint64_t pixels =
            checkedProduct(static_cast<uint64_t>(l.width), static_cast<uint64_t>(l.height), layer);
        if (l.pixels.size() !=
            checkedProduct(pixels, static_cast<uint64_t>(bytesPerPixel(l.bitCount)), layer))
            fail(layer,
                 "has " + std::to_string(l.pixels.size()) + " pixel bytes for " + std::to_string(l.width) +
                     "x" + std::to_string(l.height),
                 ErrorKind::Usage);
        if (l.mask && l.mask->size() != pixels)
            fail(layer,
                 "has " + std::to_string(l.mask->size()) + " mask bytes for " + std::to_string(pixels) +
                     " pixels",
                 ErrorKind::Usage);
        checkRecord(l, plan.canvasHeight, layer);
    }
}

void writePlan(DocumentWriter& writer, const DocumentPlan& plan) {
    for (const LayerPlan& l : plan.layers) {
        writer.beginLayer(l, l.mask ? LayerMask::Stored : LayerMask::None);
        const size_t w = static_cast<size_t>(l.width);
        const size_t rowBytes = w * static_cast<size_t>(bytesPerPixel(l.bitCount));
        const std::span<const uint8_t> pixels(l.pixels);
        for (size_t y = 0; y < static_cast<size_t>(l.height); ++y)
            writer.writeRow(
                pixels.subspan(y * rowBytes, rowBytes),
                l.mask ? std::span<const uint8_t>(*l.mask).subspan(y * w, w) : std::span<const uint8_t>());
        writer.endLayer();
    }
    writer.finish();
}

}  // namespace

std::vector<uint8_t> encodeDocument(const DocumentPlan& plan, const std::string& what) {
    checkPlan(plan, what);
    std::vector<uint8_t> out;
    DocumentWriter writer(out, what, plan.canvasWidth, plan.canvasHeight, plan.depth);
    writePlan(writer, plan);
    return out;
}

void writeDocument(const DocumentPlan& plan, const std::filesystem::path& path) {
    checkPlan(plan, path.string());
    OutputFile out(path, {.seekable = true});  // the header goes in last
    DocumentWriter writer(out.file(), path.string(), plan.canvasWidth, plan.canvasHeight, plan.depth);
    writePlan(writer, plan);
    out.commit();
}

}  // namespace qvl
