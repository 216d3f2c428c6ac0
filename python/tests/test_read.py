"""Layers as arrays: against the module's planes, the qvl tool's export, and
the arrays a document was made from."""

import io
import sys
import threading

import numpy as np
import pytest

import qvl
from conftest import data_offset, gradient, png_array, put_le32, run_tool, writer_documents


def planes_of(doc, layer):
    """The host library's planes of a layer (readLayer), as arrays."""
    raw = np.frombuffer(doc._reader.module_planes(layer.index), dtype=np.uint8)
    planes = raw.reshape(layer._info["plane_count"], layer.height, layer.width)
    color = planes[: layer.color_planes]
    color = np.moveaxis(color, 0, -1) if layer.color_planes == 3 else color[0]
    return color, planes[-1] if layer.has_mask else None


def test_sample_layers_match_the_module_planes_and_the_tool_export(sample, tool, tmp_path):
    with qvl.open(sample) as doc:
        assert (doc.width, doc.height, doc.depth, len(doc.layers)) == (320, 200, 24, 5)
        for layer in doc.layers:
            color, mask = planes_of(doc, layer)
            array = layer.numpy()
            assert array.dtype == np.uint8 and array.flags.c_contiguous
            assert array.shape == ((layer.height, layer.width, 3) if layer.color_planes == 3
                                   else (layer.height, layer.width))
            np.testing.assert_array_equal(array, color)
            if mask is None:
                assert layer.mask() is None
            else:
                np.testing.assert_array_equal(layer.mask(), mask)

            # The tool's PNG: RGB or gray, the mask as alpha.
            exported = tmp_path / f"{layer.index}.png"
            run_tool(tool, "export", sample, "--layer", layer.index, exported)
            png = png_array(exported)
            channels = layer.color_planes
            if png.ndim == 2:
                png = png[:, :, None]
            np.testing.assert_array_equal(png[:, :, :channels].squeeze(), array)
            if layer.has_mask:
                np.testing.assert_array_equal(png[:, :, channels], layer.mask())


def test_sample_layer_descriptions(sample):
    with qvl.open(sample) as doc:
        kite = doc.layers[4]
        assert (kite.name, kite.left, kite.top, kite.right, kite.bottom) == ("Kite «red»", 286, -14, 346, 46)
        assert (kite.opacity, kite.opacity_percent, kite.property) == (217, 85, 0x00010002)
        assert kite.has_mask and kite.bit_count == 24 and kite.shown
        mist = doc.layers[3]
        assert (mist.bit_count, mist.color_planes, mist.opacity_percent) == (8, 1, 60)


@pytest.mark.parametrize("name", [d[0] for d in writer_documents()])
def test_writer_documents_read_back_as_made(made, name):
    path, plans = made(name)
    with qvl.open(path) as doc:
        assert len(doc.layers) == len(plans)
        for layer, plan in zip(doc.layers, plans):
            h, w = plan.array.shape[:2]
            assert (layer.left, layer.top, layer.width, layer.height) == (plan.left, plan.top, w, h)
            assert (layer.name, layer.opacity_percent, layer.property) == (plan.name, plan.opacity, plan.property)
            assert layer.opacity == (plan.opacity * 255 + 50) // 100
            assert layer.bit_count == (24 if plan.array.ndim == 3 else 8)
            np.testing.assert_array_equal(layer.numpy(), plan.array)
            if plan.mask is None:
                assert not layer.has_mask and layer.mask() is None
            else:
                np.testing.assert_array_equal(layer.mask(), plan.mask)

            rgba = layer.rgba()
            assert rgba.shape == (h, w, 4)
            color = plan.array if plan.array.ndim == 3 else np.repeat(plan.array[:, :, None], 3, axis=2)
            np.testing.assert_array_equal(rgba[:, :, :3], color)
            np.testing.assert_array_equal(rgba[:, :, 3], 255 if plan.mask is None else plan.mask)


def test_every_kind_of_source_reads_the_same(made):
    path, plans = made("rgb-masks")
    data = path.read_bytes()
    sources = [str(path), path, data, bytearray(data), memoryview(data), io.BytesIO(data)]
    with open(path, "rb") as f:
        sources.append(f)
        for source in sources:
            with qvl.open(source) as doc:
                np.testing.assert_array_equal(doc.layers[1].numpy(), plans[1].array)
                np.testing.assert_array_equal(doc.layers[1].mask(), plans[1].mask)
    with qvl.open(io.BytesIO(data)) as doc:
        assert doc.name == "<file>"


