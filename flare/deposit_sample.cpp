#include <algorithm>
#include <cmath>
#include <cstring>

#include "flare/deposit_light.h"

namespace gleamix {

Canvas load_canvas(const PlanarImage& image, std::uint32_t row0, std::uint32_t rows,
                   std::vector<std::uint8_t>& packed) {
    const std::size_t w = image.width;
    packed.resize(std::size_t{rows} * w * 4);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::size_t from = (std::size_t{row0} + y) * w;
        const std::uint8_t* r = image.red.data() + from;
        const std::uint8_t* g = image.green.data() + from;
        const std::uint8_t* b = image.blue.data() + from;
        std::uint8_t* p = packed.data() + std::size_t{y} * w * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4) {
            p[0] = r[x];
            p[1] = g[x];
            p[2] = b[x];
            p[3] = 0;
        }
    }
    return {image.width, image.height, row0, rows, packed.data()};
}

void store_canvas(const Canvas& canvas, PlanarImage& image) {
    const std::size_t w = canvas.image_width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t to = (std::size_t{canvas.row0} + y) * w;
        std::uint8_t* r = image.red.data() + to;
        std::uint8_t* g = image.green.data() + to;
        std::uint8_t* b = image.blue.data() + to;
        const std::uint8_t* p = canvas.pixels + std::size_t{y} * w * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4) {
            r[x] = p[0];
            g[x] = p[1];
            b[x] = p[2];
        }
    }
}

SampleLight make_sample_light(const Rgb& c) { return sample_light(c); }

void deposit_sample(Canvas& canvas, double x, double y, const SampleLight& light) {
    deposit_light(canvas, x, y, light);
}

}  // namespace gleamix
