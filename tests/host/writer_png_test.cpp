// The run coder's bound, the document writer as it writes row by row, PNG
// input within limits, and documents made from PNGs read back through the
// real module against the in-memory writer's.
#include <spng.h>

#include <cstring>

#include "ChildRun.h"
#include "HostTestSupport.h"
#include "format/RunEncoder.h"
#include "host/output/OutputFile.h"
#include "host/png/Png.h"
#include "host/read/Document.h"
#include "host/read/Stream.h"
#include "host/write/PngLayer.h"

namespace {

using namespace hosttest;

// --- Helpers ------------------------------------------------------------------

uint32_t le32(const Bytes& b, size_t at) {
    // Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more cannot run
    // into a sign bit. There is no bounds check: at + 3 must lie inside b.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One PNG chunk: length, type, data, CRC-32 of type and data.
Bytes pngChunk(const char* type, const Bytes& data) {
    // Exactly four characters are taken and no terminator. Type and data are joined first because
    // the checksum covers both, but not the length field.
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : typed) {
        crc ^= c;
        // One step of the reflected CRC-32 per bit. 0u - (crc & 1u) is all ones when the low bit
        // is set and zero otherwise, so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    Bytes out;
    // The length is big-endian and counts the data alone. A chunk therefore takes 12 bytes more
    // than its data: 4 of length, 4 of type and 4 of checksum.
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(data.size() >> (8 * k)));
    out.insert(out.end(), typed.begin(), typed.end());
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(crc >> (8 * k)));
    return out;
}

// Twelve bytes of image data: with the signature, the header and the end,
// a PNG of 69 bytes.
const Bytes kBombIdat = {0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0, 0, 0, 4, 0, 1};

