"""Writing: qvl.create and LayerSpec."""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from typing import Iterable, Optional, Tuple, Union

import numpy as np

from . import _qvl
from ._document import Limit, _limit
from ._errors import QvlWarning


@dataclass
class LayerSpec:
    """One layer for qvl.create.

    ``array``: uint8 pixels, top row first: H x W or H x W x 1 (gray, an
    8-bit layer), H x W x 3 (RGB, a 24-bit layer), or with alpha H x W x 2
    (gray and alpha) or H x W x 4 (RGBA), whose alpha becomes the mask.
    ``left``, ``top``: the layer's top-left corner on the canvas, y
    downward; the layer may reach past any edge. ``opacity``: percent,
    0 to 100, as ``qvl create --opacity`` takes it (read back as
    Layer.opacity_percent; Layer.opacity gives it as 0..255). ``name``:
    text, stored as Latin-1, at most 256 characters: qvl.create warns
    (QvlWarning) naming the layer and each character outside Latin-1, which
    is stored as '?', or with ``strict=True`` raises ValueError. ``mask``: H x W uint8 (255 opaque), or None for no mask.
    ``property``: a 32-bit value stored with the layer and not interpreted.
    """

    array: np.ndarray
    left: int = 0
    top: int = 0
    opacity: int = 100
    name: str = ""
    mask: Optional[np.ndarray] = None
    property: int = 0


def _whole(value, what: str, lo: int, hi: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{what} {value!r} is not a whole number")
    if not lo <= int(value) <= hi:
        raise ValueError(f"{what} {value} is outside {lo} to {hi}")
    return int(value)


def _uint8(value, what: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype != np.uint8:
        raise ValueError(f"{what} must be uint8, not {array.dtype}")
    return array


def _layer_args(plan: LayerSpec, index: int, depth: int) -> tuple:
    """What the writer takes for one layer: contiguous pixels, mask, place and record."""
    what = f"layer {index}"
    if not isinstance(plan, LayerSpec):
        plan = LayerSpec(plan)
    pixels = _uint8(plan.array, f"{what}: the array")
    alpha = None
    if pixels.ndim == 2:
        channels = 1
    elif pixels.ndim == 3 and pixels.shape[2] in (1, 2, 3, 4):
        channels = pixels.shape[2]
    else:
        raise ValueError(
            f"{what}: the array is {' x '.join(map(str, pixels.shape))}; it must be H x W (gray) "
            "or H x W x 1, 2, 3 or 4 (gray, gray and alpha, RGB, RGBA)"
        )
    if channels in (2, 4):
        alpha = pixels[:, :, channels - 1]
        pixels = pixels[:, :, : channels - 1]
        channels -= 1
    if channels == 1 and pixels.ndim == 3:
        pixels = pixels[:, :, 0]
    h, w = pixels.shape[0], pixels.shape[1]
    if h == 0 or w == 0:
        raise ValueError(f"{what}: the array is {w} x {h} pixels; a layer needs at least one")
    if depth == 8 and channels == 3:
        raise ValueError(f"{what}: an 8-bit document holds gray layers (H x W), the array is RGB")

    mask = None
    if plan.mask is not None:
        if alpha is not None:
            raise ValueError(f"{what}: the array has alpha and a mask is given too; give one of them")
        mask = _uint8(plan.mask, f"{what}: the mask")
        if mask.shape != (h, w):
            raise ValueError(
                f"{what}: the mask is {' x '.join(map(str, mask.shape))}, the layer {h} x {w} (H x W)"
            )
    elif alpha is not None:
        mask = alpha
    name = plan.name
    if not isinstance(name, str):
        raise ValueError(f"{what}: the name {name!r} is not text")
    return (
        np.ascontiguousarray(pixels),
        None if mask is None else np.ascontiguousarray(mask),
        _whole(plan.left, f"{what}: left", -(2**31), 2**31 - 1),
        _whole(plan.top, f"{what}: top", -(2**31), 2**31 - 1),
        _whole(plan.opacity, f"{what}: opacity", 0, 100),
        # UTF-8 as the writer takes it; a lone surrogate (from a file name
        # that was not UTF-8) stays a character outside Latin-1.
        name.encode("utf-8", "surrogatepass"),
        _whole(plan.property, f"{what}: property", 0, 2**32 - 1),
        24 if channels == 3 else 8,
    )


def create(
    path: Union[str, "os.PathLike[str]"],
    canvas: Tuple[int, int],
    layers: Iterable[Union[LayerSpec, np.ndarray]] = (),
    depth: int = 24,
    *,
    max_memory: Limit = None,
    strict: bool = False,
) -> None:
    """Writes a QVL document through the host library's writer.

    ``canvas`` is (width, height), 1 to 65535 each; ``layers`` LayerSpecs
    (or bare arrays), index 0 at the bottom, at most 32; ``depth`` 24 (RGB)
    or 8 (gray: every layer's array is then gray). Every layer is checked
    before anything is written (ValueError naming the layer); the file is
    written under a temporary name beside ``path`` and put in place when
    complete, row by row from the arrays. ``max_memory`` limits what the
    writer holds (a few rows and a layer's coded mask). A name that Latin-1
    cannot hold is stored with '?' and a QvlWarning naming the layer and
    the characters; ``strict=True`` raises ValueError instead.
    """
    try:
        cw, ch = canvas
    except (TypeError, ValueError):
        raise ValueError(f"canvas {canvas!r} is not (width, height)") from None
    cw = _whole(cw, "canvas width", 1, _qvl.MAX_CANVAS)
    ch = _whole(ch, "canvas height", 1, _qvl.MAX_CANVAS)
    if depth not in (8, 24) or isinstance(depth, bool):
        raise ValueError(f"depth {depth!r} is not 8 or 24")
    plans = list(layers)
    if len(plans) > _qvl.MAX_LAYERS:
        raise ValueError(f"{len(plans)} layers; a document holds at most {_qvl.MAX_LAYERS}")
    args = [_layer_args(plan, i, depth) for i, plan in enumerate(plans)]
    for i, layer in enumerate(args):
        loss = _qvl.name_loss(layer[5])
        if loss:
            message = f"{os.fsdecode(path)}: layer {i}: {loss}"
            if strict:
                raise ValueError(message + " (refused: strict)")
            warnings.warn(message, QvlWarning, stacklevel=2)
    _qvl.create(os.fsencode(path), cw, ch, depth, args, _limit(max_memory, "max_memory", True))
