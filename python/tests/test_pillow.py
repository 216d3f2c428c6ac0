"""Image.open of QVL documents: frames, thumbnails through the host's reduced
composite, verify()."""

import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import qvl
from conftest import data_offset, flatten_with_tool, gradient, put_le32, soft_mask


def test_the_reader_is_registered_on_import():
    assert "QVL" in Image.OPEN
    assert Image.registered_extensions()[".qvl"] == "QVL"
    assert Image.MIME["QVL"] == "image/x-qvl"


def test_open_gives_the_flattened_document(sample, tool, tmp_path):
    flat = flatten_with_tool(tool, sample, tmp_path / "flat.png")
    with Image.open(sample) as im:
        assert (im.format, im.mode, im.size) == ("QVL", "RGBA", (320, 200))
        assert np.asarray(im).tobytes() == flat.tobytes()


def test_an_8bit_document_opens_as_la(made, tool, tmp_path):
    path, _ = made("gray")
    flat = flatten_with_tool(tool, path, tmp_path / "flat.png")
    with Image.open(path) as im:
        assert im.mode == "LA"
        got = np.asarray(im)
    np.testing.assert_array_equal(got[:, :, 0], flat[:, :, 0])
    np.testing.assert_array_equal(got[:, :, 1], flat[:, :, 3])


def test_frames_are_the_layers_on_canvas_sized_frames(made):
    path, plans = made("off-canvas")
    with Image.open(path) as im, qvl.open(path) as doc:
        assert im.n_frames == len(plans) + 1 and im.is_animated
        for k, plan in enumerate(plans, start=1):
            im.seek(k)
            layer = doc.layers[k - 1]
            assert im.tell() == k
            assert (im.mode, im.size) == ("RGBA", doc.size)
            assert im.info["offset"] == (plan.left, plan.top)
            assert im.info["name"] == plan.name
            assert im.info["opacity"] == layer.opacity
            # The layer where it lies, cut to the canvas; transparent elsewhere.
            expected = np.zeros((doc.height, doc.width, 4), np.uint8)
            x0, y0, x1, y1 = im.info["bbox"]
            if x0 < x1 and y0 < y1:
                expected[y0:y1, x0:x1] = layer.rgba()[y0 - plan.top : y1 - plan.top, x0 - plan.left : x1 - plan.left]
            np.testing.assert_array_equal(np.asarray(im), expected)
        assert im.info["bbox"] == (0, 19, 1, 20)
        im.seek(3)
        assert im.info["bbox"][0] == im.info["bbox"][2]  # a layer wholly past the right edge
        im.seek(0)
        assert im.mode == "RGBA" and im.size == (24, 20) and "offset" not in im.info
        assert np.asarray(im).tobytes() == doc.composite().tobytes()
        with pytest.raises(EOFError):
            im.seek(len(plans) + 1)


def test_gray_layers_are_la_frames(made):
    path, plans = made("rgb-masks")
    with Image.open(path) as im:
        im.seek(3)  # the gray layer, masked, at (20, 2), 14 x 10
        assert im.mode == "LA" and im.size == (40, 30)
        got = np.asarray(im)
    np.testing.assert_array_equal(got[2:12, 20:34, 0], plans[2].array)
    np.testing.assert_array_equal(got[2:12, 20:34, 1], plans[2].mask)
    assert not got[:2].any() and not got[12:].any() and not got[:, :20].any()


@pytest.mark.parametrize("name", ["rgb-masks", "gray", "off-canvas"])
@pytest.mark.parametrize("suffix,options", [
    (".tif", {}), (".png", {}), (".webp", {"lossless": True}), (".gif", {"disposal": 2}),
])
def test_save_all_writes_every_frame_readably(made, tmp_path, name, suffix, options):
    path, plans = made(name)
    out = tmp_path / f"all{suffix}"
    with Image.open(path) as im:
        frames = []
        for k in range(im.n_frames):
            im.seek(k)
            frames.append(np.asarray(im.convert("RGBA")))
        im.seek(0)
        im.save(out, save_all=True, **options)
    with Image.open(out) as back:
        back.load()
        assert back.n_frames == len(plans) + 1
        for k, frame in enumerate(frames):
            back.seek(k)
            got = np.asarray(back.convert("RGBA"))
            assert got.shape == frame.shape
            if suffix == ".gif":
                # 256 colours and, from Pillow, one transparency for all frames: only
                # the frames and their size are sure.
                continue
            if suffix == ".webp":
                # WebP keeps no colour under full transparency.
                np.testing.assert_array_equal(got[..., 3], frame[..., 3])
                visible = frame[..., 3] > 0
                np.testing.assert_array_equal(got[visible], frame[visible])
            else:
                np.testing.assert_array_equal(got, frame)