// A PNG of a header and the given IDAT bytes, whatever they are.
Bytes craftedPng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, const Bytes& idat) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; --k) ihdr.push_back(uint8_t(v >> (8 * k)));
    // After the two big-endian sizes come depth, colour type, and zeros for compression, filter
    // and interlace method: 13 bytes of IHDR in all. The image is declared as not interlaced.
    ihdr.insert(ihdr.end(), {depth, colourType, 0, 0, 0});
    // pngChunk gives each chunk a right CRC even when the IDAT bytes are nonsense, so a refusal of
    // such a file cannot be put down to a chunk checksum.
    for (const Bytes& c : {pngChunk("IHDR", ihdr), pngChunk("IDAT", idat), pngChunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

// Optional parts of a PNG for writeSpng. The palette and transparency are borrowed pointers that
// must stay valid for the call; null leaves the chunk out. Callers also fill this by position, so
// the order of the fields matters.
struct PngExtras {
    bool interlaced = false;
    spng_plte* plte = nullptr;
    spng_trns* trns = nullptr;
    std::string ztxt;  // a compressed text chunk when not empty
};

// Writes samples as a PNG of any colour type straight through libspng.
void writeSpng(const fs::path& path, uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth,
               const Bytes& samples, const PngExtras& extras = {}) {
    // The function returns void because the ASSERT_ macros leave it with a plain return. That
    // return ends only this helper; the test that called it goes on.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    spng_set_png_file(ctx, f);
    // The last field is the interlace method, where 1 is Adam7. The two zeros before it are the
    // only compression and filter methods that PNG defines.
    spng_ihdr ihdr{w, h, depth, colourType, 0, 0, uint8_t(extras.interlaced ? 1 : 0)};
    spng_set_ihdr(ctx, &ihdr);
    if (extras.plte) spng_set_plte(ctx, extras.plte);
    if (extras.trns) spng_set_trns(ctx, extras.trns);
    // The text is copied because spng_text wants a char*, which a const string does not give. The
    // copy stands outside the if block so that it is still alive when the image is encoded.
    std::string text = extras.ztxt;
    spng_text chunk{};
    if (!text.empty()) {
        std::strcpy(chunk.keyword, "Comment");
        chunk.type = SPNG_ZTXT;
        chunk.length = text.size();
        chunk.text = text.data();
        ASSERT_EQ(spng_set_text(ctx, &chunk, 1), 0);
    }
    // SPNG_FMT_PNG hands over the samples in the PNG's own layout, so they must fill the image
    // exactly: at depth 8, width x height x samples per pixel. The finalize flag also writes the
    // closing IEND chunk.
    ASSERT_EQ(spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    spng_ctx_free(ctx);
    ASSERT_EQ(std::fclose(f), 0);
}

// Samples that show swapped channels, flipped rows and shifted pixels.
Bytes samples(uint32_t w, uint32_t h, int channels, int seed) {
    // Each step has its own stride: 80 per channel, 9 per pixel, 17 per row, 31 per seed, all
    // modulo 256. With seed 1, the third channel of the pixel at x = 1, y = 0 is 31 + 9 + 160 =
    // 200.
    Bytes s;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) s.push_back(uint8_t(seed * 31 + y * 17 + x * 9 + c * 80));
    return s;
}

// A document as the module gives it back: its image and every layer.
struct ReadBack {
    qvl::ImageDesc image;
    std::vector<qvl::LayerPixels> layers;
};

// Reads a whole document into plain values that a test can still compare after the document is
// closed. The stream is declared before the document that reads through it, so it is destroyed
// after it.
ReadBack readBack(const Bytes& bytes, const std::string& name) {
    qvl::MemoryStream stream(bytes, name);
    qvl::Document doc(builtModule(), stream);
    ReadBack r{doc.image(), {}};
    for (int i = 0; i < doc.layerCount(); ++i) r.layers.push_back(doc.readLayer(i));
    return r;
}

// Compares the fields one by one, so a failure names what differs. The layer counts are asserted
// first because the loop indexes both lists; that assertion ends this function only and not the
// calling test.
void expectSameDocument(const ReadBack& got, const ReadBack& want) {
    EXPECT_EQ(got.image.width, want.image.width);
    EXPECT_EQ(got.image.height, want.image.height);
    EXPECT_EQ(got.image.depth(), want.image.depth());
    ASSERT_EQ(got.layers.size(), want.layers.size());
    for (size_t i = 0; i < got.layers.size(); ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        const qvl::LayerDesc &g = got.layers[i].info, &w = want.layers[i].info;
        EXPECT_EQ(g.left, w.left);
        EXPECT_EQ(g.top, w.top);
        EXPECT_EQ(g.right, w.right);
        EXPECT_EQ(g.bottom, w.bottom);
        EXPECT_EQ(g.planeCount, w.planeCount);
        EXPECT_EQ(g.hasMask, w.hasMask);
        EXPECT_EQ(g.opacity, w.opacity);
        EXPECT_EQ(g.property, w.property);
        EXPECT_EQ(g.name, w.name);
        EXPECT_EQ(got.layers[i].interleaved(), want.layers[i].interleaved());
    }
}

// --- The run coder ------------------------------------------------------------

TEST(RunEncoder, StaysWithinItsBoundAndDecodesBack) {
    // 100 groups of 7, 9, 9, 9 and a final 7 make 401 bytes. No literal can join its neighbour, as
    // a repeat run stands between each two of them.
    Bytes dearest;  // one literal byte before each shortest repeat run, and one at the end
    for (int k = 0; k < 100; ++k) dearest.insert(dearest.end(), {7, 9, 9, 9});
    dearest.push_back(7);
    Bytes alternating(1000), noise(5000), longRuns;
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = uint8_t(i & 1);
    uint32_t state = 99;
    // A linear congruential generator with a fixed start, so the noise is the same in each run.
    // The state wraps at 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    for (uint8_t& b : noise) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    // Six runs of 254 to 259 bytes, which lie on both sides of the longest run of 255. The values
    // 0, 40, 80 and so on differ between neighbours, so the runs cannot merge.
    for (int v = 0; v < 6; ++v) longRuns.insert(longRuns.end(), 254 + v, uint8_t(v * 40));
    struct Case {
        const char* name;
        Bytes in;
        // Zero leaves the size unchecked. For the alternating bytes, 1000 bytes need four literal
        // runs of at most 255, and each costs 2 bytes beyond its data: 1000 + 2 * 4 = 1008.
        size_t coded;  // the exact coded size where it is known
    } cases[] = {
        {"nothing", {}, 0},
        {"the dearest pattern, which reaches the bound", dearest, qvl::runCodedBound(dearest.size())},
        {"alternating bytes: literal runs of 255", alternating, 1000 + 2 * 4},
        {"noise", noise, 0},
        {"runs around 255", longRuns, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t bound = qvl::runCodedBound(c.in.size());
        // Sixteen known bytes follow the bound. An encoder that runs a little too far changes
        // them, which is seen below, and still writes inside the vector.
        Bytes out(bound + 16, 0xCD);
        const size_t n = qvl::encodeRunsInto(c.in.data(), c.in.size(), out.data());
        EXPECT_LE(n, bound);
        if (c.coded != 0) {
            EXPECT_EQ(n, c.coded);
        }
        EXPECT_EQ(Bytes(out.begin() + long(bound), out.end()), Bytes(16, 0xCD)) << "wrote past its bound";
        // The coded size alone proves nothing about content, so the bytes are decoded again. Only
        // the first n are passed on, which shows that the returned length covers the whole coding.
        EXPECT_EQ(decodeRuns(Bytes(out.begin(), out.begin() + long(n)), c.in.size()), c.in);
    }
}

// --- The document writer --------------------------------------------------------

// Layers of every width from 1 to 6 around the 4-byte row padding and one
// of 300, both bit counts, with and without masks, on and off the canvas.
qvl::DocumentPlan variedPlan() {
    qvl::DocumentPlan doc;
    doc.canvasWidth = 40;
    doc.canvasHeight = 30;
    int seed = 0;
    for (int32_t w : {1, 2, 3, 4, 5, 6, 300})
        for (int bits : {24, 8}) {
            ++seed;
            // The seed runs from 1 to 14, and its multiples 3, 6, 9 and 12 get false as the last
            // argument. The height 1 + w % 5 gives 2, 3, 4, 5, 1 and 2 rows for widths 1 to 6, and
            // one row for width 300.
            qvl::LayerPlan l = patternLayer(bits, w, 1 + w % 5, seed, seed % 3 != 0);
            // On a canvas 40 wide, width 1 starts at -34 and lies wholly to the left, width 6
            // starts at -4 and reaches in as far as x = 2, and width 300 starts at 1760, beyond
            // the right edge.
            l.left = w * 6 - 40;
            l.top = seed * 2 - 3;
            l.name = "layer " + std::to_string(seed);
            doc.layers.push_back(l);
        }
    return doc;
}

// Writes a plan through a DocumentWriter on a file, as writeDocument does,
// with the given mask memory.
Bytes writeThroughFile(const qvl::DocumentPlan& plan, const fs::path& path, uint64_t maskMemory) {
    {
        // The block ends before the file is read back, so the writer and then the output file are
        // destroyed first. The writer is declared second because it works on the file that the
        // other one holds.
        qvl::OutputFile out(path);
        qvl::DocumentWriter w(out.file(), path.string(), plan.canvasWidth, plan.canvasHeight, plan.depth,
                              nullptr, maskMemory);
        for (const qvl::LayerPlan& l : plan.layers) {
            // Stored keeps a mask whatever its bytes are. UnlessOpaque could drop one here and
            // make the result differ from the plan for a reason that has nothing to do with mask
            // memory.
            w.beginLayer(l, l.mask ? qvl::LayerMask::Stored : qvl::LayerMask::None);
            // Rows go in tightly packed, without the padding of the stored form: a 24-bit row of
            // width 5 is 15 bytes and its mask row is 5.
            const size_t rowBytes = size_t(l.width) * (l.bitCount == 24 ? 3 : 1), width = size_t(l.width);
            for (size_t y = 0; y < size_t(l.height); ++y)
                w.writeRow(std::span<const uint8_t>(l.pixels).subspan(y * rowBytes, rowBytes),
                           l.mask ? std::span<const uint8_t>(*l.mask).subspan(y * width, width)
                                  : std::span<const uint8_t>());
            w.endLayer();
        }
        // The order matters: finish completes the document through the open file, and only then
        // does commit make the file the result.
        w.finish();
        out.commit();
    }
    return readBytes(path);
}

// One plan is written four ways: into memory, by writeDocument, with no mask memory, and with the
// default amount. The in-memory bytes are the reference for the others, so reading back that one
// copy through the module is enough for all four.
TEST(DocumentWriter, FileMemoryAndSpilledMasksGiveTheSameBytes) {
    const fs::path dir = freshDir();
    const qvl::DocumentPlan plan = variedPlan();
    const Bytes inMemory = qvl::encodeDocument(plan);
    qvl::writeDocument(plan, dir / "written.qvl");
    EXPECT_EQ(readBytes(dir / "written.qvl"), inMemory);
    // No mask memory at all: every coded row goes through the temporary file.
    EXPECT_EQ(writeThroughFile(plan, dir / "spilled.qvl", 0), inMemory);
    EXPECT_EQ(writeThroughFile(plan, dir / "held.qvl", qvl::kDefaultMaskMemory), inMemory);
    // And the module reads it as planned.
    const ReadBack back = readBack(inMemory, "varied.qvl");
    ASSERT_EQ(back.layers.size(), plan.layers.size());
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        const qvl::LayerPlan& l = plan.layers[i];
        // The expected layout is built from the plan: the colour bytes of a pixel, then its mask
        // byte if there is a mask. A masked 24-bit pixel takes 4 bytes, an unmasked 8-bit pixel
        // takes 1.
        Bytes expect;
        const size_t n = l.bitCount == 24 ? 3 : 1;
        for (size_t p = 0; p < size_t(l.width) * size_t(l.height); ++p) {
            expect.insert(expect.end(), l.pixels.begin() + long(p * n), l.pixels.begin() + long(p * n + n));
            if (l.mask) expect.push_back((*l.mask)[p]);
        }
        EXPECT_EQ(back.layers[i].interleaved(), expect) << "layer " << i;
    }
}

// Whether a mask can go is known only after the last row, so the cases differ in the very last
// mask byte. A decision made on an earlier row would drop the mask that holds the 254.
TEST(DocumentWriter, DropsAMaskOnlyWhenEveryByteIsOpaque) {
    struct Case {
        const char* name;
        qvl::LayerMask mode;
        int lastByte;  // the last mask byte; every other one is 255
        bool stored;
    } cases[] = {
        {"all opaque, unless opaque", qvl::LayerMask::UnlessOpaque, 255, false},
        {"one byte of 254 at the very end", qvl::LayerMask::UnlessOpaque, 254, true},
        {"all opaque, stored", qvl::LayerMask::Stored, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes doc;
        qvl::DocumentWriter w(doc, "doc", 8, 8, 24);
        qvl::LayerHead head;
        // The bit count stays at its default, which has to be 24 here: the rows written below are
        // 15 bytes for a width of 5.
        head.width = 5;
        head.height = 3;
        w.beginLayer(head, c.mode);
        const Bytes pixels = samples(5, 3, 3, 1);
        // 5 x 3 mask bytes. That this equals the length of one pixel row, 5 pixels of 3 bytes, is
        // chance.
        Bytes mask(15, 255);
        mask.back() = uint8_t(c.lastByte);
        for (size_t y = 0; y < 3; ++y)
            w.writeRow(std::span<const uint8_t>(pixels).subspan(y * 15, 15),
                       std::span<const uint8_t>(mask).subspan(y * 5, 5));
        // endLayer returns whether the layer kept its mask. The same answer is then checked in the
        // module's reading and in the raw bytes of the document.
        EXPECT_EQ(w.endLayer(), c.stored);
        w.finish();
        const ReadBack back = readBack(doc, "doc");
        ASSERT_EQ(back.layers.size(), 1u);
        EXPECT_EQ(back.layers[0].info.hasMask, c.stored);
        EXPECT_EQ(le32(doc, 8 + 8) != 0, c.stored);  // the locator's mask offset
        if (c.stored) {
            // Row 2, column 4 is the last of the 15 mask bytes, the one that each case sets.
            EXPECT_EQ(back.layers[0].maskRow(2)[4], c.lastByte);
        }
    }
}

// Each case drives a fresh writer into one wrong order or one wrong row size and expects a usage
// error that names the document and, where one is open, the layer.
TEST(DocumentWriter, RefusesRowsAndLayersOutOfPlace) {
    // The right sizes for one row of width 5 at 24 bits: 15 pixel bytes and 5 mask bytes. The
    // cases depart from these or from the two rows that the head announces.
    const Bytes row(15, 1), maskRow(5, 9);
    qvl::LayerHead head;
    head.width = 5;
    head.height = 2;
    struct Case {
        const char* says;
        std::function<void(qvl::DocumentWriter&)> misuse;
    } cases[] = {
        {"doc: a row outside a layer", [&](auto& w) { w.writeRow(row); }},
        {"doc: layer 0: a row of 14 pixel bytes for width 5",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             w.writeRow(std::span<const uint8_t>(row).first(14));
         }},
        {"doc: layer 0: a row of 5 mask bytes for width 5 and no mask",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             w.writeRow(row, maskRow);
         }},
        {"doc: layer 0: a row of 0 mask bytes for width 5",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::Stored);
             // The mask argument is left at its default, which counts as a row of 0 mask bytes.
             // That is refused because the layer was begun with a stored mask.
             w.writeRow(row);
         }},
        {"doc: layer 0: more than its 2 rows",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             // The head announces 2 rows, so the first two calls are accepted and the third one
             // throws.
             for (int i = 0; i < 3; ++i) w.writeRow(row);
         }},
        {"doc: layer 0: ended after 1 of its 2 rows",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             w.writeRow(row);
             w.endLayer();
         }},
        {"doc: layer 0: not ended before the document",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             w.finish();
         }},
        {"doc: a layer begun before the last one ended",
         [&](auto& w) {
             w.beginLayer(head, qvl::LayerMask::None);
             w.beginLayer(head, qvl::LayerMask::None);
         }},
        {"doc: layer 0: opacity 101% is outside 0 to 100",
         [&](auto& w) {
             // The shared head is copied before it is spoilt, because the other cases and the
             // second run of this one use it too.
             qvl::LayerHead h = head;
             h.opacityPercent = 101;
             w.beginLayer(h, qvl::LayerMask::None);
         }},
    };
    for (const Case& c : cases) {
        Bytes doc;
        qvl::DocumentWriter w(doc, "doc", 8, 8, 24);
        EXPECT_EQ(errorOf([&] { c.misuse(w); }), c.says);
        // The misuse runs a second time on the same writer, which is in whatever state the first
        // run left it. For that reason only the kind of error is compared here and not the
        // message.
        EXPECT_EQ(kindOf([&] { c.misuse(w); }), qvl::ErrorKind::Usage) << c.says;
    }
}

