/*
 * Builds test pictures whose stars are known beforehand. Light is summed in double precision,
 * first the sky, then each star's Gaussian over the whole plane, and turned into samples of the
 * wanted depth only at the end, so overlapping stars add up before anything is clipped. Each
 * function seeds a generator of its own, so equal arguments give equal results and a test can name
 * a field by its size, count and seed.
 */
#include "star_fields.h"

#include <algorithm>
#include <cmath>

#include "support.h"

namespace star_fields {

using gleamix::Depth;
using gleamix::PlanarImage;
using gleamix::Rgb;

PlanarImage star_field(std::uint32_t w, std::uint32_t h, const std::vector<TrueStar>& stars, Depth depth,
                       double noise, std::uint64_t seed) {
    testing_support::Random rnd{seed};
    std::vector<Rgb> light(std::size_t{w} * h);
    for (Rgb& c : light) {
        const double sky = 0.03 + noise * rnd.uniform();
        c = {sky, sky, sky * 1.1};
    }
    for (const TrueStar& s : stars) {
        // Dividing by 2 pi sigma squared makes the whole profile sum to about the flux. Flux 40 at
        // sigma 1.5 peaks at 40 / 14.14 = 2.83, well past white.
        const double peak = s.flux / (2 * 3.141592653589793 * s.sigma * s.sigma);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                const double v = peak * std::exp(-d2 / (2 * s.sigma * s.sigma));
                Rgb& c = light[std::size_t{y} * w + x];
                c = {c.r + v * s.colour.r, c.g + v * s.colour.g, c.b + v * s.colour.b};
            }
        }
    }
    PlanarImage p;
    gleamix::allocate_planes(p, w, h, depth);
    const double top = depth == Depth::u8 ? 255 : 65535;
    for (std::size_t i = 0; i < light.size(); ++i) {
        const double c[3] = {light[i].r, light[i].g, light[i].b};
        gleamix::Plane* planes[3] = {&p.red, &p.green, &p.blue};
        for (int k = 0; k < 3; ++k) {
            // Clamping comes before scaling, so the casts to integers cannot overflow: sky of 0.03
            // gives floor(7.65) = 7 in 8 bits. Float samples bypass this level.
            const double level = std::floor(std::min(1.0, c[k]) * top);
            if (depth == Depth::u8) {
                (*planes[k])[i] = static_cast<std::uint8_t>(level);
            } else if (depth == Depth::u16) {
                p.samples<std::uint16_t>(*planes[k])[i] = static_cast<std::uint16_t>(level);
            } else {
                p.samples<float>(*planes[k])[i] = static_cast<float>(c[k]);
            }
        }
    }
    return p;
}

std::vector<TrueStar> random_stars(std::uint32_t w, std::uint32_t h, int n, std::uint64_t seed) {
    testing_support::Random rnd{seed};
    std::vector<TrueStar> stars;
    for (int k = 0; k < n; ++k) {
        const Rgb colour = rnd.uniform() < 0.3 ? Rgb{1, 1, 1}
                                               : Rgb{0.4 + 0.6 * rnd.uniform(), 0.4 + 0.6 * rnd.uniform(),
                                                     0.4 + 0.6 * rnd.uniform()};
        stars.push_back({rnd.uniform() * w, rnd.uniform() * h, 2 + 60 * rnd.uniform() * rnd.uniform(),
                         0.5 + 2 * rnd.uniform(), colour});
    }
    return stars;
}

}  // namespace star_fields
