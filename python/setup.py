"""Builds kelvarion._kelvarion with the project's CMake build (the repository root is this directory's parent).

Debian refuses pip installs into the system interpreter, so install into a virtual environment that sees
Debian's NumPy, from the repository root:

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation ./python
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


class CMakeExtension(Extension):
    def __init__(self, name):
        # No sources: CMake builds the module.
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").exists():
            raise RuntimeError(f"the project's CMakeLists.txt was not found in {ROOT}")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        out_dir = target.parent
        out_dir.mkdir(parents=True, exist_ok=True)
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
             "-DCMAKE_BUILD_TYPE=Release",
             "-DKELVARION_TESTS=OFF", "-DKELVARION_BENCH=OFF", "-DKELVARION_PYTHON=ON",
             f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DKELVARION_PYTHON_OUTPUT_DIR={out_dir}"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 4)))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_kelvarion", "-j", jobs], check=True)
        built = out_dir / "_kelvarion.abi3.so"
        if built != target:
            shutil.move(str(built), str(target))


setup(
    ext_modules=[CMakeExtension("kelvarion._kelvarion")],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
