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
#include "base/parallel.h"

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

// Bands are at most this many rows, so a band's canvas stays small whatever
// the thread count, and at least this many where the work allows, so that a
// flare is traced for few bands.
constexpr std::uint32_t max_band_rows = 48;
constexpr std::uint32_t min_band_rows = 8;
// Weights kept for reuse across bands, in doubles; beyond this they are
// computed again for each flare.
constexpr std::size_t weight_budget = std::size_t{1} << 20;
// Spike directions are listed once per run up to this many spikes per pass.
constexpr std::uint32_t listed_steps = 1u << 16;

// What every flare of one lightness map value shares.
struct ValueFlares {
    double length = 0;
    double intensity = 0;
    double peak = -1;        // largest spike colour peak among its pixels; < 0: no pixel
    std::int64_t reach = 0;  // rows a flare can reach above and below its own
    double samples = 0;      // samples of both passes, for the cost estimate
    PassWeights weights[2];  // main and secondary pass, when cached
    bool cached = false;
};

struct Band {
    std::uint32_t row0, rows;
    double cost;
};

struct Run {
    const PlanarImage& source;
    std::span<const std::uint16_t> map;
    std::uint32_t first_value;  // smallest selected map value
    std::uint32_t spikes;
    double angle;
    std::size_t cap;
    std::vector<ValueFlares> values;      // indexed by map value - first_value
    std::vector<std::int64_t> row_reach;  // largest reach of a flare in each row; -1: none
    std::size_t words_per_row;
    std::vector<std::uint64_t> selected;  // one bit per pixel with a flare
    std::vector<Step> steps;              // empty when there are too many to list
};

struct Scratch {
    std::vector<std::uint8_t> packed;
    PassWeights weights;
    PassSamples samples;
};

// Calls trace(step) for the N spikes of one pass, in order.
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

void draw_flare(const Run& run, Canvas& canvas, std::uint32_t x, std::uint32_t y, const ValueFlares& v,
                Scratch& scratch) {
    const PlanarImage& src = run.source;
    const std::size_t i = std::size_t{y} * src.width + x;
    const Rgb colour = spike_colour(src.red[i], src.green[i], src.blue[i]);
    double length = v.length, intensity = v.intensity;
    for (int pass = 0; pass < 2; ++pass) {
        const PassWeights* weights = &v.weights[pass];
        if (!v.cached) {
            compute_weights(scratch.weights, intensity, length, std::fmax(colour.r, std::fmax(colour.g, colour.b)),
                            run.cap);
            weights = &scratch.weights;
        }
        start_pass_samples(scratch.samples, *weights, colour);
        for_each_spike(run, pass, [&](const Step& s) { trace_spike(canvas, x, y, s.dx, s.dy, scratch.samples); });
        length = length * 0.7;
        intensity = intensity * 0.7;
    }
}

void draw_band(const Run& run, const Band& band, PlanarImage& output, Scratch& scratch) {
    const PlanarImage& src = run.source;
    const std::int64_t y0 = band.row0, y1 = y0 + band.rows;
    Canvas canvas = load_canvas(src, band.row0, band.rows, scratch.packed);
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::int64_t reach = run.row_reach[y];
        if (reach < 0 || y + reach < y0 || y - reach >= y1) continue;
        const std::uint64_t* bits = run.selected.data() + y * run.words_per_row;
        const std::uint16_t* map_row = run.map.data() + std::size_t{y} * src.width;
        for (std::size_t word = 0; word < run.words_per_row; ++word) {
            for (std::uint64_t b = bits[word]; b; b &= b - 1) {
                const auto x = static_cast<std::uint32_t>(word * 64 + __builtin_ctzll(b));
                const ValueFlares& v = run.values[map_row[x] - run.first_value];
                if (y + v.reach < y0 || y - v.reach >= y1) continue;
                draw_flare(run, canvas, x, y, v, scratch);
            }
        }
    }
    store_canvas(canvas, output);
}

// Cuts the rows into bands of about equal estimated work, heaviest first, so
// that the threads finish together.  The cut changes no byte of the output.
std::vector<Band> plan_bands(const std::vector<double>& row_cost, unsigned threads) {
    const std::uint32_t height = static_cast<std::uint32_t>(row_cost.size());
    double total = 0;
    for (double c : row_cost) total += c;
    const double target = threads > 1 ? total / (8.0 * threads) : total;
    std::vector<Band> bands;
    Band band{0, 0, 0};
    for (std::uint32_t y = 0; y < height; ++y) {
        band.cost += row_cost[y];
        ++band.rows;
        if (band.rows == max_band_rows || (band.rows >= min_band_rows && band.cost >= target) || y + 1 == height) {
            bands.push_back(band);
            band = {y + 1, 0, 0};
        }
    }
    std::stable_sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.cost > b.cost; });
    return bands;
}

}  // namespace

