#include "flare/flare_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gleamix {

namespace {

std::uint32_t first_flaring_value(double level) {
    std::uint32_t v = 0;
    while (v < 65536 && !(v / 65535.0 > level)) ++v;
    return v;
}

// Marks the pixels that flare, and returns the map values that occur among
// them.  Each value's peak is the brightest spike colour of its pixels, which
// bounds the length of all its flares' spikes.
std::vector<std::uint32_t> select_pixels(FlarePlan& plan, unsigned threads) {
    const PlanarImage& source = *plan.source;
    const std::uint32_t width = source.width, height = source.height, first = plan.first_value;
    const std::size_t words = plan.words_per_row;
    const std::size_t row_chunks = (height + 63) / 64;
    // With the values taken from the source, a pixel whose brightest channel
    // lies below `dimmest` has no value that flares, whatever its other
    // channels: in a dark sky most pixels are passed over sixteen at a time.
    unsigned dimmest = 0;
    if (plan.map.empty()) {
        dimmest = 256;
        for (unsigned hi = 0; hi < 256 && dimmest == 256; ++hi)
            for (unsigned lo = 0; lo <= hi; ++lo)
                if (plan.lightness[hi * 256 + lo] >= first) dimmest = hi;
    }
    std::vector<std::vector<double>> peaks(std::max(threads, 1u));
    parallel_for(threads, row_chunks, [&](std::size_t chunk, unsigned id) {
        std::vector<double>& peak = peaks[id];
        if (peak.empty()) peak.assign(65536 - first, -1.0);
        const std::uint32_t end = std::min<std::uint32_t>(height, (chunk + 1) * 64);
        for (std::uint32_t y = chunk * 64; y < end; ++y) {
            std::uint64_t* bits = plan.selected.data() + y * words;
            const std::size_t row = std::size_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) {
#if defined(__SSE2__)
                if (dimmest > 0 && x % 16 == 0) {
                    if (dimmest > 255) break;
                    if (x + 16 <= width) {
                        auto at = [&](const Plane& p) {
                            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data() + row + x));
                        };
                        const __m128i top =
                            _mm_max_epu8(_mm_max_epu8(at(source.red), at(source.green)), at(source.blue));
                        const __m128i d = _mm_set1_epi8(static_cast<char>(dimmest));
                        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, d), top)) == 0) {
                            x += 15;
                            continue;
                        }
                    }
                }
#endif
                const std::size_t i = row + x;
                const std::uint32_t v = plan.value_at(i);
                if (v < first) continue;
                bits[x / 64] |= std::uint64_t{1} << (x % 64);
                const Rgb c = spike_colour(source.red[i], source.green[i], source.blue[i]);
                double& p = peak[v - first];
                p = std::fmax(p, std::fmax(c.r, std::fmax(c.g, c.b)));
            }
        }
    });
    std::vector<std::uint32_t> present;
    for (std::uint32_t m = first; m < 65536; ++m) {
        double p = -1.0;
        for (const auto& per_thread : peaks)
            if (!per_thread.empty()) p = std::fmax(p, per_thread[m - first]);
        plan.values[m - first].peak = p;
        if (p >= 0) present.push_back(m);
    }
    return present;
}

