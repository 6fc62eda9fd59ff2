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
