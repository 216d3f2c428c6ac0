// The document layout, as written here (all values little-endian):
//
//   0      FileHeader, 10008 bytes
//            8    32 locators of 16 bytes: dataOffset, 0, maskOffset (0 = none), 0
//          520    canvasWidth u16, canvasHeight u16, bitDepth u16 (8 or 24)
//          528    layerCount i32
//          536    32 records of 296 bytes: +8 left i32, +12 bottomOffset i32
//                 (rows from the canvas's bottom edge up to the layer's),
//                 +16 name (256 bytes, zero-terminated 8-bit text),
//                 +276 property u32, +288 opacityPercent i32
//   10008  "Vellumcraft Layer Version 1.0" and a zero byte
//   then, for each layer in index order:
//     pixel block  BITMAPINFOHEADER (40 bytes), for 8-bit layers a colour
//                  table of 256 x 4 bytes (a gray ramp), then the rows bottom
//                  row first, each padded to a multiple of 4 bytes; 24-bit
//                  pixels in blue, green, red order
//     mask block   6 bytes, MaskHeader (18 bytes: +4 width, +8 height), the
//                  counts a = 0 and b = 0 with b + 2 filler bytes, four
//                  items of 2 bytes with count 0, then the run stream over
//                  rows of the width rounded up to 4, bottom row first
//
// Everything not named is zero.
#include "host/Writer.h"

#include <algorithm>
#include <cstring>

#include "host/Error.h"
#include "host/OutputFile.h"
#include "host/Text.h"

namespace qvl {
namespace {

constexpr size_t kHeaderBytes = 10008;
constexpr char kSignature[] = "Vellumcraft Layer Version 1.0";  // 29 characters and the zero byte
constexpr size_t kSignatureBytes = 30;
constexpr size_t kLocatorsAt = 8;
constexpr size_t kRecordsAt = 536;
constexpr size_t kRecordBytes = 296;
constexpr size_t kBitmapHeaderBytes = 40;
constexpr size_t kColourTableBytes = 1024;
constexpr size_t kMaskHeadBytes = 36;  // 6 + MaskHeader 18 + a + b + 2 + four items of 2

void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

size_t storedRowBytes(int bitCount, int32_t width) {
    return ((static_cast<size_t>(bitCount) * static_cast<size_t>(width) + 31) >> 3) & ~size_t{3};
}
// Block offsets are 32-bit. (Where size_t is 32-bit too, memory ends first.)
bool fitsOffset(uint64_t bytes) { return bytes <= 0xFFFFFFFFull; }

size_t maskRowBytes(int32_t width) { return (static_cast<size_t>(width) + 3) & ~size_t{3}; }

void checkLayer(const DocumentPlan& doc, const LayerPlan& l, const std::string& what) {
    if (l.bitCount != 8 && l.bitCount != 24)
        fail(what, "bit count " + std::to_string(l.bitCount) + " (8 or 24)");
    if (l.width <= 0 || l.height <= 0)
        fail(what, "size " + std::to_string(l.width) + "x" + std::to_string(l.height) + " is empty");
    const size_t pixels = static_cast<size_t>(l.width) * static_cast<size_t>(l.height);
    if (l.pixels.size() != pixels * (l.bitCount == 24 ? 3 : 1))
        fail(what, "has " + std::to_string(l.pixels.size()) + " pixel bytes for " + std::to_string(l.width) +
                       "x" + std::to_string(l.height));
    if (l.mask && l.mask->size() != pixels)
        fail(what, "has " + std::to_string(l.mask->size()) + " mask bytes for " + std::to_string(pixels) +
                       " pixels");
    if (l.opacityPercent < 0 || l.opacityPercent > 100)
        fail(what, "opacity " + std::to_string(l.opacityPercent) + "% is outside 0 to 100");
    if (utf8ToLatin1(l.name).size() > kMaxNameBytes)
        fail(what, "name is longer than " + std::to_string(kMaxNameBytes) + " characters");
    const int64_t right = static_cast<int64_t>(l.left) + l.width;
    const int64_t bottomOffset = static_cast<int64_t>(doc.canvasHeight) - l.top - l.height;
    if (right > INT32_MAX || bottomOffset < INT32_MIN || bottomOffset > INT32_MAX)
        fail(what, "position is too far off the canvas");
}

void appendPixelBlock(std::vector<uint8_t>& out, const LayerPlan& l) {
    const size_t rowBytes = storedRowBytes(l.bitCount, l.width);
    const size_t at = out.size();
    out.resize(at + kBitmapHeaderBytes, 0);
    put32(out, at + 0, kBitmapHeaderBytes);
    put32(out, at + 4, static_cast<uint32_t>(l.width));
    put32(out, at + 8, static_cast<uint32_t>(l.height));
    put16(out, at + 12, 1);  // planes
    put16(out, at + 14, static_cast<uint32_t>(l.bitCount));
    put32(out, at + 20, static_cast<uint32_t>(rowBytes * static_cast<size_t>(l.height)));
    put32(out, at + 24, 2835);  // 72 dots per inch
    put32(out, at + 28, 2835);
    if (l.bitCount == 8) {
        put32(out, at + 32, 256);
        static_assert(kColourTableBytes == 256 * 4);
        for (uint32_t i = 0; i < 256; ++i) {
            out.push_back(static_cast<uint8_t>(i));
            out.push_back(static_cast<uint8_t>(i));
            out.push_back(static_cast<uint8_t>(i));
            out.push_back(0);
        }
    }
    const size_t w = static_cast<size_t>(l.width);
    const size_t bpp = l.bitCount == 24 ? 3 : 1;
    for (int32_t s = 0; s < l.height; ++s) {
        const uint8_t* src = l.pixels.data() + static_cast<size_t>(l.height - 1 - s) * w * bpp;
        const size_t rowAt = out.size();
        out.resize(rowAt + rowBytes, 0);
        uint8_t* dst = out.data() + rowAt;
        if (bpp == 3) {
            for (size_t x = 0; x < w; ++x) {
                dst[3 * x + 0] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x + 0];
            }
        } else {
            std::memcpy(dst, src, w);
        }
    }
}

void appendMaskBlock(std::vector<uint8_t>& out, const LayerPlan& l) {
    const size_t at = out.size();
    out.resize(at + kMaskHeadBytes, 0);
    put32(out, at + 6 + 4, static_cast<uint32_t>(l.width));
    put32(out, at + 6 + 8, static_cast<uint32_t>(l.height));
    // Rows bottom first, padded to the mask stride with the row's last byte,
    // which continues the row's final run instead of breaking it.
    const size_t w = static_cast<size_t>(l.width);
    const size_t stride = maskRowBytes(l.width);
    std::vector<uint8_t> rows(stride * static_cast<size_t>(l.height));
    for (int32_t s = 0; s < l.height; ++s) {
        const uint8_t* src = l.mask->data() + static_cast<size_t>(l.height - 1 - s) * w;
        uint8_t* dst = rows.data() + static_cast<size_t>(s) * stride;
        std::memcpy(dst, src, w);
        std::fill(dst + w, dst + stride, src[w - 1]);
    }
    auto runs = encodeMaskRuns(rows);
    out.insert(out.end(), runs.begin(), runs.end());
}

}  // namespace

