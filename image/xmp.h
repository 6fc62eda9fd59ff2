// XMP packets as the files carry them.  Internal to the image library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gleamix {

// A copy of the packet whose tiff:Orientation, if it states one (as an
// attribute or as an element), says 1: the pixels it goes with are upright,
// and a reader that trusts XMP over Exif must not turn them again.  The copy
// ends before the first NUL, if there is one: a packet is text, and PNG
// keeps it as a text that such a byte would end.
std::vector<std::uint8_t> xmp_upright(std::span<const std::uint8_t> xmp);

}  // namespace gleamix
