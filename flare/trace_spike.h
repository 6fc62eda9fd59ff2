// The spike tracer, inline so that a flare's drawing loop keeps its state in
// registers.  Internal to the flare library; trace_spike() is the same code
// out of line.
#pragma once

#include <cmath>

#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

// The samples of one pass, made as its spikes need them: a band far from the
// flare's centre needs only the few that reach it.  Samples lo .. hi - 1 are
// made, in `made`, which has room for all `count`.
struct PassSamples {
    Rgb scale;  // 0.2 times the spike colour
    const double* weights = nullptr;
    std::size_t count = 0;
    SampleLight* made = nullptr;
    std::size_t lo = 0, hi = 0;

    // Makes samples from .. to - 1 (and any between them and those made).
    void make(std::size_t from, std::size_t to) {
        to = std::min(to, count);
        if (from >= to) return;
        if (lo == hi) lo = hi = from;
        for (std::size_t i = from; i < lo; ++i) made[i] = light(i);
        for (std::size_t i = hi; i < to; ++i) made[i] = light(i);
        lo = std::min(lo, from);
        hi = std::max(hi, to);
    }
    SampleLight light(std::size_t i) const {
        const double w = weights[i];
        return sample_light({scale.r * w, scale.g * w, scale.b * w});
    }
};

// The number of samples of a spike of colour scale / 0.2 with these weights:
// it ends after the first none of whose contributions exceeds 0.01.
inline std::size_t spike_sample_count(const PassWeights& weights, const Rgb& scale) {
    const std::size_t n = weights.w.size();
    std::size_t i = 0;
    while (i < n) {
        const double w = weights.w[i++];
        if (!(scale.r * w > end_contribution || scale.g * w > end_contribution || scale.b * w > end_contribution))
            break;
    }
    return i;
}

template <Kernel K, bool Quick = true>
inline void trace_spike_in(Canvas& canvas, double x, double y, Step step, PassSamples& samples) {
    const std::size_t n = samples.count;
    // Rows the canvas can be reached from: a sample reaches rows trunc(y) and
    // trunc(y) + 1.  The bounds are loose by up to a row; the deposit clips
    // exactly.  The canvas lies inside the picture, so leaving its rows for
    // good covers leaving the picture's.
    const double first_row = static_cast<double>(canvas.row0) - 2.0;
    const double end_row = static_cast<double>(canvas.row0) + canvas.rows;
    const double width = canvas.image_width;
    const std::int64_t row_end = canvas_row_end(canvas);
#if defined(__SSE2__)
    constexpr bool held = K == Kernel::sse2 && Quick;
    HeldFootprint footprint(canvas, row_end);
#else
    constexpr bool held = false;
#endif
    auto deposit = [&](double px, double py, std::size_t i) {
        const SampleLight& s = samples.made[i];
#if defined(__SSE2__)
        if constexpr (held) {
            footprint.deposit(px, py, s);
            return;
        }
#endif
        deposit_light<K, Quick>(canvas, px, py, s, row_end);
    };
    const double dx = step.dx, dy = step.dy;
    double px = x, py = y;
    const bool inside = py >= first_row && py < end_row;
    // Outside these columns a sample's footprint misses the picture.
    if (inside && n > 0 && px > -2 && px < width) {
        samples.make(0, 1);
        deposit(px, py, 0);
    }
    // A NaN step leaves every later position NaN; a level step outside the
    // canvas's rows never reaches them.
    if (std::isnan(dx) || std::isnan(dy) || (dy == 0 && !inside)) return;
    const bool right = dx >= 0, down = dy >= 0;
    // Positions are running sums, so the way to the canvas's rows is stepped
    // too, with nothing else to do on it.
    std::size_t i = 1;
    if (down) {
        for (; i < n; ++i) {
            px = px + dx;
            py = py + dy;
            if (py >= first_row) break;
        }
    } else {
        for (; i < n; ++i) {
            px = px + dx;
            py = py + dy;
            if (py < end_row) break;
        }
    }
    // Within the rows the samples follow one another until the spike leaves
    // them, or the picture, for good.
    while (i < n) {
        const std::size_t end = std::min(n, i + 64);
        samples.make(i, end);
        for (; i < end; ++i) {
            if (right ? px >= width : px <= -2) return;
            if (!(py >= first_row && py < end_row)) return;
            deposit(px, py, i);
            px = px + dx;
            py = py + dy;
        }
    }
}

}  // namespace gleamix
