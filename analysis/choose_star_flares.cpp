/*
 * Turns measured stars into the flares to be drawn. Each star's share is the square root of its
 * strength against the strongest one, scaled by the mask under its centre where there is a mask.
 * Stars left with no share drop out, and if too many remain only the strongest are kept, put back
 * in input order. Two power laws then turn each share into the flare's length and intensity.
 */
#include <algorithm>
#include <cmath>

#include "analysis/stars.h"

namespace gleamix {

namespace {

struct Candidate {
    double strength;  // F, the mask's share taken
    std::size_t star;
};

}  // namespace

StarField choose_star_flares(std::span<const Star> stars, std::uint32_t width, std::uint32_t height,
                             const StarChoice& choice) {
    const std::span<const std::uint16_t> mask = choice.mask;
    if (!mask.empty() && mask.size() != std::uint64_t{width} * height)
        throw Error(format_message("Mask of %zu values for a picture of %u x %u pixels.\n", mask.size(), width,
                                   height));
    StarField field;
    // Counts every star given, including those that get no flare below.
    field.stars = stars.size();
    double strongest = 0;
    for (const Star& s : stars) strongest = std::max(strongest, s.strength);

    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < stars.size(); ++k) {
        // A star a quarter as strong as the strongest gets 0.5. If all strengths are 0, 0 / 0
        // gives NaN, which the test below drops.
        double f = std::sqrt(stars[k].strength / strongest);
        // NaN too, from a level that is no number.
        if (!(f > 0)) continue;
        if (!mask.empty()) {
            // The centre pixel as the tracer takes it; a centre outside the
            // picture, which no star of the picture has, is masked out.
            const double cx = std::trunc(stars[k].x + 0.5), cy = std::trunc(stars[k].y + 0.5);
            if (!(cx >= 0 && cx < width && cy >= 0 && cy < height)) continue;
            f = f * (mask[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)] / 65535.0);
            if (!(f > 0)) continue;
        }
        candidates.push_back({f, k});
    }
    if (candidates.size() > choice.max_stars) {
        // Ties fall to the upper, then the left, then the earlier star, so no two candidates rank
        // equal and the choice at the cut is fixed.
        const auto stronger = [&](const Candidate& a, const Candidate& b) {
            if (a.strength != b.strength) return a.strength > b.strength;
            const Star &sa = stars[a.star], &sb = stars[b.star];
            if (sa.y != sb.y) return sa.y < sb.y;
            if (sa.x != sb.x) return sa.x < sb.x;
            return a.star < b.star;
        };
        const auto kept = candidates.begin() + static_cast<std::ptrdiff_t>(choice.max_stars);
        std::nth_element(candidates.begin(), kept, candidates.end(), stronger);
        candidates.erase(kept, candidates.end());
        // Back into the stars' order, in linear time.
        std::vector<double> chosen(stars.size(), 0.0);
        // 0 can mark a star not chosen, as every candidate's share is above 0.
        for (const Candidate& c : candidates) chosen[c.star] = c.strength;
        candidates.clear();
        for (std::size_t k = 0; k < stars.size(); ++k)
            if (chosen[k] > 0) candidates.push_back({chosen[k], k});
    }
    field.flares.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        const Star& s = stars[c.star];
        field.flares.push_back({s.x, s.y, s.colour, std::pow(c.strength, length_exponent) * choice.length_scale,
                                std::pow(c.strength, intensity_exponent) * choice.intensity_scale});
    }
    return field;
}

}  // namespace gleamix
