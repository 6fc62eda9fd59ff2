#include "flare/flare_plan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/entered_value.h"
#include "base/parallel.h"

namespace gleamix {

namespace {

// The brightest spike colour of a value's pixels is kept as a key that
// orders like the doubles themselves, so that every thread can raise it in
// one shared table; 0 is a value no pixel has, 1 one whose pixels all have a
// NaN peak, which std::fmax passes over.
std::uint64_t peak_key(double p) {
    if (p != p) return 1;
    const auto bits = std::bit_cast<std::uint64_t>(p);
    return bits >> 63 ? ~bits : bits | std::uint64_t{1} << 63;
}
double peak_of_key(std::uint64_t key) {
    if (key < 2) return -1.0;
    return std::fmax(-1.0, std::bit_cast<double>(key >> 63 ? key & ~(std::uint64_t{1} << 63) : ~key));
}

// Pixels are selected sixteen rows at a time: a small picture's stars are
// few and lie in few of its rows.
constexpr std::uint32_t chunk_rows = 16;

// Each chunk of rows' flares, and a deep picture's colours, in the order of
// their bits.
struct TakenFlares {
    std::vector<FlarePlan::Flare> flares;
    std::vector<Rgb> colours;
};
using ChunkFlares = std::vector<TakenFlares>;

// What the selection of a chunk of rows shares: each value's brightest spike
// colour peak, as a key every thread can raise, and whether a colour has a
// negative channel.
struct Selection {
    FlarePlan& plan;
    std::uint64_t* keys;  // indexed by value - first
    std::atomic<bool> negative_colour{false};

    void raise(std::uint32_t v, std::uint64_t key) {
        std::atomic_ref<std::uint64_t> at(keys[v - plan.first_value]);
        std::uint64_t now = at.load(std::memory_order_relaxed);
        while (now < key && !at.compare_exchange_weak(now, key, std::memory_order_relaxed)) {}
    }
    std::uint64_t key_of(const Rgb& c) {
        if (!(c.r >= 0 && c.g >= 0 && c.b >= 0)) negative_colour.store(true, std::memory_order_relaxed);
        return peak_key(std::fmax(c.r, std::fmax(c.g, c.b)));
    }
};

// An 8-bit picture's rows y0 .. y1 - 1.
void select_rows(Selection& sel, std::uint32_t y0, std::uint32_t y1, unsigned least, TakenFlares& taken) {
    const FlarePlan& plan = sel.plan;
    const PlanarImage& source = *plan.source;
    const std::uint32_t width = source.width, first = plan.first_value;
    const bool from_map = !plan.map.empty();
    std::uint32_t last_rgb = ~0u;
    std::uint64_t last_key = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        std::uint64_t* bits = sel.plan.selected.data() + y * plan.words_per_row;
        const std::size_t row = std::size_t{y} * width;
        const std::uint8_t *r = source.red.data() + row, *g = source.green.data() + row, *b = source.blue.data() + row;
        std::uint32_t x = 0;
        while (x < width) {
#if defined(__SSE2__)
            if (!from_map && least > 0 && x + 16 <= width) {
                const __m128i hi =
                    _mm_max_epu8(_mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
                const __m128i bound = _mm_set1_epi8(static_cast<char>(std::min(least, 255u)));
                if (least > 255 || _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(hi, bound), hi)) == 0) {
                    x += 16;
                    continue;
                }
            }
#endif
            const std::uint32_t v = plan.value_at(row + x);
            if (v >= first) {
                bits[x / 64] |= std::uint64_t{1} << (x % 64);
                taken.flares.push_back({r[x], g[x], b[x], static_cast<std::uint16_t>(v)});
                // The cores of stars are runs of one colour.
                const std::uint32_t rgb = std::uint32_t{r[x]} << 16 | std::uint32_t{g[x]} << 8 | b[x];
                if (rgb != last_rgb) {
                    last_key = sel.key_of(spike_colour(r[x], g[x], b[x]));
                    last_rgb = rgb;
                }
                sel.raise(v, last_key);
            }
            ++x;
        }
    }
}

