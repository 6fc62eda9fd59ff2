#include <algorithm>
#include <array>
#include <vector>

#include "analysis/analysis.h"
#include "base/parallel.h"

namespace gleamix {

namespace {

// The histogram bin of every map value, as the walk's own formula gives it.
const std::array<std::uint16_t, 65536>& bin_of_value() {
    static const auto table = [] {
        std::array<std::uint16_t, 65536> t{};
        for (int x = 0; x < 65536; ++x) t[x] = static_cast<std::uint16_t>((x / 65535.0) * 1000.999);
        return t;
    }();
    return table;
}

struct Histogram {
    std::array<std::int64_t, 1001> bins{};
    unsigned lowest = 65535, highest = 0;
};

// One pass per chunk of pixels, each value counted in its bin, the smallest
// and the largest value giving the range; the chunks' counts are whole
// numbers, so their sum does not depend on which thread counted what.  Four
// pixels in a row are counted in four tables: in a dark sky nearly every
// pixel lands in the same few bins, and one table would make each count wait
// for the one before.
template <class Value>
Histogram count(std::uint64_t pixels, unsigned threads, Value value) {
    // Small enough that a megapixel keeps a dozen threads busy.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 16;
    std::vector<Histogram> parts(std::max(threads, 1u));
    const auto& bin_of = bin_of_value();
    parallel_for(threads, (pixels + chunk - 1) / chunk, [&](std::size_t k, unsigned id) {
        Histogram& h = parts[id];
        const std::uint64_t begin = k * chunk, end = std::min(pixels, (k + 1) * chunk);
        std::array<std::array<std::uint32_t, 1001>, 4> bins{};
        unsigned lowest = h.lowest, highest = h.highest;
        auto one = [&](std::uint64_t i, std::array<std::uint32_t, 1001>& to) __attribute__((always_inline)) {
            const unsigned v = value(i);
            ++to[bin_of[v]];
            lowest = v < lowest ? v : lowest;
            highest = v > highest ? v : highest;
        };
        std::uint64_t i = begin;
        for (; i + 4 <= end; i += 4) {
            one(i, bins[0]);
            one(i + 1, bins[1]);
            one(i + 2, bins[2]);
            one(i + 3, bins[3]);
        }
        for (; i < end; ++i) one(i, bins[0]);
        for (int b = 0; b < 1001; ++b) h.bins[b] += std::int64_t{bins[0][b]} + bins[1][b] + bins[2][b] + bins[3][b];
        h.lowest = lowest;
        h.highest = highest;
    });
    Histogram all;
    for (const Histogram& h : parts) {
        for (int k = 0; k < 1001; ++k) all.bins[k] += h.bins[k];
        all.lowest = std::min(all.lowest, h.lowest);
        all.highest = std::max(all.highest, h.highest);
    }
    return all;
}

PercentileLevel walk(const Histogram& h, std::uint64_t pixels, double fraction) {
    PercentileLevel result;
    result.darkest = h.lowest / 65535.0;
    result.brightest = h.highest / 65535.0;
    // fraction * pixels is at most the pixel count for a fraction in 0..1; a
    // library caller's value outside that range (or NaN) still converts safely.
    const double wanted = fraction * static_cast<double>(pixels);
    const std::int64_t target = wanted > 0 ? (wanted <= static_cast<double>(pixels)
                                                  ? static_cast<std::int64_t>(wanted)
                                                  : static_cast<std::int64_t>(pixels) + 1)
                                           : 0;
    std::int64_t total = 0;
    int k = 1000;
    for (;; --k) {
        total += h.bins[k];
        if (total >= target || k == 1) break;
    }
    result.level = k / 1000.0;
    return result;
}

}  // namespace

PercentileLevel percentile_level(std::span<const std::uint16_t> map, std::uint32_t width,
                                 std::uint32_t height, double fraction, unsigned threads) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0) return {};
    return walk(count(pixels, threads, [&](std::uint64_t i) { return map[i]; }), pixels, fraction);
}

PercentileLevel percentile_level(const PlanarImage& image, double fraction, unsigned threads) {
    const std::uint64_t pixels = image.pixel_count();
    if (pixels == 0) return {};
    const std::uint8_t *r = image.red.data(), *g = image.green.data(), *b = image.blue.data();
    const auto table = lightness_table();
    return walk(count(pixels, threads, [&](std::uint64_t i) { return lightness_value(table, r[i], g[i], b[i]); }),
                pixels, fraction);
}

std::string range_line(const PercentileLevel& level) {
    return format_message("Full luminosity range is %1.2e .. %1.2e\n", level.darkest, level.brightest);
}

}  // namespace gleamix
