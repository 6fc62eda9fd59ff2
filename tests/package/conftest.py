"""What the package's tests share: a checkout to build in, the CMake build
installed into a prefix, a local package index, and virtual environments.

All of it is made once per run: the first pip build of the checkout compiles
the library and the module, and every later one (another environment, the
wheel, the README's own lines) finds that build done in build-python/.

The package index is a folder of wheels (PIP_NO_INDEX, PIP_FIND_LINKS): Debian's
own setuptools and wheel, and a pybind11 wheel made here of Debian's pybind11
(its CMake package and version), what an index would serve to an isolated build.
"""
import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("GLEAMIX_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("GLEAMIX_BUILD_DIR", SOURCE_DIR / "build"))
GLEAMIX_EXE = os.environ.get("GLEAMIX_EXE", str(BUILD_DIR / "gleamix"))
SAMPLE = SOURCE_DIR / "examples" / "deep_field.tga"
DEBIAN_WHEELS = pathlib.Path("/usr/share/python-wheels")
DEBIAN_PYBIND11 = pathlib.Path("/usr/lib/cmake/pybind11")
# Jobs of each build: the other tests run beside this one.
JOBS = os.environ.get("GLEAMIX_TEST_JOBS", "4")


# Settings and formats an installed module renders, against the command line.
CASES = [
    ([], {}, ".png"),
    (["0.002", "40", "0.8", "4", "30"], {"threshold": 0.002, "length": 40, "intensity": 0.8, "spikes": 4,
                                          "angle": 30}, ".jpg"),
    (["0.01", "12.5", "-0.7", "5", "-100"], {"threshold": 0.01, "length": 12.5, "intensity": -0.7, "spikes": 5,
                                             "angle": -100}, ".tif"),
    (["0.005"], {"threshold": 0.005}, ".webp"),
    (["0.001", "30"], {"length": 30}, ".tga"),
]

# Run by an environment's own Python: the module's place, its metadata, and
# the pictures it writes.
PROBE = r"""
import importlib.metadata, json, pathlib, sys
import gleamix
for settings, target in json.loads(sys.argv[1]):
    gleamix.write(gleamix.add_flares(gleamix.read(sys.argv[2]), **settings), target)
meta = importlib.metadata.metadata("gleamix")
print(json.dumps({
    "module": gleamix.__file__,
    "stub": str(pathlib.Path(gleamix.__file__).with_name("gleamix.pyi")),
    "version": importlib.metadata.version("gleamix"),
    "requires": importlib.metadata.requires("gleamix"),
    "summary": meta["Summary"],
    "license": meta["License"],
}))
"""


def program_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^set\(GLEAMIX_VERSION\s+([^\s)]+)\)", text, re.M).group(1)


def python_version(version):
    """Python's spelling of a version: 0.1a is 0.1a0."""
    return re.sub(r"([a-z]+)$", r"\g<1>0", version)


def run(command, timeout=600, **kwargs):
    """Runs a command; fails the test with its output unless it succeeds."""
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **kwargs)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} failed with status {done.returncode}:\n"
                    f"{done.stdout[-6000:]}\n{done.stderr[-6000:]}", pytrace=False)
    return done


def checkout_files(source):
    """The files a fresh checkout of the working tree holds."""
    try:
        listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True).stdout
        # Bytecode that this very run may have written beside the tests is no file of a checkout.
        return sorted(p for p in listed.decode().split("\0")
                      if p and (source / p).is_file() and "__pycache__/" not in p)
    except (OSError, subprocess.CalledProcessError):
        skipped = {".git", "__pycache__", ".venv", "dist"}
        return sorted(str(p.relative_to(source)) for p in source.rglob("*")
                      if p.is_file() and not any(part in skipped or part.startswith("build")
                                                 for part in p.relative_to(source).parts))


