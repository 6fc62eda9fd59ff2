/*
 * Groups the pixels lighter than a level into stars and turns them into flares. find_stars()
 * gathers each group with flood_fill(), then works out its strength, centre and colour, asking
 * halo() for a hue when the star itself has none. star_flares() scales, masks and caps those
 * stars; masked_pixel_flares() instead makes flares from single pixels. Either result can go to
 * add_star_flares(), which draws it on a copy. `map` and a mask that isn't empty must hold a value
 * for each pixel of the source, row by row.
 */
#include "reference/literal_stars.h"

#include <algorithm>
#include <cmath>

#include "colour/colour.h"
#include "reference/literal_render.h"

namespace literal {

using gleamix::PlanarImage;
using gleamix::Rgb;
using gleamix::Star;

namespace {

// A sample as the run takes it: s / M for levels, min(max(s / float_scale,
// 0), 1) for floats, those that are NaN or infinite as 0.
Rgb sample(const PlanarImage& p, std::size_t i) {
    if (p.depth == gleamix::Depth::u8) return {p.red[i] / 255.0, p.green[i] / 255.0, p.blue[i] / 255.0};
    if (p.depth == gleamix::Depth::u16) {
        const auto r = p.samples<std::uint16_t>(p.red), g = p.samples<std::uint16_t>(p.green),
                   b = p.samples<std::uint16_t>(p.blue);
        return {r[i] / 65535.0, g[i] / 65535.0, b[i] / 65535.0};
    }
    auto e = [&](float s) {
        if (std::isnan(s) || std::isinf(s)) return 0.0;
        return std::min(std::max(s / p.float_scale, 0.0), 1.0);
    };
    const auto r = p.samples<float>(p.red), g = p.samples<float>(p.green), b = p.samples<float>(p.blue);
    return {e(r[i]), e(g[i]), e(b[i])};
}

// The hue and lightness of `c` at full saturation; false for a colour
// without a hue.
bool saturated(const Rgb& c, Rgb& out) {
    // An exact comparison: a colour off grey by the least amount still gets full saturation. `out`
    // is left alone on false, so a caller can try another colour.
    if (c.r == c.g && c.g == c.b) return false;
    double h = 0, s = 0, l = 0;
    gleamix::rgb_to_hsl(c.r, c.g, c.b, h, s, l);
    gleamix::hsl_to_rgb(h, 1.0, l, out.r, out.g, out.b);
    return true;
}

// The pixels of the star that `start` begins, labelled `id`: every selected
// pixel reached through the eight neighbours of pixels already reached.
template <class Selected>
std::vector<std::int64_t> flood_fill(std::int64_t start, std::int64_t id, std::int64_t width, std::int64_t height,
                                     const Selected& selected, std::vector<std::int64_t>& label) {
    std::vector<std::int64_t> pixels, todo{start};
    label[start] = id;
    while (!todo.empty()) {
        const std::int64_t i = todo.back();
        todo.pop_back();
        pixels.push_back(i);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const std::int64_t x = i % width + dx, y = i / width + dy;
                // Without the column test the last pixel of a row would join the first of a later
                // one.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                const std::int64_t j = y * width + x;
                if (selected(j) && label[j] < 0) {
                    // Labelled when queued, not when taken out, so no pixel is queued twice.
                    label[j] = id;
                    todo.push_back(j);
                }
            }
        }
    }
    return pixels;
}

