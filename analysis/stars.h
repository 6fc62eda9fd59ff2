// Stars: the selected pixels grouped into stars, and one flare for each.
//
// A pixel is selected when its lightness map value / 65535.0 lies strictly
// above the level, the test the flare pass makes.  A star is an 8-connected
// group of selected pixels.  Each pixel of a star has the strength
// f = (v - level) / (1.0 - level), v its map value / 65535.0; a star's
// strength S is the sum of its pixels' f, its centre their f-weighted
// centroid and its colour their f-weighted mean colour.  Every sum is a
// double added up in row-major order of the star's pixels, one star at a
// time on one thread: the grouping's result does not depend on how the rows
// were shared among threads, so neither does any sum.
//
// Positions are in pixels, x a column and y a row coordinate, pixel (X, Y)
// standing for the point (X, Y), as the flare pass takes them.  Colours are
// shares of full scale, 0..1.
//
// Memory: the grouping holds at most 28 bytes for each run of selected
// pixels (a row's stretch of them, so never more runs than selected pixels)
// and 16 for each star at once, and keeps 12 a run and 8 a star; a star's
// values take 56 bytes, and so does its flare.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/analysis.h"
#include "flare/flare.h"
#include "image/image.h"

namespace gleamix {

// What a run takes each sample of a picture as, 0..1: s / 255 or s / 65535
// for levels; for floats min(max(s / float_scale, 0), 1), a NaN or infinite
// sample as 0.  Borrows the picture.
class SampleValues {
public:
    explicit SampleValues(const PlanarImage& picture) : picture_(&picture) {}
    Rgb at(std::size_t i) const {
        switch (picture_->depth) {
            case Depth::u8:
                return {picture_->red[i] / 255.0, picture_->green[i] / 255.0, picture_->blue[i] / 255.0};
            case Depth::u16: {
                const auto r = picture_->samples<std::uint16_t>(picture_->red);
                const auto g = picture_->samples<std::uint16_t>(picture_->green);
                const auto b = picture_->samples<std::uint16_t>(picture_->blue);
                return {r[i] / 65535.0, g[i] / 65535.0, b[i] / 65535.0};
            }
            default: {
                const auto r = picture_->samples<float>(picture_->red);
                const auto g = picture_->samples<float>(picture_->green);
                const auto b = picture_->samples<float>(picture_->blue);
                return {scaled(r[i]), scaled(g[i]), scaled(b[i])};
            }
        }
    }

private:
    double scaled(float s) const {
        if (!std::isfinite(s)) return 0.0;
        const double v = s / picture_->float_scale;
        return v > 1.0 ? 1.0 : v > 0.0 ? v : 0.0;
    }
    const PlanarImage* picture_;
};

// ---- Grouping ------------------------------------------------------------------
// Columns x0 .. x1 - 1 of row y, all selected, with unselected pixels or the
// picture's edge on both sides.
struct StarRun {
    std::uint32_t y = 0, x0 = 0, x1 = 0;
    bool operator==(const StarRun&) const = default;
};

// The stars, numbered in the order of their first pixel in row-major order.
struct StarGroups {
    // Star by star; each star's runs in row-major order.
    std::vector<StarRun> runs;
    // Star k's runs are runs[first[k]] .. runs[first[k + 1] - 1]; one entry
    // more than there are stars, or none for a picture without stars.
    std::vector<std::size_t> first;
    std::size_t stars() const { return first.empty() ? 0 : first.size() - 1; }
    std::span<const StarRun> star(std::size_t k) const {
        return std::span(runs).subspan(first[k], first[k + 1] - first[k]);
    }
};

// Groups the pixels whose map value is at least `first_value` (see
// first_value_above).  `map` holds width x height values.  Bands of rows
// are labelled on up to `threads` threads and joined across their edges;
// `threads` changes only the speed.  Time is linear in the pixels.
StarGroups group_stars(std::span<const std::uint16_t> map, std::uint32_t width, std::uint32_t height,
                       std::uint32_t first_value, unsigned threads);

inline bool same_colour(const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// ---- Each star's values ----------------------------------------------------------
struct Star {
    double strength = 0;  // S, the sum of its pixels' f
    double x = 0, y = 0;  // the centroid: the sums of f * x and f * y over S
    Rgb colour;           // its spike colour (see find_stars)
    std::uint64_t pixels = 0;
    bool operator==(const Star& o) const {
        return strength == o.strength && x == o.x && y == o.y && same_colour(colour, o.colour) && pixels == o.pixels;
    }
};

// The f-weighted mean colour, sum of f * c over S, of the star's pixels
// decides the spike colour: its hue and lightness at full saturation.  Where
// that mean has no hue (its three channels equal, as a clipped white core's)
// the hue and the lightness are those of the star's halo instead, the mean
// colour of its ring weighted by lightness (see halo_colour); where the halo
// has no hue either, or there is none, the star flares grey, (l, l, l) at its
// own mean's lightness l, as a grey pixel does.
//
// `source` gives the samples, at any depth; `map` is its lightness map.
// `level` is the level the pixels were selected at, below 1.  Stars come in
// the order of group_stars.  `threads` changes only the speed.
std::vector<Star> find_stars(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                             unsigned threads);

// The ring of a star: the unselected pixels (map value below `first_value`)
// at a Chebyshev distance of at most 2 from some pixel of the star, within
// the picture.  A pixel near two stars is in the ring of both.  Returns the
// ring's colours weighted by their lightness (map value / 65535.0), summed
// in row-major order and divided by the sum of the weights, or false when
// that sum is 0 (no ring, or a black one).  Time is linear in the star's
// pixels and its ring's.
bool halo_colour(std::span<const StarRun> star, const SampleValues& samples, std::span<const std::uint16_t> map,
                 std::uint32_t width, std::uint32_t height, std::uint32_t first_value, Rgb& mean);

// ---- Strength and the flares ----------------------------------------------------
inline constexpr std::uint64_t every_star = UINT64_MAX;

struct StarChoice {
    double length_scale = 20.0;    // Len_Scale: the strongest star's spike length, pixels
    double intensity_scale = 0.5;  // I_Scale: the strongest star's intensity
    std::uint64_t max_stars = every_star;
    // Empty, or a lightness map of the picture's size: the value at a
    // flare's centre pixel, / 65535.0, scales its strength.
    std::span<const std::uint16_t> mask;
};

struct StarFlare {
    double x = 0, y = 0;  // centre, pixels
    Rgb colour;           // spike colour
    double length = 0;    // pixels
    double intensity = 0;
    bool operator==(const StarFlare& o) const {
        return x == o.x && y == o.y && same_colour(colour, o.colour) && length == o.length && intensity == o.intensity;
    }
};

struct StarField {
    // In the order of the stars they belong to.
    std::vector<StarFlare> flares;
    std::uint64_t stars = 0;  // found; flares.size() were given flares
};

// Each star's strength F = sqrt(S / S_max), S_max the strongest star's S,
// times the mask's value at its centre pixel (trunc(x + 0.5),
// trunc(y + 0.5)) when there is a mask; length = pow(F, 0.8) *
// length_scale and intensity = pow(F, 1.0) * intensity_scale.  A star of
// strength 0 (masked out) gets no flare; of the rest the max_stars
// strongest do, ties going to the smaller centroid row, then column, then
// to the star that comes first.  Throws Error when the mask is not of the
// picture's size.
StarField choose_star_flares(std::span<const Star> stars, std::uint32_t width, std::uint32_t height,
                             const StarChoice& choice);

// Pixel mode's flares where a mask scales them, as a list: each selected
// pixel's f = (v - level) / (top - level) times the mask's value there /
// 65535.0 gives the length pow(f, 0.8) * length_scale and the intensity
// pow(f, 1.0) * intensity_scale of a flare at the pixel in its spike colour,
// in row-major order; a pixel masked to f = 0 gets none.  `stars` counts
// the selected pixels.  choice.max_stars plays no part.  Throws Error when
// the map or the mask is not of the picture's size.
StarField masked_pixel_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level, double top,
                              const StarChoice& choice, unsigned threads);

// find_stars and choose_star_flares.
inline StarField star_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                             const StarChoice& choice, unsigned threads) {
    const std::vector<Star> stars = find_stars(source, map, level, threads);
    return choose_star_flares(stars, source.width, source.height, choice);
}

}  // namespace gleamix
