// Pictures of 16-bit levels and of floats for the tests, and their comparison.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "image/image.h"
#include "support.h"

namespace testing_support {

using Levels = std::array<std::uint16_t, 3>;
using Floats = std::array<float, 3>;

PlanarImage make_levels(std::uint32_t width, std::uint32_t height,
                        const std::function<Levels(std::uint32_t x, std::uint32_t y)>& colour);
PlanarImage make_floats(std::uint32_t width, std::uint32_t height,
                        const std::function<Floats(std::uint32_t x, std::uint32_t y)>& colour);

// Sample `channel` (0 red, 1 green, 2 blue) of pixel (x, y), whatever the depth.
double sample_at(const PlanarImage& image, int channel, std::uint32_t x, std::uint32_t y);

// "" when the pictures have one size and depth and the same bits in every
// sample (NaN payloads included), else where they first differ.
std::string deep_difference(const PlanarImage& expected, const PlanarImage& actual);

// Noise at `depth` drawn from `rnd`: levels over their whole range, floats
// from -0.5 to 3 with NaN, infinities, -0, a subnormal and 1e30 among the
// first pixels; grey when `grey`.
PlanarImage deep_noise(std::uint32_t width, std::uint32_t height, gleamix::Depth depth, bool grey, Random& rnd);

}  // namespace testing_support
