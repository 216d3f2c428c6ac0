"""python3 -m qvl FILE against qvl show FILE."""

import os
import subprocess
import sys

import numpy as np

import qvl
from conftest import run_tool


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
    for doc in (sample, odd, empty):
        mine = run_module(doc)
        assert mine.returncode == 0, mine.stderr
        assert mine.stdout == run_tool(tool, "show", doc).stdout


def test_a_bad_document_is_one_line_and_status_1(tmp_path):
    bad = tmp_path / "bad.qvl"
    bad.write_bytes(b"x" * 100)
    done = run_module(bad)
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode() == f"qvl: {bad}: not a QVL document: 100 bytes, shorter than a document's header and signature\n"
    missing = run_module(tmp_path / "missing.qvl")
    assert missing.returncode == 1 and missing.stderr.decode().startswith(f"qvl: {tmp_path / 'missing.qvl'}: cannot open")
