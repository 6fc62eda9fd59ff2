// The spike tracer, inline so that a flare's drawing loop keeps its state in
// registers.  Internal to the flare library; trace_spike() is the same code
// out of line.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "flare/deep_footprint.h"
#include "flare/deep_light.h"
#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

// A sample's light on a canvas of a picture of depth D, and the footprint a
// tracer holds on it.
template <Depth D>
using LightOf = std::conditional_t<D == Depth::u8, SampleLight, DeepLight<D>>;
#if defined(__SSE2__)
template <Depth D>
using FootprintOf = std::conditional_t<D == Depth::u8, HeldFootprint, DeepFootprint<D>>;
#endif

// The samples of one pass, made as its spikes need them: a band far from the
// flare's centre needs only the few that reach it.  Sample i is made, in
// made[i], once stamp[i] is `generation`; `made` and `stamp` have room for
// all `count`.
template <Depth D>
struct PassSamplesOf {
    using Light = LightOf<D>;
    Rgb scale;  // 0.2 times the spike colour
    const double* weights = nullptr;
    std::size_t count = 0;
    Light* made = nullptr;
    std::uint32_t* stamp = nullptr;
    std::uint32_t generation = 0;
    // No sample's light changes a channel that an earlier one's could not
    // (live channels only ever drop out, stuck levels stay): a footprint that
    // one sample cannot change, the later ones cannot either.
    bool fading = false;
    // Every sample's light only adds (live == stuck, not faint).
    bool adds = false;
    // Every sample is made already: no stamp needs looking at.
    bool all_made = false;

    template <bool Adding = false>
    const Light& at(std::size_t i) const {
        if (stamp[i] != generation) {
            make<Adding>(scale, weights[i], made[i]);
            stamp[i] = generation;
        }
        return made[i];
    }

    // Makes the samples from `first` on that are not made yet, as at() would
    // one by one.  The fields are read once: a store to made[] or stamp[]
    // (of generation's type) could otherwise be taken to change them, and
    // they would be loaded again for every sample.
    template <bool Adding = false>
    void make_from(std::size_t first) const {
        const Rgb s = scale;
        const double* const w = weights;
        Light* const out = made;
        std::uint32_t* const stamps = stamp;
        const std::uint32_t now = generation;
        const std::size_t n = count;
        for (std::size_t i = first; i < n; ++i) {
            if (stamps[i] != now) {
                make<Adding>(s, w[i], out[i]);
                stamps[i] = now;
            }
        }
    }

private:
    template <bool Adding>
    [[gnu::always_inline]] static void make(const Rgb& scale, double w, Light& out) {
        if constexpr (D != Depth::u8) {
#if defined(__SSE2__)
            if constexpr (Adding) {
                deep_light_adding<D>(scale, w, out);
                return;
            }
#endif
            out = deep_light<D>({scale.r * w, scale.g * w, scale.b * w});
            return;
        }
#if defined(__SSE2__)
        if constexpr (Adding && D == Depth::u8) {
            sample_light_adding(scale, w, out);
            return;
        }
#endif
        if constexpr (D == Depth::u8) out = sample_light({scale.r * w, scale.g * w, scale.b * w});
    }
};
using PassSamples = PassSamplesOf<Depth::u8>;

struct SpikeMemo;
struct SpikeWeights;

#if defined(__SSE2__)
// The quick adds one spike of a flare worked out, for the same spike of a
// later flare (exactness 5).  Within a binade of at least 1 every sum is a multiple of its
// ulp, and a whole pixel an even number of ulps, so that shifting a running
// sum by whole pixels shifts its rounding with it: two spikes with the same
// step from whole numbers of one binade pass through the same points of
// their footprints, one the other's shift by whole pixels, for as long as
// both keep to it.  Flares of the same samples (a saturated core's) then
// deposit the same adds at every such sample.  add[i] is sample i's, valid
// where stamp[i] is 2 * generation + 1, and untrusted where it is
// 2 * generation.
struct SpikeMemo {
    const PassWeights* weights = nullptr;
    Rgb scale;
    std::uint64_t binades = 0;  // the bits above the mantissa of x, then of y
    std::uint32_t generation = 0;
    struct Add {
        __m128i bytes;
    };
    std::vector<Add> add;
    std::vector<std::uint32_t> stamp;