// A 16-bit or float picture's rows y0 .. y1 - 1: T its sample type.
template <class T>
void select_deep_rows(Selection& sel, std::uint32_t y0, std::uint32_t y1, TakenFlares& taken) {
    const FlarePlan& plan = sel.plan;
    const PlanarImage& source = *plan.source;
    const std::uint32_t width = source.width, first = plan.first_value;
    const T *red = source.samples<T>(source.red).data(), *green = source.samples<T>(source.green).data(),
            *blue = source.samples<T>(source.blue).data();
    const double scale = source.float_scale;
    auto entered = [scale](T s) {
        if constexpr (std::is_same_v<T, float>)
            return entered_value(s, scale);
        else
            return entered_value(s);
    };
    // No 16-bit pixel whose largest component is below `least` reaches the
    // first value: its lightness is at most that of the grey of it.
    std::uint32_t least = 0;
    if constexpr (!std::is_same_v<T, float>)
        while (least < 65536 && lightness_of(least / 65535.0, least / 65535.0) < first) ++least;
    // No float pixel whose samples are all below `below` does either: its
    // lightness is at most its largest value e(s) = s / scale, which is then
    // below (first - 1) / 65535, and 65535 times that truncates below first.
    float below = -std::numeric_limits<float>::infinity();
    if (std::is_same_v<T, float> && first >= 1 && scale > 0 && scale < 0x1p1000)
        below = static_cast<float>(std::min((first - 1) / 65535.0 * scale * (1 - 0x1p-20), 0x1p127));
    const bool skip = plan.map.empty() && (std::is_same_v<T, float> ? below > 0 : least > 0);
    T last[3] = {};
    bool have_last = false;
    Rgb last_colour;
    std::uint64_t last_key = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        std::uint64_t* bits = sel.plan.selected.data() + y * plan.words_per_row;
        const std::size_t row = std::size_t{y} * width;
        const T *r = red + row, *g = green + row, *b = blue + row;
        for (std::uint32_t x = 0; x < width; ++x) {
#if defined(__SSE2__)
            // In a dark sky nearly every pixel, passed over eight or four at a time.
            if constexpr (std::is_same_v<T, float>) {
                if (skip && x + 4 <= width) {
                    const __m128 t = _mm_set1_ps(below);
                    const __m128 dark = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(r + x), t),
                                                              _mm_cmplt_ps(_mm_loadu_ps(g + x), t)),
                                                   _mm_cmplt_ps(_mm_loadu_ps(b + x), t));
                    if (_mm_movemask_ps(dark) == 0xf) {
                        x += 3;
                        continue;
                    }
                }
            } else {
                if (skip && x + 8 <= width) {
                    const __m128i under = _mm_set1_epi16(static_cast<short>(least - 1));
                    auto above = [&](const T* plane) {
                        return _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + x)), under);
                    };
                    const __m128i any = _mm_or_si128(_mm_or_si128(above(r), above(g)), above(b));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xffff) {
                        x += 7;
                        continue;
                    }
                }
            }
#endif
            std::uint32_t v;
            if (!plan.map.empty()) {
                v = plan.map[row + x];
            } else if constexpr (std::is_same_v<T, float>) {
                v = lightness_f32(r[x], g[x], b[x], scale);
            } else {
                if (std::max(std::max(r[x], g[x]), b[x]) < least) continue;
                v = lightness_u16(r[x], g[x], b[x]);
            }
            if (v < first) continue;
            bits[x / 64] |= std::uint64_t{1} << (x % 64);
            taken.flares.push_back({0, 0, 0, static_cast<std::uint16_t>(v)});
            if (!have_last || std::memcmp(&last[0], &r[x], sizeof(T)) || std::memcmp(&last[1], &g[x], sizeof(T)) ||
                std::memcmp(&last[2], &b[x], sizeof(T))) {
                last_colour = spike_colour_of(entered(r[x]), entered(g[x]), entered(b[x]));
                last_key = sel.key_of(last_colour);
                last[0] = r[x];
                last[1] = g[x];
                last[2] = b[x];
                have_last = true;
            }
            taken.colours.push_back(last_colour);
            sel.raise(v, last_key);
        }
    }
}

