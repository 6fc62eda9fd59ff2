"""The Python package as pip makes it: installed into a new environment and
used from outside every tree, its wheel installed into another, its metadata,
its source distribution."""
import importlib.util
import json
import pathlib
import re
import subprocess
import sys
import tarfile
import types

import pytest

from conftest import SAMPLE, SOURCE_DIR, checkout_files, cli_output, run

# Settings and formats the installed module renders, against the command line.
CASES = [
    ([], {}, ".png"),
    (["0.002", "40", "0.8", "4", "30"], {"threshold": 0.002, "length": 40, "intensity": 0.8, "spikes": 4,
                                          "angle": 30}, ".jpg"),
    (["0.01", "12.5", "-0.7", "5", "-100"], {"threshold": 0.01, "length": 12.5, "intensity": -0.7, "spikes": 5,
                                             "angle": -100}, ".tif"),
    (["0.005"], {"threshold": 0.005}, ".webp"),
    (["0.001", "30"], {"length": 30}, ".tga"),
]

# Run by the environment's own Python: the module's place, its metadata, and
# the pictures it writes.
PROBE = r"""
import importlib.metadata, json, pathlib, sys
import gleamix
cases = json.loads(sys.argv[1])
for settings, target in cases:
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
    return re.search(r"^set\(GLEAMIX_VERSION\s+(\S+)\)", (SOURCE_DIR / "CMakeLists.txt").read_text(), re.M).group(1)


def probe(package, venv, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    cases = [(settings, str(outside / f"python-{k}{suffix}")) for k, (_, settings, suffix) in enumerate(CASES)]
    done = run([venv / "bin" / "python", "-c", PROBE, json.dumps(cases), SAMPLE], cwd=outside,
               env=package.environment(venv / "bin"))
    found = json.loads(done.stdout)
    for (arguments, _, suffix), (_, target) in zip(CASES, cases):
        with open(target, "rb") as f:
            assert f.read() == cli_output(tmp_path, arguments, SAMPLE, suffix), f"{arguments} {suffix}"
    return found


def check_installed_into(found, venv):
    site = venv / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    assert found["module"].startswith(str(site) + "/"), found["module"]
    assert open(found["stub"]).read() == (SOURCE_DIR / "python" / "gleamix.pyi").read_text()
    # Python spells the program's 0.1a as 0.1a0.
    assert re.sub(r"([a-z]+)$", r"\g<1>0", program_version()) == found["version"]
    assert found["summary"] == "Diffraction spikes for the bright points of a picture"
    assert found["license"]
    assert [r for r in found["requires"] if r.startswith("numpy")], found["requires"]


def test_pip_install_into_a_new_environment_renders_the_command_lines_bytes(package, tmp_path):
    venv = package.installed()
    found = probe(package, venv, tmp_path)
    check_installed_into(found, venv)
    assert package.import_from_outside(venv) == pathlib.Path(found["module"])


def test_the_wheel_installs_into_a_second_environment(package, tmp_path):
    dist = tmp_path / "dist"
    package.pip(package.installed(), "wheel", "--no-build-isolation", "--no-deps", "-w", dist, package.checkout)
    wheels = list(dist.glob("gleamix-*.whl"))
    assert len(wheels) == 1, wheels
    assert re.fullmatch(r"gleamix-[^-]+-cp3\d+-cp3\d+-linux_\w+\.whl", wheels[0].name), wheels[0].name
    second = package.venv("second")
    package.pip(second, "install", wheels[0])
    # Debian's own packages, which the environment sees, may lack some of theirs.
    broken = subprocess.run([second / "bin" / "python", "-m", "pip", "check"], capture_output=True, text=True,
                            env=package.environment(second / "bin")).stdout
    assert not [line for line in broken.splitlines() if line.startswith("gleamix ")], broken
    check_installed_into(probe(package, second, tmp_path), second)


def test_the_source_distribution_holds_every_file_of_the_checkout(package, tmp_path):
    # The backend as a frontend would call it, in the checkout.
    done = run([sys.executable, "-c", "import sys, build_backend; print(build_backend.build_sdist(sys.argv[1]))",
                tmp_path], cwd=package.checkout, env=dict(package.environment(), PYTHONPATH="python"))
    with tarfile.open(tmp_path / done.stdout.strip().splitlines()[-1]) as sdist:
        top = sdist.getnames()[0].split("/")[0]
        held = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name and sdist.getmember(name).isfile()}
    missing = [name for name in checkout_files(SOURCE_DIR) if name not in held]
    assert not missing, f"{top} lacks {missing}"
    assert not [name for name in held if name.startswith(("build", ".venv/", "dist/"))]


def load_setup_script():
    spec = importlib.util.spec_from_file_location("gleamix_setup", SOURCE_DIR / "setup.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # defines, does not run setup()
    return module


@pytest.mark.parametrize("version,requirement", [
    ("2.10.3", "numpy<2"),
    ("2.11.1", "numpy<2"),
    ("2.12.0", "numpy"),
    ("2.13.6", "numpy"),
    ("3.0.1", "numpy"),
])
def test_numpy_2_is_allowed_only_with_a_pybind11_that_supports_it(tmp_path, monkeypatch, version, requirement):
    config = tmp_path / "pybind11" / "share" / "cmake" / "pybind11"
    config.mkdir(parents=True)
    (config / "pybind11ConfigVersion.cmake").write_text(f'set(PACKAGE_VERSION "{version}")\n')
    fake = types.ModuleType("pybind11")
    fake.get_cmake_dir = lambda: str(config)
    monkeypatch.setitem(sys.modules, "pybind11", fake)
    setup_script = load_setup_script()
    assert setup_script.find_pybind11()[0] == config
    assert setup_script.dependencies() == [requirement]
