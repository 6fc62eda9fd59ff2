#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/.

read/: every TGA variant the reader accepts, PNG files of each colour type and
bit depth, TIFF files of each kind (uncompressed, written here), PNM files of
each kind, PFM files of both byte orders, the first bytes of formats that are not read, JPEG, compressed TIFF
and WebP files when a gleamix executable is given to make them, and broken
files of each kind.  run/: ten setting bytes followed by a small
picture.  fits/: FITS files of every BITPIX, shape and scaling the FITS
reader takes, and broken ones.

    fuzz/make_corpus.py [path/to/gleamix]
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
READ = os.path.join(HERE, "corpus", "read")
RUN = os.path.join(HERE, "corpus", "run")
FITS = os.path.join(HERE, "corpus", "fits")


def picture(w, h, seed):
    rnd = random.Random(seed)
    pixels = []
    for y in range(h):
        for x in range(w):
            if rnd.random() < 0.08:
                pixels.append((255, 255, rnd.choice([255, 200, 40])))
            elif x < w // 2 and y == h // 2:
                pixels.append((200, 10, 10))  # a run for RLE
            else:
                pixels.append((rnd.randrange(40), rnd.randrange(40), rnd.randrange(60)))
    return w, h, pixels


def rle(pixels, bpp):
    out = bytearray()
    i = 0
    while i < len(pixels):
        run = 1
        while i + run < len(pixels) and run < 128 and pixels[i + run] == pixels[i]:
            run += 1
        if run > 1:
            out.append(0x80 | (run - 1))
            out += pixels[i]
            i += run
            continue
        raw = 1
        while i + raw < len(pixels) and raw < 128 and not (
                i + raw + 1 < len(pixels) and pixels[i + raw] == pixels[i + raw + 1]):
            raw += 1
        out.append(raw - 1)
        for p in pixels[i:i + raw]:
            out += p
        i += raw
    return bytes(out)


def tga(pic, image_type=2, depth=24, bottom_up=False, right_to_left=False, ident=b"", map_first=0, map_bits=24,
        extra_map=False):
    w, h, pixels = pic
    base = image_type - 8 if image_type > 8 else image_type
    order = []
    for fy in range(h):
        y = h - 1 - fy if bottom_up else fy
        for fx in range(w):
            x = w - 1 - fx if right_to_left else fx
            order.append(pixels[y * w + x])
    palette = []
    if base == 2 and depth in (15, 16):
        stored = [struct.pack("<H", 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3) for r, g, b in order]
    elif base == 2:
        stored = [bytes((b, g, r)) + (b"\x7f" if depth == 32 else b"") for r, g, b in order]
    elif base == 3:
        stored = [bytes((r,)) + (b"\x80" if depth == 16 else b"") for r, g, b in order]
    else:
        index = {}
        stored = []
        for p in order:
            if p not in index:
                index[p] = len(palette)
                palette.append(p)
            stored.append(bytes((index[p] + map_first,)))
    has_map = base == 1 or extra_map
    map_len = len(palette) if base == 1 else (2 if extra_map else 0)
    desc = (0 if bottom_up else 0x20) | (0x10 if right_to_left else 0)
    head = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if has_map else 0, image_type,
                       map_first if has_map else 0, map_len, map_bits if has_map else 0, 0, 0, w, h, depth, desc)
    body = bytearray(ident)
    if base == 1:
        for r, g, b in palette:
            if map_bits in (15, 16):
                body += struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | b >> 3)
            else:
                body += bytes((b, g, r)) + (b"\xff" if map_bits == 32 else b"")
    elif extra_map:
        body += b"\xee" * (map_len * ((map_bits + 7) // 8))
    body += rle(stored, 0) if image_type > 8 else b"".join(stored)
    return head + bytes(body)


def png(pic, colour_type, bit_depth, interlace=0, palette_size=0):
    w, h, pixels = pic
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = []
    palette = sorted(set(pixels))[:256] if colour_type == 3 else []
    for y in range(h):
        row = bytearray([0])
        for x in range(w):
            r, g, b = pixels[y * w + x]
            grey = (r + g + b) // 3
            if colour_type == 0:
                vals = [grey]
            elif colour_type == 2:
                vals = [r, g, b]
            elif colour_type == 3:
                vals = [palette.index((r, g, b)) if (r, g, b) in palette else 0]
            elif colour_type == 4:
                vals = [grey, 200]
            else:
                vals = [r, g, b, 128]
            for v in vals:
                if bit_depth == 16:
                    row += struct.pack(">H", min(65535, v * 257 + (x & 3)))
                elif bit_depth == 8:
                    row.append(v)
                else:
                    row.append(v & ((1 << bit_depth) - 1))
        if bit_depth < 8:  # pack the samples
            samples = row[1:]
            per = 8 // bit_depth
            packed = bytearray([0])
            for i in range(0, len(samples), per):
                byte = 0
                for k in range(per):
                    v = samples[i + k] if i + k < len(samples) else 0
                    byte |= v << (8 - bit_depth * (k + 1))
                packed.append(byte)
            row = packed
        rows.append(bytes(row))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bit_depth, colour_type, 0, 0, 0))
    if colour_type == 3:
        data += chunk(b"PLTE", b"".join(bytes(p) for p in palette))
    # Interlaced files are written as the same rows here; libpng still
    # exercises its checks on the header.
    return data + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")


