"""Which module file the package reads through: QVL_MODULE, else the one beside it (the order of
every front end)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import qvl

PROBE = "import qvl, sys; print(qvl.module_path()); print(qvl.open(sys.argv[1]).size)"


def run(pythonpath, sample, **env):
    # From a folder of its own: `python -c` puts the working folder first on
    # the path, which may hold another qvl (the build tree's).
    full = dict(os.environ, PYTHONPATH=str(pythonpath), PYTHONDONTWRITEBYTECODE="1")
    full.pop("QVL_MODULE", None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", PROBE, str(sample)], capture_output=True, text=True, env=full,
                          cwd=pythonpath.parent)


def test_qvl_module_comes_first_and_the_one_beside_the_package_after_it(sample, tmp_path):
    package = Path(qvl.__file__).parent
    beside = package / "kivQvlv1.fll"
    env = os.environ.pop("QVL_MODULE", None)
    try:
        assert qvl.module_path() == str(beside)
    finally:
        if env is not None:
            os.environ["QVL_MODULE"] = env
    done = run(package.parent, sample)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(beside), "(320, 200)"]

    elsewhere = tmp_path / "elsewhere" / "kivQvlv1.fll"
    elsewhere.parent.mkdir()
    shutil.copy2(beside, elsewhere)
    done = run(package.parent, sample, QVL_MODULE=str(elsewhere))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(elsewhere), "(320, 200)"]

    # QVL_MODULE names a file that is not there: it is what was asked for, so
    # the package says so rather than take the one beside it.
    done = run(package.parent, sample, QVL_MODULE=str(tmp_path / "missing.fll"))
    assert done.returncode == 1 and str(tmp_path / "missing.fll") in done.stderr


def test_without_one_beside_it_qvl_module_names_it(sample, tmp_path):
    package = Path(qvl.__file__).parent
    copy = tmp_path / "site" / "qvl"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("kivQvlv1.fll", "__pycache__"))
    module = tmp_path / "module" / "kivQvlv1.fll"
    module.parent.mkdir()
    shutil.copy2(package / "kivQvlv1.fll", module)

    done = run(copy.parent, sample, QVL_MODULE=str(module))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(module), "(320, 200)"]

    done = run(copy.parent, sample)
    assert done.returncode == 1
    assert "kivQvlv1.fll: QVL_MODULE names no module and none is beside the qvl package" in done.stderr
    assert "FileNotFoundError" in done.stderr

    not_a_module = tmp_path / "module" / "other.fll"
    not_a_module.write_bytes(b"\x7fELF not really")
    done = run(copy.parent, sample, QVL_MODULE=str(not_a_module))
    assert done.returncode == 1 and str(not_a_module) in done.stderr


PILLOW_PROBE = """
import sys
import qvl
from PIL import Image
Image.new("RGB", (2, 2)).save(sys.argv[2])
print(Image.open(sys.argv[2]).format)
Image.open(sys.argv[1])
"""


def test_pillow_opens_other_formats_without_the_module(sample, tmp_path):
    package = Path(qvl.__file__).parent
    copy = tmp_path / "site" / "qvl"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("kivQvlv1.fll", "__pycache__"))
    env = dict(os.environ, PYTHONPATH=str(copy.parent), PYTHONDONTWRITEBYTECODE="1")
    env.pop("QVL_MODULE", None)
    for module in (None, tmp_path / "broken.fll"):
        if module is not None:
            module.write_bytes(b"not a module")
            env["QVL_MODULE"] = str(module)
        done = subprocess.run([sys.executable, "-c", PILLOW_PROBE, str(sample), str(tmp_path / "x.tif")],
                              capture_output=True, text=True, env=env, cwd=tmp_path)
        assert done.stdout == "TIFF\n"
        assert done.returncode == 1
        assert ("FileNotFoundError" if module is None else "QvlError") in done.stderr
