// Generated star fields for the tests of star mode: Gaussian stars of known
// centres, fluxes, sizes and colours on a faint sky.
#pragma once

#include <cstdint>
#include <vector>

#include "flare/flare.h"
#include "image/image.h"

namespace star_fields {

struct TrueStar {
    double x, y;        // centre, pixels
    double flux;        // the sum of the profile over the plane, in full-scale samples
    double sigma;       // pixels
    gleamix::Rgb colour;  // each channel's share of the flux
};

// The stars on a faint, slightly noisy sky.  Levels are each sample's
// floor, clipped at white; a float picture's samples are the light itself,
// unclipped, so that its brightest stars are clipped by the run.
gleamix::PlanarImage star_field(std::uint32_t w, std::uint32_t h, const std::vector<TrueStar>& stars,
                                gleamix::Depth depth, double noise = 0.0, std::uint64_t seed = 1);

// Stars at random places, of random fluxes, sizes and colours: some touch,
// some are clipped white with a coloured rim.
std::vector<TrueStar> random_stars(std::uint32_t w, std::uint32_t h, int n, std::uint64_t seed);

}  // namespace star_fields
