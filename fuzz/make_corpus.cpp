// Writes the seed corpus of the fuzz targets with the project's own document
// builder: every shape of document the tests know, each with host call
// sequences that reach the operations' corners, and the mask decoder's edge
// cases; where the host library is built, also the host-side targets' seeds:
// those documents and the writer's, the hostile documents of the host tests
// made smaller, each with the control trailers of the host and pixbuf
// targets, small PNGs of every colour type for the png target, plans
// for the writer target, and stack.xml texts and small ORA archives for
// the ora target.
// Usage: qvl_fuzz_make_corpus OUTDIR (writes OUTDIR/walk, OUTDIR/mask, and
// OUTDIR/host, OUTDIR/pixbuf, OUTDIR/png, OUTDIR/writer, OUTDIR/ora).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "format/Format.h"
#include "support/DocBuilder.h"
#include "support/HostileDocs.h"
#ifdef QVL_FUZZ_HOST_SEEDS
#include <zip.h>
#include <zlib.h>

#include "host/write/Writer.h"
#endif

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The host calls of the walk target's control trailer (see walk_fuzzer.cpp).
struct Control {
    // A zeroed trailer asks for nothing. Byte 0 is the selector, 1 to 3 a short stream, 4 to 6 a
    // changed byte, 7 and 8 size classes, 9 a failing allocation, and 10 to 31 the script.
    uint8_t c[32] = {};
    Control& selector(uint8_t v) {
        c[0] = v;
        return *this;
    }
    // The count is stored low byte first: 400 is 0x190, so c[2] is 0x90 and c[3] is 1. c[1] stays
    // zero unless this is called, which is how walk() knows that no short stream was asked for.
    Control& endShort(uint16_t bytesFewer, bool afterRecognition) {
        c[1] = afterRecognition ? 3 : 2;
        c[2] = bytesFewer & 0xFF;
        c[3] = bytesFewer >> 8;
        return *this;
    }
    // The offset goes low byte first: 524 is 0x20C, so c[5] is 0x0C and c[6] is 0x02. An xorWith
    // of 0 would change nothing, and walk() reads it as no change.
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
    // Stored one higher so that zero can mean that no allocation fails: index 0 becomes 1. Index
    // 255 would wrap to 0 and so ask for nothing.
    Control& failAllocation(uint8_t index) {
        c[9] = uint8_t(index + 1);
        return *this;
    }
    // Takes at most 22 operations, for bytes 10 to 31, and drops further ones silently. Bytes
    // after a shorter script keep what they held, zero in a fresh Control.
    Control& script(std::initializer_list<uint8_t> ops) {
        size_t i = 10;
        for (uint8_t op : ops)
            if (i < 32) c[i++] = op;
        return *this;
    }
};

// Script bytes: the operation in the low 3 bits, its argument above.
uint8_t readRows(uint8_t countClass) { return uint8_t(countClass << 3 | 1); }
// The five bits above the operation hold classes 0 to 31; a larger class would lose its top bits
// in the cast.
uint8_t nextAndBegin(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 3); }
// begin(2) is 2 << 3 | 4, which is 20. None of these helpers can give a zero byte, since the
// operation bits are never zero, so walk() can tell an empty script by c[10] alone.
uint8_t begin(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 4); }
constexpr uint8_t kNext = 5;
uint8_t misc(uint8_t which) { return uint8_t(which << 3 | 6); }
uint8_t imageInfo(uint8_t sizeClass = 0) { return uint8_t(sizeClass << 3 | 7); }
// Count classes of readRows: 0 the rest of the layer, 1..16 that many rows,
// 17 zero rows, 18 -1, 20 one more than is left.
constexpr uint8_t kRest = 0, kZeroRows = 17, kMinusOne = 18, kBeyond = 20;

// Builds a layer whose pixel rows match its stated size, so that callers can then spoil single
// fields. The seed moves the left edge, opacity, name and row pattern, which keeps the layers of
// one document apart: seed 1 gives left 4 and opacity 38.
TestLayer layerOf(uint16_t bits, int32_t width, int32_t height, bool mask, int seed = 0) {
    TestLayer l;
    l.bitCount = bits;
    l.width = width;
    l.height = height;
    l.left = 3 + seed;
    l.bottomOffset = 2;
    l.name = TestLayer::nameOf("layer " + std::to_string(seed));
    l.opacityPercent = 37 + seed;
    // The stride comes from the format's own row size, whatever that is for an odd bit count. A
    // negative height yields no rows here; a caller that wants stored rows under a negative height
    // must change the height afterwards.
    const int32_t stride = int32_t(qvl::storedRowBytes(bits, width));
    l.rows = patternRows(stride, height > 0 ? height : 0, seed);
    if (mask) {
        l.hasMask = true;
        const int32_t maskStride = int32_t(qvl::maskRowBytes(width));
        const int32_t total = maskStride * (height > 0 ? height : 0);
        // A literal run, then repeat runs that go on across row ends.
        l.runs = {0, 5, 1, 2, 3, 4, 5};
        // Each pair adds 7 bytes after the 5 literal ones, and the last may pass the end. For a
        // total of 20 the loop runs at 5, 12 and 19, giving 5 + 21 = 26 bytes. With a total of 5
        // or less only the literal is written.
        for (int32_t done = 5; done < total; done += 7)
            l.runs.insert(l.runs.end(), {7, uint8_t(0x40 + done)});
    }
    return l;
}

// The 40 x 30 canvas is shared by the documents built here; the host trailers' reduced sizes are
// worked out against it.
TestDoc docOf(std::vector<TestLayer> layers, uint16_t depth = 24) {
    TestDoc d;
    d.canvasWidth = 40;
    d.canvasHeight = 30;
    d.bitDepth = depth;
    d.layers = std::move(layers);
    return d;
}

// One output folder and what went into it. The folder has to exist before the first put(), because
// opening a file stream creates no directories; main makes it.
struct Writer {
    explicit Writer(fs::path folder) : dir(std::move(folder)) {}
    fs::path dir;
    // Counts calls to put(), for the summary main prints.
    int count = 0;
    // The documents of the walk seeds, without host calls: the host-side
    // targets' documents.
    std::vector<std::pair<std::string, Bytes>> documents;
    // Writes the bytes as they are. A second seed of the same name in this folder replaces the
    // first, so names must differ within a Writer.
    void put(const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ++count;
    }
    // The document is taken by value, so build() works on this seed's own copy. The bytes go to
    // `documents` before the trailer is added, because the host-side targets append trailers of
    // their own.
    void walk(const std::string& name, TestDoc doc, const Control& control = {}) {
        Bytes bytes = doc.build();
        // Only a document with no host calls is kept for the host side. The size classes in c[7]
        // and c[8] are not looked at: the seeds that set them also have a script, so c[10] already
        // keeps them out.
        if (control.c[0] == 0 && control.c[1] == 0 && control.c[4] == 0 && control.c[9] == 0 &&
            control.c[10] == 0)
            documents.emplace_back(name, bytes);
        // 32 is the whole of Control::c. The trailer goes behind the document, so the document's
        // own offsets stay as they were built.
        bytes.insert(bytes.end(), control.c, control.c + 32);
        put(name, bytes);
    }
};

