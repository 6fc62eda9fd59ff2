# render(layer=True) and add_flares(layer=True): the light alone beside the
# flared pixels, as the command's --layer writes it.
import pickle
import subprocess

import numpy as np
import pytest

import gleamix
from conftest import GLEAMIX_EXE, settings_args, tga_bytes, tga_pixels


def stars(h=48, w=64, seed=3):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 40, (h, w, 3), dtype=np.uint8)
    p[rng.integers(0, h, 8), rng.integers(0, w, 8)] = rng.integers(150, 256, (8, 3), dtype=np.uint8)
    p[h // 2, w // 3] = 255
    p[h - 10:, w - 12:] = 245  # a bright patch that the spikes saturate
    return p


@pytest.mark.parametrize("settings", [
    {"threshold": 0.01},
    {"threshold": 0.02, "length": 30, "intensity": 1.5, "spikes": 4},
    {"threshold": 0.01, "intensity": -0.8},
], ids=["defaults", "strong", "darkening"])
def test_the_layer_is_the_commands_and_gives_the_pixels_back(tmp_path, settings):
    p = stars()
    plain = gleamix.render(p, **settings)
    r = gleamix.render(p, **settings, layer=True)
    assert plain.layer is None
    np.testing.assert_array_equal(r.pixels, plain.pixels)
    assert r.layer.shape == p.shape and r.layer.dtype == p.dtype
    s, l = p.astype(int), r.layer.astype(int)
    composed = np.maximum(0, s - l) if settings.get("intensity", 0.5) < 0 else np.minimum(255, s + l)
    np.testing.assert_array_equal(composed, r.pixels)
    assert r.layer.any()

    (tmp_path / "in.tga").write_bytes(tga_bytes(p))
    subprocess.run([GLEAMIX_EXE, *settings_args(settings), "--layer", str(tmp_path / "light.tga"),
                    str(tmp_path / "in.tga"), str(tmp_path / "out.tga")], check=True, capture_output=True)
    np.testing.assert_array_equal(tga_pixels((tmp_path / "light.tga").read_bytes()), r.layer)

    pixels, layer = gleamix.add_flares(p, **settings, layer=True)
    np.testing.assert_array_equal(pixels, r.pixels)
    np.testing.assert_array_equal(layer, r.layer)
    back = pickle.loads(pickle.dumps(r))
    np.testing.assert_array_equal(back.layer, r.layer)


def test_layer_takes_a_bool_by_keyword_alone():
    p = stars(8, 8)
    with pytest.raises(TypeError, match="layer"):
        gleamix.render(p, layer="yes")
    with pytest.raises(TypeError):
        gleamix.render(p, 0.001, 20, 0.5, 6, 15, None, True)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_a_deep_layer_adds_its_levels(dtype):
    p8 = stars()
    p = (p8.astype(np.uint16) * 257) if dtype == np.uint16 else (p8 / 255).astype(np.float32)
    r = gleamix.render(p, threshold=0.01, intensity=0.9, layer=True)
    assert r.layer.dtype == dtype and r.layer.any()
    if dtype == np.uint16:
        np.testing.assert_array_equal(np.minimum(65535, p.astype(int) + r.layer), r.pixels)
        return
    # Floats add as levels of M = 2^24 - 1: a changed sample is float32(level / M).
    top = 2.0 ** 24 - 1
    ls = np.floor(np.clip(p.astype(np.float64), 0, 1) * top + 0.5)
    ll = np.floor(r.layer.astype(np.float64) * top + 0.5)
    level = np.minimum(top, ls + ll)
    np.testing.assert_array_equal(np.where(level == ls, p, (level / top).astype(np.float32)), r.pixels)
