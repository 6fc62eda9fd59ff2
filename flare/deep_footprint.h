// The deposits of one spike on a deep canvas, with the 2 x 2 footprint its
// latest samples fell on held in registers, as HeldFootprint holds it on an
// 8-bit one.  Internal to the flare library.
//
// The four pixels are held as 32-bit lanes (R, G, B, unused), one register
// each, whatever the canvas's level type.  A 16-bit canvas's levels are
// worked out in single precision, as an 8-bit one's, with M = 65535; a
// float picture's 24-bit levels in double precision, since a single's 24
// bits cannot tell them apart (exactness 12).  Where a level's floor could
// differ from the exact one, the footprint is done exactly.
#pragma once

#include <atomic>

#if defined(__SSE2__)

#include <emmintrin.h>

#include "flare/deep_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

// The double-precision quick weights of a footprint, as quick_weights_pd
// gives them: pixels (x0, y0) and (x0 + 1, y0) in `top`, the row below in
// `bottom`.
struct WideWeights {
    __m128d top, bottom;
};

namespace detail {

// exp(-u / 2) for u in [0, 1] in double precision, both lanes: the Taylor
// polynomial of degree 13 in -u / 2, whose first omitted term bounds its
// error by 0.5^14 / 14! < 2^-50.3, a relative 2^-49.6 of exp(-1/2).  In
// Estrin's order, so that the sum waits on four roundings in a row rather
// than thirteen: each pair, and each pair of pairs, is a partial sum whose
// second term is at most half its first, so that no rounding is magnified,
// and the dozen or so roundings add less than 2^-50.  Within a relative
// 2^-49 of the exact value (checked against long double in the tests).
inline __m128d gauss_factor_pd(__m128d u) {
    static constexpr double c[14] = {1.0,
                                     -1.0 / 2,
                                     1.0 / 8,
                                     -1.0 / 48,
                                     1.0 / 384,
                                     -1.0 / 3840,
                                     1.0 / 46080,
                                     -1.0 / 645120,
                                     1.0 / 10321920,
                                     -1.0 / 185794560,
                                     1.0 / 3715891200,
                                     -1.0 / 81749606400,
                                     1.0 / 1961990553600,
                                     -1.0 / 51011754393600};
    auto pair = [&](int k) { return _mm_add_pd(_mm_set1_pd(c[k]), _mm_mul_pd(u, _mm_set1_pd(c[k + 1]))); };
    const __m128d u2 = _mm_mul_pd(u, u), u4 = _mm_mul_pd(u2, u2), u8 = _mm_mul_pd(u4, u4);
    const __m128d p0 = _mm_add_pd(pair(0), _mm_mul_pd(u2, pair(2)));
    const __m128d p4 = _mm_add_pd(pair(4), _mm_mul_pd(u2, pair(6)));
    const __m128d p8 = _mm_add_pd(pair(8), _mm_mul_pd(u2, pair(10)));
    const __m128d low = _mm_add_pd(p0, _mm_mul_pd(u4, p4));
    const __m128d high = _mm_add_pd(p8, _mm_mul_pd(u4, pair(12)));
    return _mm_add_pd(low, _mm_mul_pd(u8, high));
}

// The double-precision quick weights of the four pixels of the footprint
// (fx, fy) of a sample at (x, y): lanes (fx, fy), (fx + 1, fy) in `top`, (fx,
// fy + 1), (fx + 1, fy + 1) in `bottom`.  Right of column 0 and below row 0
// the Gaussian is the product of a factor for the column and one for the
// row, exp(-t^2 / 2) at the offsets t = f and 1 - f along each axis, f = x -
// fx exact: each within 2^-49 after the square's rounding (which moves the
// exponent by at most 2^-53), their product's rounding besides, within a
// relative 2^-47.5 of the exact weight, and so within 2^-47 of the C
// library's exp of the distance as the literal rendering works it out
// (its rounding of d^2 moves the exponent by at most 3 * 2^-53 of 4, the
// library is within an ulp).  Elsewhere each is quick_exp's, within 2^-47.
// A level from them lies within a relative 2^-46 of the exact one, as
// from quick_exp (exactness 3 and 12).
inline void quick_weights_pd(double x, double y, double fx, double fy, __m128d& top, __m128d& bottom) {
    const double ex = x - fx, ey = y - fy;
    if (!(ex >= 0 && ey >= 0)) [[unlikely]] {
        top = _mm_set_pd(pixel_weight(x, y, fx + 1, fy, true), pixel_weight(x, y, fx, fy, true));
        bottom = _mm_set_pd(pixel_weight(x, y, fx + 1, fy + 1, true), pixel_weight(x, y, fx, fy + 1, true));
        return;
    }
    const __m128d tx = _mm_set_pd(1.0 - ex, ex), ty = _mm_set_pd(1.0 - ey, ey);
    const __m128d gx = gauss_factor_pd(_mm_mul_pd(tx, tx));  // column fx, fx + 1
    const __m128d gy = gauss_factor_pd(_mm_mul_pd(ty, ty));  // row fy, fy + 1
    top = _mm_mul_pd(gx, _mm_unpacklo_pd(gy, gy));
    bottom = _mm_mul_pd(gx, _mm_unpackhi_pd(gy, gy));
}

// Four 32-bit lanes a, b, c, d of each of three registers as four
// registers (a0, a1, a2, 0), (b0, ...), ...: channel lanes of four pixels
// as each pixel's channels.
inline void pixels_of_channels(__m128i r, __m128i g, __m128i b, __m128i out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rg_lo = _mm_unpacklo_epi32(r, g), rg_hi = _mm_unpackhi_epi32(r, g);
    const __m128i b0_lo = _mm_unpacklo_epi32(b, zero), b0_hi = _mm_unpackhi_epi32(b, zero);
    out[0] = _mm_unpacklo_epi64(rg_lo, b0_lo);
    out[1] = _mm_unpackhi_epi64(rg_lo, b0_lo);
    out[2] = _mm_unpacklo_epi64(rg_hi, b0_hi);
    out[3] = _mm_unpackhi_epi64(rg_hi, b0_hi);
}

inline __m128i min_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}
inline __m128i max_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

}  // namespace detail