// Goes from document shapes to call sequences. The shapes are written without a Control and so
// also fill w.documents; the later seeds reuse the masked and plain documents with a trailer that
// asks for something and stay out of that list.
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

    // 32 is the highest layer count the host target accepts from a Document, so this is the
    // fullest document; the "thirty-three-layers" variant below steps just past it.
    TestDoc many = docOf({});
    many.reverseBlocks = true;
    // The remainders mix the cases: widths run from 0 to 6, so layers 0, 7, 14, 21 and 28 are zero
    // wide, heights from 1 to 3, every third layer is 8-bit and every second has a mask.
    for (int i = 0; i < 32; ++i)
        many.layers.push_back(layerOf(i % 3 == 0 ? 8 : 24, i % 7, 1 + i % 3, i % 2 == 0, i));
    w.walk("thirty-two-layers", many);

    // Documents that differ from a small one in one or two fields.
    const auto with = [](TestDoc d, auto change) {
        // d is a copy, so plain24 and the others can be varied here and still be used unchanged
        // further down.
        change(d);
        return d;
    };
    // Each variant sets a field after the layers are made, so the field disagrees with what is
    // stored: a layerCount of 33, for instance, stands over one layer.
    const std::pair<const char*, TestDoc> variants[] = {
        {"no-layers", docOf({})},
        {"negative-layer-count",
         with(docOf({layerOf(24, 5, 3, false)}), [](TestDoc& d) { d.layerCount = -1; })},
        {"thirty-three-layers",
         with(docOf({layerOf(24, 5, 3, false)}), [](TestDoc& d) { d.layerCount = 33; })},
        {"signature-in-other-case", with(plain24, [](TestDoc& d) { d.signature[0] = 'v'; })},
        {"mask-width-mismatch",
         with(docOf({layerOf(24, 5, 3, true)}), [](TestDoc& d) { d.layers[0].maskWidth = 6; })},
        {"mask-height-mismatch",
         with(docOf({layerOf(8, 5, 3, true)}), [](TestDoc& d) { d.layers[0].maskHeight = 2; })},
    };
    // No Control is given, so the broken documents reach the host-side targets as well.
    for (const auto& [name, doc] : variants) w.walk(name, doc);

    // None of these is 8 or 24, the depths the other layers use. The layer is otherwise well
    // formed, with a mask, so that the bit count is the one thing out of the ordinary.
    for (uint16_t bits : {0, 1, 4, 9, 16, 32}) {
        w.walk("bit-count-" + std::to_string(bits), docOf({layerOf(bits, 7, 3, true)}));
    }

    // The sizes are changed after layerOf has made small rows, so a huge claim stays a small file.
    // 0x2AAAAAA0 pixels of 24 bits are 17,179,868,928 bits, which no 32-bit number holds.
    const std::pair<const char*, TestDoc> layerVariants[] = {
        {"negative-width",
         with(docOf({layerOf(24, 5, 3, false)}), [](TestDoc& d) { d.layers[0].width = -5; })},
        {"negative-height", with(docOf({layerOf(8, 5, 3, true)}),
                                 [](TestDoc& d) {
                                     // layerOf made three rows and their runs for a height of 3,
                                     // and these stay stored under the negative height. Passing -3
                                     // to layerOf would have stored no rows.
                                     d.layers[0].height = -3;
                                     // The mask height has the same 32 bits as the layer height,
                                     // so that the two agree and the seed does not become another
                                     // mask mismatch.
                                     d.layers[0].maskHeight = uint32_t(-3);
                                 })},
        {"row-beyond-32-bits",
         with(docOf({layerOf(24, 5, 3, false)}), [](TestDoc& d) { d.layers[0].width = 0x2AAAAAA0; })},
        {"wide-rows-cut-short",
         with(docOf({layerOf(8, 5, 3, false)}), [](TestDoc& d) { d.layers[0].width = 100000; })},
        {"row-buffer-beyond-the-heap", with(docOf({layerOf(8, 5, 3, true)}),
                                            [](TestDoc& d) {
                                                // Layer and mask widths change together for the same
                                                // reason: only the size of the row is out of bounds,
                                                // not the match between the two.
                                                d.layers[0].width = 100000000;
                                                d.layers[0].maskWidth = 100000000;
                                            })},
    };
    for (const auto& [name, doc] : layerVariants) w.walk(name, doc);

    TestDoc named = docOf({layerOf(24, 5, 3, false), layerOf(8, 3, 2, false, 1)});
    // Replaces the name with 256 letters, which leaves no zero byte in it to end it.
    named.layers[0].name.assign(256, 'N');
    named.layers[0].opacityPercent = INT32_MIN;
    named.layers[1].opacityPercent = 8421505;
    // Adding the layer's width of 3 to this left edge passes INT32_MAX, so any right edge must be
    // worked out in wider numbers.
    named.layers[1].left = INT32_MAX;
    named.layers[1].bottomOffset = INT32_MIN;
    w.walk("unterminated-name-extreme-values", named);

    // The run stream ends before the mask rows do.
    TestDoc shortRuns = docOf({layerOf(8, 6, 5, true)});
    // Ten literal bytes and nine repeats of 0xAA make 19 bytes, fewer than the 30 pixels of a 6 x
    // 5 mask.
    shortRuns.layers[0].runs = {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 0xAA};
    w.walk("runs-end-early", shortRuns);
    TestDoc shortLiteral = docOf({layerOf(24, 4, 3, true)});
    // After two repeats of 0x11 a literal run announces 30 bytes, and only three follow.
    shortLiteral.layers[0].runs = {2, 0x11, 0, 30, 1, 2, 3};
    w.walk("literal-ends-early", shortLiteral);

    // Host call sequences over the masked document.
    const std::pair<const char*, Control> sequences[] = {
        {"split-1-then-rest", Control().script({begin(), readRows(1), readRows(kRest), kNext})},
        {"single-rows",
         Control().script({begin(), readRows(1), readRows(1), readRows(1), readRows(1), readRows(1),
                           readRows(1), nextAndBegin(), readRows(1), readRows(3)})},
        {"begin-again",
         Control().script({begin(), readRows(2), begin(), readRows(1), begin(), readRows(kRest)})},
        {"next-early", Control().script({begin(), readRows(2), kNext, begin(), kNext, kNext, begin()})},
        {"next-without-begin", Control().script({kNext, begin(), readRows(kRest), kNext, kNext})},
        {"rows-before-begin", Control().script({readRows(2), misc(0), begin(), readRows(kZeroRows)})},
        {"zero-and-negative-rows", Control().script({begin(), readRows(kZeroRows), readRows(kZeroRows | 1),
                                                     readRows(kMinusOne), readRows(19), misc(0)})},
        {"rows-beyond-the-layer", Control().script({begin(), readRows(kBeyond), readRows(kRest)})},
        {"small-stated-sizes", Control().plugInfoSize(3).imageInfoSize(5).script(
                                   {begin(2), begin(3), begin(6), begin(12), readRows(1), begin(7), begin(14),
                                    imageInfo(6), begin(0)})},
        {"large-and-negative-sizes",
         Control().plugInfoSize(11).imageInfoSize(9).script(
             {begin(8), begin(9), begin(10), begin(11), imageInfo(10), imageInfo(11), begin(0)})},
        {"operations-without-file-access",
         Control().script({misc(0), misc(1), misc(2), misc(3), misc(0), misc(4), misc(0), begin()})},
        {"image-info-again",
         Control().script({begin(), readRows(2), imageInfo(), readRows(1), begin(), readRows(kRest)})},
    };
    // The calls are fitted to the masked document's layers of 6 and 4 rows. "single-rows" takes
    // the first layer in six calls and the second as 1 + 3, while "begin-again" starts over after
    // 2 rows and again after 1. Change the layers of `masked` and these counts no longer meet the
    // layers' ends.
    for (const auto& [name, control] : sequences) w.walk(name, masked, control);
    // This stream is short from the outset; the three after it become short only after
    // recognition, so the size the host saw first no longer holds.
    w.walk("stream-short-from-start", masked, Control().endShort(20, false));
    w.walk("stream-ends-in-mask", masked, Control().endShort(9, true));
    // Of the layer's 3 rows the script asks for 2, then the rest, then 1 more, so a call still
    // follows the one that should have finished the layer.
    w.walk("stream-ends-in-pixels", plain24,
           Control().endShort(20, true).script({begin(), readRows(2), readRows(kRest), readRows(1)}));
    w.walk("stream-ends-in-header", masked, Control().endShort(400, true));
    // The byte is XORed, not replaced: 0x18 turns a depth of 24 into 0. The offsets in these three
    // seeds hang on the layout of the document's head.
    w.walk("depth-changes-after-recognition", masked, Control().change(524, 0x18));
    // The masked document has 2 layers, and 2 ^ 0x21 is 35, above the limit of 32.
    w.walk("count-changes-after-recognition", masked, Control().change(528, 0x21));
    // Three bytes further on is the top byte of the same little-endian count, so 0x80 sets its
    // sign bit.
    w.walk("negative-count-after-recognition", masked, Control().change(531, 0x80));
    // n is stored as 1, 2 and 3, so that each of the first three allocations fails in a seed of
    // its own.
    for (uint8_t n = 0; n < 3; ++n) {
        w.walk("allocation-" + std::to_string(n) + "-fails", masked, Control().failAllocation(n));
    }
    w.walk("mode-1", plain24, Control().selector(6));
    w.walk("mode-2", plain24, Control().selector(5));
    w.walk("variant-8", plain24, Control().selector(4));
    // The low three bits are 7 and the bits above them 16: 7 | 128 is 135. Like the other
    // selectors it is not zero, so plain24 is not listed a second time for the host side.
    w.walk("variant-16", plain24, Control().selector(7 | 16 << 3));
}

