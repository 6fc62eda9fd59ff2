// HSL (double-hexcone) conversions.
//
// Components r, g, b, saturation s and lightness l run from 0 to 1; hue h is a
// fraction of the colour circle, 0 and 1 both red (1/6 yellow, 1/3 green, 1/2
// cyan, 2/3 blue, 5/6 magenta).  Pure functions with no state.
#pragma once

namespace gleamix {

// Always assigns l.  Assigns s only when l > 0, and h only when, in addition,
// the colour is not a grey: an output that is not assigned keeps the caller's
// value.  Hues produced lie in (0, 1]; a red whose green equals its blue gets
// exactly 1.0.
void rgb_to_hsl(double r, double g, double b, double& h, double& s, double& l);

// Assigns all three outputs for every hue from 0 to 1; hue 1 is hue 0.
void hsl_to_rgb(double h, double s, double l, double& r, double& g, double& b);

}  // namespace gleamix
