// ICC profiles as the files carry them.  Internal to the image library.
#pragma once

#include <cstdint>
#include <span>

namespace gleamix {

// Whether `profile` has a sound ICC header (its stated size, the "acsp"
// signature, a tag table inside it) and describes RGB data.  Every picture in
// memory and every file written is RGB: a greyscale or CMYK profile would
// tell colour-managed readers something false, and a broken one may make
// them refuse the file, so such profiles are dropped rather than copied.
bool icc_profile_fits_rgb(std::span<const std::uint8_t> profile);

}  // namespace gleamix
