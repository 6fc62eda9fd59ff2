// A slow, literal rendering of the flares, written straight from the
// formulas, one deposit at a time over the three planes of the picture, at
// its depth: levels 0..M (255, 65535, or 2^24 - 1 for floats, whose
// samples start at round(e(s) * M) and come back as (L / M) * float_scale
// where their level changed).  The
// tests hold the product's renderer to it byte for byte, and the whole-run
// benchmark measures the product against it.
#pragma once

#include <cstdint>
#include <span>

#include "analysis/analysis.h"
#include "analysis/stars.h"
#include "flare/flare.h"
#include "gleamix/settings.h"
#include "image/image.h"

namespace literal {

void deposit_sample(gleamix::PlanarImage& out, std::uint32_t image_width, std::uint32_t image_height,
                    double x, double y, double red, double green, double blue);

// With `stop_when_gone` false a spike ends only by its own light, however far
// outside the picture it has gone.
void draw_spikes(const gleamix::PlanarImage& source, gleamix::PlanarImage& out, double x, double y,
                 double intensity, double length, double angle, std::uint32_t spike_points,
                 bool stop_when_gone = true);

// The same flare in the spike colour `colour`, (r', g', b') each 0..1, in
// place of the centre pixel's.
void draw_spikes(gleamix::PlanarImage& out, double x, double y, const gleamix::Rgb& colour, double intensity,
                 double length, double angle, std::uint32_t spike_points, bool stop_when_gone = true);

// Each of `flares` in turn at its centre, in its own colour, length and
// intensity, over one drawing of the picture's levels.
void draw_spikes(gleamix::PlanarImage& out, std::span<const gleamix::StarFlare> flares, double angle,
                 std::uint32_t spike_points);

// Copies the source and draws every flare, at the source's depth;
// settings.threshold and settings.depth play no part (they chose `level`
// and the source's depth).  With settings.relative a flare's strength
// counts from the level up to the largest map value / 65535 rather than up
// to 1.
gleamix::PlanarImage add_flares(const gleamix::PlanarImage& source, std::span<const std::uint16_t> map,
                                double level, const gleamix::Settings& settings);

// The lightness map through rgb_to_hsl, pixel by pixel.
gleamix::LightnessMap lightness_map(const gleamix::PlanarImage& image);

// Counts the samples of each spike that draw_spikes traces, main spikes first.
std::vector<std::size_t> spike_sample_counts(const gleamix::PlanarImage& source, double x, double y,
                                             double intensity, double length, double angle,
                                             std::uint32_t spike_points, bool stop_when_gone = true);

}  // namespace literal