// A 24-bit row of 65535 pixels is 196605 bytes, padded to 196608. Times 65535 rows that is about
// 12 GiB, three times what a 32-bit offset reaches, and it is known from the head before any row
// arrives.
TEST(DocumentWriter, RefusesABlockBeyond4GiBBeforeWritingIt) {
    Bytes doc;
    qvl::DocumentWriter w(doc, "big.qvl", 65535, 65535, 24);
    qvl::LayerHead head;
    head.width = 65535;
    head.height = 65535;  // 12 GiB of stored rows
    EXPECT_EQ(errorOf([&] { w.beginLayer(head, qvl::LayerMask::None); }),
              "big.qvl: is larger than the 4 GiB that 32-bit block offsets can reach");
    EXPECT_EQ(kindOf([&] { w.beginLayer(head, qvl::LayerMask::None); }), qvl::ErrorKind::Limit);
    // After two refused calls the document holds only what the writer put there before its first
    // layer.
    EXPECT_EQ(doc.size(), size_t(qvl::kHeaderSize + qvl::kSignatureSize));  // nothing of the layer
}

TEST(DocumentWriter, ReservesRowsAndTheHeldMaskAgainstTheBudget) {
    // 2048 x 64 of noise: the coded mask is as large as the mask, 128 KiB,
    // past a memory limit of 100 KiB unless it goes to the temporary file.
    qvl::LayerHead head;
    head.bitCount = 8;
    head.width = 2048;
    head.height = 64;
    const Bytes pixels(2048, 3);
    Bytes mask(2048);
    // The state lives outside the lambda, so the second write goes on with the sequence and gets
    // other noise than the first. Both are equally hard to code, which is all that the test needs.
    uint32_t state = 7;
    // The writer is local to the lambda, so it is destroyed when the lambda returns or throws.
    // Only the budget outlives it, which lets the test look at the reservations afterwards.
    auto write = [&](uint64_t maskMemory, qvl::Budget& budget) {
        Bytes doc;
        qvl::DocumentWriter w(doc, "doc", 2048, 64, 8, &budget, maskMemory);
        w.beginLayer(head, qvl::LayerMask::Stored);
        for (int y = 0; y < 64; ++y) {
            for (uint8_t& b : mask) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
            w.writeRow(pixels, mask);
        }
        w.endLayer();
        w.finish();
    };
    qvl::Limits limits;
    // This is 102400 bytes, while the mask has 2048 * 64 = 131072. The rows fit easily; the whole
    // mask does not.
    limits.memoryBytes = 100 << 10;
    qvl::Budget held(limits, 0, "doc");
    const std::string refused = errorOf([&] { write(qvl::kDefaultMaskMemory, held); });
    // rfind with position 0 tests for a prefix, since it can only match at the start. The first
    // \"doc\" is the name given to the budget and the second is the writer's.
    EXPECT_EQ(refused.rfind("doc: doc: layer 0: its mask needs ", 0), 0u) << refused;
    EXPECT_NE(refused.find("QVL_MAX_MEMORY"), std::string::npos) << refused;
    // A second budget is needed because the peak is kept for the budget's lifetime and would still
    // show the refused attempt.
    qvl::Budget spilled(limits, 0, "doc");
    // An empty string means that nothing was thrown.
    EXPECT_EQ(errorOf([&] { write(0, spilled); }), "");
    // Rows only: a pixel row, a mask row and its worst coding, the row index.
    EXPECT_LT(spilled.peakReserved(), uint64_t{16} << 10);
    // The peak may be above zero, but nothing may stay reserved once the writer is gone.
    EXPECT_EQ(spilled.reserved(), 0u);
}