// Mask target inputs: width, rows, carried count and value, run stream.
Bytes maskInput(int32_t width, int rows, int32_t count, uint8_t value, Bytes runs) {
    // Bit 15 marks a negative width and the rest holds -width - 1, so that no pattern is spent on
    // a negative zero: -5 becomes 0x8004. Widths beyond 15 bits do not fit.
    uint16_t widthBits = uint16_t(width < 0 ? (0x8000 | (-width - 1)) : width);
    // Rows are stored less one, so one byte covers 1 to 256 rows; zero rows cannot be expressed.
    Bytes b = {uint8_t(widthBits & 0xFF), uint8_t(widthBits >> 8), uint8_t(rows - 1)};
    // The offset of 254 keeps the carried count from going below zero: -200 is stored as 54 and
    // 254 as 508. A count below -254 would wrap.
    const uint16_t c = uint16_t(count + 254);
    b.insert(b.end(), {uint8_t(c & 0xFF), uint8_t(c >> 8), value});
    // Whatever follows the six head bytes is the run stream, which may be empty.
    b.insert(b.end(), runs.begin(), runs.end());
    return b;
}

// Run streams written by hand. A pair is a count and a value; a count of 0 starts a literal run,
// whose length is the next byte.
void writeMaskSeeds(Writer& w) {
    // 255 is the longest literal a length byte can state, and it runs past the first row of 250
    // into the second. The 250 repeats after it bring the total to 505 bytes, enough for both
    // rows.
    Bytes longLiteral = {0, 0xFF};
    longLiteral.insert(longLiteral.end(), 255, 0x61);
    longLiteral.insert(longLiteral.end(), {0xFA, 0x62});
    Bytes wide;
    // The low bit is forced on so that no count is 0, which would start a literal run. The 40
    // counts add up to 5040, so this stream gives out within the last of its five rows of 1023.
    for (int i = 0; i < 40; ++i) wide.insert(wide.end(), {uint8_t(i * 13 % 256 | 1), uint8_t(i)});
    struct Seed {
        const char* name;
        int32_t width;
        int rows;
        int32_t count;  // carried in: repeats of value above 0, literal bytes below
        uint8_t value;
        Bytes runs;
    };
    // The carried count stands for a run begun earlier. In "repeat-owed" 4 repeats of 0x5A fill
    // the row before the stream is needed; in "literal-owed" -4 makes the first four stream bytes
    // literal data, and the pair 1, 0x33 comes only after them.
    const Seed seeds[] = {
        {"repeat", 4, 1, 0, 0, {4, 0xFF}},
        {"two-repeats", 4, 1, 0, 0, {2, 0x11, 2, 0x22}},
        {"literal-then-repeat", 4, 1, 0, 0, {0, 3, 0xA1, 0xA2, 0xA3, 1, 0x55}},
        {"empty-literal", 4, 1, 0, 0, {0, 0, 4, 0x42}},
        {"repeat-across-rows", 4, 2, 0, 0, {6, 0x77, 2, 0x88}},
        {"repeat-over-a-row", 4, 3, 0, 0, {10, 0x77, 2, 0x55}},
        {"literal-across-rows", 4, 2, 0, 0, {0, 6, 1, 2, 3, 4, 5, 6, 2, 0x99}},
        {"literal-over-a-row", 4, 3, 0, 0, {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4, 0x99}},
        {"repeat-owed", 4, 1, 4, 0x5A, {1, 2}},
        {"literal-owed", 4, 1, -4, 0, {0xAA, 0xBB, 0xCC, 0xDD, 1, 0x33}},
        {"long-repeat", 8, 2, 0, 0, {0xFF, 1}},
        {"long-literal", 250, 2, 0, 0, longLiteral},
        {"zero-width", 0, 2, -7, 0, {1, 2}},
        {"negative-width", -5, 2, 9, 3, {1, 2}},
        {"owed-beyond-rows", 3, 4, 254, 0x10, {}},
        {"ends-in-pair", 6, 2, 0, 0, {3, 1, 2}},
        {"ends-in-literal", 6, 2, 0, 0, {0, 9, 1, 2, 3}},
        {"owed-literal-ends", 6, 1, -200, 0, {1, 2}},
        {"wide-rows", 1023, 5, 0, 0, wide},
    };
    // The table's order matches maskInput's parameters; nothing here checks that a stream fills
    // its rows, since several seeds are meant to run out.
    for (const Seed& s : seeds) w.put(s.name, maskInput(s.width, s.rows, s.count, s.value, s.runs));
}

