"""The Python package as pip makes it: installed into a new environment and
used from outside every tree, its source distribution, its numpy requirement.
(The README's own lines install it the other ways, a wheel into a second
environment among them: test_readme.py.)"""
import importlib.util
import sys
import tarfile
import types

import pytest

from conftest import SOURCE_DIR, checkout_files, run


def test_pip_install_into_a_new_environment_renders_the_command_lines_bytes(package):
    package.check_install(package.installed())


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
    found = importlib.util.spec_from_file_location("gleamix_setup", SOURCE_DIR / "setup.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)  # defines, does not run setup()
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
