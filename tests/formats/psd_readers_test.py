"""PSD and PSB files written by qvl convert, read back by readers we did not
write: psd-tools (layers, names, bounds, opacities, masks, pixels, its own
composite and the merged image), Pillow (the merged image and the layer
frames), ImageMagick (layers and merged image) and GIMP's own PSD loader in
a headless batch (the layer stack: names, offsets, sizes, opacities, masks,
pixels; not its composite, which it blends in linear light).

The documents come from the project's writer (the sample, qvl create) and
from a small writer of QVL bytes below that shares no code with it.
"""

import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from psd_tools import PSDImage

TOOL = Path(os.environ.get("QVL_TOOL", "build/qvl"))
SAMPLE = Path(os.environ.get("QVL_SAMPLE", "build/samples/sample.qvl"))
CHECKS_SCM = Path(os.environ.get("QVL_CHECKS_SCM", "tests/integrations/qvl-checks.scm"))
GIMP = os.environ.get("QVL_GIMP_CONSOLE") or shutil.which("gimp-console-2.10")


# --- An independent writer of QVL documents --------------------------------
# The layout: a 10008-byte header (32 locators of 16 bytes at 8; canvas
# width, height and depth at 520, 522, 524; layer count at 528; 32 records
# of 296 bytes at 536: left at 8, rows from the canvas's bottom edge at 12,
# name at 16, opacity percent at 288), the 30-byte signature, then per layer
# a BITMAPINFOHEADER with bottom-up BGR (or gray, after a 1024-byte colour
# table) rows padded to 4 bytes and, when masked, a mask block: 6 bytes, an
# 18-byte header (width at 4, height at 8), a 12-byte preamble of zero
# counts, then runs (R, V: R bytes of V; 0, n: n bytes as they are) over
# the mask rows, bottom row first, each padded to 4 bytes.

SIGNATURE = b"Vellumcraft Layer Version 1.0\0"


class Layer:
    def __init__(self, name, left, top, pixels, mask=None, opacity=100):
        self.name = name  # str of Latin-1 characters
        self.left, self.top = left, top
        self.pixels = pixels  # H x W x 3 or H x W, uint8
        self.mask = mask  # H x W uint8 or None
        self.opacity = opacity  # percent

    @property
    def height(self):
        return self.pixels.shape[0]

    @property
    def width(self):
        return self.pixels.shape[1]

    @property
    def opacity255(self):
        return (self.opacity * 255 + 50) // 100


