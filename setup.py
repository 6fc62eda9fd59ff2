"""The gleamix module for pip, built by the project's CMake build.

`pip install .` (or `pip wheel .`) configures CMake in build-python/ with the
library and the module alone (no command line, tests, benchmarks or studio),
builds the module for the Python that runs pip, and installs it with its type
stub.  CMAKE_ARGS passes more options to CMake; CMAKE_BUILD_PARALLEL_LEVEL
sets the build's jobs (default: every CPU this process may use).
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# Beside the CMake build directories of a checkout (build*/ is ignored by git),
# not in build/, where the README's CMake build lives.
BUILD_BASE = ROOT / "build-python"
# The first pybind11 able to build a module that numpy 2 can load.
PYBIND11_FOR_NUMPY_2 = (2, 12)


def program_version():
    """The program's version, as CMakeLists.txt sets it, in Python's spelling (0.1a is 0.1a0)."""
    text = (ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"^set\(GLEAMIX_VERSION\s+([^\s)]+)\)", text, re.M).group(1)
    try:
        from packaging.version import Version
    except ImportError:
        from setuptools.extern.packaging.version import Version
    return str(Version(version))


def config_version(config_dir):
    """The version a pybind11 CMake package declares, as a tuple of numbers."""
    text = (config_dir / "pybind11ConfigVersion.cmake").read_text()
    found = re.search(r'set\(PACKAGE_VERSION\s+"([0-9.]+)', text)
    return tuple(int(n) for n in found.group(1).split(".") if n) if found else ()


def find_pybind11():
    """The CMake package directory of the pybind11 to build with, and its version.

    The Python package first (what pip installs for an isolated build), then
    where CMake itself would look: pybind11_DIR, CMAKE_PREFIX_PATH, the system.
    The directory found is handed to CMake, so that both agree on it.
    """
    try:
        import pybind11
        config_dir = pathlib.Path(pybind11.get_cmake_dir())
        return config_dir, config_version(config_dir)
    except (ImportError, OSError):
        pass
    candidates = []
    if os.environ.get("pybind11_DIR"):
        candidates.append(pathlib.Path(os.environ["pybind11_DIR"]))
    prefixes = [p for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if p]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in prefixes + ["/usr/local", "/usr"]:
        for sub in ["lib/cmake", "share/cmake", "lib64/cmake"] + ([f"lib/{multiarch}/cmake"] if multiarch else []):
            candidates.append(pathlib.Path(prefix, sub, "pybind11"))
    for config_dir in candidates:
        if (config_dir / "pybind11ConfigVersion.cmake").is_file():
            return config_dir, config_version(config_dir)
    return None, ()


def dependencies():
    # A module built with an older pybind11 cannot be loaded by numpy 2.
    _, version = find_pybind11()
    if version and version < PYBIND11_FOR_NUMPY_2:
        return ["numpy<2"]
    return ["numpy"]


def build_jobs():
    if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        return []
    try:
        jobs = len(os.sched_getaffinity(0))
    except AttributeError:
        jobs = os.cpu_count() or 1
    return ["--parallel", str(jobs)]


class CMakeBuild(build_ext):
    """Builds the one extension, gleamix, with CMake rather than by setuptools' compiler."""

    def build_extension(self, ext):
        config_dir, _ = find_pybind11()
        if config_dir is None:
            sys.exit("gleamix: pybind11 2.10 or later is needed to build the module "
                     "(pip install pybind11, or the system's package, such as Debian's pybind11-dev)")
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("gleamix: CMake 3.25 or later is needed to build the module (pip install cmake)")
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build_dir), "--no-warn-unused-cli",
            "-DCMAKE_BUILD_TYPE=Release",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
            # What the wheel needs and nothing more; a static library, so that
            # the module carries it.
            "-DGLEAMIX_PYTHON=ON", "-DGLEAMIX_TESTS=OFF", "-DGLEAMIX_BENCH=OFF", "-DGLEAMIX_STUDIO=OFF",
            "-DGLEAMIX_FUZZ=OFF", "-DGLEAMIX_SANITIZE=", "-DBUILD_SHARED_LIBS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={config_dir}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "gleamix_python", "gleamix_python_stub",
                        *build_jobs()], check=True)

        suffix = self.get_ext_filename("gleamix")[len("gleamix"):]
        built = build_dir / "python" / ("gleamix" + suffix)
        if not built.is_file():
            sys.exit(f"gleamix: the CMake build made no {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copyfile(self.stub(), target.with_name("gleamix.pyi"))

    def copy_extensions_to_source(self):
        # An editable install takes the module into the checkout's root: the stub goes beside it.
        super().copy_extensions_to_source()
        self.copy_file(str(self.stub()), str(ROOT / "gleamix.pyi"), level=self.verbose)

    def stub(self):
        # Written by the build, the settings' parameters from their table.
        return pathlib.Path(self.build_temp).resolve() / "cmake" / "python" / "gleamix.pyi"


if __name__ == "__main__":  # as setuptools runs it; the tests import it
    BUILD_BASE.mkdir(exist_ok=True)
    setup(
        version=program_version(),
        install_requires=dependencies(),
        ext_modules=[Extension("gleamix", sources=[])],
        cmdclass={"build_ext": CMakeBuild},
        options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
    )
