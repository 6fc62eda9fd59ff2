// The deposits of one spike, with the 2x2 footprint its latest samples fell
// on held in a register.  Internal to the flare library.
//
// Consecutive samples lie 0.2 pixel apart, so about five in a row fall on the
// same 2 x 2 pixels (exactness 8): holding them saves a load and a store per sample, and the
// stall of a load that overlaps the previous sample's stores.  A footprint
// none of whose live channels can change is seen with one test.  The levels
// of a footprint that can change are worked out in single precision for all
// four pixels at once, with a bound on their error: where a level's floor
// could differ from the exact one, the footprint is done exactly instead.
#pragma once

#include <atomic>

#if defined(__SSE2__)

#include <algorithm>
#include <array>
#include <emmintrin.h>

#include "flare/deposit_light.h"

namespace gleamix {

// A single-precision level lies within a relative 2^-20 of the exact one; a
// floor is trusted only where the level lies farther than this, twice that,
// from the whole numbers either side (exactness 4).
inline constexpr float quick_level_margin = 0x1p-19f;

namespace detail {

// exp(-j / 16.0) for j = 0 .. 64, rounded to single precision.
extern const std::array<float, 65> exp_steps_float;

// exp(z) for four z in [-4, 0]: exp(-j/16) * p(r), r = z + j/16 in [-1/32,
// 1/32] (exact by Sterbenz's lemma), p the cubic Taylor polynomial (off by at
// most r^4/24 < 2^-24.5).  With the table's rounding and five more, within a
// relative 2^-21.3 of exp(z).
inline __m128 quick_exp_ps(__m128 z) {
    const __m128i j = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(z, _mm_set1_ps(-16.0f)), _mm_set1_ps(0.5f)));
    alignas(16) std::int32_t index[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(index), j);
    const __m128 table = _mm_set_ps(exp_steps_float[index[3]], exp_steps_float[index[2]],
                                    exp_steps_float[index[1]], exp_steps_float[index[0]]);
    const __m128 r = _mm_add_ps(z, _mm_mul_ps(_mm_cvtepi32_ps(j), _mm_set1_ps(1.0f / 16)));
    __m128 p = _mm_add_ps(_mm_set1_ps(0.5f), _mm_mul_ps(r, _mm_set1_ps(1.0f / 6)));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(r, p));
    return _mm_mul_ps(table, p);
}

// exp(-u / 2) for four u in [0, 1], the Gaussian of an offset t = sqrt(u)
// along one axis: the polynomial of degree 5 through the Chebyshev nodes,
// its coefficients rounded to single precision.  Checked against the
// double-precision exp at every float u in [0, 1] (bench/gauss_factor_check):
// within a relative 2^-22.4, its rounding included.
inline __m128 gauss_factor_ps(__m128 u) {
    // In Estrin's order, so that the factors wait on fewer roundings in a
    // row: (c0 + c1 u) + u^2 ((c2 + c3 u) + u^2 (c4 + c5 u)).
    const __m128 c0 = _mm_set1_ps(1.0f), c1 = _mm_set1_ps(-0x1.ffffd6p-2f), c2 = _mm_set1_ps(0x1.fff868p-4f);
    const __m128 c3 = _mm_set1_ps(-0x1.54d244p-6f), c4 = _mm_set1_ps(0x1.4d44c2p-9f), c5 = _mm_set1_ps(-0x1.aa4786p-13f);
    const __m128 u2 = _mm_mul_ps(u, u);
    const __m128 p01 = _mm_add_ps(c0, _mm_mul_ps(u, c1));
    const __m128 p23 = _mm_add_ps(c2, _mm_mul_ps(u, c3));
    const __m128 p45 = _mm_add_ps(c4, _mm_mul_ps(u, c5));
    return _mm_add_ps(p01, _mm_mul_ps(u2, _mm_add_ps(p23, _mm_mul_ps(u2, p45))));
}

