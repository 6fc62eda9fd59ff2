# The Python module against the command line, byte for byte, and its
# handling of arrays, settings and files.
import inspect
import os
import pathlib
import re

import numpy as np
import pytest

import gleamix
from conftest import SAMPLE, SOURCE_DIR, tga_bytes, tga_pixels

SETTINGS = [
    {},
    {"threshold": 0.002, "length": 40, "intensity": 0.8},
    {"threshold": 0.001, "length": 30, "intensity": 0.2, "spikes": 4, "angle": 30},
    {"threshold": 0.01, "length": 12.5, "intensity": -0.7, "spikes": 5, "angle": -100},
    {"threshold": 0.05, "length": 6, "intensity": 3, "spikes": 0},
    {"threshold": 0, "length": 8},
    {"threshold": 1, "length": 8},
]


def report_numbers(report):
    """The range and the level the command printed, as it printed them."""
    darkest, brightest = re.search(r"Full luminosity range is (\S+) \.\. (\S+)\n", report).groups()
    level = re.search(r"percentile intensity level = (\S+)\n", report).group(1)
    return darkest, brightest, level


def printed(result):
    return f"{result.darkest:1.2e}", f"{result.brightest:1.2e}", f"{result.level:1.3f}"


@pytest.mark.parametrize("settings", SETTINGS, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()) or "defaults")
def test_sample_gives_the_command_lines_bytes_and_report(cli, tmp_path, settings):
    report, expected = cli.run(SAMPLE, settings)
    result = gleamix.render(gleamix.read(str(SAMPLE)), **settings)
    assert printed(result) == report_numbers(report)
    np.testing.assert_array_equal(result.pixels, tga_pixels(expected))
    gleamix.write(result.pixels, str(tmp_path / "lib.tga"))
    assert (tmp_path / "lib.tga").read_bytes() == expected
    assert np.array_equal(gleamix.add_flares(gleamix.read(str(SAMPLE)), **settings), result.pixels)


def generated(kind, h, w, seed):
    rng = np.random.default_rng(seed)
    if kind == "noise":
        return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    if kind == "stars":  # dark sky, a few bright coloured points, some at the edges
        p = rng.integers(0, 40, (h, w, 3), dtype=np.uint8)
        ys = np.r_[0, h - 1, rng.integers(0, h, 6)]
        xs = np.r_[w - 1, 0, rng.integers(0, w, 6)]
        p[ys, xs] = rng.integers(180, 256, (len(ys), 3), dtype=np.uint8)
        return p
    if kind == "grey":
        return np.repeat(rng.integers(0, 256, (h, w, 1), dtype=np.uint8), 3, axis=2)
    return np.full((h, w, 3), 255, np.uint8)  # white: every pixel at the top bin


@pytest.mark.parametrize("kind,h,w,seed,settings", [
    ("noise", 23, 37, 1, {"threshold": 0.02}),
    ("stars", 64, 48, 2, {"threshold": 0.005, "length": 15, "intensity": 0.9, "spikes": 7, "angle": 3}),
    ("stars", 1, 90, 3, {"threshold": 0.05, "length": 30}),
    ("grey", 40, 1, 4, {"threshold": 0.1}),
    ("grey", 31, 29, 5, {"threshold": 0.3, "length": 5, "intensity": -2}),
    ("white", 9, 11, 6, {}),
])
def test_generated_pictures_give_the_command_lines_bytes(cli, kind, h, w, seed, settings):
    pixels = generated(kind, h, w, seed)
    report, expected = cli.run(pixels, settings)
    result = gleamix.render(pixels, **settings)
    np.testing.assert_array_equal(result.pixels, tga_pixels(expected))
    assert printed(result) == report_numbers(report)


def test_flares_counts_the_pixels_above_the_level():
    p = np.zeros((100, 100, 3), np.uint8)
    p[10, 10:15] = 255
    p[50, 20:25] = 200
    # Ten pixels reach the share at the greys' bin, which the greys do not rise above.
    r = gleamix.render(p, threshold=0.001)
    assert r.flares == 5 and 200 / 255 <= r.level < 1
    # Fifteen reach it only among the black pixels: every other pixel is above.
    assert gleamix.render(p, threshold=0.0015).flares == 10
    assert gleamix.render(p, threshold=0.0015, spikes=0).flares == 0


