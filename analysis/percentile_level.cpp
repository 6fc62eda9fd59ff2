#include <array>

#include "analysis/analysis.h"

namespace gleamix {

PercentileLevel percentile_level(std::span<const std::uint16_t> map, std::uint32_t width,
                                 std::uint32_t height, double fraction) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    PercentileLevel result;
    if (pixels == 0) return result;

    // A map value counts in its bin; the smallest and largest values are the
    // range.  Counting per value first keeps the pass to one increment.
    std::vector<std::uint64_t> per_value(65536);
    for (std::uint64_t i = 0; i < pixels; ++i) ++per_value[map[i]];

    std::array<std::int64_t, 1001> bins{};
    int lowest = -1, highest = -1;
    for (int x = 0; x < 65536; ++x) {
        if (!per_value[x]) continue;
        if (lowest < 0) lowest = x;
        highest = x;
        double v = x / 65535.0;
        bins[static_cast<int>(v * 1000.999)] += static_cast<std::int64_t>(per_value[x]);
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
