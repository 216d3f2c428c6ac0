"""A 64-row read of a large layer against the whole layer's read, as ratios.

Writes a document of two SIDE x SIDE layers (default 8000), one without a
mask and one with a soft mask, then for each reads the whole layer and
64-row bands at several places, in one process, and prints time and bytes
read from the file as ratios to the whole layer (1.00x). The masked layer's
first band also walks its run stream once (the band index), shown apart.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/rows.py [SIDE]
"""

import os
import sys
import tempfile
import time

import numpy as np

import qvl


def best(read, times=3):
    out = None
    for _ in range(times):
        t = time.perf_counter()
        read()
        elapsed = time.perf_counter() - t
        out = elapsed if out is None else min(out, elapsed)
    return out


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.qvl")
        y, x = np.mgrid[0:side, 0:side]
        rgb = np.stack([x % 256, y % 256, (x + y) % 256], axis=-1).astype(np.uint8)
        mask = np.where((x // 9 + y // 7) % 3 == 0, 255, (x * 5 + y) % 256).astype(np.uint8)
        del x, y
        qvl.create(path, (side, side), [qvl.LayerSpec(rgb), qvl.LayerSpec(rgb, mask=mask, name="masked")])
        del rgb, mask
        print(f"{side} x {side} layers: a 64-row read against the whole layer's (1.00x)")
        with qvl.open(path, max_memory="none", max_pixels="none") as doc:
            reader = doc._reader
            for layer in doc:
                for kind in ("numpy", "rgba") if not layer.has_mask else ("numpy", "mask", "rgba"):
                    read = getattr(layer, kind)
                    before = reader.bytes_read()
                    whole = best(read)
                    whole_bytes = (reader.bytes_read() - before) / 3
                    if layer.has_mask:
                        before = reader.bytes_read()
                        t = time.perf_counter()
                        read(rows=(1, 2))  # the first range walks the run stream once
                        first = time.perf_counter() - t
                        walk = reader.bytes_read() - before
                    starts = [side // 2, side - 64 - 5, 7]
                    band = min(best(lambda: read(rows=(s, s + 64))) for s in starts)
                    before = reader.bytes_read()
                    read(rows=(side // 2, side // 2 + 64))
                    band_bytes = reader.bytes_read() - before
                    line = (f"  {'masked' if layer.has_mask else 'plain':>6} {kind:<5}: time {band / whole:7.4f}x, "
                            f"bytes {band_bytes / whole_bytes:7.4f}x (64 rows are {64 / side:.4f}x)")
                    if layer.has_mask:
                        line += f"; the index, once: time {first / whole:.3f}x, bytes {walk / whole_bytes:.3f}x"
                    print(line)


if __name__ == "__main__":
    main()