def rgba(p):
    a = np.full(p.shape[:2] + (4,), 7, np.uint8)
    a[..., :3] = p
    return a[..., :3]


def bgr(p):
    return np.ascontiguousarray(p[..., ::-1])[..., ::-1]


def padded(p):
    big = np.zeros((p.shape[0] * 2, p.shape[1] * 3, 3), np.uint8)
    big[::2, ::3] = p
    return big[::2, ::3]


def flipped(p):
    return np.ascontiguousarray(p[::-1, ::-1])[::-1, ::-1]


def transposed(p):
    return np.ascontiguousarray(p.transpose(1, 0, 2)).transpose(1, 0, 2)


def planar(p):
    return np.ascontiguousarray(p.transpose(2, 0, 1)).transpose(1, 2, 0)


def unpickled(p):  # its dtype equals uint8 without being numpy's own uint8 object
    import pickle
    return pickle.loads(pickle.dumps(p))


def read_only(p):
    q = p.copy()
    q.flags.writeable = False
    return q


@pytest.mark.parametrize("view", [np.asfortranarray, rgba, bgr, padded, flipped, transposed, planar, read_only,
                                  unpickled])
def test_any_strides_give_the_bytes_of_the_contiguous_array(view):
    p = generated("stars", 37, 53, 7)
    v = view(p)
    assert v.shape == p.shape and np.array_equal(v, p)
    before = v.copy()
    out = gleamix.add_flares(v, 0.01)
    np.testing.assert_array_equal(out, gleamix.add_flares(p, 0.01))
    assert np.array_equal(v, before), "the input was changed"
    assert out.flags.c_contiguous and out.dtype == np.uint8 and out.shape == p.shape


def test_a_pillow_image_is_taken_as_its_array():
    Image = pytest.importorskip("PIL.Image")
    p = generated("stars", 20, 30, 8)
    image = Image.fromarray(p)
    np.testing.assert_array_equal(gleamix.add_flares(image), gleamix.add_flares(p))
    np.testing.assert_array_equal(gleamix.add_flares(np.asarray(image)), gleamix.add_flares(p))


@pytest.mark.parametrize("pixels,fragment", [
    (np.zeros((4, 5), np.uint8), "shape (height, width, 3) for red, green and blue, not (4, 5)"),
    (np.zeros((4, 5, 4), np.uint8), "not (4, 5, 4)"),
    (np.zeros((4, 5, 1), np.uint8), "not (4, 5, 1)"),
    (np.zeros((2, 4, 5, 3), np.uint8), "not (2, 4, 5, 3)"),
    (np.zeros(3, np.uint8), "not (3,)"),
    (np.zeros((4, 5, 3), np.float64), "dtype uint8, uint16 or float32, not float64"),
    (np.zeros((4, 5, 3), np.float16), "dtype uint8, uint16 or float32, not float16"),
    (np.zeros((4, 5, 3), np.uint32), "dtype uint8, uint16 or float32, not uint32"),
    (np.zeros((4, 5, 3), np.int8), "dtype uint8, uint16 or float32, not int8"),
    (np.zeros((4, 5, 3), bool), "dtype uint8, uint16 or float32, not bool"),
    ([[[1, 2, 3]]], "dtype uint8, uint16 or float32, not int64"),
    (np.zeros((65536, 1, 3), np.uint8), "at most 65535 x 65535"),
])
def test_wrong_shapes_and_dtypes_raise_value_error(pixels, fragment):
    for call in (gleamix.add_flares, gleamix.render, gleamix.encode):
        with pytest.raises(ValueError, match=re.escape(fragment)):
            call(pixels)


