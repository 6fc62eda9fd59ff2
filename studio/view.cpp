/*
 * Scales a region down to RGBA bytes by averaging boxes of samples. make_view picks the sample
 * type and the function that lowers a sample to 8 bits, make_view_of shares the view's rows among
 * threads, and make_rows fills a band of them. The bands write separate parts of one output and
 * only read the picture, so they need no lock.
 */
#include "view.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/parallel.h"
#include "image/sample_level.h"

namespace gleamix::studio {

namespace {

// The first picture column or row of view column or row `i`, counted from
// the region's start.
std::uint32_t box_start(std::uint64_t i, std::uint32_t region, std::uint32_t view) {
    // The 64-bit i keeps the product from overflowing. At i == view the result is region, so the
    // last box ends at the region's edge.
    return static_cast<std::uint32_t>(i * region / view);
}

template <class T, class Level>
void make_rows(const PlanarImage& picture, const ViewRegion& r, const Level& level, std::uint32_t from,
               std::uint32_t to, std::uint8_t* out) {
    const std::array<const T*, 3> planes{picture.samples<T>(picture.red).data(),
                                         picture.samples<T>(picture.green).data(),
                                         picture.samples<T>(picture.blue).data()};
    const std::size_t stride = picture.width;
    // At equal sizes each box is a single pixel, so the samples are lowered and stored without any
    // sums.
    if (r.view_width == r.width && r.view_height == r.height) {
        for (std::uint32_t j = from; j < to; ++j) {
            const std::size_t row = (std::size_t{r.top} + j) * stride + r.left;
            std::uint8_t* o = out + std::size_t{j} * r.view_width * 4;
            for (std::uint32_t i = 0; i < r.width; ++i, o += 4) {
                for (std::size_t c = 0; c < 3; ++c) o[c] = level(planes[c][row + i]);
                o[3] = 255;
            }
        }
        return;
    }
    // Each column's sum over the box's rows, then each box's over its columns:
    // a column holds at most 65535 rows of 255.
    std::vector<std::uint32_t> sums(std::size_t{r.width} * 3);
    for (std::uint32_t j = from; j < to; ++j) {
        const std::uint32_t y0 = r.top + box_start(j, r.height, r.view_height);
        const std::uint32_t y1 = r.top + box_start(j + 1, r.height, r.view_height);
        // The sums belong to one view row; left uncleared, they would carry the rows above into
        // this one.
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::size_t row = std::size_t{y} * stride + r.left;
            for (std::size_t c = 0; c < 3; ++c) {
                const T* in = planes[c] + row;
                std::uint32_t* s = sums.data() + std::size_t{c} * r.width;
                // Samples are lowered before they are summed, so the mean is of 8-bit levels: at
                // scale 1, floats 0.001 and 0.002 become 0 and 1 and average to 1, where their own
                // mean would give 0.
                for (std::uint32_t x = 0; x < r.width; ++x) s[x] += level(in[x]);
            }
        }
        std::uint8_t* o = out + std::size_t{j} * r.view_width * 4;
        for (std::uint32_t i = 0; i < r.view_width; ++i, o += 4) {
            const std::uint32_t x0 = box_start(i, r.width, r.view_width);
            const std::uint32_t x1 = box_start(i + 1, r.width, r.view_width);
            // Never zero while the view is no larger than the region, since each box then has at
            // least one column and one row.
            const std::uint64_t n = std::uint64_t{x1 - x0} * (y1 - y0);
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint32_t* s = sums.data() + std::size_t{c} * r.width;
                std::uint64_t total = 0;
                for (std::uint32_t x = x0; x < x1; ++x) total += s[x];
                // Half the count is added first, so a total of 7 over 2 pixels gives (7 + 1) / 2 =
                // 4.
                o[c] = static_cast<std::uint8_t>((total + n / 2) / n);
            }
            o[3] = 255;
        }
    }
}

template <class T, class Level>
std::vector<std::uint8_t> make_view_of(const PlanarImage& picture, const ViewRegion& r, const Level& level,
                                       unsigned threads) {
    std::vector<std::uint8_t> out(std::size_t{r.view_width} * r.view_height * 4);
    constexpr std::uint32_t rows_a_step = 8;
    // Rounded up so that a short last step is kept: 61 rows make (61 + 7) / 8 = 8 steps, the last
    // holding rows 56 to 60.
    const std::size_t steps = (r.view_height + rows_a_step - 1) / rows_a_step;
    parallel_for(threads, steps, [&](std::size_t step, unsigned) {
        const auto from = static_cast<std::uint32_t>(step * rows_a_step);
        // out is passed whole, as make_rows finds its place from the view row's number.
        make_rows<T>(picture, r, level, from, std::min(from + rows_a_step, r.view_height), out.data());
    });
    return out;
}

}  // namespace

std::vector<std::uint8_t> make_view(const PlanarImage& picture, const ViewRegion& region, unsigned threads) {
    switch (picture.depth) {
        case Depth::u8:
            return make_view_of<std::uint8_t>(picture, region, [](std::uint8_t v) { return v; }, threads);
        case Depth::u16:
            return make_view_of<std::uint16_t>(
                picture, region, [](std::uint16_t v) { return level_of_sample(v, 65535); }, threads);
        case Depth::f32: {
            const double scale = picture.float_scale;
            // As convert_depth lowers them, so that a view of the region's
            // size is the PNG's pixels: clamped to 0..1, NaN as 0.
            return make_view_of<float>(
                picture, region,
                [scale](float v) {
                    // Both comparisons are false or true in the right way for odd values: NaN
                    // fails c > 0 and gives 0, and infinity fails c < 1 and gives 1.
                    const double c = v / scale;
                    return static_cast<std::uint8_t>(std::round((c > 0 ? (c < 1 ? c : 1) : 0) * 255.0));
                },
                threads);
        }
    }
    // Reached only if depth holds none of the values above; the view is then empty.
    return {};
}

}  // namespace gleamix::studio