def runs(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and j - i < 255 and data[j] == data[i]:
            j += 1
        if j - i >= 3:
            out += bytes([j - i, data[i]])
            i = j
            continue
        k = i
        while k < len(data) and k - i < 255 and not (k + 2 < len(data) and data[k] == data[k + 1] == data[k + 2]):
            k += 1
        out += bytes([0, k - i]) + data[i:k]
        i = k
    return bytes(out)


def write_qvl(path: Path, width: int, height: int, depth: int, layers) -> Path:
    header = bytearray(10008)
    struct.pack_into("<HHH", header, 520, width, height, depth)
    struct.pack_into("<i", header, 528, len(layers))
    body = bytearray()
    base = 10008 + len(SIGNATURE)
    for i, l in enumerate(layers):
        gray = l.pixels.ndim == 2
        bits = 8 if gray else 24
        stride = (bits * l.width + 31) // 32 * 4
        block = bytearray(40)
        struct.pack_into("<IiiHH", block, 0, 40, l.width, l.height, 1, bits)
        if gray:
            block += bytes(1024)
        for y in reversed(range(l.height)):
            row = l.pixels[y] if gray else l.pixels[y][:, ::-1]
            raw = row.astype(np.uint8).tobytes()
            block += raw + bytes(stride - len(raw))
        data_offset = base + len(body)
        body += block
        mask_offset = 0
        if l.mask is not None:
            mask_offset = base + len(body)
            mstride = (l.width + 3) // 4 * 4
            rows = b"".join(
                l.mask[y].astype(np.uint8).tobytes() + bytes(mstride - l.width) for y in reversed(range(l.height))
            )
            mheader = bytearray(18)
            struct.pack_into("<II", mheader, 4, l.width, l.height)
            body += bytes(6) + mheader + bytes(12) + runs(rows)
        struct.pack_into("<I", header, 8 + 16 * i, data_offset)
        struct.pack_into("<I", header, 8 + 16 * i + 8, mask_offset)
        record = 536 + 296 * i
        struct.pack_into("<ii", header, record + 8, l.left, height - (l.top + l.height))
        name = l.name.encode("latin-1")
        header[record + 16 : record + 16 + len(name)] = name
        struct.pack_into("<i", header, record + 288, l.opacity)
    path.write_bytes(bytes(header) + SIGNATURE + bytes(body))
    return path


def pattern(h, w, seed, gray=False):
    y, x = np.mgrid[0:h, 0:w]
    planes = [((x * (3 + seed) + y * (5 + 2 * seed) + 40 * seed + 17 * c) % 256) for c in range(1 if gray else 3)]
    a = np.stack(planes, axis=-1).astype(np.uint8)
    return a[..., 0] if gray else a


def soft_mask(h, w, seed):
    y, x = np.mgrid[0:h, 0:w]
    m = ((x + y * 2 + seed * 31) % 64) * 4
    m[: h // 3, : w // 3] = 255  # an opaque corner and a hidden one: runs
    m[-(h // 4) :, -(w // 4) :] = 0
    return m.astype(np.uint8)


def rgb_layers():
    return [
        Layer("Ground", 0, 0, pattern(60, 90, 1)),
        Layer("Über «Blatt»", -7, 12, pattern(30, 40, 2), soft_mask(30, 40, 2), 73),
        Layer("Edge", 70, -9, pattern(25, 33, 3), soft_mask(25, 33, 3), 100),
        Layer("Off canvas", 95, 70, pattern(8, 9, 4), None, 50),
        Layer("Quiet", 10, 10, pattern(20, 21, 5), None, 0),
    ]


def gray_layers():
    return [
        Layer("Paper", 0, 0, pattern(40, 50, 6, gray=True)),
        Layer("Ink", 5, -4, pattern(22, 30, 7, gray=True), soft_mask(22, 30, 7), 81),
        Layer("Wash", 30, 20, pattern(25, 30, 8, gray=True), None, 40),
    ]


# --- Running the tool -------------------------------------------------------


def qvl(*args, check=True):
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError(f"qvl {' '.join(map(str, args))}: {r.returncode} {r.stderr.decode()}")
    return r


def flat(doc: Path, tmp: Path) -> np.ndarray:
    out = tmp / (doc.stem + "-flat.png")
    qvl("flatten", doc, out, "--alpha")
    return np.asarray(Image.open(out).convert("RGBA")).astype(int)


def expected_layers(doc: Path, tmp: Path):
    """What qvl itself says each layer is: export's PNGs and document.json."""
    import json

    folder = tmp / (doc.stem + "-layers")
    qvl("export", doc, folder)
    manifest = json.loads((folder / "document.json").read_text())
    out = []
    for entry in manifest["layers"]:
        im = Image.open(folder / entry["file"])
        a = np.asarray(im)
        has_mask = entry["mask"]
        colour = a[..., :-1] if has_mask else a
        if colour.ndim == 3 and colour.shape[2] == 1:
            colour = colour[..., 0]
        out.append(
            dict(
                name=entry["name"],
                left=entry["left"],
                top=entry["top"],
                width=entry["width"],
                height=entry["height"],
                opacity255=entry["opacity255"],
                colour=colour,
                mask=a[..., -1] if has_mask else None,
            )
        )
    return manifest, out


@pytest.fixture(scope="module")
def work():
    d = Path(tempfile.mkdtemp(prefix="psd-readers-"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def documents(work):
    """Name: QVL file, from both writers."""
    docs = {"sample": SAMPLE}
    docs["rgb"] = write_qvl(work / "rgb.qvl", 90, 60, 24, rgb_layers())
    docs["gray"] = write_qvl(work / "gray.qvl", 50, 40, 8, gray_layers())
    # The project's writer from PNGs: a gray document with a masked layer.
    Image.fromarray(pattern(30, 40, 9, gray=True)).save(work / "g0.png")
    Image.fromarray(np.dstack([pattern(12, 16, 10, gray=True), soft_mask(12, 16, 10)]), "LA").save(work / "g1.png")
    qvl("create", work / "made.qvl", "--depth", "8", "--canvas", "40x30", "--layer", work / "g0.png",
        "--layer", work / "g1.png", "--at", "-3,20", "--opacity", "60", "--name", "Corner")
    docs["made"] = work / "made.qvl"
    for name, doc in docs.items():
        qvl("check", doc)
    return docs


def composite_close(a, b, tolerance):
    """Straight-alpha RGBA pictures: alpha everywhere, colour premultiplied
    (a merged image with transparency is stored matted, which leaves the
    colour of faint pixels coarse)."""
    assert a.shape == b.shape
    assert np.abs(a[..., 3] - b[..., 3]).max() <= tolerance
    pa = a[..., :3] * a[..., 3:] / 255.0
    pb = b[..., :3] * b[..., 3:] / 255.0
    assert np.abs(pa - pb).max() <= tolerance + 1


# --- psd-tools ----------------------------------------------------------------


@pytest.mark.parametrize("name", ["sample", "rgb", "gray", "made"])
@pytest.mark.parametrize("masks", ["layer", "alpha"])
def test_psd_tools_reads_the_layers_and_composites_them_as_flatten_does(work, documents, name, masks):
    doc = documents[name]
    psd_path = work / f"{name}-{masks}.psd"
    qvl("convert", doc, psd_path, "--masks", masks)
    manifest, layers = expected_layers(doc, work)
    psd = PSDImage.open(psd_path)
    assert psd.version == 1
    assert (psd.width, psd.height) == (manifest["canvas"]["width"], manifest["canvas"]["height"])
    gray = all(l["colour"].ndim == 2 for l in layers)
    assert psd.color_mode == (1 if gray else 3)
    assert [l.name for l in psd] == [l["name"] for l in layers]
    for got, want in zip(psd, layers):
        assert got.bbox == (want["left"], want["top"], want["left"] + want["width"], want["top"] + want["height"])
        assert got.visible
        assert got.blend_mode.name == "NORMAL"
        assert got.opacity == want["opacity255"]
        image = got.topil()
        a = np.asarray(image)
        colour = a[..., : (1 if gray else 3)] if a.ndim == 3 else a
        if colour.ndim == 3 and colour.shape[2] == 1:
            colour = colour[..., 0]
        expected = want["colour"]
        if not gray and expected.ndim == 2:  # a gray layer of a colour document
            expected = np.dstack([expected] * 3)
        assert np.array_equal(colour, expected)
        if want["mask"] is None:
            assert not got.has_mask()
            assert image.mode in ("L", "RGB") or np.all(a[..., -1] == 255)
        elif masks == "layer":
            assert got.has_mask()
            assert (got.mask.left, got.mask.top, got.mask.width, got.mask.height) == (
                want["left"], want["top"], want["width"], want["height"])
            assert np.array_equal(np.asarray(got.mask.topil()), want["mask"])
        else:
            assert not got.has_mask()
            assert np.array_equal(a[..., -1], want["mask"])
    flattened = flat(doc, work)
    merged = np.asarray(psd.composite().convert("RGBA")).astype(int)
    composite_close(merged, flattened, 0)
    # psd-tools' own blend of the layers (masks, opacities), in sRGB as ours.
    blended = np.asarray(psd.composite(force=True).convert("RGBA")).astype(int)
    composite_close(blended, flattened, 2)


def test_independent_layers_keep_their_pixels(work, documents):
    """The independent writer's arrays, through qvl, into psd-tools."""
    psd_path = work / "rgb-direct.psd"
    qvl("convert", documents["rgb"], psd_path)
    psd = PSDImage.open(psd_path)
    for got, want in zip(psd, rgb_layers()):
        assert got.name == want.name
        assert got.bbox == (want.left, want.top, want.left + want.width, want.top + want.height)
        assert got.opacity == want.opacity255
        assert np.array_equal(np.asarray(got.topil())[..., :3], want.pixels)
        if want.mask is not None:
            assert np.array_equal(np.asarray(got.mask.topil()), want.mask)


def test_thirty_two_layers_and_a_psb_of_40000_by_1000(work):
    layers = [Layer(f"L{i:02d}", i * 3 - 5, i * 2 - 3, pattern(9, 11, i), soft_mask(9, 11, i) if i % 3 else None,
                    100 - i) for i in range(32)]
    doc = write_qvl(work / "many.qvl", 96, 70, 24, layers)
    qvl("convert", doc, work / "many.psd")
    psd = PSDImage.open(work / "many.psd")
    assert [l.name for l in psd] == [l.name for l in layers]
    assert [l.opacity for l in psd] == [l.opacity255 for l in layers]
    composite_close(np.asarray(psd.composite(force=True).convert("RGBA")).astype(int), flat(doc, work), 2)

    wide = [Layer("Left", -20, 0, pattern(1000, 300, 1)),
            Layer("Right", 39800, 500, pattern(400, 250, 2), soft_mask(400, 250, 2), 90)]
    big = write_qvl(work / "wide.qvl", 40000, 1000, 24, wide)
    r = qvl("convert", big, work / "wide.psd", check=False)
    assert r.returncode == 2
    assert b".psb" in r.stderr
    assert not (work / "wide.psd").exists()
    qvl("convert", big, work / "wide.psb")
    psb = PSDImage.open(work / "wide.psb")
    assert psb.version == 2
    assert (psb.width, psb.height) == (40000, 1000)
    assert [(l.name, l.bbox) for l in psb] == [("Left", (-20, 0, 280, 1000)), ("Right", (39800, 500, 40050, 900))]
    assert np.array_equal(np.asarray(psb[1].mask.topil()), wide[1].mask)
    assert np.array_equal(np.asarray(psb[1].topil())[..., :3], wide[1].pixels)
    merged = np.asarray(psb.composite().convert("RGBA")).astype(int)
    composite_close(merged, flat(big, work), 0)


def test_standard_output_a_folder_and_flat_pictures(work, documents):
    doc = documents["sample"]
    qvl("convert", doc, work / "file.psd")
    piped = qvl("convert", doc, "-", "--format", "psd").stdout
    assert piped == (work / "file.psd").read_bytes()
    out = work / "batch"
    qvl("convert", documents["rgb"], documents["gray"], out, "--format", "psb")
    assert sorted(p.name for p in out.iterdir()) == ["gray.psb", "rgb.psb"]
    assert PSDImage.open(out / "gray.psb").color_mode == 1
    # flatten into a PSD: the merged image and no layers.
    qvl("flatten", doc, work / "flat.psd", "--alpha")
    psd = PSDImage.open(work / "flat.psd")
    assert len(psd) == 0
    composite_close(np.asarray(psd.composite().convert("RGBA")).astype(int), flat(doc, work), 0)
    # A picture format through convert is flatten's picture.
    qvl("convert", doc, work / "conv.png")
    composite_close(np.asarray(Image.open(work / "conv.png").convert("RGBA")).astype(int), flat(doc, work), 0)


# --- Pillow and ImageMagick ---------------------------------------------------


def test_pillow_opens_the_merged_image_and_the_layer_frames(work, documents):
    # Pillow reads layers of up to four channels at positions from 0,0 on,
    # so masks go in as transparency and the layers lie on the canvas.
    layers = [Layer("Base", 0, 0, pattern(40, 60, 1)),
              Layer("Masked", 12, 5, pattern(20, 30, 2), soft_mask(20, 30, 2), 70),
              Layer("Plain", 30, 20, pattern(15, 25, 3), None, 45)]
    doc = write_qvl(work / "pillow.qvl", 60, 40, 24, layers)
    qvl("convert", doc, work / "pillow.psd", "--masks", "alpha")
    im = Image.open(work / "pillow.psd")
    assert im.size == (60, 40)
    composite_close(np.asarray(im.convert("RGBA")).astype(int), flat(doc, work), 0)
    assert im.n_frames == len(layers)
    assert [(n, bbox) for n, _, bbox, _ in im.layers] == [
        (l.name, (l.left, l.top, l.left + l.width, l.top + l.height)) for l in layers]
    # Each layer is a frame that loads in the layer's mode. (Pillow 9 reads
    # layer pixels at offsets it counts from the layer block, not the file,
    # so their values are judged by the other readers.)
    for i in range(1, len(layers) + 1):
        im.seek(i)
        im.load()
        assert im.mode in ("RGB", "RGBA")


@pytest.mark.skipif(shutil.which("identify") is None, reason="ImageMagick is not installed")
@pytest.mark.parametrize("name", ["sample", "rgb", "gray"])
def test_imagemagick_reads_the_layers_and_the_merged_image(work, documents, name):
    doc = documents[name]
    psd_path = work / f"{name}-im.psd"
    qvl("convert", doc, psd_path)
    _, layers = expected_layers(doc, work)
    info = subprocess.run(["identify", "-format", "%w %h %X %Y\n", str(psd_path)], capture_output=True, check=True)
    rows = info.stdout.decode().split()
    frames = [tuple(rows[i : i + 4]) for i in range(0, len(rows), 4)]
    assert len(frames) == 1 + len(layers)  # the merged image, then each layer
    for (w, h, x, y), want in zip(frames[1:], layers):
        assert (int(w), int(h), int(x), int(y)) == (want["width"], want["height"], want["left"], want["top"])
    merged = work / f"{name}-im-merged.png"
    subprocess.run(["convert", f"{psd_path}[0]", "-define", "png:color-type=6", str(merged)], check=True)
    composite_close(np.asarray(Image.open(merged).convert("RGBA")).astype(int), flat(doc, work), 1)


# --- GIMP ---------------------------------------------------------------------


def srgb_encoded(v: int) -> int:
    c = v / 255
    c = c * 12.92 if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055
    return round(c * 255)


def parse_gimp_report(path: Path):
    layers, image = [], None
    for line in path.read_text(errors="replace").splitlines():
        word, _, rest = line.partition(" ")
        if word == "error":
            raise AssertionError(f"GIMP: {rest}")
        if word == "image":
            image = [float(v) for v in rest.split()]
        elif word == "layer":
            layers.append({"pixels": [], "maskpixels": []})
        elif word == "name":
            layers[-1]["name"] = rest
        elif word in ("offsets", "size"):
            layers[-1][word] = tuple(int(v) for v in rest.split())
        elif word == "opacity":
            layers[-1]["opacity"] = float(rest)
        elif word == "mask":
            layers[-1]["mask"] = int(rest)
        elif word in ("pixel", "maskpixel"):
            v = [int(x) for x in rest.split()]
            layers[-1][word + "s"].append((v[0], v[1], v[2:]))
    return image, layers


@pytest.mark.skipif(GIMP is None, reason="gimp-console is not installed")
def test_gimp_opens_the_psd_with_the_same_layer_stack(work, documents):
    names = ["sample", "rgb", "gray", "made"]
    script = work / "gimp-run.scm"
    with open(script, "w") as s:
        s.write(f'(load "{CHECKS_SCM}")\n')
        for name in names:
            qvl("convert", documents[name], work / f"{name}-gimp.psd")
            s.write(f'(qvl-dump RUN-NONINTERACTIVE "{work}/{name}-gimp.psd" "{work}/{name}-gimp.txt" '
                    f'"{work}/{name}-gimp.png")\n')
    home = work / "gimp-home"
    home.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home))
    # GIMP's own plug-ins only: the PSD goes through its PSD loader.
    r = subprocess.run([GIMP, "-i", "-d", "-f", "-b", f'(load "{script}")', "-b", "(gimp-quit 0)"], env=env,
                       capture_output=True, timeout=240)
    log = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert "execution error" not in log, log
    for name in names:
        image, got = parse_gimp_report(work / f"{name}-gimp.txt")
        _, want = expected_layers(documents[name], work)
        gray = all(l["colour"].ndim == 2 for l in want)
        assert image[2] == (1 if gray else 0), name  # GIMP's base type: 0 RGB, 1 gray
        assert [l["name"] for l in got] == [l["name"] for l in want], name
        for g, w in zip(got, want):
            assert g["offsets"] == (w["left"], w["top"])
            assert g["size"] == (w["width"], w["height"])
            assert abs(g["opacity"] - w["opacity255"] * 100 / 255) <= 0.5
            assert g["mask"] == (w["mask"] is not None)
            for x, y, values in g["pixels"]:
                colour = w["colour"][y, x]
                if not gray and w["colour"].ndim == 2:
                    colour = [colour] * 3
                assert values[: (1 if gray else 3)] == ([int(colour)] if gray else [int(c) for c in colour])
            # GIMP 2.10's PSD loader fills a mask as linear light and
            # hands its pixels back in sRGB: the stored value, encoded.
            for x, y, values in g["maskpixels"]:
                assert abs(values[0] - srgb_encoded(int(w["mask"][y, x]))) <= 1


def test_packbits_edges_and_a_layer_too_wide_for_sixteen_bit_counts(work):
    """Rows that cross PackBits' limits (runs and literals of 127 to 130,
    pairs, single bytes) and a layer wider than a PSD row count can hold
    once packed, which goes out unpacked."""
    rng = np.random.default_rng(7)
    rows = []
    for length in (1, 2, 3, 127, 128, 129, 130, 257):
        rows.append(np.concatenate([np.full(length, 9), rng.integers(0, 256, 300 - length)]))
        rows.append(np.concatenate([rng.integers(0, 256, 300 - length), np.full(length, 200)]))
    rows.append(np.tile([1, 1, 2, 2], 75))
    rows.append(np.arange(300) % 2 * 255)
    edges = np.stack(rows).astype(np.uint8)
    layers = [
        Layer("Edges", 0, 0, np.dstack([edges, edges[::-1], edges[:, ::-1]]), edges.copy(), 100),
        Layer("Wide", -100, 3, pattern(4, 65200, 3), soft_mask(4, 65200, 3), 80),
        Layer("Narrow", 5, 5, pattern(7, 1, 4), soft_mask(7, 1, 4), 60),
    ]
    doc = write_qvl(work / "edges.qvl", 300, len(rows), 24, layers)
    for masks in ("layer", "alpha"):
        out = work / f"edges-{masks}.psd"
        qvl("convert", doc, out, "--masks", masks)
        psd = PSDImage.open(out)
        for got, want in zip(psd, layers):
            a = np.asarray(got.topil())
            assert np.array_equal(a[..., :3], want.pixels), want.name
            mask = np.asarray(got.mask.topil()) if masks == "layer" else a[..., 3]
            assert np.array_equal(mask, want.mask), want.name
        composite_close(np.asarray(psd.composite().convert("RGBA")).astype(int), flat(doc, work), 0)


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["{doc}", "{w}/x.txt"], 2, "suffix"),
        (["{doc}", "{w}/x.psd", "--format", "tiff"], 2, "not a format"),
        (["{doc}", "{doc}", "{w}/many/"], 2, "--format"),
        (["{doc}", "{w}/x.psd", "--masks", "maybe"], 2, "--masks"),
        (["{doc}", "-"], 2, "--format"),
        (["{w}/missing.qvl", "{w}/m.psd"], 1, "missing.qvl"),
        (["{w}/not.qvl", "{w}/n.psd"], 3, "not.qvl"),
        (["{doc}", "{w}/x.psd", "--layers", "Moon"], 2, "Moon"),
        (["{doc}", "{doc}", "--format", "psd", "--force"], 6, "rgb.qvl"),  # the input as the output
    ],
)
def test_convert_refuses_with_one_line_and_writes_nothing(work, documents, args, status, words):
    (work / "not.qvl").write_bytes(b"not a document at all" * 50)
    values = dict(doc=documents["rgb"], w=work)
    before = sorted(p.name for p in work.iterdir())
    r = qvl("convert", *[a.format(**values) for a in args], check=False)
    assert r.returncode == status, r.stderr
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and words in lines[0], lines
    assert sorted(p.name for p in work.iterdir()) == before


def test_convert_keeps_the_output_rules(work, documents):
    doc = documents["rgb"]
    target = work / "kept.psd"
    target.write_bytes(b"precious")
    r = qvl("convert", doc, target, "--no-clobber", check=False)
    assert r.returncode == 6 and target.read_bytes() == b"precious"
    qvl("convert", doc, target)
    assert target.read_bytes()[:4] == b"8BPS"
    # The chosen layers only.
    qvl("convert", doc, work / "two.psd", "--layers", "Ground,Edge")
    assert [l.name for l in PSDImage.open(work / "two.psd")] == ["Ground", "Edge"]
    r = qvl("-v", "convert", SAMPLE, work / "verbose.psd")
    assert "wrote" in r.stderr.decode() and "5 layers" in r.stderr.decode()


def test_openraster_in_and_qvl_out(work, documents):
    """An ORA file converts like a document (its stack as create --from
    reads it), and QVL is an output: of an ORA file, or of chosen layers."""
    doc = documents["rgb"]
    qvl("convert", doc, work / "stack.ora")
    qvl("convert", work / "stack.ora", work / "from-ora.psd")
    qvl("convert", work / "stack.ora", work / "from-ora.qvl")
    qvl("check", work / "from-ora.qvl")
    composite_close(flat(work / "from-ora.qvl", work), flat(doc, work), 0)
    psd = PSDImage.open(work / "from-ora.psd")
    for got, want in zip(psd, rgb_layers()):
        assert (got.name, got.bbox) == (want.name, (want.left, want.top, want.left + want.width, want.top + want.height))
        a = np.asarray(got.topil())
        assert np.array_equal(a[..., :3], want.pixels)
    # The whole document again is the same bytes; chosen layers are those.
    qvl("convert", SAMPLE, work / "copy.qvl")
    assert (work / "copy.qvl").read_bytes() == SAMPLE.read_bytes()
    qvl("convert", doc, work / "some.qvl", "--exclude", "Edge")
    shown = qvl("show", work / "some.qvl", "--format", "%N\n").stdout.decode().splitlines()
    assert shown == [l.name for l in rgb_layers() if l.name != "Edge"]
