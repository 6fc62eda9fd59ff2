"""FITS files between gleamix's codec and astropy: each reads what the other
writes, rows, planes, values and header cards alike.

The codec is driven through tests/fits_tool, which reads a file and dumps the
picture or writes it back as FITS."""
import os
import subprocess

import numpy as np
import pytest

fits = pytest.importorskip("astropy.io.fits", reason="astropy is not installed (Debian: python3-astropy)")
TOOL = os.environ.get("GLEAMIX_FITS_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="GLEAMIX_FITS_TOOL names no fits_tool to run")


def dump(path, tmp_path):
    """The picture gleamix reads from `path`: depth, (3, H, W) planes top-down,
    float scale, samples not finite, header cards."""
    out = tmp_path / "dump"
    subprocess.run([TOOL, "dump", str(path), str(out)], check=True)
    first, rest = out.read_bytes().split(b"\n", 1)
    depth, width, height, scale, non_finite, count = first.decode().split()
    width, height, count = int(width), int(height), int(count)
    cards = [rest[81 * i:81 * i + 80].decode() for i in range(count)]
    dtype = {"u8": np.uint8, "u16": np.uint16, "f32": np.float32}[depth]
    planes = np.frombuffer(rest[81 * count:], dtype).reshape(3, height, width)
    return depth, planes, float(scale), int(non_finite), cards


def sky(shape, dtype, seed):
    rnd = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rnd.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    data = rnd.uniform(-0.1, 1.0, size=shape).astype(dtype)
    data.flat[3] = np.nan
    data.flat[7] = 2.5  # beyond 1: the picture's scale
    return data


def written_by_astropy(path, data, scaled=False):
    if scaled:
        data = np.nan_to_num(data)  # NaN has no 16-bit value
    hdu = fits.PrimaryHDU(data)
    if scaled:
        hdu.scale("int16", bscale=0.25, bzero=1000)
    hdu.header["OBJECT"] = "M31"
    hdu.header["EXPTIME"] = (300.0, "seconds")
    hdu.header["DATE-OBS"] = "2024-10-01T22:14:05"
    hdu.header.add_history("stacked from 40 frames")
    hdu.writeto(path)


# (what, shape, dtype, gleamix's depth, BSCALE and BZERO from astropy)
KINDS = [
    ("8-bit grey", (6, 9), np.uint8, "u8", False),
    ("8-bit RGB", (3, 6, 9), np.uint8, "u8", False),
    ("16-bit unsigned RGB", (3, 6, 9), np.uint16, "u16", False),
    ("16-bit signed grey", (6, 9), np.int16, "f32", False),
    ("32-bit RGB", (3, 6, 9), np.int32, "f32", False),
    ("float, one plane", (1, 6, 9), np.float32, "f32", False),
    ("double RGB", (3, 6, 9), np.float64, "f32", False),
    ("float scaled into 16 bits", (6, 9), np.float64, "f32", True),
]


def expected_planes(data):
    """astropy's array as gleamix's planes: grey repeated, rows turned over
    (astropy's first row is the file's first, the bottom one)."""
    planes = data if data.ndim == 3 else data[np.newaxis]
    if planes.shape[0] == 1:
        planes = np.repeat(planes, 3, axis=0)
    return planes[:, ::-1, :]


@pytest.mark.parametrize("what,shape,dtype,depth,scaled", KINDS, ids=[k[0] for k in KINDS])
def test_gleamix_reads_what_astropy_writes(tmp_path, what, shape, dtype, depth, scaled):
    path = tmp_path / "in.fits"
    written_by_astropy(path, sky(shape, dtype, len(what)), scaled)
    with fits.open(path) as hdul:
        want = expected_planes(hdul[0].data)
    got_depth, planes, scale, non_finite, cards = dump(path, tmp_path)
    assert got_depth == depth
    if depth == "f32":
        np.testing.assert_array_equal(planes, want.astype(np.float32))
        finite = want[np.isfinite(want)]
        assert scale == pytest.approx(max(1.0, float(np.float32(finite.max()))))
        assert non_finite == np.count_nonzero(~np.isfinite(want))
    else:
        np.testing.assert_array_equal(planes, want)
    keys = [c[:8].rstrip() for c in cards]
    for key in ("OBJECT", "EXPTIME", "DATE-OBS", "HISTORY"):
        assert key in keys
    for structural in ("SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "BZERO", "BSCALE", "EXTEND"):
        assert structural not in keys


@pytest.mark.parametrize("what,shape,dtype,depth,scaled", KINDS, ids=[k[0] for k in KINDS])
def test_astropy_reads_what_gleamix_writes(tmp_path, what, shape, dtype, depth, scaled):
    source = tmp_path / "in.fits"
    written_by_astropy(source, sky(shape, dtype, len(what)), scaled)
    out = tmp_path / "out.fits"
    subprocess.run([TOOL, "copy", str(source), str(out), "-t 0.001 -l 20"], check=True)
    with fits.open(source) as original, fits.open(out) as hdul:
        hdul.verify("exception")  # a standard file, not one astropy repairs
        header, data = hdul[0].header, hdul[0].data
        want = original[0].data
        # Grey pictures are written as one plane, whatever the input's shape.
        if want.ndim == 3 and want.shape[0] == 1:
            want = want[0]
        want = {"u8": want, "u16": want, "f32": np.asarray(want, np.float32)}[depth]
        assert header["BITPIX"] == {"u8": 8, "u16": 16, "f32": -32}[depth]
        assert data.dtype == want.dtype.newbyteorder(">") or data.dtype == want.dtype
        np.testing.assert_array_equal(data, want)
        assert header["OBJECT"] == "M31"
        assert header["EXPTIME"] == 300.0
        assert header["DATE-OBS"] == "2024-10-01T22:14:05"
        history = [str(h) for h in header["HISTORY"]]
        assert history[0] == "stacked from 40 frames"
        assert history[-1].startswith("gleamix ") and history[-1].endswith(" -t 0.001 -l 20")


def test_grey_pictures_are_written_as_one_plane(tmp_path):
    source = tmp_path / "in.fits"
    grey = sky((6, 9), np.uint16, 1)
    written_by_astropy(source, np.stack([grey, grey, grey]))
    out = tmp_path / "out.fits"
    subprocess.run([TOOL, "copy", str(source), str(out), ""], check=True)
    with fits.open(out) as hdul:
        assert hdul[0].header["NAXIS"] == 2
        np.testing.assert_array_equal(hdul[0].data, grey)
