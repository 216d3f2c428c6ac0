// Fuzz target: the host library over a document in memory, as the tool, the
// thumbnailer and the viewers use it: Source, Document (layers visited in an
// order the input chooses, readLayer), LayerRows, and Flattener through both
// into() and rows(), with and without a background, at full and reduced
// size. Every job has its own Budget with a thumbnailer's limits.
//
// Input layout: a document, then kControlBytes bytes (all zero: visit every
// layer forward reading each whole, walk layer 0's rows, flatten at full
// size on a transparent background):
//   c[0]       bits 0-1 the order of layer visits: forward, backward, forward
//              twice, the script c[8..11]; bit 2 describe only (no
//              readLayer); bit 3 no LayerRows walk; bit 4 a background of
//              colour c[16..18]; bit 5 only the layers of mask c[12..15]
//   c[1]       the layer LayerRows walks (modulo the layer count)
//   c[2]       the output size: bits 0-1 full, reduced to c[4..7], fitted
//              within c[4..7], full and then reduced; bit 2 the size c[4..7]
//              as it is (0, beyond the canvas) instead of 1 + v % side
//   c[3]       bytes of padding after each into() row (0..15)
//   c[4..5]    output width, c[6..7] output height
//   c[8..11]   layer indices of a scripted visit order
//   c[12..15]  a mask of layers to flatten (bit i: layer i)
//   c[16..18]  the background colour
//   c[19]      bit 0: a gray picture in its own channels (gray + alpha or
//              gray, which every gray picture is made in too) by rows()
//              instead of into()
//
// qvl::Error (and std::bad_alloc) is how the library refuses; anything else
// is a finding: a crash, a sanitizer report, another exception type, an
// allocation beyond -malloc_limit_mb, or a broken promise of the library:
//  - a Source's bytesRead() within the file's size plus kReaderBytes per
//    reader opened and kBeginBytes per layer begun;
//  - a job's peakReserved() within kDecodeFactor x the file's size plus the
//    picture asked for plus kReserveSlack;
//  - the same layer described the same way on every visit; a LayerPixels
//    of exactly width x height bytes per plane;
//  - the same picture from into() and from rows(), or a qvl::Error from both;
//    at full size, within 1 of a composite computed here from the layers'
//    rows (canvases of up to kReferencePixels); reduced after a full-size
//    picture (c[2] & 3 == 3), exactly the box average of the full-size one;
//    rows handed out top-down once each, of width x 4 bytes; into() writes
//    nothing into the padding after its rows; progress never goes back or
//    beyond its total.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/HostFuzzSupport.h"
#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"

