#include <algorithm>
#include <bit>
#include <cmath>

#include "flare/flare_plan.h"

namespace gleamix {

#if defined(__SSE2__)
KeptSpikeWeights::KeptSpikeWeights(const FlarePlan& plan, const FlareTuning& tuning)
    : plan_(plan),
      slots_(keeps_spikes(plan, tuning) && tuning.weight_memo_bytes > 0 ? 2 * std::size_t{plan.spikes} * 256 : 0),
      bytes_left_(tuning.weight_memo_bytes) {}

SpikeWeights KeptSpikeWeights::make(Slot& slot, std::size_t k, int xb, int yb) {
    int state = 0;
    if (!slot.state.compare_exchange_strong(state, 1, std::memory_order_acquire))
        return state == 2 ? slot.weights() : SpikeWeights{};
    // As many as the spike may need, the budget allows and the start at the
    // binades' near ends keeps to them for.
    const Step step = plan_.steps[k];
    const std::size_t pass = k / plan_.spikes;
    const double x_low = std::ldexp(1.0, xb), y_low = std::ldexp(1.0, yb);
    const double x0 = step.dx >= 0 ? x_low : 2 * x_low - 1, y0 = step.dy >= 0 ? y_low : 2 * y_low - 1;
    // The same running sums as the tracer's.
    auto keeps_to = [&](double px, double py) { return px >= x_low && px < 2 * x_low && py >= y_low && py < 2 * y_low; };
    const std::size_t most = std::min(plan_.longest[pass], SpikeMemo::most);
    std::size_t want = 0;
    for (double px = x0, py = y0; want < most && keeps_to(px, py); ++want) {
        px = px + step.dx;
        py = py + step.dy;
    }
    std::size_t left = bytes_left_.load(std::memory_order_relaxed), take;
    do {
        take = std::min(want, left / sizeof(SpikeWeights::Weights));
    } while (!bytes_left_.compare_exchange_weak(left, left - take * sizeof(SpikeWeights::Weights),
                                                std::memory_order_relaxed));
    // A float picture's footprints take double-precision weights, of the
    // same size, and by the same argument the same for every such spike.
    static_assert(sizeof(WideWeights) == sizeof(SpikeWeights::Weights));
    const bool wide = plan_.depth == Depth::f32;
    try {
        if (wide)
            slot.wide.resize(take);
        else
            slot.w.resize(take);
    } catch (const std::bad_alloc&) {
        take = 0;
    }
    double px = x0, py = y0;
    for (std::size_t i = 0; i < take; ++i) {
        if (wide) {
            const double fx = static_cast<std::int32_t>(px), fy = static_cast<std::int32_t>(py);
            detail::quick_weights_pd(px, py, fx, fy, slot.wide[i].top, slot.wide[i].bottom);
        } else {
            slot.w[i] = HeldFootprint::bounds(HeldFootprint::quick_weights(px, py));
        }
        px = px + step.dx;
        py = py + step.dy;
    }
    slot.state.store(2, std::memory_order_release);
    return slot.weights();
}
#endif

}  // namespace gleamix