// Each present value's length, intensity, weights and reach, once; the
// weights are kept while the budget lasts.
void plan_values(FlarePlan& plan, const std::vector<std::uint32_t>& present, double level, const Settings& settings,
                 unsigned threads, std::size_t weight_budget) {
    std::atomic<std::size_t> budget{weight_budget};
    parallel_for(threads, present.size(), [&](std::size_t k, unsigned) {
        ValueFlares& v = plan.values[present[k] - plan.first_value];
        const double f = (present[k] / 65535.0 - level) / (1.0 - level);
        v.length = std::pow(f, length_exponent) * settings.length;
        v.intensity = std::pow(f, intensity_exponent) * settings.intensity;
        compute_weights(v.weights[0], v.intensity, v.length, v.peak, plan.cap);
        compute_weights(v.weights[1], v.intensity * secondary_share, v.length * secondary_share, v.peak, plan.cap);
        const std::size_t samples = std::max(v.weights[0].w.size(), v.weights[1].w.size());
        v.reach = static_cast<std::int64_t>(sample_step * static_cast<double>(samples - 1)) + 3;
        const std::size_t size = v.weights[0].w.size() + v.weights[1].w.size();
        v.samples = static_cast<double>(size);
        std::size_t left = budget.load();
        while (left >= size && !budget.compare_exchange_weak(left, left - size)) {}
        v.cached = left >= size;
        if (!v.cached) {
            v.weights[0] = {};
            v.weights[1] = {};
        }
    });
}

// Each row's reach, and an estimate of the work landing in every row: a
// flare's samples spread evenly over the rows it reaches, in whole sixteenths
// so that the sums do not depend on the order of the additions, and capped so
// that they cannot overflow.
void plan_rows(FlarePlan& plan, unsigned threads) {
    const std::uint32_t width = plan.source->width, height = plan.source->height;
    std::vector<std::vector<std::int64_t>> cost_change(std::max(threads, 1u));
    parallel_for(threads, height, [&](std::size_t y, unsigned id) {
        std::vector<std::int64_t>& change = cost_change[id];
        if (change.empty()) change.assign(std::size_t{height} + 1, 0);
        std::int64_t reach = -1;
        const std::uint64_t* bits = plan.selected.data() + y * plan.words_per_row;
        for (std::size_t word = 0; word < plan.words_per_row; ++word) {
            for (std::uint64_t b = bits[word]; b; b &= b - 1) {
                const std::size_t x = word * 64 + __builtin_ctzll(b);
                const ValueFlares& v = plan.values[plan.value_at(y * width + x) - plan.first_value];
                reach = std::max(reach, v.reach);
                const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(y) - v.reach);
                const std::int64_t hi = std::min<std::int64_t>(height, static_cast<std::int64_t>(y) + v.reach + 1);
                const double per_row = std::min(1e7, 16 * v.samples * plan.spikes / static_cast<double>(hi - lo));
                change[lo] += static_cast<std::int64_t>(per_row);
                change[hi] -= static_cast<std::int64_t>(per_row);
            }
        }
        plan.row_reach[y] = reach;
    });
    std::int64_t running = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (const auto& change : cost_change)
            if (!change.empty()) running += change[y];
        // Every row costs something to load, store and scan.
        plan.row_cost[y] = static_cast<double>(running) + width * 0.16;
    }
}

}  // namespace

FlarePlan make_flare_plan(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                          const Settings& settings, unsigned threads, const FlareTuning& tuning) {
    const std::uint32_t first = first_flaring_value(level);
    if (settings.spikes <= 0 || first == 65536 || source.pixel_count() == 0) return {};
    const std::size_t words = (std::size_t{source.width} + 63) / 64;
    FlarePlan plan{
        .source = &source,
        .map = map,
        .first_value = first,
        .spikes = static_cast<std::uint32_t>(settings.spikes),
        .angle = settings.angle,
        .cap = spike_sample_cap(source.width, source.height),
        .values = std::vector<ValueFlares>(65536 - first),
        .words_per_row = words,
        .selected = std::vector<std::uint64_t>(words * source.height),
        .row_reach = std::vector<std::int64_t>(source.height, -1),
        .row_cost = std::vector<double>(source.height),
        .steps = {},
    };
    if (plan.spikes <= tuning.listed_steps) plan.steps = spike_steps(plan.angle, plan.spikes);
    const std::vector<std::uint32_t> present = select_pixels(plan, threads);
    plan_values(plan, present, level, settings, threads, tuning.weight_budget);
    plan_rows(plan, threads);
    return plan;
}

}  // namespace gleamix
