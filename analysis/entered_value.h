// What a run takes a sample as, 0..1, and the lightness map value of a
// pixel from its largest and smallest component so taken: the double
// operations of rgb_to_hsl, so that every depth gives the value the
// conversion would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gleamix/picture.h"

namespace gleamix {

// A float sample as a run takes it: min(max(s / scale, 0), 1), a NaN or
// infinite sample as 0.  A scale of 1 divides by nothing, which changes no
// value.
inline double entered_value(float s, double scale) {
    if (!std::isfinite(s)) return 0.0;
    const double v = scale == 1.0 ? static_cast<double>(s) : s / scale;
    return v > 1.0 ? 1.0 : v > 0.0 ? v : 0.0;
}

// A level as a run takes it: s / M.
inline double entered_value(std::uint16_t s) { return s / 65535.0; }

// trunc(65535 * L), L = (max + min) / 2 as rgb_to_hsl gives it.
inline std::uint16_t lightness_of(double max, double min) {
    return static_cast<std::uint16_t>(65535.0 * ((max + min) / 2));
}

// The map value of a 16-bit pixel.  s / M is monotonic in s, so the largest
// of the quotients is the quotient of the largest.
inline std::uint16_t lightness_u16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    const std::uint16_t hi = std::max(std::max(r, g), b), lo = std::min(std::min(r, g), b);
    return lightness_of(hi / 65535.0, lo / 65535.0);
}

// The map value of a float pixel.
inline std::uint16_t lightness_f32(float r, float g, float b, double scale) {
    const double er = entered_value(r, scale), eg = entered_value(g, scale), eb = entered_value(b, scale);
    return lightness_of(std::max(std::max(er, eg), eb), std::min(std::min(er, eg), eb));
}

// Calls value(i, v) for pixels begin .. end - 1 of a 16-bit or float
// picture, v the map value of pixel i.
template <class Value>
inline void deep_lightness(const PlanarImage& p, std::uint64_t begin, std::uint64_t end, Value&& value) {
    if (p.depth == Depth::u16) {
        const auto* r = reinterpret_cast<const std::uint16_t*>(p.red.data());
        const auto* g = reinterpret_cast<const std::uint16_t*>(p.green.data());
        const auto* b = reinterpret_cast<const std::uint16_t*>(p.blue.data());
        for (std::uint64_t i = begin; i < end; ++i) value(i, lightness_u16(r[i], g[i], b[i]));
        return;
    }
    const auto* r = reinterpret_cast<const float*>(p.red.data());
    const auto* g = reinterpret_cast<const float*>(p.green.data());
    const auto* b = reinterpret_cast<const float*>(p.blue.data());
    const double scale = p.float_scale;
    for (std::uint64_t i = begin; i < end; ++i) value(i, lightness_f32(r[i], g[i], b[i], scale));
}

// The map value of pixel i of a 16-bit or float picture.
inline std::uint16_t deep_lightness(const PlanarImage& p, std::size_t i) {
    std::uint16_t v = 0;
    deep_lightness(p, i, i + 1, [&](std::uint64_t, std::uint16_t value) { v = value; });
    return v;
}

}  // namespace gleamix
