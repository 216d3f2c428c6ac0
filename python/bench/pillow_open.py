"""What importing qvl costs other formats' Image.open, as ratios.

Opens and loads a small PNG, TIFF, JPEG and a 16 KB PNG many times in a child process
that has not imported qvl (the baseline, 1.00x) and in one that has, with
the package of each directory given (default: the build tree's,
build/python), so that two builds can be set side by side in one run:

    /usr/bin/python3 python/bench/pillow_open.py [PACKAGE_DIR ...]
"""

import os
import subprocess
import sys
import tempfile

CHILD = r"""
import sys, time
if sys.argv[1] == "qvl":
    import qvl  # noqa: F401
from PIL import Image
paths = sys.argv[2:]
for p in paths:  # warm up: Pillow's plugins are imported on first use
    with Image.open(p) as im:
        im.load()
best = {}
for _ in range(5):
    for p in paths:
        t = time.perf_counter()
        for _ in range(400):
            with Image.open(p) as im:
                im.load()
        best[p] = min(best.get(p, 1e9), (time.perf_counter() - t) / 400)
print(" ".join(f"{best[p]:.9f}" for p in paths))
"""


def times(package, with_qvl, paths):
    env = dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", CHILD, "qvl" if with_qvl else "-", *paths],
                         env=env, check=True, capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    packages = sys.argv[1:] or [os.path.join(root, "build", "python")]
    from PIL import Image

    with tempfile.TemporaryDirectory() as tmp:
        picture = Image.new("RGB", (64, 48), "teal")
        paths = []
        for suffix in ("png", "tif", "jpg"):
            paths.append(os.path.join(tmp, f"x.{suffix}"))
            picture.save(paths[-1])
        # A PNG larger than a QVL header (10038 bytes), which a reader that
        # is asked first reads as far as the signature.
        paths.append(os.path.join(tmp, "noise.png"))
        Image.frombytes("L", (128, 128), os.urandom(128 * 128)).save(paths[-1])
        base = times(packages[0], False, paths)
        print("Image.open + load, against a process without qvl (1.00x)")
        print(f"{'package':<40} " + " ".join(f"{os.path.basename(p):>8}" for p in paths))
        for package in packages:
            got = times(package, True, paths)
            print(f"{package[-40:]:<40} " + " ".join(f"{g / b:7.2f}x" for g, b in zip(got, base)))


if __name__ == "__main__":
    main()
