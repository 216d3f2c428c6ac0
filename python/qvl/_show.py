"""The layer table of ``python3 -m qvl FILE``: the same text as ``qvl show FILE``."""

from __future__ import annotations

from typing import List

from ._document import Document


def _printable(text: str) -> str:
    """A name as it may go to a terminal: control characters, C0 and C1, become '?'."""
    return "".join("?" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)


def table(doc: Document, file: str) -> str:
    """The canvas line and the layer table, one line each, ending in a newline."""
    channels = 1 if doc.depth == 8 else 3
    lines = [
        f"{_printable(file)}: canvas {doc.width}x{doc.height}, {doc.depth}-bit, "
        f"{channels} channel{'' if channels == 1 else 's'}, "
        f"{len(doc.layers)} layer{'' if len(doc.layers) == 1 else 's'}"
    ]
    if not doc.layers:
        return lines[0] + "\n"
    header = ["#", "name", "left", "top", "right", "bottom", "width", "height", "planes", "mask", "opacity",
              "property"]
    # Numbers are right-aligned, text left-aligned.
    numeric = [True, False, True, True, True, True, True, True, False, False, True, False]
    rows: List[List[str]] = [header]
    for layer in doc.layers:
        planes = layer._info["plane_count"]
        kind = "RGB" if layer.color_planes == 3 else "gray"
        rows.append([
            str(layer.index),
            _printable(layer.name),
            str(layer.left),
            str(layer.top),
            str(layer.right),
            str(layer.bottom),
            str(layer.width),
            str(layer.height),
            f"{planes} {kind}{'+mask' if layer.has_mask else ''}",
            "yes" if layer.has_mask else "no",
            f"{layer.opacity} ({layer.opacity_percent}%)",
            f"0x{layer.property:08X}",
        ])
    widths = [max(len(r[c]) for r in rows) for c in range(len(header))]
    for r in rows:
        cells = [cell.rjust(widths[c]) if numeric[c] else cell.ljust(widths[c]) for c, cell in enumerate(r)]
        lines.append("  ".join(cells).rstrip(" "))
    return "\n".join(lines) + "\n"
