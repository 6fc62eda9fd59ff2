"""Star mode and masks from Python: stars=, max_stars= and mask= give the
command line's bytes, and bad values are refused before any work."""
import subprocess

import numpy as np
import pytest

import gleamix
from conftest import GLEAMIX_EXE, SAMPLE, tga_bytes, tga_pixels


def ramp(h, w):
    """Black on the left, white on the right."""
    row = (np.arange(w) * 255 // (w - 1)).astype(np.uint8)
    return np.repeat(np.repeat(row[None, :, None], h, axis=0), 3, axis=2)


@pytest.mark.parametrize("settings", [
    {"stars": True},
    {"stars": True, "max_stars": 7},
    {"stars": True, "max_stars": 0},
    {"stars": True, "mask": "ramp"},
    {"mask": "ramp"},
])
def test_the_command_lines_bytes(cli, tmp_path, settings):
    pixels = gleamix.read(SAMPLE)
    mask = ramp(*pixels.shape[:2])
    (tmp_path / "mask.tga").write_bytes(tga_bytes(mask))
    cli_settings = {"threshold": 0.01, **settings}
    keywords = dict(cli_settings)
    args = []
    if "mask" in settings:
        del cli_settings["mask"]
        args = ["--mask", str(tmp_path / "mask.tga")]
    out = tmp_path / "out.tga"
    from conftest import settings_args
    done = subprocess.run([GLEAMIX_EXE, *args, *settings_args(cli_settings), str(SAMPLE), str(out)],
                          capture_output=True, text=True, check=True)
    want = tga_pixels(out.read_bytes())
    # The mask as an array and as a file's path.
    for given in ([mask, tmp_path / "mask.tga"] if "mask" in settings else [None]):
        if given is not None:
            keywords["mask"] = given
        result = gleamix.render(pixels, **keywords)
        np.testing.assert_array_equal(result.pixels, want)
        if settings.get("stars"):
            assert f"stars found, {result.flares} given flares." in done.stdout or result.flares == 0
    target = tmp_path / "py.tga"
    gleamix.flare_file(SAMPLE, target, **keywords)
    assert target.read_bytes() == out.read_bytes()


def test_a_mask_of_another_size_is_refused_before_any_work(tmp_path):
    pixels = gleamix.read(SAMPLE)
    target = tmp_path / "out.tga"
    with pytest.raises(gleamix.Error, match=r"The mask is 20 x 10 pixels, not the picture's 640 x 558\."):
        gleamix.flare_file(SAMPLE, target, stars=True, mask=ramp(10, 20))
    assert not target.exists()
    with pytest.raises(gleamix.Error, match="The mask is 20 x 10 pixels"):
        gleamix.render(pixels, mask=ramp(10, 20))
    with pytest.raises(gleamix.Error):
        gleamix.render(pixels, mask=tmp_path / "none.png")


@pytest.mark.parametrize("value,error", [(-1, ValueError), (1.5, ValueError), (2**40, ValueError), ("5", TypeError)])
def test_max_stars_is_a_whole_number_from_0(value, error):
    with pytest.raises(error, match="max_stars must be"):
        gleamix.render(np.zeros((4, 4, 3), np.uint8), stars=True, max_stars=value)