// The halo of star `id`, whose pixels lie in columns left .. right and rows
// top .. bottom: every unselected pixel with a pixel of the star within 2
// rows and 2 columns, weighted by its lightness.  False when the weights
// come to 0.
template <class Selected>
bool halo(const PlanarImage& source, std::span<const std::uint16_t> map, const Selected& selected,
          const std::vector<std::int64_t>& label, std::int64_t id, std::int64_t left, std::int64_t right,
          std::int64_t top, std::int64_t bottom, Rgb& mean) {
    const std::int64_t width = source.width, height = source.height;
    double weight = 0;
    Rgb ring;
    for (std::int64_t y = std::max<std::int64_t>(0, top - 2); y <= std::min(height - 1, bottom + 2); ++y) {
        for (std::int64_t x = std::max<std::int64_t>(0, left - 2); x <= std::min(width - 1, right + 2); ++x) {
            const std::int64_t j = y * width + x;
            // Pixels of any star are left out, not just this one's, so a neighbour's core can't
            // colour the halo.
            if (selected(j)) continue;
            bool near = false;
            for (std::int64_t dy = -2; dy <= 2; ++dy) {
                for (std::int64_t dx = -2; dx <= 2; ++dx) {
                    const std::int64_t nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < width && ny < height && label[ny * width + nx] == id) near = true;
                }
            }
            if (!near) continue;
            const double l = map[j] / 65535.0;
            const Rgb c = sample(source, j);
            weight = weight + l;
            ring.r = ring.r + l * c.r;
            ring.g = ring.g + l * c.g;
            ring.b = ring.b + l * c.b;
        }
    }
    // Happens when the star fills the picture or the map is 0 all round it; `mean` then stays as
    // it was.
    if (!(weight > 0)) return false;
    mean = {ring.r / weight, ring.g / weight, ring.b / weight};
    return true;
}

}  // namespace

// Scans row by row, so a star's label is also its index in the result, and stars are ordered by
// the first of their pixels met.
std::vector<Star> find_stars(const PlanarImage& source, std::span<const std::uint16_t> map, double level) {
    const std::int64_t width = source.width, height = source.height;
    auto selected = [&](std::int64_t i) { return map[i] / 65535.0 > level; };
    std::vector<std::int64_t> label(map.size(), -1);
    std::vector<Star> stars;
    for (std::int64_t start = 0; start < width * height; ++start) {
        if (!selected(start) || label[start] >= 0) continue;
        const auto id = static_cast<std::int64_t>(stars.size());
        std::vector<std::int64_t> pixels = flood_fill(start, id, width, height, selected, label);
        // flood_fill() returns pixels in the order of its stack. Floating-point sums depend on
        // order, so sorting fixes it to row by row.
        std::sort(pixels.begin(), pixels.end());

        Star star;
        double sx = 0, sy = 0;
        Rgb sum;
        std::int64_t left = width, right = 0, top = height, bottom = 0;
        for (const std::int64_t i : pixels) {
            const std::int64_t x = i % width, y = i / width;
            // Above 0 and at most 1, since a selected pixel exceeds `level`, so the strength
            // divided by below is never 0. Pixels at x = 4 and 5 with f of 0.25 and 0.75 put the
            // centre at 4.75.
            const double f = (map[i] / 65535.0 - level) / (1.0 - level);
            const Rgb c = sample(source, i);
            star.strength = star.strength + f;
            sx = sx + f * static_cast<double>(x);
            sy = sy + f * static_cast<double>(y);
            sum.r = sum.r + f * c.r;
            sum.g = sum.g + f * c.g;
            sum.b = sum.b + f * c.b;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
        star.pixels = pixels.size();
        star.x = sx / star.strength;
        star.y = sy / star.strength;
        const Rgb mean{sum.r / star.strength, sum.g / star.strength, sum.b / star.strength};

        Rgb ring;
        // Tries the star's own hue, then the halo's hue at the halo's lightness, and last a grey
        // of the star's lightness. A white core (1, 1, 1) has no hue, so a coloured glow round it
        // decides. halo() must come first in its pair, as it fills the `ring` that saturated()
        // reads.
        if (!saturated(mean, star.colour) &&
            !(halo(source, map, selected, label, id, left, right, top, bottom, ring) && saturated(ring, star.colour))) {
            double h = 0, s = 0, l = 0;
            gleamix::rgb_to_hsl(mean.r, mean.g, mean.b, h, s, l);
            star.colour = {l, l, l};
        }
        stars.push_back(star);
    }
    return stars;
}

gleamix::StarField star_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                               double length_scale, double intensity_scale, std::uint64_t max_stars,
                               std::span<const std::uint16_t> mask) {
    const std::vector<Star> stars = find_stars(source, map, level);
    double strongest = 0;
    for (const Star& s : stars) strongest = std::max(strongest, s.strength);
    struct Strength {
        double f;
        std::size_t star;
    };
    std::vector<Strength> strengths;
    for (std::size_t k = 0; k < stars.size(); ++k) {
        // The strongest star gets 1, and one with a quarter of its strength 0.5. `strongest` is
        // taken before the mask, so masking out the brightest star doesn't lift the others.
        double f = std::sqrt(stars[k].strength / strongest);
        if (!mask.empty()) {
            // The centre is an average of pixel positions, so rounded it stays inside the picture,
            // though it need not be a pixel of the star.
            const auto cx = static_cast<std::int64_t>(stars[k].x + 0.5);
            const auto cy = static_cast<std::int64_t>(stars[k].y + 0.5);
            f = f * (mask[cy * source.width + cx] / 65535.0);
        }
        // A star masked to 0 is dropped before the cap, so it takes no place in max_stars, though
        // field.stars still counts it.
        if (f > 0) strengths.push_back({f, k});
    }
    // The strongest first; of equal ones the topmost, then the leftmost.
    std::sort(strengths.begin(), strengths.end(), [&](const Strength& a, const Strength& b) {
        if (a.f != b.f) return a.f > b.f;
        if (stars[a.star].y != stars[b.star].y) return stars[a.star].y < stars[b.star].y;
        if (stars[a.star].x != stars[b.star].x) return stars[a.star].x < stars[b.star].x;
        // The index settles a full tie, so std::sort, which isn't stable, has one possible result
        // and the cap cuts the same stars.
        return a.star < b.star;
    });
    if (strengths.size() > max_stars) strengths.resize(max_stars);
    // Back to the order of find_stars() once the weakest are gone.
    std::sort(strengths.begin(), strengths.end(), [](const Strength& a, const Strength& b) { return a.star < b.star; });

    gleamix::StarField field;
    field.stars = stars.size();
    for (const Strength& s : strengths) {
        const Star& star = stars[s.star];
        field.flares.push_back({star.x, star.y, star.colour, std::pow(s.f, 0.8) * length_scale,
                                std::pow(s.f, 1.0) * intensity_scale});
    }
    return field;
}

