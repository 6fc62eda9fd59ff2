// The sample deposit's kernels, inline so that the tracer's loop can hold the
// canvas in registers.  Internal to the flare library; deposit_sample() is
// the same code out of line.
//
// A weight needs exp only where the level it decides can change: a quick
// approximation with a known error bound gives the weight, and the C
// library's exp is called only when the approximate level lies so close to a
// whole number that the floor could differ.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "flare/flare.h"

namespace gleamix {

#if defined(__SSE2__)
inline constexpr Kernel fastest_kernel = Kernel::sse2;
#else
inline constexpr Kernel fastest_kernel = Kernel::scalar;
#endif

inline SampleLight sample_light(const Rgb& c) {
    // 255 * c >= 1 holds only for a positive c.
    const double r = 255.0 * c.r, g = 255.0 * c.g, b = 255.0 * c.b;
    const std::uint32_t up_r = r >= 1.0, up_g = g >= 1.0, up_b = b >= 1.0;
    const std::uint32_t down_r = c.r < 0, down_g = c.g < 0, down_b = c.b < 0;
    const std::uint32_t stuck = (up_r | up_g << 8 | up_b << 16) * 0xffu;
    const std::uint32_t live = stuck | (down_r | down_g << 8 | down_b << 16) * 0xffu;
    // A negative channel this faint may owe its -1 level to a subnormal
    // product, which single precision would lose.
    constexpr double faint = 0x1p-60;
    const float levels[3] = {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
    return {c,
            live,
            stuck,
            {levels[0], levels[1], levels[2], 0.0f},
            (down_r && c.r > -faint) || (down_g && c.g > -faint) || (down_b && c.b > -faint),
            !(levels[0] < 255.0f && levels[1] < 255.0f && levels[2] < 255.0f)};
}

#if defined(__SSE2__)
// sample_light() of scale * w for light that only adds (no channel of the
// product negative), both channels of a pair at once: the same products in
// the same order, and so the same bytes, with no test for the signs.
inline void sample_light_adding(const Rgb& scale, double w, SampleLight& out) {
    const __m128d wv = _mm_set1_pd(w);
    const __m128d rg = _mm_mul_pd(_mm_set_pd(scale.g, scale.r), wv);
    const __m128d b = _mm_mul_sd(_mm_set_sd(scale.b), wv);
    const __m128d k255 = _mm_set1_pd(255.0), one = _mm_set1_pd(1.0);
    const __m128d rg255 = _mm_mul_pd(k255, rg), b255 = _mm_mul_pd(k255, b);  // its upper lane 0, as levels[3]
    const int up = _mm_movemask_pd(_mm_cmpge_pd(rg255, one)) | (_mm_movemask_pd(_mm_cmpge_sd(b255, one)) & 1) << 2;
    static constexpr std::uint32_t bytes[8] = {0, 0xff, 0xff00, 0xffff, 0xff0000, 0xff00ff, 0xffff00, 0xffffff};
    _mm_storeu_pd(&out.c.r, rg);
    _mm_store_sd(&out.c.b, b);
    out.live = out.stuck = bytes[up];
    const __m128 levels = _mm_movelh_ps(_mm_cvtpd_ps(rg255), _mm_cvtpd_ps(b255));
    _mm_store_ps(out.levels, levels);
    out.faint = false;
    out.bright = (_mm_movemask_ps(_mm_cmplt_ps(levels, _mm_set1_ps(255.0f))) & 7) != 7;
}
#endif

namespace detail {

// exp(-j / 64.0) for j = 0 .. 256, from the C library.
extern const std::array<double, 257> exp_steps;

// exp(z) = exp(-j/64) * exp(r) with r = z + j/64 in [-1/128, 1/128], exact by
// Sterbenz's lemma.  The Taylor polynomial of degree 5 is off by at most
// r^6/720 * e^r < 2^-51.4 of exp(r); with the table's error (the C library's,
// within an ulp) and six roundings the result lies within a relative 2^-48
// of the true exp, and so within 2^-47 of the library's.
inline double quick_exp(double z) {
    const double scaled = -z * 64.0 + 0.5;
    if (!(scaled >= 0.0 && scaled < 257.0)) return std::exp(z);
    const int j = static_cast<int>(scaled);
    const double r = z + j / 64.0;
    const double p = 1.0 + r * (1.0 + r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120)))));
    return exp_steps[j] * p;
}

// A level computed from the quick weight is within a relative 2^-46 of the
// exact one (the weight's 2^-47 and four roundings); a floor is trusted when
// the interval a relative 2^-40 either side of it holds no whole number
// (exactness 3).
inline constexpr double level_slack = 0x1p-40;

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

