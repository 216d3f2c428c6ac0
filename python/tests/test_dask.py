"""qvl.dask on a real dask.distributed LocalCluster of worker processes on
127.0.0.1: layers as dask arrays of row bands, a chunk's cost measured in
the worker, pickles crossing processes, and convert() against qvl flatten."""

import os
import subprocess
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
import cloudpickle  # noqa: E402

import qvl  # noqa: E402
import qvl.dask  # noqa: E402
from conftest import gradient, soft_mask, writer_documents  # noqa: E402

# The helpers below run in the workers, which cannot import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.qvl"
    side = 1000
    qvl.create(path, (side, side), [
        qvl.LayerSpec(gradient(side, side, 3, 1), name="plain"),
        qvl.LayerSpec(gradient(side, side - 7, 3, 2), left=3, mask=soft_mask(side, side - 7, 2), name="masked"),
    ])
    return path


def test_a_layer_as_a_dask_array_of_row_bands(client, big):
    with qvl.open(big) as doc:
        for which in ("plain", 1):
            layer = doc[which]
            for kind in ("numpy", "mask", "rgba") if layer.has_mask else ("numpy", "rgba"):
                lazy = qvl.dask.layer(big, which, kind=kind, chunks=64)
                assert lazy.chunks[0] == (64,) * 15 + (40,)
                # The graph holds the path and the options, not the pixels.
                assert len(cloudpickle.dumps(dict(lazy.__dask_graph__()))) < 20000
                expected = getattr(layer, kind)()
                assert lazy.shape == expected.shape and lazy.dtype == np.uint8
                np.testing.assert_array_equal(client.compute(lazy).result(), expected)
                np.testing.assert_array_equal(client.compute(lazy[130:260:3, 5:50]).result(),
                                              expected[130:260:3, 5:50])
        flat = qvl.dask.composite(big, background="#FFFFFF", chunks=400)
        np.testing.assert_array_equal(client.compute(flat).result(), doc.composite(background="#FFFFFF"))


def rchar() -> int:
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def chunk_cost(path, which, block):
    """In a worker: bytes this process read while one chunk was computed."""
    import qvl.dask as qd

    lazy = qd.layer(path, which, chunks=64)
    qd._document(str(path), (None, None))[which].numpy(rows=(0, 1))  # the document open, its index made
    before = rchar()
    lazy.blocks[block].compute(scheduler="sync")
    return rchar() - before


def test_one_chunk_reads_about_one_chunks_bytes_in_the_worker(client, big):
    row = 1000 * 3
    for which, block in (("plain", 9), ("masked", 7)):
        spent = client.submit(chunk_cost, str(big), which, block, pure=False).result()
        # 64 stored rows (a masked layer: up to a band of 64 more, and their
        # runs), the file streams' read-ahead and what the worker itself
        # reads meanwhile: not the layer (1000 rows).
        assert spent < 2 * 64 * (row + 1000) + (256 << 10), (which, spent)
        assert spent < 1000 * (row + 1000) / 4, (which, spent)


def test_documents_and_layers_cross_processes_as_pickles(client, big, made):
    with qvl.open(big) as doc:
        expected = doc.layers[1].mask()[500:600].sum()
        got = client.submit(lambda layer: int(layer.mask(rows=(500, 600)).sum()), doc.layers[1]).result()
        assert got == expected
    path, _ = made("gray")
    in_memory = qvl.open(path.read_bytes(), max_pixels=12345)
    assert client.submit(lambda d: (d.name, d._reader.max_pixels, d.composite().tobytes()), in_memory).result() == (
        "<bytes>", 12345, in_memory.composite().tobytes())


def documents(folder):
    """200 documents: writer-made ones of several kinds, some damaged, some
    over the pixel limit given, some not documents, some missing."""
    made = []
    kinds = writer_documents()
    for i in range(190):
        name, canvas, depth, layers = kinds[i % len(kinds)]
        path = folder / f"{i:03d}-{name}.qvl"
        qvl.create(path, canvas, layers, depth=depth)
        made.append(path)
    for i in range(3):  # over the limit the test gives: 4000 x 1000 canvases
        path = folder / f"wide-{i}.qvl"
        qvl.create(path, (4000, 1000), [qvl.LayerSpec(gradient(10, 10, 3, i), left=i * 100)])
        made.append(path)
    good = made[1].read_bytes()
    cut = folder / "cut.qvl"
    cut.write_bytes(good[: len(good) - 40])  # runs end early: damaged
    header = folder / "header.qvl"
    header.write_bytes(good[:9000])  # shorter than a header: not a document
    junk = folder / "junk.qvl"
    junk.write_bytes(b"\x89PNG not at all" * 1000)
    rows = bytearray(good)
    rows[10038 + 8 : 10038 + 12] = (5000).to_bytes(4, "little")  # layer 0's height: rows past the end
    tall = folder / "tall.qvl"
    tall.write_bytes(bytes(rows))
    made += [cut, header, junk, tall]
    for i in range(3):
        made.append(folder / f"missing-{i}.qvl")
    return made


