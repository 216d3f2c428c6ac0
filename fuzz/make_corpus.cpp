// Writes the seed corpus of both fuzz targets with the project's own document
// builder: every shape of document the tests know, each with host call
// sequences that reach the operations' corners, and the mask decoder's edge
// cases. Usage: qvl_fuzz_make_corpus OUTDIR (writes OUTDIR/walk, OUTDIR/mask).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/DocBuilder.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The host calls of the walk target's control trailer (see walk_fuzzer.cpp).
struct Control {
    uint8_t c[32] = {};
    Control& selector(uint8_t v) {
        c[0] = v;
        return *this;
    }
    Control& endShort(uint16_t bytesFewer, bool afterRecognition) {
        c[1] = afterRecognition ? 3 : 2;
        c[2] = bytesFewer & 0xFF;
        c[3] = bytesFewer >> 8;
        return *this;
    }
    Control& change(uint16_t at, uint8_t xorWith) {
        c[4] = xorWith;
        c[5] = at & 0xFF;
        c[6] = at >> 8;
        return *this;
    }
    Control& plugInfoSize(uint8_t cls) {
        c[7] = cls;
        return *this;
    }
    Control& imageInfoSize(uint8_t cls) {
        c[8] = cls;
        return *this;
    }
    Control& failAllocation(uint8_t index) {
        c[9] = uint8_t(index + 1);
        return *this;
    }
    Control& script(std::initializer_list<uint8_t> ops) {
        size_t i = 10;
        for (uint8_t op : ops)
            if (i < 32) c[i++] = op;
        return *this;
    }
};

// Script bytes: the operation in the low 3 bits, its argument above.
uint8_t readRows(uint8_t countClass) { return uint8_t(countClass << 3 | 1); }
uint8_t nextAndBegin(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 3); }
uint8_t begin(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 4); }
constexpr uint8_t kNext = 5;
uint8_t misc(uint8_t which) { return uint8_t(which << 3 | 6); }
uint8_t imageInfo(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 7); }
// Count classes of readRows: 0 the rest of the layer, 1..16 that many rows,
// 17 zero rows, 18 -1, 20 one more than is left.
constexpr uint8_t kRest = 0, kZeroRows = 17, kMinusOne = 18, kBeyond = 20;

TestLayer layerOf(uint16_t bits, int32_t width, int32_t height, bool mask, int seed = 0) {
    TestLayer l;
    l.bitCount = bits;
    l.width = width;
    l.height = height;
    l.left = 3 + seed;
    l.bottomOffset = 2;
    l.name = TestLayer::nameOf("layer " + std::to_string(seed));
    l.opacityPercent = 37 + seed;
    const int32_t stride = int32_t(((int64_t(bits) * width + 31) >> 3) & ~int64_t{3});
    l.rows = patternRows(stride, height > 0 ? height : 0, seed);
    if (mask) {
        l.hasMask = true;
        const int32_t maskStride = (width + 3) & ~3;
        const int32_t total = maskStride * (height > 0 ? height : 0);
        // A literal run, then repeat runs that go on across row ends.
        l.runs = {0, 5, 1, 2, 3, 4, 5};
        for (int32_t done = 5; done < total; done += 7)
            l.runs.insert(l.runs.end(), {7, uint8_t(0x40 + done)});
    }
    return l;
}

TestDoc docOf(std::vector<TestLayer> layers, uint16_t depth = 24) {
    TestDoc d;
    d.canvasWidth = 40;
    d.canvasHeight = 30;
    d.bitDepth = depth;
    d.layers = std::move(layers);
    return d;
}

struct Writer {
    fs::path dir;
    int count = 0;
    void put(const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ++count;
    }
    void walk(const std::string& name, TestDoc doc, const Control& control = {}) {
        Bytes bytes = doc.build();
        bytes.insert(bytes.end(), control.c, control.c + 32);
        put(name, bytes);
    }
};