std::vector<uint8_t> encodeMaskRuns(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    const size_t n = bytes.size();
    auto runAt = [&](size_t i) {
        size_t r = 1;
        while (i + r < n && r < 255 && bytes[i + r] == bytes[i]) ++r;
        return r;
    };
    size_t i = 0;
    while (i < n) {
        size_t r = runAt(i);
        if (r >= 3) {
            out.push_back(static_cast<uint8_t>(r));
            out.push_back(bytes[i]);
            i += r;
            continue;
        }
        // A literal run up to the next run of 3 or more, at most 255 bytes.
        size_t start = i;
        while (i < n && i - start < 255) {
            size_t rr = runAt(i);
            if (rr >= 3) break;
            i += std::min(rr, 255 - (i - start));
        }
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(i - start));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                   bytes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
}

std::vector<uint8_t> encodeDocument(const DocumentPlan& plan, const std::string& what) {
    if (plan.depth != 8 && plan.depth != 24) fail(what, "depth " + std::to_string(plan.depth) + " (8 or 24)");
    if (plan.canvasWidth > kMaxCanvas || plan.canvasHeight > kMaxCanvas)
        fail(what, "canvas " + std::to_string(plan.canvasWidth) + "x" + std::to_string(plan.canvasHeight) +
                       " is larger than 65535x65535");
    if (plan.layers.size() > static_cast<size_t>(kMaxLayers))
        fail(what, std::to_string(plan.layers.size()) + " layers, more than " + std::to_string(kMaxLayers));
    for (size_t i = 0; i < plan.layers.size(); ++i)
        checkLayer(plan, plan.layers[i], what + ": layer " + std::to_string(i));

    std::vector<uint8_t> out(kHeaderBytes + kSignatureBytes, 0);
    std::memcpy(out.data() + kHeaderBytes, kSignature, kSignatureBytes);
    put16(out, 520, plan.canvasWidth);
    put16(out, 522, plan.canvasHeight);
    put16(out, 524, static_cast<uint32_t>(plan.depth));
    put32(out, 528, static_cast<uint32_t>(plan.layers.size()));
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        const LayerPlan& l = plan.layers[i];
        const size_t dataOffset = out.size();
        appendPixelBlock(out, l);
        size_t maskOffset = 0;
        if (l.mask) {
            maskOffset = out.size();
            appendMaskBlock(out, l);
        }
        if (!fitsOffset(out.size()))
            fail(what, "is larger than the 4 GiB that 32-bit block offsets can reach");
        put32(out, kLocatorsAt + 16 * i, static_cast<uint32_t>(dataOffset));
        put32(out, kLocatorsAt + 16 * i + 8, static_cast<uint32_t>(maskOffset));
        const size_t rec = kRecordsAt + kRecordBytes * i;
        put32(out, rec + 8, static_cast<uint32_t>(l.left));
        put32(out, rec + 12,
              static_cast<uint32_t>(static_cast<int64_t>(plan.canvasHeight) - l.top - l.height));
        std::string name = utf8ToLatin1(l.name);
        std::replace(name.begin(), name.end(), '\0', '?');
        std::memcpy(out.data() + rec + 16, name.data(), name.size());
        put32(out, rec + 276, l.property);
        put32(out, rec + 288, static_cast<uint32_t>(l.opacityPercent));
    }
    return out;
}

void writeDocument(const DocumentPlan& plan, const std::filesystem::path& path) {
    auto bytes = encodeDocument(plan, path.string());
    writeFileAtomically(path, bytes);
}

}  // namespace qvl