def tiff(pic, kind, big_endian=False, orientation=1, tiled=False, exif=False, photometric_tag=True):
    """An uncompressed TIFF of the picture: kind is grey8, grey16, rgb8, rgb16,
    rgba8, palette8, bilevel, float, grey12, rgba4 (4-4-4-4), int16 (signed),
    half_rgb (half floats) or float_rgb (with NaN, infinity and negative
    samples); without its Photometric entry unless photometric_tag."""
    w, h, pixels = pic
    e = ">" if big_endian else "<"
    spp, bits, photometric, fmt = {"grey8": (1, 8, 1, 1), "grey16": (1, 16, 1, 1), "rgb8": (3, 8, 2, 1),
                                   "rgb16": (3, 16, 2, 1), "rgba8": (4, 8, 2, 1), "palette8": (1, 8, 3, 1),
                                   "bilevel": (1, 1, 0, 1), "float": (1, 32, 1, 3), "grey12": (1, 12, 1, 1),
                                   "rgba4": (4, 4, 2, 1), "int16": (1, 16, 1, 2), "half_rgb": (3, 16, 2, 3),
                                   "float_rgb": (3, 32, 2, 3)}[kind]
    palette = sorted(set(pixels))[:256]

    def samples(x, y):
        r, g, b = pixels[y * w + x] if x < w and y < h else (0, 0, 0)
        grey = (r + g + b) // 3
        return {"grey8": [grey], "grey16": [grey * 257], "rgb8": [r, g, b], "rgb16": [r * 257, g * 257, b * 257],
                "rgba8": [r, g, b, 99], "palette8": [palette.index((r, g, b)) if (r, g, b) in palette else 0],
                "bilevel": [grey > 127], "float": [grey / 200.0], "grey12": [grey * 16 + x % 16],
                "rgba4": [r >> 4, g >> 4, b >> 4, 9], "int16": [grey * 128 - 8192],
                "half_rgb": [r / 200.0, g / 200.0, b / 200.0],
                "float_rgb": [float("nan") if x == y else r / 200.0, -g / 100.0 if y == 1 else g / 30.0,
                              float("inf") if x == 3 and y == 2 else b / 200.0]}[kind]

    def row_bytes(x0, width, y):
        if bits not in (8, 16, 32):
            # Packed first bit highest, rows to whole bytes.
            value, n = 0, 0
            for i in range(width):
                for v in samples(x0 + i, y):
                    value, n = value << bits | int(v), n + bits
            value <<= -n % 8
            return value.to_bytes((n + 7) // 8, "big")
        code = {8: "B", 16: "e" if fmt == 3 else "h" if fmt == 2 else "H", 32: "f"}[bits]
        return b"".join(struct.pack(e + code, v) for i in range(width) for v in samples(x0 + i, y))

    chunks = []
    if tiled:
        for y0 in range(0, h, 16):
            for x0 in range(0, w, 16):
                chunks.append(b"".join(row_bytes(x0, 16, y0 + r) for r in range(16)))
    else:
        chunks = [b"".join(row_bytes(0, w, y) for y in range(h))]
    entries = [(256, 3, [w]), (257, 3, [h]), (258, 3, [bits] * spp), (259, 3, [1]), (262, 3, [photometric]),
               (274, 3, [orientation]), (277, 3, [spp]), (339, 3, [fmt] * spp)]
    if not photometric_tag:
        entries = [entry for entry in entries if entry[0] != 262]
    if spp == 4:
        entries.append((338, 3, [2]))
    if kind == "palette8":
        colours = palette + [(0, 0, 0)] * (256 - len(palette))
        entries.append((320, 3, [c[i] * 257 for i in range(3) for c in colours]))
    offsets_tag, counts_tag = (324, 325) if tiled else (273, 279)
    if tiled:
        entries += [(322, 3, [16]), (323, 3, [16])]
    else:
        entries.append((278, 3, [h]))
    data = b"".join(chunks)
    # Header, then the pixel data, then the directory and its long values.
    offsets, at = [], 8
    for c in chunks:
        offsets.append(at)
        at += len(c)
    entries += [(offsets_tag, 4, offsets), (counts_tag, 4, [len(c) for c in chunks])]
    entries.sort()
    ifd_at = 8 + len(data) + (len(data) & 1)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd, extra = struct.pack(e + "H", len(entries)), b""
    for tag, typ, values in entries:
        packed = b"".join(struct.pack(e + ("H" if typ == 3 else "I"), v) for v in values)
        if len(packed) <= 4:
            ifd += struct.pack(e + "HHI", tag, typ, len(values)) + packed.ljust(4, b"\0")
        else:
            ifd += struct.pack(e + "HHII", tag, typ, len(values), extra_at + len(extra))
            extra += packed
    ifd += struct.pack(e + "I", 0)
    head = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", ifd_at)
    out = head + data + b"\0" * (len(data) & 1) + ifd + extra
    if exif:
        # An Exif directory after everything else: a rational and a date
        # stored outside their entries, pointed to from the first directory.
        out += b"\0" * (len(out) & 1)
        at = len(out)
        sub = struct.pack(e + "H", 2) + struct.pack(e + "HHII", 0x829A, 5, 1, at + 30)
        sub += struct.pack(e + "HHII", 0x9003, 2, 20, at + 38) + struct.pack(e + "I", 0)
        sub += struct.pack(e + "II", 1, 250) + b"2026:12:22 06:00:00\0"
        out += sub
        ifd = bytearray(ifd)
        count = struct.unpack(e + "H", ifd[:2])[0]
        ifd[:2] = struct.pack(e + "H", count + 1)
        entry = struct.pack(e + "HHII", 34665, 4, 1, at)
        ifd = bytes(ifd[:2 + 12 * count]) + entry + bytes(ifd[2 + 12 * count:])
        # The longer directory moves to the end, its long values kept where they are.
        out = out[:4] + struct.pack(e + "I", len(out) + (len(out) & 1)) + out[8:] + b"\0" * (len(out) & 1) + ifd
    return out


def raw_tiff(entries, data=b""):
    """A little-endian TIFF of `data` after the header and then one directory
    of (tag, type, values) entries, in the order given; a value of
    ("at", count, offset) points elsewhere."""
    ifd_at = 8 + len(data) + (len(data) & 1)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd, extra = struct.pack("<H", len(entries)), b""
    for tag, typ, values in entries:
        if values[0] == "at":
            ifd += struct.pack("<HHII", tag, typ, values[1], values[2])
            continue
        packed = b"".join(struct.pack("<" + ("H" if typ == 3 else "I"), v) for v in values)
        if len(packed) <= 4:
            ifd += struct.pack("<HHI", tag, typ, len(values)) + packed.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, typ, len(values), extra_at + len(extra))
            extra += packed
    return b"II*\0" + struct.pack("<I", ifd_at) + data + b"\0" * (len(data) & 1) + ifd + b"\0" * 4 + extra