// floor(levels) clamped to +-256, for a finite or infinite value.
inline int floor_levels(double levels) {
    double t = levels < -256.0 ? -256.0 : levels;
    t = t > 256.0 ? 256.0 : t;
    int i = static_cast<int>(t);
    return i - (t < i);
}

inline double pixel_weight(double x, double y, double px, double py, bool quick) {
    const double ex = x - px;
    const double ey = y - py;
    const double d2 = ex * ex + ey * ey;
    return quick ? quick_exp(-d2 / 2.0) : std::exp(-d2 / 2.0);
}

// Channel by channel; each is add_light().  With a quick weight, returns
// false (and changes nothing) when a floor cannot be trusted.
inline bool pixel_levels_scalar(std::uint32_t pixel, double g, const SampleLight& light, bool quick,
                                std::uint32_t& result) {
    const double c[3] = {light.c.r, light.c.g, light.c.b};
    std::uint32_t out = pixel & ~light.live;
    for (int k = 0; k < 3; ++k) {
        if (!(light.live >> (8 * k) & 1)) continue;
        const double levels = 255.0 * (g * c[k]);
        // Below 2^-900 a level may rest on a subnormal product.
        if (quick && (floor_levels(levels * (1 - level_slack)) != floor_levels(levels * (1 + level_slack)) ||
                      !(std::fabs(levels) > 0x1p-900)))
            return false;
        out |= std::uint32_t{add_light(static_cast<std::uint8_t>(pixel >> (8 * k)), levels)} << (8 * k);
    }
    result = out;
    return true;
}

#if defined(__SSE2__)
inline __m128i floor_levels_sse2(__m128d v) {
    v = _mm_min_pd(_mm_max_pd(v, _mm_set1_pd(-256.0)), _mm_set1_pd(256.0));
    // Truncate, then one less where truncation went up.
    const __m128i t = _mm_cvttpd_epi32(v);
    const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmplt_pd(v, _mm_cvtepi32_pd(t))), 0x08);
    return _mm_add_epi32(t, up);
}

// The three channels side by side: the same levels as pixel_levels_scalar.
inline bool pixel_levels_sse2(std::uint32_t pixel, double g, const SampleLight& light, bool quick,
                              std::uint32_t& result) {
    const __m128d gv = _mm_set1_pd(g);
    const __m128d k255 = _mm_set1_pd(255.0);
    const __m128d rg = _mm_mul_pd(k255, _mm_mul_pd(gv, _mm_set_pd(light.c.g, light.c.r)));
    const __m128d bz = _mm_mul_pd(k255, _mm_mul_pd(gv, _mm_set_pd(0.0, light.c.b)));
    const __m128i add = _mm_unpacklo_epi64(floor_levels_sse2(rg), floor_levels_sse2(bz));
    if (quick) {
        const __m128d below = _mm_set1_pd(1 - level_slack), above = _mm_set1_pd(1 + level_slack);
        const __m128i lo = _mm_unpacklo_epi64(floor_levels_sse2(_mm_mul_pd(rg, below)),
                                              floor_levels_sse2(_mm_mul_pd(bz, below)));
        const __m128i hi = _mm_unpacklo_epi64(floor_levels_sse2(_mm_mul_pd(rg, above)),
                                              floor_levels_sse2(_mm_mul_pd(bz, above)));
        const __m128d tiny = _mm_set1_pd(0x1p-900);
        const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffll));
        const int small = _mm_movemask_pd(_mm_cmpngt_pd(_mm_and_pd(rg, abs_mask), tiny)) |
                          _mm_movemask_pd(_mm_cmpngt_pd(_mm_and_pd(bz, abs_mask), tiny)) << 2;
        const int differ = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, hi))) ^ 0xf;
        // Bit k stands for channel k; only live channels matter.
        const int live = (light.live & 1) | (light.live >> 7 & 2) | (light.live >> 14 & 4);
        if ((small | differ) & live) return false;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i old = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixel)), zero), zero);
    const __m128i sum = _mm_add_epi32(old, add);
    const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero)));
    // Channels that cannot change (among them any NaN ones) keep their level.
    result = (packed & light.live) | (pixel & ~light.live);
    return true;
}
#endif

template <Kernel K>
inline bool pixel_levels(std::uint32_t pixel, double g, const SampleLight& light, bool quick, std::uint32_t& result) {
#if defined(__SSE2__)
    if constexpr (K == Kernel::sse2) return pixel_levels_sse2(pixel, g, light, quick, result);
#endif
    return pixel_levels_scalar(pixel, g, light, quick, result);
}

