"""Image.open of QVL documents: frames, thumbnails through the host's reduced
composite, verify()."""

import io

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

import qvl
from conftest import flatten_with_tool, gradient, soft_mask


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


def test_frames_are_the_layers(made):
    path, plans = made("rgb-masks")
    with Image.open(path) as im, qvl.open(path) as doc:
        assert im.n_frames == len(plans) + 1 and im.is_animated
        expected_modes = ["RGB", "RGBA", "LA"]
        for k, plan in enumerate(plans, start=1):
            im.seek(k)
            assert im.tell() == k
            assert im.mode == expected_modes[k - 1]
            assert im.size == (plan.array.shape[1], plan.array.shape[0])
            assert im.info["offset"] == (plan.left, plan.top)
            assert im.info["name"] == plan.name
            assert im.info["opacity"] == doc.layers[k - 1].opacity
            got = np.asarray(im)
            if plan.mask is None:
                np.testing.assert_array_equal(got, plan.array)
            else:
                np.testing.assert_array_equal(got[..., :-1].squeeze(), plan.array)
                np.testing.assert_array_equal(got[..., -1], plan.mask)
        im.seek(0)
        assert im.mode == "RGBA" and im.size == (40, 30) and "offset" not in im.info
        assert np.asarray(im).tobytes() == doc.composite().tobytes()
        with pytest.raises(EOFError):
            im.seek(len(plans) + 1)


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
