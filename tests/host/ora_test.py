"""OpenRaster out and in, judged by readers we did not write.

ora_test.py QVL MODULE SAMPLE [krita]

- Our ORA files (`qvl convert DOC OUT.ora`) are read with Python's zipfile and xml.etree and the layer
  PNGs with Pillow; the layers are composited here ("over" on straight alpha
  in sRGB, as the host does) and compared with `qvl flatten`. The documents
  are the sample, one made by `qvl create` from PNGs, an 8-bit one, and one
  written by the small QVL writer below (not the project's).
- The round trip QVL -> ORA -> `create --from` -> QVL keeps pixels, masks (as
  alpha), names, positions and opacities.
- ORA files written here (zipfile) with what a document cannot hold: nested
  stacks, hidden layers, other blend modes, vector layers; --strict refuses.
- Hostile ORA files each end with one line, the README's exit status and
  nothing written (no output, nothing left in $TMPDIR).
- With `krita`: Krita (headless, under xvfb-run) exports our ORA files of the
  sample and the independent document to PNG, which must match qvl flatten;
  their merged image is blanked first, so Krita's picture is its own
  composite of the layer stack. Exits 77 (skipped) without krita or xvfb-run.
"""

from __future__ import annotations

import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

QVL, MODULE, SAMPLE = (Path(a) for a in sys.argv[1:4])
failures: list[str] = []
timings: list[tuple[str, float]] = []


def check(condition: bool, what: str) -> None:
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(*args, env=None, timeout=60) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout)


def qvl(*args, **kw) -> subprocess.CompletedProcess:
    return run(QVL, "--module", MODULE, *args, **kw)


def show(doc: Path) -> dict:
    r = qvl("show", doc, "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def rgba(path_or_bytes) -> np.ndarray:
    src = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    return np.asarray(Image.open(src).convert("RGBA")).astype(np.int64)


# --- An independent QVL writer -------------------------------------------------
# The layout as the format describes it: a 10008-byte header (32 locators,
# canvas, depth, layer count, 32 records), the signature, then per layer a
# BITMAPINFOHEADER block with bottom-up rows (BGR, padded to 4 bytes) and a
# mask block whose run stream here is literal runs only.

def write_qvl(path: Path, width: int, height: int, depth: int, layers: list[dict]) -> None:
    header = bytearray(10008)
    struct.pack_into("<HHH", header, 520, width, height, depth)
    struct.pack_into("<i", header, 528, len(layers))
    blocks = bytearray()
    base = 10008 + 30
    for i, layer in enumerate(layers):
        px = layer["pixels"]
        h, w = px.shape[:2]
        bits = 24 if px.ndim == 3 else 8
        stride = (bits * w + 31) // 32 * 4
        block = bytearray(struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, 0, 0, 0, 0, 0))
        if bits == 8:
            block += bytes(1024)
        for y in range(h - 1, -1, -1):
            row = (px[y][:, ::-1] if bits == 24 else px[y]).astype(np.uint8).tobytes()
            block += row + bytes(stride - len(row))
        struct.pack_into("<I", header, 8 + 16 * i, base + len(blocks))
        blocks += block
        if layer.get("mask") is not None:
            m = layer["mask"].astype(np.uint8)
            ms = (w + 3) // 4 * 4
            stored = b"".join(m[y].tobytes() + bytes(ms - w) for y in range(h - 1, -1, -1))
            runs = bytearray()
            for k in range(0, len(stored), 255):
                chunk = stored[k : k + 255]
                runs += bytes([0, len(chunk)]) + chunk
            mask = bytes(6) + struct.pack("<III", 0, w, h) + bytes(6) + bytes([0, 0, 0, 0]) + bytes(8) + runs
            struct.pack_into("<I", header, 8 + 16 * i + 8, base + len(blocks))
            blocks += mask
        record = 536 + 296 * i
        struct.pack_into("<ii", header, record + 8, layer["left"], height - layer["top"] - h)
        name = layer["name"].encode("latin-1")
        header[record + 16 : record + 16 + len(name)] = name
        struct.pack_into("<i", header, record + 288, layer["opacity"])
    path.write_bytes(bytes(header) + b"Vellumcraft Layer Version 1.0\0" + bytes(blocks))


