// Rows of the full-size picture without the rest: canvas rows [first, end)
// of the composite a Render makes, the same bytes, from only those rows of
// each contributing layer (host/read/RowRange). Every pixel goes through the
// blend's same steps wherever its row lies (host/compose/Blend.h), so a
// window of rows is the picture's rows exactly. For callers that take a
// picture apart in bands (Python's composite(rows=), its Dask arrays).
#pragma once

#include <cstdint>
#include <functional>

#include "host/base/Budget.h"
#include "host/compose/Composite.h"
#include "host/read/RowRange.h"

namespace qvl {

// The MaskRowIndex of a layer, or none (its mask rows before a range are
// then decoded and dropped).
using MaskIndexOf = std::function<const MaskRowIndex*(int layer)>;

// Composites canvas rows [first, end) into rgba (end - first rows of
// `stride` bytes, width x 4 bytes of RGBA each). The rows' pixels count
// against the pixel limit, and each layer's rows in the window against the
// memory limit. Throws qvl::Error for rows outside the canvas, a limit, or
// a damaged layer.
void renderRows(const DocumentDescription& description, Budget& budget, uint32_t first, uint32_t end,
                const MaskIndexOf& masks, uint8_t* rgba, size_t stride);

}  // namespace qvl
