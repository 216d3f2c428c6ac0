// Fuzz target: a whole walk of a document through the module's exports, in
// a call sequence that the input chooses.
//
// Input layout: a document, then kControlBytes bytes that choose what the
// host does with it (all zero: open it and read every layer whole):
//   c[0]      mode and variant handed to GetPlugStruct
//   c[1..3]   where the stream ends: c[1] % 4 is 0 or 1 for the whole input,
//             2 for N bytes fewer from the start, 3 for N bytes fewer after
//             recognition, with N = c[2] | c[3] << 8
//   c[4..6]   a byte that changes after recognition: c[4] is XORed into the
//             byte at (c[5] | c[6] << 8) % 10038 (0: nothing changes)
//   c[7]      stated size of the PlugInfo block (class, see statedSize)
//   c[8]      stated size of the first ImageInfo block
//   c[9]      1..16: the heap refuses allocation number c[9] - 1 (it always
//             refuses blocks beyond kBlockLimit)
//   c[10..31] a script of host calls, one byte each, up to the first 0
// After the script the host walks on to the end of the document.
//
// The host's blocks are heap blocks of exactly the room it states, its
// planes exactly planeCount blocks of planeRowBytes per row for the rows it
// asks, with planeStride = planeRowBytes; AddressSanitizer sees every byte
// outside them. A model of the reader, written from the format and the
// operations' contracts, predicts every result, every copied-out byte, every
// plane byte, the error codes and the reason the reader keeps for each
// failure (recognition's too); the module must agree with it exactly.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "plugin/PlugStruct.h"
#include "support/TestHeap.h"

namespace {

using qvl::Reason;
using qvl::reasonText;
using qvl::recognizeFile;

constexpr size_t kControlBytes = 32;
constexpr int kScriptFirst = 10;
// What one input may spend on rows, so that every input runs in
// milliseconds: a layer may claim 2^31 rows of 0 bytes, each a Read call.
constexpr uint64_t kPlaneBudget = 64u << 10;   // bytes per plane in one ReadRows call
constexpr uint64_t kInputBudget = 512u << 10;  // plane bytes over one input
constexpr uint64_t kRowBudget = 4096;          // rows asked for over one input
constexpr uint8_t kCanary = 0xA5;
// The host's heap gives no block beyond this size, as a real heap has a
// limit: a layer that asks for a row buffer of up to 2 GiB is then a refusal
// the model predicts (BeginLayer fails), the same on every machine.
constexpr uint32_t kBlockLimit = 64u << 20;
constexpr int32_t kHeapFreeResult = 7;  // what the tests' kivHeapFree returns

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The room a host states for a size-prefixed block, by class: the block's
// own size, less, none, a part of the size field, more, negative.
int32_t statedSize(unsigned cls, int32_t own) {
    const int32_t sizes[16] = {own,       own, 0,         2,         4,       8, 12,      own - 1,
                               own + 100, -1,  INT32_MIN, INT32_MAX, own / 2, 3, own - 4, 1};
    return sizes[cls % 16];
}

// A host block for a copy-out: exactly the room stated (at least the 4
// bytes of its size field, at most a little more than the block can hold),
// filled with a marker so that every byte not copied shows.
struct HostBlock {
    int32_t stated;
    size_t room;
    uint8_t* bytes;
    std::vector<uint8_t> before;

    HostBlock(int32_t statedRoom, int32_t own) : stated(statedRoom) {
        room = stated < 4 ? 4 : static_cast<size_t>(stated < own + 16 ? stated : own + 16);
        bytes = static_cast<uint8_t*>(std::malloc(room));
        std::memset(bytes, kCanary, room);
        std::memcpy(bytes, &stated, 4);
        before.assign(bytes, bytes + room);
    }
    ~HostBlock() { std::free(bytes); }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;

    // The bytes the module must copy of a block of own bytes.
    size_t copied(int32_t own) const {
        return stated <= 0 ? 0 : static_cast<size_t>(stated < own ? stated : own);
    }

