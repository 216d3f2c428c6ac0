"""What reading costs, measured in a child process that does only that: one
layer of a large document peaks at about that layer's array, the composite
at about the canvas, never at the document."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qvl

SIDE = 3000  # layers of 3000 x 3000: 27 MB of RGB each

CHILD = textwrap.dedent("""
    import json, sys, tracemalloc
    import qvl

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    path, what = sys.argv[1], sys.argv[2]
    doc = qvl.open(path)
    if what == "composite":
        read = doc.composite
    elif what.startswith("asarray"):  # the array protocol: numpy() and no copy of it
        import numpy
        read = lambda: numpy.asarray(doc.layers[int(what[-1])])
    else:
        read = getattr(doc.layers[int(what[-1])], what[:-1])
    # The peak from here on is at most VmHWM after the read less VmRSS
    # before it (more, if the start-up peaked higher than this).
    before = status("VmRSS")
    array = read()
    grown = status("VmHWM") - before
    size = array.nbytes
    del array
    tracemalloc.start()
    read()
    traced = tracemalloc.get_traced_memory()[1]
    print(json.dumps({"grown": grown, "traced": traced, "array": size}))
""")


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.qvl"
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    rgb = np.stack([x % 256, y % 256, (x + y) % 256], axis=-1).astype(np.uint8)
    mask = ((x // 7 + y // 5) % 256).astype(np.uint8)
    layers = [qvl.LayerSpec(rgb, left=i * 10, top=i * 5, mask=mask if i == 2 else None) for i in range(4)]
    qvl.create(path, (SIDE, SIDE), layers)
    with qvl.open(path) as doc:
        decoded = sum(l.width * l.height * (l.color_planes + l.has_mask) for l in doc.layers)
    return path, decoded


@pytest.mark.parametrize("what", ["numpy1", "rgba2", "mask2", "asarray2", "composite"])
def test_peak_memory_is_the_array_not_the_document(large, what):
    path, decoded = large
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), what], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    m = json.loads(done.stdout)
    grown, traced = m["grown"] / m["array"], m["traced"] / m["array"]
    print(f"{what}: peak resident growth {grown:.3f} x the array, traced {traced:.3f} x, "
          f"array {m['array'] / decoded:.3f} x the decoded document")
    # The array itself, and a few rows beside it (the composite's bands of
    # rows in flight on every thread: a few MiB, whatever the document).
    assert 0.9 < grown and m["grown"] < 1.05 * m["array"] + (12 << 20)
    assert 1.0 <= traced < 1.02
    assert m["grown"] < 0.4 * decoded or what == "composite"
