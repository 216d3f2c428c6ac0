"""Fixtures of the qvl package's tests: the qvl tool and the sample document
of the build tree (QVL_TOOL, QVL_SAMPLE, set by ctest), documents made by
the writer, and damaged copies of them made here byte by byte."""

from __future__ import annotations

import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import qvl

ROOT = Path(__file__).resolve().parents[2]

# Where the document's header keeps what the damaged copies change.
LOCATORS = 8  # 32 x (u32 dataOffset, 4 -, u32 maskOffset, 4 -)
LAYER_COUNT = 528
HEAD_BYTES = 10008 + 30  # header and signature
BITMAP_HEADER = 40
GRAY_TABLE = 1024


def _built(variable: str, default: Path) -> Path:
    path = Path(os.environ.get(variable) or default)
    if not path.is_file():
        pytest.fail(f"{path} is missing: build the project first (scripts/build.sh), or set {variable}")
    return path


@pytest.fixture(scope="session")
def tool() -> Path:
    return _built("QVL_TOOL", ROOT / "build" / "qvl")


@pytest.fixture(scope="session")
def sample() -> Path:
    return _built("QVL_SAMPLE", ROOT / "build" / "samples" / "sample.qvl")


def run_tool(tool: Path, *args) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env.pop("QVL_MODULE", None)  # the tool's own module, beside it
    done = subprocess.run([str(tool), *map(str, args)], capture_output=True, env=env)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done


def png_array(path: Path) -> np.ndarray:
    with Image.open(path) as im:
        assert im.format == "PNG"
        return np.asarray(im)


def flatten_with_tool(tool: Path, doc: Path, out: Path, *options) -> np.ndarray:
    """qvl flatten's picture as RGBA (--alpha: the tool writes an opaque
    picture as RGB or gray otherwise), as composite() gives it."""
    run_tool(tool, "flatten", doc, out, *options, "--alpha")
    return png_array(out)


def gradient(h: int, w: int, channels: int, seed: int) -> np.ndarray:
    """Pixels where every value tells its place, so that a row or a channel
    out of place shows."""
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * (3 + c) + y * (7 + 2 * c) + seed * 31 + c * 85) % 256 for c in range(channels)]
    out = np.stack(planes, axis=-1).astype(np.uint8)
    return out[:, :, 0] if channels == 1 else out


def soft_mask(h: int, w: int, seed: int) -> np.ndarray:
    """A mask with runs (what the run coder shortens) and single values."""
    y, x = np.mgrid[0:h, 0:w]
    mask = np.where((x // 5 + y // 3 + seed) % 3 == 0, 255, (x * 11 + y * 5 + seed) % 256)
    return mask.astype(np.uint8)


# Documents the writer makes for the tests: (name, canvas, depth, layers).
# Each covers what a reader gets wrong in its own way: gray and colour,
# masks, layers past every edge of the canvas, one-pixel layers.
def writer_documents():
    return [
        ("rgb-masks", (40, 30), 24, [
            qvl.LayerSpec(gradient(30, 40, 3, 1), name="base"),
            qvl.LayerSpec(gradient(12, 9, 3, 2), left=5, top=7, opacity=60, name="masked",
                          mask=soft_mask(12, 9, 2), property=0xDEADBEEF),
            qvl.LayerSpec(gradient(10, 14, 1, 3), left=20, top=2, opacity=75, name="gray in rgb",
                          mask=soft_mask(10, 14, 3)),
        ]),
        ("gray", (33, 17), 8, [
            qvl.LayerSpec(gradient(17, 33, 1, 4), name="paper"),
            qvl.LayerSpec(gradient(9, 5, 1, 5), left=3, top=4, opacity=50, mask=soft_mask(9, 5, 5), name="ink"),
        ]),
        ("off-canvas", (24, 20), 24, [
            qvl.LayerSpec(gradient(8, 10, 3, 6), left=-4, top=-3, name="top left"),
            qvl.LayerSpec(gradient(9, 11, 3, 7), left=18, top=15, mask=soft_mask(9, 11, 7), name="bottom right"),
            qvl.LayerSpec(gradient(5, 6, 3, 8), left=40, top=2, name="outside"),
            qvl.LayerSpec(gradient(1, 1, 3, 9), left=0, top=19, opacity=100, name="one pixel"),
        ]),
    ]


@pytest.fixture
def made(tmp_path):
    """Writes one of writer_documents() by name and returns its path and layers."""
    table = {name: (canvas, depth, layers) for name, canvas, depth, layers in writer_documents()}

    def make(name: str):
        canvas, depth, layers = table[name]
        path = tmp_path / f"{name}.qvl"
        qvl.create(path, canvas, layers, depth=depth)
        return path, layers

    return make


def le32(data: bytes, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]


def put_le32(data: bytearray, at: int, value: int) -> None:
    struct.pack_into("<I", data, at, value & 0xFFFFFFFF)


def data_offset(data: bytes, layer: int) -> int:
    return le32(data, LOCATORS + 16 * layer)


def mask_offset(data: bytes, layer: int) -> int:
    return le32(data, LOCATORS + 16 * layer + 8)