    static std::uint64_t binades_of(double x, double y) {
        return (std::bit_cast<std::uint64_t>(x) >> 52) << 32 | std::bit_cast<std::uint64_t>(y) >> 52;
    }
    bool holds(const PassWeights* w, const Rgb& s, double x, double y) const {
        return w == weights && s.r == scale.r && s.g == scale.g && s.b == scale.b && binades_of(x, y) == binades;
    }
    // Readies the memo for a spike of these samples from (x, y), whole
    // numbers of at least 1.
    void start(const PassWeights* w, const Rgb& s, double x, double y, std::size_t count) {
        if (!holds(w, s, x, y)) {
            const std::uint64_t b = binades_of(x, y);
            weights = w;
            scale = s;
            binades = b;
            if (++generation == 1u << 31) {
                std::fill(stamp.begin(), stamp.end(), 0);
                generation = 1;
            }
        }
        count = std::min(count, most);
        if (stamp.size() < count) {
            add.resize(count);
            stamp.resize(count, 0);
        }
    }
    // Samples kept per spike, so that every thread's memos stay within a
    // megabyte.
    static constexpr std::size_t most = 1024;
};

// The quick weights of a spike's samples, kept for the same spike of later
// flares from whole-number starts in the same binades: like the kept adds
// they are the same for all of them, and since they do not depend on the
// light, for flares of every colour.  w[i] is sample i's for i < count; they
// hold while the spike keeps to the binades of its start.
struct SpikeWeights {
    using Weights = HeldFootprint::WeightBounds;
    const Weights* w = nullptr;
    // A float picture's spikes keep double-precision weights instead.
    const WideWeights* wide = nullptr;
    std::size_t count = 0;
};
#endif

// The number of samples of a spike of colour scale / 0.2 with these weights:
// it ends after the first none of whose contributions exceeds 0.01.
inline std::size_t spike_sample_count(const PassWeights& weights, const Rgb& scale) {
    const std::size_t n = weights.w.size();
    const double* w = weights.w.data();
    auto goes_on = [&](double v) {
        return scale.r * v > end_contribution || scale.g * v > end_contribution || scale.b * v > end_contribution;
    };
    if (weights.fading) {
        // Each channel's contribution is then monotonic along the spike, and
        // either falls or never exceeds the end: the samples that go on are a
        // prefix, found by bisection (exactness 10).  A long spike's weights would otherwise
        // be read for every flare and band it is drawn in.
        std::size_t lo = 0, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (goes_on(w[mid]))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < n ? lo + 1 : n;
    }
    std::size_t i = 0;
    while (i < n) {
        if (!goes_on(w[i++])) break;
    }
    return i;
}