// Marks the pixels that flare, takes their colours and values into `taken`
// while their rows are in the cache, and returns the map values that occur
// among them.  Each value's peak is the brightest spike colour of its pixels,
// which bounds the length of all its flares' spikes.
std::vector<std::uint32_t> select_pixels(FlarePlan& plan, ChunkFlares& taken, unsigned threads) {
    const PlanarImage& source = *plan.source;
    const std::uint32_t height = source.height, first = plan.first_value;
    const std::size_t words = plan.words_per_row;
    const std::size_t row_chunks = (height + chunk_rows - 1) / chunk_rows;
    taken.resize(row_chunks);
    // No pixel whose largest component is below `least` can reach the first
    // value, whatever its smallest: in a dark sky nearly all of them, passed
    // over sixteen at a time.
    unsigned least = 256;
    for (unsigned hi = 0; hi < 256 && least == 256; ++hi)
        for (unsigned lo = 0; lo <= hi; ++lo)
            if (plan.lightness[hi * 256 + lo] >= first) least = hi;
    // Calloc'd: the pages of values no pixel has are never touched.
    std::unique_ptr<std::uint64_t[], decltype(&std::free)> keys(
        static_cast<std::uint64_t*>(std::calloc(65536 - first, sizeof(std::uint64_t))), &std::free);
    if (!keys) throw std::bad_alloc();
    Selection sel{plan, keys.get()};
    parallel_for(threads, row_chunks, [&](std::size_t chunk, unsigned) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(chunk * chunk_rows);
        const std::uint32_t y1 = std::min<std::uint32_t>(height, y0 + chunk_rows);
        std::fill(plan.selected.data() + y0 * words, plan.selected.data() + y1 * words, std::uint64_t{0});
        switch (plan.depth) {
            case Depth::u8: select_rows(sel, y0, y1, least, taken[chunk]); break;
            case Depth::u16: select_deep_rows<std::uint16_t>(sel, y0, y1, taken[chunk]); break;
            default: select_deep_rows<float>(sel, y0, y1, taken[chunk]); break;
        }
    });
    plan.negative_colour = sel.negative_colour;
    std::vector<std::uint32_t> seen, present;
    for (std::uint32_t m = first; m < 65536; ++m) {
        if (keys[m - first] != 0) seen.push_back(m - first);
    }
    plan.values.make(seen, threads);
    for (std::uint32_t i : seen) {
        const double p = peak_of_key(keys[i]);
        plan.values[i].peak = p;
        if (p >= 0) present.push_back(i + first);
    }
    return present;
}

void make_value_weights(const FlarePlan& plan, ValueFlares& v) {
    compute_weights(v.weights[0], v.intensity, v.length, v.peak, plan.pass_cap[0]);
    compute_weights(v.weights[1], v.intensity * secondary_share, v.length * secondary_share, v.peak, plan.pass_cap[1]);
}

// What planning the values shares among threads: the weights' budget, each
// pass's longest spike and whether a weight is negative.
struct ValuePlanning {
    std::atomic<std::size_t> budget;
    std::atomic<std::size_t> longest[2] = {0, 0};
    std::atomic<bool> negative{false};

    // A value's weights and reach, its length and intensity set; the
    // weights are kept while the budget lasts.
    void plan(const FlarePlan& plan, ValueFlares& v) {
        make_value_weights(plan, v);
        for (const PassWeights& w : v.weights)
            if (std::any_of(w.w.begin(), w.w.end(), [](double x) { return x < 0; })) negative = true;
        for (int pass = 0; pass < 2; ++pass) {
            std::size_t most = longest[pass].load(std::memory_order_relaxed);
            while (most < v.weights[pass].w.size() &&
                   !longest[pass].compare_exchange_weak(most, v.weights[pass].w.size(), std::memory_order_relaxed)) {}
        }
        const std::size_t samples = std::max(v.weights[0].w.size(), v.weights[1].w.size());
        v.reach = static_cast<std::int64_t>(sample_step * static_cast<double>(samples - 1)) + 3;
        const std::size_t size = v.weights[0].w.size() + v.weights[1].w.size();
        v.samples = static_cast<double>(size);
        std::size_t left = budget.load();
        while (left >= size && !budget.compare_exchange_weak(left, left - size)) {}
        v.cached = left >= size;
        if (!v.cached) {
            v.weights[0] = {};
            v.weights[1] = {};
        }
    }
    // Returns whether every value's weights are of one sign, none negative.
    bool finish(FlarePlan& plan) {
        for (int pass = 0; pass < 2; ++pass) plan.longest[pass] = longest[pass].load();
        return !negative;
    }
};