// A 16-bit canvas's footprint is held as its two rows, two pixels of four
// 16-bit levels in each register; a 24-bit one's as four pixels of four
// 32-bit levels.
template <Depth D>
class DeepFootprint {
    using Level = typename DeepLevels<D>::Level;
    static constexpr std::uint32_t top = DeepLevels<D>::top;
    static constexpr std::size_t pixel_bytes = canvas_pixel_bytes(D);
    static constexpr bool wide = D == Depth::f32;
    static constexpr int regs = wide ? 4 : 2;

public:
    using WeightBounds = HeldFootprint::WeightBounds;

    DeepFootprint(Canvas& canvas, std::int64_t row_end)
        : canvas_(canvas),
          row_end_(row_end),
          row0_(canvas.row0),
          pixels_at_(canvas.pixels),
          row_bytes_(static_cast<std::int64_t>(canvas.stride * pixel_bytes)),
          inner_columns_(canvas.image_width > 1 ? canvas.image_width - 1 : 0),
          inner_rows_(static_cast<std::uint64_t>(std::max<std::int64_t>(row_end - std::int64_t{canvas.row0} - 1, 0))) {
        for (__m128i& in : inside_) in = _mm_set1_epi32(-1);
    }
    DeepFootprint(const DeepFootprint&) = delete;
    DeepFootprint& operator=(const DeepFootprint&) = delete;
    ~DeepFootprint() { release(); }

    // As HeldFootprint::deposit: (x, y) within -2 < x < image_width and
    // row0 - 2 <= y < row0 + rows; returns whether the held footprint is then
    // one that this light cannot change.
    [[gnu::always_inline]] bool deposit(double x, double y, const DeepLight<D>& light) {
        return add(x, y, light, [&]() __attribute__((always_inline)) { return quick_bounds(x, y); });
    }

