// Large layered documents for the host-side benchmarks, written to a file
// as they are generated, a row at a time: nothing of their size is ever in
// memory. Pictures have the smooth gradients and fine texture of a photo;
// masks are soft ramps that code as long runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/Format.h"
#include "format/RunEncoder.h"

namespace bench {

// The rectangle is in canvas pixels from the top left corner, and left and top may be negative.
// bitCount is 24 or 8: the writer gives 8 a gray table and one byte a pixel, and 24 three bytes.
struct BigLayer {
    int bitCount = 24;
    int32_t left = 0, top = 0, width = 0, height = 0;
    int opacityPercent = 100;
    bool mask = false;
    std::string name;
};

// layers run in the order they are written, and a layer's index also seeds its picture and mask.
// The canvas sides are stored in 16 bits, so they have to stay below 65536.
struct BigDocument {
    uint32_t canvasWidth = 0, canvasHeight = 0;
    int depth = 24;
    std::vector<BigLayer> layers;
};

// The six-layer kind of document the benchmarks use: five 24-bit layers and
// one 8-bit layer, each `side` x `side`, four of them masked, one half
// transparent, one reaching past the canvas's edges.
inline BigDocument sixLayers(uint32_t side) {
    // Signed, because the last layer's left edge is negative: with side 8000 it starts at -800,
    // 1600, while "Hill" starts at 1000, 1000 and runs to 9000, past the right and bottom edges.
    const int32_t s = static_cast<int32_t>(side);
    BigDocument d;
    d.canvasWidth = d.canvasHeight = side;
    d.layers = {
        {24, 0, 0, s, s, 100, false, "Ground"}, {24, 0, 0, s, s, 90, true, "Sky"},
        {8, 0, 0, s, s, 60, true, "Haze"},      {24, s / 8, s / 8, s, s, 100, true, "Hill"},
        {24, 0, 0, s, s, 50, false, "Tint"},    {24, -s / 10, s / 5, s, s, 100, true, "Tree"},
    };
    return d;
}

// Many layers, as a document built up over time has them: `count` layers
// of `side` x `side`, a quarter of them 8-bit, every other one masked,
// opacities from 40 to 99 % above a first layer at 100 %, each shifted by a little so that the edges
// of the stack are ragged (some reach past the canvas).
inline BigDocument manyLayers(uint32_t side, int count) {
    const int32_t s = static_cast<int32_t>(side);
    BigDocument d;
    d.canvasWidth = d.canvasHeight = side;
    for (int i = 0; i < count; ++i) {
        BigLayer l;
        l.bitCount = i % 4 == 2 ? 8 : 24;
        l.left = (i % 5 - 2) * s / 64;
        l.top = (i % 3 - 1) * s / 48;
        l.width = l.height = s;
        l.opacityPercent = i == 0 ? 100 : 40 + (i * 37) % 60;
        l.mask = i % 2 == 1;
        l.name = "Layer " + std::to_string(i);
        d.layers.push_back(l);
    }
    return d;
}

// The six-layer document in gray: an 8-bit document of 8-bit layers, the
// same places, masks and opacities; `opaque`: its bottom layer at full
// opacity covers the canvas (the picture is opaque), else at 90 %.
inline BigDocument grayLayers(uint32_t side, bool opaque) {
    BigDocument d = sixLayers(side);
    d.depth = 8;
    for (BigLayer& l : d.layers) l.bitCount = 8;
    if (!opaque) d.layers[0].opacityPercent = 90;
    return d;
}

// Byte k of a stored row y of layer `seed`: smooth in x and y with a little
// texture, as photographs are.
inline uint8_t pictureByte(int seed, int32_t x, int32_t y, int channel) {
    // The hash is worked out in unsigned arithmetic, where overflow wraps by definition. It
    // depends on nothing but the arguments, so a document comes out the same on every run.
    const uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^
                       static_cast<uint32_t>(seed * 97 + channel * 13);
    // The gradient steps once every 7 columns and every 5 rows, and the hash adds 0 to 7. At x 70,
    // y 50, seed 1, channel 2 that is 10 + 10 + 40 + 140 = 200 plus texture. The cast keeps the
    // low eight bits, so brighter sums wrap round to dark.
    return static_cast<uint8_t>((x / 7 + y / 5 + seed * 40 + channel * 70) + ((h >> 13) & 7));
}

inline uint8_t maskByte(int seed, int32_t x, int32_t y, int32_t w) {
    // The remainder lies in 0 to w, so the result stays within 0 to 254. With w 8000 a value holds
    // for about 31 pixels (8001 / 255), which gives the run coder its long runs.
    const int32_t ramp = (x + y / 3 + seed * 11) % (w + 1);
    return static_cast<uint8_t>(ramp * 255 / (w + 1));
}

// Little-endian; bits above the sixteenth are dropped.
inline void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Writes the document to `path` and returns its size in bytes.
inline uint64_t writeBigDocument(const BigDocument& doc, const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb+");
    if (f == nullptr) throw std::runtime_error(path.string() + ": cannot create");
    // Zeros hold the place of the header, tables and signature, since the offsets in them are
    // known only once the layers are written. The real contents replace them at the end.
    std::vector<uint8_t> head(static_cast<size_t>(qvl::kHeaderSize) + qvl::kSignatureSize, 0);
    std::fwrite(head.data(), 1, head.size(), f);
    uint64_t at = head.size();
    // Layer data has to go through here: `at` follows the file position, and the offsets stored in
    // the locators are taken from it.
    auto write = [&](const void* p, size_t n) {
        if (std::fwrite(p, 1, n, f) != n) throw std::runtime_error(path.string() + ": cannot write");
        at += n;
    };
    for (size_t i = 0; i < doc.layers.size(); ++i) {
        const BigLayer& l = doc.layers[i];
        const int seed = static_cast<int>(i);
        // Offsets are 32 bits wide, so a layer's data has to start below 4 GiB.
        const uint32_t dataOffset = static_cast<uint32_t>(at);
        uint8_t bmp[qvl::kBitmapHeaderSize] = {};
        put32(bmp, qvl::kBitmapHeaderSize);
        put32(bmp + qvl::kBiWidthOffset, static_cast<uint32_t>(l.width));
        put32(bmp + qvl::kBiHeightOffset, static_cast<uint32_t>(l.height));
        put16(bmp + 12, 1);
        put16(bmp + qvl::kBiBitCountOffset, static_cast<uint32_t>(l.bitCount));
        write(bmp, sizeof bmp);
        if (l.bitCount == 8) {
            std::vector<uint8_t> table(qvl::kColourTableSize);
            // Entries are four bytes, so k / 4 gives entry i the bytes i, i, i, i: a plain gray
            // ramp.
            for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<uint8_t>(k / 4);
            write(table.data(), table.size());
        }
        // One buffer serves every row. The loop below fills just the pixels, so bytes past width *
        // n keep the zeros set here.
        std::vector<uint8_t> row(static_cast<size_t>(qvl::storedRowBytes(l.bitCount, l.width)), 0);
        const int n = l.bitCount == 24 ? 3 : 1;
        for (int32_t s = 0; s < l.height; ++s) {
            const int32_t y = l.height - 1 - s;  // bottom row first
            for (int32_t x = 0; x < l.width; ++x)
                for (int c = 0; c < n; ++c) row[static_cast<size_t>(x * n + c)] = pictureByte(seed, x, y, c);
            write(row.data(), row.size());
        }
        // Stays 0 in the locator of a layer without a mask.
        uint32_t maskOffset = 0;
        if (l.mask) {
            maskOffset = static_cast<uint32_t>(at);
            uint8_t mhead[36] = {};
            put32(mhead + qvl::kMaskHeaderOffset + qvl::kMaskWidthOffset, static_cast<uint32_t>(l.width));
            put32(mhead + qvl::kMaskHeaderOffset + qvl::kMaskHeightOffset, static_cast<uint32_t>(l.height));
            write(mhead, sizeof mhead);
            std::vector<uint8_t> maskRow(static_cast<size_t>(qvl::maskRowBytes(l.width)));
            std::vector<uint8_t> runs;
            for (int32_t s = 0; s < l.height; ++s) {
                const int32_t y = l.height - 1 - s;
                // A stored mask row can be longer than the layer is wide. The extra bytes repeat
                // the last column's value, so they lengthen the final run instead of starting
                // another.
                for (size_t x = 0; x < maskRow.size(); ++x)
                    maskRow[x] =
                        maskByte(seed, std::min<int32_t>(static_cast<int32_t>(x), l.width - 1), y, l.width);
                // The encoder gets no buffer size, so the buffer must hold the worst case before
                // the call. Its return value is the number of bytes to write; rows are coded one
                // by one.
                runs.resize(qvl::runCodedBound(maskRow.size()));
                write(runs.data(), qvl::encodeRunsInto(maskRow.data(), maskRow.size(), runs.data()));
            }
        }
        uint8_t* locator = head.data() + qvl::kLocatorsOffset + i * qvl::kLocatorSize;
        put32(locator + qvl::kLocatorDataOffset, dataOffset);
        put32(locator + qvl::kLocatorMaskOffset, maskOffset);
        uint8_t* record = head.data() + qvl::kRecordsOffset + i * qvl::kRecordSize;
        put32(record + qvl::kRecordLeftOffset, static_cast<uint32_t>(l.left));
        // The record holds the distance from the canvas's bottom edge up to the layer's. For
        // "Hill" at side 8000 that is 8000 - 1000 - 8000 = -1000, worked out in 64 bits and stored
        // as two's complement.
        put32(record + qvl::kRecordBottomOffset,
              static_cast<uint32_t>(static_cast<int64_t>(doc.canvasHeight) - l.top - l.height));
        for (size_t k = 0; k < l.name.size() && k < 255; ++k)
            record[qvl::kRecordNameOffset + k] = static_cast<uint8_t>(l.name[k]);
        put32(record + qvl::kRecordOpacityPercentOffset, static_cast<uint32_t>(l.opacityPercent));
    }
    put16(head.data() + qvl::kCanvasWidthOffset, doc.canvasWidth);
    put16(head.data() + qvl::kCanvasHeightOffset, doc.canvasHeight);
    put16(head.data() + qvl::kBitDepthOffset, static_cast<uint32_t>(doc.depth));
    put32(head.data() + qvl::kLayerCountOffset, static_cast<uint32_t>(doc.layers.size()));
    for (int k = 0; k < qvl::kSignatureSize; ++k)
        head[static_cast<size_t>(qvl::kHeaderSize + k)] = static_cast<uint8_t>(qvl::kSignature[k]);
    // The finished head has the same size as the zeros it replaces, so the layer data and `at` are
    // unaffected.
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(head.data(), 1, head.size(), f);
    // Closing flushes what is still buffered, so a full disk may show up only here.
    if (std::fclose(f) != 0) throw std::runtime_error(path.string() + ": cannot write");
    return at;
}

}  // namespace bench