def gradient(h: int, w: int, seed: int, channels: int = 3) -> np.ndarray:
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    out = np.stack([(xx * 7 + yy * 3 + 40 * c + seed) % 256 for c in range(channels)], axis=-1)
    out = (out + rng.integers(0, 8, out.shape)) % 256
    return out.astype(np.uint8) if channels > 1 else out[..., 0].astype(np.uint8)


def soft_mask(h: int, w: int) -> np.ndarray:
    yy, xx = np.mgrid[0:h, 0:w]
    return np.clip(255 - ((xx - w / 2) ** 2 + (yy - h / 2) ** 2) ** 0.5 * 255 / (min(w, h) / 2), 0, 255).astype(
        np.uint8
    )


# --- An independent composite ----------------------------------------------------

def composite(width: int, height: int, layers: list[tuple[np.ndarray, int, int, float]]) -> np.ndarray:
    """Straight-alpha "over" in sRGB, bottom first; layers are (RGBA, x, y, opacity)."""
    colour = np.zeros((height, width, 3))
    alpha = np.zeros((height, width))
    for px, x, y, opacity in layers:
        h, w = px.shape[:2]
        x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, width), min(y + h, height)
        if x0 >= x1 or y0 >= y1:
            continue
        part = px[y0 - y : y1 - y, x0 - x : x1 - x].astype(np.float64)
        a = part[..., 3] / 255 * opacity
        under = alpha[y0:y1, x0:x1]
        out = a + under * (1 - a)
        c = part[..., :3] * a[..., None] + colour[y0:y1, x0:x1] * (under * (1 - a))[..., None]
        with np.errstate(invalid="ignore", divide="ignore"):
            colour[y0:y1, x0:x1] = np.where(out[..., None] > 0, c / np.maximum(out, 1e-12)[..., None], 0)
        alpha[y0:y1, x0:x1] = out
    result = np.concatenate([colour, alpha[..., None] * 255], axis=-1)
    return np.floor(result + 0.5).astype(np.int64)


def compare(ours: np.ndarray, theirs: np.ndarray, what: str, tolerance: int = 2) -> None:
    if ours.shape != theirs.shape:
        check(False, f"{what}: shapes {ours.shape} and {theirs.shape}")
        return
    alpha = np.abs(ours[..., 3] - theirs[..., 3]).max()
    seen = (ours[..., 3] >= 8) & (theirs[..., 3] >= 8)  # colour under little alpha says little
    colour = np.abs(ours[..., :3] - theirs[..., :3])[seen].max(initial=0)
    check(alpha <= tolerance and colour <= tolerance, f"{what}: differs by {alpha} in alpha, {colour} in colour")


# --- Documents -----------------------------------------------------------------------

def documents(tmp: Path) -> dict[str, Path]:
    docs = {"sample": SAMPLE}

    # Written by the independent writer: off-canvas and negative positions, a
    # gray layer in a colour document, masks, names XML must escape.
    indep = tmp / "independent.qvl"
    write_qvl(indep, 97, 61, 24, [
        {"pixels": gradient(61, 97, 1), "left": 0, "top": 0, "opacity": 100, "name": "Ground"},
        {"pixels": gradient(30, 40, 2), "mask": soft_mask(30, 40), "left": -12, "top": -7, "opacity": 73,
         "name": 'a <b> & "c" \'d\''},
        {"pixels": gradient(25, 33, 3, 1), "mask": soft_mask(25, 33), "left": 70, "top": 44, "opacity": 50,
         "name": "Grau «ß»"},
        {"pixels": gradient(9, 11, 4), "left": 120, "top": 5, "opacity": 100, "name": "off the canvas"},
        {"pixels": gradient(20, 20, 5), "mask": np.full((20, 20), 255, np.uint8), "left": 30, "top": 30,
         "opacity": 1, "name": "faint"},
    ])
    r = qvl("check", indep)
    check(r.returncode == 0, f"the independent writer's document checks: {r.stdout}{r.stderr}")
    docs["independent"] = indep

    # Made by qvl create from PNGs written by Pillow.
    a, b = tmp / "a.png", tmp / "b.png"
    Image.fromarray(np.dstack([gradient(50, 80, 6), soft_mask(50, 80)]), "RGBA").save(a)
    Image.fromarray(gradient(40, 30, 7), "RGB").save(b)
    created = tmp / "created.qvl"
    r = qvl("create", created, "--canvas", "64x48", "--layer", b, "--at", "10,-5", "--opacity", "88",
            "--layer", a, "--at", "-20,9", "--opacity", "64", "--name", "Über")
    check(r.returncode == 0, f"create: {r.stderr}")
    docs["created"] = created

    gray = tmp / "gray.qvl"
    r = qvl("create", gray, "--depth", "8", "--layer", b, "--layer", a, "--at", "5,5", "--opacity", "40")
    check(r.returncode == 0, f"create --depth 8: {r.stderr}")
    docs["gray"] = gray
    return docs