namespace {

using hostfuzz::Input;
constexpr size_t kControlBytes = 20;
// Rows one LayerRows walk takes at most: a layer may claim millions of rows
// of one byte each, and every input should run in milliseconds.
constexpr int32_t kWalkRows = 4096;
// The largest reduced side the harness asks for when it reduces the size it
// is given, as thumbnailers and previews do.
constexpr uint32_t kReducedSide = 1024;
constexpr uint8_t kPadding = 0xC3;

// Bytes read through a Source during one job, against what the job may read.
struct ReadCheck {
    const qvl::Source& source;
    uint64_t start;
    explicit ReadCheck(const qvl::Source& s) : source(s), start(s.bytesRead()) {}
    void check(uint64_t readers, uint64_t begins, const char* job) const {
        const uint64_t read = source.bytesRead() - start;
        const uint64_t allowed =
            source.size() + readers * hostfuzz::kReaderBytes + begins * hostfuzz::kBeginBytes;
        FUZZ_CHECK(read <= allowed,
                   "%s read %llu bytes of a %llu-byte file with %llu readers, %llu layers begun", job,
                   (unsigned long long)read, (unsigned long long)source.size(), (unsigned long long)readers,
                   (unsigned long long)begins);
    }
};

void checkReserved(const qvl::Budget& budget, uint64_t picture, const char* job) {
    const uint64_t allowed = qvl::kDecodeFactor * budget.fileSize() + picture + hostfuzz::kReserveSlack;
    FUZZ_CHECK(budget.peakReserved() <= allowed,
               "%s reserved %llu bytes at its peak for a %llu-byte file and a %llu-byte picture", job,
               (unsigned long long)budget.peakReserved(), (unsigned long long)budget.fileSize(),
               (unsigned long long)picture);
    FUZZ_CHECK(budget.reserved() == 0, "%s left %llu bytes reserved", job,
               (unsigned long long)budget.reserved());
}

bool sameDesc(const qvl::LayerDesc& a, const qvl::LayerDesc& b) {
    const qvl::LayerStorage &s = a.storage, &t = b.storage;
    return a.index == b.index && a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom && a.planeCount == b.planeCount && a.hasMask == b.hasMask &&
           a.planeRowBytes == b.planeRowBytes && a.property == b.property && a.opacity == b.opacity &&
           a.name == b.name && s.dataOffset == t.dataOffset && s.maskOffset == t.maskOffset &&
           s.bitCount == t.bitCount && s.width == t.width && s.height == t.height && s.rowsSize == t.rowsSize;
}

// Reads every byte of a span, so that AddressSanitizer sees each one.
uint32_t touch(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (uint8_t b : bytes) sum = sum * 31 + b;
    return sum;
}

// Progress reports: work done never goes back, never passes its total, and
// the total stays the same.
struct ProgressCheck {
    uint64_t last = 0, total = 0;
    bool seen = false;
    qvl::WorkProgress callback() {
        return [this](uint64_t done, uint64_t all) {
            FUZZ_CHECK(!seen || all == total, "progress total changed from %llu to %llu",
                       (unsigned long long)total, (unsigned long long)all);
            FUZZ_CHECK(done >= last && done <= all, "progress %llu after %llu of %llu",
                       (unsigned long long)done, (unsigned long long)last, (unsigned long long)all);
            seen = true;
            last = done;
            total = all;
        };
    }
};

// The layers visited, in the order c[0] and c[8..11] choose.
std::vector<int> visitOrder(const Input& in, int count) {
    std::vector<int> order;
    switch (in.c[0] & 3) {
        case 0:
            for (int i = 0; i < count; ++i) order.push_back(i);
            break;
        case 1:
            for (int i = count - 1; i >= 0; --i) order.push_back(i);
            break;
        case 2:
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < count; ++i) order.push_back(i);
            break;
        default:
            if (count > 0)
                for (int k = 0; k < 8; ++k) order.push_back(in.c[8 + k % 4] % count);
            break;
    }
    return order;
}

