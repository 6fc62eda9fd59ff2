// What a run takes a sample as, 0..1, and the lightness map value of a
// pixel from its largest and smallest component so taken: the double
// operations of rgb_to_hsl, so that every depth gives the value the
// conversion would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Two floats in the low lanes, the others 0, and back: a float plane's
// samples lie 4 bytes apart, never where a double would be aligned.
inline __m128 load_two(const float* p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return _mm_castpd_ps(_mm_set_sd(d));
}
inline void store_two(float* p, __m128 v) {
    const double d = _mm_cvtsd_f64(_mm_castps_pd(v));
    std::memcpy(p, &d, sizeof d);
}

// entered_value() of two float samples, widened: the same operations, a
// NaN or infinite sample masked to 0 first, and the clamp's max taking 0
// where the value is 0 of either sign or NaN, as the comparisons do.
inline __m128d entered_pd(__m128d s, double scale) {
    const __m128d size = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
    __m128d v = _mm_and_pd(s, _mm_cmplt_pd(size, _mm_set1_pd(std::numeric_limits<double>::infinity())));
    if (scale != 1.0) v = _mm_div_pd(v, _mm_set1_pd(scale));
    return _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(1.0));
}

// lightness_of() of two pixels' largest and smallest values.
inline __m128i lightness_pd(__m128d max, __m128d min) {
    return _mm_cvttpd_epi32(_mm_mul_pd(_mm_set1_pd(65535.0), _mm_div_pd(_mm_add_pd(max, min), _mm_set1_pd(2.0))));
}
#endif

// Calls value(i, v) for pixels begin .. end - 1 of a 16-bit or float
// picture, v the map value of pixel i; two pixels at a time where the build
// has SSE2, with the same double operations.
template <class Value>
inline void deep_lightness(const PlanarImage& p, std::uint64_t begin, std::uint64_t end, Value&& value) {
    std::uint64_t i = begin;
    if (p.depth == Depth::u16) {
        const auto* r = reinterpret_cast<const std::uint16_t*>(p.red.data());
        const auto* g = reinterpret_cast<const std::uint16_t*>(p.green.data());
        const auto* b = reinterpret_cast<const std::uint16_t*>(p.blue.data());
#if defined(__SSE2__)
        const __m128d top = _mm_set1_pd(65535.0);
        for (; i + 2 <= end; i += 2) {
            const int hi0 = std::max(std::max(r[i], g[i]), b[i]), lo0 = std::min(std::min(r[i], g[i]), b[i]);
            const int hi1 = std::max(std::max(r[i + 1], g[i + 1]), b[i + 1]);
            const int lo1 = std::min(std::min(r[i + 1], g[i + 1]), b[i + 1]);
            const __m128d hi = _mm_div_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, hi1, hi0)), top);
            const __m128d lo = _mm_div_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, lo1, lo0)), top);
            const __m128i v = lightness_pd(hi, lo);
            value(i, static_cast<std::uint16_t>(_mm_cvtsi128_si32(v)));
            value(i + 1, static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 4))));
        }
#endif
        for (; i < end; ++i) value(i, lightness_u16(r[i], g[i], b[i]));
        return;
    }
    const auto* r = reinterpret_cast<const float*>(p.red.data());
    const auto* g = reinterpret_cast<const float*>(p.green.data());
    const auto* b = reinterpret_cast<const float*>(p.blue.data());
    const double scale = p.float_scale;
#if defined(__SSE2__)
    for (; i + 2 <= end; i += 2) {
        auto two = [&](const float* plane) {
            return entered_pd(_mm_cvtps_pd(load_two(plane + i)), scale);
        };
        const __m128d er = two(r), eg = two(g), eb = two(b);
        const __m128i v =
            lightness_pd(_mm_max_pd(_mm_max_pd(er, eg), eb), _mm_min_pd(_mm_min_pd(er, eg), eb));
        value(i, static_cast<std::uint16_t>(_mm_cvtsi128_si32(v)));
        value(i + 1, static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 4))));
    }
#endif
    for (; i < end; ++i) value(i, lightness_f32(r[i], g[i], b[i], scale));
}

// The map value of pixel i of a 16-bit or float picture.
inline std::uint16_t deep_lightness(const PlanarImage& p, std::size_t i) {
    std::uint16_t v = 0;
    deep_lightness(p, i, i + 1, [&](std::uint64_t, std::uint16_t value) { v = value; });
    return v;
}

}  // namespace gleamix
