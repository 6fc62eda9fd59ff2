#include <algorithm>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/stars.h"
#include "base/parallel.h"

namespace gleamix {

namespace {

// Whether any of the 16 values from `at` is at least `first`, which is above 0.
bool any_at_least(const std::uint16_t* at, std::uint16_t first) {
#if defined(__SSE2__)
    // v - (first - 1), saturated at 0, is 0 just where v < first.
    const __m128i below = _mm_set1_epi16(static_cast<short>(first - 1));
    const __m128i a = _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), below);
    const __m128i b = _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)), below);
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(a, b), _mm_setzero_si128())) != 0xffff;
#else
    bool any = false;
    for (int k = 0; k < 16; ++k) any |= at[k] >= first;
    return any;
#endif
}

// The first column from x on whose value is at least `first`, or width.  A
// dark sky's rows are passed over sixteen values at a time.
std::uint32_t next_selected(const std::uint16_t* row, std::uint32_t x, std::uint32_t width, std::uint16_t first) {
    if (first == 0) return x;
    for (; x + 16 <= width; x += 16)
        if (any_at_least(row + x, first)) break;
    for (; x < width; ++x)
        if (row[x] >= first) return x;
    return width;
}

// Calls run(x0, x1) for each run of values of at least `first` in the row,
// left to right.
template <class Run>
void row_runs(const std::uint16_t* row, std::uint32_t width, std::uint16_t first, Run&& run) {
    std::uint32_t x = 0;
    for (;;) {
        x = next_selected(row, x, width, first);
        if (x == width) return;
        const std::uint32_t x0 = x;
        while (x < width && row[x] >= first) ++x;
        run(x0, x);
    }
}

// Union by rank with path halving, over the runs of the whole picture: each
// band links only its own runs, and the joins across band edges come after.
// A row holds at most 32768 runs, so a picture's run indices fit 32 bits.
struct RunSets {
    std::vector<std::uint32_t> parent;
    std::vector<std::uint8_t> rank;

    std::uint32_t find(std::uint32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (rank[a] < rank[b]) std::swap(a, b);
        parent[b] = a;
        if (rank[a] == rank[b]) ++rank[a];
    }
};

// Joins the runs of one row, above[0 .. na), with those of the row below,
// below[0 .. nb), that touch them, diagonally included: [a, b) and [c, d)
// touch when c <= b and d >= a.  `ia` and `ib` are their first indices.
void join_rows(RunSets& sets, const StarRun* above, std::size_t na, std::uint32_t ia, const StarRun* below,
               std::size_t nb, std::uint32_t ib) {
    std::size_t i = 0, j = 0;
    while (i < na && j < nb) {
        if (above[i].x1 < below[j].x0) {
            ++i;
        } else if (below[j].x1 < above[i].x0) {
            ++j;
        } else {
            sets.join(ia + static_cast<std::uint32_t>(i), ib + static_cast<std::uint32_t>(j));
            // The run that ends first can touch nothing after the other.
            if (above[i].x1 < below[j].x1) ++i; else ++j;
        }
    }
}

struct Band {
    std::uint32_t row0 = 0, rows = 0;
    std::size_t first_run = 0, runs = 0;
};

// The runs of rows row0 .. row0 + rows - 1 into runs[first_run ..], each
// joined with those it touches in the row above within the band.
void label_band(const Band& band, std::span<const std::uint16_t> map, std::uint32_t width, std::uint16_t first,
                std::vector<StarRun>& runs, RunSets& sets) {
    std::size_t next = band.first_run, above = next, above_end = next;
    for (std::uint32_t y = band.row0; y < band.row0 + band.rows; ++y) {
        const std::size_t row_first = next;
        row_runs(map.data() + std::size_t{y} * width, width, first, [&](std::uint32_t x0, std::uint32_t x1) {
            runs[next] = {y, x0, x1};
            sets.parent[next] = static_cast<std::uint32_t>(next);
            sets.rank[next] = 0;
            ++next;
        });
        if (y > band.row0)
            join_rows(sets, &runs[above], above_end - above, static_cast<std::uint32_t>(above), &runs[row_first],
                      next - row_first, static_cast<std::uint32_t>(row_first));
        above = row_first;
        above_end = next;
    }
}