// Four levels: `levels` holds approximate values of 255 * g * c.  Returns the whole levels to add, clamped to +-300
// (where the final level is saturated whatever the exact value), and in
// `trusted` all ones in the lanes whose floor is certainly the exact one.
//
// The single-precision level lies within a relative 2^-20 of the exact one:
// the weight is within 2^-20.6 (quick_weights_ps), and 255 * c and the
// product add two roundings of 2^-24.  A floor is trusted when the level lies
// farther than quick_level_margin from the whole numbers either side, or
// beyond +-299 (exactness 4).
inline __m128i pixel_floor_ps(__m128 levels, __m128& trusted) {
    const __m128 v = _mm_min_ps(_mm_max_ps(levels, _mm_set1_ps(-300.0f)), _mm_set1_ps(300.0f));
    const __m128i t = _mm_cvttps_epi32(v);
    const __m128i f = _mm_add_epi32(t, _mm_castps_si128(_mm_cmplt_ps(v, _mm_cvtepi32_ps(t))));
    const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(f));
    const __m128 size = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128 margin = _mm_mul_ps(size, _mm_set1_ps(quick_level_margin));
    const __m128 clear = _mm_and_ps(_mm_cmpgt_ps(frac, margin),
                                    _mm_cmplt_ps(frac, _mm_sub_ps(_mm_set1_ps(1.0f), margin)));
    trusted = _mm_or_ps(clear, _mm_cmpge_ps(size, _mm_set1_ps(299.0f)));
    return f;
}

// Samples left of column 0 or above row 0, whose offsets to the far
// pixels reach 2: the squared distances in double, their exp through
// quick_exp_ps.  The distance's rounding moves the exponent by at most
// 2^-22, the exp is within 2^-21.3: the weight is within 2^-20.6.
[[gnu::noinline]] inline __m128 edge_weights_ps(__m128d xy, __m128d fxy) {
    const __m128d e0 = _mm_sub_pd(xy, fxy);
    const __m128d e1 = _mm_sub_pd(xy, _mm_add_pd(fxy, _mm_set1_pd(1.0)));
    const __m128d ex = _mm_unpacklo_pd(e0, e1);
    const __m128d ey = _mm_unpackhi_pd(e0, e1);
    const __m128d ex2 = _mm_mul_pd(ex, ex), ey2 = _mm_mul_pd(ey, ey);
    const __m128d top = _mm_add_pd(ex2, _mm_unpacklo_pd(ey2, ey2));
    const __m128d bottom = _mm_add_pd(ex2, _mm_unpackhi_pd(ey2, ey2));
    const __m128 d2 = _mm_movelh_ps(_mm_cvtpd_ps(top), _mm_cvtpd_ps(bottom));
    return quick_exp_ps(_mm_mul_ps(d2, _mm_set1_ps(-0.5f)));
}

// The quick weights of the four pixels of the footprint (fx, fy) of a
// sample at (x, y), each pair in one register.  The Gaussian is
// separable: a pixel's weight is the product of one factor for its
// column and one for its row, exp(-t^2 / 2) of the offsets t = f and
// 1 - f along each axis, f = x - fx.  Where f lies in [0, 1) (every
// sample right of column 0 and below row 0) the four factors come from
// one polynomial, and no exp is needed.
//
// Error: f is exact in double, and in single precision f and 1 - f are
// within a hair over 2^-24 of the exact offsets; with the rounding of the
// square, t^2 is within 3 * 2^-24 and a hair, so each factor moves by a
// relative 1.5 * 2^-24 and is then within 2^-22.4 + 1.5 * 2^-24 <
// 2^-21.8 of the exact one.  Two factors and their product's rounding:
// the weight is within a relative 2^-20.6.
[[gnu::always_inline]] inline __m128 quick_weights_ps(__m128d xy, __m128d fxy) {
    const __m128 f = _mm_cvtpd_ps(_mm_sub_pd(xy, fxy));
    if (_mm_movemask_ps(f) & 3) [[unlikely]] return edge_weights_ps(xy, fxy);
    const __m128 t = _mm_unpacklo_ps(f, _mm_sub_ps(_mm_set1_ps(1.0f), f));  // fx, 1 - fx, fy, 1 - fy
    const __m128 g = gauss_factor_ps(_mm_mul_ps(t, t));
    return _mm_mul_ps(_mm_movelh_ps(g, g), _mm_shuffle_ps(g, g, _MM_SHUFFLE(3, 3, 2, 2)));
}

}  // namespace detail

