#include <algorithm>
#include <bit>
#include <cmath>

#include "flare/flare_plan.h"
#include "flare/trace_spike.h"

namespace gleamix {

namespace {

// Whether a flare drawn after this one in the band is likely to share its
// samples and binades: one with the same value and colour further on in the
// row, within the binade of x, as where a picture repeats itself, or on the
// next row next to it, as in a saturated core (bands go row by row, each from
// the left).  A flare whose samples no later one shares would only fill memos
// for nothing.  Only so many words and flares of the row are looked at, so
// that a row of thousands costs no more per flare than a few.  x is at least 1.
bool shared_later(const FlarePlan& plan, std::uint32_t x, std::uint32_t y) {
    const PlanarImage& src = *plan.source;
    const FlarePlan::Flare& f = plan.flare_at(x, y);
    auto same = [&](std::uint32_t nx, std::uint32_t ny) {
        const FlarePlan::Flare& g = plan.flare_at(nx, ny);
        return g.red == f.red && g.green == f.green && g.blue == f.blue && g.value == f.value;
    };
    const std::uint64_t* row = plan.selected.data() + std::size_t{y} * plan.words_per_row;
    const std::uint32_t end = std::min<std::uint32_t>(src.width, std::bit_floor(x) * 2);
    int looks = 64;
    for (std::uint32_t word = (x + 1) / 64; word * 64 < end && --looks >= 0; ++word) {
        std::uint64_t bits = row[word];
        if (word == (x + 1) / 64) bits &= ~std::uint64_t{0} << ((x + 1) % 64);
        for (; bits; bits &= bits - 1) {
            const auto nx = static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits));
            if (nx >= end || --looks < 0) break;
            if (same(nx, y)) return true;
        }
    }
    if (y + 1 >= src.height) return false;
    const std::uint64_t* below = row + plan.words_per_row;
    for (std::uint32_t nx = x - 1; nx <= x + 1 && nx < src.width; ++nx)
        if ((below[nx / 64] >> (nx % 64) & 1) && same(nx, y + 1)) return true;
    return false;
}

// Whether the light of the first `count` samples of these weights and
// scale only adds: no channel's product is negative.
bool only_adds(const PassWeights& weights, const Rgb& scale, std::size_t count) {
    const bool up = scale.r > 0 || scale.g > 0 || scale.b > 0, down = scale.r < 0 || scale.g < 0 || scale.b < 0;
    auto subtracts = [&](double w) { return (w < 0 && up) || (w > 0 && down); };
    const double* w = weights.w.data();
    // Fading weights all have the sign of the first.
    if (weights.fading) return count == 0 || !subtracts(w[0]);
    return std::none_of(w, w + count, subtracts);
}

#if defined(__x86_64__)
// The tracer as the compiler makes it for AVX2: the code is the SSE2 kernel's,
// the bytes the same.
template <Kernel K, bool Quick, bool Adding>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] void trace_spike_avx2(Canvas& canvas, double x, double y, Step step,
                                                             PassSamples& samples, void* memo, bool first_done,
                                                             void* kept_weights) {
    trace_spike_in<K, Quick, Adding>(canvas, x, y, step, samples, memo, first_done, kept_weights);
}
#endif

