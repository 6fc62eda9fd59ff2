"""Writes a generated linear stack, as a stacking program leaves one before any
stretch: a faint sky with noise and stars of many colours and strengths, each
spread over a few pixels, the brightest at 0.05 of white, as 16-bit levels
(a .tif, .png, .ppm or .fits name) or floats (.pfm, or a .fits name with
--float).

    python examples/linear_stack.py stack.tif
    python examples/linear_stack.py --float stack.fits
"""
import argparse

import numpy as np

import gleamix


def linear_stack(width=480, height=320, stars=160, seed=7):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    # A sky glow brighter towards one corner, and the noise of a long stack.
    sky = 0.0012 + 0.0006 * (x / width + y / height) / 2
    picture = np.repeat(sky[..., None], 3, axis=2) * (1.0, 1.02, 1.1)
    picture += rng.normal(0.0, 0.00015, picture.shape)
    # Stars: a few bright, many faint; blue-white to orange, each a Gaussian
    # of its own width.
    peaks = 0.05 * rng.power(0.35, stars)
    peaks[0] = 0.05
    colours = np.array([(0.75, 0.85, 1.0), (1.0, 1.0, 1.0), (1.0, 0.9, 0.7), (1.0, 0.7, 0.45)])
    for k in range(stars):
        cx, cy = rng.uniform(8, width - 8), rng.uniform(8, height - 8)
        sigma = rng.uniform(0.7, 1.4)
        spot = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma * sigma))
        picture += peaks[k] * spot[..., None] * colours[k % len(colours)]
    return np.clip(picture, 0.0, 1.0)


def main():
    parser = argparse.ArgumentParser(description="Writes a generated linear stack.")
    parser.add_argument("output", help="the file to write; its name picks the format")
    parser.add_argument("--float", action="store_true", help="float samples rather than 16-bit levels")
    args = parser.parse_args()
    picture = linear_stack()
    if args.float or args.output.lower().endswith(".pfm"):
        gleamix.write(picture.astype(np.float32), args.output)
    else:
        gleamix.write(np.round(picture * 65535).astype(np.uint16), args.output)


if __name__ == "__main__":
    main()
