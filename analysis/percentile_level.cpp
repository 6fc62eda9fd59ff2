#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/entered_value.h"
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

void add_to(Histogram& all, const Histogram& h) {
    for (int k = 0; k < 1001; ++k) all.bins[k] += h.bins[k];
    all.lowest = std::min(all.lowest, h.lowest);
    all.highest = std::max(all.highest, h.highest);
}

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
    for (const Histogram& h : parts) add_to(all, h);
    return all;
}

// A 16-bit or float picture's pixels begin .. end - 1 counted into `h`, each
// by its map value: its components' pairs are too many to count as pairs.
void count_deep(const PlanarImage& image, std::uint64_t begin, std::uint64_t end, Histogram& h) {
    const auto& bin_of = bin_of_value();
    std::array<std::array<std::uint32_t, 1001>, 4> bins{};
    unsigned lowest = h.lowest, highest = h.highest;
    constexpr std::uint64_t chunk = std::uint64_t{1} << 16;  // within a 32-bit count
    for (std::uint64_t from = begin; from < end; from += chunk) {
        deep_lightness(image, from, std::min(end, from + chunk), [&](std::uint64_t i, unsigned v) {
            ++bins[i % 4][bin_of[v]];
            lowest = v < lowest ? v : lowest;
            highest = v > highest ? v : highest;
        });
        for (int b = 0; b < 1001; ++b) {
            h.bins[b] += std::int64_t{bins[0][b]} + bins[1][b] + bins[2][b] + bins[3][b];
            bins[0][b] = bins[1][b] = bins[2][b] = bins[3][b] = 0;
        }
    }
    h.lowest = lowest;
    h.highest = highest;
}

Histogram count_deep(const PlanarImage& image, unsigned threads) {
    const std::uint64_t pixels = image.pixel_count();
    constexpr std::uint64_t chunk = std::uint64_t{1} << 16;
    std::vector<Histogram> parts(std::max(threads, 1u));
    parallel_for(threads, (pixels + chunk - 1) / chunk, [&](std::size_t k, unsigned id) {
        count_deep(image, k * chunk, std::min(pixels, (k + 1) * chunk), parts[id]);
    });
    Histogram all;
    for (const Histogram& h : parts) add_to(all, h);
    return all;
}

// The picture's own count: every pixel's largest and smallest component,
// which are all its lightness depends on, counted as a pair in a table of
// every pair, and only the pairs that occur turned into values and bins at
// the end.  A pixel then costs a maximum, a minimum and one increment,
// worked out sixty-four at a time, instead of two dependent table lookups.
// Four tables, as above.  The pair (max, min) is entry max * (max + 1) / 2 +
// min, min being at most max.
constexpr std::size_t pair_entries = 256 * 257 / 2;

// Every thread's four tables, in one mapping from the system: their pages
// come cleared, only those of the pairs that occur are ever written, and they
// go back to the system when released instead of staying with the heap, all
// at once: each unmapping makes every core the process runs on flush its
// TLB, and one per thread took a millisecond or two on 15 cores.
//
// Mapped when a thread first counts: a count that a reader passes no rows
// to (every reader but uncompressed TGA's) holds none of it while the
// picture is read and drawn.
class PairTables {
public:
    static constexpr std::size_t bytes = 4 * pair_entries * sizeof(std::uint32_t);  // a thread's
    static constexpr std::size_t stride = (bytes + 4095) / 4096 * 4096;
    explicit PairTables(std::size_t threads) : size_(threads * stride) {}
    PairTables(const PairTables&) = delete;
    PairTables& operator=(const PairTables&) = delete;
    ~PairTables() { release(); }
    std::uint32_t* of(std::size_t thread) {
        std::call_once(mapped_, [this] {
            void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            tables_ = static_cast<std::uint32_t*>(m);
        });
        return tables_ + thread * (stride / sizeof(std::uint32_t));
    }
    void release() noexcept {
        if (tables_) ::munmap(tables_, size_);
        tables_ = nullptr;
    }

private:
    std::size_t size_;
    std::once_flag mapped_;
    std::uint32_t* tables_ = nullptr;
};