void writeWalkSeeds(Writer& w) {
    const TestDoc plain24 = docOf({layerOf(24, 5, 3, false)});
    const TestDoc plain8 = docOf({layerOf(8, 5, 3, false)}, 8);
    const TestDoc masked = docOf({layerOf(24, 5, 6, true), layerOf(8, 9, 4, true, 1)});
    w.walk("plain-24bit", plain24);
    w.walk("plain-8bit", plain8);
    w.walk("masks-24-and-8bit", masked);

    TestDoc odd = docOf({layerOf(8, 5, 3, true)});
    odd.layers[0].a = 3;
    odd.layers[0].b = 1;
    odd.layers[0].d[0] = 2;
    odd.layers[0].d[3] = 5;
    w.walk("odd-preamble", odd);

    w.walk("zero-wide", docOf({layerOf(24, 0, 4, true), layerOf(8, 0, 3, false, 1)}));
    // 24-bit rows of whole blocks of 32 pixels and of blocks with a rest.
    w.walk("wide-24bit", docOf({layerOf(24, 32, 3, true), layerOf(24, 45, 2, false, 1),
                                layerOf(24, 97, 2, true, 2), layerOf(24, 31, 2, false, 3)}));

    TestDoc many = docOf({});
    many.reverseBlocks = true;
    for (int i = 0; i < 32; ++i)
        many.layers.push_back(layerOf(i % 3 == 0 ? 8 : 24, i % 7, 1 + i % 3, i % 2 == 0, i));
    w.walk("thirty-two-layers", many);

    TestDoc none = docOf({});
    w.walk("no-layers", none);
    TestDoc negative = docOf({layerOf(24, 5, 3, false)});
    negative.layerCount = -1;
    w.walk("negative-layer-count", negative);
    TestDoc tooMany = docOf({layerOf(24, 5, 3, false)});
    tooMany.layerCount = 33;
    w.walk("thirty-three-layers", tooMany);

    TestDoc caseSignature = plain24;
    caseSignature.signature[0] = 'v';
    w.walk("signature-in-other-case", caseSignature);

    TestDoc mismatch = docOf({layerOf(24, 5, 3, true)});
    mismatch.layers[0].maskWidth = 6;
    w.walk("mask-width-mismatch", mismatch);
    TestDoc mismatchHeight = docOf({layerOf(8, 5, 3, true)});
    mismatchHeight.layers[0].maskHeight = 2;
    w.walk("mask-height-mismatch", mismatchHeight);

    for (uint16_t bits : {0, 1, 4, 9, 16, 32}) {
        w.walk("bit-count-" + std::to_string(bits), docOf({layerOf(bits, 7, 3, true)}));
    }

    TestDoc negWidth = docOf({layerOf(24, 5, 3, false)});
    negWidth.layers[0].width = -5;
    w.walk("negative-width", negWidth);
    TestDoc negHeight = docOf({layerOf(8, 5, 3, true)});
    negHeight.layers[0].height = -3;
    negHeight.layers[0].maskHeight = uint32_t(-3);
    w.walk("negative-height", negHeight);
    TestDoc wide = docOf({layerOf(24, 5, 3, false)});
    wide.layers[0].width = 0x2AAAAAA0;
    w.walk("row-beyond-32-bits", wide);
    TestDoc wide8 = docOf({layerOf(8, 5, 3, false)});
    wide8.layers[0].width = 100000;
    w.walk("wide-rows-cut-short", wide8);
    TestDoc huge8 = docOf({layerOf(8, 5, 3, true)});
    huge8.layers[0].width = 100000000;
    huge8.layers[0].maskWidth = 100000000;
    w.walk("row-buffer-beyond-the-heap", huge8);

    TestDoc named = docOf({layerOf(24, 5, 3, false), layerOf(8, 3, 2, false, 1)});
    named.layers[0].name.assign(256, 'N');
    named.layers[0].opacityPercent = INT32_MIN;
    named.layers[1].opacityPercent = 8421505;
    named.layers[1].left = INT32_MAX;
    named.layers[1].bottomOffset = INT32_MIN;
    w.walk("unterminated-name-extreme-values", named);

    // The run stream ends before the mask rows do.
    TestDoc shortRuns = docOf({layerOf(8, 6, 5, true)});
    shortRuns.layers[0].runs = {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 0xAA};
    w.walk("runs-end-early", shortRuns);
    TestDoc shortLiteral = docOf({layerOf(24, 4, 3, true)});
    shortLiteral.layers[0].runs = {2, 0x11, 0, 30, 1, 2, 3};
    w.walk("literal-ends-early", shortLiteral);

    // Host call sequences over the masked document.
    w.walk("split-1-then-rest", masked, Control().script({begin(), readRows(1), readRows(kRest), kNext}));
    w.walk("single-rows", masked,
           Control().script({begin(), readRows(1), readRows(1), readRows(1), readRows(1), readRows(1),
                             readRows(1), nextAndBegin(), readRows(1), readRows(3)}));
    w.walk("begin-again", masked,
           Control().script({begin(), readRows(2), begin(), readRows(1), begin(), readRows(kRest)}));
    w.walk("next-early", masked,
           Control().script({begin(), readRows(2), kNext, begin(), kNext, kNext, begin()}));
    w.walk("next-without-begin", masked, Control().script({kNext, begin(), readRows(kRest), kNext, kNext}));
    w.walk("rows-before-begin", masked,
           Control().script({readRows(2), misc(0), begin(), readRows(kZeroRows)}));
    w.walk("zero-and-negative-rows", masked,
           Control().script({begin(), readRows(kZeroRows), readRows(kZeroRows | 1), readRows(kMinusOne),
                             readRows(19), misc(0)}));
    w.walk("rows-beyond-the-layer", masked, Control().script({begin(), readRows(kBeyond), readRows(kRest)}));
    w.walk("small-stated-sizes", masked,
           Control().plugInfoSize(3).imageInfoSize(5).script({begin(2), begin(3), begin(6), begin(12),
                                                              readRows(1), begin(7), begin(14), imageInfo(6),
                                                              begin(0)}));
    w.walk("large-and-negative-sizes", masked,
           Control().plugInfoSize(11).imageInfoSize(9).script(
               {begin(8), begin(9), begin(10), begin(11), imageInfo(10), imageInfo(11), begin(0)}));
    w.walk("operations-without-file-access", masked,
           Control().script({misc(0), misc(1), misc(2), misc(3), misc(0), misc(4), misc(0), begin()}));
    w.walk("image-info-again", masked,
           Control().script({begin(), readRows(2), imageInfo(), readRows(1), begin(), readRows(kRest)}));
    w.walk("stream-short-from-start", masked, Control().endShort(20, false));
    w.walk("stream-ends-in-mask", masked, Control().endShort(9, true));
    w.walk("stream-ends-in-pixels", plain24,
           Control().endShort(20, true).script({begin(), readRows(2), readRows(kRest), readRows(1)}));
    w.walk("stream-ends-in-header", masked, Control().endShort(400, true));
    w.walk("depth-changes-after-recognition", masked, Control().change(524, 0x18));
    w.walk("count-changes-after-recognition", masked, Control().change(528, 0x21));
    w.walk("negative-count-after-recognition", masked, Control().change(531, 0x80));
    for (uint8_t n = 0; n < 3; ++n) {
        w.walk("allocation-" + std::to_string(n) + "-fails", masked, Control().failAllocation(n));
    }
    w.walk("mode-1", plain24, Control().selector(6));
    w.walk("mode-2", plain24, Control().selector(5));
    w.walk("variant-8", plain24, Control().selector(4));
    w.walk("variant-16", plain24, Control().selector(7 | 16 << 3));
}

