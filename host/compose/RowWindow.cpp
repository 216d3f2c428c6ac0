/*
 * Composites a window of canvas rows in two passes. The first clips each contributing layer to the
 * window, reserves memory and reads the stored rows it needs into a Part; the second goes down the
 * canvas rows, gathers the parts' pieces on each and blends them into the caller's memory. The
 * parts stay in memory until the last row is done, so the cost grows with the window's height and
 * the number of layers crossing it.
 */
#include "host/compose/RowWindow.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/compose/Blend.h"

namespace qvl {

void renderRows(const DocumentDescription& description, Budget& budget, uint32_t first, uint32_t end,
                const MaskIndexOf& masks, uint8_t* rgba, size_t stride) {
    using namespace composite;
    const ImageDesc& image = description.image();
    const std::string& name = description.source().name();
    if (first > end || end > image.height)
        fail(name,
             "rows " + std::to_string(first) + " to " + std::to_string(end) + " are outside the canvas's " +
                 std::to_string(image.height),
             ErrorKind::Usage);
    if (first == end) return;
    budget.checkPixels(image.width, end - first, "rows of the flattened canvas");

    // Each contributing layer's part of the window: canvas columns [x0, x1)
    // and rows [y0, y1), its planes one after another.
    struct Part {
        const LayerDesc* desc = nullptr;
        Blend blend;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        size_t w = 0, h = 0;
        std::unique_ptr<uint8_t[]> data;
        Reservation memory;
    };
    // Filled in the description's index order, which the blend needs: a later part lies over an
    // earlier one.
    std::vector<Part> parts;
    for (const LayerDesc& d : description.layers()) {
        Part p;
        p.desc = &d;
        p.blend = blendOf(d);
        p.x0 = std::max<int64_t>(d.left, 0);
        p.x1 = std::min<int64_t>(d.right, image.width);
        p.y0 = std::max<int64_t>(d.top, first);
        p.y1 = std::min<int64_t>(d.bottom, end);
        if (p.x0 >= p.x1 || p.y0 >= p.y1) continue;
        p.w = static_cast<size_t>(p.x1 - p.x0);
        p.h = static_cast<size_t>(p.y1 - p.y0);
        const uint64_t bytes = uint64_t{p.w} * p.h * static_cast<uint64_t>(d.planeCount);
        // Reserved before the allocation, so that the memory limit is checked before the memory is
        // taken.
        p.memory = budget.reserve(bytes, "layer " + std::to_string(d.index) + "'s rows in the window");
        p.data = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, name));
        // Layer rows (top row 0) [y0 - top, y1 - top) are stored rows
        // [height - (y1 - top), height - (y0 - top)).
        const int64_t h = d.height();
        // A layer with top 10 and height 20, seen through canvas rows [12, 15), needs stored rows
        // [15, 18): row 15 lands at y = 2, the part's last row, and row 17 at y = 0.
        const auto from = static_cast<int32_t>(h - (p.y1 - d.top));
        const auto to = static_cast<int32_t>(h - (p.y0 - d.top));
        const size_t skip = static_cast<size_t>(p.x0 - d.left);
        Part& kept = parts.emplace_back(std::move(p));
        readStoredRows(
            description.module(), description.source(), d.index, from, to, budget, description.storage(),
            masks ? masks(d.index) : nullptr, [&](int32_t row, std::span<const uint8_t* const> planes) {
                const auto y = static_cast<size_t>(d.top + (h - 1 - row) - kept.y0);
                for (size_t k = 0; k < planes.size(); ++k)
                    std::memcpy(kept.data.get() + (k * kept.h + y) * kept.w, planes[k] + skip, kept.w);
            });
    }

    RowPieces pieces;
    for (int64_t y = first; y < end; ++y) {
        pieces.count = 0;
        addRowPieces(pieces, parts, y);
        uint8_t* out = rgba + static_cast<size_t>(y - first) * stride;
        // Called even when no layer crosses the row, because the caller's memory still needs the
        // fill or transparent pixels there.
        composeSpan(pieces.all(), 0, image.width, description.fill(), out);
        if (const auto& under = description.underlay()) underlayRow(out, image.width, *under);
    }
}

}  // namespace qvl