def hostile_tiffs():
    """Small forms of the files that once took gigabytes or misread."""
    grey = [(256, 4, [2]), (257, 4, [2]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]), (273, 4, [8]),
            (277, 3, [1]), (278, 4, [2]), (279, 4, [4])]
    blob_at = 12
    tag_bomb = raw_tiff(grey + [(40000 + k, 7, ("at", 256, blob_at)) for k in range(64)],
                        bytes([10, 20, 30, 40]) + b"\x5a" * 256)
    tile = raw_tiff([(256, 4, [16]), (257, 4, [16]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]), (277, 3, [1]),
                     (322, 4, [4096]), (323, 4, [4096]), (324, 4, [8]), (325, 4, [64])], b"\0" * 64)
    planes = bytes(10 * p + i for p in range(3) for i in range(12))
    few_strips = raw_tiff([(256, 4, [4]), (257, 4, [3]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [2]),
                           (273, 4, [8, 20, 32]), (277, 3, [3]), (278, 4, [1]), (279, 4, [12, 12, 12]),
                           (284, 3, [2])], planes)
    huge_rows = raw_tiff([(256, 4, [4]), (257, 4, [3]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [2]),
                          (273, 4, [8, 20, 32]), (277, 3, [3]), (278, 4, [2 ** 31 + 1]), (279, 4, [12, 12, 12]),
                          (284, 3, [2])], planes)
    ycbcr = raw_tiff([(256, 4, [4]), (257, 4, [2]), (258, 3, [8, 8, 8]), (259, 3, [1]), (262, 3, [6]),
                      (273, 4, [8]), (277, 3, [3]), (278, 4, [2]), (279, 4, [12]), (530, 3, [2, 2])],
                     bytes([40, 50, 60, 70, 120, 130, 80, 90, 100, 110, 140, 110]))
    return {"tag_bomb": tag_bomb, "tile_too_large": tile, "few_strips": few_strips, "huge_rows_per_strip": huge_rows,
            "ycbcr_subsampled": ycbcr}