// Mask target inputs: width, rows, carried count and value, run stream.
Bytes maskInput(int32_t width, int rows, int32_t count, uint8_t value, Bytes runs) {
    uint16_t widthBits = uint16_t(width < 0 ? (0x8000 | (-width - 1)) : width);
    Bytes b = {uint8_t(widthBits & 0xFF), uint8_t(widthBits >> 8), uint8_t(rows - 1)};
    const uint16_t c = uint16_t(count + 254);
    b.insert(b.end(), {uint8_t(c & 0xFF), uint8_t(c >> 8), value});
    b.insert(b.end(), runs.begin(), runs.end());
    return b;
}

void writeMaskSeeds(Writer& w) {
    w.put("repeat", maskInput(4, 1, 0, 0, {4, 0xFF}));
    w.put("two-repeats", maskInput(4, 1, 0, 0, {2, 0x11, 2, 0x22}));
    w.put("literal-then-repeat", maskInput(4, 1, 0, 0, {0, 3, 0xA1, 0xA2, 0xA3, 1, 0x55}));
    w.put("empty-literal", maskInput(4, 1, 0, 0, {0, 0, 4, 0x42}));
    w.put("repeat-across-rows", maskInput(4, 2, 0, 0, {6, 0x77, 2, 0x88}));
    w.put("repeat-over-a-row", maskInput(4, 3, 0, 0, {10, 0x77, 2, 0x55}));
    w.put("literal-across-rows", maskInput(4, 2, 0, 0, {0, 6, 1, 2, 3, 4, 5, 6, 2, 0x99}));
    w.put("literal-over-a-row", maskInput(4, 3, 0, 0, {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 0x99}));
    w.put("repeat-owed", maskInput(4, 1, 4, 0x5A, {1, 2}));
    w.put("literal-owed", maskInput(4, 1, -4, 0, {0xAA, 0xBB, 0xCC, 0xDD, 1, 0x33}));
    w.put("long-repeat", maskInput(8, 2, 0, 0, {0xFF, 1}));
    Bytes longLiteral = {0, 0xFF};
    longLiteral.insert(longLiteral.end(), 255, 0x61);
    longLiteral.insert(longLiteral.end(), {0xFA, 0x62});
    w.put("long-literal", maskInput(250, 2, 0, 0, longLiteral));
    w.put("zero-width", maskInput(0, 2, -7, 0, {1, 2}));
    w.put("negative-width", maskInput(-5, 2, 9, 3, {1, 2}));
    w.put("owed-beyond-rows", maskInput(3, 4, 254, 0x10, {}));
    w.put("ends-in-pair", maskInput(6, 2, 0, 0, {3, 1, 2}));
    w.put("ends-in-literal", maskInput(6, 2, 0, 0, {0, 9, 1, 2, 3}));
    w.put("owed-literal-ends", maskInput(6, 1, -200, 0, {1, 2}));
    Bytes wide;
    for (int i = 0; i < 40; ++i) wide.insert(wide.end(), {uint8_t(i * 13 % 256 | 1), uint8_t(i)});
    w.put("wide-rows", maskInput(1023, 5, 0, 0, wide));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out(argv[1]);
    Writer walk{out / "walk"}, mask{out / "mask"};
    fs::create_directories(walk.dir);
    fs::create_directories(mask.dir);
    writeWalkSeeds(walk);
    writeMaskSeeds(mask);
    std::printf("%d walk seeds in %s, %d mask seeds in %s\n", walk.count, walk.dir.c_str(), mask.count,
                mask.dir.c_str());
    return 0;
}