@pytest.mark.parametrize("setting,value,fragment", [
    ("threshold", -0.001, "threshold must be a number from 0.0 to 1.0, not -0.001"),
    ("threshold", 1.5, "threshold must be a number from 0.0 to 1.0"),
    ("threshold", float("nan"), "threshold must be a number from 0.0 to 1.0, not nan"),
    ("length", float("inf"), "length must be a finite number, not inf"),
    ("intensity", float("-inf"), "intensity must be a finite number"),
    ("angle", float("nan"), "angle must be a finite number"),
    ("spikes", -1, "spikes must be a whole number from 0 to 2147483647, not -1"),
    ("spikes", 2**31, "not 2147483648"),
    ("spikes", 2**100, "spikes must be a whole number"),
    ("spikes", 4.5, "not 4.5"),
    ("threads", 0, "threads must be None"),
    ("threads", -2, "threads must be None"),
    ("depth", 32, "depth must be 'input', 8, 16 or 'float', not 32"),
    ("depth", "Float", "depth must be 'input', 8, 16 or 'float', not 'Float'"),
])
def test_settings_out_of_range_raise_value_error_naming_them(setting, value, fragment):
    with pytest.raises(ValueError, match=re.escape(fragment)):
        gleamix.add_flares(np.zeros((2, 2, 3), np.uint8), **{setting: value})


@pytest.mark.parametrize("setting,value,fragment", [
    ("depth", 16.0, "depth must be 'input', 8, 16 or 'float', not float"),
    ("depth", None, "depth must be 'input', 8, 16 or 'float', not NoneType"),
    ("relative", 1, "relative must be True or False, not int"),
    ("relative", "yes", "relative must be True or False, not str"),
])
def test_words_and_flags_of_the_wrong_type_raise_type_error(setting, value, fragment):
    with pytest.raises(TypeError, match=re.escape(fragment)):
        gleamix.add_flares(np.zeros((2, 2, 3), np.uint8), **{setting: value})


@pytest.mark.parametrize("value", [-0.001, 1.5, -1e-05, 1e16, 123456.789, -0.0001, -2.5e-300, 1e300,
                                   1.0000000000000002, -0.0001234])
def test_values_in_messages_are_spelled_as_python_spells_them(value):
    with pytest.raises(ValueError, match=re.escape(f"not {value!r}")):
        gleamix.add_flares(np.zeros((1, 1, 3), np.uint8), threshold=value)


def test_paths_may_be_path_objects_and_bytes(tmp_path):
    p = generated("stars", 12, 10, 3)
    gleamix.write(p, tmp_path / "a.png")
    np.testing.assert_array_equal(gleamix.read(os.fsencode(tmp_path / "a.png")), p)
    assert gleamix.flare_file(tmp_path / "a.png", tmp_path / "b.tga").flares == gleamix.render(p).flares


def test_the_version_is_the_commands():
    import subprocess

    from conftest import GLEAMIX_EXE

    version = subprocess.run([GLEAMIX_EXE, "--version"], capture_output=True, text=True, check=True).stdout
    assert version.splitlines()[0] == "gleamix " + gleamix.__version__


def test_defaults_are_the_command_lines_in_its_order():
    import subprocess

    from conftest import GLEAMIX_EXE

    help_text = subprocess.run([GLEAMIX_EXE, "--help"], capture_output=True, text=True, check=True).stdout
    settings = help_text.split("Settings, by name or by position", 1)[1].split("\nOptions:", 1)[0]
    named = re.findall(r"--([\w-]+)(?:=\S+.*?; default (\S+)\n)?", settings, re.S)
    assert list(gleamix.DEFAULTS) == [name.replace("-", "_") for name, _ in named]
    for name, default in named:
        given = gleamix.DEFAULTS[name.replace("-", "_")]
        if not default:  # a flag, off unless given
            assert given is False, name
        elif type(given) is str:
            assert given == default, name
        else:
            assert given == float(default) and type(given) in (int, float), name


WRITTEN = {"out.tga": "tga", "out.png": "png", "out.jpg": "jpeg", "OUT.JPEG": "jpeg", "out.tif": "tiff",
           "out.TIFF": "tiff", "out.webp": "webp", "out.ppm": "ppm", "out.pnm": "pnm", "out.pam": "pam"}