#ifdef QVL_FUZZ_HOST_SEEDS
// Host target trailers (see host_fuzzer.cpp).
struct HostControl {
    // The length must equal kControlBytes in the host target, which takes its last 20 bytes as
    // controls; with any other length the document would be cut in the wrong place.
    uint8_t c[20] = {};
    // Sets the whole byte, so it must come before background(), which adds its bit to whatever is
    // there.
    HostControl& flags(uint8_t v) {
        c[0] = v;
        return *this;
    }
    HostControl& rowsOf(uint8_t layer) {
        c[1] = layer;
        return *this;
    }
    // The mode combines a way of sizing with kAsGiven. Width and height are stored low byte first,
    // as the target's le16 reads them.
    HostControl& size(uint8_t mode, uint16_t w, uint16_t h) {
        c[2] = mode;
        c[4] = w & 0xFF;
        c[5] = w >> 8;
        c[6] = h & 0xFF;
        c[7] = h >> 8;
        return *this;
    }
    HostControl& padding(uint8_t n) {
        c[3] = n;
        return *this;
    }
    HostControl& script(uint8_t a, uint8_t b, uint8_t c2, uint8_t d) {
        c[8] = a;
        c[9] = b;
        c[10] = c2;
        c[11] = d;
        return *this;
    }
    // Byte i holds layers 8i to 8i + 7, so a mask of 0x5 picks layers 0 and 2. The target looks at
    // it only when kSubset is set.
    HostControl& layers(uint32_t mask) {
        for (int i = 0; i < 4; ++i) c[12 + i] = uint8_t(mask >> (8 * i));
        return *this;
    }
    HostControl& background(uint8_t r, uint8_t g, uint8_t b) {
        // Without this bit the target ignores the colour and flattens on a transparent background.
        c[0] |= 16;
        c[16] = r;
        c[17] = g;
        c[18] = b;
        return *this;
    }
    HostControl& grayByRows() {
        c[19] |= 1;
        return *this;
    }
};
// The first three are values of one two-bit field and exclude each other; the rest are single bits
// to be ORed in. 16 is absent because background() sets it itself.
constexpr uint8_t kBackward = 1, kTwice = 2, kScripted = 3, kDescribeOnly = 4, kNoRows = 8, kSubset = 32;
// 1 to 3 share the low two bits of the mode; kAsGiven is a separate bit, so kReduced | kAsGiven is
// 5.
constexpr uint8_t kReduced = 1, kFit = 2, kFullAndReduced = 3, kAsGiven = 4;

// Pixbuf target trailers (see pixbuf_fuzzer.cpp).
struct PixbufControl {
    // Bytes 9 to 11 are set by neither method and stay zero.
    uint8_t c[12] = {};
    // The two numbers are stored as bare 16-bit patterns, low byte first, so a negative one is
    // passed as its two's complement: 0xFFF0 has the bits of -16.
    PixbufControl& ask(uint8_t mode, uint16_t a = 0, uint16_t b = 0) {
        c[0] = mode;
        c[4] = a & 0xFF;
        c[5] = a >> 8;
        c[6] = b & 0xFF;
        c[7] = b >> 8;
        return *this;
    }
    PixbufControl& chunks(uint8_t most, uint16_t seed, uint8_t options = 0) {
        c[1] = most;
        c[2] = seed & 0xFF;
        c[3] = seed >> 8;
        c[8] = options;
        return *this;
    }
};

// Works on its own copy of the document, so one document can be given every trailer in turn. n has
// to be the control length of the target the seed is for: 20 for host, 12 for pixbuf.
Bytes withTrailer(Bytes doc, const uint8_t* c, size_t n) {
    doc.insert(doc.end(), c, c + n);
    return doc;
}

// The writer's documents: what `qvl create` makes.
std::vector<std::pair<std::string, Bytes>> writerDocuments() {
    // Each plan goes through the library's own encoder, so these documents have the form the
    // writer gives them, next to the test builder's.
    std::vector<std::pair<std::string, Bytes>> out;
    const auto layer = [](int bits, int32_t left, int32_t top, int32_t w, int32_t h, int opacity, bool mask,
                          int seed) {
        qvl::LayerPlan l;
        l.bitCount = bits;
        l.left = left;
        l.top = top;
        l.width = w;
        l.height = h;
        l.opacityPercent = opacity;
        l.name = "layer " + std::to_string(seed);
        // Pixels hold three bytes each at 24 bits and one otherwise, and the loop below fills
        // exactly width x height x channels of them.
        const size_t channels = bits == 24 ? 3 : 1;
        for (int32_t i = 0; i < w * h * int32_t(channels); ++i)
            l.pixels.push_back(uint8_t(i * 13 + seed * 41));
        if (mask) {
            std::vector<uint8_t> m;
            // The mask has three upright bands: clear, partial and full. At a width of 20 columns
            // 0 to 5 are 0, 6 to 12 are 128 + y, and 13 to 19 are 255. The middle band wraps to 0
            // at row 128, which the 300-row layer reaches.
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    m.push_back(uint8_t(x < w / 3 ? 0 : x < 2 * w / 3 ? 128 + y : 255));
            l.mask = m;
        }
        return l;
    };
    // The last two layers reach over the canvas edges: the 8-bit one starts at -5 and ends at row
    // 40 of 32, the other starts at row -4 and ends at column 56 of 48.
    qvl::DocumentPlan rgb{48, 32, 24, {}};
    rgb.layers = {layer(24, 0, 0, 48, 32, 100, false, 0), layer(24, 10, 6, 20, 12, 60, true, 1),
                  layer(8, -5, 20, 16, 20, 100, true, 2), layer(24, 40, -4, 16, 10, 35, false, 3)};
    out.emplace_back("writer-rgb-four-layers", qvl::encodeDocument(rgb));
    qvl::DocumentPlan gray{33, 17, 8, {}};
    gray.layers = {layer(8, 0, 0, 33, 17, 100, true, 4), layer(8, 3, 3, 7, 9, 0, false, 5),
                   layer(8, 30, 15, 9, 9, 80, true, 6)};
    out.emplace_back("writer-gray-masks", qvl::encodeDocument(gray));
    // The first layer lies wholly to the left of the canvas and the second wholly below it, so
    // neither shows; the third, from -4 to 24, covers the 20 x 20 canvas past all four sides.
    qvl::DocumentPlan outside{20, 20, 24, {}};
    outside.layers = {layer(24, -30, 2, 10, 10, 100, false, 7), layer(24, 2, 25, 10, 10, 100, true, 8),
                      layer(24, -4, -4, 28, 28, 50, true, 9)};
    out.emplace_back("writer-layers-beyond-the-canvas", qvl::encodeDocument(outside));
    qvl::DocumentPlan many{64, 64, 24, {}};
    for (int i = 0; i < 32; ++i)
        many.layers.push_back(layer(i % 2 ? 8 : 24, i * 2, i, 5 + i % 4, 3 + i % 5, 3 * i, i % 3 == 0, i));
    out.emplace_back("writer-thirty-two-layers", qvl::encodeDocument(many));
    // Far more rows than columns, with an 8-bit layer one pixel wide over part of them.
    qvl::DocumentPlan tall{3, 300, 24, {}};
    tall.layers = {layer(24, 0, 0, 3, 300, 100, true, 10), layer(8, 1, 100, 1, 150, 90, false, 11)};
    out.emplace_back("writer-tall", qvl::encodeDocument(tall));
    qvl::DocumentPlan wide{300, 2, 8, {}};
    wide.layers = {layer(8, 0, 0, 300, 2, 100, true, 12)};
    out.emplace_back("writer-wide", qvl::encodeDocument(wide));
    qvl::DocumentPlan empty{16, 16, 24, {}};
    out.emplace_back("writer-no-layers", qvl::encodeDocument(empty));
    return out;
}