def test_a_zero_width_layer_is_an_empty_frame(tmp_path):
    # A layer 0 pixels wide and 2^31 - 1 rows high: nothing to show, and
    # nothing that may cost its height.
    path = tmp_path / "thin.qvl"
    qvl.create(path, (30, 20), [qvl.LayerSpec(gradient(20, 30, 3, 1)), qvl.LayerSpec(gradient(3, 4, 3, 2))])
    data = bytearray(path.read_bytes())
    block = data_offset(data, 1)
    put_le32(data, block + 4, 0)
    put_le32(data, block + 8, 2**31 - 1)
    path.write_bytes(bytes(data))
    with Image.open(path) as im:
        im.seek(2)
        assert im.size == (30, 20) and im.info["bbox"][0] == im.info["bbox"][2]
        assert not np.asarray(im).any()
        im.seek(0)
        im.load()


def test_a_layer_no_picture_shows_names_itself_when_loaded(tmp_path):
    path = tmp_path / "packed.qvl"
    qvl.create(path, (30, 20), [qvl.LayerSpec(gradient(20, 30, 3, 1)),
                                qvl.LayerSpec(gradient(3, 4, 1, 2), name="Packed")])
    data = bytearray(path.read_bytes())
    data[data_offset(data, 1) + 14] = 4  # biBitCount: 4-bit packed
    path.write_bytes(bytes(data))
    with Image.open(path) as im:
        im.seek(2)
        with pytest.raises(qvl.QvlError, match=": layer 1 stores 4 bits per pixel"):
            im.load()


def test_other_formats_never_reach_the_qvl_reader(tmp_path, monkeypatch):
    # The reader is asked last, so a PNG's or a TIFF's open never pays for it.
    own = [f for f in Image.ID if f != "QVL"]
    assert Image.ID.index("QVL") == len(Image.ID) - 1 and {"PNG", "TIFF", "WEBP", "PSD"} <= set(own)
    asked = []
    opener = qvl.pillow.QvlImageFile._open
    monkeypatch.setattr(qvl.pillow.QvlImageFile, "_open", lambda self: (asked.append(self.filename), opener(self))[1])
    picture = Image.new("RGB", (40, 30), "red")
    for suffix in (".png", ".tif", ".gif", ".webp", ".bmp", ".jpg", ".ppm"):
        picture.save(tmp_path / f"x{suffix}")
        with Image.open(tmp_path / f"x{suffix}") as im:
            im.load()
    assert asked == []
    (tmp_path / "junk.bin").write_bytes(b"not an image at all\n" * 600)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "junk.bin")
    assert asked  # what no other plugin takes is still offered, and refused


def test_damaged_documents_are_os_errors_through_pillow(tmp_path):
    # As Pillow's own formats fail: `except OSError` catches both.
    Image.new("RGB", (64, 64)).save(tmp_path / "x.png")
    (tmp_path / "cut.png").write_bytes((tmp_path / "x.png").read_bytes()[:-20])
    with pytest.raises(OSError):
        with Image.open(tmp_path / "cut.png") as im:
            im.load()
    path = tmp_path / "x.qvl"
    qvl.create(path, (60, 50), [qvl.LayerSpec(gradient(50, 60, 3, 1), mask=soft_mask(50, 60, 1))])
    data = path.read_bytes()
    (tmp_path / "head-cut.qvl").write_bytes(data[: 10038 + 60])  # damaged at open
    (tmp_path / "runs-cut.qvl").write_bytes(data[: len(data) - 30])  # damaged when the runs are read
    for name, when in (("head-cut.qvl", "open"), ("runs-cut.qvl", "load")):
        with pytest.raises(OSError) as raised:
            with Image.open(tmp_path / name) as im:
                assert when == "load"
                im.load()
        assert isinstance(raised.value, qvl.DamagedDocument) and isinstance(raised.value, ValueError)
        assert str(raised.value).startswith(str(tmp_path / name) + ": ")
    # qvl.open keeps its own types: a missing file is not a QvlError.
    with pytest.raises(FileNotFoundError) as raised:
        qvl.open(tmp_path / "missing.qvl")
    assert not isinstance(raised.value, qvl.QvlError)


