// FITS pictures: the primary HDU's image, through cfitsio.  Internal to the
// image library.
//
// Read: BITPIX 8 (no BSCALE, BZERO or BLANK) as u8 levels; BITPIX 16 with
// BZERO 32768 and BSCALE 1 (no BLANK) as u16 levels; every other kind, the
// integers after BSCALE and BZERO, their BLANK value as NaN, as f32 values.
// NAXIS 2 is grey (the three planes equal), NAXIS 3 holds NAXIS3 = 3 planes,
// red, green and blue, or 1, grey.  The file's first row is the picture's
// bottom row.  A float picture whose largest finite value exceeds 1 takes
// that value as its float_scale; its NaN and infinite samples are counted in
// non_finite, as samples of the picture (a grey file's once for each of the
// three planes).  The header's cards but the structural ones are kept in
// metadata.fits_cards, 80 characters each as the file has them.
//
// Written: by the picture's depth, BITPIX 8, 16 with BZERO 32768, or -32 (the
// samples as the picture holds them: the writer does not rescale), NAXIS 2
// when every pixel is grey, else NAXIS 3 with NAXIS3 = 3, rows bottom-up; the
// picture's cards, then a HISTORY card naming gleamix, its version and the
// run's settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "image/byte_reader.h"

namespace gleamix {

// Whether the first bytes open a FITS file: "SIMPLE  =" at byte 0.
bool looks_like_fits(std::span<const std::uint8_t> first);
// Whether they open an XISF file, a format of the same users that is not
// read: "XISF0100" at byte 0.
bool looks_like_xisf(std::span<const std::uint8_t> first);

// Reads at the file's own depth, or at `cap` where that is shallower: a
// 16-bit file is reduced to u8 by round(v * 255 / 65535), a float one to
// u8 or u16 by round(e * 255) or round(e * 65535), e its value in 0..1
// (min(max(s / float_scale, 0), 1), NaN and infinities as 0).  A reduced
// float picture keeps its non_finite count; its float_scale is 1.
//
// The header is parsed by cfitsio; the data unit is streamed from `in` a
// band of rows at a time, so that reading holds little beyond the planes
// whatever the source (a file, a pipe or memory).  Every failure throws
// Error with a one-line message naming `name`, and the size the header
// claims is checked before the planes are allocated.
PlanarImage decode_fits(ByteReader& in, const std::string& name, Depth cap = Depth::f32);

// The bytes onto `out`; false when cfitsio fails.  Write errors of the stream
// itself are left in its error flag.  `settings` is the run's settings as the
// HISTORY card should give them ("" for none).
bool encode_fits(const PlanarImage& image, std::FILE* out, std::string_view settings);

// Whether a header card is one that describes the data's layout (SIMPLE,
// BITPIX, NAXISn, EXTEND, BZERO, BSCALE, BLANK, END, the checksums...):
// those are made anew for each file, never carried.
bool structural_fits_card(std::string_view card);

}  // namespace gleamix
