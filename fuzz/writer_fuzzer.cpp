// Fuzz target: DocumentWriter on a plan the input describes, and the
// document it writes read back through the module (loaded with dlopen, as
// the hosts load it) and the host's Document. Whatever the writer accepts,
// every reader must take: the canvas, every accepted layer's bounds, record,
// pixels and mask come back as written; what it refuses it refuses before
// anything of the layer is written, with a qvl::Error, and as
// checkLayerHead() says it will.
//
// Input layout: kHeadBytes bytes, then kLayerBytes per layer (as many as
// the input holds, at most 33: one more than a document holds), then the
// bytes that names are taken from.
//   h[0..1]  canvas width, h[2..3] canvas height (0 to 65535)
//   h[4]     bit 0 an 8-bit document (else 24-bit); bits 1-2 the mask
//            memory before coded mask rows go to a temporary file (the
//            default 16 MiB, none, 4 KiB, 64 KiB); bit 3 into a temporary
//            file (else into memory); bits 4-7 a seed for the pixels
//   per layer, r[0..19]:
//   r[0]     bits 0-1 the bit count: 24, 8, (r[0] >> 2) as it is, 24
//   r[1]     bits 0-1 the mask: none, stored, stored unless opaque, none;
//            bits 2-3 its bytes: opaque, runs, noise, opaque but the last;
//            bit 4 left and top from r[2] and r[6] as signed bytes (else
//            r[2..5] and r[6..9] as 32-bit values); bits 5-7 added to the
//            name's length
//   r[2..9]  left, top
//   r[10..11] width, r[12..13] height, each a signed 16-bit value
//   r[14]    opacity percent + 10 (so -10 to 245)
//   r[15..18] property
//   r[19]    the name's length (with r[1] >> 5, up to 262 bytes), its bytes
//            taken in turn from the end of the input (any bytes: invalid
//            UTF-8, zero bytes, characters beyond Latin-1)
//
// A finding is a crash, a sanitizer report, a leak, an exception other than
// qvl::Error (std::bad_alloc included: plans stay within kMaxPlanBytes), an
// allocation beyond -malloc_limit_mb, or a broken promise:
//  - beginLayer() refuses exactly the heads that checkLayerHead() refuses
//    (the layer count aside), and a refusal leaves the writer able to go on;
//  - the document opens; its canvas, depth and layer count are the plan's;
//  - each layer's bounds are left, top, left + width, top + height; its
//    planes 3 (24-bit) or 1 (8-bit) and a mask exactly when endLayer() said
//    it stored one; its opacity the percent given, its property the one
//    given, its name the Latin-1 of storedName() read back as UTF-8;
//  - every pixel and mask byte as written;
//  - the writer's budget has nothing reserved once the document is finished.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/HostFuzzSupport.h"
#include "host/base/Error.h"
#include "host/base/Text.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"
#include "host/write/Writer.h"