class HeldFootprint {
public:
    HeldFootprint(Canvas& canvas, std::int64_t row_end)
        : canvas_(canvas),
          row_end_(row_end),
          row0_(canvas.row0),
          pixels_at_(canvas.pixels),
          row_bytes_(static_cast<std::int64_t>(canvas.stride) * 4),
          inner_columns_(canvas.image_width > 1 ? canvas.image_width - 1 : 0),
          inner_rows_(static_cast<std::uint64_t>(std::max<std::int64_t>(row_end - std::int64_t{canvas.row0} - 1, 0))) {}
    HeldFootprint(const HeldFootprint&) = delete;
    HeldFootprint& operator=(const HeldFootprint&) = delete;
    ~HeldFootprint() { release(); }

    // (x, y) lies within -2 < x < image_width and row0 - 2 <= y < row0 +
    // rows, as the tracer's samples do.
    // Returns whether the held footprint is then one that this light cannot
    // change.
    [[gnu::always_inline]] bool deposit(double x, double y, const SampleLight& light) {
        return deposit(x, y, light, [] { return static_cast<const __m128i*>(nullptr); });
    }

    // The same, where light that only adds may take its bytes from ready():
    // the sample's quick_add(), kept from an earlier flare, or nullptr.
    template <class Ready>
    [[gnu::always_inline]] bool deposit(double x, double y, const SampleLight& light, Ready&& ready) {
        if (!enter(x, y)) return false;
        const __m128i live = _mm_and_si128(_mm_set1_epi32(static_cast<int>(light.live)), inside_);
        if (unchangeable(light, live)) return true;
        const __m128i* q = light.live == light.stuck && !light.faint ? ready() : nullptr;
        if (q) {
            pixels_ = _mm_adds_epu8(pixels_, _mm_and_si128(*q, live));
            dirty_ = true;
        } else {
            change(x, y, light, live);
        }
        return unchangeable(light, live);
    }

    // deposit() for light that only adds (live == stuck, not faint), which
    // takes the bytes of ready() or of quick_add(): nothing here takes the
    // footprint's address, so that a tracer of such light alone keeps it in
    // registers.
    template <class Ready>
    [[gnu::always_inline]] bool add(double x, double y, const SampleLight& light, Ready&& ready) {
        return add(x, y, light, ready, [&]() __attribute__((always_inline)) { return bounds(quick_weights(x, y)); });
    }

    // The same, with the bounds of the sample's quick weights from weights()
    // where ready() has no bytes.
    template <class Ready, class Weights>
    [[gnu::always_inline]] bool add(double x, double y, const SampleLight& light, Ready&& ready, Weights&& weights) {
        if (!enter(x, y)) return false;
        // Such light's stuck levels are its live ones.
        const __m128i all = _mm_set1_epi32(static_cast<int>(light.live));
        const __m128i live = _mm_and_si128(all, inside_);
        if (unchangeable(all, live)) return true;
        __m128i bytes;
        if (const __m128i* q = ready()) {
            bytes = *q;
        } else if (!quick_add(weights(), light, bytes)) {
            pixels_ = exact_levels(pixels_, inside_, x0_, y0_, x, y, light);
            dirty_ = true;
            return unchangeable(all, live);
        }
        pixels_ = _mm_adds_epu8(pixels_, _mm_and_si128(bytes, live));
        dirty_ = true;
        return unchangeable(all, live);
    }

    // add() `times` over, as the first samples of that many spikes from
    // (x, y) do: the bytes are worked out once, and light that only adds
    // leaves a footprint it cannot change as it is.
    // Stops early, what is held incomplete, once `cancel` is set.
    void add_times(double x, double y, const SampleLight& light, std::size_t times,
                   const std::atomic<bool>* cancel = nullptr) {
        __m128i bytes;
        int quick = -1;  // whether quick_add() gave the bytes; -1: not asked yet
        auto ready = [&]() -> const __m128i* {
            if (quick < 0) quick = quick_add(x, y, light, bytes);
            return quick ? &bytes : nullptr;
        };
        for (std::size_t k = 0; k < times; ++k) {
            if (k % 4096 == 4095 && cancel && cancel->load(std::memory_order_relaxed)) return;
            if (add(x, y, light, ready) || x0_ == nothing) return;
        }
    }

