// Images that PngWriter is tested on, shared by the program that writes them
// (png_encode.cpp, run once per thread count) and the test that checks what
// it wrote (png_writer_test.cpp): shapes at the edges (one pixel, one row,
// one column, rows longer than a band, more rows than the trial keeps), every
// channel count, RGBA rows written with fewer channels, a gray picture's
// gray + alpha or gray rows written as every kind of PNG, each way of handing
// rows over and the three mixed in turns, and each compression.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/png/Png.h"

namespace pngcases {

enum class HandOver {
    Row,    // writeRow, a row at a time
    Held,   // writeRows from memory held here, rows padded apart
    Fill,   // writeRows with a fill
    Each,   // writeEachRow from memory held here, rows padded apart: Row's file
    Mixed,  // the case's steps in turn
};

// One turn of a Mixed hand-over: `rows` rows handed over as `how` (Row,
// Held, Fill or Each); 0 rows: all that are left.
struct Step {
    HandOver how;
    uint32_t rows;
};

// What the pixels look like: photo-like texture, or flat areas and hard
// edges as in drawings.
enum class Content { Texture, Flat };

struct Case {
    const char* name;
    uint32_t width, height;
    int channels;     // of the PNG
    int rowChannels;  // rows handed over as a picture's pixels of these channels; 0: the PNG's own
    HandOver how;
    qvl::PngCompression compression;
    Content content;
    // For HandOver::Mixed; none: a few rows, then held rows for a third of
    // the image, a fill for another third, and rows again.
    std::vector<Step> steps = {};
};

using qvl::PngCompression;

inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"pixel-gray", 1, 1, 1, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        {"pixel-rgba", 1, 1, 4, 0, HandOver::Held, PngCompression::Best, Content::Texture},
        {"pixel-from-rgba", 1, 1, 3, 4, HandOver::Fill, PngCompression::Fast, Content::Flat},
        {"one-row", 3001, 1, 3, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        {"one-row-held", 2999, 1, 4, 0, HandOver::Held, PngCompression::Fast, Content::Flat},
        {"one-column", 1, 3000, 2, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        // More rows than one band of 1-byte rows holds: the second band's
        // dictionary is made of the 16384 rows above it.
        {"one-column-bands", 1, 600000, 1, 0, HandOver::Fill, PngCompression::Default, Content::Texture},
        {"odd-rgb", 1003, 1999, 3, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        // 18 bands by writeRow: the trial is made on 16, the rest stream after.
        {"bands-rgba", 777, 3001, 4, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        {"held-rgb", 1001, 2003, 3, 0, HandOver::Held, PngCompression::Fast, Content::Texture},
        {"fill-gray-alpha", 555, 4321, 2, 0, HandOver::Fill, PngCompression::Default, Content::Flat},
        {"best-rgba", 300, 1000, 4, 0, HandOver::Row, PngCompression::Best, Content::Texture},
        {"rgba-as-rgb", 640, 2000, 3, 4, HandOver::Row, PngCompression::Default, Content::Texture},
        {"rgba-as-gray", 640, 900, 1, 4, HandOver::Held, PngCompression::Fast, Content::Flat},
        {"rgba-as-gray-alpha", 641, 1500, 2, 4, HandOver::Fill, PngCompression::Default, Content::Texture},
        {"mixed-rgb", 900, 3000, 3, 0, HandOver::Mixed, PngCompression::Default, Content::Texture},
        {"mixed-from-rgba", 700, 2500, 3, 4, HandOver::Mixed, PngCompression::Fast, Content::Flat},
        // Smaller than one band: rows between two writeRows make a band that
        // the second writeRows cuts short, and that band is not the last.
        {"mix-held-row-held",
         40,
         30,
         3,
         0,
         HandOver::Mixed,
         PngCompression::Default,
         Content::Texture,
         {{HandOver::Held, 10}, {HandOver::Row, 1}, {HandOver::Held, 0}}},
        {"mix-fill-rows-fill",
         33,
         20,
         4,
         0,
         HandOver::Mixed,
         PngCompression::Fast,
         Content::Flat,
         {{HandOver::Fill, 5}, {HandOver::Row, 3}, {HandOver::Fill, 0}}},
        {"mix-held-rows-fill",
         17,
         9,
         1,
         4,
         HandOver::Mixed,
         PngCompression::Best,
         Content::Texture,
         {{HandOver::Held, 1}, {HandOver::Row, 2}, {HandOver::Fill, 0}}},
        {"mix-every-turn",
         50,
         60,
         2,
         0,
         HandOver::Mixed,
         PngCompression::Default,
         Content::Texture,
         {{HandOver::Row, 2},
          {HandOver::Held, 3},
          {HandOver::Row, 4},
          {HandOver::Fill, 5},
          {HandOver::Row, 1},
          {HandOver::Held, 1},
          {HandOver::Fill, 1},
          {HandOver::Each, 2},
          {HandOver::Row, 3},
          {HandOver::Each, 0}}},
        // Larger than a band (2000 rows of 3 KiB): the turns fall inside
        // bands and on their ends.
        {"mix-across-bands",
         1000,
         2000,
         3,
         0,
         HandOver::Mixed,
         PngCompression::Fast,
         Content::Texture,
         {{HandOver::Held, 300},
          {HandOver::Row, 5},
          {HandOver::Fill, 170},
          {HandOver::Row, 700},
          {HandOver::Each, 333},
          {HandOver::Row, 2},
          {HandOver::Each, 150},
          {HandOver::Held, 0}}},
        // Rows longer than a band: every band is one row.
        {"wide-rows", 140000, 3, 4, 0, HandOver::Row, PngCompression::Default, Content::Texture},
        {"flat-rgb", 1200, 1500, 3, 0, HandOver::Row, PngCompression::Default, Content::Flat},
        // A gray picture's rows, gray + alpha or gray, into every kind of PNG.
        {"gray-alpha-as-rgba", 777, 3001, 4, 2, HandOver::Row, PngCompression::Default, Content::Texture},
        {"gray-alpha-as-gray", 640, 900, 1, 2, HandOver::Held, PngCompression::Fast, Content::Flat},
        {"gray-alpha-as-rgb", 333, 700, 3, 2, HandOver::Fill, PngCompression::Best, Content::Texture},
        {"gray-as-rgba", 700, 2500, 4, 1, HandOver::Mixed, PngCompression::Default, Content::Texture},
        {"gray-as-gray-alpha", 257, 300, 2, 1, HandOver::Row, PngCompression::Default, Content::Flat},
        {"gray-as-gray", 1001, 2003, 1, 1, HandOver::Held, PngCompression::Default, Content::Texture},
    };
    return all;
}

// Row y of a case as handed over: width * (rowChannels or channels) bytes.
inline void inputRow(const Case& c, uint32_t y, std::span<uint8_t> row) {
    const int n = c.rowChannels != 0 ? c.rowChannels : c.channels;
    for (uint32_t x = 0; x < c.width; ++x)
        for (int k = 0; k < n; ++k) {
            uint8_t v;
            if (c.content == Content::Texture) {
                const uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ static_cast<uint32_t>(k * 977);
                v = static_cast<uint8_t>(x / 3 + y / 2 + k * 60 + ((h >> 12) & 15));
            } else {
                // Bands of flat colour, a square and a diagonal edge.
                const bool square = x % 200 < 120 && y % 150 < 90;
                const bool below = x + 2 * (y % 256) > 300;
                v = static_cast<uint8_t>((square ? 200 : below ? 40 : 120) + k * 17);
            }
            row[x * static_cast<uint32_t>(n) + static_cast<uint32_t>(k)] = v;
        }
}

// The PNG's own bytes of row y: the input row, with the channels the PNG
// keeps when it was RGBA (red; red and alpha; red, green and blue), or its
// gray spread over the PNG's colours, with its alpha or an opaque one.
inline std::vector<uint8_t> pngRow(const Case& c, uint32_t y) {
    const size_t n =
        c.rowChannels != 0 ? static_cast<size_t>(c.rowChannels) : static_cast<size_t>(c.channels);
    std::vector<uint8_t> in(c.width * n);
    inputRow(c, y, in);
    if (c.rowChannels == 0 || c.rowChannels == c.channels) return in;
    static const int kKept[5][4] = {{}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    std::vector<uint8_t> out;
    for (uint32_t x = 0; x < c.width; ++x)
        for (int k = 0; k < c.channels; ++k) {
            const uint8_t* p = &in[n * x];
            if (c.rowChannels == 4) {
                out.push_back(p[kKept[c.channels][k]]);
            } else {
                const bool alpha = (c.channels == 2 || c.channels == 4) && k == c.channels - 1;
                out.push_back(!alpha ? p[0] : c.rowChannels == 2 ? p[1] : uint8_t{255});
            }
        }
    return out;
}

}  // namespace pngcases
