// Writes a photograph-like night sky as a TGA file: a few thousand stars of
// many sizes and colours on a noisy dark sky with a faint glow.
//   make_sky WIDTH HEIGHT STARS SEED OUT.tga

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/image.h"

namespace {

// A generator whose whole state is one 64-bit counter: each call adds a fixed step and scrambles a
// copy of the sum. Equal seeds therefore give equal sequences.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double's significand holds, so the result is exact and
    // lies from 0 up to but not including 1.
    double uniform() { return (next() >> 11) * 0x1.0p-53; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_sky WIDTH HEIGHT STARS SEED OUT.tga\n");
        return 2;
    }
    const std::uint32_t w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    const int stars = std::atoi(argv[3]);
    Random rnd{std::strtoull(argv[4], nullptr, 10)};
    std::vector<float> r(std::size_t{w} * h), g(r.size()), b(r.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double glow = 10 * std::exp(-(std::pow((x - 0.3 * w) / (0.4 * w), 2) + std::pow((y - 0.6 * h) / (0.3 * h), 2)));
            // One noise value serves all three channels, which makes the grain grey instead of
            // coloured.
            const double n = 8 * rnd.uniform();
            const std::size_t i = std::size_t{y} * w + x;
            r[i] = static_cast<float>(4 + glow + n);
            g[i] = static_cast<float>(4 + glow * 0.8 + n);
            b[i] = static_cast<float>(7 + glow * 1.1 + n);
        }
    }
    for (int s = 0; s < stars; ++s) {
        const double sx = rnd.uniform() * w, sy = rnd.uniform() * h;
        // Mostly faint small stars, a few large bright ones.
        const double u = rnd.uniform();
        // The cube keeps most radii small: u = 0.5 gives 1, and only u near 1 comes close to 4.5.
        // The peak uses the same u, so large stars tend to be bright.
        const double radius = 0.5 + 4 * u * u * u;
        const double peak = 60 + 900 * u * rnd.uniform();
        const double t = rnd.uniform();  // colour temperature: red through white to blue
        // The branches meet at t = 0.5, where red and blue are both 1. At t = 0 blue falls to 0.4,
        // and near t = 1 red falls to 0.6.
        const double cr = t < 0.5 ? 1.0 : 1.4 - 0.8 * t, cg = 0.75 + 0.25 * std::sin(t * 3.14159),
                     cb = t < 0.5 ? 0.4 + 1.2 * t : 1.0;
        // Four radii out the falloff is e^-8, about 0.0003, so even a peak of 960 is cut off below
        // a third of a level.
        const int reach = static_cast<int>(radius * 4) + 1;
        for (int dy = -reach; dy <= reach; ++dy) {
            for (int dx = -reach; dx <= reach; ++dx) {
                // Signed coordinates let pixels left of or above the picture show up as negative
                // and be skipped.
                const long x = static_cast<long>(sx) + dx, y = static_cast<long>(sy) + dy;
                if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) continue;
                const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                const double v = peak * std::exp(-d2 / (2 * radius * radius));
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                r[i] += static_cast<float>(v * cr);
                g[i] += static_cast<float>(v * cg);
                b[i] += static_cast<float>(v * cb);
            }
        }
    }
    gleamix::PlanarImage image;
    gleamix::allocate_planes(image, w, h);
    // Overlapping stars may sum far past 255, so values are clamped only here, once all light is
    // added.
    auto to8 = [](float v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (std::size_t i = 0; i < r.size(); ++i) {
        image.red[i] = to8(r[i]);
        image.green[i] = to8(g[i]);
        image.blue[i] = to8(b[i]);
    }
    try {
        gleamix::write_image(image, argv[5]);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
