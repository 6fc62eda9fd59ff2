/*
 * Builds the lightness map of a whole picture, split into chunks of pixels that threads fill
 * independently. Pictures of 8-bit samples look each value up in a table made once, while deeper
 * ones compute it pixel by pixel.
 */
#include <algorithm>
#include <array>
#include <new>

#include "analysis/analysis.h"
#include "analysis/entered_value.h"
#include "colour/colour.h"
#include "base/parallel.h"

namespace gleamix {

// The lightness depends only on the largest and the smallest component, so a
// table over (max, min), filled through rgb_to_hsl itself, gives exactly the
// value the conversion would.
std::span<const std::uint16_t, 65536> lightness_table() {
    // Built on the first call and kept until the program ends, so the span returned stays valid.
    // Initialisation of a local static is safe when threads arrive together.
    static const auto table = [] {
        std::array<std::uint16_t, 256 * 256> t{};
        for (int max = 0; max < 256; ++max) {
            // Entries with min above max stay 0; no lookup reaches them, as hi is at least lo.
            for (int min = 0; min <= max; ++min) {
                double h = 0, s = 0, l = 0;
                rgb_to_hsl(max / 255.0, min / 255.0, min / 255.0, h, s, l);
                // For max 255 and min 0, L is 0.5 and 32767.5 is cut to 32767, stored at 65280.
                t[max * 256 + min] = static_cast<std::uint16_t>(65535.0 * l);
            }
        }
        return t;
    }();
    return table;
}

LightnessMap make_lightness_map(const PlanarImage& image, unsigned threads) {
    const std::uint64_t n = image.pixel_count();
    LightnessMap map;
    try {
        map.resize(n);
    } catch (const std::bad_alloc&) {
        throw Error(format_message("Could not allocate %llu bytes for image.\n",
                                   static_cast<unsigned long long>(n * 2)));
    }
    // A million pixels make four chunks of up to 262144, the last cut off at n. Chunks do not
    // overlap, so each value is written once, without a lock.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 18;
    if (image.depth != Depth::u8) {
        parallel_for(threads, (n + chunk - 1) / chunk, [&](std::size_t k, unsigned) {
            const std::uint64_t end = std::min(n, (k + 1) * chunk);
            deep_lightness(image, k * chunk, end, [&](std::uint64_t i, std::uint16_t v) { map[i] = v; });
        });
        return map;
    }
    const auto table = lightness_table();
    const std::uint8_t* r = image.red.data();
    const std::uint8_t* g = image.green.data();
    const std::uint8_t* b = image.blue.data();
    parallel_for(threads, (n + chunk - 1) / chunk, [&](std::size_t k, unsigned) {
        const std::uint64_t end = std::min(n, (k + 1) * chunk);
        for (std::uint64_t i = k * chunk; i < end; ++i) {
            const unsigned hi = std::max({r[i], g[i], b[i]});
            const unsigned lo = std::min({r[i], g[i], b[i]});
            map[i] = table[hi * 256 + lo];
        }
    });
    return map;
}

}  // namespace gleamix
