# Shared helpers for the Python module's tests: the command line as the
# reference, and TGA files written and read without the module.
import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

GLEAMIX_EXE = os.environ.get("GLEAMIX_EXE", "gleamix")
SOURCE_DIR = pathlib.Path(os.environ.get("GLEAMIX_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SAMPLE = SOURCE_DIR / "examples" / "deep_field.tga"


def tga_bytes(pixels):
    """A 24-bit top-left TGA file of an (H, W, 3) RGB array."""
    h, w, _ = pixels.shape
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 24, 0x20)
    return header + np.ascontiguousarray(pixels[..., ::-1]).tobytes()


def tga_pixels(data):
    """The RGB array of a 24-bit top-left TGA file as the command writes it."""
    w, h = struct.unpack("<HH", data[12:16])
    return np.frombuffer(data[18:], np.uint8).reshape(h, w, 3)[..., ::-1]


def settings_args(settings):
    """The command line's settings for a dict of them: by position those that render takes by position, in its
    order, and the others by name."""
    import inspect

    import gleamix

    positional = [p.name for p in inspect.signature(gleamix.render).parameters.values()
                  if p.name in gleamix.DEFAULTS and p.kind == p.POSITIONAL_OR_KEYWORD]
    given = [k for k in positional if k in settings]
    last = positional.index(given[-1]) + 1 if given else 0
    def named_arg(k, v):
        k = k.replace("_", "-")
        if v is True or v is False:  # a flag: given or not
            return [f"--{k}"] if v else []
        return [f"--{k}={v}" if isinstance(v, (str, int)) else f"--{k}={v!r}"]

    named = [a for k in settings if k not in positional for a in named_arg(k, settings[k])]
    return [repr(settings.get(k, gleamix.DEFAULTS[k])) for k in positional[:last]] + named


class CommandLine:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.runs = 0

    def run(self, source, settings=None, suffix=".tga"):
        """Runs the command on a file or an array; returns (report, output bytes)."""
        self.runs += 1
        if not isinstance(source, (str, pathlib.Path)):
            path = self.tmp_path / f"cli_in{self.runs}.tga"
            path.write_bytes(tga_bytes(source))
            source = path
        out = self.tmp_path / f"cli_out{self.runs}{suffix}"
        done = subprocess.run([GLEAMIX_EXE, *settings_args(settings or {}), str(source), str(out)],
                              capture_output=True, text=True, check=True)
        return done.stdout, out.read_bytes()


@pytest.fixture
def cli(tmp_path):
    return CommandLine(tmp_path)
