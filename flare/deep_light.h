// The sample deposit on a canvas of 16-bit levels (M = 65535) or of the
// 24-bit levels of a float picture (M = 2^24 - 1), one channel at a time.
// Internal to the flare library; the SSE2 kernel's footprint is in
// flare/deep_footprint.h.
//
// The deposit is the 8-bit one with M in place of 255: each channel's level
// becomes clamp(old + floor(M * (g * c)), 0, M), a NaN product changing
// nothing.  A canvas pixel is four levels (R, G, B, unused) of 16 or 32 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "flare/deposit_light.h"

namespace gleamix {

// The canvas channel of a depth and its top level.
template <Depth D>
struct DeepLevels;
template <>
struct DeepLevels<Depth::u16> {
    using Level = std::uint16_t;
    static constexpr std::uint32_t top = 65535;
};
template <>
struct DeepLevels<Depth::f32> {
    using Level = std::uint32_t;
    static constexpr std::uint32_t top = 16777215;
};

constexpr std::size_t canvas_pixel_bytes(Depth d) { return d == Depth::u8 ? 4 : d == Depth::u16 ? 8 : 16; }

// One sample's light on a deep canvas, as SampleLight is on an 8-bit one: a
// channel is live where M * c >= 1 or c < 0, and stuck at M (adding) or 0
// (darkening).  A 16-bit canvas's quick levels are single-precision M * c,
// a float picture's double (exactness 12); each keeps its live and stuck
// levels in the lanes of its footprint's pixels.
template <Depth D>
struct DeepLight;

template <>
struct DeepLight<Depth::u16> {
    alignas(16) float levels[4] = {};
    std::uint64_t live16 = 0, stuck16 = 0;  // 0xffff in the live channels' lanes; there M or 0
    Rgb c;
    std::uint8_t live_bits = 0;    // bit k for channel k
    std::uint8_t adding_bits = 0;  // those of live_bits that only add
    bool faint = false;
    // Not every level is below M: a weight, at most 1, may take a level past it.
    bool bright = false;
};

template <>
struct DeepLight<Depth::f32> {
    alignas(16) double wide[4] = {};
    alignas(16) std::int32_t live[4] = {};   // -1 in the live channels' lanes
    alignas(16) std::int32_t stuck[4] = {};  // there, M or 0
    Rgb c;
    std::uint8_t live_bits = 0;
    std::uint8_t adding_bits = 0;
    bool faint = false;
    bool bright = false;
};

template <Depth D>
inline DeepLight<D> deep_light(const Rgb& c) {
    constexpr std::uint32_t top = DeepLevels<D>::top;
    DeepLight<D> out;
    out.c = c;
    const double m = top;
    const double ch[3] = {c.r, c.g, c.b};
    constexpr double faint = 0x1p-60;
    for (int k = 0; k < 3; ++k) {
        const double level = m * ch[k];
        const bool up = level >= 1.0, down = ch[k] < 0;
        if constexpr (D == Depth::u16) {
            out.levels[k] = static_cast<float>(level);
            out.live16 |= (up || down ? std::uint64_t{0xffff} : 0) << (16 * k);
            out.stuck16 |= (up ? std::uint64_t{top} : 0) << (16 * k);
        } else {
            out.wide[k] = level;
            out.live[k] = up || down ? -1 : 0;
            out.stuck[k] = up ? static_cast<std::int32_t>(top) : 0;
        }
        out.live_bits |= static_cast<std::uint8_t>((up || down ? 1u : 0u) << k);
        out.adding_bits |= static_cast<std::uint8_t>((up ? 1u : 0u) << k);
        out.faint = out.faint || (down && ch[k] > -faint);
        out.bright = out.bright || !(level < m);
    }
    return out;
}

#if defined(__SSE2__)
// deep_light() of scale * w for light that only adds (no channel of the
// product negative), made in place: the same products, and so the same
// light, without a test for the signs.
template <Depth D>
inline void deep_light_adding(const Rgb& scale, double w, DeepLight<D>& out) {
    constexpr std::uint32_t top = DeepLevels<D>::top;
    const __m128d wv = _mm_set1_pd(w), m = _mm_set1_pd(top), one = _mm_set1_pd(1.0);
    const __m128d rg = _mm_mul_pd(_mm_set_pd(scale.g, scale.r), wv);
    const __m128d b = _mm_mul_sd(_mm_set_sd(scale.b), wv);
    const __m128d rg_level = _mm_mul_pd(m, rg), b_level = _mm_move_sd(_mm_setzero_pd(), _mm_mul_sd(m, b));
    const int up = _mm_movemask_pd(_mm_cmpge_pd(rg_level, one)) | (_mm_movemask_pd(_mm_cmpge_sd(b_level, one)) & 1) << 2;
    const int below = _mm_movemask_pd(_mm_cmplt_pd(rg_level, m)) | (_mm_movemask_pd(_mm_cmplt_sd(b_level, m)) & 1) << 2;
    _mm_storeu_pd(&out.c.r, rg);
    _mm_store_sd(&out.c.b, b);
    if constexpr (D == Depth::u16) {
        _mm_store_ps(out.levels, _mm_movelh_ps(_mm_cvtpd_ps(rg_level), _mm_cvtpd_ps(b_level)));
        static constexpr std::uint64_t lanes16[8] = {0,
                                                     0xffff,
                                                     0xffff0000,
                                                     0xffffffff,
                                                     0xffff00000000,
                                                     0xffff0000ffff,
                                                     0xffffffff0000,
                                                     0xffffffffffff};
        out.live16 = lanes16[up];
        out.stuck16 = lanes16[up];  // M is every bit of a lane
    } else {
        _mm_store_pd(out.wide, rg_level);
        _mm_store_pd(out.wide + 2, b_level);
        const __m128i lanes = _mm_set_epi32(0, up & 4 ? -1 : 0, up & 2 ? -1 : 0, up & 1 ? -1 : 0);
        _mm_store_si128(reinterpret_cast<__m128i*>(out.live), lanes);
        _mm_store_si128(reinterpret_cast<__m128i*>(out.stuck), _mm_and_si128(lanes, _mm_set1_epi32(static_cast<int>(top))));
    }
    out.live_bits = out.adding_bits = static_cast<std::uint8_t>(up);
    out.faint = false;
    out.bright = (below & 7) != 7;
}
#endif

namespace detail {

// floor(levels) clamped to +-(M + 1), beyond which every result saturates.
template <Depth D>
inline std::int64_t floor_deep_levels(double levels) {
    constexpr double most = DeepLevels<D>::top + 1.0;
    double t = levels < -most ? -most : levels;
    t = t > most ? most : t;
    const auto i = static_cast<std::int64_t>(t);
    return i - (t < static_cast<double>(i));
}

// One channel's new level for the weight product M * w; NaN changes nothing.
template <Depth D>
inline std::uint32_t add_deep_light(std::uint32_t old, double levels) {
    if (!(levels == levels)) return old;
    const std::int64_t v = static_cast<std::int64_t>(old) + floor_deep_levels<D>(levels);
    return static_cast<std::uint32_t>(v < 0 ? 0 : v > DeepLevels<D>::top ? DeepLevels<D>::top : v);
}

template <Depth D>
inline bool deep_can_change(const typename DeepLevels<D>::Level* p, const DeepLight<D>& light) {
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t stuck = light.adding_bits >> k & 1 ? DeepLevels<D>::top : 0;
        if ((light.live_bits >> k & 1) && p[k] != stuck) return true;
    }
    return false;
}

// A pixel's new levels, channel by channel.  With a quick weight, returns
// false (and changes nothing) when a floor cannot be trusted (exactness 3).
template <Depth D>
inline bool deep_pixel_levels(typename DeepLevels<D>::Level* p, double g, const DeepLight<D>& light, bool quick) {
    using Level = typename DeepLevels<D>::Level;
    constexpr double m = DeepLevels<D>::top;
    const double c[3] = {light.c.r, light.c.g, light.c.b};
    Level out[3] = {p[0], p[1], p[2]};
    for (int k = 0; k < 3; ++k) {
        if (!(light.live_bits >> k & 1)) continue;
        const double levels = m * (g * c[k]);
        if (quick && (floor_deep_levels<D>(levels * (1 - level_slack)) !=
                          floor_deep_levels<D>(levels * (1 + level_slack)) ||
                      !(std::fabs(levels) > 0x1p-900)))
            return false;
        out[k] = static_cast<Level>(add_deep_light<D>(p[k], levels));
    }
    std::memcpy(p, out, sizeof out);
    return true;
}

template <Depth D, bool Quick>
inline void add_to_deep_pixel(typename DeepLevels<D>::Level* p, double x, double y, double px, double py,
                              const DeepLight<D>& light) {
    if (!Quick || !deep_pixel_levels<D>(p, pixel_weight(x, y, px, py, true), light, true))
        deep_pixel_levels<D>(p, pixel_weight(x, y, px, py, false), light, false);
}

}  // namespace detail

