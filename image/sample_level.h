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

// std::round of 0 <= x < 2^52, inline: adding 2^52 and taking it away rounds
// to the nearest whole number, a half to the even one, which is then moved up
// where x was a half below it.  Both steps are exact but the one rounding.
inline double round_up_from_half(double x) {
    const double r = (x + 0x1p52) - 0x1p52;
    return x - r == 0.5 ? r + 1 : r;
}

// The level, of a depth whose top level is `top`, that a float sample s of a
// picture of float_scale `scale` is lowered to: the run's value of it,
// min(max(s / scale, 0), 1) with NaN as 0, times top, rounded to nearest,
// halves away from zero.
inline double lowered_level(float s, double scale, double top) {
    const double v = s / scale;
    return round_up_from_half((v > 0 ? (v < 1 ? v : 1) : 0) * top);
}

}  // namespace gleamix
