// The sample deposit's kernel, inline so that the tracer's loop can hold the
// canvas in registers.  Internal to the flare library; deposit_sample() is
// the same code out of line.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "flare/flare.h"

namespace gleamix {

inline SampleLight sample_light(const Rgb& c) {
    // 255 * c >= 1 holds only for a positive c.
    const std::uint32_t up_r = 255.0 * c.r >= 1.0, up_g = 255.0 * c.g >= 1.0, up_b = 255.0 * c.b >= 1.0;
    const std::uint32_t down_r = c.r < 0, down_g = c.g < 0, down_b = c.b < 0;
    const std::uint32_t stuck = (up_r | up_g << 8 | up_b << 16) * 0xffu;
    const std::uint32_t live = stuck | (down_r | down_g << 8 | down_b << 16) * 0xffu;
    return {c, live, stuck};
}

namespace detail {

inline std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Whether a deposit can change this pixel at all: a live channel that is not
// already where its sign pushes it.  Skipping the others saves their exp.
inline bool can_change(std::uint32_t pixel, const SampleLight& light) {
    return ((pixel ^ light.stuck) & light.live) != 0;
}

// The pixel is read and written whole: a later 32-bit load of it then takes
// the stored value straight from the store, which byte stores would prevent.
// The three channels are worked out side by side; each is add_light().
inline void add_to_pixel(std::uint8_t* p, std::uint32_t pixel, double x, double y, double px, double py,
                         const SampleLight& light) {
    const double ex = x - px;
    const double ey = y - py;
    const double d2 = ex * ex + ey * ey;
    const double g = std::exp(-d2 / 2.0);
#if defined(__SSE2__)
    const __m128d gv = _mm_set1_pd(g);
    const __m128d k255 = _mm_set1_pd(255.0);
    const __m128d lo = _mm_set1_pd(-256.0), hi = _mm_set1_pd(256.0);
    // 255 * (g * c), clamped to +-256 (beyond that a level is saturated anyway).
    __m128d rg = _mm_mul_pd(k255, _mm_mul_pd(gv, _mm_set_pd(light.c.g, light.c.r)));
    __m128d bz = _mm_mul_pd(k255, _mm_mul_pd(gv, _mm_set_pd(0.0, light.c.b)));
    rg = _mm_min_pd(_mm_max_pd(rg, lo), hi);
    bz = _mm_min_pd(_mm_max_pd(bz, lo), hi);
    // floor: truncate, then one less where truncation went up.
    auto floor2 = [](__m128d v) {
        const __m128i t = _mm_cvttpd_epi32(v);
        const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(v, _mm_cvtepi32_pd(t))), 0x08);
        return _mm_add_epi32(t, up);
    };
    const __m128i add = _mm_unpacklo_epi64(floor2(rg), floor2(bz));
    const __m128i zero = _mm_setzero_si128();
    const __m128i old = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixel)), zero), zero);
    const __m128i sum = _mm_add_epi32(old, add);
    const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero)));
    // Channels that cannot change (among them any NaN ones) keep their level.
    const std::uint32_t result = (packed & light.live) | (pixel & ~light.live);
#else
    const std::uint32_t r = add_light(static_cast<std::uint8_t>(pixel), 255.0 * (g * light.c.r));
    const std::uint32_t gr = add_light(static_cast<std::uint8_t>(pixel >> 8), 255.0 * (g * light.c.g));
    const std::uint32_t b = add_light(static_cast<std::uint8_t>(pixel >> 16), 255.0 * (g * light.c.b));
    const std::uint32_t result = (pixel & 0xff000000u) | b << 16 | gr << 8 | r;
#endif
    std::memcpy(p, &result, 4);
}

}  // namespace detail

inline void deposit_light(Canvas& canvas, double x, double y, const SampleLight& light) {
    using namespace detail;
    if (light.live == 0) return;
    // Truncation must fit a signed 32-bit integer (NaN fails both tests).
    if (!(x > -2147483649.0 && x < 2147483648.0 && y > -2147483649.0 && y < 2147483648.0)) return;
    const std::int64_t x0 = static_cast<std::int32_t>(x);
    const std::int64_t y0 = static_cast<std::int32_t>(y);
    const std::int64_t width = canvas.image_width;
    const std::int64_t row_end = std::min<std::int64_t>(std::int64_t{canvas.row0} + canvas.rows, canvas.image_height);
    const double fx = static_cast<double>(x0), fy = static_cast<double>(y0);

    if (x0 >= 0 && x0 + 1 < width && y0 >= canvas.row0 && y0 + 1 < row_end) {
        // The whole footprint is inside: look at all four pixels first, since
        // in the saturated core of a star none of them can change.
        std::uint8_t* p00 = canvas.pixels + ((y0 - canvas.row0) * width + x0) * 4;
        std::uint8_t* p10 = p00 + 4;
        std::uint8_t* p01 = p00 + width * 4;
        std::uint8_t* p11 = p01 + 4;
        const std::uint32_t v00 = load_pixel(p00), v10 = load_pixel(p10);
        const std::uint32_t v11 = load_pixel(p11), v01 = load_pixel(p01);
        const bool n00 = can_change(v00, light), n10 = can_change(v10, light);
        const bool n11 = can_change(v11, light), n01 = can_change(v01, light);
        if (!(n00 | n10 | n11 | n01)) return;
        if (n00) add_to_pixel(p00, v00, x, y, fx, fy, light);
        if (n10) add_to_pixel(p10, v10, x, y, fx + 1, fy, light);
        if (n11) add_to_pixel(p11, v11, x, y, fx + 1, fy + 1, light);
        if (n01) add_to_pixel(p01, v01, x, y, fx, fy + 1, light);
        return;
    }

    static constexpr int offset_x[4] = {0, 1, 1, 0};
    static constexpr int offset_y[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        const std::int64_t px = x0 + offset_x[i];
        const std::int64_t py = y0 + offset_y[i];
        if (px < 0 || py < canvas.row0 || px >= width || py >= row_end) continue;
        std::uint8_t* p = canvas.pixels + ((py - canvas.row0) * width + px) * 4;
        const std::uint32_t v = load_pixel(p);
        if (can_change(v, light)) add_to_pixel(p, v, x, y, static_cast<double>(px), static_cast<double>(py), light);
    }
}

}  // namespace gleamix
