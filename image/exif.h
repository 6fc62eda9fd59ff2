// Exif data in its TIFF form: a byte-order mark ("II" or "MM"), 42, the offset
// of the first IFD, and what follows.  Offsets inside it count from the
// byte-order mark.  JPEG stores it after "Exif\0\0"; PNG's eXIf and WebP's
// EXIF chunks store it bare, though some writers put the prefix there too, so
// both forms are accepted here.  Internal to the image library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/image.h"

namespace gleamix {

// The bytes from the byte-order mark on: `bytes` without a leading
// "Exif\0\0", if it has one.
std::span<const std::uint8_t> exif_tiff_part(std::span<const std::uint8_t> bytes);

// The orientation (1..8) the first IFD states: how the stored rows must be
// turned to show the picture upright.  1 when there is no such tag, when its
// value is out of range, or when the data cannot be read.
int exif_orientation(std::span<const std::uint8_t> exif);

// A copy of the Exif data in TIFF form whose orientation says 1, for a
// picture whose pixels are already upright, and without its thumbnail.  Empty when the data has no
// readable TIFF header and first IFD: a broken block is dropped rather than
// copied into an output that readers would then trip over.
std::vector<std::uint8_t> exif_upright(std::span<const std::uint8_t> exif);

// The stored picture turned the way `orientation` (1..8, as above) says, so
// that its rows run top to bottom as shown.  Throws std::bad_alloc.
PlanarImage turned_upright(PlanarImage image, int orientation);

}  // namespace gleamix
