// The number of samples a run of gleamix draws on a picture: every spike of
// every flare, to its own end or to where it leaves the picture for good, as
// the tracer goes.  bench/sample_cost.sh divides a run's time by it.
//   samples_drawn THRESHOLD LENGTH INTENSITY SPIKES ANGLE IN

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/analysis.h"
#include "base/threads.h"
#include "flare/flare.h"
#include "flare/trace_spike.h"
#include "image/image.h"

namespace {

using namespace gleamix;

// Steps from v, by d a step, before v passes `end` (d > 0) or -2 (d < 0): the
// tracer's box, to within a sample.
double steps_inside(double v, double d, double end) {
    if (d > 0) return std::ceil((end - v) / d);
    if (d < 0) return std::ceil((v + 2) / -d);
    return INFINITY;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: samples_drawn THRESHOLD LENGTH INTENSITY SPIKES ANGLE IN\n");
        return 2;
    }
    try {
        const PlanarImage source = read_image(argv[6]);
        const double threshold = std::atof(argv[1]), length = std::atof(argv[2]), intensity = std::atof(argv[3]);
        const auto spikes = static_cast<std::uint32_t>(std::atoi(argv[4]));
        const double angle = std::atof(argv[5]);
        const unsigned threads = available_threads();
        const LightnessMap map = make_lightness_map(source, threads);
        const double level = percentile_level(map, source.width, source.height, threshold, threads).level;
        const std::vector<Step> steps = spike_steps(angle, spikes);
        const std::size_t cap = spike_sample_cap(source.width, source.height);
        // Flares by value, so that each value's weights are made once.
        std::vector<std::vector<std::size_t>> by_value(65536);
        std::size_t flares = 0;
        for (std::size_t i = 0; i < map.size(); ++i) {
            if (map[i] / 65535.0 > level) {
                by_value[map[i]].push_back(i);
                ++flares;
            }
        }
        double samples = 0;
        for (std::uint32_t m = 0; m < 65536; ++m) {
            if (by_value[m].empty()) continue;
            const double f = (m / 65535.0 - level) / (1.0 - level);
            PassWeights weights[2];
            const double l = std::pow(f, length_exponent) * length, in = std::pow(f, intensity_exponent) * intensity;
            compute_weights(weights[0], in, l, 1.0, cap);
            compute_weights(weights[1], in * secondary_share, l * secondary_share, 1.0, cap);
            for (const std::size_t i : by_value[m]) {
                const double x = static_cast<double>(i % source.width), y = static_cast<double>(i / source.width);
                const Rgb c = spike_colour(source.red[i], source.green[i], source.blue[i]);
                for (int pass = 0; pass < 2; ++pass) {
                    const double count = static_cast<double>(
                        spike_sample_count(weights[pass], {sample_share * c.r, sample_share * c.g, sample_share * c.b}));
                    for (std::uint32_t k = 0; k < spikes; ++k) {
                        const Step s = steps[pass * spikes + k];
                        const double inside = std::fmin(steps_inside(x, s.dx, source.width),
                                                         steps_inside(y, s.dy, source.height));
                        samples += std::fmin(count, std::fmax(inside, 1.0));
                    }
                }
            }
        }
        std::printf("%.0f %zu\n", samples, flares);
    } catch (const Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