    // The same, the quick weights from weights(), which may give kept ones:
    // the bounds of single-precision ones (see HeldFootprint::bounds) for a
    // 16-bit canvas, double-precision ones for a 24-bit one.
    template <class Weights>
    [[gnu::always_inline]] bool add(double x, double y, const DeepLight<D>& light, Weights&& weights) {
        if (!enter(x, y)) return false;
        __m128i live[regs];
        if (edge_) [[unlikely]]
            live_lanes(light, live);
        else
            for (__m128i& l : live) l = light_lanes(light);
        const __m128i stuck = stuck_lanes(light);
        if (unchangeable(stuck, live)) return true;
        bool done = false;
        if (!light.faint) {
            __m128i channel[3];
            if (light.adding_bits == light.live_bits) {
                if ((done = adding_levels(x, y, light, weights, channel))) add_levels(channel, live);
            } else if ((done = signed_levels(x, y, light, channel))) {
                add_signed(channel, live);
            }
        }
        if (!done) exact(x, y, light);
        dirty_ = true;
        return unchangeable(stuck, live);
    }

    // add() `times` over, as the first samples of that many spikes from
    // (x, y) do, the levels worked out once; stops early, what is held
    // incomplete, once `cancel` is set.  For light that only adds.
    void add_times(double x, double y, const DeepLight<D>& light, std::size_t times,
                   const std::atomic<bool>* cancel = nullptr) {
        if (!enter(x, y)) return;
        __m128i live[regs];
        live_lanes(light, live);
        const __m128i stuck = stuck_lanes(light);
        __m128i channel[3];
        const bool quick = !light.faint && light.adding_bits == light.live_bits &&
                           adding_levels(x, y, light, [&] { return quick_bounds(x, y); }, channel);
        for (std::size_t k = 0; k < times; ++k) {
            if (k % 4096 == 4095 && cancel && cancel->load(std::memory_order_relaxed)) return;
            if (unchangeable(stuck, live)) return;
            if (quick)
                add_levels(channel, live);
            else
                exact(x, y, light);
            dirty_ = true;
        }
    }

    // Whether a sample at (x, y) falls on the held footprint.
    [[gnu::always_inline]] bool holds(double x, double y) const {
        return _mm_cvttsd_si32(_mm_set_sd(x)) == x0_ && _mm_cvttsd_si32(_mm_set_sd(y)) == y0_;
    }

    // Writes the held pixels back; the canvas is then up to date.
    [[gnu::always_inline]] void release() {
        if (dirty_) {
            if constexpr (wide) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_), h_[0]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_ + 16), h_[1]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_ + row_bytes_), h_[2]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_ + row_bytes_ + 16), h_[3]);
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_), h_[0]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at_ + row_bytes_), h_[1]);
            }
        }
        x0_ = nothing;
        dirty_ = false;
    }