// Each present value's length, intensity, weights and reach, once.  Returns
// whether every value's weights are of one sign, none negative.
bool plan_values(FlarePlan& plan, const std::vector<std::uint32_t>& present, double level, const Settings& settings,
                 unsigned threads, std::size_t weight_budget) {
    // The brightest value present is the picture's brightest: a value above
    // the level is present.
    const double top = settings.relative && !present.empty() ? present.back() / 65535.0 : 1.0;
    ValuePlanning planning{weight_budget};
    parallel_for(threads, present.size(), [&](std::size_t k, unsigned) {
        ValueFlares& v = plan.values[present[k] - plan.first_value];
        const double f = (present[k] / 65535.0 - level) / (top - level);
        v.length = std::pow(f, length_exponent) * settings.length;
        v.intensity = std::pow(f, intensity_exponent) * settings.intensity;
        planning.plan(plan, v);
    });
    return planning.finish(plan);
}

// Where the light of every flare only adds, the order of its deposits
// changes no byte (exactness 9): the values whose weights the budget could
// not keep are drawn in rounds after the first, each round's weights within
// the budget, or one value's where that alone needs more.  Otherwise they
// stay in the first, and each flare makes its own.
// `present` are the values' indices into plan.values, less `first`.
void plan_rounds(FlarePlan& plan, const std::vector<std::uint32_t>& present, std::uint32_t first, bool adds_only,
                 std::size_t budget) {
    if (!adds_only || budget == 0) return;
    auto size_of = [](const ValueFlares& v) { return static_cast<std::size_t>(v.samples); };
    std::size_t largest = 0;
    for (std::uint32_t m : present) {
        const ValueFlares& v = plan.values[m - first];
        if (!v.cached) largest = std::max(largest, size_of(v));
    }
    const std::size_t room = std::max(budget, largest);
    std::size_t used = room;
    for (std::uint32_t m : present) {
        ValueFlares& v = plan.values[m - first];
        if (v.cached) {
            plan.kept_first.push_back(m - first);
            continue;
        }
        if (used + size_of(v) > room) {
            plan.rounds.emplace_back();
            used = 0;
        }
        plan.rounds.back().push_back(m - first);
        used += size_of(v);
        v.round = static_cast<std::uint32_t>(plan.rounds.size());
    }
}

// Each row's reach, and an estimate of the work landing in every row: a
// flare's samples spread evenly over the rows it reaches, in whole sixteenths
// so that the sums do not depend on the order of the additions, and capped so
// that they cannot overflow.
void plan_rows(FlarePlan& plan, unsigned threads) {
    const std::uint32_t width = plan.source->width, height = plan.source->height;
    std::vector<std::vector<std::int64_t>> cost_change(std::max(threads, 1u));
    parallel_for(threads, height, [&](std::size_t y, unsigned id) {
        std::vector<std::int64_t>& change = cost_change[id];
        if (change.empty()) change.assign(std::size_t{height} + 1, 0);
        std::int64_t reach = -1;
        const std::size_t begin = plan.word_rank[y * plan.words_per_row];
        const std::size_t end = y + 1 < height ? plan.word_rank[(y + 1) * plan.words_per_row] : plan.flares.size();
        for (std::size_t k = begin; k < end; ++k) {
            const ValueFlares& v = plan.values[plan.flares[k].value - plan.first_value];
            reach = std::max(reach, v.reach);
            const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(y) - v.reach);
            const std::int64_t hi = std::min<std::int64_t>(height, static_cast<std::int64_t>(y) + v.reach + 1);
            const double per_row = std::min(1e7, 16 * v.samples * plan.spikes / static_cast<double>(hi - lo));
            change[lo] += static_cast<std::int64_t>(per_row);
            change[hi] -= static_cast<std::int64_t>(per_row);
        }
        plan.row_reach[y] = reach;
    });
    std::int64_t running = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (const auto& change : cost_change)
            if (!change.empty()) running += change[y];
        // Every row costs something to load, store and scan.
        plan.row_cost[y] = static_cast<double>(running) + width * 0.16;
    }
}

