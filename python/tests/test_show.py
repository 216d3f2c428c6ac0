"""python3 -m qvl FILE against qvl show FILE."""

import os
import shutil
import subprocess
import sys

import numpy as np

import qvl
from conftest import data_offset, gradient, put_le32, run_tool, soft_mask


def run_module(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "qvl", *map(str, args)], capture_output=True, cwd=cwd,
                          env=dict(os.environ))


def test_the_table_is_the_tools(sample, tool, tmp_path):
    odd = tmp_path / "odd.qvl"
    names = ["tab\there", "bell\x07", "C1 \x85 next line", "Ünïcödé «x»", "", "a" * 40]
    qvl.create(odd, (9, 9), [
        qvl.LayerSpec(np.zeros((2, 3), np.uint8), left=-1000, top=12345, name=n, opacity=i * 17,
                      property=0xA5 << i, mask=np.zeros((2, 3), np.uint8) if i % 2 else None)
        for i, n in enumerate(names)
    ], depth=8)
    empty = tmp_path / "empty.qvl"
    qvl.create(empty, (1, 1), [])
    # A file name whose bytes are not UTF-8, as file systems allow.
    latin1 = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"caf\xe9.qvl"))
    shutil.copyfile(sample, latin1)
    with qvl.open(latin1) as opened:
        assert opened.name == latin1
    for doc in (sample, odd, empty, not_shown_document(tmp_path / "not-shown.qvl"), latin1):
        mine = run_module(doc)
        assert mine.returncode == 0, mine.stderr
        assert mine.stdout == run_tool(tool, "show", doc).stdout


def not_shown_document(path):
    """Layers the module delivers and no picture shows, beside one it shows:
    the writer's layers with their bitmap headers changed to 4 bits (packed,
    with a mask), 0 bits and a negative height."""
    qvl.create(path, (8, 6), [
        qvl.LayerSpec(gradient(6, 8, 3, 1), name="shown"),
        qvl.LayerSpec(gradient(4, 5, 3, 2), left=1, top=1, name="packed", mask=soft_mask(4, 5, 2)),
        qvl.LayerSpec(gradient(3, 4, 3, 3), name="no bits"),
        qvl.LayerSpec(gradient(3, 4, 1, 4), left=2, name="upside down"),
    ])
    data = bytearray(path.read_bytes())
    data[data_offset(data, 1) + 14] = 4  # biBitCount
    data[data_offset(data, 2) + 14] = 0
    put_le32(data, data_offset(data, 3) + 8, -3)  # biHeight
    path.write_bytes(bytes(data))
    with qvl.open(path) as doc:
        assert [layer.shown for layer in doc.layers] == [True, False, False, False]
    return path


def test_a_bad_document_is_one_line_and_status_1(tmp_path):
    bad = tmp_path / "bad.qvl"
    bad.write_bytes(b"x" * 100)
    done = run_module(bad)
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode() == f"qvl: {bad}: not a QVL document: 100 bytes, shorter than a document's header and signature\n"
    missing = run_module(tmp_path / "missing.qvl")
    assert missing.returncode == 1 and missing.stderr.decode().startswith(f"qvl: {tmp_path / 'missing.qvl'}: cannot open")