// --- PNG input ------------------------------------------------------------------

TEST(PngInput, RefusesWhatItsHeaderCannotBackBeforeAllocatingAnything) {
    const fs::path dir = freshDir();
    const Bytes& tinyIdat = kBombIdat;
    // At 4 bytes a pixel and a filter byte a row, 16384 rows come to 1073758208 bytes. A file of
    // 69 bytes can inflate to at most 69 * 1032 = 71208.
    writeBytes(dir / "bomb.png", craftedPng(16384, 16384, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, tinyIdat));
    // At one bit per pixel a row takes 8192 bytes and a filter byte, so 65535 rows still come to
    // just over 512 MiB. The bit depth has to enter the estimate for the expected figure to come
    // out.
    writeBytes(dir / "bits.png", craftedPng(65535, 65535, 1, SPNG_COLOR_TYPE_GRAYSCALE, tinyIdat));
    // One row of 70000 bytes and a filter byte is less than the 71208 that 69 bytes can inflate
    // to. The deflate check lets this file pass, so it is the size of a layer that refuses it.
    writeBytes(dir / "wide.png", craftedPng(70000, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, tinyIdat));
    writeBytes(dir / "text.png", Bytes(100, 'p'));
    fs::create_directory(dir / "adir");
    writeSpng(dir / "small.png", 20, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8, samples(20, 20, 3, 1));
    {
        // Noise hardly compresses, so nearly the whole file is image data and a cut at the middle
        // falls inside it.
        writeSpng(dir / "noise.png", 64, 64, SPNG_COLOR_TYPE_GRAYSCALE, 8, [] {
            Bytes b(64 * 64);
            uint32_t s = 5;
            for (uint8_t& v : b) v = uint8_t((s = s * 1103515245u + 12345u) >> 24);
            return b;
        }());
        Bytes whole = readBytes(dir / "noise.png");
        // The first half keeps an intact header. The reader can therefore open the file, reserve
        // its memory and start, and the failure comes while decoding.
        writeBytes(dir / "cut.png", Bytes(whole.begin(), whole.begin() + long(whole.size() / 2)));
    }
    writeSpng(dir / "talkative.png", 4, 4, SPNG_COLOR_TYPE_GRAYSCALE, 8, Bytes(16, 1),
              {false, nullptr, nullptr, std::string(5 << 20, 'a')});  // 5 MiB of text, a few KiB stored
    qvl::Limits few;
    // small.png has 20 * 20 = 400 pixels, one more than this allows.
    few.pixels = 399;
    qvl::Limits little;
    little.memoryBytes = 1024;
    qvl::Limits unlimitedPixels;
    // bits.png claims more than 4 billion pixels. With the pixel limit lifted, only the check of
    // the file size against the claim is left to refuse it.
    unlimitedPixels.pixels = qvl::kNoLimit;
    struct Case {
        const char* file;
        qvl::Limits limits;
        qvl::ErrorKind kind;
        std::string says;
        // The two false cases fail after the reader has begun to reserve, so nothing is asserted
        // about their peak.
        bool atHeader;  // refused before anything was reserved
    } cases[] = {
        {"bomb.png",
         {},
         qvl::ErrorKind::Input,
         "claims 16384x16384 pixels, whose image data (1.0 GiB) cannot inflate from a file of 69 bytes "
         "(deflate expands at most 1032 to 1)",
         true},
        {"bits.png", unlimitedPixels, qvl::ErrorKind::Input,
         "claims 65535x65535 pixels, whose image data (512.", true},
        {"wide.png",
         {},
         qvl::ErrorKind::Limit,
         "is 70000x1, larger than the 65535x65535 pixels of a layer",
         true},
        {"small.png", few, qvl::ErrorKind::Limit,
         "is 20x20, more pixels than qvl reads from one PNG (400 pixels; the limit is 399 pixels, "
         "QVL_MAX_PIXELS)",
         true},
        {"text.png", {}, qvl::ErrorKind::Input, "not a readable PNG", true},
        {"adir", {}, qvl::ErrorKind::Input, "is a directory, not a PNG", true},
        {"missing.png", {}, qvl::ErrorKind::Input, "cannot open: No such file or directory", true},
        {"small.png", little, qvl::ErrorKind::Limit, "job: decoding ", true},
        {"talkative.png",
         {},
         qvl::ErrorKind::Limit,
         "its metadata (text, colour profile, Exif) passes the 4.0 MiB that qvl reads from one PNG",
         false},
        {"cut.png", {}, qvl::ErrorKind::Input, "cannot decode PNG: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        qvl::Budget budget(c.limits, 0, "job");
        // The lambda runs twice on one budget, once for the message and once for the kind. This
        // works because each run builds its own reader, and the reader gives back what it reserved
        // when the exception destroys it.
        auto read = [&] {
            qvl::PngReader reader(path, budget);
            Bytes row(reader.rowBytes());
            for (uint32_t y = 0; y < reader.info().height; ++y) reader.readRow(row);
        };
        const std::string message = errorOf(read);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        // Messages from the budget start with the job name it was given, and those from the reader
        // with the path. Only the latter are held to the path prefix.
        if (c.says.rfind("job:", 0) != 0) {
            EXPECT_EQ(message.rfind(path.string() + ": ", 0), 0u) << message;
        }
        EXPECT_EQ(kindOf(read), c.kind) << message;
        if (c.atHeader) {
            // A refused reservation does not count towards the peak either: small.png under the
            // 1024-byte limit must also show zero.
            EXPECT_EQ(budget.peakReserved(), 0u);
        }
        EXPECT_EQ(budget.reserved(), 0u);
    }
}

// Each image is written twice from the same samples, plain and interlaced, and both must read back
// alike. Interlaced data arrives in seven passes, so rows are complete only after the passes are
// put together.
TEST(PngInput, ReadsInterlacedPngsAsTheirPlainTwins) {
    const fs::path dir = freshDir();
    spng_plte plte{};
    plte.n_entries = 4;
    for (uint32_t i = 0; i < 4; ++i)
        plte.entries[i] = {uint8_t(i * 60), uint8_t(200 - i * 50), uint8_t(i * 7), 0};
    spng_trns trns{};
    // Three alphas for four palette entries. PNG takes the entries beyond the list as opaque, so
    // index 3 reads as 255.
    trns.n_type3_entries = 3;
    trns.type3_alpha[0] = 0;
    trns.type3_alpha[1] = 90;
    trns.type3_alpha[2] = 255;
    struct Case {
        const char* name;
        uint8_t colourType, depth;
        int sourceChannels, channels;  // samples per pixel in the file; channels read
        // Images one pixel wide or high leave some Adam7 passes without pixels. A single pixel
        // fills only the first pass.
        uint32_t w, h;
        bool palette;
    } cases[] = {
        {"gray", SPNG_COLOR_TYPE_GRAYSCALE, 8, 1, 1, 13, 11, false},
        {"gray + alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 2, 2, 9, 1, false},
        {"RGB", SPNG_COLOR_TYPE_TRUECOLOR, 8, 3, 3, 1, 9, false},
        {"RGBA", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 4, 4, 17, 5, false},
        {"RGBA, one pixel", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 4, 4, 1, 1, false},
        {"palette with tRNS", SPNG_COLOR_TYPE_INDEXED, 8, 1, 4, 10, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes src = samples(c.w, c.h, c.sourceChannels, 3);
        if (c.palette)
            for (uint8_t& v : src) v %= 4;
        PngExtras plain, interlaced;
        interlaced.interlaced = true;
        for (PngExtras* e : {&plain, &interlaced})
            if (c.palette) {
                e->plte = &plte;
                e->trns = &trns;
            }
        writeSpng(dir / "plain.png", c.w, c.h, c.colourType, c.depth, src, plain);
        writeSpng(dir / "interlaced.png", c.w, c.h, c.colourType, c.depth, src, interlaced);
        const qvl::PngImage a = qvl::readPng(dir / "plain.png"), b = qvl::readPng(dir / "interlaced.png");
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(b.channels, c.channels);
        EXPECT_EQ(b.pixels, a.pixels);
        // Palette samples are indices while the pixels read are RGBA, so they cannot be compared
        // directly. In the other cases the comparison with the source also catches a mistake that
        // both files share.
        if (!c.palette) {
            EXPECT_EQ(a.pixels, src);
        }
    }
}

TEST(PngInput, ReadsASmallFileWhoseTextInflatesBeyondIt) {
    const fs::path dir = freshDir();
    writeSpng(dir / "note.png", 3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, {1, 2, 3, 4, 5, 6},
              {false, nullptr, nullptr, std::string(20000, 'x')});
    // Checks the premise of the test: the text alone must be larger than the whole file, or
    // nothing would inflate beyond it.
    ASSERT_LT(fs::file_size(dir / "note.png"), 20000u);
    EXPECT_EQ(qvl::readPng(dir / "note.png").pixels, (Bytes{1, 2, 3, 4, 5, 6}));
}

// --- Documents from PNGs ----------------------------------------------------------

struct Source {
    // One PNG and its place in a document. writeSources makes the file, and planOf and pngDocument
    // each turn the same entry into a layer, so both sides of the comparison start from one
    // description.
    const char* file;
    uint32_t w, h;
    uint8_t colourType;
    int seed;
    int32_t left, top;
    int opacity;
    const char* name;  // nullptr: the file's stem
    bool opaqueAlpha = false;
    bool interlaced = false;
};

// PNG sources of every kind: odd widths, alpha that is soft, opaque or
// absent, palette with tRNS, interlaced, on and off the canvas.
std::vector<Source> sources() {
    // The order matters to the tests: the first entry serves alone as a good layer, and the
    // seventh is taken out by its index. That one is 9x7 at -20,-20, so it ends at x = -11, y =
    // -13 and lies wholly off the canvas.
    return {
        {"rgb.png", 7, 5, SPNG_COLOR_TYPE_TRUECOLOR, 1, 1, 2, 40, "Back ground"},
        {"rgba.png", 6, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 2, -2, 5, 100, nullptr},
        {"gray.png", 5, 3, SPNG_COLOR_TYPE_GRAYSCALE, 3, 12, -1, 0, "Gr\xC3\xA4y"},
        {"graya.png", 3, 3, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 4, 18, 8, 77, nullptr},
        {"opaque.png", 4, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 5, 0, 0, 100, nullptr, true},
        {"palette.png", 13, 1, SPNG_COLOR_TYPE_INDEXED, 6, 30, 0, 55, nullptr},
        {"laced.png", 9, 7, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 7, -20, -20, 90, nullptr, false, true},
        {"thin.png", 1, 9, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 19, 1, 100, nullptr},
    };
}

int sourceChannels(uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return 4;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        // Grayscale and palette images both have one sample per pixel. An even count therefore
        // means alpha, but a palette's transparency does not show in it.
        default:
            return 1;
    }
}

void writeSources(const fs::path& dir, const std::vector<Source>& list) {
    static spng_plte plte{};
    static spng_trns trns{};
    plte.n_entries = 8;
    for (uint32_t i = 0; i < 8; ++i)
        plte.entries[i] = {uint8_t(i * 30), uint8_t(i * 11), uint8_t(255 - i * 9), 0};
    // Only indices 0 and 1 are translucent; 2 to 7 have no entry and are opaque. palette.png
    // starts at 186 % 8 = 2 and steps by 9, so its 13 pixels run through 2 to 7, then 0 and 1.
    // That makes its alpha soft, and its mask has to be kept.
    trns.n_type3_entries = 2;
    trns.type3_alpha[0] = 10;
    trns.type3_alpha[1] = 200;
    for (const Source& s : list) {
        const int n = sourceChannels(s.colourType);
        Bytes data = samples(s.w, s.h, n, s.seed);
        if (s.colourType == SPNG_COLOR_TYPE_INDEXED)
            for (uint8_t& v : data) v %= 8;
        if (s.opaqueAlpha)
            for (size_t i = size_t(n) - 1; i < data.size(); i += size_t(n)) data[i] = 255;
        PngExtras extras;
        extras.interlaced = s.interlaced;
        if (s.colourType == SPNG_COLOR_TYPE_INDEXED) {
            extras.plte = &plte;
            extras.trns = &trns;
        }
        writeSpng(dir / s.file, s.w, s.h, s.colourType, 8, data, extras);
    }
}

// The document the in-memory writer makes of the same PNGs: each read
// whole, converted here (BT.601 luma, alpha as mask unless all opaque).
qvl::DocumentPlan planOf(const fs::path& dir, const std::vector<Source>& list, int depth,
                         uint32_t canvasWidth, uint32_t canvasHeight) {
    qvl::DocumentPlan plan;
    plan.depth = depth;
    plan.canvasWidth = canvasWidth;
    plan.canvasHeight = canvasHeight;
    for (const Source& s : list) {
        const qvl::PngImage png = qvl::readPng(dir / s.file);
        qvl::LayerPlan l;
        const size_t n = size_t(png.channels);
        // The channel counts are those of the decoded image, where a palette with transparency has
        // become 4 channels: 1 is gray, 2 gray with alpha, 3 RGB, 4 RGBA.
        const bool gray = n <= 2, alpha = n == 2 || n == 4;
        // The condition groups as (depth == 8 || gray) ? 8 : 24, so a gray PNG gives an 8-bit
        // layer in a 24-bit document too.
        l.bitCount = depth == 8 || gray ? 8 : 24;
        l.left = s.left;
        l.top = s.top;
        l.width = int32_t(png.width);
        l.height = int32_t(png.height);
        l.opacityPercent = s.opacity;
        l.name = s.name ? s.name : fs::path(s.file).stem().string();
        Bytes mask;
        for (size_t p = 0; p < size_t(png.width) * png.height; ++p) {
            const uint8_t* px = &png.pixels[p * n];
            if (l.bitCount == 24) {
                l.pixels.insert(l.pixels.end(), px, px + 3);
            } else {
                // The weights add up to 1000 and the 500 rounds to the nearest value. White stays
                // (255000 + 500) / 1000 = 255, and pure red gives (76245 + 500) / 1000 = 76.
                l.pixels.push_back(gray ? px[0]
                                        : uint8_t((299 * px[0] + 587 * px[1] + 114 * px[2] + 500) / 1000));
            }
            if (alpha) mask.push_back(px[n - 1]);
        }
        // The mask is set only when some alpha differs from 255. Otherwise the plan has no mask at
        // all, which is what opaque.png checks.
        if (alpha && std::any_of(mask.begin(), mask.end(), [](uint8_t m) { return m != 255; })) l.mask = mask;
        plan.layers.push_back(std::move(l));
    }
    return plan;
}

// Describes the same list as planOf but only by path and place. Reading, conversion to gray and
// the choice of mask are left to writePngDocument, so the two results come about independently.
qvl::PngDocument pngDocument(const fs::path& dir, const std::vector<Source>& list, int depth,
                             uint32_t canvasWidth, uint32_t canvasHeight) {
    qvl::PngDocument doc;
    doc.depth = depth;
    doc.canvasWidth = canvasWidth;
    doc.canvasHeight = canvasHeight;
    for (const Source& s : list) {
        qvl::PngLayerSource src;
        src.png = dir / s.file;
        src.left = s.left;
        src.top = s.top;
        src.opacityPercent = s.opacity;
        // Without a name the field keeps its default, and the writer must then come to the file's
        // stem by itself, as planOf does.
        if (s.name) src.name = s.name;
        doc.layers.push_back(src);
    }
    return doc;
}

TEST(PngDocument, ReadsBackAsTheInMemoryWriterWritesTheSamePngs) {
    const fs::path dir = freshDir();
    const std::vector<Source> all = sources();
    writeSources(dir, all);
    // Without a given canvas, the layer entirely above and left of it goes.
    std::vector<Source> fitted = all;
    // Index 6 is laced.png. The expected document is made with the same shortened list.
    fitted.erase(fitted.begin() + 6);
    struct Case {
        const char* name;
        const std::vector<Source>& list;
        int depth;
        uint32_t canvasWidth, canvasHeight;  // 0 x 0: fitted
        // The size that must come out. Fitted, palette.png reaches furthest right at 30 + 13 = 43
        // and graya.png furthest down at 8 + 3 = 11.
        uint32_t fitsWidth, fitsHeight;
    } cases[] = {
        {"24-bit on a given canvas", all, 24, 20, 10, 20, 10},
        {"8-bit on a given canvas", all, 8, 20, 10, 20, 10},
        {"24-bit on the fitted canvas", fitted, 24, 0, 0, 43, 11},
        {"8-bit on the fitted canvas", fitted, 8, 0, 0, 43, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "made.qvl";
        int64_t lastDone = 0, total = 0;
        qvl::writePngDocument(pngDocument(dir, c.list, c.depth, c.canvasWidth, c.canvasHeight), out,
                              qvl::Limits{}, [&](uint64_t done, uint64_t all) {
                                  // Progress must go up by exactly one per call, without gaps or
                                  // repeats. The check after the call then wants the last count to
                                  // equal the announced total.
                                  EXPECT_EQ(int64_t(done), lastDone + 1);
                                  lastDone = int64_t(done);
                                  total = int64_t(all);
                              });
        EXPECT_EQ(lastDone, total);
        const ReadBack got = readBack(readBytes(out), "made.qvl");
        // The reference is given the expected size outright, while the document under test gets 0
        // x 0 in the fitted cases and has to work it out.
        const ReadBack want = readBack(
            qvl::encodeDocument(planOf(dir, c.list, c.depth, c.fitsWidth, c.fitsHeight)), "plan.qvl");
        EXPECT_EQ(got.image.width, c.fitsWidth);
        EXPECT_EQ(got.image.height, c.fitsHeight);
        expectSameDocument(got, want);
        // The count is asserted again because the assertion inside expectSameDocument does not
        // stop this test, and the loop below indexes the layers by the list.
        ASSERT_EQ(got.layers.size(), c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) {
            // An even number of samples means an alpha channel. Palettes are added by hand because
            // they count as one sample, although these carry transparency.
            const bool alpha = sourceChannels(c.list[i].colourType) % 2 == 0 ||
                               c.list[i].colourType == SPNG_COLOR_TYPE_INDEXED;
            EXPECT_EQ(got.layers[i].info.hasMask, alpha && !c.list[i].opaqueAlpha) << c.list[i].file;
            const bool gray = c.list[i].colourType == SPNG_COLOR_TYPE_GRAYSCALE ||
                              c.list[i].colourType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
            EXPECT_EQ(got.layers[i].info.colourPlanes(), c.depth == 8 || gray ? 1 : 3) << c.list[i].file;
        }
    }
}

// The fault is put into the second of two layers, so a writer that checked each layer only on
// reaching it would have started the output already.
TEST(PngDocument, RefusesABadLayerBeforeTheOutputExists) {
    const fs::path dir = freshDir();
    writeSources(dir, {sources()[0]});
    writeBytes(dir / "bomb.png", craftedPng(16384, 16384, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {1, 2, 3}));
    struct Case {
        const char* name;
        std::function<void(qvl::PngDocument&)> change;
        std::string says;
    } cases[] = {
        {"a PNG that cannot be read", [&](auto& d) { d.layers[1].png = dir / "bomb.png"; },
         (dir / "bomb.png").string() + ": claims 16384x16384 pixels"},
        {"an opacity a record cannot hold", [](auto& d) { d.layers[1].opacityPercent = 101; },
         (dir / "out.qvl").string() + ": layer 1 (" + (dir / "rgb.png").string() +
             "): opacity 101% is outside 0 to 100"},
        {"a layer beyond 65535 on the fitted canvas", [](auto& d) { d.layers[1].left = 65530; },
         (dir / "out.qvl").string() + ": the layers need a canvas of 65537x7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both layers use rgb.png, 7x5 with its top at 2. Moved to x = 65530, the second one ends
        // at 65537, and the height needed is 2 + 5 = 7. The document is built anew for each case,
        // so changes do not add up.
        qvl::PngDocument doc = pngDocument(dir, {sources()[0], sources()[0]}, 24, 0, 0);
        c.change(doc);
        const std::string message =
            errorOf([&] { qvl::writePngDocument(doc, dir / "out.qvl", qvl::Limits{}); });
        EXPECT_EQ(message.rfind(c.says, 0), 0u) << message;
        // The directory held nothing but PNGs, so any other extension is an output or a temporary
        // file left behind.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().extension(), ".png") << "left behind: " << e.path();
    }
}

TEST(PngDocument, FitsTheCanvasOrSaysWhichLayerKeepsItFromFitting) {
    struct Case {
        const char* name;
        // Each place is a name, left, top, width and height. A layer's far edge is its start plus
        // its size: at -5,-3 with 10x10 it needs a canvas of only 5x7.
        std::vector<qvl::LayerPlace> places;
        uint32_t width, height;
        // When layers are equally far off, the first is named: in \"entirely above\" a.png ends at
        // -20 + 10 and b.png at -12 + 2, both at y = -10. A layer both left and above is reported
        // as left.
        std::string says;  // the message when it does not fit
    } cases[] = {
        {"one layer at the origin", {{"a.png", 0, 0, 10, 10}}, 10, 10, ""},
        {"reaching in from above and left", {{"a.png", -5, -3, 10, 10}}, 5, 7, ""},
        {"the furthest edges of two layers", {{"a.png", 30, 0, 5, 5}, {"b.png", 0, 40, 1, 1}}, 35, 41, ""},
        {"entirely left and above",
         {{"a.png", -20, -20, 10, 10}},
         0,
         0,
         "out.qvl: every layer lies left of the canvas, whose left edge is x = 0: a.png at -20,-20 (10x10) "
         "reaches "
         "furthest, to x = -10"},
        {"entirely above",
         {{"a.png", 3, -20, 10, 10}, {"b.png", 0, -12, 4, 2}},
         0,
         0,
         "out.qvl: every layer lies above the canvas, whose top edge is y = 0: a.png at 3,-20 (10x10) "
         "reaches "
         "furthest, to y = -10"},
        {"too wide",
         {{"a.png", 0, 0, 10, 10}, {"b.png", 65530, 0, 10, 10}},
         0,
         0,
         "out.qvl: the layers need a canvas of 65540x10, larger than 65535x65535: b.png at 65530,0 (10x10) "
         "reaches "
         "to x = 65540"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.says.empty()) {
            EXPECT_EQ(qvl::fitCanvas(c.places, "out.qvl"), std::make_pair(c.width, c.height));
        } else {
            EXPECT_EQ(errorOf([&] { qvl::fitCanvas(c.places, "out.qvl"); }).rfind(c.says, 0), 0u)
                << errorOf([&] { qvl::fitCanvas(c.places, "out.qvl"); });
            EXPECT_EQ(kindOf([&] { qvl::fitCanvas(c.places, "out.qvl"); }), qvl::ErrorKind::Usage);
        }
    }
}

// --- The create verb ----------------------------------------------------------------

TEST(CreateVerb, SaysWhatIsWrongWithPropertiesPlacesAndPngs) {
    const fs::path dir = freshDir();
    writeSpng(dir / "ok.png", 10, 10, SPNG_COLOR_TYPE_TRUECOLOR, 8, samples(10, 10, 3, 1));
    writeBytes(dir / "bomb.png", craftedPng(16384, 16384, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {1, 2, 3}));
    // The directory ends in a slash, so that the paths passed to the tool are the very strings
    // that its messages must repeat.
    const std::string d = dir.string() + "/", out = d + "out.qvl";
    // The exit statuses: 1 an input PNG that cannot be read, 2 usage, 5 a limit.
    struct Case {
        // The property is judged by its value and not by its digits: 0x1FFFFFFFF needs 33 bits and
        // is refused, while 16 digits with eight leading zeros are accepted. A layer off the
        // canvas is an error only when the canvas must be fitted; with --canvas 5x5 the same layer
        // is fine.
        std::vector<std::string> args;
        // The pixel limit of 99 is set once here and once by --max-pixels against the same 10x10
        // image of 100 pixels. Both ways must end in the same message and status.
        std::vector<std::string> env;
        std::string says;  // "" when it succeeds
        int status;
    } cases[] = {
        {{"--layer", d + "ok.png", "--property", "0x1FFFFFFFF"},
         {},
         "qvl: create: --property '0x1FFFFFFFF' is larger than 32 bits (at most 0xFFFFFFFF)",
         2},
        {{"--layer", d + "ok.png", "--property", "12G"},
         {},
         "qvl: create: --property '12G' is not hexadecimal",
         2},
        {{"--layer", d + "ok.png", "--property", "-1"},
         {},
         "qvl: create: --property '-1' is not hexadecimal",
         2},
        {{"--layer", d + "ok.png", "--property", "0x00000000FFFFFFFF"}, {}, "", 0},
        {{"--layer", d + "ok.png", "--at", "-20,-20"},
         {},
         "qvl: " + out + ": every layer lies left of the canvas, whose left edge is x = 0: " + d +
             "ok.png at -20,-20 (10x10) reaches furthest, to x = -10",
         2},
        {{"--layer", d + "ok.png", "--at", "-20,-20", "--canvas", "5x5"}, {}, "", 0},
        {{"--layer", d + "bomb.png"}, {}, "qvl: " + d + "bomb.png: claims 16384x16384 pixels", 1},
        {{"--layer", d + "ok.png"},
         {"QVL_MAX_MEMORY=16K"},
         "qvl: " + out + ": decoding " + d + "ok.png needs ",
         5},
        {{"--layer", d + "ok.png"},
         {"QVL_MAX_PIXELS=99"},
         "qvl: " + d + "ok.png: is 10x10, more pixels than",
         5},
        {{"--layer", d + "ok.png", "--max-pixels", "99"},
         {},
         "qvl: " + d + "ok.png: is 10x10, more pixels than",
         5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QVL_TOOL_PATH, "create", out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : argv) shown += " " + a;
        SCOPED_TRACE(shown);
        // The output of the previous case must go first, or the checks for its existence would say
        // nothing about this run.
        fs::remove(out);
        const ChildResult r = runChild(argv, dir, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.says.empty()) {
            EXPECT_TRUE(fs::exists(out));
        } else {
            EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
            // A single line break means that the tool gave one line of error and nothing after it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
    // The property's leading zeros are no more than zeros.
    runChild({QVL_TOOL_PATH, "create", out, "--layer", d + "ok.png", "--property", "0x000000001"}, dir);
    // at() throws if the document has no layer, so a failed run shows up as a test failure and not
    // as a read past the end.
    EXPECT_EQ(readBack(readBytes(out), "out.qvl").layers.at(0).info.property, 1u);
}

// A PNG's chunks again, its image data cut into `parts` IDAT chunks, and the
// CRC of chunk `broken` (counted from IHDR; -1: none) made wrong.
Bytes rechunked(const Bytes& png, int parts, int broken) {
    std::vector<std::pair<std::string, Bytes>> chunks;
    Bytes idat;
    // Starts after the 8-byte signature. Each chunk has 12 bytes around its n bytes of data, so
    // that is the step to the next. The length is used as it stands, so the input must be a
    // well-formed PNG.
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n =
            size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        const std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
        const Bytes data(png.begin() + long(at) + 8, png.begin() + long(at + 8 + n));
        if (type == "IDAT") {
            // An empty entry marks the place of the first IDAT, and the data of all of them is
            // gathered in idat. The place is filled below, so the other chunks keep their order.
            if (idat.empty()) chunks.push_back({"IDAT", {}});  // where the image data goes
            idat.insert(idat.end(), data.begin(), data.end());
        } else {
            chunks.push_back({type, data});
        }
        at += 12 + n;
    }
    Bytes out(png.begin(), png.begin() + 8);
    int index = 0;
    auto emit = [&](const std::string& type, const Bytes& data) {
        Bytes c = pngChunk(type.c_str(), data);
        // The counter goes up for each chunk written, so it counts the new chunks and not those of
        // the source. Flipping one bit of the last CRC byte leaves the data intact; -1 matches no
        // chunk.
        if (index++ == broken) c.back() ^= 1;
        out.insert(out.end(), c.begin(), c.end());
    };
    for (const auto& [type, data] : chunks) {
        if (type != "IDAT") {
            emit(type, data);
            continue;
        }
        for (int k = 0; k < parts; ++k)
            emit("IDAT", Bytes(idat.begin() + long(idat.size() * size_t(k) / size_t(parts)),
                               idat.begin() + long(idat.size() * size_t(k + 1) / size_t(parts))));
    }
    return out;
}

// The sound cases show that cutting the image data up is accepted, so in the others only the
// checksum can be the cause. A wrong IEND comes after the last row, so the tool must read on to
// the end of the file to notice it.
TEST(CreateVerb, RefusesAPngWhoseChunkChecksumIsWrongWhereverTheChunkLies) {
    const fs::path dir = freshDir();
    for (bool interlaced : {false, true}) {
        PngExtras extras;
        extras.interlaced = interlaced;
        writeSpng(dir / "source.png", 24, 20, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, samples(24, 20, 4, 3),
                  extras);
        const Bytes source = readBytes(dir / "source.png");
        // Chunks from 0: IHDR, then the IDATs, then IEND.
        struct Case {
            const char* name;
            // With one IDAT, the indices are 0 for IHDR, 1 for IDAT and 2 for IEND. With three,
            // the IDATs are 1 to 3 and IEND is 4.
            int parts, broken;
        } cases[] = {
            {"sound, one IDAT", 1, -1},        {"sound, three IDATs", 3, -1},
            {"the only IDAT", 1, 1},           {"the first of three IDATs", 3, 1},
            {"the last of three IDATs", 3, 3}, {"IEND after one IDAT", 1, 2},
            {"IEND after three IDATs", 3, 4},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (interlaced ? ", interlaced" : ""));
            const fs::path png = dir / "layer.png", out = dir / "out.qvl";
            writeBytes(png, rechunked(source, c.parts, c.broken));
            fs::remove(out);
            const ChildResult r =
                runChild({QVL_TOOL_PATH, "create", out.string(), "--layer", png.string()}, dir);
            if (c.broken < 0) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(fs::exists(out));
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;  // an input PNG that cannot be read
            EXPECT_EQ(r.err.rfind("qvl: " + png.string() + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST(CreateVerb, RefusesAPngBombWithoutTheMemoryItClaims) {
    // 69 bytes that claim 16384 x 16384 RGBA pixels: 1 GiB once decoded.
    const fs::path dir = freshDir();
    writeBytes(dir / "bomb.png", craftedPng(16384, 16384, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, kBombIdat));
    // 8 bytes of signature, 25 of IHDR, 24 of IDAT and 12 of IEND. The message checked below
    // quotes this size.
    ASSERT_EQ(fs::file_size(dir / "bomb.png"), 69u);
    writeSpng(dir / "ok.png", 4, 4, SPNG_COLOR_TYPE_TRUECOLOR, 8, samples(4, 4, 3, 1));
    // A run on a tiny PNG gives the memory that the tool needs in any case, so the comparison does
    // not depend on the size of the program and its libraries.
    const ChildResult base =
        runChild({QVL_TOOL_PATH, "create", (dir / "ok.qvl").string(), "--layer", (dir / "ok.png").string()},
                 dir, {}, true);
    ASSERT_EQ(base.status, 0) << base.err;
    const ChildResult bomb = runChild(
        {QVL_TOOL_PATH, "create", (dir / "bomb.qvl").string(), "--layer", (dir / "bomb.png").string()}, dir,
        {}, true);
    EXPECT_EQ(bomb.status, 1);  // an input PNG that cannot be read
    EXPECT_NE(bomb.err.find("cannot inflate from a file of 69 bytes"), std::string::npos) << bomb.err;
    const double claimed = 16384.0 * 16384.0 * 4.0;
    std::printf(
        "PNG bomb: peak resident %.1f MiB (a 4x4 PNG: %.1f MiB) for a claim of %.0f MiB: %.4f of it\n",
        bomb.peakResidentBytes / double(1 << 20), base.peakResidentBytes / double(1 << 20),
        claimed / (1 << 20), bomb.peakResidentBytes / claimed);
    // One MiB above the small run is allowed, about a thousandth of the claim. Holding the decoded
    // image, or even a small part of it, would go past that.
    EXPECT_LT(bomb.peakResidentBytes, base.peakResidentBytes + (uint64_t{1} << 20));
}

}  // namespace