def pnm(pic, kind, maxval=255):
    w, h, pixels = pic
    grey = [(r + g + b) // 3 for r, g, b in pixels]
    scale = lambda v: v * maxval // 255
    if kind == 1:
        return b"P1\n# gleamix\n%d %d\n" % (w, h) + b"".join(
            b"".join(b"1" if grey[y * w + x] < 128 else b"0" for x in range(w)) + b"\n" for y in range(h))
    if kind == 2:
        return b"P2 %d %d %d\n" % (w, h, maxval) + b" ".join(b"%d" % scale(v) for v in grey) + b"\n"
    if kind == 3:
        return b"P3 %d %d %d\n" % (w, h, maxval) + b" ".join(b"%d" % scale(v) for p in pixels for v in p) + b"\n"
    if kind == 4:
        rows = b""
        for y in range(h):
            row = bytearray((w + 7) // 8)
            for x in range(w):
                if grey[y * w + x] < 128:
                    row[x // 8] |= 0x80 >> (x % 8)
            rows += bytes(row)
        return b"P4\n%d %d\n" % (w, h) + rows
    code = ">H" if maxval > 255 else "B"
    if kind == 5:
        return b"P5\n%d %d\n%d\n" % (w, h, maxval) + b"".join(struct.pack(code, scale(v)) for v in grey)
    if kind == 6:
        return b"P6\n%d %d\n%d\n" % (w, h, maxval) + b"".join(struct.pack(code, scale(v)) for p in pixels for v in p)
    return (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL %d\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h, maxval) +
            b"".join(struct.pack(code, scale(v)) for p in pixels for v in p + (255,)))
def pfm(pic, grey=False, little=True, specials=False):
    """Float samples of the picture, rows bottom-up; NaN and infinity among
    them when specials."""
    w, h, pixels = pic
    rows = []
    for y in reversed(range(h)):
        for x in range(w):
            r, g, b = pixels[y * w + x]
            values = [(r + g + b) / 600.0] if grey else [r / 200.0, g / 200.0, b / 200.0]
            if specials and x == y:
                values[0] = float("nan") if x % 2 else float("-inf")
            rows.append(struct.pack(("<" if little else ">") + "%df" % len(values), *values))
    head = b"%s\n%d %d\n%s\n" % (b"Pf" if grey else b"PF", w, h, b"-1.0" if little else b"1.0")
    return head + b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def icc_profile(size, space=b"RGB "):
    head = struct.pack(">I4s4s4s4s4s", size, b"lcms", b"\x02\x10\0\0", b"mntr", space, b"XYZ ")
    head = head.ljust(36, b"\0") + b"acsp"
    head = head.ljust(68, b"\0") + struct.pack(">III", 0xF6D6, 0x10000, 0xD32D)  # D50
    head = head.ljust(128, b"\0") + struct.pack(">I4sII", 1, b"desc", 144, size - 144)
    return head + bytes(range(256)) * ((size - 144) // 256) + bytes((size - 144) % 256)


def exif(orientation, thumbnail=True):
    # Little-endian TIFF: IFD0 with Make and the orientation, linked to an IFD1.
    ifd0 = struct.pack("<HHHI4sHHIHH", 2, 0x010F, 2, 4, b"Cam\0", 0x0112, 3, 1, orientation, 0)
    ifd1_at = 8 + len(ifd0) + 4
    ifd1 = struct.pack("<HHHIII", 1, 0x0103, 3, 1, 6, 0)
    return b"II*\0" + struct.pack("<I", 8) + ifd0 + struct.pack("<I", ifd1_at if thumbnail else 0) + ifd1


XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description tiff:Orientation="6"/></rdf:RDF></x:xmpmeta>'


def with_png_chunks(data, chunks):
    return data[:33] + b"".join(chunk(k, v) for k, v in chunks) + data[33:]


def with_jpeg_segments(data, segments):
    return data[:2] + b"".join(b"\xff" + bytes([m]) + struct.pack(">H", len(v) + 2) + v for m, v in segments) + data[2:]


def metadata_seeds(png_data, jpeg):
    """Files whose metadata the readers parse: sound, split, and broken."""
    profile = icc_profile(1000)
    xmp_itxt = b"XML:com.adobe.xmp\0\0\0\0\0" + XMP
    write(READ, "png_metadata.png", with_png_chunks(png_data, [
        (b"iCCP", b"p\0\0" + zlib.compress(profile)), (b"eXIf", exif(6)), (b"iTXt", xmp_itxt)]))
    write(READ, "png_metadata_broken.png", with_png_chunks(png_data, [
        (b"iCCP", b"p\0\0" + zlib.compress(profile[:500])), (b"eXIf", exif(6)[:20]),
        (b"iTXt", b"XML:com.adobe.xmp\0\1\0\0\0" + b"not deflated")]))
    if jpeg is None:
        return
    icc = [(0xE2, b"ICC_PROFILE\0" + bytes([k + 1, 3]) + profile[k * 400:(k + 1) * 400]) for k in range(3)]
    write(READ, "jpeg_metadata.jpg", with_jpeg_segments(jpeg, [
        (0xE1, b"Exif\0\0" + exif(6)), (0xE1, b"http://ns.adobe.com/xap/1.0/\0" + XMP)] + icc[::-1]))
    write(READ, "jpeg_metadata_broken.jpg", with_jpeg_segments(jpeg, [
        (0xE1, b"Exif\0\0" + exif(3)[:30]), icc[0], icc[0], (0xE2, b"ICC_PROFILE\0\0\0")]))


def fits_card(text):
    return text[:80].ljust(80).encode()


def fits_value(key, value):
    return fits_card(key.ljust(8) + "= " + str(value).rjust(20))


def fits(bitpix, axes, values, cards=(), end=True):
    """A FITS file: the mandatory cards, `cards`, and `values` in file order."""
    header = fits_value("SIMPLE", "T") + fits_value("BITPIX", bitpix) + fits_value("NAXIS", len(axes))
    for i, n in enumerate(axes):
        header += fits_value(f"NAXIS{i + 1}", n)
    header += b"".join(fits_card(c) if isinstance(c, str) else c for c in cards)
    if end:
        header += fits_card("END")
    header += b" " * (-len(header) % 2880)
    code = {8: "B", 16: "h", 32: "i", 64: "q", -32: "f", -64: "d"}.get(bitpix, "B")
    data = struct.pack(">%d%s" % (len(values), code), *values)
    return header + data + b"\0" * (-len(data) % 2880)


def fits_seeds():
    rnd = random.Random(27)
    n = 7 * 5
    unsigned = [fits_value("BZERO", 32768), fits_value("BSCALE", 1)]
    described = [fits_card("OBJECT  = 'M31     '"), fits_card("HISTORY stacked"),
                 fits_card("CHECKSUM= 'hcHjjc9ghcEghc9g'"), fits_card("")]
    floats = [rnd.uniform(-0.2, 3) for _ in range(3 * n)]
    floats[4:7] = [float("nan"), float("inf"), -float("inf")]
    seeds = {
        "grey8": fits(8, (7, 5), [rnd.randrange(256) for _ in range(n)], described),
        "rgb8": fits(8, (7, 5, 3), [rnd.randrange(256) for _ in range(3 * n)]),
        "rgb16_unsigned": fits(16, (7, 5, 3), [rnd.randrange(-32768, 32768) for _ in range(3 * n)], unsigned),
        "grey16_signed": fits(16, (7, 5), [rnd.randrange(-32768, 32768) for _ in range(n)]),
        "rgb32_blank": fits(32, (7, 5, 3), [rnd.randrange(-99, 1 << 20) for _ in range(3 * n)],
                            [fits_value("BLANK", -99)]),
        "grey64": fits(64, (7, 5, 1), [rnd.randrange(-(1 << 40), 1 << 40) for _ in range(n)]),
        "rgb_float": fits(-32, (7, 5, 3), floats, described),
        "double_scaled": fits(-64, (7, 5, 1), floats[:n], [fits_value("BSCALE", 2.5), fits_value("BZERO", -1)]),
        "naxis0": fits(8, (), [], [fits_value("EXTEND", "T")]),
        "naxis4": fits(8, (2, 2, 1, 1), [1, 2, 3, 4]),
        "naxis3_2": fits(8, (2, 1, 2), [1, 2, 3, 4]),
        "bitpix12": fits(12, (2, 2), [1, 2, 3, 4]),
        "no_end": fits(8, (2, 2), [1, 2, 3, 4], end=False),
        "bscale_text": fits(16, (2, 2), [1, 2, 3, 4], ["BSCALE  = 'large'"]),
        "hostile": fits(-64, (65535, 65535, 3), [1.0]),
    }
    seeds["rgb16_short"] = seeds["rgb16_unsigned"][:2880 + 100]
    return seeds


def write_fits_corpus():
    if os.path.isdir(FITS):
        shutil.rmtree(FITS)
    os.makedirs(FITS)
    for name, data in fits_seeds().items():
        write(FITS, name + ".fits", data)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for folder in (READ, RUN):
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
    write_fits_corpus()
    pic = picture(7, 5, 1)
    grey = (7, 5, [(v, v, v) for v in (p[0] for p in pic[2])])
    variants = {
        "tc24_top": tga(pic), "tc24_bottom": tga(pic, bottom_up=True), "tc24_right": tga(pic, right_to_left=True),
        "tc32": tga(pic, depth=32, bottom_up=True), "tc24_id_map": tga(pic, ident=b"gleamix", extra_map=True),
        "rle24": tga(pic, 10), "rle32": tga(pic, 10, 32, bottom_up=True), "grey": tga(grey, 3, 8),
        "rle_grey": tga(grey, 11, 8, bottom_up=True), "mapped": tga(pic, 1, 8, map_first=3),
        "tc16": tga(pic, 2, 16), "rle_tc15": tga(pic, 10, 15, bottom_up=True), "grey16": tga(grey, 3, 16),
        "rle_grey16": tga(grey, 11, 16), "mapped16": tga(pic, 1, 8, map_bits=16), "mapped15": tga(pic, 9, 8, map_bits=15),
        "mapped32": tga(pic, 1, 8, map_bits=32, right_to_left=True), "rle_mapped": tga(pic, 9, 8),
    }
    for name, data in variants.items():
        write(READ, name + ".tga", data)
        write(READ, name + "_short.tga", data[:len(data) * 2 // 3])
    write(READ, "header_only.tga", variants["tc24_top"][:18])
    write(READ, "hostile.tga", struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, 65535, 65535, 24, 32) + b"\x81abc")
    write(READ, "unsupported.tga", struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 2, 12, 32) + b"\0" * 8)
    write(READ, "map_entries_8.tga", struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, 2, 8, 0, 0, 2, 2, 8, 32) + b"\0" * 8)
    tiffs = {
        "grey8": tiff(pic, "grey8"), "grey16_mm": tiff(pic, "grey16", big_endian=True), "rgb8": tiff(pic, "rgb8"),
        "rgb16": tiff(pic, "rgb16"), "rgba8_tiled": tiff(pic, "rgba8", tiled=True),
        "palette8": tiff(pic, "palette8"), "bilevel": tiff(pic, "bilevel"), "float": tiff(pic, "float"),
        "rgb8_orient6": tiff(pic, "rgb8", orientation=6), "rgb8_tiled_mm": tiff(pic, "rgb8", True, tiled=True),
        "rgb8_exif": tiff(pic, "rgb8", exif=True), "grey8_exif_mm": tiff(pic, "grey8", True, exif=True),
        "grey12": tiff(pic, "grey12"), "rgba4": tiff(pic, "rgba4", tiled=True), "int16_mm": tiff(pic, "int16", True),
        "half_rgb": tiff(pic, "half_rgb"), "bilevel_no_photometric": tiff(pic, "bilevel", photometric_tag=False),
        "float_rgb_mm": tiff(pic, "float_rgb", True),
    }
    tiffs.update(hostile_tiffs())
    for name, data in tiffs.items():
        write(READ, "tiff_" + name + ".tif", data)
    write(READ, "tiff_rgb8_short.tif", tiffs["rgb8"][:60])
    for kind in range(1, 8):
        write(READ, f"pnm_p{kind}.pnm", pnm(pic, kind))
    write(READ, "pnm_p6_16.pnm", pnm(pic, 6, 1000))
    write(READ, "pnm_p3_short.pnm", pnm(pic, 3)[:50])
    # Comments where netpbm takes them, and what it refuses.
    write(READ, "pnm_p6_comments.pnm", b"P6#c\n7#w\n5 255#m\n" + pnm(pic, 6).split(b"\n255\n", 1)[1])
    write(READ, "pnm_no_pixels.pnm", b"P5 0 5 255\n")
    write(READ, "pnm_above_maxval.pnm", b"P2 2 1 9\n9 10\n")
    write(READ, "pnm_p5_1023.pnm", pnm(pic, 5, 1023))
    write(READ, "pfm_rgb.pfm", pfm(pic))
    write(READ, "pfm_rgb_be.pfm", pfm(pic, little=False, specials=True))
    write(READ, "pfm_grey.pfm", pfm(pic, grey=True, specials=True))
    write(READ, "pfm_short.pfm", pfm(pic)[:100])
    write(READ, "pfm_bad_scale.pfm", b"PF\n7 5\n0\n" + pfm(pic).split(b"\n-1.0\n", 1)[1])
    for name, first in (("gif", b"GIF89a\x07\x00\x05\x00"), ("bmp", b"BM\x36\0\0\0"), ("pdf", b"%PDF-1.4\n"),
                        ("svg", b"<?xml version='1.0'?><svg/>"), ("avif", b"\0\0\0\x1cftypavif\0\0\0\0avifmif1")):
        write(READ, "unread." + name, first + b"\0" * 24)
    write(READ, "empty.tga", struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 0, 9, 24, 32))
    for ct, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
        for d in depths:
            data = png(pic, ct, d)
            write(READ, f"png_c{ct}_d{d}.png", data)
    write(READ, "png_short.png", png(pic, 2, 8)[:40])
    write(READ, "png_bad_crc.png", png(pic, 2, 8)[:-5] + b"xxxxx")
    # A text chunk that claims a gibibyte the file does not have.
    write(READ, "png_long_chunk.png", png(pic, 2, 8)[:33] + struct.pack(">I", 1 << 30) + b"tEXtkey\0text")

    if len(sys.argv) > 1:
        gleamix = sys.argv[1]
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.tga")
            write(tmp, "in.tga", variants["tc24_top"])
            out = os.path.join(tmp, "out.jpg")
            subprocess.run([gleamix, "0", "1", "0", "0", src, out], check=True, stdout=subprocess.DEVNULL)
            with open(out, "rb") as f:
                jpeg = f.read()
            write(READ, "plain.jpg", jpeg)
            write(READ, "short.jpg", jpeg[: len(jpeg) // 2])
            for ext in ("tif", "webp"):
                out = os.path.join(tmp, "out." + ext)
                subprocess.run([gleamix, "0", "1", "0", "0", src, out], check=True, stdout=subprocess.DEVNULL)
                with open(out, "rb") as f:
                    data = f.read()
                write(READ, "plain." + ext, data)
                write(READ, "short." + ext, data[: len(data) // 2])
            metadata_seeds(png(pic, 2, 8), jpeg)
    else:
        metadata_seeds(png(pic, 2, 8), None)

    rnd = random.Random(5)
    for k in range(24):
        w, h = rnd.randrange(1, 17), rnd.randrange(1, 17)
        small = picture(w, h, 100 + k)
        settings = bytes(rnd.randrange(256) for _ in range(10))
        kind = [2, 10, 3, 1][k % 4]
        body = tga(small if kind != 3 else (w, h, [(p[0], p[0], p[0]) for p in small[2]]), kind,
                   8 if kind in (1, 3) else 24, bottom_up=k % 3 == 0)
        write(RUN, f"run{k:02d}.bin", settings + body)
    # A few small pictures in the other formats: the flares do not depend on it.
    for k, (name, make) in enumerate((("tiff", lambda p: tiff(p, "rgb8")), ("pnm", lambda p: pnm(p, 6)),
                                      ("tga16", lambda p: tga(p, 10, 16)))):
        small = picture(9, 7, 200 + k)
        settings = bytes(rnd.randrange(256) for _ in range(10))
        write(RUN, f"run_{name}.bin", settings + make(small))
    deep_seeds()
    star_seeds()


def star_seeds():
    """Star mode and masks: the settings' bytes in the table's order (threshold,
    length and intensity two each, spikes, angle two, depth, relative, stars,
    max_stars) with the stars byte on, asking for a mask, or both, then the
    threads' and the tuning's bytes, then a picture of a few blobs, at
    whatever depth the depth byte names."""
    rnd = random.Random(7)
    for k, stars in enumerate((1, 1, 3, 3, 2, 2, 1, 3)):
        w, h = rnd.randrange(4, 16), rnd.randrange(4, 16)
        pixels = [(rnd.randrange(20), rnd.randrange(20), rnd.randrange(30)) for _ in range(w * h)]
        for _ in range(rnd.randrange(1, 5)):
            cx, cy, r = rnd.randrange(w), rnd.randrange(h), rnd.choice((0, 1, 1, 2))
            tint = (rnd.randrange(120, 256), rnd.randrange(120, 256), rnd.randrange(120, 256))
            for y in range(max(0, cy - r), min(h, cy + r + 1)):
                for x in range(max(0, cx - r), min(w, cx + r + 1)):
                    core = x == cx and y == cy and k % 2 == 0
                    pixels[y * w + x] = (255, 255, 255) if core else tint
        settings = bytes([rnd.randrange(10, 60)] + [rnd.randrange(256) for _ in range(9)] +
                         [stars, rnd.randrange(256)] + [rnd.randrange(256) for _ in range(2)])
        write(RUN, f"stars{k:02d}.bin", settings + tga((w, h, pixels), 2, 24))
    # One as floats with odd samples planted (the depth byte at offset 8).
    w, h = 9, 8
    pixels = [(250, 240, 90) if (x - 4) ** 2 + (y - 3) ** 2 <= 2 else (5, 6, 9) for y in range(h) for x in range(w)]
    settings = bytes([30, 70, 90, 70, 90, 6, 40, 200, 3 | 4 * 8, 0, 3, 9, 2, 0])
    write(RUN, "stars_deep.bin", settings + tga((w, h, pixels), 2, 24))


def deep_seeds():
    """Runs at depth: the header's depth byte (at offset 8) names 16 or
    float, its bits above the word shaping the samples (16-bit levels off
    the multiples of 257; float scales of 2.5 and 1/3; odd float samples),
    the byte after it relative strength, the two after that pixel mode; a
    16-bit PNG and a float PFM run at their own depth."""
    rnd = random.Random(6)
    depth_bytes = (2, 2 | 4, 3, 3 | 4 * 2, 3 | 4 * (4 | 8), 3 | 4 * 8, 2 | 4, 0, 0)
    for k, depth in enumerate(depth_bytes):
        w, h = rnd.randrange(2, 15), rnd.randrange(2, 15)
        small = picture(w, h, 300 + k)
        settings = bytearray(rnd.randrange(256) for _ in range(14))
        settings[8] = depth
        settings[9] = k % 2
        settings[10] = settings[11] = 0  # pixel mode, no mask
        body = tga(small, 2, 24) if depth else png(small, 2, 16) if k % 2 else pfm(small, specials=True)
        write(RUN, f"deep{k:02d}.bin", bytes(settings) + body)



if __name__ == "__main__":
    main()