    // Copied bytes equal want (except [skipFrom, skipTo), which carries no
    // meaning), the others are as they were; nothing changed when the
    // operation failed.
    void check(bool delivered, const void* want, int32_t own, size_t skipFrom, size_t skipTo,
               const char* what) const {
        const size_t n = delivered ? copied(own) : 0;
        const auto* w = static_cast<const uint8_t*>(want);
        const size_t skipAt = skipFrom < n ? skipFrom : n;
        const size_t skipEnd = skipTo < n ? skipTo : n;
        if (std::memcmp(bytes, w, skipAt) == 0 &&
            std::memcmp(bytes + skipEnd, w + skipEnd, n - skipEnd) == 0 &&
            std::memcmp(bytes + n, before.data() + n, room - n) == 0) {
            return;
        }
        for (size_t i = 0; i < room; ++i) {
            if (i < n && i >= skipFrom && i < skipTo) continue;
            const uint8_t expect = i < n ? w[i] : before[i];
            FUZZ_CHECK(bytes[i] == expect, "%s (stated %d): byte %zu is %02x, expected %02x", what, stated, i,
                       bytes[i], expect);
        }
    }
};

// The reader as the format and the operations' contracts describe it: its
// state, and for every call the result and the bytes the host receives.
struct Model {
    const std::vector<uint8_t>& doc;
    const uint64_t& avail;
    int64_t failAt = -1;
    int64_t allocations = 0;
    int32_t errorCode = 0;

    // From the last GetImageInfo.
    bool imageReady = false;
    ImageInfo image{};
    uint32_t dataOffset[32] = {};
    uint32_t maskOffset[32] = {};
    std::vector<uint8_t> records;
    int32_t currentLayer = 0;

    // The current layer, from the last BeginLayer.
    bool layerReady = false;
    LayerInfo layer{};
    size_t nameUnits = 0;  // name units up to and with the terminator
    int32_t bitCount = 0, width = 0, height = 0, rowStride = 0, maskStride = 0;
    uint32_t pixelPos = 0;
    RunSource runs;
    int64_t rowsRead = 0;

    Model(const std::vector<uint8_t>& bytes, const uint64_t& available) : doc(bytes), avail(available) {}

    // An allocation of size bytes through PlugAlloc, which asks the heap for
    // its prefix more; a size of 0 stands for one the model does not know
    // (the reader object's).
    std::vector<uint64_t> heapSizes;
    bool allocate(uint64_t size) {
        heapSizes.push_back(size == 0 ? 0 : size + sizeof(uintptr_t));
        return allocations++ != failAt && size + sizeof(uintptr_t) <= kBlockLimit;
    }
    // A failure: PLUGERR_FORMAT, and the reason the reader must have recorded.
    Reason reason = Reason::None;
    int32_t fail(Reason why) {
        errorCode = PLUGERR_FORMAT;
        reason = why;
        return 0;
    }
    // A read of count bytes at pos is delivered whole; one of 0 bytes always is.
    bool has(uint64_t pos, uint64_t count) const { return count == 0 || pos + count <= avail; }

    // The header's rules, in the order recognition and GetImageInfo share.
    Reason headerReason() const {
        if (!has(0, 10008)) return Reason::HeaderShort;
        const uint16_t depth = le16(&doc[524]);
        if (depth != 8 && depth != 24) return Reason::DepthUnsupported;
        const auto count = static_cast<int32_t>(le32(&doc[528]));
        if (count < 0 || count > 32) return Reason::LayerCountOutOfRange;
        return Reason::None;
    }

    Reason recognition() const {
        const Reason header = headerReason();
        if (header != Reason::None) return header;
        if (!has(10008, 30)) return Reason::SignatureShort;
        static const char signature[30] = "Vellumcraft Layer Version 1.0";
        return std::memcmp(&doc[10008], signature, 30) == 0 ? Reason::None : Reason::SignatureMismatch;
    }

    // Nothing of the document is taken unless every check passed.
    int32_t getImageInfo() {
        imageReady = false;
        layerReady = false;
        const Reason header = headerReason();
        if (header != Reason::None) return fail(header);
        const auto count = static_cast<int32_t>(le32(&doc[528]));
        if (!allocate(uint64_t(count) * 296)) return fail(Reason::OutOfMemory);
        for (int i = 0; i < 32; ++i) {
            dataOffset[i] = le32(&doc[8 + 16 * i]);
            maskOffset[i] = le32(&doc[8 + 16 * i + 8]);
        }
        currentLayer = 0;
        records.assign(doc.begin() + 536, doc.begin() + 536 + size_t(count) * 296);
        image.size = sizeof(ImageInfo);
        image.hostValue4 = 8;
        image.layerCount = count;
        image.hostValue12 = 1;
        image.hostValue16 = 0;
        image.hostValue20 = 1;
        image.hostValue32 = 0;
        image.canvasWidth = le16(&doc[520]);
        image.canvasHeight = le16(&doc[522]);
        image.hostValue1080 = 1;
        image.channelCount = le16(&doc[524]) == 24 ? 3 : 1;
        image.bitsPerChannel = 8;
        imageReady = true;
        return 1;
    }

