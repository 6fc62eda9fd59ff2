// Colour profiles and Exif blocks made for the tests of metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

// A display profile of `size` (at least 144) bytes: a sound header and one
// tag that covers the rest, filled with a pattern that shows any reordering.
std::vector<std::uint8_t> rgb_profile(std::size_t size, const char* colour_space = "RGB ");

// Exif in TIFF form, little-endian: Make "Cam" and the orientation, then
// `padding` bytes the IFD does not point at.
std::vector<std::uint8_t> exif_with(unsigned orientation, std::size_t padding = 0);

}  // namespace testing_support
