// The spike tracer, inline so that a flare's drawing loop keeps its state in
// registers.  Internal to the flare library; trace_spike() is the same code
// out of line.
#pragma once

#include <cmath>

#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

template <Kernel K, bool Quick = true>
inline void trace_spike_in(Canvas& canvas, double x, double y, Step step, const SampleLight* samples,
                           std::size_t n) {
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
        const SampleLight& s = samples[i];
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
    if (inside && n > 0) deposit(px, py, 0);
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
    for (; i < n; ++i) {
        if (right ? px >= width : px <= -2) return;
        if (!(py >= first_row && py < end_row)) return;
        deposit(px, py, i);
        px = px + dx;
        py = py + dy;
    }
}

}  // namespace gleamix
