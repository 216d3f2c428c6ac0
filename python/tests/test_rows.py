"""Row ranges read only their rows; a Layer is an array other libraries take;
Documents and Layers pickle as what reopens them; layers by name."""

import pickle
import random

import numpy as np
import pytest

import qvl
from conftest import data_offset, gradient, mask_offset, put_le32, soft_mask


def long_runs(h: int, w: int) -> np.ndarray:
    """A mask of runs much longer than a row (255 and more), so that runs
    are cut at nearly every row's start, and a few literal stretches."""
    flat = np.zeros(h * w, np.uint8)
    at = 0
    for k in range(h * w):
        if at >= h * w:
            break
        n = 1 + (k * 97) % 700
        flat[at : at + n] = (k * 53) % 256
        at += n
    flat[w * 70 : w * 70 + 3 * w] = np.arange(3 * w) % 251  # literal bytes across row ends
    return flat.reshape(h, w)


@pytest.fixture(scope="module")
def tall(tmp_path_factory):
    """Layers taller than several index bands (64 rows): unmasked, a soft
    mask (short runs and literals) and a mask of long runs crossing rows; a
    gray layer with a mask."""
    path = tmp_path_factory.mktemp("tall") / "tall.qvl"
    h = 333
    qvl.create(path, (41, 300), [
        qvl.LayerSpec(gradient(h, 41, 3, 1), name="plain"),
        qvl.LayerSpec(gradient(h, 37, 3, 2), left=2, top=-20, mask=soft_mask(h, 37, 2), name="soft"),
        qvl.LayerSpec(gradient(h, 37, 3, 3), left=1, mask=long_runs(h, 37), name="long runs"),
        qvl.LayerSpec(gradient(h, 29, 1, 4), left=5, mask=long_runs(h, 29)[::-1].copy(), name="gray"),
    ])
    return path


def ranges(height: int, seed: int):
    r = random.Random(seed)
    picked = [(0, height), (0, 1), (height - 1, height), (64, 128), (63, 65), (height - 64, height), (5, 5)]
    picked += [tuple(sorted(r.sample(range(height + 1), 2))) for _ in range(40)]
    return picked


def test_row_ranges_are_the_rows_of_the_whole_layer(tall):
    with qvl.open(tall) as doc:
        for layer in doc:
            whole = {"numpy": layer.numpy(), "rgba": layer.rgba(), "mask": layer.mask()}
            for start, stop in ranges(layer.height, layer.index):
                for kind, expected in whole.items():
                    if expected is None:
                        continue
                    got = getattr(layer, kind)(rows=slice(start, stop))
                    assert got.flags.c_contiguous
                    np.testing.assert_array_equal(got, expected[start:stop], err_msg=f"{layer.name} {kind} {start}:{stop}")
            # Other spellings of a selection, steps and ends past the layer.
            np.testing.assert_array_equal(layer.numpy(rows=range(10, 200, 7)), whole["numpy"][10:200:7])
            np.testing.assert_array_equal(layer.numpy(rows=slice(-5, None)), whole["numpy"][-5:])
            np.testing.assert_array_equal(layer.numpy(rows=(300, 10**9)), whole["numpy"][300:])
            np.testing.assert_array_equal(layer.numpy(rows=slice(None, None, -50)), whole["numpy"][::-50])


def test_a_row_range_reads_about_its_own_rows(tmp_path):
    side = 1200
    path = tmp_path / "big.qvl"
    qvl.create(path, (side, side), [
        qvl.LayerSpec(gradient(side, side, 3, 1)),
        qvl.LayerSpec(gradient(side, side, 3, 2), mask=soft_mask(side, side, 2)),
    ])
    row = side * 3  # stored bytes of a row
    with qvl.open(path) as doc:
        reader = doc._reader
        for layer in doc:
            before = reader.bytes_read()
            whole = layer.numpy()
            whole_bytes = reader.bytes_read() - before
            layer.numpy(rows=(10, 20))  # builds a masked layer's index, once
            for start in (500, 700, 1100):
                before = reader.bytes_read()
                band = layer.numpy(rows=(start, start + 64))
                spent = reader.bytes_read() - before
                np.testing.assert_array_equal(band, whole[start : start + 64])
                # 64 rows (128 for a mask, which starts at its band's edge) and
                # their runs, and the headers: not the layer.
                assert spent < (64 if not layer.has_mask else 128) * (row + 2 * side) + 64 * 1024, (layer, start)
                assert spent < whole_bytes / 8


def test_damaged_runs_fail_a_range_as_they_fail_the_layer(tmp_path):
    path = tmp_path / "x.qvl"
    qvl.create(path, (40, 300), [qvl.LayerSpec(gradient(300, 40, 3, 1), mask=soft_mask(300, 40, 1))])
    data = path.read_bytes()
    cut = data[: len(data) - 500]  # the last stored rows' runs: the layer's top rows
    with qvl.open(cut) as doc:
        layer = doc.layers[0]
        with pytest.raises(qvl.DamagedDocument) as whole:
            layer.mask()
        with pytest.raises(qvl.DamagedDocument) as top:
            layer.mask(rows=(0, 64))
        assert str(top.value) == str(whole.value)
        good = qvl.open(path).layers[0].mask()
        np.testing.assert_array_equal(layer.mask(rows=(250, 300)), good[250:300])  # stored first: whole


