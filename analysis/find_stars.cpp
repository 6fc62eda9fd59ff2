/*
 * Finds the stars of a picture and gives each its strength, centre, pixel count and colour. The
 * pixels above the level are first grouped into runs by star, then each star is measured on its
 * own, in batches across threads. The colour comes from the star's weighted mean, or from the ring
 * around it when the mean has no hue, or else is a grey.
 */
#include "analysis/stars.h"
#include "base/parallel.h"
#include "colour/colour.h"

namespace gleamix {

namespace {

// Whether rgb_to_hsl gives the colour a hue.
bool has_hue(const Rgb& c) { return !(c.r == c.g && c.g == c.b); }

// Keeps the hue and lightness and sets the saturation to 1. The callers check for a hue first,
// since a grey has none to keep.
Rgb full_saturation(const Rgb& c) {
    double h = 0, s = 0, l = 0;
    rgb_to_hsl(c.r, c.g, c.b, h, s, l);
    Rgb out;
    hsl_to_rgb(h, 1.0, l, out.r, out.g, out.b);
    return out;
}

// One star's sums, pixel by pixel in row-major order.
Star measure(std::span<const StarRun> runs, const SampleValues& samples, std::span<const std::uint16_t> map,
             std::uint32_t width, double level, Rgb& mean) {
    Star star;
    double sx = 0, sy = 0;
    Rgb sum;
    for (const StarRun& run : runs) {
        const double y = run.y;
        const std::size_t row = std::size_t{run.y} * width;
        for (std::uint32_t x = run.x0; x < run.x1; ++x) {
            // The weight runs from 0 at the level to 1 at white: with a level of 0.6, a lightness
            // of 0.8 weighs 0.5. Grouped pixels all lie above the level, so the weights are
            // positive and the divisions by the strength below are sound. A level of 1 groups no
            // pixel, so 1 - level is not 0 here.
            const double f = (map[row + x] / 65535.0 - level) / (1.0 - level);
            const Rgb c = samples.at(row + x);
            star.strength = star.strength + f;
            sx = sx + f * x;
            sy = sy + f * y;
            sum.r = sum.r + f * c.r;
            sum.g = sum.g + f * c.g;
            sum.b = sum.b + f * c.b;
        }
        star.pixels += run.x1 - run.x0;
    }
    star.x = sx / star.strength;
    star.y = sy / star.strength;
    mean = {sum.r / star.strength, sum.g / star.strength, sum.b / star.strength};
    return star;
}

}  // namespace

std::vector<Star> find_stars(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                             unsigned threads) {
    const std::uint64_t bytes = source.pixel_count() * sample_bytes(source.depth);
    // The samples are read by pixel index later, so each plane must hold the whole picture.
    if (source.red.size() != bytes || source.green.size() != bytes || source.blue.size() != bytes)
        throw Error(format_message("Picture planes do not hold %u x %u samples.\n", source.width, source.height));
    const std::uint32_t first = first_value_above(level);
    const StarGroups groups = group_stars(map, source.width, source.height, first, threads);
    const SampleValues samples(source);
    std::vector<Star> stars(groups.stars());
    // Stars a work item: enough that a million small ones do not cost a
    // million hand-outs, few enough that a few thousand share all cores.
    constexpr std::size_t batch = 64;
    // 130 stars make three items, of 64, 64 and 2. An item writes only its own stars' slots, so no
    // lock is needed and the order stays that of the groups.
    parallel_for(threads, (stars.size() + batch - 1) / batch, [&](std::size_t k, unsigned) {
        const std::size_t end = std::min(stars.size(), (k + 1) * batch);
        for (std::size_t s = k * batch; s < end; ++s) {
            Rgb mean;
            stars[s] = measure(groups.star(s), samples, map, source.width, level, mean);
            Rgb halo;
            if (has_hue(mean)) {
                stars[s].colour = full_saturation(mean);
            } else if (halo_colour(groups.star(s), samples, map, source.width, source.height, first, halo) &&
                       has_hue(halo)) {
                stars[s].colour = full_saturation(halo);
            } else {
                // Neither the star nor its ring has a hue, so the colour is a grey of the mean's
                // lightness.
                double h = 0, sat = 0, l = 0;
                rgb_to_hsl(mean.r, mean.g, mean.b, h, sat, l);
                stars[s].colour = {l, l, l};
            }
        }
    });
    return stars;
}

}  // namespace gleamix
