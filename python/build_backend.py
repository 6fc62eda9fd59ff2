"""setuptools' build backend, asking for CMake only where the machine has none fit.

pyproject.toml names this module as the backend: everything is setuptools'
own, except that a build also requires CMake from the package index when no
`cmake` of version 3.25 or later is on PATH, so that a machine with its own
CMake builds offline and one without gets it from pip.
"""
import re
import shutil
import subprocess

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403  (the backend's hooks)

CMAKE_NEEDED = (3, 25)


def _cmake_requirement():
    cmake = shutil.which("cmake")
    if cmake:
        try:
            out = subprocess.run([cmake, "--version"], capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            out = ""
        found = re.search(r"version (\d+)\.(\d+)", out)
        if found and tuple(map(int, found.groups())) >= CMAKE_NEEDED:
            return []
    return ["cmake>=%d.%d" % CMAKE_NEEDED]


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _cmake_requirement()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _cmake_requirement()