// Job: one Document, layers visited and read in the chosen order.
void documentJob(const Input& in, const qvl::Source& source) {
    qvl::Budget budget(hostfuzz::thumbnailerLimits(), source.size(), source.name());
    const ReadCheck reads(source);
    uint64_t readers = 1, begins = 0;
    {
        qvl::StreamPtr stream = source.open();
        std::unique_ptr<qvl::Document> doc;
        try {
            doc = std::make_unique<qvl::Document>(hostfuzz::module(), *stream);
        } catch (const qvl::Error&) {
            reads.check(readers, begins, "a refused Document");
            return;
        }
        const qvl::ImageDesc image = doc->image();
        FUZZ_CHECK(image.layerCount >= 0 && image.layerCount <= 32, "%d layers", image.layerCount);
        std::map<int, qvl::LayerDesc> seen;
        const bool readRows = (in.c[0] & 4) == 0;
        for (int index : visitOrder(in, image.layerCount)) {
            // Each visit may start a fresh reader (a layer before the current
            // one) and begins the layer, and so may readLayer.
            readers += readRows ? 2 : 1;
            begins += readRows ? 2 : 1;
            try {
                const qvl::LayerDesc desc = doc->beginLayer(index);
                FUZZ_CHECK(desc.index == index, "layer %d described as %d", index, desc.index);
                // Only a layer stored with a negative height (no picture shows
                // it) comes with its top below its bottom.
                FUZZ_CHECK(desc.width() >= 0 &&
                               (desc.height() >= 0 || desc.storage.form == qvl::LayerForm::NegativeHeight),
                           "layer %d of %d x %d", index, desc.width(), desc.height());
                if (auto it = seen.find(index); it != seen.end())
                    FUZZ_CHECK(sameDesc(it->second, desc), "layer %d described differently on another visit",
                               index);
                seen.emplace(index, desc);
                if (!readRows) continue;
                const qvl::LayerPixels px = doc->readLayer(index, budget);
                FUZZ_CHECK(sameDesc(px.info, desc), "readLayer(%d) describes the layer differently", index);
                FUZZ_CHECK(px.info.content() == qvl::LayerContent::Pixels,
                           "readLayer(%d) read a layer of no pixels", index);
                FUZZ_CHECK(px.memory.bytes() >= px.info.decodedSize(), "layer %d holds more than it reserved",
                           index);
                const int32_t h = px.info.height();
                std::vector<uint8_t> row(size_t(px.info.width()) * 4);
                for (int32_t y : {0, h / 2, h - 1}) {
                    for (int p = 0; p < px.info.planeCount; ++p) touch(px.row(p, y));
                    px.interleavedRow(
                        y, std::span<uint8_t>(row.data(), size_t(px.info.width()) * size_t(px.channels())));
                    px.rgbaRow(y, row);
                }
            } catch (const qvl::Error&) {
            } catch (const std::bad_alloc&) {
            }
        }
    }
    reads.check(readers, begins, "a Document");
    checkReserved(budget, 0, "a Document");
}

// Job: one layer's rows through LayerRows, bottom row first.
void layerRowsJob(const Input& in, const qvl::Source& source, int layerCount) {
    if (layerCount <= 0) return;
    qvl::Budget budget(hostfuzz::thumbnailerLimits(), source.size(), source.name());
    const ReadCheck reads(source);
    const int index = in.c[1] % layerCount;
    try {
        qvl::LayerRows rows(hostfuzz::module(), source, index, budget);
        const qvl::LayerDesc& d = rows.desc();
        FUZZ_CHECK(rows.rowsLeft() == d.height(), "LayerRows of layer %d begins with %d of %d rows", index,
                   rows.rowsLeft(), d.height());
        for (int32_t n = 0; n < kWalkRows && rows.rowsLeft() > 0; ++n) {
            const int32_t left = rows.rowsLeft();
            std::span<const uint8_t* const> planes = rows.next();
            FUZZ_CHECK(planes.size() == size_t(d.planeCount), "a row of %zu planes, not %d", planes.size(),
                       d.planeCount);
            FUZZ_CHECK(rows.rowsLeft() == left - 1, "a row taken leaves %d of %d", rows.rowsLeft(), left);
            for (const uint8_t* p : planes) touch(std::span<const uint8_t>(p, size_t(d.width())));
        }
    } catch (const qvl::Error&) {
    } catch (const std::bad_alloc&) {
    }
    reads.check(1, 1, "LayerRows");
    checkReserved(budget, 0, "LayerRows");
}

// One picture: its size, and its rows as one block of width x channels
// bytes each (RGBA unless the options ask for fewer).
struct Picture {
    bool made = false;
    uint32_t width = 0, height = 0;
    uint32_t canvasWidth = 0, canvasHeight = 0;
    std::vector<int> layers;  // the contributing layers
    int fewest = 4;           // the fewest channels it can be made in
    std::vector<uint8_t> rgba;
    bool reduced() const { return width != canvasWidth || height != canvasHeight; }
};

