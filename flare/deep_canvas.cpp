// A deep picture's rows into a canvas of levels and back.

#include <cstring>

#include "analysis/entered_value.h"
#include "flare/deep_canvas.h"
#include "flare/deep_light.h"

namespace gleamix {

namespace {

constexpr double float_top = DeepLevels<Depth::f32>::top;

// round(e(s) * M): e(s) * M is below 2^24, where adding one half is exact,
// and not negative, where rounding half away from zero is flooring it.
inline std::uint32_t float_level(float s, double scale) {
    return static_cast<std::uint32_t>(entered_value(s, scale) * float_top + 0.5);
}

void join_u16(const PlanarImage& image, std::size_t from, std::uint16_t* p, std::size_t w) {
    const auto r = image.samples<std::uint16_t>(image.red).data() + from;
    const auto g = image.samples<std::uint16_t>(image.green).data() + from;
    const auto b = image.samples<std::uint16_t>(image.blue).data() + from;
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        p[0] = r[x];
        p[1] = g[x];
        p[2] = b[x];
        p[3] = 0;
    }
}

void split_u16(const std::uint16_t* p, PlanarImage& image, std::size_t to, std::size_t w) {
    const auto r = image.samples<std::uint16_t>(image.red).data() + to;
    const auto g = image.samples<std::uint16_t>(image.green).data() + to;
    const auto b = image.samples<std::uint16_t>(image.blue).data() + to;
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        r[x] = p[0];
        g[x] = p[1];
        b[x] = p[2];
    }
}

void join_f32(const PlanarImage& image, std::size_t from, std::uint32_t* p, std::size_t w) {
    const auto r = image.samples<float>(image.red).data() + from;
    const auto g = image.samples<float>(image.green).data() + from;
    const auto b = image.samples<float>(image.blue).data() + from;
    const double scale = image.float_scale;
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        p[0] = float_level(r[x], scale);
        p[1] = float_level(g[x], scale);
        p[2] = float_level(b[x], scale);
        p[3] = 0;
    }
}

// A channel's samples back from its levels: the source's sample where the
// level is the one it started at, its bits and all.
void split_channel(const std::uint32_t* p, const float* in, float* out, std::size_t w, double scale) {
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        const float s = in[x];
        out[x] = *p == float_level(s, scale) ? s : static_cast<float>(*p / float_top * scale);
    }
}

void split_f32(const std::uint32_t* p, const PlanarImage& source, PlanarImage& image, std::size_t at, std::size_t w) {
    const double scale = source.float_scale;
    split_channel(p, source.samples<float>(source.red).data() + at, image.samples<float>(image.red).data() + at, w,
                  scale);
    split_channel(p + 1, source.samples<float>(source.green).data() + at,
                  image.samples<float>(image.green).data() + at, w, scale);
    split_channel(p + 2, source.samples<float>(source.blue).data() + at, image.samples<float>(image.blue).data() + at,
                  w, scale);
}

}  // namespace

void load_deep_rows(const PlanarImage& image, const Canvas& canvas) {
    const std::size_t w = image.width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t from = (std::size_t{canvas.row0} + y) * w;
        std::uint8_t* row = canvas.pixels + std::size_t{y} * canvas.stride * canvas_pixel_bytes(image.depth);
        if (image.depth == Depth::u16)
            join_u16(image, from, reinterpret_cast<std::uint16_t*>(row), w);
        else
            join_f32(image, from, reinterpret_cast<std::uint32_t*>(row), w);
    }
}

void store_deep_rows(const Canvas& canvas, PlanarImage& image, const PlanarImage& source) {
    const std::size_t w = canvas.image_width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t to = (std::size_t{canvas.row0} + y) * w;
        const std::uint8_t* row = canvas.pixels + std::size_t{y} * canvas.stride * canvas_pixel_bytes(image.depth);
        if (image.depth == Depth::u16)
            split_u16(reinterpret_cast<const std::uint16_t*>(row), image, to, w);
        else
            split_f32(reinterpret_cast<const std::uint32_t*>(row), source, image, to, w);
    }
}

}  // namespace gleamix
