// The flare pass, split into horizontal bands of rows.
//
// A pixel's final level depends only on the sequence of deposits it receives.
// Each band traces, in the picture's order (rows, then columns, main spikes,
// secondary spikes, each from the centre outward), every flare that can reach
// it, and deposits only into its own rows.  Every pixel therefore receives
// exactly the deposits it would in a single pass over the whole picture, in
// the same order, whichever thread draws its band and however many threads
// there are.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "flare/flare.h"
#include "flare/parallel.h"

namespace gleamix {

PlanarImage allocate_output(const PlanarImage& source) {
    PlanarImage output;
    try {
        allocate_planes(output, source.width, source.height);
    } catch (const std::bad_alloc&) {
        throw Error(format_message("Could not allocate %llu bytes for image.\n",
                                   static_cast<unsigned long long>(source.pixel_count())));
    }
    return output;
}

namespace {

constexpr std::uint32_t band_rows = 32;
// Weights kept for reuse across bands, in doubles; beyond this they are
// computed again for each flare.
constexpr std::size_t weight_budget = std::size_t{4} << 20;
// Spike directions are listed once per run up to this many spikes per pass.
constexpr std::uint32_t listed_steps = 1u << 16;

// What every flare of one lightness map value shares.
struct ValueFlares {
    double length = 0;
    double intensity = 0;
    double peak = -1;        // largest spike colour peak among its pixels; < 0: no pixel
    std::int64_t reach = 0;  // rows a flare can reach above and below its own
    PassWeights weights[2];  // main and secondary pass, when cached
    bool cached = false;
};

struct Run {
    const PlanarImage& source;
    std::span<const std::uint16_t> map;
    std::uint32_t first_value;  // smallest selected map value
    std::uint32_t spikes;
    double angle;
    std::size_t cap;
    std::vector<ValueFlares> values;  // indexed by map value
    std::vector<std::int64_t> row_reach;  // largest reach of a flare in each row; -1: none
    std::vector<Step> steps;              // empty when there are too many to list
};

struct Scratch {
    std::vector<std::uint8_t> packed;
    PassWeights weights;
    std::vector<SampleLight> samples;
};

// Calls trace(dx, dy) for the N spikes of one pass, in order.
template <class Trace>
void for_each_spike(const Run& run, int pass, Trace&& trace) {
    const std::uint32_t n = run.spikes;
    if (!run.steps.empty()) {
        for (std::uint32_t k = 0; k < n; ++k) trace(run.steps[pass * std::size_t{n} + k]);
        return;
    }
    double a = pass == 0 ? run.angle : run.angle + 180.0 / n;
    for (std::uint32_t k = 0; k < n; ++k) {
        trace(spike_step(a));
        a = a + 360.0 / n;
    }
}

void draw_band(const Run& run, std::uint32_t band, PlanarImage& output, Scratch& scratch) {
    const PlanarImage& src = run.source;
    const std::uint32_t y0 = band * band_rows;
    const std::uint32_t rows = std::min(band_rows, src.height - y0);
    const std::int64_t y1 = std::int64_t{y0} + rows;
    Canvas canvas = load_canvas(src, y0, rows, scratch.packed);
    const std::size_t w = src.width;
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::int64_t reach = run.row_reach[y];
        if (reach < 0 || std::int64_t{y} + reach < y0 || std::int64_t{y} - reach >= y1) continue;
        const std::uint16_t* map_row = run.map.data() + y * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t m = map_row[x];
            if (m < run.first_value) continue;
            const ValueFlares& v = run.values[m];
            if (std::int64_t{y} + v.reach < y0 || std::int64_t{y} - v.reach >= y1) continue;
            const std::size_t i = y * w + x;
            const Rgb colour = spike_colour(src.red[i], src.green[i], src.blue[i]);
            double length = v.length, intensity = v.intensity;
            for (int pass = 0; pass < 2; ++pass) {
                const PassWeights* weights = &v.weights[pass];
                if (!v.cached) {
                    compute_weights(scratch.weights, intensity, length,
                                    std::fmax(colour.r, std::fmax(colour.g, colour.b)), run.cap);
                    weights = &scratch.weights;
                }
                make_pass_samples(scratch.samples, *weights, colour);
                for_each_spike(run, pass, [&](const Step& s) {
                    trace_spike(canvas, x, y, s.dx, s.dy, scratch.samples);
                });
                length = length * 0.7;
                intensity = intensity * 0.7;
            }
        }
    }
    store_canvas(canvas, output);
}

}  // namespace

