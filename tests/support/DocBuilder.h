// A small builder of documents for tests: every field the reader interprets
// can be set, including wrong ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestLayer {
    uint16_t bitCount = 24;
    int32_t width = 0;
    int32_t height = 0;
    int32_t left = 0;
    int32_t bottomOffset = 0;
    std::vector<uint8_t> name;  // the 256-byte field's leading bytes
    uint32_t property = 0;
    int32_t opacityPercent = 100;
    std::vector<uint8_t> rows;  // stored pixel rows, as they go into the file

    bool hasMask = false;
    std::vector<uint8_t> runs;  // the run stream
    int64_t maskWidth = -1;     // -1: the layer's width
    int64_t maskHeight = -1;
    uint8_t a = 0, b = 0;
    uint8_t d[4] = {0, 0, 0, 0};

    // Filled by build(): where the blocks went.
    uint32_t dataOffset = 0;
    uint32_t maskOffset = 0;

    static std::vector<uint8_t> nameOf(const std::string& s) { return {s.begin(), s.end()}; }
};

inline void putLE16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = x & 0xFF;
    v[at + 1] = x >> 8;
}
inline void putLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = (x >> (8 * i)) & 0xFF;
}

struct TestDoc {
    uint16_t canvasWidth = 100;
    uint16_t canvasHeight = 100;
    uint16_t bitDepth = 24;
    int64_t layerCount = -1;  // -1: the number of layers
    std::vector<TestLayer> layers;
    bool reverseBlocks = false;  // place the last layer's blocks first
    std::string signature = std::string("Vellumcraft Layer Version 1.0", 29) + '\0';

    std::vector<uint8_t> build() {
        std::vector<uint8_t> out(10008 + signature.size(), 0);
        for (size_t k = 0; k < signature.size(); ++k) out[10008 + k] = static_cast<uint8_t>(signature[k]);
        putLE16(out, 520, canvasWidth);
        putLE16(out, 522, canvasHeight);
        putLE16(out, 524, bitDepth);
        putLE32(out, 528, static_cast<uint32_t>(layerCount >= 0 ? layerCount : layers.size()));
        std::vector<size_t> order;
        for (size_t i = 0; i < layers.size(); ++i) order.push_back(reverseBlocks ? layers.size() - 1 - i : i);
        for (size_t i : order) {
            TestLayer& l = layers[i];
            out.resize(out.size() + 7, 0xEE);  // something between blocks
            l.dataOffset = static_cast<uint32_t>(out.size());
            std::vector<uint8_t> bmp(40, 0);
            putLE32(bmp, 0, 40);
            putLE32(bmp, 4, static_cast<uint32_t>(l.width));
            putLE32(bmp, 8, static_cast<uint32_t>(l.height));
            putLE16(bmp, 12, 1);
            putLE16(bmp, 14, l.bitCount);
            out.insert(out.end(), bmp.begin(), bmp.end());
            if (l.bitCount == 8) out.resize(out.size() + 1024, 0x77);
            out.insert(out.end(), l.rows.begin(), l.rows.end());
            if (l.hasMask) {
                out.resize(out.size() + 3, 0xEE);
                l.maskOffset = static_cast<uint32_t>(out.size());
                std::vector<uint8_t> head(24, 0x55);
                putLE32(head, 6 + 4, static_cast<uint32_t>(l.maskWidth >= 0 ? l.maskWidth : l.width));
                putLE32(head, 6 + 8, static_cast<uint32_t>(l.maskHeight >= 0 ? l.maskHeight : l.height));
                out.insert(out.end(), head.begin(), head.end());
                out.push_back(l.a);
                out.resize(out.size() + l.a, 0xA0);
                out.push_back(l.b);
                out.resize(out.size() + l.b + 2, 0xB0);
                for (uint8_t c : l.d) {
                    out.push_back(0xC1);
                    out.push_back(c);
                    out.resize(out.size() + c, 0xD0);
                }
                out.insert(out.end(), l.runs.begin(), l.runs.end());
            }
        }
        for (size_t i = 0; i < layers.size() && i < 32; ++i) {
            const TestLayer& l = layers[i];
            putLE32(out, 8 + 16 * i, l.dataOffset);
            putLE32(out, 8 + 16 * i + 4, 0xDEADBEEF);
            putLE32(out, 8 + 16 * i + 8, l.maskOffset);
            putLE32(out, 8 + 16 * i + 12, 0xDEADBEEF);
            size_t rec = 536 + 296 * i;
            putLE32(out, rec + 8, static_cast<uint32_t>(l.left));
            putLE32(out, rec + 12, static_cast<uint32_t>(l.bottomOffset));
            for (size_t k = 0; k < l.name.size() && k < 256; ++k) out[rec + 16 + k] = l.name[k];
            putLE32(out, rec + 276, l.property);
            putLE32(out, rec + 288, static_cast<uint32_t>(l.opacityPercent));
        }
        return out;
    }
};

// Stored rows with a recognisable pattern: byte k of row r is (r * 31 + k * 7 + seed) & 0xFF.
inline std::vector<uint8_t> patternRows(int32_t rowBytes, int32_t height, int seed = 0) {
    std::vector<uint8_t> v;
    for (int32_t r = 0; r < height; ++r)
        for (int32_t k = 0; k < rowBytes; ++k) v.push_back(static_cast<uint8_t>(r * 31 + k * 7 + seed));
    return v;
}

// Layers the module delivers but no picture shows: 9 x 2 pixels of 4 bits
// (packed, rows of 8 bytes), and an 8-bit layer 4 wide whose stored height
// is -3 (top below bottom, no rows).
inline TestLayer packedLayer() {
    TestLayer packed;
    packed.bitCount = 4;
    packed.width = 9;
    packed.height = 2;
    packed.rows = patternRows(8, 2);
    return packed;
}
inline TestLayer upsideDownLayer() {
    TestLayer upsideDown;
    upsideDown.bitCount = 8;
    upsideDown.width = 4;
    upsideDown.height = -3;
    return upsideDown;
}