// The host tests' hostile documents (support/HostileDocs.h), smaller: rows
// of no bytes, blocks shared by every layer, masks of long runs, canvases
// beyond the pixel limit. Each is one layer with pattern rows (when it
// stores any) and a mask of repeat runs of 255 that decode to its mask
// bytes, copied to `copies` layers that share its blocks.
std::vector<std::pair<std::string, Bytes>> smallHostileDocuments() {
    // One row of the table below, turned into a document by the loop after it.
    struct Hostile {
        const char* name;
        uint16_t canvas;  // 0: the builder's
        uint16_t bits;
        int32_t width, height;
        bool mask;
        uint8_t maskValue;  // 0: a mask of no runs
        int copies;
    };
    // A zero-wide layer can claim 1 << 27 rows, 134,217,728 of them, without storing a byte of
    // pixels, so the cost lies in what is claimed rather than in the file's size.
    const Hostile table[] = {
        {"tall-zero-wide-8", 0, 8, 0, 1 << 27, false, 0, 1},
        {"tall-zero-wide-x32", 0, 8, 0, 1 << 27, false, 0, 32},
        {"tall-zero-wide-24-mask", 0, 24, 0, 1 << 27, true, 0, 1},
        {"tall-zero-wide-x32-mask", 0, 24, 0, 1 << 27, true, 0, 32},
        {"bit-count-0-x32", 0, 0, 512, 512, true, 200, 32},
        {"shared-block-x32", 64, 8, 64, 64, true, 128, 32},
        {"canvas-30000", 30000, 24, 16, 16, false, 0, 1},
        {"canvas-65535", 65535, 24, 16, 16, false, 0, 1},
        {"long-runs", 128, 8, 128, 128, true, 90, 1},
    };
    std::vector<std::pair<std::string, Bytes>> out;
    for (const Hostile& h : table) {
        TestDoc doc;
        // The value serves as both width and height, so 65535 is the largest square a 16-bit side
        // allows.
        if (h.canvas != 0) doc.canvasWidth = doc.canvasHeight = h.canvas;
        TestLayer l;
        l.bitCount = h.bits;
        l.width = h.width;
        l.height = h.height;
        // A small layer placed well inside a large canvas.
        if (h.canvas > 1024) {
            // For 30000 this gives a left edge of 10000 and a bottom offset of 7500.
            l.left = h.canvas / 3;
            l.bottomOffset = h.canvas / 4;
        }
        // A row of no bytes skips patternRows, which would otherwise be asked for 1 << 27 empty
        // rows.
        const int32_t rowBytes = int32_t(qvl::storedRowBytes(h.bits, h.width));
        if (rowBytes != 0) l.rows = patternRows(rowBytes, h.height);
        l.hasMask = h.mask;
        // The product is taken in 64 bits. A maskValue of 0 leaves the run stream empty although
        // the layer still says it has a mask.
        if (h.maskValue != 0) l.runs = longRuns(uint64_t(h.width) * uint64_t(h.height), h.maskValue);
        doc.layers = {l};
        Bytes bytes = doc.build();
        // Works on the finished bytes, after build(), so that the added layers point at the first
        // one's blocks and the file grows hardly at all.
        if (h.copies > 1) shareFirstLayer(bytes, h.copies);
        out.emplace_back(std::string("hostile-") + h.name, bytes);
    }
    return out;
}

// Gathers the documents from the walk seeds, the writer and the small hostile set, then writes
// each once for check, seven times for host and nine times for pixbuf, one file for each trailer.
// The number of files is therefore a product: a new document adds 17.
void writeHostSeeds(const std::vector<std::pair<std::string, Bytes>>& walkDocuments, Writer& host,
                    Writer& pixbuf, Writer& check) {
    std::vector<std::pair<std::string, Bytes>> docs = walkDocuments;
    for (auto& d : writerDocuments()) docs.push_back(std::move(d));
    for (auto& d : smallHostileDocuments()) docs.push_back(std::move(d));
    // check takes the documents alone, the host tests' hostile ones as
    // they are (check costs what they hold, whatever they claim).
    for (const auto& [name, doc] : docs) check.put(name, doc);
    // Documents above 1 MiB are left out to keep the corpus small. The longer prefix keeps these
    // names apart from the "hostile-" ones that smallHostileDocuments has already given to check.
    for (const HostileDocument& h : hostileDocuments())
        if (h.bytes.size() <= (size_t{1} << 20)) check.put("hostile-full-" + h.name, h.bytes);
    // Without kAsGiven the target folds a size into the canvas as 1 + v % side: on the 40 x 30
    // canvas 17 x 9 becomes 18 x 10. With it the numbers go through untouched, so "-size-as-given"
    // really asks for a width of 0.
    const std::pair<const char*, HostControl> hostWays[] = {
        {"", HostControl()},
        {"-reduced", HostControl().size(kReduced, 17, 9).padding(5)},
        {"-fit-background", HostControl().flags(kBackward).size(kFit, 24, 24).background(200, 30, 90)},
        {"-twice-full-and-reduced",
         HostControl().flags(kTwice | kNoRows).size(kFullAndReduced, 7, 5).rowsOf(1)},
        {"-script-subset",
         HostControl().flags(kScripted | kDescribeOnly | kSubset).script(2, 0, 1, 0).layers(0x5)},
        {"-size-as-given", HostControl().size(kReduced | kAsGiven, 0, 3)},
        // A gray background: an 8-bit document's picture is opaque gray.
        {"-gray-background",
         HostControl().flags(kNoRows).size(kFullAndReduced, 9, 4).background(128, 128, 128).grayByRows()},
    };
    // Calls to ask() and chunks() set different bytes, so their order does not matter; a way that
    // omits one leaves its bytes zero.
    const std::pair<const char*, PixbufControl> pixbufWays[] = {
        {"", PixbufControl()},
        {"-thumbnail-chunks", PixbufControl().ask(1, 15, 11).chunks(3, 77)},
        {"-only-size", PixbufControl().ask(2).chunks(1, 5, 1)},
        {"-larger", PixbufControl().ask(3, 100, 1)},
        {"-negative", PixbufControl().ask(4, 0xFFF0, 20).chunks(40, 9, 2)},
        {"-no-size-function", PixbufControl().ask(5).chunks(200, 3)},
        {"-narrow-and-tall", PixbufControl().ask(6, 5, 40)},
        {"-read-in-place", PixbufControl().ask(1, 15, 11).chunks(16, 41, 4)},
        {"-in-place-whole", PixbufControl().chunks(0, 0, 4 | 2)},
    };
    for (const auto& [name, doc] : docs) {
        // The first way has an empty suffix and keeps the document's name, so the other suffixes
        // must not be empty or repeat.
        for (const auto& [suffix, control] : hostWays)
            host.put(name + suffix, withTrailer(doc, control.c, 20));
        for (const auto& [suffix, control] : pixbufWays)
            pixbuf.put(name + suffix, withTrailer(doc, control.c, 12));
    }
}

