#include <cmath>

#include "colour/colour.h"
#include "flare/deposit_light.h"

namespace gleamix {

void compute_weights(PassWeights& out, double intensity, double length, double peak, std::size_t cap) {
    out.w.clear();
    out.fading = false;
    // The largest contribution of a sample is (0.2 * peak) * w: the spike of
    // that peak goes on while it exceeds 0.01.  Any dimmer colour stops no
    // later, since the product is monotonic in the colour.
    const double top = sample_share * peak;
    double t = sample_step;
    while (out.w.size() < cap) {
        const double w = intensity * std::exp(-std::pow(t / length, 2.0));
        out.w.push_back(w);
        if (!(top * w > end_contribution)) break;
        t = t + sample_step;
    }
    out.fading = fading(out.w);
}

bool fading(std::span<const double> w) {
    for (std::size_t i = 1; i < w.size(); ++i) {
        const double a = w[i - 1], b = w[i];
        // NaN fails both.
        if (!((a >= 0 && b >= 0 && b <= a) || (a <= 0 && b <= 0 && b >= a))) return false;
    }
    return true;
}

void make_spike_samples(std::vector<SampleLight>& out, const PassWeights& weights, const Rgb& colour) {
    out.clear();
    const Rgb k{sample_share * colour.r, sample_share * colour.g, sample_share * colour.b};
    for (const double w : weights.w) {
        const Rgb c{k.r * w, k.g * w, k.b * w};
        out.push_back(sample_light(c));
        if (!(c.r > end_contribution || c.g > end_contribution || c.b > end_contribution)) break;
    }
}

Rgb spike_colour(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
    return spike_colour_of(r8 / 255.0, g8 / 255.0, b8 / 255.0);
}

Rgb spike_colour_of(double r, double g, double b) {
    double h = 0, s = 0, l = 0;
    rgb_to_hsl(r, g, b, h, s, l);
    if (r == g && g == b) return {l, l, l};
    Rgb c;
    hsl_to_rgb(h, 1.0, l, c.r, c.g, c.b);
    return c;
}

}  // namespace gleamix
