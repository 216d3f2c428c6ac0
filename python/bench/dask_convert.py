"""qvl.dask.convert on a LocalCluster against the qvl tool over the same
folder and a plain Python loop, as ratios (the tool = 1.00x).

Writes COUNT documents (default 200) of a few layers each, then flattens
them all to PNG three ways, in one run: `qvl flatten DIR/*.qvl OUT/` (one
process), a Python loop over the same conversion in this process, and
qvl.dask.convert on a LocalCluster of WORKERS processes of one thread each
(default: the cores, at most 8), started before the clock and reused.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/dask_convert.py [COUNT [WORKERS]]
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import qvl
import qvl.dask
from qvl import _qvl
from qvl._document import module_path


def documents(folder, count):
    y, x = np.mgrid[0:480, 0:640]
    paths = []
    for i in range(count):
        base = np.stack([(x + i) % 256, (y * 2) % 256, (x + y) % 256], axis=-1).astype(np.uint8)
        spot = np.stack([(x[:200, :300] * 3) % 256] * 3, axis=-1).astype(np.uint8)
        mask = ((x[:200, :300] + y[:200, :300] + i) % 256).astype(np.uint8)
        path = os.path.join(folder, f"doc-{i:04d}.qvl")
        qvl.create(path, (640, 480), [qvl.LayerSpec(base), qvl.LayerSpec(spot, left=50 + i % 100, top=60,
                                                                          opacity=70, mask=mask)])
        paths.append(path)
    return paths


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else min(8, os.cpu_count() or 1)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    tool = os.environ.get("QVL_TOOL", os.path.join(root, "build", "qvl"))
    from dask import distributed

    with tempfile.TemporaryDirectory() as tmp:
        paths = documents(tmp, count)
        outs = {k: os.path.join(tmp, k) for k in ("cli", "loop", "dask")}
        for o in outs.values():
            os.mkdir(o)

        t = time.perf_counter()
        subprocess.run([tool, "flatten", *paths, outs["cli"] + "/"], check=True)
        cli = time.perf_counter() - t

        t = time.perf_counter()
        module = module_path()
        for p in paths:
            out = os.path.join(outs["loop"], os.path.basename(p)[:-4] + ".png")
            status, message, _ = _qvl.convert_file(module, os.fsencode(p), os.fsencode(out), "png")
            assert status == 0, message
        loop = time.perf_counter() - t

        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            client.submit(lambda: None).result()  # the workers up
            t = time.perf_counter()
            table = qvl.dask.convert(paths, outs["dask"], client=client)
            dask_time = time.perf_counter() - t
        assert (table["status"] == 0).all()
        for p in sorted(glob.glob(os.path.join(outs["cli"], "*.png"))):
            name = os.path.basename(p)
            same = open(p, "rb").read()
            assert same == open(os.path.join(outs["loop"], name), "rb").read() == \
                open(os.path.join(outs["dask"], name), "rb").read(), name

        print(f"{count} documents of 640 x 480, two layers, to PNG (the same bytes each way), "
              f"against `qvl flatten DIR/*.qvl OUT/` (1.00x):")
        print(f"  a Python loop, one process:          {loop / cli:5.2f}x")
        print(f"  qvl.dask.convert, {workers} worker processes: {dask_time / cli:5.2f}x")


if __name__ == "__main__":
    main()