    // Every check, then the row buffer, then the layer is current; a refusal
    // leaves the last layer's figures as they were.
    int32_t beginLayer() {
        layerReady = false;
        if (!imageReady) return fail(Reason::NoDocument);
        const int32_t i = currentLayer;
        if (i < 0 || i >= image.layerCount) return fail(Reason::PastLastLayer);
        uint64_t pos = dataOffset[i];
        if (!has(pos, 40)) return fail(Reason::BitmapHeaderShort);
        const uint8_t* bitmap = &doc[pos];
        const auto w = static_cast<int32_t>(le32(bitmap + 4));
        const auto h = static_cast<int32_t>(le32(bitmap + 8));
        const uint16_t bits = le16(bitmap + 14);
        if (bits != 24 && bits > 8) return fail(Reason::BitCountUnsupported);
        if (w < 0) return fail(Reason::WidthNegative);
        const int64_t stride = ((int64_t(bits) * w + 31) >> 3) & ~int64_t{3};
        const int64_t planeRow = int64_t(w) + 32;
        const int64_t maskRow = ((int64_t(8) * w + 31) >> 3) & ~int64_t{3};
        if (stride + 32 > INT32_MAX) return fail(Reason::RowTooLarge);
        if (planeRow > INT32_MAX) return fail(Reason::PlaneRowTooLarge);  // a mask row is never longer
        pos += 40;
        if (bits == 8) pos += 1024;
        if (pos > UINT32_MAX) return fail(Reason::RowsBeyondPositions);

        uint64_t runStart = 0;
        if (maskOffset[i] != 0) {
            if (maskOffset[i] > UINT32_MAX - 6) return fail(Reason::MaskHeaderBeyondPositions);
            uint64_t p = uint64_t(maskOffset[i]) + 6;
            if (!has(p, 18)) return fail(Reason::MaskHeaderShort);
            const uint32_t maskW = le32(&doc[p + 4]);
            const uint32_t maskH = le32(&doc[p + 8]);
            p += 18;
            if (!has(p, 1)) return fail(Reason::MaskPreambleShort);
            p += 1 + doc[p];
            if (!has(p, 1)) return fail(Reason::MaskPreambleShort);
            p += 1 + doc[p] + 2;
            for (int item = 0; item < 4; ++item) {
                if (!has(p, 2)) return fail(Reason::MaskPreambleShort);
                p += 2 + doc[p + 1];
            }
            if (p > UINT32_MAX) return fail(Reason::RunsBeyondPositions);
            if (maskH != uint32_t(h) || maskW != uint32_t(w)) return fail(Reason::MaskSizeMismatch);
            runStart = p;
        }
        if (!allocate(uint64_t(stride) + 32)) return fail(Reason::OutOfMemory);

        const uint8_t* record = &records[size_t(i) * 296];
        const auto left = static_cast<int32_t>(le32(record + 8));
        const auto bottomOffset = static_cast<int32_t>(le32(record + 12));
        LayerInfo& l = layer;
        l.size = sizeof(LayerInfo);
        l.hostValue4 = 1;
        l.planeCount = (bits == 24 ? 3 : 1) + (maskOffset[i] != 0 ? 1 : 0);
        l.hasMask = maskOffset[i] != 0 ? 1 : 0;
        l.hostValue16 = 0;
        l.left = left;
        l.top = static_cast<int32_t>(image.canvasHeight - uint32_t(bottomOffset) - uint32_t(h));
        l.right = static_cast<int32_t>(uint32_t(left) + uint32_t(w));
        l.bottom = static_cast<int32_t>(uint32_t(l.top) + uint32_t(h));
        l.planeRowBytes = static_cast<int32_t>(planeRow);
        l.hostValue1072 = 2;
        l.property = le32(record + 276);
        int64_t opacity = (int64_t(static_cast<int32_t>(le32(record + 288))) * 255 + 50) / 100;
        if (opacity > INT32_MAX) opacity = INT32_MAX;
        if (opacity < INT32_MIN) opacity = INT32_MIN;
        l.opacity = static_cast<int32_t>(opacity);
        size_t units = 0;
        while (units < 256 && record[16 + units] != 0) {
            l.name[units] = record[16 + units];
            ++units;
        }
        l.name[units] = 0;
        nameUnits = units + 1;
        bitCount = bits;
        width = w;
        height = h;
        rowStride = static_cast<int32_t>(stride);
        maskStride = static_cast<int32_t>(maskRow);
        pixelPos = static_cast<uint32_t>(pos);
        runs = RunSource{};
        runs.data = doc.data();
        runs.avail = avail;
        runs.pos = runStart;
        rowsRead = 0;
        layerReady = true;
        return 1;
    }

