// A view of a picture: the part of it a page shows, at the size it shows it,
// as 8-bit RGBA rows ready for a canvas.  Pure: no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "gleamix/picture.h"

namespace gleamix::studio {

// The region of the picture, in its pixels, and the view's own size, never
// larger than the region's: a page enlarges a view itself, so that its
// pixels stay the picture's.
struct ViewRegion {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::uint32_t view_width = 0, view_height = 0;
};

// The most pixels a view may have: an 8K screen's.
constexpr std::uint64_t most_view_pixels = std::uint64_t{1} << 25;

// The view of `region` of `picture`, which it must lie inside: rows from
// the top, 4 bytes a pixel (red, green, blue, 255).  View pixel (i, j) is the
// mean of the picture's pixels in columns left + floor(i * width /
// view_width) up to, not including, left + floor((i + 1) * width /
// view_width), and the rows alike, rounded to nearest, halves up; a view of
// the region's own size is its pixels exactly.  16-bit and float samples
// take their 8-bit levels first, as an 8-bit file of them holds.
std::vector<std::uint8_t> make_view(const PlanarImage& picture, const ViewRegion& region, unsigned threads);

}  // namespace gleamix::studio
