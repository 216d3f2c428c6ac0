/*
 * Lays a document's layers out as plain text, built in one string that the caller prints. Every
 * cell is made as a string first, the heading row included, because a column's width is known only
 * once its widest cell is. A second pass then pads and joins the cells. The width helpers count
 * code points, so accented names do not shift the columns after them.
 */
#include "host/frontend/LayerTable.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/base/Text.h"

namespace qvl {
namespace {

// What the planes column says of a layer: its planes, or why none can be shown.
std::string planesText(const LayerDesc& l) {
    // The three forms that cannot be shown return their reason here; only Colour and Gray go on to
    // the plane count below.
    switch (l.storage.form) {
        case LayerForm::Packed:
            return std::to_string(l.storage.bitCount) + "-bit packed, not shown";
        case LayerForm::Bitless:
            return "no pixels (0-bit), not shown";
        case LayerForm::NegativeHeight:
            return "negative height, not shown";
        case LayerForm::Colour:
        case LayerForm::Gray:
            break;
    }
    // With planeCount 4, three colour planes and a mask this gives "4 RGB+mask".
    return std::to_string(l.planeCount) + " " + (l.colourPlanes() == 3 ? "RGB" : "gray") +
           (l.hasMask ? "+mask" : "");
}

}  // namespace

std::string layerTable(const std::string& name, const ImageDesc& image, std::span<const LayerDesc> layers) {
    std::string out = printableText(name) + ": canvas " + std::to_string(image.width) + "x" +
                      std::to_string(image.height) + ", " + std::to_string(image.depth()) + "-bit, " +
                      std::to_string(image.channelCount) + " channel" + (image.channelCount == 1 ? "" : "s") +
                      ", " + std::to_string(image.layerCount) + " layer" +
                      (image.layerCount == 1 ? "" : "s") + "\n";
    if (layers.empty()) return out;
    constexpr int kColumns = 12;
    struct Row {
        std::string cells[kColumns];
    };
    // Numbers are right-aligned, text left-aligned.
    constexpr bool kNumeric[kColumns] = {true, false, true,  true,  true, true,
                                         true, true,  false, false, true, false};
    std::vector<Row> rows;
    rows.push_back({{"#", "name", "left", "top", "right", "bottom", "width", "height", "planes", "mask",
                     "opacity", "property"}});
    for (const LayerDesc& l : layers)
        rows.push_back(
            {{std::to_string(l.index), printableText(l.name), std::to_string(l.left), std::to_string(l.top),
              std::to_string(l.right), std::to_string(l.bottom), std::to_string(l.width()),
              std::to_string(l.height()), planesText(l), l.hasMask ? "yes" : "no",
              std::to_string(l.opacity) + " (" + std::to_string(l.opacityPercent()) + "%)",
              hex32(l.property)}});
    // The heading is a row like the others, so no column is narrower than its title: -12 under
    // "left" is padded to 4 columns.
    size_t width[kColumns] = {};
    for (const Row& r : rows)
        for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], textWidth(r.cells[c]));
    for (const Row& r : rows) {
        std::string line;
        for (int c = 0; c < kColumns; ++c) {
            if (c > 0) line += "  ";
            line += kNumeric[c] ? padLeft(r.cells[c], width[c]) : padRight(r.cells[c], width[c]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // The padding after the last cell is gone by now: "property" had been padded from 8
        // columns to the 10 of a hex value.
        out += line + "\n";
    }
    return out;
}

size_t textWidth(const std::string& s) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped: "é", bytes C3 A9, counts as 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string padRight(const std::string& s, size_t width) {
    const size_t w = textWidth(s);
    // Compared before subtracting, since the unsigned width - w would wrap round for a text that
    // is too wide.
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::string padLeft(const std::string& s, size_t width) {
    const size_t w = textWidth(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace qvl
