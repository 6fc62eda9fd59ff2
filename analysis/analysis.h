// Brightness analysis: which pixels count as bright.
//
// The lightness map holds one value per pixel, indexed like the image planes:
// the pixel's HSL lightness L as trunc(65535 * L), 0 for black, 65535 for
// white.  The percentile level is k / 1000 for the histogram bin k (1..1000)
// at which the pixels gathered from the bright end reach the wanted fraction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

namespace gleamix {

using LightnessMap = std::vector<std::uint16_t, UninitialisedAllocator<std::uint16_t>>;

// Throws Error "Could not allocate N bytes for image.\n" when the map's
// 2 * width * height bytes cannot be had.  `threads` changes only the speed.
LightnessMap make_lightness_map(const PlanarImage& image, unsigned threads = 1);

// The map value of a pixel: what rgb_to_hsl's lightness gives for it.  It
// depends only on the largest and the smallest component: the table holds it
// at max * 256 + min.
std::span<const std::uint16_t, 65536> lightness_table();
inline std::uint16_t lightness_value(std::span<const std::uint16_t, 65536> table, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b) {
    const unsigned hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const unsigned lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    return table[hi * 256 + lo];
}
inline std::uint16_t lightness_value(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return lightness_value(lightness_table(), r, g, b);
}

struct PercentileLevel {
    double level = 1.0;     // k / 1000, from 0.001 to 1.000
    double darkest = 0.0;   // smallest lightness in the picture, 0..1
    double brightest = 0.0; // largest lightness in the picture, 0..1
};

// `fraction` is the share of all pixels that count as bright, 0..1.  An empty
// picture has level 1 and a range of 0 .. 0.  `threads` changes only the speed.
PercentileLevel percentile_level(std::span<const std::uint16_t> map, std::uint32_t width,
                                 std::uint32_t height, double fraction, unsigned threads = 1);

// The same for the map make_lightness_map would give, without holding it.
// A thread counts pixels in 32-bit tables, folded into its histogram before
// any count could overflow: every `fold_after` pixels (the tests fold a
// small picture often).
inline constexpr std::uint64_t most_pixels_unfolded = UINT32_MAX;
PercentileLevel percentile_level(const PlanarImage& image, double fraction, unsigned threads = 1,
                                 std::uint64_t fold_after = most_pixels_unfolded);

// The same count made while the picture is read, on the reader's threads,
// each row as it is placed: given to read_image, it leaves the threshold
// nothing to read again.  A picture whose reader did not pass on every row
// is counted whole by level(), which may be asked for any number of
// fractions once the picture is read.  `threads` is the reader's.
class PercentileCount final : public RowsRead {
public:
    explicit PercentileCount(unsigned threads);
    ~PercentileCount();
    void rows(const PlanarImage& image, std::uint32_t first, std::uint32_t count, unsigned thread) override;
    PercentileLevel level(const PlanarImage& image, double fraction, unsigned threads);
    // The tables a count on `threads` threads maps while it counts, and the
    // count of a whole picture takes besides: given back once its level is
    // known, the first on a thread of its own.
    static std::size_t table_bytes(unsigned threads);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The least map value v that lies above the level, v / 65535.0 > level:
// the pixels of that value and every greater one flare.  65536 when none
// does (a level of 1, or NaN).
std::uint32_t first_value_above(double level);

// "Full luminosity range is %1.2e .. %1.2e\n"
std::string range_line(const PercentileLevel& level);

}  // namespace gleamix