    // Rows into planes that hold the marker byte; the result of the call.
    int32_t readRows(int32_t rowCount, std::vector<std::vector<uint8_t>>& planes) {
        if (!layerReady) return fail(Reason::NoLayer);
        if (rowCount <= 0) return rowCount;
        const size_t step = static_cast<size_t>(layer.planeRowBytes);
        uint64_t cursor = pixelPos;
        for (int32_t r = 0; r < rowCount; ++r) {
            const size_t at = size_t(r) * step;
            if (!has(cursor, uint64_t(rowStride))) {
                if (bitCount != 24 && cursor < avail) {
                    std::memcpy(&planes[0][at], &doc[cursor], size_t(avail - cursor));
                }
                return fail(Reason::RowShort);
            }
            const uint8_t* stored = doc.data() + cursor;
            if (bitCount == 24) {
                for (int32_t x = 0; x < width; ++x) {
                    planes[0][at + x] = stored[3 * x + 2];
                    planes[1][at + x] = stored[3 * x + 1];
                    planes[2][at + x] = stored[3 * x];
                }
            } else if (rowStride != 0) {
                std::memcpy(&planes[0][at], stored, size_t(rowStride));
            }
            cursor += uint64_t(rowStride);
        }
        pixelPos = static_cast<uint32_t>(cursor);
        rowsRead += rowCount;
        if (layer.hasMask == 0) return rowCount;

        runs.avail = avail;
        bool complete = true;
        std::vector<uint8_t>& mask = planes[size_t(layer.planeCount) - 1];
        for (int32_t r = 0; r < rowCount; ++r) {
            for (int32_t k = 0; k < maskStride; ++k) {
                const int b = complete ? runs.next() : -1;
                if (b < 0) complete = false;
                mask[size_t(r) * step + k] = b < 0 ? 0 : uint8_t(b);
            }
        }
        return complete ? rowCount : fail(Reason::RunsEndEarly);
    }