// Makes a flare of each selected pixel that the mask leaves, in the pixel's own hue with no look
// at a halo. `top` is the lightness where strength reaches 1 and must exceed `level`; the mask may
// not be empty here, unlike in star_flares().
gleamix::StarField masked_pixel_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                                       double length_scale, double intensity_scale,
                                       std::span<const std::uint16_t> mask, double top) {
    gleamix::StarField field;
    for (std::uint32_t y = 0; y < source.height; y++) {
        for (std::uint32_t x = 0; x < source.width; x++) {
            const std::size_t i = std::size_t{y} * source.width + x;
            const double v = map[i] / 65535.0;
            if (!(v > level)) continue;
            // Counted before the mask, so field.stars can exceed the number of flares.
            ++field.stars;
            const double f = (v - level) / (top - level) * (mask[i] / 65535.0);
            if (!(f > 0)) continue;
            const Rgb c = sample(source, i);
            Rgb colour;
            if (!saturated(c, colour)) {
                double h = 0, s = 0, l = 0;
                gleamix::rgb_to_hsl(c.r, c.g, c.b, h, s, l);
                colour = {l, l, l};
            }
            field.flares.push_back({static_cast<double>(x), static_cast<double>(y), colour,
                                    std::pow(f, 0.8) * length_scale, std::pow(f, 1.0) * intensity_scale});
        }
    }
    return field;
}

// The flares carry their own colours, so drawing needs only the copy. With no spike points the
// copy comes back unchanged.
PlanarImage add_star_flares(const PlanarImage& source, const gleamix::StarField& field, std::uint32_t spike_points,
                            double spike_angle) {
    PlanarImage out = source;
    if (spike_points != 0) draw_spikes(out, field.flares, spike_angle, spike_points);
    return out;
}

}  // namespace literal