    // The bytes that light which only adds (live == stuck, not faint) brings
    // to the footprint of a sample at (x, y), itself within the bounds
    // deposit() asks for: the quick levels, each at most 255, to be added
    // with saturation.  Returns whether every level's floor is trusted.
    // They depend only on where the sample lies within its footprint, not
    // on what is held.
    [[gnu::always_inline]] static bool quick_add(double x, double y, const SampleLight& light, __m128i& add) {
        return quick_add(bounds(quick_weights(x, y)), light, add);
    }

    // The same in two halves: the quick weights of the four pixels of a
    // sample at (x, y), which depend only on where it lies within its
    // footprint, and the bytes they give with this light.
    [[gnu::always_inline]] static __m128 quick_weights(double x, double y) {
        const __m128d xy = _mm_set_pd(y, x);
        return detail::quick_weights_ps(xy, _mm_cvtepi32_pd(_mm_cvttpd_epi32(xy)));
    }
    // Quick weights a relative quick_level_margin below and above, between
    // which light that only adds finds its levels (exactness 4).
    struct WeightBounds {
        __m128 low, high;
    };
    [[gnu::always_inline]] static WeightBounds bounds(__m128 g) {
        return {_mm_mul_ps(g, _mm_set1_ps(1 - quick_level_margin)), _mm_mul_ps(g, _mm_set1_ps(1 + quick_level_margin))};
    }
    [[gnu::always_inline]] static bool quick_add(const WeightBounds& g, const SampleLight& light, __m128i& add) {
        __m128i fr, fg, fb;
        const bool trusted = positive_levels(g, light, fr, fg, fb);
        add = _mm_or_si128(fr, _mm_or_si128(_mm_slli_epi32(fg, 8), _mm_slli_epi32(fb, 16)));
        return trusted;
    }

    // Whether a sample at (x, y) falls on the held footprint.  Any such
    // sample lies within the bounds deposit() asks for, since the footprint
    // was held for one that did.
    [[gnu::always_inline]] bool holds(double x, double y) const {
        return _mm_cvttsd_si32(_mm_set_sd(x)) == x0_ && _mm_cvttsd_si32(_mm_set_sd(y)) == y0_;
    }

    // Writes the held pixels back; the canvas is then up to date.
    [[gnu::always_inline]] void release() {
        if (dirty_) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at_), pixels_);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at_ + row_bytes_), _mm_unpackhi_epi64(pixels_, pixels_));
        }
        x0_ = nothing;
        dirty_ = false;
    }