def test_rows_shared_by_layers_read_the_same_in_ranges(tmp_path):
    # Layer 1's locator points at layer 0's pixel block, its mask stays its
    # own: the blocks overlap other layers', and ranges still read right.
    path = tmp_path / "x.qvl"
    mask = soft_mask(200, 30, 4)
    qvl.create(path, (30, 200), [qvl.LayerSpec(gradient(200, 30, 3, 1)),
                                 qvl.LayerSpec(gradient(200, 30, 3, 2), mask=mask)])
    data = bytearray(path.read_bytes())
    put_le32(data, 8 + 16, data_offset(data, 0))
    assert mask_offset(data, 1) != 0
    with qvl.open(bytes(data)) as doc:
        rgb = doc.layers[0].numpy()
        for start, stop in ((0, 200), (70, 140), (199, 200)):
            np.testing.assert_array_equal(doc.layers[1].numpy(rows=(start, stop)), rgb[start:stop])
            np.testing.assert_array_equal(doc.layers[1].mask(rows=(start, stop)), mask[start:stop])


def test_a_layer_is_an_array(tall):
    with qvl.open(tall) as doc:
        soft, gray = doc["soft"], doc["gray"]
        whole = soft.numpy()
        assert (soft.shape, soft.dtype, soft.ndim, len(soft)) == (whole.shape, np.uint8, 3, 333)
        assert gray.shape == (333, 29) and gray.ndim == 2
        np.testing.assert_array_equal(np.asarray(soft), whole)
        assert np.asarray(soft, dtype=np.float32).dtype == np.float32
        for key in (slice(3, 7), 5, -1, (slice(2, 90), slice(1, 4)), (slice(None), 3, 1), (Ellipsis, 0),
                    (100, slice(None, None, 2)), ()):
            np.testing.assert_array_equal(soft[key], whole[key], err_msg=repr(key))
        with pytest.raises(IndexError):
            soft[333]
        with pytest.raises(TypeError):
            soft["a"]

        da = pytest.importorskip("dask.array")
        lazy = da.from_array(soft, chunks=(64, -1, -1))
        assert lazy.chunks[0] == (64, 64, 64, 64, 64, 13)
        np.testing.assert_array_equal(lazy.compute(scheduler="threads"), whole)


def test_layers_by_name_and_iteration(sample):
    with qvl.open(sample) as doc:
        assert [layer.index for layer in doc] == list(range(len(doc)))
        assert doc["Sun"] is doc.layer("Sun") is doc.layers[1] and doc[-1] is doc.layers[-1]
        assert doc[1:3] == doc.layers[1:3]
        with pytest.raises(KeyError, match="no layer is named 'Moon'; its layers are 0 'Sky', 1 'Sun'"):
            doc["Moon"]


def test_documents_and_layers_pickle_as_what_reopens_them(tall, tmp_path, monkeypatch):
    data = tall.read_bytes()
    monkeypatch.chdir(tmp_path)
    for source in (tall, data):
        with qvl.open(source, max_memory="64M", max_pixels=10**6) as doc:
            expected = doc.layers[2].mask()
            blob = pickle.dumps(doc)
            # A path pickles as the path; bytes as the bytes.
            assert (len(blob) < 1000) == (source is tall)
            back = pickle.loads(blob)
            assert (back.name, back.size, [l.name for l in back]) == (doc.name, doc.size, [l.name for l in doc])
            assert (back._reader.max_memory, back._reader.max_pixels) == (64 << 20, 10**6)
            np.testing.assert_array_equal(back.layers[2].mask(), expected)
            layer = pickle.loads(pickle.dumps(doc.layers[2]))
            assert layer.index == 2 and layer.name == "long runs"
            np.testing.assert_array_equal(layer.mask(rows=(100, 170)), expected[100:170])
            # Two layers of one document in one pickle share one document.
            a, b = pickle.loads(pickle.dumps([doc.layers[0], doc.layers[1]]))
            assert a.document is b.document
    closed = qvl.open(tall)
    closed.close()
    with pytest.raises(ValueError, match="closed"):
        pickle.dumps(closed)


def test_composite_rows_are_the_rows_of_the_whole_picture(tall, made, sample):
    path, _ = made("off-canvas")
    for source, options in ((tall, {}), (tall, {"background": "#204060", "layers": [1, 3]}), (path, {}),
                            (sample, {"background": (255, 255, 255)})):
        with qvl.open(source) as doc:
            whole = doc.composite(**options)
            reader = doc._reader
            for start, stop in ranges(doc.height, 7)[:20]:
                before = reader.bytes_read()
                got = doc.composite(rows=slice(start, stop), **options)
                np.testing.assert_array_equal(got, whole[start:stop], err_msg=f"{source} {options} {start}:{stop}")
            np.testing.assert_array_equal(doc.composite(rows=range(3, doc.height, 11), **options), whole[3::11])
    # A band reads about its own rows, not the layers'.
    with qvl.open(tall) as doc:
        doc.composite(rows=(0, 1))  # the masks' indexes
        before = doc._reader.bytes_read()
        doc.composite(rows=(150, 160))
        spent = doc._reader.bytes_read() - before
        before = doc._reader.bytes_read()
        doc.composite()
        assert spent < (doc._reader.bytes_read() - before) / 3
