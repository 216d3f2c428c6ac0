"""Builds the qvl package's extension with the project's CMake: pip install ./python.

The extension (target qvl_python) is built in a CMake tree of its own,
QVL_BUILD_DIR or build-pip/ at the project's root, for the interpreter that
runs this build, and copied into the package together with the module file
kivQvlv1.fll, which the package loads from beside itself. The project's
tree must be there: the package is built from it, not from a source
archive.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


BUILD_DIR = Path(os.environ.get("QVL_BUILD_DIR") or ROOT / "build-pip")


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "host").is_dir():
            raise RuntimeError(f"{ROOT}: not the project's tree; build the qvl package from python/ inside it")
        build_dir = BUILD_DIR
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 2, 8))
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            f"-DQVL_PYTHON={sys.executable}",
            "-DQVL_BUILD_TESTS=OFF",
        ])
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "qvl_python", "-j", jobs])

        package = build_dir / "python" / "qvl"
        built = sorted(package.glob("_qvl*.so"))
        if len(built) != 1:
            raise RuntimeError(f"{package}: expected one extension module, found {len(built)}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)
        shutil.copy2(package / "kivQvlv1.fll", target.parent / "kivQvlv1.fll")


setup(
    ext_modules=[CMakeExtension("qvl._qvl")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build folder beside the CMake tree, not in the sources.
    options={"build": {"build_base": str(BUILD_DIR / "setuptools")}},
)