// The flares' colours and values, which the selection gathered chunk by
// chunk, in the order of their bits, and the words' ranks among them.
void take_flares(FlarePlan& plan, ChunkFlares& taken, unsigned threads) {
    const std::uint32_t height = plan.source->height;
    const std::size_t per_row = plan.words_per_row;
    std::vector<std::size_t> chunk_start(taken.size() + 1, 0);
    for (std::size_t chunk = 0; chunk < taken.size(); ++chunk)
        chunk_start[chunk + 1] = chunk_start[chunk] + taken[chunk].flares.size();
    plan.word_rank.resize(plan.selected.size());
    plan.flares.resize(chunk_start.back());
    if (plan.depth != Depth::u8) plan.colours.resize(chunk_start.back());
    parallel_for(threads, taken.size(), [&](std::size_t chunk, unsigned) {
        const auto at = static_cast<std::ptrdiff_t>(chunk_start[chunk]);
        std::copy(taken[chunk].flares.begin(), taken[chunk].flares.end(), plan.flares.begin() + at);
        // An 8-bit picture's flares have no colours, and `colours` no storage.
        if (!taken[chunk].colours.empty())
            std::copy(taken[chunk].colours.begin(), taken[chunk].colours.end(), plan.colours.begin() + at);
        taken[chunk] = {};
        const std::size_t y0 = chunk * chunk_rows, y1 = std::min<std::size_t>(height, y0 + chunk_rows);
        std::size_t rank = chunk_start[chunk];
        for (std::size_t word = y0 * per_row; word < y1 * per_row; ++word) {
            plan.word_rank[word] = rank;
            rank += static_cast<std::size_t>(count_ones(plan.selected[word]));
        }
    });
}

// The most samples a spike of this step can draw from any start in the
// picture: past them its footprints have left it on one axis for good
// (exactness 8), and no later weight matters.  Its position on an axis moves
// by |d| a step, less than 2^-37 of rounding below 2^17; an axis whose step
// is too small to bound it gives no bound.
std::size_t steps_in_picture(Step step, const PlanarImage& source) {
    auto bound = [](double d, std::uint32_t size) {
        const double per_step = std::fabs(d) - 0x1p-30;
        if (!(per_step > 0x1p-20)) return std::numeric_limits<double>::infinity();
        return (size + footprint_reach) / per_step + 2;
    };
    const double most = std::fmin(bound(step.dx, source.width), bound(step.dy, source.height));
    return most < 0x1p52 ? static_cast<std::size_t>(most) : std::size_t{1} << 52;
}

// The spikes' steps, where they are listed, and the most samples a spike of
// each pass can draw in the picture.
void plan_steps(FlarePlan& plan, const FlareTuning& tuning) {
    if (plan.spikes <= tuning.listed_steps) plan.steps = spike_steps(plan.angle, plan.spikes);
    for (int pass = 0; pass < 2; ++pass) {
        plan.pass_cap[pass] = plan.cap;
        if (plan.steps.empty()) continue;
        std::size_t most = 0;
        for (std::uint32_t k = 0; k < plan.spikes; ++k)
            most = std::max(most, steps_in_picture(plan.steps[pass * std::size_t{plan.spikes} + k], *plan.source));
        plan.pass_cap[pass] = std::min(plan.cap, most);
    }
}

// A star mode's flares listed by the rows of their centres, each row's in
// their order; each row's reach and the work landing in it, as plan_rows
// estimates them.
void plan_star_rows(FlarePlan& plan) {
    const std::uint32_t width = plan.source->width, height = plan.source->height;
    plan.row_first.assign(std::size_t{height} + 1, 0);
    for (const StarFlare& f : plan.star_flares) ++plan.row_first[plan.star_row(f) + 1];
    for (std::uint32_t y = 0; y < height; ++y) plan.row_first[y + 1] += plan.row_first[y];
    plan.by_row.resize(plan.star_flares.size());
    std::vector<std::uint32_t> next(plan.row_first.begin(), plan.row_first.end() - 1);
    std::vector<std::int64_t> change(std::size_t{height} + 1, 0);
    for (std::size_t k = 0; k < plan.star_flares.size(); ++k) {
        const std::uint32_t y = plan.star_row(plan.star_flares[k]);
        plan.by_row[next[y]++] = static_cast<std::uint32_t>(k);
        const ValueFlares& v = plan.values[k];
        plan.row_reach[y] = std::max(plan.row_reach[y], v.reach);
        plan.star_reach = std::max(plan.star_reach, v.reach);
        const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(y) - v.reach);
        const std::int64_t hi = std::min<std::int64_t>(height, static_cast<std::int64_t>(y) + v.reach + 1);
        const double per_row = std::min(1e7, 16 * v.samples * plan.spikes / static_cast<double>(hi - lo));
        change[lo] += static_cast<std::int64_t>(per_row);
        change[hi] -= static_cast<std::int64_t>(per_row);
    }
    std::int64_t running = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        running += change[y];
        plan.row_cost[y] = static_cast<double>(running) + width * 0.16;
    }
}

}  // namespace