def write_ora(doc: Path, out: Path) -> None:
    r = qvl("convert", doc, out)
    assert r.returncode == 0 and out.is_file(), f"{doc}: {r.stderr}"


def check_ora(name: str, doc: Path, ora: Path, tmp: Path) -> None:
    info = show(doc)
    raw = ora.read_bytes()
    # The first entry is mimetype, stored, without extra fields: its bytes
    # stand at fixed offsets.
    check(raw[30:38] == b"mimetype" and raw[38:54] == b"image/openraster", f"{name}: mimetype at offset 30")
    with zipfile.ZipFile(ora) as z:
        check(z.testzip() is None, f"{name}: every entry's CRC")
        first = z.infolist()[0]
        check(first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED and not first.extra,
              f"{name}: mimetype is the first entry, stored")
        names = z.namelist()
        for required in ("stack.xml", "mergedimage.png", "Thumbnails/thumbnail.png"):
            check(required in names, f"{name}: {required} in the archive")
        root = ET.fromstring(z.read("stack.xml"))
        check(root.tag == "image" and int(root.get("w")) == info["canvas"]["width"]
              and int(root.get("h")) == info["canvas"]["height"], f"{name}: <image w h> is the canvas")
        stack = root.find("stack")
        elements = list(stack)
        shown = [l for l in info["layers"] if l["content"] == "pixels"]
        check(len(elements) == len(shown), f"{name}: {len(elements)} layers in stack.xml, {len(shown)} shown")
        layers = []
        for element, layer in zip(elements, reversed(shown)):  # the first child is the top layer
            b = layer["bounds"]
            check(element.get("name") == layer["name"], f"{name}: name {element.get('name')!r} {layer['name']!r}")
            check((int(element.get("x")), int(element.get("y"))) == (b["left"], b["top"]),
                  f"{name}: layer {layer['index']} at {element.get('x')},{element.get('y')}")
            check(abs(float(element.get("opacity")) - layer["opacityPercent"] / 100) < 1e-9,
                  f"{name}: layer {layer['index']} opacity {element.get('opacity')}")
            check(element.get("visibility") == "visible", f"{name}: visibility")
            px = rgba(z.read(element.get("src")))
            check(px.shape[:2] == (layer["height"], layer["width"]), f"{name}: layer {layer['index']} PNG size")
            exported = tmp / f"{name}-{layer['index']}.png"
            r = qvl("export", doc, "--layer", str(layer["index"]), exported)
            check(r.returncode == 0 and np.array_equal(rgba(exported), px),
                  f"{name}: layer {layer['index']}'s PNG has its pixels, the mask as alpha")
            layers.append((px, int(element.get("x")), int(element.get("y")), float(element.get("opacity"))))
        flat = tmp / f"{name}-flat.png"
        r = qvl("flatten", doc, flat, "--alpha")
        assert r.returncode == 0, r.stderr
        ours = rgba(flat)
        compare(composite(root_w := int(root.get("w")), int(root.get("h")), list(reversed(layers))), ours,
                f"{name}: the layers composited here against qvl flatten")
        check(np.array_equal(rgba(z.read("mergedimage.png")), ours), f"{name}: mergedimage.png is qvl flatten's")
        thumb = rgba(z.read("Thumbnails/thumbnail.png"))
        check(max(thumb.shape[:2]) <= 256 and thumb.shape[1] <= root_w, f"{name}: thumbnail within 256")
        small = tmp / f"{name}-small.png"
        r = qvl("flatten", doc, small, "--alpha", "--size", "256x256")
        check(r.returncode == 0 and np.array_equal(rgba(small), thumb), f"{name}: the thumbnail is the preview")


