"""Every kind of failure as its Python exception, with the host's message."""

import _thread
import errno
import os
import threading
import time

import numpy as np
import pytest

import qvl
from conftest import HEAD_BYTES, LAYER_COUNT, LOCATORS, data_offset, mask_offset, put_le32


def junk(n: int) -> bytes:
    return bytes((i * 131 + (i >> 7)) & 255 for i in range(n))


def damaged(good: bytes, stack: bytes):
    """(name, bytes, raised when, exception, message) for copies of good
    documents damaged one way each: `good` has three layers of 60 x 50,
    layers 1 and 2 masked; `stack` one such layer and five of one pixel.
    `when` is "open", "read" (layer 0's arrays), "verify" or "composite"."""
    cases = []
    cases.append(("short", good[:4000], "open", qvl.NotAQvlDocument, "shorter than a document's header"))
    cases.append(("junk", junk(20000), "open", qvl.NotAQvlDocument, "not a QVL document"))
    signature = bytearray(good)
    signature[HEAD_BYTES - 30] ^= 0x20
    cases.append(("signature", bytes(signature), "open", qvl.NotAQvlDocument,
                  "the bytes behind its header are not the QVL signature"))
    forty = bytearray(good)
    put_le32(forty, LAYER_COUNT, 40)
    cases.append(("forty layers", bytes(forty), "open", qvl.NotAQvlDocument, "it claims 40 layers, outside 0 to 32"))
    tall = bytearray(good)
    put_le32(tall, data_offset(good, 0) + 8, 5000)  # biHeight: rows the file does not hold
    cases.append(("rows past the end", bytes(tall), "read", qvl.DamagedDocument,
                  "layer 0: its 60x5000 pixels need"))
    mask_cut = good[: mask_offset(good, 1) + 12]
    cases.append(("mask header cut", mask_cut, "open", qvl.DamagedDocument,
                  "layer 1: its mask header at byte"))
    wide_mask = bytearray(good)
    put_le32(wide_mask, mask_offset(good, 1) + 6 + 4, 99)
    cases.append(("mask wider than its layer", bytes(wide_mask), "open", qvl.DamagedDocument,
                  "layer 1: the mask header says 99x50, the pixels are 60x50"))
    runs_cut = good[: len(good) - 40]  # inside layer 2's run stream, the last block
    cases.append(("mask runs cut", runs_cut, "verify", qvl.DamagedDocument,
                  "layer 2: its mask's run stream ends early"))
    shared = bytearray(stack)
    for i in range(1, 6):  # every layer reads layer 0's rows: a small file decoding to much more
        put_le32(shared, LOCATORS + 16 * i, data_offset(stack, 0))
    cases.append(("blocks shared", bytes(shared), "composite", qvl.LimitExceeded, "more than the file's"))
    return cases


def written(tmp_path, layers):
    path = tmp_path / "good.qvl"
    qvl.create(path, (60, 50), layers)
    return path.read_bytes()


IMAGE = np.arange(60 * 50 * 3, dtype=np.uint32).astype(np.uint8).reshape(50, 60, 3)
MASK = np.tile(np.arange(60, dtype=np.uint8) * 4, (50, 1))


def three_layers(tmp_path):
    return written(tmp_path, [qvl.LayerSpec(IMAGE), qvl.LayerSpec(IMAGE, mask=MASK),
                              qvl.LayerSpec(IMAGE, mask=MASK)])


def stack(tmp_path):
    return written(tmp_path, [qvl.LayerSpec(IMAGE)] + [qvl.LayerSpec(IMAGE[:1, :1])] * 5)


CASES = ["short", "junk", "signature", "forty layers", "rows past the end", "mask header cut",
         "mask wider than its layer", "mask runs cut", "blocks shared"]


@pytest.mark.parametrize("case", CASES)
def test_damaged_documents(tmp_path, case):
    cases = {c[0]: c[1:] for c in damaged(three_layers(tmp_path), stack(tmp_path))}
    data, when, error, message = cases[case]
    path = tmp_path / "damaged.qvl"
    path.write_bytes(data)

    def attempt():
        with qvl.open(path) as doc:
            if when == "read":
                doc.layers[0].numpy()
            elif when == "verify":
                doc.verify()
            elif when == "composite":
                doc.composite()

    with pytest.raises(error) as raised:
        attempt()
    text = str(raised.value)
    assert message in text
    assert text.startswith(str(path) + ": ") and "\n" not in text
    assert isinstance(raised.value, qvl.QvlError) and isinstance(raised.value, ValueError)
    assert isinstance(raised.value, OSError) and raised.value.errno is None

    # Bytes in memory fail the same way, named as such.
    if when == "open":
        with pytest.raises(error, match="^<bytes>: "):
            qvl.open(data)


def test_layers_before_damaged_mask_runs_still_read(tmp_path):
    good = three_layers(tmp_path)
    with qvl.open(good[: len(good) - 40]) as doc:
        np.testing.assert_array_equal(doc.layers[0].numpy(), IMAGE)
        np.testing.assert_array_equal(doc.layers[1].mask(), MASK)
        with pytest.raises(qvl.DamagedDocument, match="layer 2: its mask's run stream ends early"):
            doc.layers[2].mask()