// The deposit of a sample on a deep canvas, pixel by pixel: every kernel's
// where it holds no footprint.  `row_end` is min(row0 + rows, image_height).
template <Depth D, bool Quick = true>
inline void deposit_deep(Canvas& canvas, double x, double y, const DeepLight<D>& light, std::int64_t row_end) {
    using namespace detail;
    using Level = typename DeepLevels<D>::Level;
    if (light.live_bits == 0 || !fits_int32(x, y)) return;
    const std::int64_t x0 = static_cast<std::int32_t>(x);
    const std::int64_t y0 = static_cast<std::int32_t>(y);
    static constexpr int offset_x[4] = {0, 1, 1, 0};
    static constexpr int offset_y[4] = {0, 0, 1, 1};
    const auto stride = static_cast<std::int64_t>(canvas.stride);
    for (int i = 0; i < 4; ++i) {
        const std::int64_t px = x0 + offset_x[i];
        const std::int64_t py = y0 + offset_y[i];
        if (px < 0 || py < canvas.row0 || px >= canvas.image_width || py >= row_end) continue;
        auto* p = reinterpret_cast<Level*>(canvas.pixels) + ((py - canvas.row0) * stride + px) * 4;
        if (deep_can_change<D>(p, light))
            add_to_deep_pixel<D, Quick>(p, x, y, static_cast<double>(px), static_cast<double>(py), light);
    }
}

}  // namespace gleamix