def round_trip(name: str, doc: Path, ora: Path, tmp: Path) -> None:
    back = tmp / f"{name}-back.qvl"
    r = qvl("create", back, "--from", ora)
    check(r.returncode == 0, f"{name}: create --from: {r.stderr}")
    if r.returncode:
        return
    before = [l for l in show(doc)["layers"] if l["content"] == "pixels"]
    after = show(back)["layers"]
    check(len(before) == len(after), f"{name}: {len(after)} layers back of {len(before)}")
    for x, y in zip(before, after):
        same = (x["name"], x["bounds"], x["opacityPercent"]) == (y["name"], y["bounds"], y["opacityPercent"])
        check(same, f"{name}: layer {x['index']} came back as {y['name']!r} {y['bounds']} {y['opacityPercent']}")
        a, b = tmp / f"{name}-x{x['index']}.png", tmp / f"{name}-y{y['index']}.png"
        qvl("export", doc, "--layer", str(x["index"]), a)
        qvl("export", back, "--layer", str(y["index"]), b)
        check(np.array_equal(rgba(a), rgba(b)), f"{name}: layer {x['index']}'s pixels and mask (as alpha)")


# --- ORA files written here ----------------------------------------------------------

def png_bytes(array: np.ndarray, mode: str) -> bytes:
    out = io.BytesIO()
    Image.fromarray(array, mode).save(out, "PNG")
    return out.getvalue()


def ora_file(path: Path, stack_xml: str, entries: dict[str, bytes], mimetype: bool = True) -> Path:
    with zipfile.ZipFile(path, "w") as z:
        if mimetype:
            z.writestr("mimetype", "image/openraster", zipfile.ZIP_STORED)
        z.writestr("stack.xml", stack_xml, zipfile.ZIP_DEFLATED)
        for n, data in entries.items():
            z.writestr(n, data, zipfile.ZIP_DEFLATED)
    return path