template <Kernel K, bool Quick, bool Avx2 = false>
void draw_flare_with(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch) {
    auto trace = [&]<bool Adding>(Step step, PassSamples& samples, void* memo, bool first_done, void* kept) {
#if defined(__x86_64__)
        if constexpr (Avx2) {
            trace_spike_avx2<K, Quick, Adding>(canvas, x, y, step, samples, memo, first_done, kept);
            return;
        }
#endif
        trace_spike_in<K, Quick, Adding>(canvas, x, y, step, samples, memo, first_done, kept);
    };
    if (scratch.cancelled()) return;
    const FlarePlan::Flare& f = plan.flare_at(x, y);
    const ValueFlares& v = plan.values[f.value - plan.first_value];
    const Rgb colour = spike_colour(f.red, f.green, f.blue);
    const std::uint32_t n = plan.spikes;
    double length = v.length, intensity = v.intensity;
    // Kept adds and weights need the spikes' steps listed and a start whose
    // binades hold whole pixels; kept adds also samples that later flares
    // share.
    [[maybe_unused]] bool keepable = false, memoised = false;
    // Whether a later flare is likely to share the samples, worked out when
    // first asked: -1 not yet.
    [[maybe_unused]] int shared = -1;
#if defined(__SSE2__)
    const KeptSpikeWeights::Flare kept_weights =
        scratch.kept_weights ? scratch.kept_weights->flare(x, y) : KeptSpikeWeights::Flare{};
    if constexpr (K == Kernel::sse2 && Quick) {
        keepable = !plan.steps.empty() && n <= 16 && x >= 1 && y >= 1;
        memoised = keepable && v.cached && scratch.memo_slots > 0;
        const std::size_t memos = 2 * scratch.memo_slots * n;
        if (memoised && scratch.memos.size() < memos) scratch.memos.resize(memos);
    }
#endif
    for (int pass = 0; pass < 2; ++pass) {
        const PassWeights* weights = &v.weights[pass];
        if (!v.cached) {
            compute_weights(scratch.weights, intensity, length, std::fmax(colour.r, std::fmax(colour.g, colour.b)),
                            plan.cap);
            weights = &scratch.weights;
        }
        PassSamples samples{{sample_share * colour.r, sample_share * colour.g, sample_share * colour.b},
                            weights->w.data()};
        samples.count = spike_sample_count(*weights, samples.scale);
        samples.fading = weights->fading;
        samples.adds = only_adds(*weights, samples.scale, samples.count);
        FlareScratch::Made& made = scratch.made[pass];
        if (made.samples.size() < samples.count) {
            made.samples.resize(samples.count);
            made.stamps.resize(samples.count, 0);
        }
        const Rgb& s = samples.scale;
        if (!v.cached || weights != made.weights || s.r != made.scale.r || s.g != made.scale.g || s.b != made.scale.b) {
            if (++made.generation == 0) {
                std::fill(made.stamps.begin(), made.stamps.end(), 0);
                made.generation = 1;
            }
            made.weights = v.cached ? weights : nullptr;
            made.scale = s;
            made.leading = 0;
        }
        samples.made = made.samples.data();
        samples.stamp = made.stamps.data();
        samples.generation = made.generation;
        // Light that only adds takes every spike's first sample at once.
        bool first_done = false;
#if defined(__SSE2__)
        if constexpr (K == Kernel::sse2 && Quick) {
            // A flare within the canvas's rows needs nearly all its samples:
            // they are made in one loop, and the spikes then find them made.
            if (samples.adds && y >= canvas.row0 && y < canvas.row0 + canvas.rows) {
                for (std::size_t i = made.leading; i < samples.count; ++i) samples.template at<true>(i);
                made.leading = std::max(made.leading, samples.count);
            }
            samples.all_made = made.leading >= samples.count;
            if (samples.adds && n > 1) {
                deposit_first_samples(canvas, x, y, samples, n, scratch.cancel);
                first_done = true;
            }
        }
#endif
        if (!plan.steps.empty()) {
            const Step* steps = plan.steps.data() + pass * std::size_t{n};
#if defined(__SSE2__)
            SpikeMemo* set = nullptr;
            // Weights are kept whatever the colour, for light that only adds.
            const bool weighted = keepable && samples.adds;
            if (memoised) {
                const std::size_t slots = scratch.memo_slots;
                std::size_t slot = 0;
                while (slot < slots && !scratch.memos[(pass * slots + slot) * n].holds(weights, samples.scale, x, y))
                    ++slot;
                if (slot < slots) {
                    set = &scratch.memos[(pass * slots + slot) * n];
                    ++scratch.memo_found;
                } else if (scratch.may_make_memo() && (shared == 1 || (shared < 0 && (shared = shared_later(plan, x, y))))) {
                    set = &scratch.memos[(pass * slots + scratch.memo_next[pass]++ % slots) * n];
                    ++scratch.memo_made;
                }
            }
#endif
            for (std::uint32_t k = 0; k < n; ++k) {
                if (k % 4096 == 4095 && scratch.cancelled()) return;
                void* memo = nullptr;
                void* kept = nullptr;
#if defined(__SSE2__)
                if (set) {
                    SpikeMemo& m = set[k];
                    m.start(weights, samples.scale, x, y, samples.count);
                    memo = &m;
                }
                SpikeWeights w;
                if (weighted) {
                    w = kept_weights.spike(pass * std::size_t{n} + k);
                    kept = &w;
                }
#endif
                if (samples.adds)
                    trace.template operator()<true>(steps[k], samples, memo, first_done, kept);
                else
                    trace.template operator()<false>(steps[k], samples, memo, false, nullptr);
            }
        } else {
            SpikeDirections directions(plan.angle, n, pass);
            for (std::uint32_t k = 0; k < n; ++k) {
                if (k % 4096 == 4095 && scratch.cancelled()) return;
                if (samples.adds)
                    trace.template operator()<true>(directions.next(), samples, nullptr, first_done, nullptr);
                else
                    trace.template operator()<false>(directions.next(), samples, nullptr, false, nullptr);
            }
        }
        length = length * secondary_share;
        intensity = intensity * secondary_share;
    }
}

#if defined(__x86_64__)
// The flare's own work (its samples above all) made for AVX2 as well.
[[gnu::target("avx2"), gnu::flatten]] void draw_flare_avx2(const FlarePlan& plan, Canvas& canvas, std::uint32_t x,
                                                            std::uint32_t y, FlareScratch& scratch) {
    draw_flare_with<Kernel::sse2, true, true>(plan, canvas, x, y, scratch);
}
#endif

}  // namespace

void draw_flare(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch,
                const FlareTuning& tuning) {
    if (tuning.kernel == Kernel::sse2) {
#if defined(__x86_64__)
        if (tuning.quick_exp && tuning.avx2_tracer && has_avx2())
            draw_flare_avx2(plan, canvas, x, y, scratch);
        else
#endif
        if (tuning.quick_exp)
            draw_flare_with<Kernel::sse2, true>(plan, canvas, x, y, scratch);
        else
            draw_flare_with<Kernel::sse2, false>(plan, canvas, x, y, scratch);
    } else {
        if (tuning.quick_exp)
            draw_flare_with<Kernel::scalar, true>(plan, canvas, x, y, scratch);
        else
            draw_flare_with<Kernel::scalar, false>(plan, canvas, x, y, scratch);
    }
}

}  // namespace gleamix
