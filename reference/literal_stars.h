// A slow, literal star mode, written straight from its description: the
// selected pixels flood-filled into 8-connected stars, each star's sums
// taken over its pixels sorted into row-major order, its halo found by
// looking at every pixel near it, and its flare drawn by the literal
// tracer at its real-valued centre.  The tests hold the product's star
// kernels to it exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/stars.h"
#include "image/image.h"

namespace literal {

// Every star, in the order in which a row-major walk meets its first pixel.
std::vector<gleamix::Star> find_stars(const gleamix::PlanarImage& source, std::span<const std::uint16_t> map,
                                      double level);

// The stars' flares, in the same order.  An empty mask is none.
gleamix::StarField star_flares(const gleamix::PlanarImage& source, std::span<const std::uint16_t> map, double level,
                               double length_scale, double intensity_scale, std::uint64_t max_stars,
                               std::span<const std::uint16_t> mask);

// Pixel mode's flares under a mask: every pixel above the level, f its
// rise (v - level) / (top - level) times the mask's lightness there, in
// row-major order; none where f is 0.  `stars` counts the pixels above the
// level.
gleamix::StarField masked_pixel_flares(const gleamix::PlanarImage& source, std::span<const std::uint16_t> map,
                                       double level, double length_scale, double intensity_scale,
                                       std::span<const std::uint16_t> mask, double top = 1.0);

// Copies the source and draws the flares with draw_spikes, at the source's
// depth.
gleamix::PlanarImage add_star_flares(const gleamix::PlanarImage& source, const gleamix::StarField& field,
                                     std::uint32_t spike_points, double spike_angle);

}  // namespace literal
