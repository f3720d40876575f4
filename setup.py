"""The compiled half of the Python package, built by the project's CMake.

pyproject.toml holds the package's description; this file only adds what
setuptools cannot say there: the version (CMakeLists.txt's project() line,
the one place it is written) and a build step that configures the CMake
project in a folder of its own and builds the module target, whose file is
then copied into the wheel beside the pure-Python half. The module links the
library, the host layer and its own copy of FFTW statically, so the wheel
needs nothing from the build tree; it needs the Debian runtime libraries the
README lists (libtiff, libpng, DCMTK, OpenJPEG).

Environment:
    QUELLMARK_CMAKE_BUILD   CMake build folder to configure and reuse
                            (default: build-python/cmake in the source tree)
    QUELLMARK_JOBS          parallel build jobs (default: up to 4)
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# Not build/: that is the CMake tree make uses, and setuptools would mix its
# own folders into it.
BUILD_BASE = "build-python"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(\s*quellmark\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    if not found:
        sys.exit("setup.py: no 'project(quellmark VERSION x.y.z' line in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the module target of the project's CMake build."""

    def build_extension(self, ext):
        folder = pathlib.Path(os.environ.get("QUELLMARK_CMAKE_BUILD") or ROOT / BUILD_BASE / "cmake")
        jobs = os.environ.get("QUELLMARK_JOBS") or str(min(4, os.cpu_count() or 1))
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(folder),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQUELLMARK_BUILD_TESTS=OFF",
            "-DQUELLMARK_BUILD_ORTHANC=OFF",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(folder), "--target", "quellmark_python", "-j", jobs],
                       check=True)
        built = folder / "python" / "quellmark" / pathlib.Path(self.get_ext_filename(ext.name)).name
        if not built.exists():
            sys.exit(f"setup.py: the CMake build made no {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


(ROOT / BUILD_BASE).mkdir(exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("quellmark._quellmark", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE},
             "egg_info": {"egg_base": BUILD_BASE}},
)