@pytest.mark.parametrize("options", [{}, {"size": (24, 24), "background": "#80808080"}])
def test_convert_matches_qvl_flatten_document_by_document(client, tool, tmp_path, options):
    folder = tmp_path / "in"
    folder.mkdir()
    paths = documents(folder)
    assert len(paths) == 200
    table = qvl.dask.convert(paths, tmp_path / "out", client=client, max_pixels=2_000_000, **options)
    assert list(table.columns) == ["path", "status", "message", "output", "seconds", "peak_memory"]
    assert list(table["path"]) == [str(p) for p in paths]
    cli_options = []
    if "size" in options:
        cli_options += ["--size", "%dx%d" % options["size"]]
    if "background" in options:
        cli_options += ["--background", options["background"]]
    env = dict(os.environ, QVL_MAX_PIXELS="2000000")
    env.pop("QVL_MODULE", None)
    statuses = set()
    for row in table.itertuples():
        reference = tmp_path / "cli.png"
        done = subprocess.run([str(tool), "flatten", row.path, str(reference), *cli_options, "--force"],
                              capture_output=True, env=env)
        assert row.status == done.returncode, (row.path, row.message, done.stderr)
        statuses.add(row.status)
        if row.status == 0:
            assert row.output == str(tmp_path / "out" / (os.path.basename(row.path)[:-4] + ".png"))
            assert open(row.output, "rb").read() == reference.read_bytes(), row.path
            assert row.message == "" and row.peak_memory > 0
        else:
            assert row.output is None
            expected = done.stderr.decode().strip().removeprefix("qvl: ").removeprefix("flatten: ")
            if row.status == 5:  # the hint names the Python spelling of the limit
                row_message, expected = row.message.rsplit(" (", 1)[0], expected.rsplit(" (", 1)[0]
                assert row_message == expected
            else:
                assert row.message == expected
    # A preview is not full-size work: the pixel limit does not refuse it.
    assert statuses == {0, 1, 3, 4} | (set() if "size" in options else {5})


def test_python_m_qvl_convert_runs_on_a_scheduler(client, tmp_path, made):
    path, _ = made("gray")
    address = client.scheduler.address
    done = subprocess.run([sys.executable, "-m", "qvl", "convert", str(path), str(tmp_path / "out"),
                           "--size", "10x10", "--dask", address], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "gray.png").is_file()
    assert done.stdout.startswith("0 ") and done.stdout.rstrip().endswith("gray.qvl")


def test_import_qvl_never_imports_dask():
    done = subprocess.run([sys.executable, "-c", "import sys, qvl, PIL.Image; print(sorted(m for m in sys.modules "
                           "if m.split('.')[0] in ('dask', 'distributed', 'pandas')))"],
                          capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_convert_to_a_layered_format(client, tool, tmp_path, made):
    # ORA through the format's writer: an archive Python's zipfile and Pillow
    # read, its merged image the picture qvl flatten makes.
    import io
    import zipfile

    from PIL import Image

    path, plans = made("rgb-masks")
    table = qvl.dask.convert([path], tmp_path / "out", to="ora", client=client)
    assert list(table["status"]) == [0], table["message"][0]
    with zipfile.ZipFile(table["output"][0]) as ora:
        assert ora.read("mimetype") == b"image/openraster"
        assert len([n for n in ora.namelist() if n.startswith("data/")]) == len(plans)
        merged = np.asarray(Image.open(io.BytesIO(ora.read("mergedimage.png"))).convert("RGBA"))
    reference = tmp_path / "flat.png"
    subprocess.run([str(tool), "flatten", str(path), str(reference), "--alpha"], check=True)
    np.testing.assert_array_equal(merged, np.asarray(Image.open(reference)))
    with pytest.raises(ValueError, match="keeps the layers"):
        qvl.dask.convert([path], tmp_path / "out", to="ora", size=(10, 10), client=client)

    # PSD as Document.save writes it, which psd-tools reads.
    psd_tools = pytest.importorskip("psd_tools")
    table = qvl.dask.convert([path], tmp_path / "psd", to="psd", client=client)
    assert list(table["status"]) == [0], table["message"][0]
    saved = tmp_path / "saved.psd"
    qvl.open(path).save(saved)
    assert open(table["output"][0], "rb").read() == saved.read_bytes()
    assert [layer.name for layer in psd_tools.PSDImage.open(saved)] == [plan.name for plan in plans]