// The runs of the last row of a band: its tail, those with y == row.
std::size_t tail_start(const std::vector<StarRun>& runs, const Band& band, std::uint32_t row) {
    std::size_t i = band.first_run + band.runs;
    while (i > band.first_run && runs[i - 1].y == row) --i;
    return i;
}

// Numbers the stars as their first runs come in row-major order, then sorts
// the runs by star, stably, which keeps each star's in that order.
void sort_by_star(const std::vector<StarRun>& runs, RunSets& sets, StarGroups& groups) {
    const std::size_t total = runs.size();
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> star_of_root(total, none);
    // Each run's root goes in place of its parent, which leaves every later
    // find its answer, and then its star's number.
    std::vector<std::uint32_t>& star = sets.parent;
    std::size_t stars = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::uint32_t root = sets.find(static_cast<std::uint32_t>(i));
        if (star_of_root[root] == none) star_of_root[root] = static_cast<std::uint32_t>(stars++);
        star[i] = root;
    }
    for (std::size_t i = 0; i < total; ++i) star[i] = star_of_root[star[i]];
    star_of_root = {};

    groups.first.assign(stars + 1, 0);
    for (std::size_t i = 0; i < total; ++i) ++groups.first[star[i] + 1];
    std::partial_sum(groups.first.begin(), groups.first.end(), groups.first.begin());
    groups.runs.resize(total);
    std::vector<std::size_t> at(groups.first.begin(), groups.first.end() - 1);
    for (std::size_t i = 0; i < total; ++i) groups.runs[at[star[i]]++] = runs[i];
}

}  // namespace

StarGroups group_stars(std::span<const std::uint16_t> map, std::uint32_t width, std::uint32_t height,
                       std::uint32_t first_value, unsigned threads) {
    if (map.size() != std::uint64_t{width} * height)
        throw Error(format_message("Lightness map of %zu values for a picture of %u x %u pixels.\n", map.size(),
                                   width, height));
    StarGroups groups;
    if (first_value > 65535 || map.empty()) return groups;
    const auto first = static_cast<std::uint16_t>(first_value);

    // Several bands a thread, so that a band of many stars does not hold up
    // the rest.
    const auto band_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{std::max(threads, 1u)} * 4));
    std::vector<Band> bands(band_count);
    for (std::uint32_t b = 0; b < band_count; ++b) {
        const auto row0 = static_cast<std::uint32_t>(std::uint64_t{height} * b / band_count);
        const auto row1 = static_cast<std::uint32_t>(std::uint64_t{height} * (b + 1) / band_count);
        bands[b] = {row0, row1 - row0, 0, 0};
    }
    // Counted first, so that every array is taken once, at its size.
    parallel_for(threads, band_count, [&](std::size_t b, unsigned) {
        std::size_t n = 0;
        for (std::uint32_t y = bands[b].row0; y < bands[b].row0 + bands[b].rows; ++y)
            row_runs(map.data() + std::size_t{y} * width, width, first, [&](std::uint32_t, std::uint32_t) { ++n; });
        bands[b].runs = n;
    });
    std::size_t total = 0;
    for (Band& band : bands) {
        band.first_run = total;
        total += band.runs;
    }
    if (total == 0) return groups;

    std::vector<StarRun> runs(total);
    RunSets sets{std::vector<std::uint32_t>(total), std::vector<std::uint8_t>(total)};
    parallel_for(threads, band_count, [&](std::size_t b, unsigned) { label_band(bands[b], map, width, first, runs, sets); });
    for (std::uint32_t b = 1; b < band_count; ++b) {
        const Band& up = bands[b - 1];
        const Band& down = bands[b];
        const std::size_t tail = tail_start(runs, up, down.row0 - 1);
        std::size_t head_end = down.first_run;
        while (head_end < down.first_run + down.runs && runs[head_end].y == down.row0) ++head_end;
        join_rows(sets, &runs[tail], up.first_run + up.runs - tail, static_cast<std::uint32_t>(tail),
                  &runs[down.first_run], head_end - down.first_run, static_cast<std::uint32_t>(down.first_run));
    }
    sets.rank = {};
    sort_by_star(runs, sets, groups);
    return groups;
}

}  // namespace gleamix
