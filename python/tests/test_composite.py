"""Document.composite against `qvl flatten`: the same bytes, full size and reduced."""

import numpy as np
import pytest

import qvl
from conftest import data_offset, flatten_with_tool, gradient, writer_documents

# (composite() arguments, qvl flatten options)
CASES = [
    ({}, []),
    ({"background": "#204060"}, ["--background", "#204060"]),
    ({"background": (255, 255, 255)}, ["--background", "#FFFFFF"]),
    ({"size": (64, 64)}, ["--size", "64x64"]),
    ({"size": (100, 30)}, ["--size", "100x30"]),
    ({"size": (7, 500)}, ["--size", "7x500"]),
    ({"size": (1000, 1000)}, ["--size", "1000x1000"]),  # never larger than the canvas
    ({"size": (50, 50), "background": "102030"}, ["--size", "50x50", "--background", "#102030"]),
]


def as_rgba(png: np.ndarray) -> np.ndarray:
    if png.shape[2] == 4:
        return png
    return np.concatenate([png, np.full(png.shape[:2] + (1,), 255, np.uint8)], axis=2)


@pytest.mark.parametrize("kwargs,options", CASES)
def test_sample_composite_is_the_tools_flatten(sample, tool, tmp_path, kwargs, options):
    expected = as_rgba(flatten_with_tool(tool, sample, tmp_path / "flat.png", *options))
    with qvl.open(sample) as doc:
        got = doc.composite(**kwargs)
    assert got.dtype == np.uint8 and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("name", [d[0] for d in writer_documents()])
@pytest.mark.parametrize("options", [[], ["--size", "9x9"]])
def test_writer_documents_composite_is_the_tools_flatten(made, tool, tmp_path, name, options):
    path, _ = made(name)
    expected = flatten_with_tool(tool, path, tmp_path / "flat.png", *options)
    size = None if not options else (9, 9)
    with qvl.open(path) as doc:
        got = doc.composite(size=size)
        if doc.depth == 8:  # gray: every pixel has red = green = blue
            assert (got[:, :, 0] == got[:, :, 1]).all() and (got[:, :, 1] == got[:, :, 2]).all()
    assert got.tobytes() == expected.tobytes()


def test_chosen_layers_are_the_document_of_those_layers(tmp_path, tool):
    name, canvas, depth, plans = writer_documents()[0]
    whole = tmp_path / "whole.qvl"
    qvl.create(whole, canvas, plans, depth=depth)
    picked = tmp_path / "picked.qvl"
    qvl.create(picked, canvas, [plans[0], plans[2]], depth=depth)
    expected = flatten_with_tool(tool, picked, tmp_path / "picked.png")
    with qvl.open(whole) as doc:
        assert doc.composite(layers=[0, 2]).tobytes() == expected.tobytes()
        with pytest.raises(ValueError, match="no layer 7"):
            doc.composite(layers=[0, 7])


def test_a_layer_no_picture_shows_is_left_out_with_a_warning(tmp_path):
    path = tmp_path / "packed.qvl"
    base = gradient(6, 8, 3, 1)
    qvl.create(path, (8, 6), [qvl.LayerSpec(base), qvl.LayerSpec(gradient(6, 8, 3, 2))])
    data = bytearray(path.read_bytes())
    # Layer 1 claims 4 bits a pixel: rows of packed pixels, which the module
    # hands over as stored and no picture can show.
    data[data_offset(data, 1) + 14] = 4  # biBitCount
    path.write_bytes(bytes(data))
    with qvl.open(path) as doc:
        assert doc.layers[1].bit_count == 4 and not doc.layers[1].shown
        with pytest.warns(qvl.QvlWarning, match="layer 1"):
            flat = doc.composite()
        np.testing.assert_array_equal(flat[:, :, :3], base)
        with pytest.raises(qvl.QvlError, match="4 bits"):
            doc.layers[1].numpy()


def test_full_size_work_is_refused_above_the_pixel_limit_reduced_is_not(sample):
    with qvl.open(sample, max_pixels=1000) as doc:
        with pytest.raises(qvl.LimitExceeded, match="max_pixels"):
            doc.composite()
        assert doc.composite(size=(20, 20)).shape == (13, 20, 4)
        assert doc.composite(max_pixels="none").shape == (200, 320, 4)


@pytest.mark.parametrize("bad", [
    {"background": "#12345"}, {"background": (1, 2)}, {"background": (0, 0, 256)},
    {"size": (0, 10)}, {"size": (10,)}, {"size": (1.5, 2)}, {"max_memory": -1}, {"max_pixels": "lots"},
])
def test_bad_arguments_are_value_errors(sample, bad):
    with qvl.open(sample) as doc:
        with pytest.raises(ValueError):
            doc.composite(**bad)

