#include <cmath>
#include <cstring>

#include "flare/flare.h"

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

SampleLight make_sample_light(const Rgb& c) {
    SampleLight light{c, {0, 0, 0}};
    const double channel[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
        if (channel[i] > 0 && 255.0 * channel[i] >= 1.0) light.mode[i] = 1;
        else if (channel[i] < 0) light.mode[i] = 2;
    }
    return light;
}

namespace {

// Whether a deposit can change this pixel at all: a live channel that is not
// already where its sign pushes it.  Skipping the others saves their exp.
inline bool can_change(const std::uint8_t* p, const SampleLight& light) {
    for (int i = 0; i < 3; ++i) {
        if (light.mode[i] == 1 && p[i] != 255) return true;
        if (light.mode[i] == 2 && p[i] != 0) return true;
    }
    return false;
}

}  // namespace

void deposit_sample(Canvas& canvas, double x, double y, const SampleLight& light) {
    if ((light.mode[0] | light.mode[1] | light.mode[2]) == 0) return;
    // Truncation must fit a signed 32-bit integer (NaN fails both tests).
    if (!(x > -2147483649.0 && x < 2147483648.0 && y > -2147483649.0 && y < 2147483648.0)) return;
    const std::int64_t x0 = static_cast<std::int32_t>(x);
    const std::int64_t y0 = static_cast<std::int32_t>(y);
    const std::int64_t row_end = std::int64_t{canvas.row0} + canvas.rows;
    static constexpr int offset_x[4] = {0, 1, 1, 0};
    static constexpr int offset_y[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        const std::int64_t px = x0 + offset_x[i];
        const std::int64_t py = y0 + offset_y[i];
        if (px < 0 || py < canvas.row0 || px >= canvas.image_width || py >= row_end ||
            py >= canvas.image_height) {
            continue;
        }
        std::uint8_t* p = canvas.pixels + ((py - canvas.row0) * std::int64_t{canvas.image_width} + px) * 4;
        if (!can_change(p, light)) continue;
        const double ex = x - static_cast<double>(px);
        const double ey = y - static_cast<double>(py);
        const double d2 = ex * ex + ey * ey;
        const double g = std::exp(-d2 / 2.0);
        p[0] = add_light(p[0], 255.0 * (g * light.c.r));
        p[1] = add_light(p[1], 255.0 * (g * light.c.g));
        p[2] = add_light(p[2], 255.0 * (g * light.c.b));
    }
}

}  // namespace gleamix