// Job: a Flattener and one way of making its picture. Returns what was
// made, or nothing when the library refused.
Picture flattenJob(const Input& in, const qvl::Source& source, const qvl::FlattenOptions& options,
                   bool viaRows) {
    Picture out;
    qvl::Budget budget(hostfuzz::thumbnailerLimits(), source.size(), source.name());
    const ReadCheck reads(source);
    uint64_t readers = 1, begins = 32, picture = 0;
    try {
        qvl::Flattener flat(hostfuzz::module(), source, budget, options);
        const uint32_t w = flat.width(), h = flat.height();
        FUZZ_CHECK(w >= 1 && h >= 1 && w <= flat.image().width && h <= flat.image().height,
                   "a picture of %u x %u of a canvas of %u x %u", w, h, flat.image().width,
                   flat.image().height);
        const size_t contributing = flat.contributing().size();
        readers += contributing;
        begins += contributing;
        const uint64_t rowBytes = uint64_t{w} * static_cast<uint64_t>(options.channels);
        picture = rowBytes * h;
        // A caller that holds the whole picture reserves it first, as the
        // loader does; one that takes rows (the tool writing a PNG) holds a
        // row at a time, and this copy is the harness's own.
        qvl::Reservation memory;
        if (!viaRows) memory = budget.reserve(picture, "the picture");
        ProgressCheck progress;
        if (viaRows) {
            out.rgba.resize(size_t(picture));
            uint32_t next = 0;
            flat.rows(
                [&](uint32_t y, std::span<const uint8_t> row) {
                    FUZZ_CHECK(y == next && y < h, "row %u handed out when row %u was next of %u", y, next,
                               h);
                    FUZZ_CHECK(row.size() == rowBytes, "row %u of %zu bytes, not %llu", y, row.size(),
                               (unsigned long long)rowBytes);
                    std::memcpy(out.rgba.data() + size_t(y) * size_t(rowBytes), row.data(), row.size());
                    ++next;
                },
                progress.callback());
            FUZZ_CHECK(next == h, "rows() handed out %u of %u rows", next, h);
        } else {
            const size_t stride = size_t(rowBytes) + in.c[3] % 16;
            // Exactly the rows, so that AddressSanitizer sees a byte beyond them.
            auto* block = static_cast<uint8_t*>(std::malloc(stride * h));
            if (block == nullptr) throw std::bad_alloc();
            std::unique_ptr<uint8_t, decltype(&std::free)> owner(block, &std::free);
            std::memset(block, kPadding, stride * h);
            flat.into(block, stride, progress.callback());
            out.rgba.resize(size_t(picture));
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = block + size_t(y) * stride;
                std::memcpy(out.rgba.data() + size_t(y) * size_t(rowBytes), row, size_t(rowBytes));
                for (size_t k = size_t(rowBytes); k < stride; ++k)
                    FUZZ_CHECK(row[k] == kPadding, "into() wrote into the padding of row %u", y);
            }
        }
        out.made = true;
        out.width = w;
        out.height = h;
        out.canvasWidth = flat.image().width;
        out.canvasHeight = flat.image().height;
        out.layers = flat.contributing();
        out.fewest = flat.description().renderChannels();
    } catch (const qvl::Error&) {
    } catch (const std::bad_alloc&) {
    }
    reads.check(readers, begins, viaRows ? "Flattener::rows" : "Flattener::into");
    checkReserved(budget, picture, viaRows ? "Flattener::rows" : "Flattener::into");
    return out;
}

// The composite written from what the flattening promises, independent of
// it: the contributing layers' rows as readLayer gives them, in index order
// over the background (or nothing), coverage = opacity x mask, straight
// "over" in double precision, clipped to the canvas; for canvases of at
// most kReferencePixels. Nothing when a layer cannot be read.
constexpr uint64_t kReferencePixels = uint64_t{1} << 16;

