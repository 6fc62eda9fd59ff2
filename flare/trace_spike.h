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

#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

// The samples of one pass, made as its spikes need them: a band far from the
// flare's centre needs only the few that reach it.  Sample i is made, in
// made[i], once stamp[i] is `generation`; `made` and `stamp` have room for
// all `count`.
struct PassSamples {
    Rgb scale;  // 0.2 times the spike colour
    const double* weights = nullptr;
    std::size_t count = 0;
    SampleLight* made = nullptr;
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
    const SampleLight& at(std::size_t i) {
        if (stamp[i] != generation) {
            const double w = weights[i];
#if defined(__SSE2__)
            if constexpr (Adding)
                sample_light_adding(scale, w, made[i]);
            else
#endif
                made[i] = sample_light({scale.r * w, scale.g * w, scale.b * w});
            stamp[i] = generation;
        }
        return made[i];
    }
};

#if defined(__SSE2__)
// The quick adds one spike of a flare worked out, for the same spike of a
// later flare.  Within a binade of at least 1 every sum is a multiple of its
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
        // prefix, found by bisection.  A long spike's weights would otherwise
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
// while it keeps to one binade: there each sum is rounded to a multiple of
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
inline void deposit_first_samples(Canvas& canvas, double x, double y, PassSamples& samples, std::size_t spikes,
                                  const std::atomic<bool>* cancel = nullptr) {
    const double first_row = static_cast<double>(canvas.row0) - 2.0;
    const double end_row = static_cast<double>(canvas.row0) + canvas.rows;
    if (!(samples.count > 0 && y >= first_row && y < end_row && x > -2 && x < canvas.image_width)) return;
    HeldFootprint footprint(canvas, canvas_row_end(canvas));
    footprint.add_times(x, y, samples.template at<true>(0), spikes, cancel);
}
#endif

