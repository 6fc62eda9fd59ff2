// How a sample of any depth becomes one of the 256 levels of an 8-bit
// picture, or of the 65536 of a 16-bit one: the one place where readers
// scale, so that every format rounds alike.  Internal to the image library.
#pragma once

#include <cmath>
#include <cstdint>

namespace gleamix {

// Level of the whole-number sample v of a depth whose largest value is
// `max` (1 .. 65535): v x 255 / max, rounded to nearest, halves up; 255 for
// v at or above max.
constexpr std::uint8_t level_of_sample(std::uint32_t v, std::uint32_t max) {
    return v >= max ? 255 : static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// 16-bit level of the whole-number sample v in 0 .. max (1 .. 65535):
// v x 65535 / max, rounded to nearest, halves up.
constexpr std::uint16_t deep_level_of_sample(std::uint32_t v, std::uint32_t max) {
    return v >= max ? 65535 : static_cast<std::uint16_t>((v * 65535u + max / 2) / max);
}

// Level of a real sample, 0 black and 1 white: clamped to 0..1 (NaN is 0),
// times 255, rounded to nearest.
inline std::uint8_t level_of_real(double f) {
    const double c = f > 0 ? (f < 1 ? f : 1) : 0;
    return static_cast<std::uint8_t>(std::floor(c * 255.0 + 0.5));
}

}  // namespace gleamix