std::optional<std::vector<uint8_t>> referencePicture(const qvl::Source& source, const Picture& flat,
                                                     const std::optional<qvl::Rgb>& background) {
    const size_t W = flat.canvasWidth, H = flat.canvasHeight;
    if (uint64_t{W} * H > kReferencePixels) return std::nullopt;
    std::vector<double> acc(W * H * 4, 0.0);
    if (background)
        for (size_t p = 0; p < W * H; ++p) {
            acc[4 * p + 0] = background->r;
            acc[4 * p + 1] = background->g;
            acc[4 * p + 2] = background->b;
            acc[4 * p + 3] = 1.0;
        }
    qvl::Budget budget(hostfuzz::thumbnailerLimits(), source.size(), source.name());
    try {
        qvl::StreamPtr stream = source.open();
        qvl::Document doc(hostfuzz::module(), *stream);
        for (int index : flat.layers) {
            const qvl::LayerPixels px = doc.readLayer(index, budget);
            const qvl::LayerDesc& d = px.info;
            const double opacity = d.clampedOpacity() / 255.0;
            const bool gray = d.colourPlanes() == 1;
            for (int32_t y = 0; y < d.height(); ++y) {
                const int64_t cy = int64_t{d.top} + y;
                if (cy < 0 || cy >= int64_t(H)) continue;
                for (int32_t x = 0; x < d.width(); ++x) {
                    const int64_t cx = int64_t{d.left} + x;
                    if (cx < 0 || cx >= int64_t(W)) continue;
                    const double a = opacity * (d.hasMask ? px.maskRow(y)[size_t(x)] / 255.0 : 1.0);
                    if (a <= 0) continue;
                    double* p = &acc[4 * (size_t(cy) * W + size_t(cx))];
                    const double under = p[3] * (1 - a), outA = a + under;
                    for (int c = 0; c < 3; ++c)
                        p[c] = (px.row(gray ? 0 : c, y)[size_t(x)] * a + p[c] * under) / outA;
                    p[3] = outA;
                }
            }
        }
    } catch (const qvl::Error&) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(W * H * 4);
    for (size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<uint8_t>(std::lround(k % 4 == 3 ? acc[k] * 255.0 : acc[k]));
    return out;
}

// A full-size picture reduced to width x height as the reduction is
// described: output pixel (X, Y) is the box of canvas columns
// floor(X*C/W) .. floor((X+1)*C/W) and rows likewise, alpha the rounded mean
// of its alphas, colour the rounded alpha-weighted mean (0 where no alpha),
// halves rounded up.
std::vector<uint8_t> boxReduced(const Picture& full, uint32_t width, uint32_t height) {
    const uint64_t C = full.width, R = full.height;
    std::vector<uint8_t> out(size_t(width) * height * 4);
    for (uint64_t Y = 0; Y < height; ++Y)
        for (uint64_t X = 0; X < width; ++X) {
            uint64_t n = 0, sa = 0, sc[3] = {0, 0, 0};
            for (uint64_t y = Y * R / height; y < (Y + 1) * R / height; ++y)
                for (uint64_t x = X * C / width; x < (X + 1) * C / width; ++x) {
                    const uint8_t* p = &full.rgba[size_t(4 * (y * C + x))];
                    ++n;
                    sa += p[3];
                    for (int c = 0; c < 3; ++c) sc[c] += uint64_t{p[c]} * p[3];
                }
            uint8_t* q = &out[size_t(4 * (Y * width + X))];
            for (int c = 0; c < 3; ++c) q[c] = sa == 0 ? 0 : uint8_t((2 * sc[c] + sa) / (2 * sa));
            q[3] = uint8_t((2 * sa + n) / (2 * n));
        }
    return out;
}

// The first byte where two pictures of one size differ by more than
// `tolerance`, or SIZE_MAX.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return i;
    return SIZE_MAX;
}

void checkSame(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width, int tolerance,
               const char* what) {
    const size_t i = firstDifference(a, b, tolerance);
    const size_t rowBytes = size_t(width) * 4;
    FUZZ_CHECK(i == SIZE_MAX, "%s differ at row %zu, column %zu, byte %zu: %02x and %02x", what, i / rowBytes,
               i % rowBytes / 4, i % 4, a[i], b[i]);
}