namespace detail {

// A running sum v, v + d, (v + d) + d, ... adds the same amount at every step
// while it keeps to one binade (exactness 6): there each sum is rounded to a multiple of
// the binade's ulp u, so that it adds d rounded to a multiple of u, as long
// as that rounding is no tie.  `room` is how many such steps keep the sum at
// least an ulp inside the binade, where the exact sums lie in it too.
struct Stride {
    double add = 0;
    std::size_t room = 0;
};
// The least double above a finite v, without a call.
inline double next_up(double v) {
    if (v == 0) return std::numeric_limits<double>::denorm_min();
    const auto bits = std::bit_cast<std::int64_t>(v);
    return std::bit_cast<double>(v > 0 ? bits + 1 : bits - 1);
}
inline double power_of_two(int k) {  // k in [-1022, 1023]
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}
inline Stride stride(double v, double d) {
    const double size = std::fabs(v);
    // Here the ulp is a normal number, and the binade is read from the bits
    // without a call.
    if (!(size >= 0x1p-900 && size < 0x1p1000)) return {};
    const int e = static_cast<int>(std::bit_cast<std::uint64_t>(size) >> 52) - 1022;  // size in [2^(e-1), 2^e)
    const double u = power_of_two(e - 53), lo = power_of_two(e - 1) + u, hi = power_of_two(e) - u;
    const double q = d / u, whole = std::nearbyint(q);
    if (std::fabs(q - whole) == 0.5 || !(std::fabs(whole) < 0x1p52)) return {};
    const double add = whole * u;
    if (add == 0) return {0, ~std::size_t{0}};
    // Steps toward the end of the binade the magnitude is heading for.
    const bool growing = (add > 0) == (v > 0);
    const double left = growing ? hi - size : size - lo;
    if (!(left > 0)) return {add, 0};
    auto k = static_cast<std::size_t>(std::fmin(left / std::fabs(add), 0x1p52));
    while (k > 0 && !(std::fabs(v + static_cast<double>(k) * add) >= lo && std::fabs(v + static_cast<double>(k) * add) <= hi))
        --k;
    return {add, k};
}

// How many steps from a position v of a running sum v, v + d, (v + d) + d,
// ... (d >= 0, times the sign of the axis, which is exact) certainly keep it
// (exactness 7)
// below `end`: each sum is rounded by at most half an ulp of a magnitude
// below m = max(|v|, |end|) + d, so that k steps lie within k * m * 2^-52 of
// v + k * d.  Fewer where in doubt; none where v is not below end already.
inline std::size_t steps_inside(double v, double d, double end) {
    if (!(v < end)) return 0;
    const double m = std::max(std::fabs(v), std::fabs(end)) + d;
    const double per_step = d + m * 0x1p-52;
    if (!(per_step > 0)) return std::size_t{1} << 52;
    const double k = (end - v) / per_step * (1 - 0x1p-40) - 1;
    if (!(k >= 1)) return 0;
    return k < 0x1p52 ? static_cast<std::size_t>(k) : std::size_t{1} << 52;
}

// How many steps the spike at (x, y) can take at once on its way to rows it
// has not reached, staying short of `row` (below it when `down`, at or above
// it otherwise), and never more than `most`; x and y then move by exact
// multiples of their strides.
inline std::size_t jump(double& x, double& y, double dx, double dy, double row, bool down, std::size_t most) {
    const Stride sx = stride(x, dx), sy = stride(y, dy);
    std::size_t k = std::min({sx.room, sy.room, most});
    if (k < 16 || sy.add == 0) return 0;
    const double to_row = (row - y) / sy.add;
    k = std::min<std::size_t>(k, to_row > 2 ? static_cast<std::size_t>(std::fmin(to_row - 1, 0x1p52)) : 0);
    while (k > 0 && !(down ? y + static_cast<double>(k) * sy.add < row : y + static_cast<double>(k) * sy.add >= row))
        --k;
    if (k < 16) return 0;
    x = x + static_cast<double>(k) * sx.add;
    y = y + static_cast<double>(k) * sy.add;
    return k;
}

}  // namespace detail

#if defined(__SSE2__)
// The first samples of `spikes` spikes from (x, y), whose light only adds
// (samples.adds), deposited at once, as the tracer would one by one: every
// spike's first sample lies at (x, y) and, since such light only adds with
// saturation, the order of the deposits of one pass changes no byte.  The
// spikes are then traced from their second samples.
template <Depth D>
inline void deposit_first_samples(Canvas& canvas, double x, double y, const PassSamplesOf<D>& samples,
                                  std::size_t spikes, const std::atomic<bool>* cancel = nullptr) {
    const double first_row = static_cast<double>(canvas.row0) - 2.0;
    const double end_row = static_cast<double>(canvas.row0) + canvas.rows;
    if (!(samples.count > 0 && y >= first_row && y < end_row && x > -2 && x < canvas.image_width)) return;
    FootprintOf<D> footprint(canvas, canvas_row_end(canvas));
    footprint.add_times(x, y, samples.template at<true>(0), spikes, cancel);
}
#endif

