// Micro-benchmarks of the inner steps: the sample deposit, the spike tracer,
// a whole flare, the lightness map and the percentile level.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "analysis/analysis.h"
#include "flare/flare.h"
#include "flare/held_footprint.h"

namespace {

using namespace gleamix;

// Advances the caller's state and returns a scrambled copy. The benchmarks start from fixed
// states, so each run times the same inputs.
std::uint64_t mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Cuts the three channels from the low bytes of one random number. dark_shift dims them: 3 brings
// the largest value from 255 down to 31, while 0 keeps the full range.
PlanarImage random_picture(std::uint32_t w, std::uint32_t h, int dark_shift) {
    PlanarImage image;
    allocate_planes(image, w, h);
    std::uint64_t s = 42;
    for (std::size_t i = 0; i < image.pixel_count(); ++i) {
        const std::uint64_t v = mix(s);
        image.red[i] = static_cast<std::uint8_t>(v) >> dark_shift;
        image.green[i] = static_cast<std::uint8_t>(v >> 8) >> dark_shift;
        image.blue[i] = static_cast<std::uint8_t>(v >> 16) >> dark_shift;
    }
    return image;
}

// Argument 0 times std::exp and argument 1 quick_exp, over the same 4096 values running from 0
// down to just above -4.
void BM_QuickExp(benchmark::State& state) {
    std::vector<double> zs(4096);
    for (std::size_t i = 0; i < zs.size(); ++i) zs[i] = -4.0 * i / zs.size();
    const bool quick = state.range(0) != 0;
    for (auto _ : state) {
        double sum = 0;
        for (double z : zs) sum += quick ? quick_exp(z) : std::exp(z);
        // Handing over the sum keeps the compiler from dropping the loop as unused work.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(zs.size()));
}
BENCHMARK(BM_QuickExp)->Arg(0)->Arg(1);

void BM_Deposit(benchmark::State& state) {
    const PlanarImage sky = random_picture(256, 256, 3);
    std::vector<std::uint8_t> packed;
    std::vector<double> xs(65536), ys(65536);
    std::uint64_t s = 7;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Gives positions from 0 to 255.99 in steps of 0.01, across the 256 x 256 picture. They
        // are drawn before the timed loop so that generating them costs nothing there.
        xs[i] = (mix(s) % 25600) / 100.0;
        ys[i] = (mix(s) % 25600) / 100.0;
    }
    const SampleLight light = make_sample_light({0.03, 0.02, 0.01});
    for (auto _ : state) {
        // Loading the canvas falls inside the timed loop, so its cost is part of the figure
        // although only the deposits are counted as items.
        Canvas canvas = load_canvas(sky, 0, sky.height, packed);
        for (std::size_t i = 0; i < xs.size(); ++i) deposit_sample(canvas, xs[i], ys[i], light);
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_Deposit);

// The quick levels of one sample that only adds, as the tracer works them
// out for a sample its memo has not kept: positions all over the footprint,
// light of a mid-bright flare.
void BM_QuickAdd(benchmark::State& state) {
    std::vector<double> xs(4096), ys(4096);
    std::uint64_t s = 9;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Positions come in steps of 1/65536, below 4592 across and 3056 down, the same size as
        // big_picture.
        xs[i] = (mix(s) % (4592 << 16)) / 65536.0;
        ys[i] = (mix(s) % (3056 << 16)) / 65536.0;
    }
    const SampleLight light = make_sample_light({0.31, 0.27, 0.22});
    for (auto _ : state) {
        __m128i sum = _mm_setzero_si128();
        int trusted = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            __m128i add;
            // The result is added up instead of branched on, so every sample follows the same path
            // through this loop. Both totals are handed over below to keep the work alive.
            trusted += HeldFootprint::quick_add(xs[i], ys[i], light, add);
            sum = _mm_add_epi32(sum, add);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(trusted);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(xs.size()));
}
BENCHMARK(BM_QuickAdd);

void BM_TraceSpike(benchmark::State& state) {
    const PlanarImage sky = random_picture(256, 256, 3);
    std::vector<std::uint8_t> packed;
    PassWeights weights;
    // Weights, samples and step are prepared once, leaving the canvas load and the tracing as the
    // timed part.
    compute_weights(weights, 0.5, 20, 1.0, 100000);
    std::vector<SampleLight> samples;
    make_spike_samples(samples, weights, {1, 1, 1});
    const Step step = spike_step(15);
    std::size_t n = 0;
    for (auto _ : state) {
        Canvas canvas = load_canvas(sky, 0, sky.height, packed);
        // Sixteen spikes, at 40, 50 and so on up to 190, share one canvas load, which spreads its
        // cost over many samples.
        for (int k = 0; k < 16; ++k) trace_spike(canvas, 40 + 10 * k, 100, step, samples);
        n += 16 * samples.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TraceSpike);

void BM_DrawFlare(benchmark::State& state) {
    PlanarImage sky = random_picture(128, 128, 3);
    // Row 64, column 64 of a picture 128 wide, which is index 8256.
    const std::size_t centre = 64 * 128 + 64;
    sky.red[centre] = sky.green[centre] = 255;
    sky.blue[centre] = 200;
    // The map is made by hand, not computed from the picture: it is zero everywhere but at the
    // centre, so a single pixel stands out.
    LightnessMap map(sky.pixel_count(), 0);
    map[centre] = 65535;
    // Allocated once and reused, so the loop does not time this allocation.
    PlanarImage out = allocate_output(sky);
    for (auto _ : state) {
        add_flares(sky, out, map, 0.0, {}, 1);
        benchmark::DoNotOptimize(out.red.data());
    }
}
BENCHMARK(BM_DrawFlare);

// Built on the first call and then kept, so the benchmarks that use it share one picture. They
// fetch it before their timed loops, which keeps its creation out of the figures.
const PlanarImage& big_picture() {
    static const PlanarImage picture = random_picture(4592, 3056, 0);
    return picture;
}

void BM_LightnessMap(benchmark::State& state) {
    const PlanarImage& picture = big_picture();
    for (auto _ : state) benchmark::DoNotOptimize(make_lightness_map(picture, static_cast<unsigned>(state.range(0))));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(picture.pixel_count()));
}
// Runs with one thread and then with as many as the process may use, to show what threading gains.
BENCHMARK(BM_LightnessMap)->Arg(1)->Arg(available_threads())->Unit(benchmark::kMillisecond);

void BM_PercentileLevel(benchmark::State& state) {
    const PlanarImage& picture = big_picture();
    // The map is made before the loop, with all available threads, so that only percentile_level
    // is timed.
    const LightnessMap map = make_lightness_map(picture, available_threads());
    for (auto _ : state) benchmark::DoNotOptimize(percentile_level(map, picture.width, picture.height, 0.01));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(picture.pixel_count()));
}
BENCHMARK(BM_PercentileLevel)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies the main function, which runs the benchmarks registered above.
BENCHMARK_MAIN();