// The picture made both ways, which must agree, and at full size agree
// with the reference composite within 1 (the flattening rounds from
// single precision).
Picture flattenBothWays(const Input& in, const qvl::Source& source, const qvl::FlattenOptions& options) {
    Picture a = flattenJob(in, source, options, false);
    const Picture b = flattenJob(in, source, options, true);
    FUZZ_CHECK(a.made == b.made, "into() %s, rows() %s", a.made ? "made a picture" : "refused",
               b.made ? "made a picture" : "refused");
    if (!a.made) return a;
    FUZZ_CHECK(a.width == b.width && a.height == b.height, "into() made %u x %u, rows() %u x %u", a.width,
               a.height, b.width, b.height);
    checkSame(a.rgba, b.rgba, a.width, 0, "into() and rows()");
    if (a.fewest != 4) {
        // A gray picture in its own channels: the RGBA picture's red (and
        // alpha), byte for byte.
        qvl::FlattenOptions fewer = options;
        fewer.channels = a.fewest;
        const Picture g = flattenJob(in, source, fewer, (in.c[19] & 1) != 0);
        FUZZ_CHECK(g.made, "the picture in %d channels was refused", a.fewest);
        const size_t n = static_cast<size_t>(a.fewest);
        FUZZ_CHECK(g.rgba.size() == a.rgba.size() / 4 * n, "%zu bytes in %zu channels", g.rgba.size(), n);
        for (size_t i = 0; i < a.rgba.size() / 4; ++i)
            FUZZ_CHECK(g.rgba[n * i] == a.rgba[4 * i] && (n == 1 || g.rgba[n * i + 1] == a.rgba[4 * i + 3]) &&
                           (n == 2 || a.rgba[4 * i + 3] == 255),
                       "pixel %zu in %zu channels is not the RGBA picture's", i, n);
    }
    if (!a.reduced())
        if (const auto reference = referencePicture(source, a, options.background))
            checkSame(a.rgba, *reference, a.width, 1, "the picture and the reference composite");
    return a;
}

uint32_t sideOf(uint16_t v, uint32_t canvasSide, bool asGiven) {
    if (asGiven) return v;
    const uint32_t most = std::min(canvasSide, kReducedSide);
    return most == 0 ? v : 1 + v % most;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostfuzz::module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input in(data, size, kControlBytes);
    const qvl::Source source = qvl::Source::memory(in.file, "fuzz input");

    // The canvas and the layer count, as a host learns them first.
    qvl::ImageDesc image;
    try {
        qvl::StreamPtr stream = source.open();
        image = qvl::Document(hostfuzz::module(), *stream).image();
    } catch (const qvl::Error&) {
    }

    documentJob(in, source);
    if ((in.c[0] & 8) == 0) layerRowsJob(in, source, image.layerCount);

    qvl::FlattenOptions options;
    if (in.c[0] & 16) options.background = qvl::Rgb{in.c[16], in.c[17], in.c[18]};
    if (in.c[0] & 32) {
        std::vector<int> layers;
        for (int i = 0; i < image.layerCount; ++i)
            if (in.c[12 + i / 8] >> (i % 8) & 1) layers.push_back(i);
        options.layers = layers;
    }
    const unsigned sizes = in.c[2] & 3;
    Picture full;
    if (sizes == 0 || sizes == 3) full = flattenBothWays(in, source, options);
    if (sizes != 0) {
        const bool asGiven = (in.c[2] & 4) != 0;
        options.width = sideOf(in.le16(4), image.width, asGiven);
        options.height = sideOf(in.le16(6), image.height, asGiven);
        options.fit = sizes == 2;
        const Picture reduced = flattenBothWays(in, source, options);
        // The reduced picture is the box average of the full-size one, exactly.
        if (full.made && reduced.made && reduced.reduced())
            checkSame(reduced.rgba, boxReduced(full, reduced.width, reduced.height), reduced.width, 0,
                      "the reduced picture and the full-size one reduced");
    }
    return 0;
}