// One spike traced from (x, y) in steps (dx, dy), its samples deposited in
// order.  K and Quick are the kernel and whether weights are quick; Adding,
// that the samples' light only adds (samples.adds).  With the SSE2 kernel's
// quick weights the tracer holds the footprint its latest samples fell on
// (HeldFootprint), and may take:
//   `memo`, the kept adds of this spike for these samples and the binades
//   of its start, started for it (SpikeMemo::start);
//   `kept_weights`, for light that only adds, this spike's quick weights
//   from the binades of (x, y).
// Both hold only while the spike keeps to the binades of its start
// (exactness 5), and the tracer walks there first.  D is the picture's
// depth: on a deep canvas the footprint is a DeepFootprint, which takes kept
// weights (a 16-bit one's are an 8-bit one's, a float picture's are
// double) and no kept adds.
template <Kernel K, bool Quick = true, bool Adding = false, Depth D = Depth::u8>
class SpikeTracer {
    using Light = LightOf<D>;
    using Samples = PassSamplesOf<D>;
#if defined(__SSE2__)
    static constexpr bool held = K == Kernel::sse2 && Quick;
#else
    static constexpr bool held = false;
#endif

public:
    [[gnu::always_inline]] SpikeTracer(Canvas& canvas, Step step, const Samples& samples,
                                       [[maybe_unused]] SpikeMemo* memo,
                                       [[maybe_unused]] const SpikeWeights* kept_weights)
        : canvas_(canvas),
          samples_(samples),
          n_(samples.count),
          made_(samples.made),
          all_made_(samples.all_made),
          fading_(samples.fading),
          dx_(step.dx),
          dy_(step.dy),
          // A sample reaches rows trunc(y) and trunc(y) + 1: these bounds
          // are loose by up to a row, and the deposit clips exactly.  The
          // canvas lies inside the picture, so leaving its rows for good
          // covers leaving the picture's (exactness 8).
          first_row_(static_cast<double>(canvas.row0) - footprint_reach),
          end_row_(static_cast<double>(canvas.row0) + canvas.rows),
          width_(canvas.image_width),
          row_end_(canvas_row_end(canvas))
#if defined(__SSE2__)
          ,
          footprint_(canvas, row_end_)
#endif
    {
#if defined(__SSE2__)
        if constexpr (held) {
            if (memo && D == Depth::u8) {
                memo_ = memo;
                trusted_stamp_ = memo->generation * 2 + 1;
                memo_count_ = memo->stamp.size();
                memo_stamps_ = memo->stamp.data();
                memo_adds_ = memo->add.data();
            }
            if (Adding && kept_weights) {
                weights_ = kept_weights->w;
                wide_weights_ = kept_weights->wide;
                weights_count_ = kept_weights->count;
                has_weights_ = true;
            }
        }
#endif
    }

    // `first_done`: the first sample is deposited already
    // (deposit_first_samples).
    [[gnu::always_inline]] void trace(double x, double y, bool first_done) {
        px_ = x;
        py_ = y;
        const bool inside = py_ >= first_row_ && py_ < end_row_;
        if (inside && n_ > 0 && px_ > -footprint_reach && px_ < width_ && !first_done) deposit_first();
        // A NaN step leaves every later position NaN; a level step outside
        // the canvas's rows never reaches them.
        if (std::isnan(dx_) || std::isnan(dy_) || (dy_ == 0 && !inside)) return;
        i_ = 1;
        if (!approach_rows()) return;
        // Within the rows the samples follow one another until the spike
        // leaves them, or the picture, for good: while s * p < limit on both
        // axes, with s the sign of the step (times -1 is exact).  Each axis
        // moves one way, so that a box left is left for good.
        sx_ = dx_ >= 0 ? 1.0 : -1.0;
        sy_ = dy_ >= 0 ? 1.0 : -1.0;
        const double x_limit = dx_ >= 0 ? width_ : footprint_reach;
        const double y_limit = dy_ >= 0 ? end_row_ : detail::next_up(-first_row_);
#if defined(__SSE2__)
        if (memo_ || has_weights_) {
            walk_as<true>(std::min(x_limit, binade_end(x, sx_)), std::min(y_limit, binade_end(y, sy_)));
            if (i_ >= n_) return;
        }
#endif
        walk_as<false>(x_limit, y_limit);
    }

private:
    [[gnu::always_inline]] void deposit_first() {
#if defined(__SSE2__)
        if (memo_) {
            deposit<true, false, true>(0);
            return;
        }
#endif
        deposit<true>(0);
    }

