#include <cmath>

#include "colour/colour.h"
#include "flare/deposit_light.h"

namespace gleamix {

void compute_weights(PassWeights& out, double intensity, double length, double peak, std::size_t cap) {
    out.w.clear();
    out.complete = false;
    // The largest contribution of a sample is (0.2 * peak) * w: the spike of
    // that peak goes on while it exceeds 0.01.  Any dimmer colour stops no
    // later, since the product is monotonic in the colour.
    const double top = 0.2 * peak;
    double t = 0.2;
    while (out.w.size() < cap) {
        const double w = intensity * std::exp(-std::pow(t / length, 2.0));
        out.w.push_back(w);
        if (!(top * w > 0.01)) {
            out.complete = true;
            return;
        }
        t = t + 0.2;
    }
}

void start_pass_samples(PassSamples& samples, const PassWeights& weights, const Rgb& colour) {
    samples.weights = &weights;
    samples.scale = {0.2 * colour.r, 0.2 * colour.g, 0.2 * colour.b};
    samples.made.clear();
    samples.ended = false;
}

const SampleLight* extend_pass_samples(PassSamples& samples, std::size_t i) {
    const std::vector<double>& w = samples.weights->w;
    const Rgb& k = samples.scale;
    while (samples.made.size() <= i) {
        const std::size_t n = samples.made.size();
        if (samples.ended || n == w.size()) return nullptr;
        const Rgb c{k.r * w[n], k.g * w[n], k.b * w[n]};
        samples.made.push_back(sample_light(c));
        samples.ended = !(c.r > 0.01 || c.g > 0.01 || c.b > 0.01);
    }
    return &samples.made[i];
}

std::vector<SampleLight> make_pass_samples(const PassWeights& weights, const Rgb& colour) {
    PassSamples samples;
    start_pass_samples(samples, weights, colour);
    for (std::size_t i = 0; pass_sample(samples, i); ++i) {}
    return samples.made;
}

Rgb spike_colour(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
    const double r = r8 / 255.0, g = g8 / 255.0, b = b8 / 255.0;
    double h = 0, s = 0, l = 0;
    rgb_to_hsl(r, g, b, h, s, l);
    if (r8 == g8 && g8 == b8) return {l, l, l};
    Rgb c;
    hsl_to_rgb(h, 1.0, l, c.r, c.g, c.b);
    return c;
}

}  // namespace gleamix