// The pixel is read and written whole: a later 32-bit load of it then takes
// the stored value straight from the store, which byte stores would prevent.
template <Kernel K, bool Quick>
inline void add_to_pixel(std::uint8_t* p, std::uint32_t pixel, double x, double y, double px, double py,
                         const SampleLight& light) {
    std::uint32_t result;
    if (!Quick || !pixel_levels<K>(pixel, pixel_weight(x, y, px, py, true), light, true, result))
        pixel_levels<K>(pixel, pixel_weight(x, y, px, py, false), light, false, result);
    std::memcpy(p, &result, 4);
}

inline bool fits_int32(double x, double y) {
    // NaN fails both tests.
    return x > -2147483649.0 && x < 2147483648.0 && y > -2147483649.0 && y < 2147483648.0;
}

// A footprint that lies partly outside the canvas or the picture.
template <Kernel K, bool Quick>
inline void deposit_clipped(Canvas& canvas, double x, double y, std::int64_t x0, std::int64_t y0,
                            std::int64_t row_end, const SampleLight& light) {
    static constexpr int offset_x[4] = {0, 1, 1, 0};
    static constexpr int offset_y[4] = {0, 0, 1, 1};
    const std::int64_t width = canvas.image_width;
    const auto stride = static_cast<std::int64_t>(canvas.stride);
    for (int i = 0; i < 4; ++i) {
        const std::int64_t px = x0 + offset_x[i];
        const std::int64_t py = y0 + offset_y[i];
        if (px < 0 || py < canvas.row0 || px >= width || py >= row_end) continue;
        std::uint8_t* p = canvas.pixels + ((py - canvas.row0) * stride + px) * 4;
        const std::uint32_t v = load_pixel(p);
        if (can_change(v, light))
            add_to_pixel<K, Quick>(p, v, x, y, static_cast<double>(px), static_cast<double>(py), light);
    }
}

}  // namespace detail

// `row_end` is min(row0 + rows, image_height).
template <Kernel K, bool Quick = true>
inline void deposit_light(Canvas& canvas, double x, double y, const SampleLight& light, std::int64_t row_end) {
    using namespace detail;
    if (light.live == 0 || !fits_int32(x, y)) return;
    const std::int64_t x0 = static_cast<std::int32_t>(x);
    const std::int64_t y0 = static_cast<std::int32_t>(y);
    const std::int64_t width = canvas.image_width;
    if (!(x0 >= 0 && x0 + 1 < width && y0 >= canvas.row0 && y0 + 1 < row_end)) {
        deposit_clipped<K, Quick>(canvas, x, y, x0, y0, row_end, light);
        return;
    }
    // The whole footprint is inside: in the saturated core of a star none of
    // its pixels can change, which one load per row and one test tell.
    const auto stride = static_cast<std::int64_t>(canvas.stride);
    std::uint8_t* p00 = canvas.pixels + ((y0 - canvas.row0) * stride + x0) * 4;
    std::uint8_t* p01 = p00 + stride * 4;
    std::uint64_t top, bottom;
    std::memcpy(&top, p00, 8);
    std::memcpy(&bottom, p01, 8);
    const std::uint64_t stuck = light.stuck * 0x100000001ull, live = light.live * 0x100000001ull;
    if ((((top ^ stuck) | (bottom ^ stuck)) & live) == 0) return;
    const double fx = static_cast<double>(x0), fy = static_cast<double>(y0);
    const std::uint32_t v00 = static_cast<std::uint32_t>(top), v10 = static_cast<std::uint32_t>(top >> 32);
    const std::uint32_t v01 = static_cast<std::uint32_t>(bottom), v11 = static_cast<std::uint32_t>(bottom >> 32);
    if (can_change(v00, light)) add_to_pixel<K, Quick>(p00, v00, x, y, fx, fy, light);
    if (can_change(v10, light)) add_to_pixel<K, Quick>(p00 + 4, v10, x, y, fx + 1, fy, light);
    if (can_change(v11, light)) add_to_pixel<K, Quick>(p01 + 4, v11, x, y, fx + 1, fy + 1, light);
    if (can_change(v01, light)) add_to_pixel<K, Quick>(p01, v01, x, y, fx, fy + 1, light);
}

inline std::int64_t canvas_row_end(const Canvas& canvas) {
    return std::min<std::int64_t>(std::int64_t{canvas.row0} + canvas.rows, canvas.image_height);
}

}  // namespace gleamix