@pytest.mark.parametrize("where,limit,message", [
    ("open", {"max_memory": 1000}, "more than the memory limit"),
    ("env", "1K", "more than the memory limit"),
    ("call", {"max_memory": "1K"}, "max_memory= or QVL_MAX_MEMORY"),
])
def test_the_memory_limit_applies(sample, monkeypatch, where, limit, message):
    if where == "env":
        monkeypatch.setenv("QVL_MAX_MEMORY", limit)
    with qvl.open(sample, **(limit if where == "open" else {})) as doc:
        with pytest.raises(qvl.LimitExceeded, match=message):
            doc.layers[0].numpy(**(limit if where == "call" else {}))
        assert doc.layers[0].numpy(max_memory="none").shape == (200, 320, 3)


def test_a_bad_limit_in_the_environment_is_a_value_error(sample, monkeypatch):
    monkeypatch.setenv("QVL_MAX_PIXELS", "many")
    with pytest.raises(ValueError, match="QVL_MAX_PIXELS"):
        qvl.open(sample)


def test_files_that_cannot_be_read_are_os_errors(tmp_path):
    missing = tmp_path / "missing.qvl"
    with pytest.raises(FileNotFoundError) as raised:
        qvl.open(missing)
    assert raised.value.errno == errno.ENOENT and str(missing) in str(raised.value)
    assert not isinstance(raised.value, qvl.QvlError)

    with pytest.raises(IsADirectoryError) as raised:
        qvl.open(tmp_path)
    assert raised.value.errno == errno.EISDIR

    if os.geteuid() != 0:  # root reads everything
        locked = tmp_path / "locked.qvl"
        locked.write_bytes(b"x" * 20000)
        locked.chmod(0)
        with pytest.raises(PermissionError):
            qvl.open(locked)


def test_outputs_that_cannot_be_written_are_os_errors(tmp_path):
    layer = qvl.LayerSpec(np.zeros((2, 2, 3), np.uint8))
    with pytest.raises(FileNotFoundError) as raised:
        qvl.create(tmp_path / "no" / "such" / "x.qvl", (2, 2), [layer])
    assert raised.value.errno == errno.ENOENT
    with pytest.raises(OSError):
        qvl.create(tmp_path, (2, 2), [layer])


def test_usage_errors_are_value_errors(sample):
    with qvl.open(sample) as doc:
        with pytest.raises(ValueError, match="no layer 9"):
            doc._reader.read_layer(9, qvl._qvl.ArrayKind.COLOR)
    with pytest.raises(TypeError):
        qvl.open(12345)


def test_check_names_the_rule_the_document_breaks(tmp_path, sample):
    with qvl.open(sample) as doc:
        assert doc.check() == []
    good = three_layers(tmp_path)
    # Runs cut short: the document opens; the rule is found when the rows are read.
    with qvl.open(good[: len(good) - 40]) as doc:
        problems = doc.check()
    assert [(p.layer, p.reason) for p in problems] == [(2, "runs-end-early")]
    assert problems[0].rule == "the mask's run stream ends early"
    assert "ends early, at byte" in problems[0].text


def test_check_costs_what_the_file_holds(tmp_path):
    # Layers 0 and 1 made 0 pixels wide and 2^31 - 1 rows tall (layer 1's
    # mask too): rows of no bytes that no reader decodes. check() once read
    # each of them, for minutes, and ended in a ValueError.
    tall = bytearray(three_layers(tmp_path))
    for layer in (0, 1):
        put_le32(tall, data_offset(tall, layer) + 4, 0)
        put_le32(tall, data_offset(tall, layer) + 8, 2**31 - 1)
    put_le32(tall, mask_offset(tall, 1) + 6 + 4, 0)
    put_le32(tall, mask_offset(tall, 1) + 6 + 8, 2**31 - 1)
    with qvl.open(bytes(tall)) as doc:
        assert doc.check() == []


def test_ctrl_c_stops_check(tmp_path):
    # One gray layer of 32 MiB: 32 bands of rows, between which the check
    # runs Python's signal handlers; an interrupt ends it within a band or
    # two, not after every row has been read. The interrupt comes from
    # another thread, which a loaded machine may run only after the check
    # has ended: then the interrupt arrives afterwards and the try is made
    # again, up to five times.
    path = tmp_path / "big.qvl"
    qvl.create(path, (8192, 4096), [np.zeros((4096, 8192), np.uint8)], depth=8)
    size = os.path.getsize(path)
    read = []
    for _ in range(5):
        started = threading.Event()

        def interrupt():
            started.wait()
            _thread.interrupt_main()  # as SIGINT would

        helper = threading.Thread(target=interrupt)
        with qvl.open(path) as doc:
            helper.start()
            try:
                started.set()
                doc.check()
                helper.join()
                time.sleep(1)  # the late interrupt is raised here
            except KeyboardInterrupt:
                helper.join()
                read.append(doc._reader.bytes_read())
                if read[-1] < size // 2:
                    return
    pytest.fail(f"the check read {read} bytes of {size} before an interrupt stopped it")
