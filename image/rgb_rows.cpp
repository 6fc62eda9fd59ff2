/*
 * Copies one row of an 8-bit picture between its three separate planes and interleaved red, green,
 * blue bytes, one function for each direction. `rgb` must span 3 x width bytes and y lie below the
 * picture's height.
 */
#include "image/codecs.h"

namespace gleamix {

void rgb_row_of(const PlanarImage& image, std::uint32_t y, std::uint8_t* rgb) {
    const std::size_t base = std::size_t{y} * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x, rgb += 3) {
        rgb[0] = image.red[base + x];
        rgb[1] = image.green[base + x];
        rgb[2] = image.blue[base + x];
    }
}

void set_rgb_row(PlanarImage& image, std::uint32_t y, const std::uint8_t* rgb) {
    const std::size_t base = std::size_t{y} * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x, rgb += 3) {
        image.red[base + x] = rgb[0];
        image.green[base + x] = rgb[1];
        image.blue[base + x] = rgb[2];
    }
}

}  // namespace gleamix
