#include <algorithm>
#include <cmath>

#include "flare/flare_plan.h"
#include "flare/trace_spike.h"

namespace gleamix {

namespace {

template <Kernel K, bool Quick>
void draw_flare_with(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch) {
    const PlanarImage& src = *plan.source;
    const std::size_t i = std::size_t{y} * src.width + x;
    const ValueFlares& v = plan.values[plan.value_at(i) - plan.first_value];
    const Rgb colour = spike_colour(src.red[i], src.green[i], src.blue[i]);
    const std::uint32_t n = plan.spikes;
    double length = v.length, intensity = v.intensity;
    // Kept adds need samples that later flares share, the spikes' steps
    // listed, and a start whose binades hold whole pixels.
    [[maybe_unused]] bool memoised = false;
#if defined(__SSE2__)
    if constexpr (K == Kernel::sse2 && Quick) {
        memoised = v.cached && !plan.steps.empty() && n <= 16 && x >= 1 && y >= 1 && scratch.memo_slots > 0;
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
        }
        samples.made = made.samples.data();
        samples.stamp = made.stamps.data();
        samples.generation = made.generation;
        if (!plan.steps.empty()) {
            const Step* steps = plan.steps.data() + pass * std::size_t{n};
#if defined(__SSE2__)
            SpikeMemo* set = nullptr;
            if (memoised) {
                const std::size_t slots = scratch.memo_slots;
                std::size_t slot = 0;
                while (slot < slots && !scratch.memos[(pass * slots + slot) * n].holds(weights, samples.scale, x, y))
                    ++slot;
                if (slot == slots) slot = scratch.memo_next[pass]++ % slots;
                set = &scratch.memos[(pass * slots + slot) * n];
            }
#endif
            for (std::uint32_t k = 0; k < n; ++k) {
                void* memo = nullptr;
#if defined(__SSE2__)
                if (set) {
                    SpikeMemo& m = set[k];
                    m.start(weights, samples.scale, x, y, samples.count);
                    memo = &m;
                }
#endif
                trace_spike_in<K, Quick>(canvas, x, y, steps[k], samples, memo);
            }
        } else {
            SpikeDirections directions(plan.angle, n, pass);
            for (std::uint32_t k = 0; k < n; ++k) trace_spike_in<K, Quick>(canvas, x, y, directions.next(), samples);
        }
        length = length * secondary_share;
        intensity = intensity * secondary_share;
    }
}

}  // namespace

void draw_flare(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch,
                const FlareTuning& tuning) {
    if (tuning.kernel == Kernel::sse2) {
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