@pytest.mark.parametrize("name,fmt", WRITTEN.items())
def test_written_files_are_the_command_lines(cli, tmp_path, name, fmt):
    settings = {"threshold": 0.003, "length": 25}
    _, expected = cli.run(SAMPLE, settings, suffix="." + name.split(".")[1])
    flared = gleamix.add_flares(gleamix.read(str(SAMPLE)), **settings)
    gleamix.write(flared, str(tmp_path / name))
    assert (tmp_path / name).read_bytes() == expected
    assert gleamix.encode(flared, fmt) == expected


@pytest.mark.parametrize("name", ["out.tga", "out.png", "out.jpg", "out.tif", "out.webp", "out.ppm"])
def test_flare_file_is_the_command_lines_run(cli, tmp_path, name):
    Image = pytest.importorskip("PIL.Image")
    # A photograph as cameras write it: JPEG with a colour profile and Exif.
    photo = Image.fromarray(generated("stars", 48, 64, 11))
    exif = Image.Exif()
    exif[0x010F] = "gleamix test camera"
    source = tmp_path / "photo.jpg"
    photo.save(source, quality=92, exif=exif, icc_profile=b"\0\0\0\x20not really a profile, but bytes")
    settings = {"threshold": 0.01, "length": 18, "intensity": 0.7, "spikes": 5}
    for picture in (source, SAMPLE):
        report, expected = cli.run(picture, settings, suffix="." + name.split(".")[1])
        result = gleamix.flare_file(str(picture), str(tmp_path / name), **settings)
        assert (tmp_path / name).read_bytes() == expected
        assert printed(result) == report_numbers(report) and result.pixels is None


@pytest.mark.parametrize("fmt", ["png", "tga", "tiff", "ppm", "pam"])
def test_lossless_files_read_back_unchanged(tmp_path, fmt):
    p = generated("noise", 13, 17, 9)
    np.testing.assert_array_equal(gleamix.decode(gleamix.encode(p, fmt)), p)
    gleamix.write(p[::-1], str(tmp_path / "picture"), format=fmt)  # no extension: the format decides
    np.testing.assert_array_equal(gleamix.read(str(tmp_path / "picture")), p[::-1])


