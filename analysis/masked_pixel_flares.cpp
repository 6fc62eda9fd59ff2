/*
 * Makes a flare of each single pixel above the level, without grouping pixels into stars, weighted
 * by how far the pixel rises towards the top and by its mask value. Threads collect flares for
 * chunks of rows in separate lists, which are then joined in order, so the result is in row-major
 * order whatever the number of threads.
 */
#include <cmath>

#include "analysis/stars.h"
#include "base/parallel.h"

namespace gleamix {

StarField masked_pixel_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level, double top,
                              const StarChoice& choice, unsigned threads) {
    const std::uint32_t width = source.width, height = source.height;
    const std::size_t pixels = std::size_t{width} * height;
    if (map.size() != pixels)
        throw Error(format_message("Lightness map of %zu values for a picture of %u x %u pixels.\n", map.size(), width,
                                   height));
    // A mask is required here: an empty one is refused unless the picture has no pixels.
    if (choice.mask.size() != pixels)
        throw Error(format_message("Mask of %zu values for a picture of %u x %u pixels.\n", choice.mask.size(), width,
                                   height));
    const std::uint32_t first = first_value_above(level);
    const SampleValues samples(source);
    // Rows in chunks, each chunk's flares in row-major order, joined in order.
    constexpr std::uint32_t chunk_rows = 16;
    const std::size_t chunks = (height + chunk_rows - 1) / chunk_rows;
    std::vector<std::vector<StarFlare>> found(chunks);
    std::vector<std::uint64_t> selected(chunks, 0);
    parallel_for(threads, chunks, [&](std::size_t k, unsigned) {
        const std::uint32_t end = std::min<std::uint32_t>(height, static_cast<std::uint32_t>((k + 1) * chunk_rows));
        for (std::uint32_t y = static_cast<std::uint32_t>(k * chunk_rows); y < end; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::size_t i = std::size_t{y} * width + x;
                if (map[i] < first) continue;
                // Counted before the mask is applied, so the total includes pixels that the mask
                // leaves without a flare.
                ++selected[k];
                // With level 0.6 and top 0.8, a lightness of 0.7 gives 0.5, and a mask value near
                // half brings that to about 0.25. A mask value of 0 gives no flare.
                const double f = (map[i] / 65535.0 - level) / (top - level) * (choice.mask[i] / 65535.0);
                if (!(f > 0)) continue;
                const Rgb c = samples.at(i);
                found[k].push_back({static_cast<double>(x), static_cast<double>(y), spike_colour_of(c.r, c.g, c.b),
                                    std::pow(f, length_exponent) * choice.length_scale,
                                    std::pow(f, intensity_exponent) * choice.intensity_scale});
            }
        }
    });
    StarField field;
    for (std::size_t k = 0; k < chunks; ++k) {
        field.stars += selected[k];
        field.flares.insert(field.flares.end(), found[k].begin(), found[k].end());
        found[k] = {};
    }
    return field;
}

}  // namespace gleamix