private:
    // The bounds of the single-precision quick weights of a 16-bit canvas's
    // footprint; a 24-bit one's are worked out in double where they are used.
    [[gnu::always_inline]] auto quick_bounds(double x, double y) const {
        if constexpr (wide) {
            WideWeights w;
            detail::quick_weights_pd(x, y, static_cast<double>(x0_), static_cast<double>(y0_), w.top, w.bottom);
            return w;
        } else {
            return HeldFootprint::bounds(detail::quick_weights_ps(
                _mm_set_pd(y, x), _mm_set_pd(static_cast<double>(y0_), static_cast<double>(x0_))));
        }
    }

    // Levels 0..65535 in 32-bit lanes as 16-bit ones: signed saturation
    // would stop at 32767, so they are packed less 32768 and shifted back.
    static __m128i pack16(__m128i a, __m128i b) {
        const __m128i half = _mm_set1_epi32(32768);
        return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, half), _mm_sub_epi32(b, half)),
                             _mm_set1_epi16(static_cast<short>(0x8000)));
    }

    [[gnu::always_inline]] bool enter(double x, double y) {
        const std::int64_t x0 = static_cast<std::int32_t>(x);
        const std::int64_t y0 = static_cast<std::int32_t>(y);
        if (x0 == x0_ && y0 == y0_) return true;
        if (static_cast<std::uint64_t>(x0) < inner_columns_ &&
            static_cast<std::uint64_t>(y0 - row0_) < inner_rows_) [[likely]] {
            hold(x0, y0);
            if (edge_) {
                for (__m128i& in : inside_) in = _mm_set1_epi32(-1);
                edge_ = false;
            }
            return true;
        }
        if (!(x0 >= -1 && x0 < canvas_.image_width && y0 >= row0_ - 1 && y0 < row_end_)) return false;
        hold(x0, y0);
        const bool left = x0 >= 0, right = x0 + 1 < canvas_.image_width;
        const bool upper = y0 >= canvas_.row0, lower = y0 + 1 < row_end_;
        const std::int64_t in[4] = {-(left && upper), -(right && upper), -(left && lower), -(right && lower)};
        if constexpr (wide) {
            for (int k = 0; k < 4; ++k) inside_[k] = _mm_set1_epi64x(in[k]);
        } else {
            inside_[0] = _mm_set_epi64x(in[1], in[0]);
            inside_[1] = _mm_set_epi64x(in[3], in[2]);
        }
        edge_ = true;
        return true;
    }

    [[gnu::always_inline]] void hold(std::int64_t x0, std::int64_t y0) {
        release();
        at_ = pixels_at_ + (y0 - row0_) * row_bytes_ + x0 * static_cast<std::int64_t>(pixel_bytes);
        x0_ = x0;
        y0_ = y0;
        if constexpr (wide) {
            h_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
            h_[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_ + 16));
            h_[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_ + row_bytes_));
            h_[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_ + row_bytes_ + 16));
        } else {
            h_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
            h_[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_ + row_bytes_));
        }
    }

    // The live lanes of a pixel, and of each pixel held, those outside the
    // picture or the canvas's rows masked off.
    [[gnu::always_inline]] static __m128i light_lanes(const DeepLight<D>& light) {
        if constexpr (wide)
            return _mm_load_si128(reinterpret_cast<const __m128i*>(light.live));
        else
            return _mm_set1_epi64x(static_cast<long long>(light.live16));
    }
    [[gnu::always_inline]] void live_lanes(const DeepLight<D>& light, __m128i live[regs]) const {
        const __m128i l = light_lanes(light);
        for (int k = 0; k < regs; ++k) live[k] = _mm_and_si128(l, inside_[k]);
    }
    [[gnu::always_inline]] static __m128i stuck_lanes(const DeepLight<D>& light) {
        if constexpr (wide)
            return _mm_load_si128(reinterpret_cast<const __m128i*>(light.stuck));
        else
            return _mm_set1_epi64x(static_cast<long long>(light.stuck16));
    }

    [[gnu::always_inline]] bool unchangeable(__m128i stuck, const __m128i live[regs]) const {
        __m128i off = _mm_setzero_si128();
        if (edge_) [[unlikely]] {
            for (int k = 0; k < regs; ++k) off = _mm_or_si128(off, _mm_and_si128(_mm_xor_si128(h_[k], stuck), live[k]));
        } else {
            // Every pixel's live lanes are the light's.
            for (int k = 0; k < regs; ++k) off = _mm_or_si128(off, _mm_xor_si128(h_[k], stuck));
            off = _mm_and_si128(off, live[0]);
        }
        return _mm_movemask_epi8(_mm_cmpeq_epi8(off, _mm_setzero_si128())) == 0xffff;
    }

    // The held pixels as four registers of 32-bit lanes (R, G, B, unused),
    // one a pixel, and back.
    [[gnu::always_inline]] void to_pixels(__m128i q[4]) const {
        if constexpr (wide) {
            for (int k = 0; k < 4; ++k) q[k] = h_[k];
        } else {
            const __m128i zero = _mm_setzero_si128();
            q[0] = _mm_unpacklo_epi16(h_[0], zero);
            q[1] = _mm_unpackhi_epi16(h_[0], zero);
            q[2] = _mm_unpacklo_epi16(h_[1], zero);
            q[3] = _mm_unpackhi_epi16(h_[1], zero);
        }
    }
    [[gnu::always_inline]] void from_pixels(const __m128i q[4]) {
        if constexpr (wide) {
            for (int k = 0; k < 4; ++k) h_[k] = q[k];
        } else {
            h_[0] = pack16(q[0], q[1]);
            h_[1] = pack16(q[2], q[3]);
        }
    }

    // Adds the levels of light that only adds, each channel's four pixels in
    // its lanes, with saturation at M, to the live channels.
    [[gnu::always_inline]] void add_levels(const __m128i channel[3], const __m128i live[regs]) {
        if constexpr (wide) {
            __m128i add[4];
            detail::pixels_of_channels(channel[0], channel[1], channel[2], add);
            const __m128i most = _mm_set1_epi32(static_cast<int>(top));
            for (int k = 0; k < 4; ++k)
                h_[k] = detail::min_epi32(_mm_add_epi32(h_[k], _mm_and_si128(add[k], live[k])), most);
        } else {
            // r0..r3 g0..g3 and b0..b3 0..0 as 16-bit lanes, interleaved into
            // the rows' pixels.
            const __m128i rg = pack16(channel[0], channel[1]), b0 = pack16(channel[2], _mm_setzero_si128());
            const __m128i rb = _mm_unpacklo_epi16(rg, b0), g0 = _mm_unpackhi_epi16(rg, b0);
            h_[0] = _mm_adds_epu16(h_[0], _mm_and_si128(_mm_unpacklo_epi16(rb, g0), live[0]));
            h_[1] = _mm_adds_epu16(h_[1], _mm_and_si128(_mm_unpackhi_epi16(rb, g0), live[1]));
        }
    }

    // Adds floors of either sign, clamping to 0..M, to the live channels.
    void add_signed(const __m128i channel[3], const __m128i live[regs]) {
        __m128i q[4], add[4], mask[4];
        to_pixels(q);
        detail::pixels_of_channels(channel[0], channel[1], channel[2], add);
        if constexpr (wide) {
            for (int k = 0; k < 4; ++k) mask[k] = live[k];
        } else {
            mask[0] = _mm_unpacklo_epi16(live[0], live[0]);
            mask[1] = _mm_unpackhi_epi16(live[0], live[0]);
            mask[2] = _mm_unpacklo_epi16(live[1], live[1]);
            mask[3] = _mm_unpackhi_epi16(live[1], live[1]);
        }
        const __m128i zero = _mm_setzero_si128(), most = _mm_set1_epi32(static_cast<int>(top));
        for (int k = 0; k < 4; ++k) {
            const __m128i sum = detail::min_epi32(detail::max_epi32(_mm_add_epi32(q[k], add[k]), zero), most);
            q[k] = _mm_or_si128(_mm_and_si128(sum, mask[k]), _mm_andnot_si128(mask[k], q[k]));
        }
        from_pixels(q);
    }

    // The floors of the levels of light that only adds, each channel's four
    // pixels in its lanes, capped at M where a level may pass it; false
    // where one in a live channel of a pixel inside is not trusted
    // (exactness 4 and 12).  A 16-bit canvas's levels are worked out in
    // single precision first, and in double where that leaves a floor in
    // doubt: a single's margin of 2^-19 leaves a level of thousands in
    // doubt in one lane of fifty or so, and a footprint has twelve.
    template <class Weights>
    [[gnu::always_inline]] bool adding_levels(double x, double y, const DeepLight<D>& light, Weights&& weights,
                                              __m128i channel[3]) const {
        if constexpr (wide) {
            return wide_adding_levels(light, weights(), channel);
        } else {
            const WeightBounds g = weights();
            if (light.bright ? single_levels<true>(g, light, channel) : single_levels<false>(g, light, channel))
                return true;
            return wide_adding_levels(light, quick_weights_of(x, y), channel);
        }
    }

    // A channel that is not live has levels below one, whose truncations
    // agree at 0 (a NaN's at the same), so that every channel's may be
    // asked to agree, as at 8 bits.  Capped: some level is not below M.
    template <bool Capped>
    [[gnu::always_inline]] static bool single_levels(const WeightBounds& g, const DeepLight<D>& light,
                                                     __m128i channel[3]) {
        const __m128 levels = _mm_load_ps(light.levels);
        auto floors = [&](__m128 level, __m128 w) {
            __m128 v = _mm_mul_ps(w, level);
            if constexpr (Capped) v = _mm_min_ps(v, _mm_set1_ps(static_cast<float>(top)));
            return _mm_cvttps_epi32(v);
        };
        auto one = [&](__m128 level, __m128i& lo) {
            lo = floors(level, g.low);
            return _mm_cmpeq_epi32(lo, floors(level, g.high));
        };
        const __m128i ar = one(_mm_shuffle_ps(levels, levels, 0x00), channel[0]);
        const __m128i ag = one(_mm_shuffle_ps(levels, levels, 0x55), channel[1]);
        const __m128i ab = one(_mm_shuffle_ps(levels, levels, 0xaa), channel[2]);
        return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ar, ag), ab)) == 0xffff;
    }

    WideWeights quick_weights_of(double x, double y) const {
        WideWeights w;
        detail::quick_weights_pd(x, y, static_cast<double>(x0_), static_cast<double>(y0_), w.top, w.bottom);
        return w;
    }

    // The same in double precision, with quick_weights_pd and the slack of
    // the double quick weights (exactness 3).
    // M * c of channel k in double, as deep_light() works it out: a 16-bit
    // canvas's light keeps only its single.
    [[gnu::always_inline]] static double wide_level(const DeepLight<D>& light, int k) {
        if constexpr (wide) {
            return light.wide[k];
        } else {
            const double c = k == 0 ? light.c.r : k == 1 ? light.c.g : light.c.b;
            return static_cast<double>(top) * c;
        }
    }

    [[gnu::always_inline]] bool wide_adding_levels(const DeepLight<D>& light, const WideWeights& w,
                                                   __m128i channel[3]) const {
        return light.bright ? wide_levels<true>(light, w, channel) : wide_levels<false>(light, w, channel);
    }
    template <bool Capped>
    [[gnu::always_inline]] static bool wide_levels(const DeepLight<D>& light, const WideWeights& w, __m128i channel[3]) {
        // The weights a slack below and above, then each channel's levels.
        const __m128d below = _mm_set1_pd(1 - detail::level_slack), above = _mm_set1_pd(1 + detail::level_slack);
        const __m128d top_low = _mm_mul_pd(w.top, below), top_high = _mm_mul_pd(w.top, above);
        const __m128d bottom_low = _mm_mul_pd(w.bottom, below), bottom_high = _mm_mul_pd(w.bottom, above);
        auto floors = [](__m128d level, __m128d upper, __m128d lower) {
            __m128d a = _mm_mul_pd(level, upper), b = _mm_mul_pd(level, lower);
            if constexpr (Capped) {
                a = _mm_min_pd(a, _mm_set1_pd(top));
                b = _mm_min_pd(b, _mm_set1_pd(top));
            }
            return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
        };
        auto one = [&](int k) {
            const __m128d level = _mm_set1_pd(wide_level(light, k));
            channel[k] = floors(level, top_low, bottom_low);
            return _mm_cmpeq_epi32(channel[k], floors(level, top_high, bottom_high));
        };
        const __m128i ar = one(0), ag = one(1), ab = one(2);
        return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ar, ag), ab)) == 0xffff;
    }

    // The floors of light of either sign, clamped to +-1.5 (M + 1), beyond
    // which every result saturates; false where one in a live channel of a
    // pixel inside is not trusted.
    bool signed_levels(double x, double y, const DeepLight<D>& light, __m128i channel[3]) const {
        constexpr double most = 1.5 * (top + 1.0);
        int untrusted = 0;
        if constexpr (wide) {
            __m128d top_w, bottom_w;
            detail::quick_weights_pd(x, y, static_cast<double>(x0_), static_cast<double>(y0_), top_w, bottom_w);
            for (int k = 0; k < 3; ++k) {
                // The pair's floors and whether each is trusted, as
                // deep_pixel_levels trusts one.
                auto floors = [&](__m128d w, int& bad) {
                    alignas(16) double v[2];
                    _mm_store_pd(v, _mm_mul_pd(_mm_set1_pd(light.wide[k]), w));
                    std::int32_t f[2];
                    bad = 0;
                    for (int j = 0; j < 2; ++j) {
                        const auto lo = detail::floor_deep_levels<D>(v[j] * (1 - detail::level_slack));
                        const auto hi = detail::floor_deep_levels<D>(v[j] * (1 + detail::level_slack));
                        bad |= (lo != hi || !(std::fabs(v[j]) > 0x1p-900)) << j;
                        f[j] = static_cast<std::int32_t>(detail::floor_deep_levels<D>(v[j]));
                    }
                    return _mm_set_epi32(0, 0, f[1], f[0]);
                };
                int bad_top, bad_bottom;
                const __m128i upper = floors(top_w, bad_top), lower = floors(bottom_w, bad_bottom);
                channel[k] = _mm_unpacklo_epi64(upper, lower);
                if (light.live_bits >> k & 1) untrusted |= bad_top | bad_bottom << 2;
            }
        } else {
            const __m128 g =
                detail::quick_weights_ps(_mm_set_pd(y, x), _mm_set_pd(static_cast<double>(y0_), static_cast<double>(x0_)));
            for (int k = 0; k < 3; ++k) {
                const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(g, _mm_set1_ps(light.levels[k])),
                                                       _mm_set1_ps(static_cast<float>(-most))),
                                            _mm_set1_ps(static_cast<float>(most)));
                const __m128i t = _mm_cvttps_epi32(v);
                const __m128i f = _mm_add_epi32(t, _mm_castps_si128(_mm_cmplt_ps(v, _mm_cvtepi32_ps(t))));
                const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(f));
                const __m128 size = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
                const __m128 margin = _mm_mul_ps(size, _mm_set1_ps(quick_level_margin));
                const __m128 clear = _mm_and_ps(_mm_cmpgt_ps(frac, margin),
                                                _mm_cmplt_ps(frac, _mm_sub_ps(_mm_set1_ps(1.0f), margin)));
                const __m128 trusted =
                    _mm_or_ps(clear, _mm_cmpge_ps(size, _mm_set1_ps(static_cast<float>(most - 1))));
                channel[k] = f;
                if (light.live_bits >> k & 1) untrusted |= _mm_movemask_ps(trusted) ^ 0xf;
            }
        }
        return (untrusted & inside_bits()) == 0;
    }

    // Bit k set where pixel k lies inside the picture and the canvas's rows.
    int inside_bits() const {
        if (!edge_) return 0xf;
        if constexpr (wide) {
            int bits = 0;
            for (int k = 0; k < 4; ++k) bits |= (_mm_movemask_epi8(inside_[k]) & 1) << k;
            return bits;
        } else {
            const int upper = _mm_movemask_epi8(inside_[0]), lower = _mm_movemask_epi8(inside_[1]);
            return (upper & 1) | (upper >> 7 & 2) | (lower & 1) << 2 | (lower >> 7 & 2) << 2;
        }
    }

    // The held footprint after an exact deposit.
    [[gnu::noinline]] void exact(double x, double y, const DeepLight<D>& light) {
        alignas(16) std::uint32_t p[4][4];
        __m128i q[4];
        to_pixels(q);
        for (int k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(p[k]), q[k]);
        const int inside = inside_bits();
        const double fx = static_cast<double>(x0_), fy = static_cast<double>(y0_);
        const double px[4] = {fx, fx + 1, fx, fx + 1}, py[4] = {fy, fy, fy + 1, fy + 1};
        for (int k = 0; k < 4; ++k) {
            if (!(inside >> k & 1)) continue;
            Level levels[4] = {static_cast<Level>(p[k][0]), static_cast<Level>(p[k][1]), static_cast<Level>(p[k][2]), 0};
            if (!detail::deep_can_change<D>(levels, light)) continue;
            detail::deep_pixel_levels<D>(levels, detail::pixel_weight(x, y, px[k], py[k], false), light, false);
            for (int c = 0; c < 3; ++c) p[k][c] = levels[c];
        }
        for (int k = 0; k < 4; ++k) q[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(p[k]));
        from_pixels(q);
    }

    static constexpr std::int64_t nothing = std::int64_t{1} << 40;
    Canvas& canvas_;
    std::int64_t row_end_;
    std::int64_t row0_;
    std::uint8_t* pixels_at_;
    std::int64_t row_bytes_;
    std::uint64_t inner_columns_, inner_rows_;
    std::uint8_t* at_ = nullptr;
    std::int64_t x0_ = nothing, y0_ = 0;
    __m128i h_[regs] = {};
    __m128i inside_[regs];
    bool edge_ = false;
    bool dirty_ = false;
};

}  // namespace gleamix

#endif
