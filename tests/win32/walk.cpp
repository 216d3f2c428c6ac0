// The walk a host makes through the module, written once for every build:
// it loads kivQvlv1.fll (dlopen on Linux; LoadLibrary on Windows, with both
// exports resolved by name and by ordinal), builds a fixed set of documents,
// sound and damaged, and takes each apart through the reader's table:
// descriptor, refusals, document and layer information, every plane and mask
// in split ReadRows calls, error codes and Destroy. Everything the module
// hands back goes into a transcript, blocks and planes in hex, so that the
// transcripts of two builds can be compared byte for byte.
//
//   qvl_walk <module> <transcript>
//
// Only values that the module computes go into the transcript, nothing that
// depends on the platform (no addresses, no pointer sizes). Checks that do not
// belong in it (both exports resolved, the ordinals agreeing with the names)
// fail the program instead.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/PlugAbi.h"
#include "support/DocBuilder.h"
#include "support/MemoryStream.h"
#include "support/RunCoding.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The module as a host holds it: a handle and the two exports.
class Module {
  public:
    explicit Module(const char* path) {
#if defined(_WIN32)
        HMODULE handle = LoadLibraryA(path);
        handle_ = handle;
        if (handle == nullptr) {
            error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
            return;
        }
        FARPROC infoByName = GetProcAddress(handle, "GetPlugInfo");
        FARPROC structByName = GetProcAddress(handle, "GetPlugStruct");
        FARPROC infoByOrdinal = GetProcAddress(handle, MAKEINTRESOURCEA(1));
        FARPROC structByOrdinal = GetProcAddress(handle, MAKEINTRESOURCEA(2));
        if (infoByName == nullptr || structByName == nullptr) {
            error_ = "GetPlugInfo or GetPlugStruct not exported by name";
            return;
        }
        if (infoByOrdinal != infoByName || structByOrdinal != structByName) {
            error_ = "ordinal 1 is not GetPlugInfo or ordinal 2 is not GetPlugStruct";
            return;
        }
        // The walk calls through the ordinals, as a host that binds by number.
        getPlugInfo = reinterpret_cast<GetPlugInfoFn>(reinterpret_cast<void*>(infoByOrdinal));
        getPlugStruct = reinterpret_cast<GetPlugStructFn>(reinterpret_cast<void*>(structByOrdinal));
#else
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            error_ = why != nullptr ? why : "dlopen failed";
            return;
        }
        getPlugInfo = reinterpret_cast<GetPlugInfoFn>(dlsym(handle_, "GetPlugInfo"));
        getPlugStruct = reinterpret_cast<GetPlugStructFn>(dlsym(handle_, "GetPlugStruct"));
        if (getPlugInfo == nullptr || getPlugStruct == nullptr)
            error_ = "GetPlugInfo or GetPlugStruct not exported";
#endif
    }
    ~Module() {
        if (handle_ == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& error() const { return error_; }

    GetPlugInfoFn getPlugInfo = nullptr;
    GetPlugStructFn getPlugStruct = nullptr;

  private:
    void* handle_ = nullptr;
    std::string error_;
};

// The transcript: plain lines, '\n' only, written in binary mode.
class Transcript {
  public:
    void line(const std::string& s) { text_ += s + '\n'; }
    void hex(const std::string& label, const void* data, size_t size) {
        static const char digits[] = "0123456789abcdef";
        line(label + " (" + std::to_string(size) + " bytes)");
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t at = 0; at < size; at += 32) {
            std::string row = "  ";
            for (size_t k = at; k < size && k < at + 32; ++k) {
                row += digits[p[k] >> 4];
                row += digits[p[k] & 15];
            }
            line(row);
        }
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

std::string num(int64_t v) { return std::to_string(v); }

// What the stream saw since the last call: the module's reads and seeks.
std::string streamCalls(MemoryStream& stream) {
    std::string s = " [reads " + num(stream.reads) + ", seeks " + num(stream.seeks) + "]";
    stream.resetCounts();
    return s;
}

// What the walk of a document must come to, besides the transcript.
enum class Outcome {
    Walks,    // every layer and every row is delivered, and as stored
    Refused,  // GetPlugStruct gives no reader
    Fails,    // a reader, but an operation fails before the last row
};

// One document to walk and how the host splits each layer's rows.
struct Case {
    std::string name;
    Outcome outcome;
    TestDoc doc;
    int32_t mode = 0;
    int32_t variant = 0;
    uint64_t endAt = UINT64_MAX;       // the stream ends here
    std::vector<int32_t> split = {1};  // rows per ReadRows call, the last one repeated
    int32_t extraStride = 0;           // bytes the host adds to each plane row
    std::vector<Bytes> masks = {};     // each layer's mask rows back to back, for Walks
};

int32_t storedStride(const TestLayer& l) { return ((l.bitCount * l.width + 31) >> 3) & ~3; }

// A masked layer whose mask (given back in mask) is a soft-edged disc, so
// that runs and literals both occur and cross row ends.
TestLayer maskedLayer(uint16_t bitCount, int32_t width, int32_t height, int seed, Bytes& mask) {
    TestLayer l;
    l.bitCount = bitCount;
    l.width = width;
    l.height = height;
    l.rows = patternRows(storedStride(l), height, seed);
    l.hasMask = true;
    const int32_t maskStride = (width + 3) & ~3;
    mask.clear();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < maskStride; ++x) {
            const int32_t dx = 2 * x - width, dy = 2 * y - height;
            const int32_t d = dx * dx + dy * dy, r = width * width;
            mask.push_back(d < r / 2 ? 0xFF : d < r ? uint8_t((r - d) * 255 / r) : 0);
        }
    l.runs = encodeRuns(mask);
    l.a = uint8_t(seed % 3);
    l.b = 1;
    l.d[1] = 2;
    l.d[3] = uint8_t(seed % 5);
    return l;
}

TestLayer plainLayer(uint16_t bitCount, int32_t width, int32_t height, int seed) {
    TestLayer l;
    l.bitCount = bitCount;
    l.width = width;
    l.height = height;
    l.rows = patternRows(storedStride(l), height, seed);
    return l;
}

std::vector<Case> cases() {
    std::vector<Case> all;

    {  // 24-bit canvas with layers of both depths, blocks in reverse order.
        Bytes glowMask, inkMask, wideMask;
        TestDoc doc;
        doc.canvasWidth = 40;
        doc.canvasHeight = 30;
        doc.reverseBlocks = true;
        TestLayer back = plainLayer(24, 13, 9, 1);  // 39 bytes a row, stored in 40
        back.name = TestLayer::nameOf("Background");
        back.property = 0x01020304;
        TestLayer glow = maskedLayer(24, 11, 7, 2, glowMask);
        glow.name = TestLayer::nameOf("Gl\xf6w \xe9t\xe9");  // Latin-1 letters
        glow.left = -3;
        glow.bottomOffset = 25;
        glow.opacityPercent = 37;
        TestLayer ink = maskedLayer(8, 6, 5, 3, inkMask);
        ink.name = Bytes(256, 'n');  // the name fills its whole field
        ink.left = 30;
        ink.bottomOffset = -2;
        ink.opacityPercent = 0;
        // Wide enough for the row splitter's blocks of 32 pixels and a tail.
        TestLayer wide = maskedLayer(24, 75, 3, 4, wideMask);
        wide.name = TestLayer::nameOf("wide");
        wide.left = -20;
        doc.layers = {back, glow, ink, wide};
        all.push_back({.name = "four layers, rows one by one",
                       .outcome = Outcome::Walks,
                       .doc = doc,
                       .masks = {{}, glowMask, inkMask, wideMask}});
        all.push_back({.name = "four layers, rows 2 then 3 then the rest, wide planes",
                       .outcome = Outcome::Walks,
                       .doc = doc,
                       .mode = 2,
                       .variant = 8,
                       .split = {2, 3, 100},
                       .extraStride = 5,
                       .masks = {{}, glowMask, inkMask, wideMask}});
    }
    {  // 8-bit canvas: a layer, an empty layer, and a mask that is one run.
        TestDoc doc;
        doc.canvasWidth = 17;
        doc.canvasHeight = 4;
        doc.bitDepth = 8;
        TestLayer one = plainLayer(8, 17, 4, 4);
        one.name = TestLayer::nameOf("grey");
        TestLayer none = plainLayer(8, 0, 0, 5);
        Bytes spotMask;
        TestLayer spot = maskedLayer(8, 5, 3, 6, spotMask);
        spotMask.assign(24, 0x42);
        spot.runs = {24, 0x42};  // three rows of 8 mask bytes
        doc.layers = {one, none, spot};
        all.push_back({.name = "8-bit document, all rows in one call",
                       .outcome = Outcome::Walks,
                       .doc = doc,
                       .mode = -1,
                       .split = {1000},
                       .masks = {{}, {}, spotMask}});
    }
    all.push_back({.name = "no layers", .outcome = Outcome::Walks, .doc = TestDoc{}});

    // Refusals: each must give no reader.
    TestDoc good;
    good.layers = {plainLayer(24, 2, 2, 7)};
    all.push_back({.name = "refused: mode 1", .outcome = Outcome::Refused, .doc = good, .mode = 1});
    all.push_back({.name = "refused: variant 16", .outcome = Outcome::Refused, .doc = good, .variant = 16});
    all.push_back(
        {.name = "refused: header cut short", .outcome = Outcome::Refused, .doc = good, .endAt = 10007});
    all.push_back(
        {.name = "refused: signature cut short", .outcome = Outcome::Refused, .doc = good, .endAt = 10020});
    {
        TestDoc d = good;
        d.signature[0] = 'v';
        all.push_back({.name = "refused: signature in other case", .outcome = Outcome::Refused, .doc = d});
        d = good;
        d.signature[29] = '!';
        all.push_back(
            {.name = "refused: signature not zero-terminated", .outcome = Outcome::Refused, .doc = d});
        d = good;
        d.bitDepth = 16;
        all.push_back({.name = "refused: bit depth 16", .outcome = Outcome::Refused, .doc = d});
        d = good;
        d.layerCount = 33;
        all.push_back({.name = "refused: 33 layers", .outcome = Outcome::Refused, .doc = d});
    }

    // Damaged documents: recognised, then an operation fails.
    {
        Bytes unused;
        TestDoc d;
        d.layers = {plainLayer(24, 5, 6, 8), maskedLayer(24, 4, 4, 9, unused)};
        TestDoc built = d;
        built.build();
        // The first layer's rows end in its fourth row (16 bytes a row).
        const uint64_t cut = built.layers[0].dataOffset + 40 + 3 * 16 + 5;
        all.push_back({.name = "damaged: pixel rows cut short",
                       .outcome = Outcome::Fails,
                       .doc = d,
                       .endAt = cut,
                       .split = {2}});

        TestDoc m = d;
        m.layers[1].maskWidth = 5;
        all.push_back({.name = "damaged: mask size does not match the layer",
                       .outcome = Outcome::Fails,
                       .doc = m,
                       .split = {4}});

        // The last block of the file, so the stream ends inside the mask's rows.
        TestDoc r = d;
        r.layers[1].runs.resize(r.layers[1].runs.size() / 2);
        all.push_back(
            {.name = "damaged: mask runs end early", .outcome = Outcome::Fails, .doc = r, .split = {1, 3}});
    }
    return all;
}

// Reports a broken promise of the module; the walk then fails.
struct Verdict {
    bool ok = true;
    void fail(const std::string& where, const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
        ok = false;
    }
};

// Whether row r of the planes holds stored row r of the layer, split into
// red, green and blue (24-bit) or as stored, and the mask row behind them.
bool rowDelivered(const TestLayer& l, const Bytes* mask, const std::vector<Bytes>& planes, int32_t stride,
                  int32_t r) {
    const uint8_t* stored = l.rows.data() + size_t(r) * storedStride(l);
    const size_t at = size_t(r) * stride;
    if (l.bitCount == 24) {
        for (int32_t x = 0; x < l.width; ++x)
            if (planes[0][at + x] != stored[3 * x + 2] || planes[1][at + x] != stored[3 * x + 1] ||
                planes[2][at + x] != stored[3 * x])
                return false;
    } else {
        for (int32_t k = 0; k < storedStride(l); ++k)
            if (planes[0][at + k] != stored[k]) return false;
    }
    if (mask == nullptr) return true;
    const int32_t maskStride = (l.width + 3) & ~3;
    for (int32_t k = 0; k < maskStride; ++k)
        if (planes.back()[at + k] != (*mask)[size_t(r) * maskStride + k]) return false;
    return true;
}

void walkDocument(const Module& module, const Case& c, Transcript& out, Verdict& verdict) {
    out.line("");
    out.line("== " + c.name);
    TestDoc doc = c.doc;  // build() records where each layer's blocks went
    Bytes bytes = doc.build();
    if (bytes.size() > c.endAt) bytes.resize(c.endAt);
    MemoryStream stream(std::move(bytes));
    PlugStruct* reader = module.getPlugStruct(stream.stream(), c.mode, c.variant);
    out.line("GetPlugStruct(mode " + num(c.mode) + ", variant " + num(c.variant) +
             "): " + (reader != nullptr ? "reader" : "refused") + streamCalls(stream));
    if ((reader == nullptr) != (c.outcome == Outcome::Refused))
        verdict.fail(c.name, reader == nullptr ? "refused" : "not refused");
    if (reader == nullptr) return;

    auto* ops = reinterpret_cast<PlugStructHead*>(reader);
    std::string empty = "empty slots null:";
    empty += ops->slot1 == nullptr ? " 1" : " 1 NOT";
    for (int s = 0; s < 8; ++s)
        empty += std::string(ops->slots7to14[s] == nullptr ? " " : " NOT ") + num(7 + s);
    out.line(empty);
    out.line("readMode " + num(ops->readMode) +
             ", stream kept: " + (ops->stream == stream.stream() ? "yes" : "no"));
    // Before anything is recorded; ZeroOp and the two NoOps record nothing.
    out.line("GetErrorCode: " + num(ops->getErrorCode(reader)));
    ops->noOp2(reader, 1, 2);
    ops->noOp3(reader, 3, 4);
    out.line("ZeroOp: " + num(ops->zeroOp(reader, 5)) + ", GetErrorCode: " + num(ops->getErrorCode(reader)));

    bool failed = false;  // an operation failed before the document's end
    ImageInfo image{};
    image.size = sizeof image;
    const int32_t imageResult = ops->getImageInfo(reader, &image);
    out.line("GetImageInfo: " + num(imageResult) + streamCalls(stream));
    out.hex("ImageInfo", &image, sizeof image);
    if (imageResult == 0) {
        out.line("GetErrorCode: " + num(ops->getErrorCode(reader)));
        failed = true;
    }

    // One layer further than the document has: that BeginLayer must fail.
    for (int layer = 0; imageResult == 1 && layer <= image.layerCount; ++layer) {
        LayerInfo info{};
        info.size = sizeof info;
        const int32_t begun = ops->beginLayer(reader, &info);
        out.line("-- layer " + num(layer) + ": BeginLayer " + num(begun) + streamCalls(stream));
        if (begun == 0) {
            out.line("GetErrorCode: " + num(ops->getErrorCode(reader)));
            if (layer < image.layerCount) failed = true;
            break;
        }
        if (layer == image.layerCount) verdict.fail(c.name, "BeginLayer beyond the last layer succeeded");
        out.hex("LayerInfo", &info, sizeof info);

        // Planes pre-filled with a marker, so that bytes the module must not
        // touch show in the transcript.
        const int32_t rows = info.bottom - info.top;
        const int32_t stride = info.planeRowBytes + c.extraStride;
        std::vector<Bytes> planes(info.planeCount, Bytes(size_t(stride) * rows, 0xCD));
        int32_t done = 0;
        for (size_t call = 0; done < rows; ++call) {
            const int32_t want = c.split[call < c.split.size() ? call : c.split.size() - 1];
            const int32_t n = want < rows - done ? want : rows - done;
            std::vector<uint8_t*> at;
            for (Bytes& p : planes) at.push_back(p.data() + size_t(done) * stride);
            stream.pos = 3;  // the module must not rely on where the host left the stream
            const int32_t got = ops->readRows(reader, n, at.data(), stride);
            out.line("ReadRows(" + num(n) + ", stride " + num(stride) + "): " + num(got) +
                     streamCalls(stream));
            if (got != n) {
                out.line("GetErrorCode: " + num(ops->getErrorCode(reader)));
                failed = true;
                break;
            }
            done += n;
        }
        for (size_t p = 0; p < planes.size(); ++p)
            out.hex("plane " + num(int64_t(p)), planes[p].data(), planes[p].size());
        if (c.outcome == Outcome::Walks && done == rows) {
            const TestLayer& l = doc.layers[size_t(layer)];
            const Bytes* mask = l.hasMask ? &c.masks[size_t(layer)] : nullptr;
            if (rows != l.height || info.planeCount != (l.bitCount == 24 ? 3 : 1) + (l.hasMask ? 1 : 0))
                verdict.fail(c.name, "layer " + num(layer) + " has other rows or planes than stored");
            for (int32_t r = 0; r < rows && r < l.height; ++r)
                if (!rowDelivered(l, mask, planes, stride, r))
                    verdict.fail(c.name,
                                 "layer " + num(layer) + " row " + num(r) + " differs from the stored row");
        }
        const int32_t next = ops->nextLayer(reader);
        out.line("NextLayer: " + num(next) + streamCalls(stream));
        if (next != (layer + 1 < image.layerCount ? 1 : 0))
            verdict.fail(c.name, "NextLayer gave " + num(next));
    }
    if (failed != (c.outcome == Outcome::Fails))
        verdict.fail(c.name, failed ? "an operation failed" : "no operation failed");
    out.line("GetErrorCode: " + num(ops->getErrorCode(reader)));
    out.line("UnsupportedOp: " + num(ops->unsupported(reader, 6)) +
             ", GetErrorCode: " + num(ops->getErrorCode(reader)));
    out.line("Destroy: " + num(ops->destroy(reader)) + streamCalls(stream));
}

void describeModule(const Module& module, Transcript& out) {
    // The host's block states how much room it has; only that much is copied.
    for (int32_t stated : {0, 2, 1080, 4000}) {
        std::vector<uint8_t> block(4000, 0xAB);
        const uint8_t size[4] = {uint8_t(stated), uint8_t(stated >> 8), uint8_t(stated >> 16),
                                 uint8_t(stated >> 24)};
        for (int k = 0; k < 4; ++k) block[k] = size[k];
        const int32_t result = module.getPlugInfo(reinterpret_cast<PlugInfo*>(block.data()));
        out.line("GetPlugInfo(stated " + num(stated) + "): " + num(result));
        out.hex("PlugInfo", block.data(), stated == 4000 ? 1088 : 1080);
    }
    out.line("GetPlugStruct(null stream): " +
             std::string(module.getPlugStruct(nullptr, 0, 0) == nullptr ? "refused" : "reader"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qvl_walk <module> <transcript>\n");
        return 2;
    }
    Module module(argv[1]);
    if (!module.error().empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], module.error().c_str());
        return 1;
    }
    Transcript out;
    out.line("kivQvlv1 walk transcript");
    describeModule(module, out);
    Verdict verdict;
    for (const Case& c : cases()) walkDocument(module, c, out, verdict);

    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
        return 1;
    }
    const std::string& text = out.text();
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: could not be written completely\n", argv[2]);
        return 1;
    }
    return verdict.ok ? 0 : 1;
}
