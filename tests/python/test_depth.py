"""Pictures at their files' depth: uint16 and float32 arrays read, written and
encoded as the command line reads and writes those files."""
import numpy as np
import pytest

import gleamix
from conftest import SOURCE_DIR, tga_pixels

FIXTURES = SOURCE_DIR / "tests" / "deep_fixtures"


@pytest.mark.parametrize("name,dtype", [
    ("sky16.png", np.uint16), ("sky16.tif", np.uint16), ("grey12.tif", np.uint16), ("sky1023.pnm", np.uint16),
    ("skyfloat.tif", np.float32),
])
def test_files_are_read_at_their_depth_or_the_one_asked_for(name, dtype):
    deep = gleamix.read(FIXTURES / name)
    assert deep.dtype == dtype and deep.shape[2] == 3
    # max_depth=8 gives the levels the command line has always read.
    eight = gleamix.read(FIXTURES / name, max_depth=8)
    expected = tga_pixels((FIXTURES / (name + ".8bit.tga")).read_bytes())
    np.testing.assert_array_equal(eight, expected)
    assert eight.dtype == np.uint8
    assert gleamix.read(FIXTURES / name, max_depth=16).dtype == np.uint16
    data = (FIXTURES / name).read_bytes()
    np.testing.assert_array_equal(gleamix.decode(data), deep)
    np.testing.assert_array_equal(gleamix.decode(data, max_depth=8), eight)


@pytest.mark.parametrize("value,fragment", [
    (32, "max_depth must be None, 8, 16 or 'float', not 32"),
    ("16", "max_depth must be None, 8, 16 or 'float', not '16'"),
])
def test_a_cap_that_is_no_depth_is_refused(value, fragment):
    with pytest.raises(ValueError, match=fragment):
        gleamix.read(FIXTURES / "sky16.png", max_depth=value)


def deep_pixels(dtype, h=9, w=13, seed=5):
    rng = np.random.default_rng(seed)
    if dtype == np.float32:
        p = rng.random((h, w, 3), np.float32) * 1.5
        p[2, 3, 1] = np.float32("nan")
        return p
    return rng.integers(0, 65536, (h, w, 3)).astype(np.uint16)


@pytest.mark.parametrize("dtype,fmt", [
    (np.uint16, "png"), (np.uint16, "tiff"), (np.uint16, "ppm"), (np.uint16, "pam"), (np.uint16, "fits"),
    (np.float32, "tiff"), (np.float32, "pfm"), (np.float32, "fits"),
])
def test_deep_arrays_are_written_at_their_depth_and_read_back_bit_for_bit(tmp_path, dtype, fmt):
    p = deep_pixels(dtype)
    back = gleamix.decode(gleamix.encode(p, fmt))
    assert back.dtype == dtype
    assert back.tobytes() == p.tobytes()
    gleamix.write(p[::-1], tmp_path / ("out." + fmt))
    assert gleamix.read(tmp_path / ("out." + fmt)).tobytes() == np.ascontiguousarray(p[::-1]).tobytes()


@pytest.mark.parametrize("dtype,kind", [(np.uint16, "16-bit"), (np.float32, "float")])
def test_a_format_that_cannot_hold_the_depth_refuses_it(tmp_path, dtype, kind):
    with pytest.raises(gleamix.Error, match=f"JPEG files cannot hold {kind} samples"):
        gleamix.write(deep_pixels(dtype), tmp_path / "out.jpg")
    assert not (tmp_path / "out.jpg").exists()
    with pytest.raises(gleamix.Error, match=f"PNG files cannot hold float samples"):
        gleamix.encode(deep_pixels(np.float32), "png")


def sky_pixels(dtype, h=23, w=31, seed=8):
    """A dim sky with a few bright stars of many colours, at the dtype's depth."""
    rng = np.random.default_rng(seed)
    p = rng.random((h, w, 3)) * 0.08
    stars = rng.integers(0, h, 9), rng.integers(0, w, 9)
    p[stars] = 0.55 + 0.45 * rng.random((9, 3))
    if dtype == np.uint8:
        return np.round(p * 255).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(p * 65535).astype(np.uint16)
    p = p.astype(np.float32)
    p[1, 2, 0] = np.float32("nan")
    return p


@pytest.mark.parametrize("dtype,settings,out_dtype,fmt", [
    (np.uint16, {}, np.uint16, "png"),
    (np.uint16, {"relative": True}, np.uint16, "tiff"),
    (np.float32, {}, np.float32, "tiff"),
    (np.float32, {"relative": True, "length": 9}, np.float32, "fits"),
    (np.uint16, {"depth": "float"}, np.float32, "tiff"),
    (np.float32, {"depth": 16}, np.uint16, "tiff"),
    (np.uint16, {"depth": 8}, np.uint8, "png"),
    (np.uint8, {"depth": 16}, np.uint16, "ppm"),
])
def test_render_gives_the_runs_depth_and_the_command_lines_samples(cli, tmp_path, dtype, settings, out_dtype, fmt):
    p = sky_pixels(dtype)
    settings = {"threshold": 0.02, **settings}
    result = gleamix.render(p, **settings)
    assert result.pixels.dtype == out_dtype
    assert result.flares > 0
    np.testing.assert_array_equal(gleamix.add_flares(p, **settings), result.pixels)
    source = tmp_path / ("in." + fmt)
    gleamix.write(p, source)
    _, written = cli.run(source, settings, suffix="." + fmt)
    from_command = gleamix.decode(written)
    assert from_command.dtype == out_dtype
    # Bit for bit, NaN payloads included.
    assert from_command.tobytes() == result.pixels.tobytes()