// `memo`, where given (with the SSE2 kernel and quick weights only), is
// started for this spike and its samples.  Adding is for samples whose light
// only adds, as samples.adds says; `first_done`, that the first sample is
// deposited already (deposit_first_samples).
//
// `kept_weights`, where given (likewise, and for light that only adds), are
// this spike's from the binades of (x, y).
template <Kernel K, bool Quick = true, bool Adding = false>
[[gnu::flatten]] inline void trace_spike_in(Canvas& canvas, double x, double y, Step step, PassSamples& samples,
                                            [[maybe_unused]] void* memo = nullptr, bool first_done = false,
                                            [[maybe_unused]] void* kept_weights = nullptr) {
    const std::size_t n = samples.count;
    // Rows the canvas can be reached from: a sample reaches rows trunc(y) and
    // trunc(y) + 1.  The bounds are loose by up to a row; the deposit clips
    // exactly.  The canvas lies inside the picture, so leaving its rows for
    // good covers leaving the picture's.
    const double first_row = static_cast<double>(canvas.row0) - 2.0;
    const double end_row = static_cast<double>(canvas.row0) + canvas.rows;
    const double width = canvas.image_width;
    const std::int64_t row_end = canvas_row_end(canvas);
#if defined(__SSE2__)
    constexpr bool held = K == Kernel::sse2 && Quick;
    HeldFootprint footprint(canvas, row_end);
#else
    constexpr bool held = false;
#endif
#if defined(__SSE2__)
    SpikeMemo* const kept = held ? static_cast<SpikeMemo*>(memo) : nullptr;
    const std::uint32_t trusted_stamp = kept ? kept->generation * 2 + 1 : 0;
    const std::size_t kept_count = kept ? kept->stamp.size() : 0;
    std::uint32_t* const kept_stamps = kept ? kept->stamp.data() : nullptr;
    SpikeMemo::Add* const kept_adds = kept ? kept->add.data() : nullptr;
    SpikeWeights* const weights = held && Adding ? static_cast<SpikeWeights*>(kept_weights) : nullptr;
    const SpikeWeights::Weights* const kept_w = weights ? weights->w : nullptr;
    const std::size_t kept_w_count = weights ? weights->count : 0;
    // A sample's quick weights, kept ones where they may be: as below.  `Kept`
    // tells that the sample keeps to the binades of the start, `Within` that
    // it is one of the kept ones.
    auto weights_at = [&]<bool Kept, bool Within = false>(double px, double py, std::size_t i)
                          __attribute__((always_inline)) {
        if (Kept && (Within || i < kept_w_count)) return kept_w[i];
        return HeldFootprint::bounds(HeldFootprint::quick_weights(px, py));
    };
    // A sample's kept add, or nullptr: only where it keeps to the binades of
    // the start, as every sample before it then did.
    auto ready = [&]<bool Kept>(double px, double py, std::size_t i, const SampleLight& s) __attribute__((always_inline)) {
        if (!Kept || i >= kept_count) return static_cast<const __m128i*>(nullptr);
        std::uint32_t& stamp = kept_stamps[i];
        __m128i& add = kept_adds[i].bytes;
        if ((stamp | 1) != trusted_stamp)
            stamp = trusted_stamp - !HeldFootprint::quick_add(weights_at.template operator()<true>(px, py, i), s, add);
        return stamp == trusted_stamp ? static_cast<const __m128i*>(&add) : nullptr;
    };
#endif
    // Held apart from `samples`: the canvas's stores could otherwise be
    // taken to change them, and they would be loaded again at every sample.
    const bool all_made = samples.all_made, fading = samples.fading;
    const SampleLight* const made = samples.made;
    // Inline: as a call it would spill the tracer's state at every sample.
    // Returns whether the footprint is then one this sample cannot change.
    // AllMade and Memo are all_made and `kept != nullptr`, fixed for a
    // walk so that its loop need not test them at every sample; Within,
    // that the sample is among the kept weights.
    auto deposit = [&]<bool Kept, bool AllMade = false, bool Memo = false, bool Within = false>(
                       double px, double py, std::size_t i) __attribute__((always_inline)) {
        const SampleLight& s = AllMade ? made[i] : samples.template at<Adding>(i);
#if defined(__SSE2__)
        if constexpr (held && Adding) {
            auto g = [&]() __attribute__((always_inline)) {
                return weights_at.template operator()<Kept, Within>(px, py, i);
            };
            if (Kept && Memo)
                return footprint.add(
                    px, py, s, [&]() __attribute__((always_inline)) { return ready.template operator()<Kept>(px, py, i, s); }, g);
            return footprint.add(px, py, s, [] { return static_cast<const __m128i*>(nullptr); }, g);
        } else if constexpr (held) {
            if (Kept && Memo) return footprint.deposit(px, py, s, [&] { return ready.template operator()<Kept>(px, py, i, s); });
            return footprint.deposit(px, py, s);
        }
#endif
        deposit_light<K, Quick>(canvas, px, py, s, row_end);
        return false;
    };
    const double dx = step.dx, dy = step.dy;
    double px = x, py = y;
    const bool inside = py >= first_row && py < end_row;
    // Outside these columns a sample's footprint misses the picture.
    if (inside && n > 0 && px > -2 && px < width && !first_done) {
#if defined(__SSE2__)
        if (kept)
            deposit.template operator()<true, false, true>(px, py, 0);
        else
#endif
            deposit.template operator()<true>(px, py, 0);
    }
    // A NaN step leaves every later position NaN; a level step outside the
    // canvas's rows never reaches them.
    if (std::isnan(dx) || std::isnan(dy) || (dy == 0 && !inside)) return;
    const bool right = dx >= 0, down = dy >= 0;
    // Positions are running sums, so the way to the canvas's rows is stepped
    // too, with nothing else to do on it, in strides where they allow.
    // A jump is only looked for where it could take 16 steps at least: most
    // spikes start within the rows.
    std::size_t i = 1;
    if (down) {
        while (i < n) {
            if (first_row - py > 16 * dy) i += detail::jump(px, py, dx, dy, first_row, true, n - 1 - i);
            px = px + dx;
            py = py + dy;
            if (py >= first_row) break;
            ++i;
        }
    } else {
        while (i < n) {
            if (py - end_row > -16 * dy) i += detail::jump(px, py, dx, dy, end_row, false, n - 1 - i);
            px = px + dx;
            py = py + dy;
            if (py < end_row) break;
            ++i;
        }
    }
    // Within the rows the samples follow one another until the spike leaves
    // them, or the picture, for good: while s * p < limit on both axes, with
    // s the sign of the step (times -1 is exact).  Each axis moves one way,
    // so that a box left is left for good.
    const double sx = right ? 1.0 : -1.0, sy = down ? 1.0 : -1.0;
    const double x_limit = right ? width : 2.0;
    const double y_limit = down ? end_row : detail::next_up(-first_row);
    // Samples up to `end` at most, stopping where they leave the box.
    // Without kept adds, a walk with kept weights ends where they do, and
    // need not look at every sample whether it is among them.
    auto walk = [&]<bool Kept, bool AllMade, bool Memo>(double x_end, double y_end) __attribute__((always_inline)) {
        const std::size_t end = Kept && !Memo ? std::min(n, kept_w_count) : n;
        // Below `inside` the samples lie in the box for certain, and only
        // from there on is each one tested.
        const std::size_t inside =
            i + std::min(detail::steps_inside(sx * px, sx * dx, x_end), detail::steps_inside(sy * py, sy * dy, y_end));
        for (; i < end; ++i) {
            if (i >= inside && !(sx * px < x_end && sy * py < y_end)) return;
            const bool unchangeable = deposit.template operator()<Kept, AllMade, Memo, Kept && !Memo>(px, py, i);
            px = px + dx;
            py = py + dy;
#if defined(__SSE2__)
            // In the saturated core of a star most samples fall on footprints
            // that are white already: those that follow on the same four
            // pixels are only stepped over, their light never made.
            if constexpr (held) {
                if (unchangeable && fading) {
                    while (i + 1 < end && footprint.holds(px, py)) {
                        ++i;
                        px = px + dx;
                        py = py + dy;
                    }
                }
            }
#endif
        }
    };
    // The walk for these samples and kept adds.
    auto walk_as = [&]<bool Kept>(double x_end, double y_end) __attribute__((always_inline)) {
#if defined(__SSE2__)
        if constexpr (held) {
            if constexpr (Kept) {
                if (kept) {
                    if (all_made) return walk.template operator()<true, true, true>(x_end, y_end);
                    return walk.template operator()<true, false, true>(x_end, y_end);
                }
            }
            if (all_made) return walk.template operator()<Kept, true, false>(x_end, y_end);
        }
#endif
        return walk.template operator()<Kept, false, false>(x_end, y_end);
    };
#if defined(__SSE2__)
    // Kept adds and weights hold for the samples in the binades of the start
    // (whole numbers of at least 1): first those, while they last.
    if (kept || weights) {
        auto binade_end = [](double v, double s) {
            const double low = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & ~((std::uint64_t{1} << 52) - 1));
            return s > 0 ? 2 * low : detail::next_up(-low);
        };
        walk_as.template operator()<true>(std::min(x_limit, binade_end(x, sx)), std::min(y_limit, binade_end(y, sy)));
        if (i >= n) return;
    }
#endif
    walk_as.template operator()<false>(x_limit, y_limit);
}

}  // namespace gleamix