void add_flares(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                double level, const FlareSettings& settings, unsigned threads) {
    const std::uint32_t width = source.width, height = source.height;
    std::uint32_t first_value = 0;
    while (first_value < 65536 && !(first_value / 65535.0 > level)) ++first_value;
    if (settings.spike_points == 0 || first_value == 65536 || source.pixel_count() == 0) {
        output.red = source.red;
        output.green = source.green;
        output.blue = source.blue;
        return;
    }

    Run run{source, map, first_value, settings.spike_points, settings.spike_angle,
            5 * (std::size_t{width} + height + 8) + 2, std::vector<ValueFlares>(65536),
            std::vector<std::int64_t>(height, -1), {}};
    if (settings.spike_points <= listed_steps) run.steps = spike_steps(settings.spike_angle, settings.spike_points);

    for (std::uint32_t m = first_value; m < 65536; ++m) {
        const double v = m / 65535.0;
        const double f = (v - level) / (1.0 - level);
        run.values[m].length = std::pow(f, 0.8) * settings.length_scale;
        run.values[m].intensity = std::pow(f, 1.0) * settings.intensity_scale;
    }

    // The brightest spike colour of each map value bounds the length of all
    // its flares' spikes.
    const std::size_t row_chunks = (height + 63) / 64;
    const unsigned workers = std::max(threads, 1u);
    std::vector<std::vector<double>> peaks(workers, std::vector<double>(65536 - first_value, -1.0));
    parallel_for(threads, row_chunks, [&](std::size_t chunk, unsigned id) {
        std::vector<double>& peak = peaks[id];
        const std::uint32_t end = std::min<std::uint32_t>(height, (chunk + 1) * 64);
        for (std::uint32_t y = chunk * 64; y < end; ++y) {
            for (std::size_t i = std::size_t{y} * width, e = i + width; i < e; ++i) {
                if (map[i] < first_value) continue;
                const Rgb c = spike_colour(source.red[i], source.green[i], source.blue[i]);
                double& p = peak[map[i] - first_value];
                p = std::fmax(p, std::fmax(c.r, std::fmax(c.g, c.b)));
            }
        }
    });
    std::vector<std::uint32_t> present;
    for (std::uint32_t m = first_value; m < 65536; ++m) {
        double p = -1.0;
        for (const auto& per_thread : peaks) p = std::fmax(p, per_thread[m - first_value]);
        run.values[m].peak = p;
        if (p >= 0) present.push_back(m);
    }
    peaks.clear();

    // Each value's weights, once; kept while the budget lasts.
    std::atomic<std::size_t> budget{weight_budget};
    parallel_for(threads, present.size(), [&](std::size_t k, unsigned) {
        ValueFlares& v = run.values[present[k]];
        compute_weights(v.weights[0], v.intensity, v.length, v.peak, run.cap);
        compute_weights(v.weights[1], v.intensity * 0.7, v.length * 0.7, v.peak, run.cap);
        const std::size_t samples = std::max(v.weights[0].w.size(), v.weights[1].w.size());
        v.reach = static_cast<std::int64_t>(0.2 * static_cast<double>(samples - 1)) + 3;
        const std::size_t size = v.weights[0].w.size() + v.weights[1].w.size();
        std::size_t left = budget.load();
        while (left >= size && !budget.compare_exchange_weak(left, left - size)) {}
        v.cached = left >= size;
        if (!v.cached) {
            v.weights[0] = {};
            v.weights[1] = {};
        }
    });

    parallel_for(threads, height, [&](std::size_t y, unsigned) {
        std::int64_t reach = -1;
        const std::uint16_t* row = map.data() + y * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (row[x] >= first_value) reach = std::max(reach, run.values[row[x]].reach);
        }
        run.row_reach[y] = reach;
    });

    const std::size_t bands = (height + band_rows - 1) / band_rows;
    std::vector<Scratch> scratch(workers);
    parallel_for(threads, bands, [&](std::size_t band, unsigned id) {
        draw_band(run, static_cast<std::uint32_t>(band), output, scratch[id]);
    });
}

}  // namespace gleamix
