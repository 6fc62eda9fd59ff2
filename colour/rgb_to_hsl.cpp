/*
 * Takes lightness from the largest and smallest channels, saturation from their spread, and hue
 * from which channels are largest and smallest.
 */
#include <algorithm>

#include "colour/colour.h"

namespace gleamix {

void rgb_to_hsl(double r, double g, double b, double& h, double& s, double& l) {
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    l = (max + min) / 2;
    if (l <= 0) return;
    const double delta = max - min;
    // A grey leaves with this zero saturation and its hue untouched.
    s = delta;
    if (!(delta > 0)) return;
    s = l <= 0.5 ? delta / (max + min) : delta / (2 - max - min);
    const double rc = (max - r) / delta;
    const double gc = (max - g) / delta;
    const double bc = (max - b) / delta;
    double raw;
    if (r == max) {
        // Orange (1, 0.5, 0) has gc 0.5, so raw is 0.5 and the hue 1/12.
        raw = g == min ? 5 + bc : 1 - gc;
    } else if (g == max) {
        raw = b == min ? 1 + rc : 3 - bc;
    } else {
        raw = r == min ? 3 + gc : 5 - rc;
    }
    h = raw / 6;
}

}  // namespace gleamix
