"""Document.save: the tool's writers from Python, read back by psd-tools and
Pillow, and byte for byte what qvl convert writes."""

import numpy as np
import pytest

import qvl
from conftest import run_tool

psd_tools = pytest.importorskip("psd_tools")


def test_save_as_psd_is_what_convert_writes(sample, tool, tmp_path):
    with qvl.open(sample) as doc:
        doc.save(tmp_path / "doc.psd")
        doc.save(tmp_path / "named.bin", format="PSD")
        doc.save(tmp_path / "alpha.psd", masks="alpha", layers=[0, 1, 4])
        composite = doc.composite()
        names = [layer.name for layer in doc.layers]
        boxes = [(layer.left, layer.top, layer.right, layer.bottom) for layer in doc.layers]
    run_tool(tool, "convert", sample, tmp_path / "tool.psd")
    assert (tmp_path / "doc.psd").read_bytes() == (tmp_path / "tool.psd").read_bytes()
    assert (tmp_path / "named.bin").read_bytes() == (tmp_path / "tool.psd").read_bytes()
    psd = psd_tools.PSDImage.open(tmp_path / "doc.psd")
    assert [l.name for l in psd] == names
    assert [l.bbox for l in psd] == boxes
    merged = np.asarray(psd.composite().convert("RGBA"))
    assert np.array_equal(merged, composite)
    alpha = psd_tools.PSDImage.open(tmp_path / "alpha.psd")
    assert [l.name for l in alpha] == [names[0], names[1], names[4]]
    assert not any(l.has_mask() for l in alpha)


def test_save_as_png_is_the_composite(sample, tmp_path):
    from PIL import Image

    with qvl.open(sample) as doc:
        doc.save(tmp_path / "flat.png")
        composite = doc.composite()
    with Image.open(tmp_path / "flat.png") as im:
        assert np.array_equal(np.asarray(im.convert("RGBA")), composite)


@pytest.mark.parametrize(
    "name, kwargs",
    [
        ("doc.txt", {}),
        ("doc.psd", {"format": "tiff"}),
        ("doc.psd", {"masks": "maybe"}),
        ("doc.psd", {"compression": "most"}),
    ],
)
def test_save_refuses_what_it_cannot_write(sample, tmp_path, name, kwargs):
    with qvl.open(sample) as doc:
        with pytest.raises(ValueError):
            doc.save(tmp_path / name, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_save_never_writes_over_the_document(sample, tmp_path):
    copy = tmp_path / "copy.qvl"
    copy.write_bytes(sample.read_bytes())
    with qvl.open(copy) as doc:
        with pytest.raises(OSError):
            doc.save(copy, format="psd")
    assert copy.read_bytes() == sample.read_bytes()