    // Steps the spike to the canvas's rows, with nothing to do on the way,
    // in strides where they allow (exactness 6); a stride is only looked for
    // where it could take 16 steps at least, since most spikes start within
    // the rows.  Leaves (px, py) at the first position within them and i at
    // its sample; false where the samples end first.
    [[gnu::always_inline]] bool approach_rows() {
        if (dy_ >= 0) {
            while (i_ < n_) {
                if (first_row_ - py_ > 16 * dy_) i_ += detail::jump(px_, py_, dx_, dy_, first_row_, true, n_ - 1 - i_);
                px_ = px_ + dx_;
                py_ = py_ + dy_;
                if (py_ >= first_row_) return true;
                ++i_;
            }
        } else {
            while (i_ < n_) {
                if (py_ - end_row_ > -16 * dy_) i_ += detail::jump(px_, py_, dx_, dy_, end_row_, false, n_ - 1 - i_);
                px_ = px_ + dx_;
                py_ = py_ + dy_;
                if (py_ < end_row_) return true;
                ++i_;
            }
        }
        return false;
    }

    // The walk for these samples and kept adds: Kept, that the samples keep
    // to the binades of the start.  Which walk is fixed here, once a spike,
    // so that its loop tests none of it at every sample.
    template <bool Kept>
    [[gnu::always_inline]] void walk_as(double x_end, double y_end) {
#if defined(__SSE2__)
        if constexpr (held) {
            if constexpr (Kept) {
                if (memo_) {
                    if (all_made_) return walk<true, true, true>(x_end, y_end);
                    return walk<true, false, true>(x_end, y_end);
                }
            }
            if (all_made_) return walk<Kept, true, false>(x_end, y_end);
        }
#endif
        walk<Kept, false, false>(x_end, y_end);
    }

    // Samples i onward while they stay in the box s * p < end, at most to
    // the last.  AllMade: every sample is made (no stamp is looked at);
    // Memo: kept adds are at hand.  Without kept adds, a walk with kept
    // weights ends where they do, and need not look at every sample whether
    // it is among them.
    template <bool Kept, bool AllMade, bool Memo>
    [[gnu::always_inline]] void walk(double x_end, double y_end) {
        const std::size_t end = Kept && !Memo ? std::min(n_, weights_count_) : n_;
        // Below `inside` the samples lie in the box for certain (exactness
        // 7), and only from there on is each one tested.
        const std::size_t inside = i_ + std::min(detail::steps_inside(sx_ * px_, sx_ * dx_, x_end),
                                                 detail::steps_inside(sy_ * py_, sy_ * dy_, y_end));
        for (; i_ < end; ++i_) {
            if (i_ >= inside && !(sx_ * px_ < x_end && sy_ * py_ < y_end)) return;
            const bool unchangeable = deposit<Kept, AllMade, Memo, Kept && !Memo>(i_);
            px_ = px_ + dx_;
            py_ = py_ + dy_;
#if defined(__SSE2__)
            // In the saturated core of a star most samples fall on
            // footprints that are white already: those that follow on the
            // same four pixels are only stepped over, their light never made
            // (exactness 10).
            if constexpr (held) {
                if (unchangeable && fading_) {
                    while (i_ + 1 < end && footprint_.holds(px_, py_)) {
                        ++i_;
                        px_ = px_ + dx_;
                        py_ = py_ + dy_;
                    }
                }
            }
#endif
        }
    }

