// A mask for a run: a picture of the run's size whose lightness scales each
// flare at its centre pixel.  Internal to the library.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/analysis.h"
#include "image/image.h"

namespace gleamix {

struct Mask {
    std::string name;  // as the option named it
    std::uint32_t width = 0, height = 0;
    LightnessMap map;  // the picture's lightness map
};

// The mask picture at `path`, read at its own depth.  Throws Error
// "Option --mask: " and the reader's message where it cannot be read.
Mask read_mask(const std::string& path, unsigned threads);

// Throws Error "Option --mask: NAME is W x H pixels, not the picture's
// W x H.\n" unless the mask is of the picture's size.
void check_mask_size(const Mask& mask, const PlanarImage& picture);

}  // namespace gleamix