def test_a_canvas_above_max_image_pixels_opens_and_thumbnails(tmp_path, monkeypatch):
    path = tmp_path / "big.qvl"
    qvl.create(path, (100, 80), [qvl.LayerSpec(gradient(80, 100, 3, 1))])
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)  # the canvas is 8 times that
    with Image.open(path) as im:
        assert im.size == (100, 80)
        with pytest.raises(Image.DecompressionBombError):
            im.load()
    with Image.open(path) as im:
        im.thumbnail((15, 15))
        assert im.size == (15, 12)
    with Image.open(path) as im:
        assert im.draft(None, (30, 30)) is not None
        im.load()
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 5000)  # between 1 and 2 times: a warning, at load
    with Image.open(path) as im:
        with pytest.warns(Image.DecompressionBombWarning):
            im.load()


def test_thumbnail_is_made_at_the_reduced_size_by_the_host(tmp_path, tool, monkeypatch):
    # A canvas whose full-size composite the pixel limit refuses: only the
    # reduced composite can make the thumbnail.
    path = tmp_path / "wide.qvl"
    qvl.create(path, (6000, 4000), [
        qvl.LayerSpec(gradient(400, 600, 3, 1), left=100, top=200),
        qvl.LayerSpec(gradient(300, 5000, 3, 2), left=500, top=3000, mask=soft_mask(300, 5000, 2)),
    ])
    monkeypatch.setenv("QVL_MAX_PIXELS", "1000000")
    with Image.open(path) as im:
        with pytest.raises(qvl.LimitExceeded):
            im.load()
    with Image.open(path) as im:
        im.thumbnail((150, 150))
        assert im.size == (150, 100)

    # draft() alone: the picture `qvl flatten --size` makes.
    expected = flatten_with_tool(tool, path, tmp_path / "preview.png", "--size", "300x300")
    with Image.open(path) as im:
        assert im.draft(None, (300, 300)) == ("RGBA", (0, 0, 300, 200))
        assert im.size == (300, 200)
        assert np.asarray(im).tobytes() == expected.tobytes()


def test_draft_at_the_canvas_size_changes_nothing(sample):
    with Image.open(sample) as im:
        assert im.draft(None, (640, 400)) is None and im.size == (320, 200)
        im.seek(1)
        assert im.draft(None, (10, 10)) is None


def test_verify_reads_the_whole_structure(tmp_path):
    path = tmp_path / "x.qvl"
    qvl.create(path, (60, 50), [qvl.LayerSpec(gradient(50, 60, 3, 1), mask=soft_mask(50, 60, 1))])
    with Image.open(path) as im:
        im.verify()
    data = path.read_bytes()
    cut = tmp_path / "cut.qvl"
    cut.write_bytes(data[: len(data) - 30])  # inside the mask's runs
    with Image.open(cut) as im:
        with pytest.raises(qvl.DamagedDocument, match="layer 0: its mask's run stream ends early"):
            im.verify()


def test_file_objects_and_other_formats(sample, tmp_path):
    with Image.open(io.BytesIO(sample.read_bytes())) as im:
        assert im.format == "QVL" and im.size == (320, 200)
        im.load()
    # Other formats still open as themselves, and what nothing reads is refused.
    Image.new("RGB", (3, 2)).save(tmp_path / "x.tif")
    with Image.open(tmp_path / "x.tif") as im:
        assert im.format == "TIFF"
    (tmp_path / "junk.bin").write_bytes(b"not an image at all\n" * 600)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "junk.bin")


def test_a_damaged_document_says_why(tmp_path):
    path = tmp_path / "x.qvl"
    qvl.create(path, (60, 50), [qvl.LayerSpec(gradient(50, 60, 3, 1), mask=soft_mask(50, 60, 1))])
    data = path.read_bytes()
    (tmp_path / "cut.qvl").write_bytes(data[: 10038 + 60])
    with pytest.raises(qvl.DamagedDocument, match="layer 0: its mask header at byte"):
        Image.open(tmp_path / "cut.qvl")