def read_stacks(tmp: Path) -> None:
    red = np.dstack([np.full((10, 12, 3), (200, 30, 20), np.uint8), soft_mask(10, 12)])
    blue = np.full((8, 8, 3), (10, 40, 220), np.uint8)
    entries = {"data/red.png": png_bytes(red, "RGBA"), "data/blue.png": png_bytes(blue, "RGB"),
               "data/vec.svg": b"<svg/>"}
    xml = """<?xml version='1.0' encoding='UTF-8'?>
<image w="40" h="30" version="0.0.5"><stack>
  <layer name="top &amp; red" src="data/red.png" x="3" y="4" opacity="0.5"/>
  <layer name="drawn" src="data/vec.svg" x="0" y="0"/>
  <stack name="group" x="10" y="2">
    <layer name="in group" src="data/blue.png" x="1" y="1" composite-op="svg:multiply"/>
    <layer name="hidden one" src="data/red.png" x="-5" y="20" visibility="hidden" opacity="0.7"/>
  </stack>
  <text name="words"/>
  <layer name="bottom" src="data/blue.png" x="-2" y="-3" composite-op="svg:src-over"/>
</stack></image>"""
    ora = ora_file(tmp / "stack.ora", xml, entries)
    out = tmp / "stack.qvl"
    r = qvl("create", out, "--from", ora)
    check(r.returncode == 0, f"a stack with what a document cannot hold is made: {r.stderr}")
    warnings = r.stderr.strip().splitlines()
    for needle in ("'drawn' is not a PNG raster", "'in group' blends with 'svg:multiply'",
                   "'hidden one' is hidden", "<text> 'words'"):
        check(any(needle in w for w in warnings), f"a warning names {needle!r}: {warnings}")
    check(len(warnings) == 4, f"one line per thing not kept: {warnings}")
    layers = show(out)["layers"]
    got = [(l["name"], l["bounds"]["left"], l["bounds"]["top"], l["opacityPercent"]) for l in layers]
    want = [("bottom", -2, -3, 100), ("hidden one", 5, 22, 0), ("in group", 11, 3, 100), ("top & red", 3, 4, 50)]
    check(got == want, f"the stack flattened bottom first with the group's offset: {got}")
    check(show(out)["canvas"] == {"width": 40, "height": 30}, "the canvas is <image w h>")
    r = qvl("create", tmp / "strict.qvl", "--from", ora, "--strict")
    check(r.returncode == 2 and len(r.stderr.strip().splitlines()) == 1 and "strict" in r.stderr,
          f"--strict refuses with one line and status 2: {r.returncode} {r.stderr}")
    check(not (tmp / "strict.qvl").exists(), "--strict writes nothing")

    # Attributes one at a time: what is kept with a warning, what is refused.
    long_name = "é" * 300
    cases = [
        ("<layer src='data/blue.png' opacity='1.5'/>", 0, "outside 0 to 1; it is taken as 1", 100, 1),
        ("<layer src='data/blue.png' opacity='-2'/>", 0, "outside 0 to 1; it is taken as 0", 0, 1),
        (f"<layer src='data/blue.png' name='{long_name}'/>", 0, "cut to 256 characters", 100, 1),
        ("<stack opacity='0.5'><layer src='data/blue.png' opacity='0.5'/></stack>", 0, "multiplied", 25, 1),
        ("<layer src='data/blue.png' x='1.5'/>", 1, "x='1.5' is not a whole number", None, 1),
        ("<layer src='data/blue.png' opacity='half'/>", 1, "opacity='half' is not a number", None, 1),
        ("<layer src='data/blue.png' y='2000000000'/>", 1, "is outside", None, 1),
        ("<layer src='data/missing.png'/>", 1, "'data/missing.png' is not in the archive", None, 1),
        ("<layer src='data/vec.svg'/>", 1, "has no raster layer", None, 2),  # the warning, then the refusal
    ]
    for k, (body, status, needle, opacity, count) in enumerate(cases):
        xml = f"<image w='9' h='9'><stack>{body}</stack></image>"
        one = ora_file(tmp / f"case{k}.ora", xml, entries)
        out = tmp / f"case{k}.qvl"
        r = qvl("create", out, "--from", one)
        lines = r.stderr.strip().splitlines()
        check(r.returncode == status and len(lines) == count and needle in lines[-1],
              f"{body}: status {r.returncode} and {count} line(s), the last with {needle!r}: {lines}")
        if status == 0 and out.exists():
            layer = show(out)["layers"][0]
            check(layer["opacityPercent"] == opacity, f"{body}: opacity {layer['opacityPercent']} %, not {opacity}")
            if "name=" in body:
                check(layer["name"] == "é" * 256, f"{body}: the name cut to 256 characters")
        check(status == 0 or not out.exists(), f"{body}: nothing written")


# --- Hostile ORA files ---------------------------------------------------------------

def stack_of(src: str, extra: str = "") -> str:
    return f"<?xml version='1.0'?>{extra}<image w='10' h='10'><stack><layer src='{src}'/></stack></image>"


def small_png() -> bytes:
    return png_bytes(np.zeros((4, 4, 3), np.uint8), "RGB")


def patch_sizes(data: bytes, entry: str, size: int) -> bytes:
    """The entry's declared uncompressed size, in its local and central headers."""
    out = bytearray(data)
    name = entry.encode()
    at = 0
    while (at := out.find(b"PK\3\4", at)) >= 0:
        if out[at + 30 : at + 30 + len(name)] == name:
            struct.pack_into("<I", out, at + 22, size)
        at += 4
    at = 0
    while (at := out.find(b"PK\1\2", at)) >= 0:
        if out[at + 46 : at + 46 + len(name)] == name:
            struct.pack_into("<I", out, at + 24, size)
        at += 4
    return bytes(out)


def png_header(width: int, height: int) -> bytes:
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))


