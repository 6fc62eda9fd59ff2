#include <cmath>

#include "flare/deposit_light.h"

namespace gleamix {

Step spike_step(double angle) {
    const double theta = angle * 3.141592653589793 / 180.0;
    return {std::cos(theta) * 0.2, std::sin(theta) * 0.2};
}

std::vector<Step> spike_steps(double angle, std::uint32_t n) {
    std::vector<Step> steps;
    steps.reserve(std::size_t{n} * 2);
    double a = angle;
    for (std::uint32_t k = 0; k < n; ++k) {
        steps.push_back(spike_step(a));
        a = a + 360.0 / n;
    }
    a = angle + 180.0 / n;
    for (std::uint32_t k = 0; k < n; ++k) {
        steps.push_back(spike_step(a));
        a = a + 360.0 / n;
    }
    return steps;
}

void trace_spike(Canvas& canvas, double x, double y, double dx, double dy, PassSamples& samples) {
    // Rows the canvas can be reached from: a sample reaches rows trunc(y) and
    // trunc(y) + 1.  The bounds are loose by up to a row; the deposit clips
    // exactly.  The canvas lies inside the picture, so leaving its rows for
    // good covers leaving the picture's.
    const double first_row = static_cast<double>(canvas.row0) - 2.0;
    const double end_row = static_cast<double>(canvas.row0) + canvas.rows;
    const double width = canvas.image_width;
    double px = x, py = y;
    if (py >= first_row && py < end_row) deposit_light(canvas, px, py, *pass_sample(samples, 0));
    // A NaN step leaves every later position NaN; a level step outside the
    // canvas's rows never reaches them.
    if (std::isnan(dx) || std::isnan(dy) || (dy == 0 && !(py >= first_row && py < end_row))) return;
    const bool right = dx >= 0, down = dy >= 0;
    for (std::size_t i = 1;; ++i) {
        px = px + dx;
        py = py + dy;
        if (right ? px >= width : px <= -2) return;
        if (down ? py >= end_row : py < first_row) return;
        if (py >= first_row && py < end_row) {
            const SampleLight* s = pass_sample(samples, i);
            if (!s) return;
            deposit_light(canvas, px, py, *s);
        } else if (i >= samples.made.size() && !pass_sample(samples, i)) {
            return;
        }
    }
}

void draw_spikes(const PlanarImage& source, Canvas& canvas, std::uint32_t x, std::uint32_t y,
                 double intensity, double length, std::span<const Step> steps) {
    const std::size_t n = steps.size() / 2;
    if (n == 0) return;
    const std::size_t i = std::size_t{y} * source.width + x;
    const Rgb colour = spike_colour(source.red[i], source.green[i], source.blue[i]);
    const double peak = std::fmax(colour.r, std::fmax(colour.g, colour.b));
    const std::size_t cap = spike_sample_cap(canvas.image_width, canvas.image_height);
    PassWeights weights;
    PassSamples samples;
    for (int pass = 0; pass < 2; ++pass) {
        compute_weights(weights, intensity, length, peak, cap);
        start_pass_samples(samples, weights, colour);
        for (std::size_t k = 0; k < n; ++k) {
            const Step& s = steps[pass * n + k];
            trace_spike(canvas, x, y, s.dx, s.dy, samples);
        }
        length = length * 0.7;
        intensity = intensity * 0.7;
    }
}

}  // namespace gleamix
