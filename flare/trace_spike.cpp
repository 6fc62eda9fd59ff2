/*
 * Works out the steps of a flare's spikes and traces single spikes from samples whose light is
 * already made. trace_spike wraps a copy of those samples as a pass, derives the pass's flags from
 * the light itself, and hands it to the inline tracer for the chosen kernel.
 */
#include <algorithm>

#include "flare/trace_spike.h"

namespace gleamix {

Step spike_step(double angle) {
    const double theta = angle * 3.141592653589793 / 180.0;
    return {std::cos(theta) * sample_step, std::sin(theta) * sample_step};
}

// Pass 0's n steps come first, then pass 1's: with n = 6, index 7 is pass 1's second spike.
std::vector<Step> spike_steps(double angle, std::uint32_t n) {
    std::vector<Step> steps;
    steps.reserve(std::size_t{n} * 2);
    for (int pass = 0; pass < 2; ++pass) {
        SpikeDirections directions(angle, n, pass);
        for (std::uint32_t k = 0; k < n; ++k) steps.push_back(directions.next());
    }
    return steps;
}

void trace_spike(Canvas& canvas, double x, double y, Step step, std::span<const SampleLight> samples,
                 Kernel kernel) {
    std::vector<SampleLight> made(samples.begin(), samples.end());
    // Every sample is made already.
    std::vector<std::uint32_t> stamps(made.size(), 1);
    // Stamps equal to the generation keep at() from reading the null weights.
    PassSamples pass{{}, nullptr, made.size(), made.data(), stamps.data(), 1};
    pass.fading = true;
    for (std::size_t i = 1; i < made.size(); ++i) {
        const SampleLight &a = made[i - 1], &b = made[i];
        // Fails when a channel comes alive again, or a still live one changes its stuck level.
        if ((b.live & ~a.live) != 0 || ((a.stuck ^ b.stuck) & b.live) != 0) pass.fading = false;
    }
    pass.adds = std::all_of(made.begin(), made.end(), [](const SampleLight& s) { return s.live == s.stuck && !s.faint; });
    if (kernel == Kernel::sse2 && pass.adds)
        trace_spike_in<Kernel::sse2, true, true>(canvas, x, y, step, pass);
    else if (kernel == Kernel::sse2)
        trace_spike_in<Kernel::sse2>(canvas, x, y, step, pass);
    else
        trace_spike_in<Kernel::scalar>(canvas, x, y, step, pass);
}

}  // namespace gleamix
