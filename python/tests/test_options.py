"""The options composite() shares with `qvl flatten` (background, size,
layers): the same text means the same picture, read by the same host
functions, and the same text is refused with the same words."""

import os
import subprocess

import numpy as np
import pytest

import qvl
from conftest import flatten_with_tool, gradient


@pytest.fixture(scope="module")
def named(tmp_path_factory):
    """Four layers whose names test the selection grammar: two that begin
    alike, one that begins uniquely, one that looks like an index."""
    path = tmp_path_factory.mktemp("named") / "named.qvl"
    layers = [
        qvl.LayerSpec(gradient(20, 24, 3, 1), name="Sky"),
        qvl.LayerSpec(np.dstack([gradient(8, 10, 3, 2), np.full((8, 10), 160, np.uint8)]), left=3, top=2,
                      name="Sun"),
        qvl.LayerSpec(gradient(10, 12, 3, 3), left=9, top=7, opacity=60, name="Mist"),
        qvl.LayerSpec(gradient(5, 6, 3, 4), left=1, top=12, name="12"),
    ]
    qvl.create(path, (24, 20), layers)
    return path


@pytest.mark.parametrize("background", ["white", "WHITE", "#fff", "#FFFFFFFF", "steelblue", "204060",
                                        "#20406000", "transparent", "#ff000080", "#00000001"])
def test_a_background_is_what_the_tool_takes(named, tool, tmp_path, background):
    expected = flatten_with_tool(tool, named, tmp_path / "flat.png", "--background", background)
    with qvl.open(named) as doc:
        assert doc.composite(background=background).tobytes() == expected.tobytes()


def test_a_background_as_numbers_is_the_same_colour(named):
    with qvl.open(named) as doc:
        white = doc.composite(background="white").tobytes()
        assert doc.composite(background=(255, 255, 255)).tobytes() == white
        assert doc.composite(background=(255, 255, 255, 255)).tobytes() == white
        assert doc.composite(background=(1, 2, 3, 0)).tobytes() == doc.composite().tobytes()
        assert doc.composite(background=(255, 0, 0, 128)).tobytes() == doc.composite(background="#ff000080").tobytes()


@pytest.mark.parametrize("size", ["9x9", "100x30", "1x65535"])
def test_a_size_as_text_is_what_the_tool_takes(named, tool, tmp_path, size):
    expected = flatten_with_tool(tool, named, tmp_path / "flat.png", "--size", size)
    width, height = (int(n) for n in size.split("x"))
    with qvl.open(named) as doc:
        assert doc.composite(size=size).tobytes() == expected.tobytes()
        assert doc.composite(size=(width, height)).tobytes() == expected.tobytes()


# (composite(layers=...), the same as qvl flatten --layers takes it)
LAYER_CASES = [
    ("0,2", "0,2"),
    ("Sky,Mist", "Sky,Mist"),
    ("1-2", "1-2"),
    ("2-", "2-"),
    ("Mi", "Mi"),  # the one name that begins so
    ("=12", "=12"),  # the name, not an index
    (" Sun , 3 ", " Sun , 3 "),
    (["Sky", 2], "Sky,2"),
    ([0, "2-3"], "0,2-3"),
    ((3, 0, 3), "0,3"),
]


@pytest.mark.parametrize("layers,option", LAYER_CASES)
def test_layers_are_chosen_as_the_tool_chooses_them(named, tool, tmp_path, layers, option):
    expected = flatten_with_tool(tool, named, tmp_path / "flat.png", "--layers", option)
    with qvl.open(named) as doc:
        assert doc.composite(layers=layers).tobytes() == expected.tobytes()


# (keyword arguments, the exception, what its message says)
ERROR_CASES = [
    ({"background": "#12345"}, ValueError, "background '#12345' is not a colour: give #RGB, #RRGGBB"),
    ({"background": "nocolour"}, ValueError, "background 'nocolour' is not a colour"),
    ({"background": (1, 2)}, ValueError, "is not (red, green, blue)"),
    ({"background": (0, 0, 300)}, ValueError, "outside 0 to 255"),
    ({"size": "64"}, ValueError, "size '64' needs the form AxB"),
    ({"size": "0x5"}, ValueError, "size '0' is not a whole number from 1 to 65535"),
    ({"size": "5x70000"}, ValueError, "size '70000' is not a whole number from 1 to 65535"),
    ({"size": "5x"}, ValueError, "size '' is not a whole number"),
    ({"layers": "Nope"}, ValueError, "Nope"),
    ({"layers": "S"}, ValueError, "Sky"),  # the names it begins, Sky and Sun
    ({"layers": "2-1"}, ValueError, "layers"),
    ({"layers": "0,,1"}, ValueError, "layers"),
    ({"layers": [0, 7]}, ValueError, "no layer 7"),
    ({"layers": [1.5]}, TypeError, "float"),
    ({"layers": [True]}, TypeError, "bool"),
]


@pytest.mark.parametrize("kwargs,error,says", ERROR_CASES)
def test_what_the_grammar_refuses(named, kwargs, error, says):
    with qvl.open(named) as doc:
        with pytest.raises(error) as raised:
            doc.composite(**kwargs)
    assert says in str(raised.value)


def test_the_tool_refuses_the_same_text_in_the_same_words(named, tool, tmp_path):
    env = dict(os.environ)
    env.pop("QVL_MODULE", None)  # the tool's own module, beside it
    for option, text, says in [
        ("--background", "#12345", "'#12345' is not a colour: give #RGB, #RRGGBB"),
        ("--size", "0x5", "'0' is not a whole number from 1 to 65535"),
        ("--size", "64", "'64' needs the form AxB"),
    ]:
        done = subprocess.run([str(tool), "flatten", str(named), str(tmp_path / "x.png"), option, text],
                              capture_output=True, text=True, env=env)
        assert done.returncode == 2 and f"{option} {says}" in done.stderr, done.stderr
        with qvl.open(named) as doc:
            key = option[2:]
            with pytest.raises(ValueError, match="^" + key):
                doc.composite(**{key: text})