    // Deposits sample i at (px, py).  Returns whether the held footprint is
    // then one this sample cannot change.  Within: the sample is among the
    // kept weights.
    template <bool Kept, bool AllMade = false, bool Memo = false, bool Within = false>
    [[gnu::always_inline]] bool deposit(std::size_t i) {
        const Light& s = AllMade ? made_[i] : samples_.template at<Adding>(i);
#if defined(__SSE2__)
        if constexpr (held && D != Depth::u8) {
            const double x = px_, y = py_;
            if constexpr (Adding)
                return footprint_.add(x, y, s, [&]() __attribute__((always_inline)) {
                    return quick_weights<Kept, Within>(x, y, i);
                });
            return footprint_.deposit(x, y, s);
        } else if constexpr (held) {
            const double x = px_, y = py_;
            auto no_add = [] { return static_cast<const __m128i*>(nullptr); };
            auto memo_add = [&]() __attribute__((always_inline)) { return kept_add(x, y, i, s); };
            if constexpr (Adding) {
                auto weights = [&]() __attribute__((always_inline)) { return quick_weights<Kept, Within>(x, y, i); };
                if constexpr (Kept && Memo) return footprint_.add(x, y, s, memo_add, weights);
                return footprint_.add(x, y, s, no_add, weights);
            } else {
                if constexpr (Kept && Memo) return footprint_.deposit(x, y, s, memo_add);
                return footprint_.deposit(x, y, s);
            }
        }
#endif
        if constexpr (D == Depth::u8)
            deposit_light<K, Quick>(canvas_, px_, py_, s, row_end_);
        else
            deposit_deep<D, Quick>(canvas_, px_, py_, s, row_end_);
        return false;
    }

#if defined(__SSE2__)
    // A sample's quick weights, the kept ones where the sample keeps to the
    // binades of the start (Kept) and is one of them.
    template <bool Kept, bool Within>
    [[gnu::always_inline]] auto quick_weights(double x, double y, std::size_t i) const {
        if constexpr (D == Depth::f32) {
            if (Kept && (Within || i < weights_count_)) return wide_weights_[i];
            WideWeights w;
            detail::quick_weights_pd(x, y, static_cast<double>(static_cast<std::int32_t>(x)),
                                     static_cast<double>(static_cast<std::int32_t>(y)), w.top, w.bottom);
            return w;
        } else {
            if (Kept && (Within || i < weights_count_)) return weights_[i];
            return HeldFootprint::bounds(HeldFootprint::quick_weights(x, y));
        }
    }

    // A sample's kept add, made now where it is not kept yet; nullptr where
    // its floors are not all trusted, or it is beyond the memo.  Only asked
    // for samples that keep to the binades of the start.
    [[gnu::always_inline]] const __m128i* kept_add(double x, double y, std::size_t i, const Light& s) {
        if (i >= memo_count_) return nullptr;
        std::uint32_t& stamp = memo_stamps_[i];
        __m128i& add = memo_adds_[i].bytes;
        if ((stamp | 1) != trusted_stamp_)
            stamp = trusted_stamp_ - !HeldFootprint::quick_add(quick_weights<true, false>(x, y, i), s, add);
        return stamp == trusted_stamp_ ? &add : nullptr;
    }

    // Where the binade of a start v at least 1 ends in the direction s.
    static double binade_end(double v, double s) {
        const double low = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & ~((std::uint64_t{1} << 52) - 1));
        return s > 0 ? 2 * low : detail::next_up(-low);
    }
#endif

    Canvas& canvas_;
    const Samples& samples_;
    // Held apart from `samples_`: the canvas's stores could otherwise be
    // taken to change them, and they would be loaded again at every sample.
    const std::size_t n_;
    const Light* const made_;
    const bool all_made_, fading_;
    const double dx_, dy_;
    const double first_row_, end_row_, width_;
    const std::int64_t row_end_;
    double px_ = 0, py_ = 0, sx_ = 1, sy_ = 1;
    std::size_t i_ = 0;
    std::size_t weights_count_ = 0;
#if defined(__SSE2__)
    FootprintOf<D> footprint_;
    SpikeMemo* memo_ = nullptr;
    std::uint32_t trusted_stamp_ = 0;
    std::size_t memo_count_ = 0;
    std::uint32_t* memo_stamps_ = nullptr;
    SpikeMemo::Add* memo_adds_ = nullptr;
    const HeldFootprint::WeightBounds* weights_ = nullptr;
    const WideWeights* wide_weights_ = nullptr;
    bool has_weights_ = false;
#endif
};

// The tracer as one call, flattened so that a flare's loop over its spikes
// keeps the tracer's state in registers.
template <Kernel K, bool Quick = true, bool Adding = false, Depth D = Depth::u8>
[[gnu::flatten]] inline void trace_spike_in(Canvas& canvas, double x, double y, Step step,
                                            const PassSamplesOf<D>& samples, SpikeMemo* memo = nullptr,
                                            bool first_done = false, const SpikeWeights* kept_weights = nullptr) {
    SpikeTracer<K, Quick, Adding, D> tracer(canvas, step, samples, memo, kept_weights);
    tracer.trace(x, y, first_done);
}

}  // namespace gleamix