    int32_t nextLayer() {
        layerReady = false;
        if (currentLayer < INT32_MAX) currentLayer += 1;
        return currentLayer < image.layerCount ? 1 : fail(Reason::PastLastLayer);
    }
};

// QVL_FUZZ_TRACE set in the environment prints every host call of a replay.
bool tracing() {
    static const bool on = std::getenv("QVL_FUZZ_TRACE") != nullptr;
    return on;
}
#define TRACE(...)                                        \
    do {                                                  \
        if (tracing()) std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

struct Walk {
    FuzzStream stream;
    std::vector<uint8_t> doc;
    Model model{doc, stream.avail};
    PlugStruct* reader = nullptr;
    uint64_t planeBytes = 0;
    uint64_t rowsAsked = 0;

    PlugStructHead& ops() { return *reinterpret_cast<PlugStructHead*>(reader); }

    void checkError(int32_t result, int32_t want, const char* what) {
        FUZZ_CHECK(result == want, "%s gave %d, expected %d", what, result, want);
        if (want == 0 && model.errorCode == PLUGERR_FORMAT) {
            // A failure must have been recorded; look without disturbing it.
            const int32_t code = ops().getErrorCode(reader);
            FUZZ_CHECK(code == PLUGERR_FORMAT, "%s failed and recorded %d", what, code);
        }
        checkReason(what);
    }

    // The reader keeps the reason of its last failure; a success leaves it.
    void checkReason(const char* what) const {
        FUZZ_CHECK(reader->reason == model.reason, "after %s the reader's reason is \"%s\", expected \"%s\"",
                   what, reasonText(reader->reason), reasonText(model.reason));
    }

    // The module allocated where the model did, blocks of the sizes it did.
    void checkAllocations(const char* what) {
        const auto& heap = testheap::state();
        FUZZ_CHECK(heap.allocations == model.allocations, "after %s: %lld allocations, expected %lld", what,
                   static_cast<long long>(heap.allocations), static_cast<long long>(model.allocations));
        for (size_t i = 0; i < heap.sizes.size(); ++i) {
            FUZZ_CHECK(model.heapSizes[i] == 0 || heap.sizes[i] == model.heapSizes[i],
                       "after %s: allocation %zu of %u bytes, expected %llu", what, i, heap.sizes[i],
                       static_cast<unsigned long long>(model.heapSizes[i]));
        }
    }

    void getImageInfo(unsigned sizeClass) {
        HostBlock block(statedSize(sizeClass, sizeof(ImageInfo)), sizeof(ImageInfo));
        const int32_t want = model.getImageInfo();
        const int32_t got = ops().getImageInfo(reader, reinterpret_cast<ImageInfo*>(block.bytes));
        checkAllocations("GetImageInfo");
        TRACE("GetImageInfo(stated %d) = %d\n", block.stated, got);
        checkError(got, want, "GetImageInfo");
        block.check(want == 1, &model.image, sizeof(ImageInfo), 0, 0, "ImageInfo");
    }

    void beginLayer(unsigned sizeClass) {
        HostBlock block(statedSize(sizeClass, sizeof(LayerInfo)), sizeof(LayerInfo));
        const int32_t want = model.beginLayer();
        const int32_t got = ops().beginLayer(reader, reinterpret_cast<LayerInfo*>(block.bytes));
        checkAllocations("BeginLayer");
        TRACE("BeginLayer(stated %d) on layer %d = %d: bits %d, %d x %d, mask %u\n", block.stated,
              model.currentLayer, got, model.bitCount, model.width, model.height, model.layer.hasMask);
        checkError(got, want, "BeginLayer");
        const size_t nameAt = offsetof(LayerInfo, name);
        block.check(want == 1, &model.layer, sizeof(LayerInfo), nameAt + 2 * model.nameUnits,
                    sizeof(LayerInfo), "LayerInfo");
    }

    // Rows remaining in the current layer as the host counts them from the
    // bounds it was told, at least 1 and within 32 bits.
    int32_t remainingRows() const {
        int64_t rest = int64_t(model.height) - model.rowsRead;
        if (rest < 1) rest = 1;
        return rest > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rest);
    }

    int32_t rowCountOf(unsigned cls) const {
        const int32_t rest = remainingRows();
        switch (cls % 32) {
            case 0:
                return rest;
            case 17:
                return 0;
            case 18:
                return -1;
            case 19:
                return INT32_MIN;
            case 20:
                return rest < INT32_MAX ? rest + 1 : rest;
            case 21:
                return rest < INT32_MAX - 5 ? rest + 5 : rest;
            default:
                return cls % 32 < 17 ? static_cast<int32_t>(cls % 32) : (rest + 1) / 2;
        }
    }

    // One ReadRows call into planes of exactly the size the host was told.
    // Returns the call's result, or -1 when the host would not make it
    // (rows beyond what the fuzzer spends memory on).
    int64_t readRows(int32_t rowCount, bool nullPlanes) {
        const bool known = model.layerReady;
        const size_t count = known ? size_t(model.layer.planeCount) : 4;
        const size_t step = known ? size_t(model.layer.planeRowBytes) : 0;
        const size_t rows = rowCount > 0 ? size_t(rowCount) : 0;
        if (known && rows != 0) {
            if (uint64_t(step) * rows > kPlaneBudget ||
                planeBytes + uint64_t(step) * rows * count > kInputBudget || rowsAsked + rows > kRowBudget) {
                return -1;
            }
        }
        const size_t bytes = known ? step * rows : 0;
        planeBytes += bytes * count;
        rowsAsked += rows;
        std::vector<std::vector<uint8_t>> want(count, std::vector<uint8_t>(bytes, kCanary));
        auto** planes = static_cast<uint8_t**>(std::malloc(count * sizeof(uint8_t*)));
        for (size_t p = 0; p < count; ++p) {
            planes[p] = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
            std::memset(planes[p], kCanary, bytes);
        }
        const int32_t wantResult = model.readRows(rowCount, want);
        const int32_t got = ops().readRows(reader, rowCount, nullPlanes && rows == 0 ? nullptr : planes,
                                           static_cast<int32_t>(step));
        checkAllocations("ReadRows");
        TRACE("ReadRows(%d) = %d\n", rowCount, got);
        checkError(got, wantResult, "ReadRows");
        for (size_t p = 0; p < count; ++p) {
            if (bytes != 0 && std::memcmp(planes[p], want[p].data(), bytes) != 0) {
                size_t i = 0;
                while (planes[p][i] == want[p][i]) ++i;
                FUZZ_CHECK(false, "ReadRows(%d): plane %zu row %zu byte %zu is %02x, expected %02x", rowCount,
                           p, i / step, i % step, planes[p][i], want[p][i]);
            }
            std::free(planes[p]);
        }
        std::free(planes);
        return got;
    }

    int32_t nextLayer() {
        const int32_t want = model.nextLayer();
        const int32_t got = ops().nextLayer(reader);
        TRACE("NextLayer = %d\n", got);
        checkError(got, want, "NextLayer");
        return got;
    }

    void misc(unsigned which) {
        switch (which % 5) {
            case 0: {
                const int32_t want = model.errorCode == 0 ? PLUGERR_UNKNOWN : model.errorCode;
                model.errorCode = want;
                const int32_t got = ops().getErrorCode(reader);
                FUZZ_CHECK(got == want, "GetErrorCode gave %d, expected %d", got, want);
                break;
            }
            case 1:
                FUZZ_CHECK(ops().zeroOp(reader, int32_t(which)) == 0, "ZeroOp gave not 0");
                break;
            case 2:
                ops().noOp2(reader, int32_t(which), -1);
                break;
            case 3:
                ops().noOp3(reader, -1, int32_t(which));
                break;
            default:
                FUZZ_CHECK(ops().unsupported(reader, int32_t(which)) == 0, "UnsupportedOp gave not 0");
                model.fail(Reason::UnsupportedOperation);
                checkReason("UnsupportedOp");
                break;
        }
    }

    // Every layer that is left, whole, as a plain host reads it.
    void walkToEnd() {
        for (int guard = 0; guard < 40; ++guard) {
            if (!model.layerReady) beginLayer(0);
            while (model.layerReady && model.rowsRead < model.height) {
                const int64_t rest = int64_t(model.height) - model.rowsRead;
                const uint64_t step = uint64_t(model.layer.planeRowBytes);
                int64_t chunk = static_cast<int64_t>(kPlaneBudget / step);
                if (chunk > rest) chunk = rest;
                // No more rows than the stream can still hold, and the one that fails.
                if (model.rowStride > 0) {
                    const uint64_t left = stream.avail > model.pixelPos ? stream.avail - model.pixelPos : 0;
                    const int64_t fit = static_cast<int64_t>(left / uint64_t(model.rowStride)) + 1;
                    if (chunk > fit) chunk = fit;
                }
                if (uint64_t(chunk) > kRowBudget - rowsAsked)
                    chunk = static_cast<int64_t>(kRowBudget - rowsAsked);
                if (chunk == 0) break;
                const int64_t got = readRows(static_cast<int32_t>(chunk), false);
                if (got != chunk) break;
            }
            if (nextLayer() == 0) break;
        }
    }
};

void checkPlugInfo(unsigned sizeClass) {
    PlugInfo want{};
    want.size = sizeof(PlugInfo);
    want.hostValues[0] = 1;
    want.hostValues[1] = 8;
    want.hostValues[2] = 0;
    want.hostValues[3] = 1;
    const char* text = "Qvl Version 1.0(*.QVL)";
    for (int i = 0; text[i] != 0; ++i) want.formatText[i] = uint16_t(text[i]);
    const char* pattern = "*.QVL";
    for (int i = 0; pattern[i] != 0; ++i) want.filePattern[i] = uint16_t(pattern[i]);
    HostBlock block(statedSize(sizeClass, sizeof(PlugInfo)), sizeof(PlugInfo));
    FUZZ_CHECK(GetPlugInfo(reinterpret_cast<PlugInfo*>(block.bytes)) == 1, "GetPlugInfo gave not 1");
    block.check(true, &want, sizeof(PlugInfo), 0, 0, "PlugInfo");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint8_t* c = data + size - kControlBytes;
    testheap::reset();
    testheap::state().failAt = c[9] >= 1 && c[9] <= 16 ? c[9] - 1 : -1;
    testheap::state().blockLimit = kBlockLimit;

    Walk walk;
    walk.doc.assign(data, data + size - kControlBytes);
    walk.stream.data = walk.doc.data();
    walk.stream.avail = walk.doc.size();
    walk.model.failAt = testheap::state().failAt;
    const uint64_t cut = c[2] | c[3] << 8;
    const uint64_t shortAvail = walk.doc.size() > cut ? walk.doc.size() - cut : 0;
    if (c[1] % 4 == 2) walk.stream.avail = shortAvail;

    checkPlugInfo(c[7]);

    int32_t mode = 0, variant = 0;
    switch (c[0] % 8) {
        case 4:
            variant = 8;
            break;
        case 5:
            mode = 2;
            break;
        case 6:
            mode = 1;
            break;
        case 7:
            mode = -1;
            variant = c[0] >> 3;
            break;
        default:
            break;
    }
    const bool asked = mode != 1 && (variant == 0 || variant == 8);
    const Reason recognition = walk.model.recognition();
    if (asked) {
        const Reason got = recognizeFile(walk.stream.stream());
        FUZZ_CHECK(got == recognition, "recognition gave \"%s\", expected \"%s\"", reasonText(got),
                   reasonText(recognition));
    }
    bool opens = asked && recognition == Reason::None;
    if (opens) opens = walk.model.allocate(0);  // the reader: far below the limit
    walk.reader = GetPlugStruct(walk.stream.stream(), mode, variant);
    FUZZ_CHECK((walk.reader != nullptr) == opens, "GetPlugStruct(mode %d, variant %d) %s", mode, variant,
               opens ? "refused a document" : "opened what it must refuse");
    if (walk.reader == nullptr) {
        FUZZ_CHECK(testheap::state().live == 0, "a refused stream left %lld blocks",
                   static_cast<long long>(testheap::state().live));
        return 0;
    }
    PlugStructHead& head = walk.ops();
    FUZZ_CHECK(head.slot1 == nullptr, "slot 1 is set");
    for (void* slot : head.slots7to14) FUZZ_CHECK(slot == nullptr, "a slot of 7 to 14 is set");
    FUZZ_CHECK(head.readMode == (mode == 0 ? 1 : 0), "readMode %d for mode %d", head.readMode, mode);
    FUZZ_CHECK(head.stream == walk.stream.stream(), "the reader keeps another stream");

    // The host's stream may change once the document was recognised.
    if (c[1] % 4 == 3) walk.stream.avail = shortAvail;
    if (c[4] != 0 && !walk.doc.empty()) {
        const size_t at = (c[5] | c[6] << 8) % 10038;
        if (at < walk.doc.size()) walk.doc[at] ^= c[4];
    }

    walk.getImageInfo(c[8]);
    for (size_t i = kScriptFirst; i < kControlBytes && c[i] != 0; ++i) {
        const unsigned arg = c[i] >> 3;
        switch (c[i] & 7) {
            case 3:
                walk.nextLayer();
                walk.beginLayer(arg);
                break;
            case 4:
                walk.beginLayer(arg);
                break;
            case 5:
                walk.nextLayer();
                break;
            case 6:
                walk.misc(arg);
                break;
            case 7:
                walk.getImageInfo(arg);
                break;
            default:
                walk.readRows(walk.rowCountOf(arg), (arg & 1) != 0);
                break;
        }
    }
    walk.walkToEnd();

    const int32_t destroyed = head.destroy(walk.reader);
    FUZZ_CHECK(destroyed == kHeapFreeResult, "Destroy gave %d", destroyed);
    FUZZ_CHECK(testheap::state().live == 0, "Destroy left %lld blocks",
               static_cast<long long>(testheap::state().live));
    return 0;
}