def hostile(tmp: Path) -> list[tuple[str, Path, int, str]]:
    cases = []

    def add(label: str, data: bytes, status: int, needle: str) -> None:
        path = tmp / f"{label.replace(' ', '-')}.ora"
        path.write_bytes(data)
        cases.append((label, path, status, needle))

    def archive(xml: str, entries: dict[str, bytes], mode=zipfile.ZIP_DEFLATED) -> bytes:
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", mode) as z:
            z.writestr("mimetype", "image/openraster", zipfile.ZIP_STORED)
            z.writestr("stack.xml", xml)
            for n, d in entries.items():
                z.writestr(n, d)
        return buf.getvalue()

    zeros = png_header(10, 10) + bytes(64 << 20)
    add("zip bomb", archive(stack_of("data/a.png"), {"data/a.png": zeros}), 5, "zip bomb")
    add("declared past its ratio", patch_sizes(archive(stack_of("data/a.png"), {"data/a.png": small_png()}),
                                                "data/a.png", 4_000_000_000), 5, "zip bomb")
    lying = patch_sizes(archive(stack_of("data/a.png"), {"data/a.png": png_header(10, 10) + bytes(8 << 20)}),
                        "data/a.png", 2000)
    add("inflating past what it declares", lying, 1, "data/a.png")
    # An end record that claims a million entries (the zip64 one too), and an
    # archive that really has more entries than are read.
    base = archive(stack_of("data/a.png"), {"data/a.png": small_png()})
    eocd = base.rfind(b"PK\5\6")
    claimed = bytearray(base)
    struct.pack_into("<HH", claimed, eocd + 8, 0xFFFF, 0xFFFF)
    cd_size, cd_offset = struct.unpack_from("<II", base, eocd + 12)
    zip64 = struct.pack("<4sQHHIIQQQQ", b"PK\6\6", 44, 45, 45, 0, 0, 10**6, 10**6, cd_size, cd_offset)
    locator = struct.pack("<4sIQI", b"PK\6\7", 0, eocd, 1)
    add("a million entries claimed", bytes(claimed[:eocd]) + zip64 + locator + bytes(claimed[eocd:]), 5,
        "entries")
    many = {f"e/{k}": b"" for k in range(12000)}
    many["data/a.png"] = small_png()
    add("twelve thousand entries", archive(stack_of("data/a.png"), many, zipfile.ZIP_STORED), 5, "entries")
    add("a src with ..", archive(stack_of("../a.png"), {"data/a.png": small_png()}), 1, "leaves the archive")
    add("an absolute src", archive(stack_of("/tmp/a.png"), {"data/a.png": small_png()}), 1, "leaves the archive")
    add("a src with a backslash", archive(stack_of("data\\a.png"), {"data/a.png": small_png()}), 1,
        "leaves the archive")
    add("an entry named ..", archive(stack_of("data/a.png"), {"data/a.png": small_png(), "../evil": b"x"}), 1,
        "would leave it")
    deep = "<?xml version='1.0'?><image w='10' h='10'>" + "<stack>" * 100000 + "</stack>" * 100000 + "</image>"
    add("deep XML", archive(deep, {}), 5, "deep")
    laughs = "<!DOCTYPE image [<!ENTITY a 'hahahahahahaha'>" + "".join(
        f"<!ENTITY {chr(98 + k)} '{('&' + chr(97 + k) + ';') * 10}'>" for k in range(9)) + "]>"
    add("billion laughs", archive(stack_of("&j;.png", laughs), {}), 1, "DOCTYPE")
    add("a missing PNG", archive(stack_of("data/none.png"), {"data/a.png": small_png()}), 1, "not in the archive")
    add("a huge PNG", archive(stack_of("data/a.png"), {"data/a.png": png_header(65535, 65535) + bytes(100)}), 5,
        "more than the limit")
    big = "<?xml version='1.0'?><!--" + "x" * (5 << 20) + "--><image w='1' h='1'><stack/></image>"
    add("a stack.xml of 5 MiB", archive(big, {}), 5, "stack.xml")
    add("not a zip", b"GIF89a" + bytes(100), 1, "not a zip")
    other = io.BytesIO()
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("mimetype", "image/x-other", zipfile.ZIP_STORED)
        z.writestr("stack.xml", stack_of("data/a.png"))
        z.writestr("data/a.png", small_png())
    add("another mimetype", other.getvalue(), 1, "its mimetype is 'image/x-other'")
    return cases