namespace {

constexpr size_t kHeadBytes = 5;
constexpr size_t kLayerBytes = 20;
constexpr size_t kMaxPlanLayers = 33;
// The pixel and mask bytes of one plan at most: layers beyond it are left
// out (their heads still go through checkLayerHead), so that every input
// runs in milliseconds.
constexpr uint64_t kMaxPlanBytes = uint64_t{8} << 20;
constexpr uint64_t kMaskMemories[] = {qvl::kDefaultMaskMemory, 0, uint64_t{4} << 10, uint64_t{64} << 10};

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int16_t le16s(const uint8_t* p) { return static_cast<int16_t>(uint16_t(p[0] | p[1] << 8)); }

// A layer as the harness wrote it.
struct Written {
    qvl::LayerHead head;
    std::vector<uint8_t> pixels;  // top-down, width x (3 or 1) bytes a row
    std::vector<uint8_t> mask;    // top-down, width bytes a row, when it has mask rows
    bool storedMask = false;
};

// Pixel bytes that show swapped channels, flipped rows and shifted pixels.
uint8_t pixel(uint32_t seed, size_t layer, size_t at) {
    uint32_t h = uint32_t(at) * 2654435761u ^ (uint32_t(layer) * 40503u + seed);
    h ^= h >> 15;
    return static_cast<uint8_t>(h * 2246822519u >> 24);
}

uint8_t maskByte(int kind, size_t at, size_t count, uint32_t seed) {
    switch (kind) {
        case 0:
            return 255;
        case 1:
            return static_cast<uint8_t>(at / 7 % 3 == 0 ? 0 : at / 5 % 2 == 0 ? 128 : 255);
        case 2:
            return pixel(seed, 99, at);
        default:
            return at + 1 == count ? 254 : 255;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeadBytes) return 0;
    const uint8_t* h = data;
    const uint32_t canvasWidth = uint32_t(h[0] | h[1] << 8), canvasHeight = uint32_t(h[2] | h[3] << 8);
    const int depth = (h[4] & 1) != 0 ? 8 : 24;
    const uint64_t maskMemory = kMaskMemories[(h[4] >> 1) & 3];
    const bool toFile = (h[4] & 8) != 0;
    const uint32_t seed = h[4] >> 4;
    const size_t layerCount = std::min(kMaxPlanLayers, (size_t{size} - kHeadBytes) / kLayerBytes);
    const uint8_t* names = data + kHeadBytes + layerCount * kLayerBytes;
    const size_t nameBytes = size - kHeadBytes - layerCount * kLayerBytes;
    size_t nameAt = 0;

    std::vector<uint8_t> bytes;
    std::vector<Written> written;
    qvl::Budget budget(qvl::Limits{}, 0, "writer");
    std::FILE* file = toFile ? std::tmpfile() : nullptr;
    FUZZ_CHECK(!toFile || file != nullptr, "cannot make a temporary file");
    try {
        std::optional<qvl::DocumentWriter> writer;
        if (toFile)
            writer.emplace(file, "fuzz.qvl", canvasWidth, canvasHeight, depth, &budget, maskMemory);
        else
            writer.emplace(bytes, "fuzz.qvl", canvasWidth, canvasHeight, depth, &budget, maskMemory);
        uint64_t planBytes = 0;
        for (size_t i = 0; i < layerCount; ++i) {
            const uint8_t* r = data + kHeadBytes + i * kLayerBytes;
            Written w;
            qvl::LayerHead& head = w.head;
            const int bits = r[0] & 3;
            head.bitCount = bits == 1 ? 8 : bits == 2 ? r[0] >> 2 : 24;
            const bool small = (r[1] & 16) != 0;
            head.left = small ? static_cast<int8_t>(r[2]) : static_cast<int32_t>(le32(r + 2));
            head.top = small ? static_cast<int8_t>(r[6]) : static_cast<int32_t>(le32(r + 6));
            head.width = le16s(r + 10);
            head.height = le16s(r + 12);
            head.opacityPercent = int(r[14]) - 10;
            head.property = le32(r + 15);
            const size_t nameLength = size_t{r[19]} + (r[1] >> 5);
            for (size_t k = 0; k < nameLength && nameBytes > 0; ++k)
                head.name += static_cast<char>(names[nameAt++ % nameBytes]);
            const int maskChoice = r[1] & 3;
            const qvl::LayerMask mask = maskChoice == 1   ? qvl::LayerMask::Stored
                                        : maskChoice == 2 ? qvl::LayerMask::UnlessOpaque
                                                          : qvl::LayerMask::None;
            const int maskKind = (r[1] >> 2) & 3;

            bool headTaken = true;
            try {
                qvl::checkLayerHead(head, canvasHeight, "fuzz.qvl");
            } catch (const qvl::Error&) {
                headTaken = false;
            }
            const bool countTaken = written.size() < size_t{qvl::kMaxLayers};
            if (headTaken) {
                // What the layer's rows come to: left out beyond the plan's bytes.
                const uint64_t n = uint64_t(head.width) * uint64_t(head.height);
                const uint64_t layerBytes =
                    n * (head.bitCount == 24 ? 3 : 1) + (mask != qvl::LayerMask::None ? n : 0);
                if (planBytes + layerBytes > kMaxPlanBytes) continue;
                planBytes += layerBytes;
            }
            bool begun = true;
            try {
                writer->beginLayer(head, mask);
            } catch (const qvl::Error&) {
                begun = false;
            }
            FUZZ_CHECK(begun == (headTaken && countTaken),
                       "layer %zu: beginLayer %s a head that checkLayerHead %s (%d layers before it)", i,
                       begun ? "took" : "refused", headTaken ? "takes" : "refuses", int(written.size()));
            if (!begun) continue;

            const size_t width = size_t(head.width), height = size_t(head.height);
            const size_t bpp = head.bitCount == 24 ? 3 : 1;
            w.pixels.resize(width * height * bpp);
            for (size_t k = 0; k < w.pixels.size(); ++k) w.pixels[k] = pixel(seed, i, k);
            if (mask != qvl::LayerMask::None) {
                w.mask.resize(width * height);
                for (size_t k = 0; k < w.mask.size(); ++k)
                    w.mask[k] = maskByte(maskKind, k, w.mask.size(), seed);
            }
            for (size_t y = 0; y < height; ++y)
                writer->writeRow({w.pixels.data() + y * width * bpp, width * bpp},
                                 w.mask.empty() ? std::span<const uint8_t>()
                                                : std::span<const uint8_t>(w.mask.data() + y * width, width));
            w.storedMask = writer->endLayer();
            const bool opaque = std::all_of(w.mask.begin(), w.mask.end(), [](uint8_t m) { return m == 255; });
            FUZZ_CHECK(w.storedMask == (mask == qvl::LayerMask::Stored ||
                                        (mask == qvl::LayerMask::UnlessOpaque && !opaque)),
                       "layer %zu: a mask %s", i, w.storedMask ? "stored" : "left out");
            written.push_back(std::move(w));
        }
        writer->finish();
    } catch (const qvl::Error& e) {
        // Only what the plan cannot hold, before any of it was read back.
        if (file != nullptr) std::fclose(file);
        FUZZ_CHECK(false, "the writer failed on a plan it took layer by layer: %s", e.what());
    }
    FUZZ_CHECK(budget.reserved() == 0, "%llu bytes still reserved after finish()",
               static_cast<unsigned long long>(budget.reserved()));
    if (file != nullptr) {
        FUZZ_CHECK(std::fflush(file) == 0 && std::fseek(file, 0, SEEK_END) == 0, "cannot read the file back");
        const long end = std::ftell(file);
        bytes.resize(static_cast<size_t>(end));
        std::rewind(file);
        FUZZ_CHECK(std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size(),
                   "cannot read the file back");
        std::fclose(file);
    }

    try {
        qvl::MemoryStream stream(bytes, "fuzz.qvl");
        qvl::Document doc(hostfuzz::module(), stream);
        const qvl::ImageDesc& image = doc.image();
        FUZZ_CHECK(image.width == canvasWidth && image.height == canvasHeight, "canvas %ux%u read as %ux%u",
                   canvasWidth, canvasHeight, image.width, image.height);
        FUZZ_CHECK(image.depth() == depth, "depth %d read as %d", depth, image.depth());
        FUZZ_CHECK(doc.layerCount() == int(written.size()), "%zu layers read as %d", written.size(),
                   doc.layerCount());
        for (size_t i = 0; i < written.size(); ++i) {
            const Written& w = written[i];
            const qvl::LayerHead& head = w.head;
            qvl::Budget readBudget(qvl::Limits{}, bytes.size(), "fuzz.qvl");
            const qvl::LayerPixels got = doc.readLayer(int(i), readBudget);
            const qvl::LayerDesc& d = got.info;
            FUZZ_CHECK(d.left == head.left && d.top == head.top &&
                           int64_t{d.right} == int64_t{head.left} + head.width &&
                           int64_t{d.bottom} == int64_t{head.top} + head.height,
                       "layer %zu at %d,%d (%dx%d) read as %d,%d to %d,%d", i, head.left, head.top,
                       head.width, head.height, d.left, d.top, d.right, d.bottom);
            FUZZ_CHECK(d.colourPlanes() == (head.bitCount == 24 ? 3 : 1), "layer %zu: %d colour planes", i,
                       d.colourPlanes());
            FUZZ_CHECK(d.hasMask == w.storedMask, "layer %zu: mask %d read as %d", i, int(w.storedMask),
                       int(d.hasMask));
            FUZZ_CHECK(d.opacityPercent() == head.opacityPercent, "layer %zu: opacity %d%% read as %lld%%", i,
                       head.opacityPercent, static_cast<long long>(d.opacityPercent()));
            FUZZ_CHECK(d.property == head.property, "layer %zu: property %08x read as %08x", i, head.property,
                       d.property);
            FUZZ_CHECK(d.name == qvl::latin1ToUtf8(qvl::storedName(head.name)),
                       "layer %zu: name read as '%s'", i, d.name.c_str());
            const size_t width = size_t(head.width), bpp = head.bitCount == 24 ? 3 : 1;
            for (int32_t y = 0; y < head.height; ++y) {
                const uint8_t* row = w.pixels.data() + size_t(y) * width * bpp;
                for (size_t c = 0; c < bpp; ++c) {
                    const std::span<const uint8_t> plane = got.row(int(c), y);
                    for (size_t x = 0; x < width; ++x)
                        FUZZ_CHECK(plane[x] == row[x * bpp + c], "layer %zu: row %d, pixel %zu, channel %zu",
                                   i, y, x, c);
                }
                if (w.storedMask)
                    FUZZ_CHECK(
                        std::memcmp(got.maskRow(y).data(), w.mask.data() + size_t(y) * width, width) == 0,
                        "layer %zu: mask row %d", i, y);
            }
        }
    } catch (const qvl::Error& e) {
        FUZZ_CHECK(false, "a document the writer took is refused: %s", e.what());
    }
    return 0;
}