struct alignas(64) PairCounts {  // a cache line of its own for each thread's
    std::uint32_t* n = nullptr;      // its tables, once it has counted
    std::uint64_t pending = 0;  // pixels counted since the last fold
};

// Adds the pairs of entries first .. end - 1 that `tables` counted to `h`,
// and clears them.
void fold(std::span<PairCounts> tables, std::size_t first, std::size_t end, Histogram& h) {
    const auto& bin_of = bin_of_value();
    const auto table = lightness_table();
    std::size_t hi = 0;
    while ((hi + 1) * (hi + 2) / 2 <= first) ++hi;
    for (std::size_t e = first; e < end; ++e) {
        if (e == (hi + 1) * (hi + 2) / 2) ++hi;
        std::uint64_t c = 0;
        for (PairCounts& t : tables) {
            if (!t.n) continue;
            std::uint32_t* n = t.n;
            const std::uint64_t here =
                std::uint64_t{n[e]} + n[e + pair_entries] + n[e + 2 * pair_entries] + n[e + 3 * pair_entries];
            // Only where something was counted: a page never written stays unmapped.
            if (here) n[e] = n[e + pair_entries] = n[e + 2 * pair_entries] = n[e + 3 * pair_entries] = 0;
            c += here;
        }
        if (c == 0) continue;
        const unsigned v = table[hi * 256 + (e - hi * (hi + 1) / 2)];
        h.bins[bin_of[v]] += static_cast<std::int64_t>(c);
        h.lowest = std::min(h.lowest, v);
        h.highest = std::max(h.highest, v);
    }
}

// Each thread's tables and histogram.
struct PairCount {
    std::vector<Histogram> parts;
    std::vector<PairCounts> counts;
    PairTables tables;
    std::uint64_t limit;

    PairCount(unsigned threads, std::uint64_t fold_after)
        : parts(std::max(threads, 1u)), counts(parts.size()), tables(parts.size()), limit(fold_after) {}

    // Not held through the flare pass: a thread's tables are half a megabyte.
    void release() noexcept {
        tables.release();
        for (PairCounts& c : counts) c.n = nullptr;
    }

    // Pixels begin .. end - 1, on thread `id`.
    void count(const PlanarImage& image, std::uint64_t begin, std::uint64_t end, unsigned id) {
        PairCounts& pc = counts[id];
        if (!pc.n) pc.n = tables.of(id);
        const std::uint8_t *r = image.red.data(), *g = image.green.data(), *b = image.blue.data();
        std::uint32_t* n = pc.n;
        constexpr std::size_t block = 64;
        std::uint16_t pair[block];
        std::uint64_t pending = pc.pending;
        for (std::uint64_t i = begin; i < end;) {
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - i));
            // Before any 32-bit count could overflow.
            if (pending + m > limit) {
                fold(std::span(&pc, 1), 0, pair_entries, parts[id]);
                pending = 0;
            }
            for (std::size_t j = 0; j < m; ++j) {
                const std::uint16_t hi = std::max(std::max(r[i + j], g[i + j]), b[i + j]);
                const std::uint16_t lo = std::min(std::min(r[i + j], g[i + j]), b[i + j]);
                pair[j] = static_cast<std::uint16_t>(((hi * (hi + 1)) >> 1) + lo);
            }
            std::size_t j = 0;
            for (; j + 4 <= m; j += 4) {
                ++n[pair[j]];
                ++n[pair_entries + pair[j + 1]];
                ++n[2 * pair_entries + pair[j + 2]];
                ++n[3 * pair_entries + pair[j + 3]];
            }
            for (; j < m; ++j) ++n[pair[j]];
            pending += m;
            i += m;
        }
        pc.pending = pending;
    }

    // Every thread's tables at once, a run of entries at a time.
    Histogram finish(unsigned threads) {
        // Runs small enough to be shared evenly among a dozen or more threads.
        constexpr std::size_t run = 512;
        // One histogram for each thread that folds, which may be more than
        // counted: threads sharing one would lose each other's counts.
        std::vector<Histogram> folded(std::max(threads, 1u));
        parallel_for(threads, (pair_entries + run - 1) / run, [&](std::size_t k, unsigned id) {
            fold(counts, k * run, std::min(pair_entries, (k + 1) * run), folded[id]);
        });
        Histogram all;
        for (const auto* list : {&parts, &folded}) {
            for (const Histogram& h : *list) add_to(all, h);
        }
        return all;
    }
};

