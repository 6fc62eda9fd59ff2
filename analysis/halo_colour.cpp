#include <algorithm>
#include <array>
#include <cstdint>

#include "analysis/stars.h"

namespace gleamix {

namespace {

// The distance of the ring from the star, in rows and in columns.
constexpr std::int64_t reach = 2;
constexpr std::size_t window = 2 * reach + 1;

// The runs of the star's rows y - reach .. y + reach, each widened by
// `reach` on both sides, merged into the stretches of row y that lie within
// the reach of the star, left to right.  Every row's runs are sorted and
// apart, so the merge takes the leftmost of the rows' next runs each time.
class RowReach {
public:
    // rows[k]: the runs of star row y - reach + k, empty where it has none.
    explicit RowReach(const std::array<std::span<const StarRun>, window>& rows) : rows_(rows) {}

    // The next stretch [x0, x1) in columns that may lie outside the
    // picture; false once there is none.
    bool next(std::int64_t& x0, std::int64_t& x1) {
        bool any = false;
        for (;;) {
            std::size_t best = window;
            for (std::size_t k = 0; k < window; ++k) {
                if (at_[k] < rows_[k].size() &&
                    (best == window || rows_[k][at_[k]].x0 < rows_[best][at_[best]].x0))
                    best = k;
            }
            if (best == window) return any;
            const StarRun& run = rows_[best][at_[best]];
            const std::int64_t a = std::int64_t{run.x0} - reach, b = std::int64_t{run.x1} + reach;
            if (any && a > x1) return true;  // the next run begins a stretch of its own
            if (!any) {
                x0 = a;
                x1 = b;
                any = true;
            } else {
                x1 = std::max(x1, b);
            }
            ++at_[best];
        }
    }

private:
    std::array<std::span<const StarRun>, window> rows_;
    std::array<std::size_t, window> at_{};
};

}  // namespace

bool halo_colour(std::span<const StarRun> star, const SampleValues& samples, std::span<const std::uint16_t> map,
                 std::uint32_t width, std::uint32_t height, std::uint32_t first_value, Rgb& mean) {
    if (star.empty()) return false;
    // A star's rows are one block, top to bottom, as its pixels are
    // connected; they are taken in turn as the window slides down.
    std::size_t next_run = 0;
    auto take_row = [&](std::int64_t y) -> std::span<const StarRun> {
        const std::size_t begin = next_run;
        while (next_run < star.size() && star[next_run].y == y) ++next_run;
        return star.subspan(begin, next_run - begin);
    };
    const std::int64_t top = star.front().y, bottom = star.back().y;
    const std::int64_t first_row = std::max<std::int64_t>(0, top - reach);
    const std::int64_t last_row = std::min<std::int64_t>(std::int64_t{height} - 1, bottom + reach);
    std::array<std::span<const StarRun>, window> rows;
    for (std::size_t k = 0; k + 1 < window; ++k) rows[k + 1] = take_row(first_row - reach + static_cast<std::int64_t>(k));

    double weight = 0;
    Rgb sum;
    for (std::int64_t y = first_row; y <= last_row; ++y) {
        std::rotate(rows.begin(), rows.begin() + 1, rows.end());
        rows[window - 1] = take_row(y + reach);
        RowReach near(rows);
        std::int64_t a = 0, b = 0;
        while (near.next(a, b)) {
            const std::size_t row = static_cast<std::size_t>(y) * width;
            const std::int64_t end = std::min<std::int64_t>(b, width);
            for (std::int64_t x = std::max<std::int64_t>(a, 0); x < end; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(x);
                if (map[i] >= first_value) continue;
                const double l = map[i] / 65535.0;
                const Rgb c = samples.at(i);
                weight = weight + l;
                sum.r = sum.r + l * c.r;
                sum.g = sum.g + l * c.g;
                sum.b = sum.b + l * c.b;
            }
        }
    }
    if (!(weight > 0)) return false;
    mean = {sum.r / weight, sum.g / weight, sum.b / weight};
    return true;
}

}  // namespace gleamix
