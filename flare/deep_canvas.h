// The rows of a 16-bit or float picture into a canvas and back (see
// load_canvas and store_canvas).  Internal to the flare library.
#pragma once

#include "flare/flare.h"

namespace gleamix {

// `canvas` is over a buffer of the picture's depth, sized for its rows.
void load_deep_rows(const PlanarImage& image, const Canvas& canvas);
void store_deep_rows(const Canvas& canvas, PlanarImage& image, const PlanarImage& source);

}  // namespace gleamix