def pybind11_wheel(directory):
    """A pybind11 wheel whose package points at Debian's pybind11 and gives its version."""
    version_file = (DEBIAN_PYBIND11 / "pybind11ConfigVersion.cmake").read_text()
    version = version_file.split('set(PACKAGE_VERSION "', 1)[1].split('"', 1)[0]
    info = f"pybind11-{version}.dist-info"
    files = {
        "pybind11/__init__.py": f'__version__ = "{version}"\n\n\ndef get_cmake_dir():\n'
                                f'    return "{DEBIAN_PYBIND11}"\n\n\ndef get_include():\n    return "/usr/include"\n',
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: pybind11\nVersion: {version}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: gleamix-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    path = directory / f"pybind11-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            data = text.encode()
            wheel.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(f"{name},sha256={digest},{len(data)}")
        record.append(f"{info}/RECORD,,")
        wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return version


class Package:
    """The session's checkout, prefix, index and environments."""

    def __init__(self, work):
        self.work = work
        self.home = work / "home"
        self.home.mkdir()
        self.checkout = work / "checkout"
        for name in checkout_files(SOURCE_DIR):
            (self.checkout / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE_DIR / name, self.checkout / name)
        # As the Quick start leaves a checkout: built in build/.
        (self.checkout / "build").symlink_to(BUILD_DIR)
        self.prefix = work / "prefix"
        run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix])
        self.index = work / "index"
        self.index.mkdir()
        for name in ("setuptools", "wheel"):
            wheels = list(DEBIAN_WHEELS.glob(f"{name}-*.whl"))
            assert wheels, f"no {name} wheel in {DEBIAN_WHEELS} (python3-{name}-whl; scripts/setup installs it)"
            shutil.copy(wheels[0], self.index)
        self.pybind11_version = pybind11_wheel(self.index)
        self._installed = None
        self._cli = {}

    def environment(self, python_bin=None):
        """The environment of every command: this session's home, prefix and index, no network."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("GLEAMIX_", "PIP_", "PYTHON", "VIRTUAL_ENV", "CONDA", "CMAKE_"))}
        path = [str(self.prefix / "bin"), env.get("PATH", "/usr/bin:/bin")]
        if python_bin:
            path.insert(0, str(python_bin))
            env["VIRTUAL_ENV"] = str(python_bin.parent)
        env.update(HOME=str(self.home), PATH=":".join(path), PREFIX=str(self.prefix),
                   PKG_CONFIG_PATH=str(self.prefix / "lib" / "pkgconfig"), PIP_NO_INDEX="1", PIP_FIND_LINKS=str(self.index),
                   PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", CMAKE_BUILD_PARALLEL_LEVEL=JOBS,
                   # The module built at -O1: the build is most of this test on two
                   # cores, and its pictures are compared with the command's, built at
                   # full optimisation, which shows that the bytes do not depend on it.
                   CMAKE_ARGS="-DCMAKE_CXX_FLAGS_RELEASE='-O1 -DNDEBUG'")
        return env

    def venv(self, name):
        """A new virtual environment of this Python that sees its packages (numpy, Pillow, Dask).

        Its pip is the one it sees, this Python's: the one a new environment
        would get, without the seconds of copying it in."""
        path = self.work / name
        run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", path], env=self.environment())
        return path

    def pip(self, venv, *args):
        return run([venv / "bin" / "python", "-m", "pip", *args], env=self.environment(venv / "bin"))

    def installed(self):
        """An environment where `pip install --no-build-isolation` of the checkout put gleamix."""
        if self._installed is None:
            venv = self.venv("installed")
            self.pip(venv, "install", "--no-build-isolation", self.checkout)
            self._installed = venv
        return self._installed

    def check_install(self, venv):
        """The module pip installed into the environment, used away from every tree: where it
        is, its stub and metadata, and pictures of every format with the command line's bytes."""
        outside = pathlib.Path(tempfile.mkdtemp(prefix="elsewhere-", dir=self.work))
        targets = [(settings, str(outside / f"python-{k}{suffix}")) for k, (_, settings, suffix) in enumerate(CASES)]
        done = run([venv / "bin" / "python", "-c", PROBE, json.dumps(targets), SAMPLE], cwd=outside,
                   env=self.environment(venv / "bin"))
        found = json.loads(done.stdout)
        for (arguments, _, suffix), (_, target) in zip(CASES, targets):
            with open(target, "rb") as f:
                assert f.read() == self.cli_output(arguments, SAMPLE, suffix), f"{arguments} {suffix}"
        site = venv / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
        assert found["module"].startswith(str(site) + "/"), found["module"]
        assert open(found["stub"]).read() == (BUILD_DIR / "python" / "gleamix.pyi").read_text()
        assert found["version"] == python_version(program_version())
        assert found["summary"] == "Diffraction spikes for the bright points of a picture"
        assert found["license"]
        assert [r for r in found["requires"] if re.match(r"numpy\b", r)], found["requires"]

    def cli_output(self, arguments, source, suffix):
        """The bytes the command line writes for the arguments and picture (made once)."""
        key = (tuple(arguments), str(source), suffix)
        if key not in self._cli:
            out = self.work / f"cli-{len(self._cli)}{suffix}"
            run([GLEAMIX_EXE, "-q", *arguments, source, out])
            self._cli[key] = out.read_bytes()
        return self._cli[key]


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    return Package(tmp_path_factory.mktemp("package"))