void add_flares(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                double level, const Settings& settings, unsigned threads, Progress* progress) {
    const std::uint32_t width = source.width, height = source.height;
    std::uint32_t first_value = 0;
    while (first_value < 65536 && !(first_value / 65535.0 > level)) ++first_value;
    if (settings.spikes <= 0 || first_value == 65536 || source.pixel_count() == 0) {
        output.red = source.red;
        output.green = source.green;
        output.blue = source.blue;
        return;
    }

    const std::size_t words = (std::size_t{width} + 63) / 64;
    Run run{source,
            map,
            first_value,
            static_cast<std::uint32_t>(settings.spikes),
            settings.angle,
            spike_sample_cap(width, height),
            std::vector<ValueFlares>(65536 - first_value),
            std::vector<std::int64_t>(height, -1),
            words,
            std::vector<std::uint64_t>(words * height),
            {}};
    if (run.spikes <= listed_steps) run.steps = spike_steps(run.angle, run.spikes);

    // Which pixels flare, and the brightest spike colour of each map value,
    // which bounds the length of all its flares' spikes.
    const std::size_t row_chunks = (height + 63) / 64;
    const unsigned workers = std::max(threads, 1u);
    std::vector<std::vector<double>> peaks(workers, std::vector<double>(65536 - first_value, -1.0));
    parallel_for(threads, row_chunks, [&](std::size_t chunk, unsigned id) {
        std::vector<double>& peak = peaks[id];
        const std::uint32_t end = std::min<std::uint32_t>(height, (chunk + 1) * 64);
        for (std::uint32_t y = chunk * 64; y < end; ++y) {
            std::uint64_t* bits = run.selected.data() + y * words;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::size_t i = std::size_t{y} * width + x;
                if (map[i] < first_value) continue;
                bits[x / 64] |= std::uint64_t{1} << (x % 64);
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
        run.values[m - first_value].peak = p;
        if (p >= 0) present.push_back(m);
    }
    peaks.clear();

    // Each value's weights, once; kept while the budget lasts.
    std::atomic<std::size_t> budget{weight_budget};
    parallel_for(threads, present.size(), [&](std::size_t k, unsigned) {
        ValueFlares& v = run.values[present[k] - first_value];
        const double f = (present[k] / 65535.0 - level) / (1.0 - level);
        v.length = std::pow(f, 0.8) * settings.length;
        v.intensity = std::pow(f, 1.0) * settings.intensity;
        compute_weights(v.weights[0], v.intensity, v.length, v.peak, run.cap);
        compute_weights(v.weights[1], v.intensity * 0.7, v.length * 0.7, v.peak, run.cap);
        const std::size_t samples = std::max(v.weights[0].w.size(), v.weights[1].w.size());
        v.reach = static_cast<std::int64_t>(0.2 * static_cast<double>(samples - 1)) + 3;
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

    // Each row's reach, and an estimate of the work landing in every row: a
    // flare's samples spread evenly over the rows it reaches, in whole
    // sixteenths so that the sums do not depend on the order of the
    // additions, and capped so that they cannot overflow.
    std::vector<std::vector<std::int64_t>> cost_change(workers, std::vector<std::int64_t>(std::size_t{height} + 1, 0));
    parallel_for(threads, height, [&](std::size_t y, unsigned id) {
        std::int64_t reach = -1;
        const std::uint16_t* row = map.data() + y * width;
        std::vector<std::int64_t>& change = cost_change[id];
        for (std::uint32_t x = 0; x < width; ++x) {
            if (row[x] < first_value) continue;
            const ValueFlares& v = run.values[row[x] - first_value];
            reach = std::max(reach, v.reach);
            const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(y) - v.reach);
            const std::int64_t hi = std::min<std::int64_t>(height, static_cast<std::int64_t>(y) + v.reach + 1);
            const double per_row = std::min(1e7, 16 * v.samples * run.spikes / static_cast<double>(hi - lo));
            change[lo] += static_cast<std::int64_t>(per_row);
            change[hi] -= static_cast<std::int64_t>(per_row);
        }
        run.row_reach[y] = reach;
    });
    std::vector<double> row_cost(height);
    std::int64_t running = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (const auto& change : cost_change) running += change[y];
        // Every row costs something to load, store and scan.
        row_cost[y] = static_cast<double>(running) + width * 0.16;
    }
    cost_change.clear();

    const std::vector<Band> bands = plan_bands(row_cost, threads);
    if (progress) {
        double total = 0;
        for (const Band& b : bands) total += b.cost;
        progress->total = static_cast<std::uint64_t>(total) + 1;
    }
    std::vector<Scratch> scratch(workers);
    parallel_for(threads, bands.size(), [&](std::size_t k, unsigned id) {
        if (progress && progress->cancel.load(std::memory_order_relaxed)) return;
        draw_band(run, bands[k], output, scratch[id]);
        if (progress) progress->done += static_cast<std::uint64_t>(bands[k].cost);
    });
}

}  // namespace gleamix
