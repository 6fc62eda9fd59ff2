#include "colour/colour.h"

namespace gleamix {

void hsl_to_rgb(double h, double s, double l, double& r, double& g, double& b) {
    const double v = l <= 0.5 ? l * (1 + s) : l + s - l * s;
    if (v <= 0) {
        r = g = b = 0;
        return;
    }
    const double m = 2 * l - v;
    const double sv = (v - m) / v;
    const double h6 = 6 * h;
    // Hues outside 0..1 never come from rgb_to_hsl; they are folded into the
    // six sextants so that no value is out of reach of the table below.
    const int sextant = h6 >= 0 && h6 < 7 ? static_cast<int>(h6) : 0;
    const double fraction = h6 - sextant;
    const double q = v * sv * fraction;
    const double rising = m + q;
    const double falling = v - q;
    switch (sextant) {
        case 0: r = v; g = rising; b = m; break;
        case 1: r = falling; g = v; b = m; break;
        case 2: r = m; g = v; b = rising; break;
        case 3: r = m; g = falling; b = v; break;
        case 4: r = rising; g = m; b = v; break;
        case 5: r = v; g = m; b = falling; break;
        default: r = v; g = m; b = m; break;  // hue 1: the same as hue 0
    }
}

}  // namespace gleamix