private:
    // Holds the footprint of a sample at (x, y) unless it is held already;
    // false where it has no pixel in the canvas, and so holds nothing.
    [[gnu::always_inline]] bool enter(double x, double y) {
        const std::int64_t x0 = static_cast<std::int32_t>(x);
        const std::int64_t y0 = static_cast<std::int32_t>(y);
        if (x0 == x0_ && y0 == y0_) return true;
        // Most footprints lie wholly inside: one unsigned test on each axis tells.
        if (static_cast<std::uint64_t>(x0) < inner_columns_ &&
            static_cast<std::uint64_t>(y0 - row0_) < inner_rows_) [[likely]] {
            hold(x0, y0);
            inside_ = _mm_set1_epi32(-1);
            return true;
        }
        if (!(x0 >= -1 && x0 < canvas_.image_width && y0 >= row0_ - 1 && y0 < row_end_))
            return false;
        hold(x0, y0);
        hold_edge(x0, y0);
        return true;
    }

    [[gnu::always_inline]] bool unchangeable(const SampleLight& light, __m128i live) const {
        return unchangeable(_mm_set1_epi32(static_cast<int>(light.stuck)), live);
    }
    [[gnu::always_inline]] bool unchangeable(__m128i stuck, __m128i live) const {
        const __m128i off = _mm_and_si128(_mm_xor_si128(pixels_, stuck), live);
        return _mm_movemask_epi8(_mm_cmpeq_epi8(off, _mm_setzero_si128())) == 0xffff;
    }

    // Inline: a call would spill the tracer's state on every change.
    [[gnu::always_inline]] void change(double x, double y, const SampleLight& light, __m128i live) {
        if (light.faint || !add_quickly(x, y, light, live)) add_exactly(x, y, light);
        dirty_ = true;
    }

    // Pixels in the register: (x0, y0), (x0+1, y0), (x0, y0+1), (x0+1, y0+1),
    // those outside the picture or the canvas's rows (in its border) masked
    // off in `inside_`.
    [[gnu::always_inline]] void hold(std::int64_t x0, std::int64_t y0) {
        release();
        at_ = pixels_at_ + (y0 - row0_) * row_bytes_ + x0 * 4;
        x0_ = x0;
        y0_ = y0;
        pixels_ = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at_)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at_ + row_bytes_)));
    }
    // A footprint in the canvas's border or the picture's edge.
    void hold_edge(std::int64_t x0, std::int64_t y0) {
        const bool left = x0 >= 0, right = x0 + 1 < canvas_.image_width;
        const bool top = y0 >= canvas_.row0, bottom = y0 + 1 < row_end_;
        alignas(16) std::int32_t in[4] = {-(left && top), -(right && top), -(left && bottom), -(right && bottom)};
        inside_ = _mm_load_si128(reinterpret_cast<const __m128i*>(in));
    }

    // Light that only adds: every level is positive, so its floor is its
    // truncation, and it is trusted where the truncations of the level a
    // relative 2^-19 below and above agree.  Levels are capped at 255, where
    // the result is saturated whatever the exact value; light whose levels
    // are all below 255 needs no cap, since no weight exceeds 1 by more than
    // the approximation's 2^-20, and its levels stay below 256.
    static bool positive_levels(const WeightBounds& g, const SampleLight& light, __m128i& fr, __m128i& fg,
                                __m128i& fb) {
        return light.bright ? positive_levels<true>(g, light, fr, fg, fb) : positive_levels<false>(g, light, fr, fg, fb);
    }
    template <bool Capped>
    [[gnu::always_inline]] static bool positive_levels(const WeightBounds& g, const SampleLight& light, __m128i& fr,
                                                       __m128i& fg, __m128i& fb) {
        // The weights scaled below and above before the levels come: the
        // product then takes one rounding more, a relative 2^-24 against the
        // margin's 2^-19.  Kept weights keep their bounds, which saves
        // scaling them, and each channel's level is spread once for both.
        const __m128 levels = _mm_load_ps(light.levels);
        auto capped = [](__m128 v) {
            if constexpr (Capped) return _mm_min_ps(v, _mm_set1_ps(255.0f));
            return v;
        };
        auto channel = [&](__m128 level, __m128i& agree) {
            const __m128i lo = _mm_cvttps_epi32(capped(_mm_mul_ps(g.low, level)));
            const __m128i hi = _mm_cvttps_epi32(capped(_mm_mul_ps(g.high, level)));
            agree = _mm_cmpeq_epi32(lo, hi);
            return lo;
        };
        __m128i ar, ag, ab;
        fr = channel(_mm_shuffle_ps(levels, levels, 0x00), ar);
        fg = channel(_mm_shuffle_ps(levels, levels, 0x55), ag);
        fb = channel(_mm_shuffle_ps(levels, levels, 0xaa), ab);
        return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(ar, ag), ab)) == 0xffff;
    }

    // Light of either sign, through pixel_floor_ps.
    bool signed_levels(__m128 g, const SampleLight& light, __m128i& fr, __m128i& fg, __m128i& fb) const {
        using namespace detail;
        __m128 tr, tg, tb;
        fr = pixel_floor_ps(_mm_mul_ps(g, _mm_set1_ps(light.levels[0])), tr);
        fg = pixel_floor_ps(_mm_mul_ps(g, _mm_set1_ps(light.levels[1])), tg);
        fb = pixel_floor_ps(_mm_mul_ps(g, _mm_set1_ps(light.levels[2])), tb);
        // Every live channel's floor must be trusted in the pixels inside.
        const __m128 in = _mm_castsi128_ps(inside_);
        const int untrusted = ((light.live & 0x0000ff) ? _mm_movemask_ps(_mm_andnot_ps(tr, in)) : 0) |
                              ((light.live & 0x00ff00) ? _mm_movemask_ps(_mm_andnot_ps(tg, in)) : 0) |
                              ((light.live & 0xff0000) ? _mm_movemask_ps(_mm_andnot_ps(tb, in)) : 0);
        return untrusted == 0;
    }

    // The quick weights of the four pixels of the footprint (fx, fy).
    [[gnu::always_inline]] static __m128 weights(double x, double y, double fx, double fy) {
        return detail::quick_weights_ps(_mm_set_pd(y, x), _mm_set_pd(fy, fx));
    }

    // The levels of one channel of the four pixels are worked out side by
    // side, and the three channels then interleaved into the pixels' bytes.
    [[gnu::always_inline]] bool add_quickly(double x, double y, const SampleLight& light, __m128i live) {
        using namespace detail;
        const __m128 g = weights(x, y, static_cast<double>(x0_), static_cast<double>(y0_));
        __m128i fr, fg, fb;
        if (light.live == light.stuck) {
            // Levels of 0 to 255 that only add: each pixel's three fit its
            // bytes as they are, and add with saturation.
            if (!positive_levels(bounds(g), light, fr, fg, fb)) return false;
            const __m128i add = _mm_or_si128(fr, _mm_or_si128(_mm_slli_epi32(fg, 8), _mm_slli_epi32(fb, 16)));
            pixels_ = _mm_adds_epu8(pixels_, _mm_and_si128(add, live));
            return true;
        }
        if (!signed_levels(g, light, fr, fg, fb)) return false;
        const __m128i rg = _mm_packs_epi32(fr, fg);                        // r0..r3 g0..g3
        const __m128i b_ = _mm_packs_epi32(fb, _mm_setzero_si128());       // b0..b3 0..0
        const __m128i rb = _mm_unpacklo_epi16(rg, b_);                     // r0 b0 r1 b1 ..
        const __m128i g_ = _mm_unpackhi_epi16(rg, b_);                     // g0 0 g1 0 ..
        const __m128i add_lo = _mm_unpacklo_epi16(rb, g_);                 // r0 g0 b0 0 r1 g1 b1 0
        const __m128i add_hi = _mm_unpackhi_epi16(rb, g_);                 // pixels 2 and 3
        const __m128i zero = _mm_setzero_si128();
        const __m128i sum_lo = _mm_add_epi16(_mm_unpacklo_epi8(pixels_, zero), add_lo);
        const __m128i sum_hi = _mm_add_epi16(_mm_unpackhi_epi8(pixels_, zero), add_hi);
        const __m128i sum = _mm_packus_epi16(sum_lo, sum_hi);
        pixels_ = _mm_or_si128(_mm_and_si128(sum, live), _mm_andnot_si128(live, pixels_));
        return true;
    }

    void add_exactly(double x, double y, const SampleLight& light) {
        pixels_ = exact_levels(pixels_, inside_, x0_, y0_, x, y, light);
    }

    // The footprint (x0, y0) of these pixels after an exact deposit; apart
    // from the held footprint, so that a call takes nothing's address.
    [[gnu::noinline]] static __m128i exact_levels(__m128i pixels, __m128i inside_mask, std::int64_t x0,
                                                  std::int64_t y0, double x, double y, const SampleLight& light) {
        using namespace detail;
        alignas(16) std::uint32_t p[4], inside[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(p), pixels);
        _mm_store_si128(reinterpret_cast<__m128i*>(inside), inside_mask);
        const double fx = static_cast<double>(x0), fy = static_cast<double>(y0);
        const double px[4] = {fx, fx + 1, fx, fx + 1}, py[4] = {fy, fy, fy + 1, fy + 1};
        for (int k = 0; k < 4; ++k) {
            if (inside[k] && can_change(p[k], light))
                pixel_levels_sse2(p[k], pixel_weight(x, y, px[k], py[k], false), light, false, p[k]);
        }
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    }

    // x0_ while nothing is held: no footprint's column.
    static constexpr std::int64_t nothing = std::int64_t{1} << 40;
    Canvas& canvas_;
    std::int64_t row_end_;
    // The canvas's first row and pixels, held here: the canvas's own would
    // be loaded again after every store to its pixels, which may alias them.
    std::int64_t row0_;
    std::uint8_t* pixels_at_;
    std::int64_t row_bytes_;
    // A footprint (x0, y0) lies wholly in the picture and the canvas's rows
    // where x0 < inner_columns_ and y0 - row0 < inner_rows_, unsigned.
    std::uint64_t inner_columns_, inner_rows_;
    std::uint8_t* at_ = nullptr;
    std::int64_t x0_ = nothing, y0_ = 0;
    __m128i pixels_ = _mm_setzero_si128();
    __m128i inside_ = _mm_setzero_si128();
    bool dirty_ = false;
};

}  // namespace gleamix

#endif
