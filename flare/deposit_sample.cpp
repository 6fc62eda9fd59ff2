#include <algorithm>
#include <cmath>
#include <cstring>

#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

Canvas load_canvas(const PlanarImage& image, std::uint32_t row0, std::uint32_t rows,
                   std::vector<std::uint8_t>& packed) {
    const std::size_t w = image.width, stride = w + 2;
    // The border's contents never matter; zero keeps them defined.
    packed.assign((std::size_t{rows} + 2) * stride * 4, 0);
    std::uint8_t* first = packed.data() + (stride + 1) * 4;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::size_t from = (std::size_t{row0} + y) * w;
        const std::uint8_t* r = image.red.data() + from;
        const std::uint8_t* g = image.green.data() + from;
        const std::uint8_t* b = image.blue.data() + from;
        std::uint8_t* p = first + std::size_t{y} * stride * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4) {
            p[0] = r[x];
            p[1] = g[x];
            p[2] = b[x];
            p[3] = 0;
        }
    }
    return {image.width, image.height, row0, rows, first, stride};
}

void store_canvas(const Canvas& canvas, PlanarImage& image) {
    const std::size_t w = canvas.image_width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t to = (std::size_t{canvas.row0} + y) * w;
        std::uint8_t* r = image.red.data() + to;
        std::uint8_t* g = image.green.data() + to;
        std::uint8_t* b = image.blue.data() + to;
        const std::uint8_t* p = canvas.pixels + std::size_t{y} * canvas.stride * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4) {
            r[x] = p[0];
            g[x] = p[1];
            b[x] = p[2];
        }
    }
}

SampleLight make_sample_light(const Rgb& c) { return sample_light(c); }

void deposit_sample(Canvas& canvas, double x, double y, const SampleLight& light, Kernel kernel) {
    if (kernel == Kernel::sse2)
        deposit_light<Kernel::sse2>(canvas, x, y, light, canvas_row_end(canvas));
    else
        deposit_light<Kernel::scalar>(canvas, x, y, light, canvas_row_end(canvas));
}

namespace detail {

const std::array<double, 257> exp_steps = [] {
    std::array<double, 257> t{};
    for (int j = 0; j < 257; ++j) t[j] = std::exp(-j / 64.0);
    return t;
}();

const std::array<float, 65> exp_steps_float = [] {
    std::array<float, 65> t{};
    for (int j = 0; j < 65; ++j) t[j] = static_cast<float>(std::exp(-j / 16.0));
    return t;
}();

}  // namespace detail

double quick_exp(double z) { return detail::quick_exp(z); }

}  // namespace gleamix