def _bytes_read():
    with open("/proc/self/io") as f:
        return int(dict(line.split(":") for line in f)["rchar"])


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/io")
def test_a_file_object_of_a_file_is_read_in_place_once(tmp_path):
    # A file object at the start of a regular file is read through its
    # descriptor, as a path is: once, where gathering a document of more
    # than 16 MiB read it, wrote it to a temporary file and read it again;
    # one read from elsewhere is gathered from where it stands.
    path = tmp_path / "large.qvl"
    qvl.create(path, (2600, 2300), [qvl.LayerSpec(gradient(2300, 2600, 3, 1), name="base"),
                                    qvl.LayerSpec(gradient(500, 700, 3, 2), left=100, top=50, opacity=70)])
    size = path.stat().st_size
    assert size > 16 << 20
    with qvl.open(path) as doc:
        expected = doc.composite(size=(64, 48))
    with open(path, "rb") as f:
        before = _bytes_read()
        with qvl.open(f) as doc:
            np.testing.assert_array_equal(doc.composite(size=(64, 48)), expected)
        assert _bytes_read() - before < size * 1.1
        assert f.tell() == size  # left at its end, as reading it through leaves it
    behind = tmp_path / "behind.qvl"
    behind.write_bytes(b"x" * 100 + path.read_bytes())
    with open(behind, "rb") as f:
        f.seek(100)
        with qvl.open(f) as doc:
            np.testing.assert_array_equal(doc.composite(size=(64, 48)), expected)


def test_a_closed_document_cannot_be_read(made):
    path, _ = made("gray")
    with qvl.open(path) as doc:
        layer = doc.layers[0]
    assert doc.closed
    with pytest.raises(ValueError, match="closed"):
        layer.numpy()
    with pytest.raises(ValueError, match="closed"):
        doc.composite()


def test_layers_read_in_any_order_and_again(made):
    path, plans = made("off-canvas")
    with qvl.open(path) as doc:
        for i in (3, 0, 2, 2, 1, 0):
            np.testing.assert_array_equal(doc.layers[i].numpy(), plans[i].array)


def ran_beside(work) -> bool:
    """Whether the calling thread ran while another thread was inside work():
    with a switch interval far longer than the work, it can only if the
    work lets go of the GIL."""
    started = threading.Event()

    def worker_body():
        started.set()
        work()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        worker = threading.Thread(target=worker_body)
        worker.start()
        started.wait()
        ran = 0
        while worker.is_alive():
            ran += 1
            worker.join(0.001)
    finally:
        sys.setswitchinterval(interval)
    return ran > 0


def test_reading_and_compositing_release_the_gil(tmp_path):
    path = tmp_path / "big.qvl"
    qvl.create(path, (2000, 2000), [qvl.LayerSpec(gradient(2000, 2000, 3, 1))])
    with qvl.open(path) as doc:
        # A few tries: on a loaded machine the other thread may not be
        # scheduled in time once; holding the GIL fails every try.
        assert any(ran_beside(lambda: doc.layers[0].numpy()) for _ in range(5))
        assert any(ran_beside(lambda: doc.composite()) for _ in range(5))


def test_an_empty_layer_gives_empty_arrays(tmp_path):
    path = tmp_path / "empty.qvl"
    base = gradient(6, 8, 3, 1)
    qvl.create(path, (8, 6), [qvl.LayerSpec(base), qvl.LayerSpec(gradient(3, 4, 3, 2), left=1, top=1)])
    data = bytearray(path.read_bytes())
    put_le32(data, data_offset(data, 1) + 4, 0)  # biWidth 0: a layer of no pixels
    with qvl.open(bytes(data)) as doc:
        empty = doc.layers[1]
        assert (empty.width, empty.height, empty.shown) == (0, 3, True)
        assert empty.numpy().shape == (3, 0, 3) and empty.rgba().shape == (3, 0, 4)
        np.testing.assert_array_equal(doc.composite()[:, :, :3], base)


# (percent stored, the module's 0..255-scale value, what is shown)
@pytest.mark.parametrize("percent,stored,shown", [
    (101, 258, 255), (1000, 2550, 255), (2**31 - 1, 2**31 - 1, 255), (-1, -2, 0), (-(2**31), -(2**31), 0),
])
def test_an_opacity_stored_outside_0_to_100_is_shown_clamped(tmp_path, tool, percent, stored, shown):
    path = tmp_path / "opacity.qvl"
    base, top = gradient(6, 8, 3, 1), gradient(4, 5, 3, 2)
    qvl.create(path, (8, 6), [qvl.LayerSpec(base), qvl.LayerSpec(top, left=1, top=1, opacity=50)])
    data = bytearray(path.read_bytes())
    put_le32(data, 536 + 296 + 288, percent)  # layer 1's opacityPercent
    path.write_bytes(bytes(data))
    with qvl.open(path) as doc:
        layer = doc.layers[1]
        assert (layer.opacity, layer.opacity_percent) == (shown, 100 * shown // 255)
        assert layer.stored_opacity == stored
        assert f"opacity {shown}>" in repr(layer)
        expected = base.copy()
        if shown:
            expected[1:5, 1:6] = top
        np.testing.assert_array_equal(doc.composite()[:, :, :3], expected)
        problems = doc.check()
        assert problems == []
        assert problems.notes == [(1, f"its opacity is stored as {percent} %, outside 0 to 100; "
                                      f"it is shown and composited as {100 * shown // 255} %")]
    from PIL import Image
    with Image.open(path) as im:
        im.seek(2)
        assert im.info["opacity"] == shown
    assert f"note: its opacity is stored as {percent} %" in run_tool(tool, "check", path).stdout.decode()
