/*
 * Makes pictures of 16-bit and float samples for the tests and tells where two pictures first
 * differ. make_levels and make_floats feed a colour function to one shared template, which
 * allocates the planes and fills them; deep_noise builds random pictures on these two, leaving 8
 * bits to noise_image. deep_difference compares raw bytes and turns to sample_at only to put the
 * differing values into its message.
 */
#include "deep_pictures.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace testing_support {

using gleamix::Depth;

namespace {

// T must be the sample type of `depth`. `colour` is called once for each pixel, row by row from
// the top left, an order deep_noise relies on for its counter and its random sequence.
template <class T, class Colour>
PlanarImage make_deep(std::uint32_t width, std::uint32_t height, Depth depth, const Colour& colour) {
    PlanarImage image;
    gleamix::allocate_planes(image, width, height, depth);
    auto r = image.samples<T>(image.red), g = image.samples<T>(image.green), b = image.samples<T>(image.blue);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto p = colour(x, y);
            const std::size_t i = std::size_t{y} * width + x;
            r[i] = p[0], g[i] = p[1], b[i] = p[2];
        }
    }
    return image;
}

}  // namespace

PlanarImage make_levels(std::uint32_t width, std::uint32_t height,
                        const std::function<Levels(std::uint32_t, std::uint32_t)>& colour) {
    return make_deep<std::uint16_t>(width, height, Depth::u16, colour);
}

PlanarImage make_floats(std::uint32_t width, std::uint32_t height,
                        const std::function<Floats(std::uint32_t, std::uint32_t)>& colour) {
    return make_deep<float>(width, height, Depth::f32, colour);
}

double sample_at(const PlanarImage& image, int channel, std::uint32_t x, std::uint32_t y) {
    const gleamix::Plane& plane = channel == 0 ? image.red : channel == 1 ? image.green : image.blue;
    const std::size_t i = std::size_t{y} * image.width + x;
    switch (image.depth) {
        case Depth::u8: return plane[i];
        case Depth::u16: return image.samples<std::uint16_t>(plane)[i];
        case Depth::f32: return image.samples<float>(plane)[i];
    }
    return 0;
}

std::string deep_difference(const PlanarImage& a, const PlanarImage& b) {
    std::ostringstream s;
    if (a.width != b.width || a.height != b.height || a.depth != b.depth) {
        s << "size " << a.width << "x" << a.height << " depth " << int(a.depth) << " vs " << b.width << "x"
          << b.height << " depth " << int(b.depth);
        return s.str();
    }
    const unsigned bytes = gleamix::sample_bytes(a.depth);
    const char* names = "RGB";
    for (int c = 0; c < 3; ++c) {
        const gleamix::Plane& p = c == 0 ? a.red : c == 1 ? a.green : a.blue;
        const gleamix::Plane& q = c == 0 ? b.red : c == 1 ? b.green : b.blue;
        for (std::size_t i = 0; i < a.pixel_count(); ++i) {
            // Bytes, not values, are compared, so a NaN equals the same NaN while -0 and 0 differ.
            if (std::memcmp(p.data() + i * bytes, q.data() + i * bytes, bytes) == 0) continue;
            const auto x = static_cast<std::uint32_t>(i % a.width), y = static_cast<std::uint32_t>(i / a.width);
            // Nine significant digits are enough to tell any two floats apart.
            s.precision(9);
            s << "first difference at (" << x << ", " << y << ") in " << names[c] << ": expected "
              << sample_at(a, c, x, y) << " got " << sample_at(b, c, x, y);
            return s.str();
        }
    }
    return "";
}

PlanarImage deep_noise(std::uint32_t width, std::uint32_t height, Depth depth, bool grey, Random& rnd) {
    if (depth == Depth::u8) {
        PlanarImage image = noise_image(width, height, rnd);
        if (grey) image.green = image.blue = image.red;
        return image;
    }
    if (depth == Depth::u16) {
        return make_levels(width, height, [&](std::uint32_t, std::uint32_t) {
            const auto v = rnd.next();
            // One draw supplies all channels: red from bits 0 to 15, green from 16 to 31, blue
            // from 32 to 47.
            const auto r = static_cast<std::uint16_t>(v);
            return grey ? Levels{r, r, r} : Levels{r, static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v >> 32)};
        });
    }
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f,
                              std::numeric_limits<float>::denorm_min(), 1e30f};
    std::size_t k = 0;
    return make_floats(width, height, [&](std::uint32_t, std::uint32_t) {
        auto value = [&] {
            // Each special value is given out three times, 18 calls in all. In colour these are
            // the three channels of one pixel, so the first six pixels are special; in grey, with
            // one call a pixel, the first 18 are.
            if (k < 3 * std::size(specials)) return specials[k++ / 3];
            // A draw of 0 gives -0.5 and one of 1 would give 3, so the samples fall on both sides
            // of 0..1.
            return static_cast<float>(rnd.uniform() * 3.5 - 0.5);
        };
        const float r = value();
        if (grey) return Floats{r, r, r};
        const float g = value(), b = value();
        return Floats{r, g, b};
    });
}

}  // namespace testing_support
