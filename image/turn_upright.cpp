/*
 * Copies a picture's pixels into new planes turned as its Exif orientation asks; orientation 1
 * gives the picture back uncopied. turned_upright sizes the new planes and carries over the rest,
 * then the depth picks the sample type for turn_planes. Source and copy are both held until the
 * return, so a turn needs memory for two pictures.
 */
#include "image/exif.h"

namespace gleamix {

namespace {

template <class T>
void turn_planes(const PlanarImage& image, PlanarImage& out, int orientation) {
    const std::uint32_t w = image.width, h = image.height;
    const Plane* from[3] = {&image.red, &image.green, &image.blue};
    Plane* to[3] = {&out.red, &out.green, &out.blue};
    for (int c = 0; c < 3; ++c) {
        const std::span<const T> src = image.samples<T>(*from[c]);
        const std::span<T> dst = out.samples<T>(*to[c]);
        for (std::uint32_t sy = 0; sy < h; ++sy) {
            for (std::uint32_t sx = 0; sx < w; ++sx) {
                std::uint32_t dx = sx, dy = sy;
                switch (orientation) {
                    case 2: dx = w - 1 - sx; break;
                    case 3: dx = w - 1 - sx; dy = h - 1 - sy; break;
                    case 4: dy = h - 1 - sy; break;
                    case 5: dx = sy; dy = sx; break;
                    // A quarter turn clockwise: with w = 3 and h = 2, source (0, 0) goes to (1,
                    // 0), the top right of an output 2 wide.
                    case 6: dx = h - 1 - sy; dy = sx; break;
                    case 7: dx = h - 1 - sy; dy = w - 1 - sx; break;
                    case 8: dx = sy; dy = w - 1 - sx; break;
                }
                dst[std::size_t{dy} * out.width + dx] = src[std::size_t{sy} * w + sx];
            }
        }
    }
}

}  // namespace

PlanarImage turned_upright(PlanarImage image, int orientation) {
    if (orientation == 1) return image;
    const bool swap = orientation >= 5;
    PlanarImage out;
    allocate_planes(out, swap ? image.height : image.width, swap ? image.width : image.height, image.depth);
    // The Exif bytes move over unedited, so their orientation tag is the caller's to reset.
    out.metadata = std::move(image.metadata);
    out.warnings = std::move(image.warnings);
    // Samples change place but not value, so these still hold.
    out.float_scale = image.float_scale;
    out.non_finite = image.non_finite;
    switch (image.depth) {
        case Depth::u8: turn_planes<std::uint8_t>(image, out, orientation); break;
        case Depth::u16: turn_planes<std::uint16_t>(image, out, orientation); break;
        case Depth::f32: turn_planes<float>(image, out, orientation); break;
    }
    return out;
}

}  // namespace gleamix