def run_hostile(tmp: Path) -> None:
    scratch = tmp / "scratch"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    for label, path, status, needle in hostile(tmp):
        out = tmp / "hostile.qvl"
        start = time.monotonic()
        r = qvl("create", out, "--from", path, env=env, timeout=30)
        timings.append((label, time.monotonic() - start))
        lines = r.stderr.strip().splitlines()
        check(r.returncode == status, f"{label}: status {r.returncode}, not {status}: {r.stderr.strip()}")
        check(len(lines) == 1 and needle in r.stderr and path.name in r.stderr,
              f"{label}: one line naming the file and {needle!r}: {lines}")
        check(not out.exists(), f"{label}: nothing written")
        check(not any(scratch.iterdir()), f"{label}: nothing left in $TMPDIR: {list(scratch.iterdir())}")
    # A directory within the entry limits but past --max-memory: refused
    # before libzip reads it.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("mimetype", "image/openraster")
        z.writestr("stack.xml", stack_of("data/a.png"))
        z.writestr("data/a.png", small_png())
        for k in range(5000):
            z.writestr(f"e/{k:04}-" + "x" * 200, b"")
    wide = tmp / "wide-directory.ora"
    wide.write_bytes(buf.getvalue())
    r = qvl("--max-memory", "1M", "create", tmp / "wide.qvl", "--from", wide, env=env)
    check(r.returncode == 5 and "the archive's directory" in r.stderr and len(r.stderr.strip().splitlines()) == 1,
          f"a directory past --max-memory: {r.returncode} {r.stderr.strip()}")
    r = qvl("create", tmp / "wide.qvl", "--from", wide, env=env)
    check(r.returncode == 0, f"the same directory within the default limit: {r.stderr.strip()}")


def blank_merged(ora: Path, out: Path) -> None:
    """The same archive with mergedimage.png and the thumbnail fully transparent."""
    with zipfile.ZipFile(ora) as z, zipfile.ZipFile(out, "w") as o:
        for info in z.infolist():
            data = z.read(info)
            if info.filename in ("mergedimage.png", "Thumbnails/thumbnail.png"):
                w, h = Image.open(io.BytesIO(data)).size
                data = png_bytes(np.zeros((h, w, 4), np.uint8), "RGBA")
            o.writestr(info, data)


def krita(tmp: Path) -> None:
    home = tmp / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_DATA_HOME=str(home / "data"),
               XDG_CACHE_HOME=str(home / "cache"), TMPDIR=str(tmp))
    docs = documents(tmp)
    for name in ("sample", "independent"):
        ora, blank, png = tmp / f"{name}.ora", tmp / f"{name}-blank.ora", tmp / f"{name}-krita.png"
        write_ora(docs[name], ora)
        blank_merged(ora, blank)
        r = run("xvfb-run", "-a", "krita", "--export", "--export-filename", png, blank, env=env, timeout=300)
        check(r.returncode == 0 and png.is_file(), f"{name}: krita --export: {r.returncode} {r.stderr[-500:]}")
        if not png.is_file():
            continue
        flat = tmp / f"{name}-flat.png"
        qvl("flatten", docs[name], flat, "--alpha")
        compare(rgba(png), rgba(flat), f"{name}: Krita's picture of our ORA against qvl flatten")


def main() -> int:
    with tempfile.TemporaryDirectory() as t:
        tmp = Path(t)
        if sys.argv[4:] == ["krita"]:
            if not all(shutil.which(p) for p in ("krita", "xvfb-run")):
                print("krita or xvfb-run is not installed (scripts/deps.sh installs them): skipped")
                return 77
            krita(tmp)
            print("\n".join(failures) if failures else "Krita gives the picture qvl flatten gives")
            return 1 if failures else 0
        for name, doc in documents(tmp).items():
            ora = tmp / f"{name}.ora"
            write_ora(doc, ora)
            check_ora(name, doc, ora, tmp)
            round_trip(name, doc, ora, tmp)
        # To standard output: the archive is spooled and sent whole.
        piped = subprocess.run([str(QVL), "--module", str(MODULE), "convert", str(SAMPLE), "-", "--format", "ora"],
                               capture_output=True, timeout=60)
        with zipfile.ZipFile(io.BytesIO(piped.stdout)) as z:
            check(piped.returncode == 0 and z.testzip() is None and z.read("stack.xml") ==
                  zipfile.ZipFile(tmp / "sample.ora").read("stack.xml"), "convert to standard output")
        read_stacks(tmp)
        run_hostile(tmp)
    for label, seconds in timings:
        print(f"hostile: {label}: {seconds:.3f} s")
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        return 1
    print("all ORA checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