void ValueTable::make(std::vector<std::uint32_t> indices, unsigned threads) {
    made_ = std::move(indices);
    // Each entry's first write is a page fault more often than not: they are
    // shared out in small runs.
    constexpr std::size_t chunk = 256;
    parallel_for(threads, (made_.size() + chunk - 1) / chunk, [&](std::size_t k, unsigned) {
        const std::size_t end = std::min(made_.size(), (k + 1) * chunk);
        for (std::size_t i = k * chunk; i < end; ++i) ::new (slots_ + made_[i]) ValueFlares;
    });
}

void make_round_weights(FlarePlan& plan, std::span<const std::uint32_t> round, unsigned threads) {
    parallel_for(threads, round.size(), [&](std::size_t k, unsigned) {
        ValueFlares& v = plan.values[round[k]];
        make_value_weights(plan, v);
        v.cached = true;
    });
}

void drop_round_weights(FlarePlan& plan, std::span<const std::uint32_t> round) {
    for (std::uint32_t i : round) {
        ValueFlares& v = plan.values[i];
        v.weights[0] = {};
        v.weights[1] = {};
        v.cached = false;
    }
}

FlarePlan make_flare_plan(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                          const Settings& settings, unsigned threads, const FlareTuning& tuning) {
    const std::uint32_t first = first_value_above(level);
    if (settings.spikes <= 0 || first == 65536 || source.pixel_count() == 0) return {};
    const std::size_t words = (std::size_t{source.width} + 63) / 64;
    FlarePlan plan{
        .source = &source,
        .depth = source.depth,
        .map = map,
        .first_value = first,
        .spikes = static_cast<std::uint32_t>(settings.spikes),
        .angle = settings.angle,
        .cap = spike_sample_cap(source.width, source.height),
        .values = ValueTable(65536 - first),
        .words_per_row = words,
        .selected = decltype(FlarePlan::selected)(words * source.height),
        .flares = {},
        .colours = {},
        .word_rank = {},
        .row_reach = std::vector<std::int64_t>(source.height, -1),
        .row_cost = std::vector<double>(source.height),
        .steps = {},
    };
    plan_steps(plan, tuning);
    ChunkFlares taken;
    const std::vector<std::uint32_t> present = select_pixels(plan, taken, threads);
    const bool weights_add = plan_values(plan, present, level, settings, threads, tuning.weight_budget);
    // A float picture's rounds would need levels kept between them that its
    // samples cannot hold: its values' weights are all drawn in the first.
    if (plan.depth != Depth::f32)
        plan_rounds(plan, present, plan.first_value, weights_add && !plan.negative_colour, tuning.weight_budget);
    take_flares(plan, taken, threads);
    plan_rows(plan, threads);
    return plan;
}

FlarePlan make_star_flare_plan(const PlanarImage& source, std::span<const StarFlare> flares,
                               const Settings& settings, unsigned threads, const FlareTuning& tuning) {
    if (settings.spikes <= 0 || flares.empty() || source.pixel_count() == 0) return {};
    FlarePlan plan;
    plan.source = &source;
    plan.depth = source.depth;
    plan.first_value = 0;
    plan.spikes = static_cast<std::uint32_t>(settings.spikes);
    plan.angle = settings.angle;
    plan.cap = spike_sample_cap(source.width, source.height);
    plan.values = ValueTable(flares.size());
    plan.row_reach.assign(source.height, -1);
    plan.row_cost.assign(source.height, 0.0);
    plan.star_flares.assign(flares.begin(), flares.end());
    plan_steps(plan, tuning);
    std::vector<std::uint32_t> all(flares.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint32_t>(k);
    plan.values.make(all, threads);
    ValuePlanning planning{tuning.weight_budget};
    std::atomic<bool> negative_colour{false};
    parallel_for(threads, flares.size(), [&](std::size_t k, unsigned) {
        const StarFlare& f = flares[k];
        ValueFlares& v = plan.values[k];
        v.length = f.length;
        v.intensity = f.intensity;
        v.peak = std::fmax(-1.0, std::fmax(f.colour.r, std::fmax(f.colour.g, f.colour.b)));
        if (!(f.colour.r >= 0 && f.colour.g >= 0 && f.colour.b >= 0)) negative_colour = true;
        planning.plan(plan, v);
    });
    plan.negative_colour = negative_colour;
    const bool weights_add = planning.finish(plan);
    if (plan.depth != Depth::f32) plan_rounds(plan, all, 0, weights_add && !plan.negative_colour, tuning.weight_budget);
    plan_star_rows(plan);
    return plan;
}

}  // namespace gleamix
