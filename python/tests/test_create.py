"""qvl.create: round trips through the writer and the module, and what it refuses."""

import os
import warnings

import numpy as np
import pytest

import qvl
from conftest import flatten_with_tool, gradient, png_array, run_tool, soft_mask


def test_round_trip_of_every_array_form(tmp_path):
    rgb = gradient(7, 9, 3, 1)
    gray = gradient(5, 4, 1, 2)
    alpha = soft_mask(7, 9, 3)
    layers = [
        qvl.LayerSpec(rgb, name="rgb"),
        qvl.LayerSpec(np.dstack([rgb, alpha]), left=1, top=2, name="rgba"),
        qvl.LayerSpec(gray[:, :, None], name="gray h x w x 1"),
        qvl.LayerSpec(np.dstack([gray, gray[::-1]]), name="gray and alpha", opacity=0),
        gradient(3, 3, 3, 4),  # a bare array
        qvl.LayerSpec(rgb[:, ::-1], name="not contiguous", mask=alpha.T.copy().T, property=0xFFFFFFFF),
    ]
    path = tmp_path / "forms.qvl"
    qvl.create(path, (16, 12), layers)
    with qvl.open(path) as doc:
        got = doc.layers
        np.testing.assert_array_equal(got[0].numpy(), rgb)
        np.testing.assert_array_equal(got[1].numpy(), rgb)
        np.testing.assert_array_equal(got[1].mask(), alpha)
        np.testing.assert_array_equal(got[2].numpy(), gray)
        assert got[2].mask() is None
        np.testing.assert_array_equal(got[3].mask(), gray[::-1])
        assert (got[3].opacity, got[3].opacity_percent) == (0, 0)
        np.testing.assert_array_equal(got[4].numpy(), gradient(3, 3, 3, 4))
        np.testing.assert_array_equal(got[5].numpy(), rgb[:, ::-1])
        assert got[5].property == 0xFFFFFFFF
        assert [l.name for l in got] == ["rgb", "rgba", "gray h x w x 1", "gray and alpha", "", "not contiguous"]


def test_a_document_made_here_is_the_tools_document(tmp_path, tool):
    """The tool makes the same document from PNGs of the same pixels."""
    from PIL import Image

    rgba = np.dstack([gradient(20, 30, 3, 5), soft_mask(20, 30, 5)])
    Image.fromarray(rgba, "RGBA").save(tmp_path / "logo.png")
    run_tool(tool, "create", tmp_path / "tool.qvl", "--canvas", "40x30", "--layer", tmp_path / "logo.png",
             "--at", "5,-3", "--opacity", "80", "--name", "Logo")
    qvl.create(tmp_path / "mine.qvl", (40, 30), [qvl.LayerSpec(rgba, left=5, top=-3, opacity=80, name="Logo")])
    assert (tmp_path / "mine.qvl").read_bytes() == (tmp_path / "tool.qvl").read_bytes()
    flat = flatten_with_tool(tool, tmp_path / "mine.qvl", tmp_path / "flat.png")
    with qvl.open(tmp_path / "mine.qvl") as doc:
        assert doc.composite().tobytes() == flat.tobytes()
    assert png_array(tmp_path / "flat.png").shape == (30, 40, 4)


# A name, what the document stores (read back), and what the warning says
# of it (None: no warning).
NAMES = [
    ("Straße «1»", "Straße «1»", None),
    ("x" * 255 + "é", "x" * 255 + "é", None),
    ("日本 €Œ", "?? ??",
     "its name '日本 €Œ' is stored as '?? ??': 日 (U+65E5), 本 (U+672C), € (U+20AC) and Œ (U+0152) "
     "are outside Latin-1"),
    ("a\0b", "a?b", "its name 'a?b' is stored as 'a?b': a zero byte cannot be stored in a name"),
    ("\u202eevil", "?evil", "its name '?evil' is stored as '?evil': U+202E is outside Latin-1"),
    # A file name that was not UTF-8, as os.fsdecode gives it.
    (os.fsdecode(b"caf\xe9"), "caf?", "its name 'caf?' is stored as 'caf?': U+DCE9 is outside Latin-1"),
]


