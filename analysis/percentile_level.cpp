#include <array>

#include "analysis/analysis.h"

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

}  // namespace

PercentileLevel percentile_level(std::span<const std::uint16_t> map, std::uint32_t width,
                                 std::uint32_t height, double fraction) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    PercentileLevel result;
    if (pixels == 0) return result;

    // One pass: each value counts in its bin; the smallest and the largest
    // value give the range.
    const auto& bin_of = bin_of_value();
    std::array<std::int64_t, 1001> bins{};
    unsigned lowest = map[0], highest = map[0];
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const unsigned v = map[i];
        ++bins[bin_of[v]];
        lowest = v < lowest ? v : lowest;
        highest = v > highest ? v : highest;
    }
    result.darkest = lowest / 65535.0;
    result.brightest = highest / 65535.0;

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
        total += bins[k];
        if (total >= target || k == 1) break;
    }
    result.level = k / 1000.0;
    return result;
}

std::string range_line(const PercentileLevel& level) {
    return format_message("Full luminosity range is %1.2e .. %1.2e\n", level.darkest, level.brightest);
}

}  // namespace gleamix