Histogram count_pairs(const PlanarImage& image, unsigned threads, std::uint64_t fold_after) {
    const std::uint64_t pixels = image.pixel_count();
    constexpr std::uint64_t chunk = std::uint64_t{1} << 16;
    PairCount count(threads, fold_after);
    parallel_for(threads, (pixels + chunk - 1) / chunk, [&](std::size_t k, unsigned id) {
        count.count(image, k * chunk, std::min(pixels, (k + 1) * chunk), id);
    });
    return count.finish(threads);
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

PercentileLevel percentile_level(const PlanarImage& image, double fraction, unsigned threads,
                                 std::uint64_t fold_after) {
    const std::uint64_t pixels = image.pixel_count();
    if (pixels == 0) return {};
    if (image.depth != Depth::u8) return walk(count_deep(image, threads), pixels, fraction);
    return walk(count_pairs(image, threads, std::min(fold_after, most_pixels_unfolded)), pixels, fraction);
}

struct PercentileCount::State {
    explicit State(unsigned threads) : count(threads, most_pixels_unfolded) {}
    ~State() {
        if (releasing.joinable()) releasing.join();
    }
    PairCount count;
    // A 16-bit or float picture's count, each reader thread's own.
    std::vector<Histogram> deep = std::vector<Histogram>(count.parts.size());
    std::atomic<std::uint64_t> pixels{0};
    std::optional<Histogram> counted;  // once the tables are folded
    std::thread releasing;             // gives the tables back
};

PercentileCount::PercentileCount(unsigned threads) : state_(std::make_unique<State>(threads)) {}

std::size_t PercentileCount::table_bytes(unsigned threads) { return std::max(threads, 1u) * PairTables::stride; }
PercentileCount::~PercentileCount() = default;

void PercentileCount::rows(const PlanarImage& image, std::uint32_t first, std::uint32_t count, unsigned thread) {
    // A reader on more threads than this count was made for leaves the
    // rows of the others uncounted, and the picture is counted whole.
    if (thread >= state_->count.counts.size()) return;
    const std::uint64_t begin = std::uint64_t{first} * image.width, end = begin + std::uint64_t{count} * image.width;
    if (image.depth != Depth::u8)
        count_deep(image, begin, end, state_->deep[thread]);
    else
        state_->count.count(image, begin, end, thread);
    state_->pixels.fetch_add(end - begin, std::memory_order_relaxed);
}

PercentileLevel PercentileCount::level(const PlanarImage& image, double fraction, unsigned threads) {
    const std::uint64_t pixels = image.pixel_count();
    if (pixels == 0) return {};
    if (state_->pixels.load() != pixels) return percentile_level(image, fraction, threads);
    if (!state_->counted && image.depth != Depth::u8) {
        Histogram all;
        for (const Histogram& h : state_->deep) add_to(all, h);
        state_->counted = all;
    }
    if (!state_->counted) {
        state_->counted = state_->count.finish(threads);
        // On a thread of its own, while the flares are planned: giving back
        // the pages of every thread's tables took a millisecond or two.
        try {
            if (!detail::may_start_thread())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            state_->releasing = std::thread([count = &state_->count] { count->release(); });
        } catch (const std::system_error&) {
            state_->count.release();
        }
    }
    return walk(*state_->counted, pixels, fraction);
}

std::uint32_t first_value_above(double level) {
    std::uint32_t v = 0;
    while (v < 65536 && !(v / 65535.0 > level)) ++v;
    return v;
}

std::string range_line(const PercentileLevel& level) {
    return format_message("Full luminosity range is %1.2e .. %1.2e\n", level.darkest, level.brightest);
}

}  // namespace gleamix