// PNGs written here byte by byte, stored (uncompressed) deflate blocks, so
// that every colour type, bit depth, palette, tRNS and interlacing is one
// small file; zlib gives the chunks' CRC-32 and the stream's Adler-32.
void putBE32(Bytes& b, uint32_t v) {
    // PNG and the zlib trailer store their numbers with the highest byte first, unlike the control
    // trailers above.
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
    // The length counts the data alone, without type and CRC, while the CRC below covers type and
    // data; hence the joined body.
    putBE32(png, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    putBE32(png, uint32_t(crc32_z(0, body.data(), body.size())));
}

Bytes zlibStored(const Bytes& raw) {
    // A zlib header for deflate with a 32 KiB window. Read as one number, 0x7801 is 30721, a
    // multiple of 31, as the format's header check demands.
    Bytes z = {0x78, 0x01};
    size_t at = 0;
    // The loop runs at least once, so that empty input still gets the final block a deflate stream
    // must end with.
    do {
        // A stored block states its length in 16 bits, so longer data is split.
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        // The low bit marks the last block and the two bits above it, both zero, mean stored.
        // Using a full byte leaves the lengths that follow on a byte boundary, where the format
        // wants them.
        z.push_back(at + n == raw.size() ? 1 : 0);
        // The length and then its complement, both low byte first; an inflater rejects the block
        // when the two do not match.
        z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        at += n;
    } while (at < raw.size());
    // Taken over the uncompressed bytes, starting from Adler-32's initial value of 1.
    putBE32(z, uint32_t(adler32_z(1, raw.data(), raw.size())));
    return z;
}

struct PngPlan {
    uint32_t width, height;
    uint8_t depth, colourType;
    bool interlaced;
};

// With a PLTE chunk of `palette` and a tRNS chunk of `trns` when they are not empty.
Bytes makePng(const PngPlan& p, const Bytes& palette = {}, const Bytes& trns = {}) {
    // Types 0 and 3, gray and palette, have one sample per pixel. The row size below counts bits
    // and rounds up, so 13 pixels of 1 bit take 2 bytes.
    const int channels = p.colourType == 2 ? 3 : p.colourType == 4 ? 2 : p.colourType == 6 ? 4 : 1;
    const auto rowBytes = [&](uint32_t w) { return (size_t(w) * channels * p.depth + 7) / 8; };
    Bytes raw;
    const auto rows = [&](uint32_t w, uint32_t h, int seed) {
        for (uint32_t y = 0; y < h; ++y) {
            // The pattern bytes after the filter byte are the filtered ones, so any values are
            // valid, and the decoder's filters turn them into the actual samples.
            raw.push_back(uint8_t(y % 5));  // every filter type
            for (size_t k = 0; k < rowBytes(w); ++k) raw.push_back(uint8_t(k * 29 + y * 7 + uint32_t(seed)));
        }
    };
    if (!p.interlaced) {
        rows(p.width, p.height, 0);
    } else {
        // The seven Adam7 passes, each as column and row of its first pixel and the steps between
        // its pixels.
        static const int start[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
        static const int step[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
        for (int pass = 0; pass < 7; ++pass) {
            // Rounds up the count of pixels a pass takes from a row: at width 11 pass 3, starting
            // at 2 with step 4, has (11 - 2 + 3) / 4 = 3, the columns 2, 6 and 10. The comparison
            // comes first because the unsigned subtraction would wrap for an image narrower than
            // the start.
            const uint32_t w = p.width > uint32_t(start[pass][0])
                                   ? (p.width - start[pass][0] + step[pass][0] - 1) / step[pass][0]
                                   : 0;
            const uint32_t h = p.height > uint32_t(start[pass][1])
                                   ? (p.height - start[pass][1] + step[pass][1] - 1) / step[pass][1]
                                   : 0;
            // An empty pass contributes nothing to the stream, not even filter bytes. The 1 x 1
            // image has pixels in the first pass only.
            if (w != 0 && h != 0) rows(w, h, pass);
        }
    }
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBE32(ihdr, p.width);
    putBE32(ihdr, p.height);
    // After depth and colour type come compression method 0 and filter method 0, the only ones PNG
    // defines, then the interlace method.
    ihdr.insert(ihdr.end(), {p.depth, p.colourType, 0, 0, uint8_t(p.interlaced ? 1 : 0)});
    chunk(png, "IHDR", ihdr);
    // PNG wants the palette ahead of tRNS, and both ahead of the image data.
    if (!palette.empty()) chunk(png, "PLTE", palette);
    if (!trns.empty()) chunk(png, "tRNS", trns);
    chunk(png, "IDAT", zlibStored(raw));
    chunk(png, "IEND", {});
    return png;
}

void writePngSeeds(Writer& w) {
    Bytes palette;
    for (int i = 0; i < 16; ++i)
        palette.insert(palette.end(), {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)});
    w.put("gray-8", makePng({9, 7, 8, 0, false}));
    w.put("gray-1", makePng({13, 3, 1, 0, false}));
    // For a gray image tRNS is one 16-bit sample value, here level 3, which becomes transparent;
    // for RGB it is three such values.
    w.put("gray-4-trns", makePng({6, 4, 4, 0, false}, {}, Bytes{0, 3}));
    w.put("gray-16", makePng({5, 5, 16, 0, false}));
    w.put("gray-alpha-8", makePng({6, 6, 8, 4, false}));
    w.put("gray-alpha-16", makePng({3, 4, 16, 4, false}));
    w.put("rgb-8", makePng({8, 5, 8, 2, false}));
    w.put("rgb-16-trns", makePng({4, 4, 16, 2, false}, {}, Bytes{0, 1, 0, 2, 0, 3}));
    w.put("rgba-8", makePng({7, 3, 8, 6, false}));
    w.put("rgba-16", makePng({3, 3, 16, 6, false}));
    w.put("palette-4", makePng({10, 4, 4, 3, false}, palette));
    // Here tRNS lists alphas for the first four palette entries, and the rest stay opaque. With
    // 8-bit indices the pattern also points past the 16 entries, as with the 29 in its first row.
    w.put("palette-8-trns", makePng({6, 6, 8, 3, false}, palette, Bytes{0, 128, 255, 7}));
    w.put("palette-2-interlaced", makePng({11, 9, 2, 3, true}, palette));
    w.put("rgb-8-interlaced", makePng({10, 10, 8, 2, true}));
    w.put("gray-alpha-8-interlaced", makePng({9, 11, 8, 4, true}));
    w.put("one-pixel-interlaced", makePng({1, 1, 8, 6, true}));
    Bytes cut = makePng({16, 16, 8, 2, false});
    // The last 40 bytes are the 12 of IEND, the 4 of IDAT's CRC, the 4 of Adler-32 and 20 of the
    // stored rows, so the cut falls inside the image data.
    cut.resize(cut.size() - 40);
    w.put("truncated-in-idat", cut);
    Bytes noEnd = makePng({4, 4, 8, 0, false});
    // An IEND chunk is 12 bytes: length, type and CRC, with no data.
    noEnd.resize(noEnd.size() - 12);
    w.put("no-iend", noEnd);
    // A header that claims 20000 x 20000 over the data of one pixel.
    Bytes ihdr;
    putBE32(ihdr, 20000);
    putBE32(ihdr, 20000);
    // At 8 bits and RGB the claim amounts to 1,200,000,000 bytes of pixels.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Bytes claim = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(claim, "IHDR", ihdr);
    // Filter byte 0 and three samples, one row of a single pixel.
    chunk(claim, "IDAT", zlibStored({0, 1, 2, 3}));
    chunk(claim, "IEND", {});
    w.put("huge-claim", claim);
}

// A zip archive of the entries, in order, through libzip into memory;
// `stored` entries are not compressed.
Bytes makeZip(const std::vector<std::pair<std::string, Bytes>>& entries, bool stored = false) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // The archive owns the source once it is open and lets go of it in zip_close. The extra
    // reference keeps the buffer alive so that the finished archive can be read from it
    // afterwards.
    zip_source_keep(buffer);
    for (const auto& [name, bytes] : entries) {
        // The last argument tells libzip not to free the data. It reads the bytes only in
        // zip_close, so the entries must outlive that call, as the caller's vector does.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        const zip_int64_t i = zip_file_add(z, name.c_str(), src, 0);
        // The mimetype entry is never compressed, since OpenRaster wants it readable as plain
        // bytes at the start of the archive; callers list it first for the same reason.
        zip_set_file_compression(z, zip_uint64_t(i),
                                 stored || name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // The archive is written into the buffer here, so its size and content can be asked for only
    // after this.
    zip_close(z);
    zip_stat_t st;
    zip_source_stat(buffer, &st);
    Bytes out(size_t(st.size));
    zip_source_open(buffer);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    // Gives back the reference taken by zip_source_keep.
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The ora target's seeds: stack.xml texts (what the target hands to the
// stack parser), and ORA archives of them with PNG layers.
void writeOraSeeds(Writer& w) {
    // Refers to data/a.png and data/b.png, so the archives below must carry entries of those names
    // for the layers to be found. The second layer leaves out its position and opacity.
    const std::string plain =
        "<?xml version='1.0' encoding='UTF-8'?>\n<image version='0.0.5' w='20' h='16'><stack>"
        "<layer name='top &amp; &#233;' src='data/a.png' x='-3' y='2' opacity='0.45'/>"
        "<layer name='bottom' src='data/b.png' visibility='visible' composite-op='svg:src-over'/>"
        "</stack></image>";
    // Groups within groups, one hidden and shifted, beside a layer that is no PNG and elements
    // that are no layers.
    const std::string nested =
        "<image w='30' h='30'><stack><stack name='g' x='5' y='-4' opacity='0.5' visibility='hidden'>"
        "<layer src='data/a.png' composite-op='svg:multiply'/><stack><layer src='data/b.png' x='1'/></stack>"
        "</stack><layer src='data/v.svg'/><text name='t'/><filter/></stack><metadata/></image>";
    // Attribute values at the limits of number parsing: blanks, a plus sign, an opacity above 1
    // and one that is not a number; then a path that leads out of the archive and a layer without
    // a source.
    const std::string odd =
        "<image w='7' h='65535'><stack><layer src='data/a.png' x=' 12 ' y='+3' opacity='1.5'/>"
        "<layer src='data/b.png' opacity='nan'/><layer src='../x.png'/><layer/></stack></image>";
    // Entities that expand through each other: b is three times a, so the source would become
    // twelve letters followed by ".png".
    const std::string doctype =
        "<!DOCTYPE image [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;&a;'>]><image w='1' h='1'>"
        "<stack><layer src='&b;.png'/></stack></image>";
    w.put("stack-plain", textBytes(plain));
    w.put("stack-nested", textBytes(nested));
    w.put("stack-odd", textBytes(odd));
    w.put("stack-doctype", textBytes(doctype));
    // The text <image/> in UTF-16, low byte first, behind a byte order mark.
    w.put("stack-utf16", Bytes{0xFF, 0xFE, '<', 0, 'i', 0, 'm', 0, 'a', 0, 'g', 0, 'e', 0, '/', 0, '>', 0});
    const Bytes mime = textBytes("image/openraster");
    const Bytes a = makePng({6, 5, 8, 6, false}), b = makePng({8, 7, 8, 0, false});
    w.put(
        "ora-plain",
        makeZip({{"mimetype", mime}, {"stack.xml", textBytes(plain)}, {"data/a.png", a}, {"data/b.png", b}}));
    // The same entry names carry other pictures here: a.png is the gray one and b.png a 16-bit
    // interlaced gray with alpha.
    w.put("ora-nested", makeZip({{"mimetype", mime},
                                 {"stack.xml", textBytes(nested)},
                                 {"data/a.png", b},
                                 {"data/b.png", makePng({5, 5, 16, 4, true})},
                                 {"data/v.svg", textBytes("<svg/>")}}));
    // The 12 palette bytes are four colours, just what 2-bit indices can reach. With `stored` set
    // no entry is deflated.
    w.put("ora-stored", makeZip({{"mimetype", mime},
                                 {"stack.xml", textBytes(plain)},
                                 {"data/a.png", a},
                                 {"data/b.png", makePng({4, 4, 2, 3, false}, Bytes(12, 7))}},
                                true));
    w.put("ora-no-mimetype",
          makeZip({{"stack.xml", textBytes(plain)}, {"data/a.png", a}, {"data/b.png", a}}));
    // stack.xml still names data/b.png, which is not in the archive.
    w.put("ora-missing-png",
          makeZip({{"mimetype", mime}, {"stack.xml", textBytes(plain)}, {"data/a.png", a}}));
}
#endif

}  // namespace

#ifdef QVL_FUZZ_HOST_SEEDS
// One layer of a writer plan (the layout is at the top of writer_fuzzer.cpp).
struct PlanLayer {
    int bits = 0;  // 0: 24, 1: 8, 2: the raw count in `raw`
    uint8_t raw = 0;
    // 0, 1 and 2 in that order; it takes the low two bits of its byte in the plan, with maskKind
    // in the three above.
    int mask = 0;  // none, stored, unless opaque
    int maskKind = 0;
    int32_t left = 0, top = 0;
    int16_t width = 1, height = 1;
    int opacity = 100;
    uint32_t property = 0;
    // The limit comes from the encoding: 255 in the length byte plus at most 7 in three spare bits
    // of the mask byte.
    int nameLength = 0;  // up to 262
};

Bytes writerPlan(uint16_t canvasWidth, uint16_t canvasHeight, uint8_t flags,
                 const std::vector<PlanLayer>& layers, const std::string& names) {
    // The plan is a head of 5 bytes, 20 bytes for each layer, and then the names of all layers as
    // one run of text. No layer count is written.
    Bytes b = {uint8_t(canvasWidth), uint8_t(canvasWidth >> 8), uint8_t(canvasHeight),
               uint8_t(canvasHeight >> 8), flags};
    auto le32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
    };
    for (const PlanLayer& l : layers) {
        // The part of a name's length beyond 255 goes into the top three bits of the mask byte:
        // 262 is stored as 7 there and 255 in the length byte.
        const int extra = std::max(0, l.nameLength - 255);
        // A raw bit count sits above the two bits that say it is raw: 16 gives 2 | 64 = 66. Counts
        // over 63 would lose their top bits.
        b.push_back(uint8_t(l.bits == 2 ? 2 | l.raw << 2 : l.bits));
        b.push_back(uint8_t(l.mask | l.maskKind << 2 | extra << 5));
        le32(uint32_t(l.left));
        le32(uint32_t(l.top));
        b.push_back(uint8_t(l.width));
        b.push_back(uint8_t(uint16_t(l.width) >> 8));
        // A negative side keeps its two's complement bytes: -5 is written as FB FF.
        b.push_back(uint8_t(l.height));
        b.push_back(uint8_t(uint16_t(l.height) >> 8));
        // Shifted by 10 so that opacities just below zero fit in an unsigned byte: -1 is stored as
        // 9 and 101 as 111.
        b.push_back(uint8_t(l.opacity + 10));
        le32(l.property);
        b.push_back(uint8_t(l.nameLength - extra));
    }
    b.insert(b.end(), names.begin(), names.end());
    return b;
}

// Plans for the writer target: every kind of layer and mask, the mask
// memory's spill, a file and memory, placements at the edges readers take
// and just past them, names of 256 bytes and more, and heads it refuses.
void writeWriterSeeds(Writer& w) {
    w.put("one-rgb", writerPlan(10, 10, 0, {{.width = 5, .height = 3, .nameLength = 3}}, "Sky"));
    w.put("gray-masked-spilled",
          writerPlan(40, 30, 1 | 1 << 1 | 3 << 4,
                     {{.bits = 1, .mask = 1, .maskKind = 1, .width = 40, .height = 30}}, ""));
    w.put("unless-opaque", writerPlan(20, 20, 0,
                                      {{.mask = 2, .maskKind = 0, .width = 9, .height = 7},
                                       {.bits = 1,
                                        .mask = 2,
                                        .maskKind = 3,
                                        .left = 3,
                                        .top = 4,
                                        .width = 9,
                                        .height = 7,
                                        .opacity = 0}},
                                      ""));
    w.put("to-file-noise-mask", writerPlan(300, 200, 8 | 2 << 1 | 5 << 4,
                                           {{.mask = 1,
                                             .maskKind = 2,
                                             .left = -20,
                                             .top = -10,
                                             .width = 200,
                                             .height = 100,
                                             .opacity = 37,
                                             .property = 0x80000001}},
                                           ""));
    // Pairs on either side of a limit: a top of max - 4 with height 4 ends exactly at INT32_MAX,
    // and max - 3 ends one past it. Near the minimum the distance counts from the bottom edge to
    // the canvas's: 65535 - (min + 65536) is INT32_MAX, and one row higher gives 2^31, which no
    // longer fits.
    const int32_t max = INT32_MAX, min = INT32_MIN;
    w.put("placements-at-the-edges",
          writerPlan(65535, 65535, 0,
                     {{.top = max - 4, .width = 3, .height = 4},
                      {.top = max - 3, .width = 3, .height = 4},
                      {.left = max - 3, .width = 3, .height = 4},
                      {.left = max - 2, .width = 3, .height = 4},
                      {.left = min, .top = min + 65535 - 4 + 1, .width = 3, .height = 4},
                      {.top = min + 65535 - 4, .width = 3, .height = 4},
                      {.left = min, .top = max, .width = 1, .height = 1}},
                     ""));
    // The 255 letters put a two-byte character across the 256th byte, so a cut there would split
    // it. Later come characters of two and three bytes, a zero byte, for which the string needs
    // its explicit length of 3, and 0xFF, which UTF-8 never contains.
    const std::string names = std::string(255, 'n') + "\xC3\xA9" +
                              "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC\xC5\x92" + std::string("a\0b", 3) +
                              "\xFF\xC3" + "\x80\xC2\x85";
    // The lengths lie around the 255 and 256 byte marks, up to 262, the longest a plan can state.
    w.put("names", writerPlan(8, 8, 0,
                              {{.nameLength = 256},
                               {.nameLength = 257},
                               {.nameLength = 12},
                               {.nameLength = 9},
                               {.nameLength = 262}},
                              names));
    // Six layers, each with one value out of range, and then a plain 2 x 2 layer, so that the
    // target goes on to a good head after the refused ones.
    w.put("refused-heads", writerPlan(16, 16, 0,
                                      {{.bits = 2, .raw = 16},
                                       {.bits = 2, .raw = 0},
                                       {.width = 0},
                                       {.height = -5},
                                       {.opacity = 101},
                                       {.opacity = -1},
                                       {.width = 2, .height = 2}},
                                      ""));
    // One layer more than the 32 a document can have, each otherwise ordinary.
    std::vector<PlanLayer> many(33, PlanLayer{.bits = 1, .width = 2, .height = 2});
    w.put("thirty-three-layers", writerPlan(4, 4, 1, many, ""));
    w.put("empty-canvas", writerPlan(0, 0, 0, {{.width = 2, .height = 2}}, ""));
}
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out(argv[1]);
    Writer walk{out / "walk"}, mask{out / "mask"};
    // Does nothing when the folder is already there; seeds of an earlier run stay unless a new one
    // has the same name.
    fs::create_directories(walk.dir);
    fs::create_directories(mask.dir);
    // Has to run before writeHostSeeds, since it fills walk.documents, from which the host-side
    // seeds are made.
    writeWalkSeeds(walk);
    writeMaskSeeds(mask);
    std::printf("%d walk seeds in %s, %d mask seeds in %s\n", walk.count, walk.dir.c_str(), mask.count,
                mask.dir.c_str());
#ifdef QVL_FUZZ_HOST_SEEDS
    Writer host{out / "host"}, pixbuf{out / "pixbuf"}, png{out / "png"}, writer{out / "writer"},
        ora{out / "ora"}, check{out / "check"};
    // The writers are reached through pointers because each keeps its own count, printed at the
    // end.
    for (const Writer* w : {&host, &pixbuf, &png, &writer, &ora, &check}) fs::create_directories(w->dir);
    writeHostSeeds(walk.documents, host, pixbuf, check);
    writePngSeeds(png);
    writeWriterSeeds(writer);
    writeOraSeeds(ora);
    std::printf("%d host, %d pixbuf, %d png, %d writer, %d ora and %d check seeds\n", host.count,
                pixbuf.count, png.count, writer.count, ora.count, check.count);
#endif
    return 0;
}