@pytest.mark.parametrize("name,stored,says", NAMES, ids=[n[1] for n in NAMES])
def test_a_name_outside_latin1_is_stored_with_a_warning_or_refused_when_strict(tmp_path, name, stored, says):
    path = tmp_path / "names.qvl"
    layers = [qvl.LayerSpec(np.zeros((1, 1), np.uint8), name="plain"), qvl.LayerSpec(np.zeros((1, 1), np.uint8), name=name)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qvl.create(path, (2, 2), layers, depth=8)
    said = [str(w.message) for w in caught if issubclass(w.category, qvl.QvlWarning)]
    assert said == ([] if says is None else [f"{path}: layer 1: {says}"])
    assert all(w.filename == __file__ for w in caught)  # the warning points at the caller
    with qvl.open(path) as doc:
        assert [l.name for l in doc.layers] == ["plain", stored]
    path.unlink()
    if says is None:
        qvl.create(path, (2, 2), layers, depth=8, strict=True)
        assert path.exists()
        return
    with pytest.raises(ValueError) as raised:
        qvl.create(path, (2, 2), layers, depth=8, strict=True)
    assert str(raised.value) == f"{path}: layer 1: {says} (refused: strict)"
    assert list(tmp_path.iterdir()) == []


RGB = np.zeros((4, 5, 3), np.uint8)

# (create() arguments beside the path, what the message says)
REFUSED = [
    ({"canvas": (5, 4), "layers": [RGB.astype(np.float32)]}, "uint8, not float32"),
    ({"canvas": (5, 4), "layers": [RGB.astype(np.uint16)]}, "uint8, not uint16"),
    ({"canvas": (5, 4), "layers": [np.zeros((4, 5, 5), np.uint8)]}, "4 x 5 x 5"),
    ({"canvas": (5, 4), "layers": [np.zeros(5, np.uint8)]}, "the array is 5"),
    ({"canvas": (5, 4), "layers": [np.zeros((0, 5, 3), np.uint8)]}, "at least one"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, mask=np.zeros((5, 4), np.uint8))]}, "the mask is 5 x 4"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, mask=np.zeros((4, 5), np.int32))]}, "mask must be uint8"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(np.zeros((4, 5, 4), np.uint8), mask=np.zeros((4, 5), np.uint8))]},
     "give one of them"),
    ({"canvas": (5, 4), "layers": [RGB], "depth": 8}, "8-bit document holds gray layers"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, opacity=101)]}, "opacity 101 is outside 0 to 100"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, opacity=50.0)]}, "opacity 50.0 is not a whole number"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, property=-1)]}, "property -1 is outside"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, name="n" * 257)]}, "longer than 256"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, name=7)]}, "is not text"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, left=2**31)]}, "left 2147483648 is outside"),
    ({"canvas": (5, 4), "layers": [qvl.LayerSpec(RGB, top=-(2**31))]}, "too far off the canvas"),
    ({"canvas": (5, 65535), "layers": [qvl.LayerSpec(RGB, top=2**31 - 1)]},
     "top 2147483647 + height 4 puts its bottom edge at y = 2147483651"),
    ({"canvas": (5, 4), "layers": [RGB] * 33}, "at most 32"),
    ({"canvas": (0, 4), "layers": []}, "canvas width 0"),
    ({"canvas": (5, 70000), "layers": []}, "canvas height 70000"),
    ({"canvas": 5, "layers": []}, "is not (width, height)"),
    ({"canvas": (5, 4), "layers": [], "depth": 16}, "depth 16"),
]


@pytest.mark.parametrize("args,message", REFUSED, ids=[m for _, m in REFUSED])
def test_what_a_document_cannot_hold_is_refused_before_writing(tmp_path, args, message):
    path = tmp_path / "x.qvl"
    with pytest.raises(ValueError) as raised:
        qvl.create(path, **args)
    assert message in str(raised.value)
    assert not path.exists() and list(tmp_path.iterdir()) == []


def test_a_failed_create_keeps_what_was_there(tmp_path):
    path = tmp_path / "x.qvl"
    path.write_bytes(b"before")
    with pytest.raises(ValueError):
        qvl.create(path, (5, 4), [RGB, RGB.astype(np.int8)])
    with pytest.raises(qvl.LimitExceeded, match="max_memory"):
        qvl.create(path, (5, 4), [np.zeros((4, 4000, 3), np.uint8)], max_memory=1000)
    assert path.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.qvl"]


# Arrays that do not fit the layer they are given for, as a direct call of
# the extension could hand them over: (pixels, mask, bits).
MISMATCHED = [
    (np.zeros((4, 5), np.uint8), None, 24),  # gray rows for a 24-bit layer: a third of its bytes
    (np.zeros((4, 5, 1), np.uint8), None, 24),
    (RGB, None, 8),
    (np.zeros(20, np.uint8), None, 8),
    (RGB, np.zeros((2, 5), np.uint8), 24),  # a mask of fewer rows
    (RGB, np.zeros(20, np.uint8), 24),
]


@pytest.mark.parametrize("pixels,mask,bits", MISMATCHED)
def test_the_extension_refuses_arrays_that_do_not_fit_their_layer(tmp_path, pixels, mask, bits):
    """qvl._qvl.create checks the shapes itself rather than read past an array."""
    path = tmp_path / "x.qvl"
    with pytest.raises(ValueError, match="layer 0: the (pixels are|mask is) "):
        qvl._qvl.create(os.fsencode(path), 5, 4, 24, [(pixels, mask, 0, 0, 100, "", 0, bits)])
    assert list(tmp_path.iterdir()) == []
