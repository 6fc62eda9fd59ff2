#!/usr/bin/env python3
"""Writes the deep pictures of this folder: 16-bit PNG (RGB and grey), a PNM of
maxval 1023, 16-bit and 12-bit TIFF and a float TIFF, their samples near the
edges where 8-bit rounding goes one way or the other, with NaN, infinity,
negative and above-white floats.

Each NAME.8bit.tga beside them holds the picture's 8-bit levels as the
readers gave them when they read 8 bits alone: reading at a cap of 8 bits
must go on giving exactly these.  Remade pictures need them made anew by such
a reader, so keep these files as they are.
"""
import os
import struct
import zlib

import numpy as np
import tifffile

os.chdir(os.path.dirname(os.path.abspath(__file__)))
rng = np.random.default_rng(27)
W, H = 24, 16
def png(path, a):  # a: HxWxC uint16
    h, w, c = a.shape
    ct = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    raw = b''.join(b'\0' + a[y].astype('>u2').tobytes() for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, ct, 0, 0, 0)) +
                           chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
# 16-bit levels near the 8-bit rounding edges: k * 257 + 128 and + 129, and a star.
edge = (rng.integers(0, 255, (H, W, 3)) * 257 + rng.integers(127, 131, (H, W, 3))).astype(np.uint16)
edge[8, 12] = 65535
png('sky16.png', edge)
png('grey16.png', edge[:, :, :1])
# 10-bit PNM.
a = rng.integers(0, 1024, (H, W, 3)); a[4, 5] = 1023
open('sky1023.pnm', 'wb').write(b'P6\n%d %d\n1023\n' % (W, H) + a.astype('>u2').tobytes())
# 12-bit and 16-bit TIFF (16-bit by tifffile, 12-bit in 16-bit containers is not 12-bit: write packed by hand).
tifffile.imwrite('sky16.tif', edge, photometric='rgb', compression='zlib')
b = rng.integers(0, 4096, (H, W)).astype(np.uint16); b[3, 3] = 4095
bits = ''.join(format(v, '012b') for v in b.ravel())
data = int(bits, 2).to_bytes(len(bits) // 8, 'big')
def tiff_by_hand(path, w, h, bps, spp, photometric, data, sampleformat=1):
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, bps), (259, 3, 1, 1), (262, 3, 1, photometric),
               (273, 4, 1, 0), (277, 3, 1, spp), (278, 3, 1, h), (279, 4, 1, len(data)), (339, 3, 1, sampleformat)]
    ifd_at = 8 + len(data) + (len(data) & 1)
    out = b'II*\0' + struct.pack('<I', ifd_at) + data + b'\0' * (len(data) & 1)
    out += struct.pack('<H', len(entries))
    for tag, typ, n, v in entries:
        if tag == 273: v = 8
        out += struct.pack('<HHI', tag, typ, n) + (struct.pack('<HH', v, 0) if typ == 3 else struct.pack('<I', v))
    out += b'\0\0\0\0'
    open(path, 'wb').write(out)
tiff_by_hand('grey12.tif', W, H, 12, 1, 1, data)
# Floats: values around the 8-bit edges (k + 0.5) / 255, NaN, negatives, above 1.
f = ((rng.integers(0, 255, (H, W, 3)) + 0.5 + rng.choice([-1e-6, 0, 1e-6], (H, W, 3))) / 255).astype(np.float32)
f[0, 0] = np.nan; f[0, 1] = -0.5; f[1, 0] = 3.0; f[2, 2] = np.inf
tifffile.imwrite('skyfloat.tif', f, photometric='rgb', compression='zlib')