def rgb_profile(size=400):
    """A display profile libpng would keep: a sound header and one tag over the rest."""
    import struct

    p = bytearray((i * 7 + i // 251) & 0xFF for i in range(size))
    p[:132] = bytes(132)
    struct.pack_into(">II4s4s4s", p, 0, size, 0, b"\x02\x10\0\0", b"mntr", b"RGB ")
    p[20:24], p[36:40] = b"XYZ ", b"acsp"
    struct.pack_into(">III", p, 68, 0xF6D6, 0x10000, 0xD32D)
    struct.pack_into(">I4sII", p, 128, 1, b"desc", 144, size - 144)
    return bytes(p)


# Exif in TIFF form with one entry, Make "test", and a one-line XMP packet.
METADATA = {
    "icc": rgb_profile(),
    "exif": b"II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x05\0\0\0\x1a\0\0\0\0\0\0\0test\0",
    "xmp": b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>',
}
NONE = {"icc": b"", "exif": b"", "xmp": b""}


# TIFF keeps Exif as directories of its own, which Make alone does not need.
@pytest.mark.parametrize("fmt,kept", [("png", METADATA), ("jpeg", METADATA), ("webp", METADATA),
                                      ("tiff", {**METADATA, "exif": b""})])
def test_metadata_goes_through_memory_and_files(tmp_path, fmt, kept):
    p = generated("noise", 8, 9, 12)
    pixels, md = gleamix.decode(gleamix.encode(p, fmt, metadata=METADATA), metadata=True)
    assert pixels.shape == p.shape and md == kept
    gleamix.write(p, str(tmp_path / "x"), format=fmt, metadata=md)
    assert gleamix.read(str(tmp_path / "x"), metadata=True)[1] == kept
    assert gleamix.decode(gleamix.encode(p, fmt), metadata=True)[1] == NONE
    assert gleamix.decode(gleamix.encode(p, fmt, metadata={"xmp": None}), metadata=True)[1] == NONE


def test_formats_without_metadata_drop_it():
    p = generated("noise", 4, 4, 13)
    for fmt in ["tga", "ppm"]:
        assert gleamix.encode(p, fmt, metadata=METADATA) == gleamix.encode(p, fmt)


def test_jpeg_quality_changes_the_file():
    p = generated("noise", 16, 16, 10)
    assert gleamix.encode(p, "jpeg", quality=30) != gleamix.encode(p, "jpeg")
    assert gleamix.decode(gleamix.encode(p, "jpeg", quality=30)).shape == p.shape


def test_file_failures_raise_gleamix_error_with_the_commands_message(tmp_path):
    with pytest.raises(gleamix.Error, match=r"^Trouble opening TGA file .*missing\.tga\nNo such file or directory$"):
        gleamix.read(str(tmp_path / "missing.tga"))
    (tmp_path / "short.tga").write_bytes(tga_bytes(np.zeros((4, 4, 3), np.uint8))[:30])
    with pytest.raises(gleamix.Error, match="appears truncated"):
        gleamix.read(str(tmp_path / "short.tga"))
    with pytest.raises(gleamix.Error, match="^Unsupported image file memory"):
        gleamix.decode(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
    with pytest.raises(gleamix.Error, match=r"^Trouble opening TGA file .*dir\.png\nNo such file or directory$"):
        gleamix.write(np.zeros((2, 2, 3), np.uint8), str(tmp_path / "no" / "such" / "dir.png"))
    assert issubclass(gleamix.Error, RuntimeError)


@pytest.mark.parametrize("call,fragment", [
    (lambda p: gleamix.encode(p, "gif"),
     "format must be a file extension gleamix writes, such as 'png', 'jpeg' or 'tga', not 'gif'"),
    (lambda p: gleamix.write(p, "x.png", format="png/../x"), "not 'png/../x'"),
    (lambda p: gleamix.encode(p, "x.png"), "not 'x.png'"),
    (lambda p: gleamix.encode(p, "jpeg", quality=0), "quality must be a whole number from 1 to 100, not 0"),
    (lambda p: gleamix.write(p, "x.jpg", quality=101), "not 101"),
    (lambda p: gleamix.encode(p, metadata={"gps": b""}), "metadata has 'icc', 'exif' and 'xmp', not 'gps'"),
])
def test_bad_write_arguments_raise_value_error(call, fragment):
    with pytest.raises(ValueError, match=re.escape(fragment)):
        call(np.zeros((2, 2, 3), np.uint8))


def test_empty_pictures_pass_through():
    for shape in [(0, 0, 3), (0, 5, 3), (5, 0, 3)]:
        r = gleamix.render(np.zeros(shape, np.uint8))
        assert r.pixels.shape == shape and r.flares == 0


def stub_declarations():
    """Each name the stub declares: a function's parameters as (name, default, keyword-only), a class's
    members, None for a module attribute.  The first of a function's overloads gives its defaults."""
    import ast

    stub = ast.parse((pathlib.Path(gleamix.__file__).parent / "gleamix.pyi").read_text())
    declared = {}

    def value(node):
        return inspect.Parameter.empty if node is None else ast.literal_eval(node)

    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            a = node.args
            defaults = [None] * (len(a.args) - len(a.defaults)) + a.defaults
            params = [(p.arg, value(d), False) for p, d in zip(a.args, defaults)]
            params += [(p.arg, value(d), True) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
            declared.setdefault(node.name, (params, ast.get_docstring(node) or ""))
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = sorted(n.name for n in node.body if isinstance(n, ast.FunctionDef))
        elif isinstance(node, ast.AnnAssign):  # module attributes; plain assignments are the stub's aliases
            declared[node.target.id] = None
    return declared


def test_the_type_stub_declares_what_the_module_has():
    declared = stub_declarations()
    public = {n for n in dir(gleamix) if not n.startswith("_")} | {"__version__"}
    assert set(declared) == public
    for name, declaration in declared.items():
        thing = getattr(gleamix, name)
        if inspect.isclass(thing) and thing is not gleamix.Error:
            assert declaration == sorted(n for n in dir(thing) if not n.startswith("_")), name
        elif callable(thing) and not inspect.isclass(thing):
            params = [(p.name, p.default, p.kind == p.KEYWORD_ONLY) for p in inspect.signature(thing).parameters.values()]
            assert declaration[0] == params, name


def range_in_message(setting):
    """What the setting accepts, as its ValueError says it."""
    default = gleamix.DEFAULTS[setting]
    beyond = {bool: 2, str: "none of them", int: -1}.get(type(default), float("inf"))
    # A flag given a number is the wrong type rather than out of range.
    with pytest.raises(TypeError if type(default) is bool else ValueError) as raised:
        gleamix.add_flares(np.zeros((1, 1, 3), np.uint8), **{setting: beyond})
    return re.match(rf"{setting} must be (.*), not ", str(raised.value)).group(1)


@pytest.mark.parametrize("function", ["render", "add_flares", "flare_file"])
def test_help_and_the_stub_give_every_setting_with_its_range_and_default(function):
    _, stub_doc = stub_declarations()[function]
    for doc in (getattr(gleamix, function).__doc__, stub_doc):
        for setting, default in gleamix.DEFAULTS.items():
            assert re.search(rf"^ *{setting} ", doc, re.M), (function, setting)
            assert f"{range_in_message(setting)}, default {default!r}" in doc, (function, setting)


@pytest.mark.parametrize("call", [
    lambda p: gleamix.add_flares(p, treshold=0.01),
    lambda p: gleamix.render(p, 0.01, spike=4),
    lambda p: gleamix.flare_file("a.png", "b.png", thread=2),
    lambda p: gleamix.write(p, "x.png", qualty=90),
    lambda p: gleamix.encode(p, "png", meta=None),
    lambda p: gleamix.decode(b"", metdata=True),
    lambda p: gleamix.add_flares(p, 0.01, 20, 0.5, 6, 15, None, 3),
])
def test_a_wrong_keyword_is_a_short_type_error_naming_the_right_ones(call):
    with pytest.raises(TypeError) as raised:
        call(np.zeros((300, 300, 3), np.uint8))
    message = str(raised.value)
    assert len(message.splitlines()) <= 3 and "array" not in message, message
    function = re.match(r"(\w+)\(\)", message).group(1)
    for name in inspect.signature(getattr(gleamix, function)).parameters:
        assert name in message.split("its arguments are ", 1)[1], message
    if "unexpected keyword" in message:
        assert "did you mean" in message, message


def test_results_come_back_from_other_processes():
    import pickle
    from concurrent.futures import ProcessPoolExecutor

    p = generated("stars", 30, 40, 13)
    here = gleamix.render(p, 0.02)
    with ProcessPoolExecutor(1) as pool:
        there = pool.submit(gleamix.render, p, 0.02).result()
    for result in (pickle.loads(pickle.dumps(here)), there):
        np.testing.assert_array_equal(result.pixels, here.pixels)
        assert (result.level, result.darkest, result.brightest, result.flares) == \
            (here.level, here.darkest, here.brightest, here.flares)
    assert pickle.loads(pickle.dumps(gleamix.Error("x"))).args == ("x",)


@pytest.mark.parametrize("call", [
    lambda d: gleamix.read(str(d / "in.tga") + "\0.png"),
    lambda d: gleamix.write(np.zeros((2, 2, 3), np.uint8), str(d / "y.png") + "\0.jpg"),
    lambda d: gleamix.flare_file(str(d / "in.tga") + "\0x", str(d / "out.tga")),
    lambda d: gleamix.flare_file(str(d / "in.tga"), str(d / "y.png") + "\0.jpg"),
])
def test_a_path_with_a_nul_byte_is_refused_and_names_no_file(tmp_path, call):
    # Cut at the NUL, the path would name another file: y.png, written as JPEG.
    (tmp_path / "in.tga").write_bytes(tga_bytes(np.zeros((2, 2, 3), np.uint8)))
    with pytest.raises(ValueError, match="must not hold a NUL byte"):
        call(tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["in.tga"]
