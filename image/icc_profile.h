// ICC profiles as the files carry them.  Internal to the image library.
#pragma once

#include <cstdint>
#include <span>

namespace gleamix {

// Whether `profile` has a sound ICC header (its stated size, the "acsp"
// signature, an XYZ or Lab connection space, a tag table whose tags all lie
// inside it) and describes the colours of RGB pictures: the checks libpng
// makes, so that every profile kept survives a PNG.  Every picture in
// memory and every file written is RGB: a greyscale or CMYK profile would
// tell colour-managed readers something false, and a broken one may make
// them refuse the file, so such profiles are dropped rather than copied.
bool icc_profile_fits_rgb(std::span<const std::uint8_t> profile);

}  // namespace gleamix
