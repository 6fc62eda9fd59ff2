// What a flare pass draws, apart from how it is run: which pixels flare, what
// every flare of one lightness value shares, how far flares reach and where
// the work lies.  Internal to the flare library.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/bits.h"
#include "analysis/stars.h"
#include "base/cpu.h"
#include "flare/deposit_light.h"
#include "flare/trace_spike.h"

namespace gleamix {

// The pass's tuning, for the tests, which run the pass at its extremes:
// none of it changes a byte of the output.
struct FlareTuning {
    // Weights, in doubles, kept per lightness value for every flare to share;
    // past this budget a flare computes its own.
    std::size_t weight_budget = std::size_t{1} << 20;
    // Bands are at least this many rows where the work allows, so that a
    // flare is traced for few bands, and at most max_band_rows, or as many as
    // keep every thread's canvas within canvas_bytes / threads when it is 0.
    std::uint32_t min_band_rows = 24;
    std::uint32_t max_band_rows = 0;
    std::size_t canvas_bytes = std::size_t{16} << 20;
    // Spikes' kept adds (SpikeMemo), shared out among the threads: each
    // keeps as many sets per pass as fit in memo_bytes / threads, at most
    // KeptAdds::most_slots, none when not even one fits.  On many
    // threads a set or two catch most of what more would.
    std::size_t memo_bytes = std::size_t{8} << 20;
    // Spikes' kept quick weights (SpikeWeights), for flares of every colour,
    // within this budget, which all the threads share.
    std::size_t weight_memo_bytes = std::size_t{8} << 20;
    // Spike directions are listed once per run up to this many spikes per pass.
    std::uint32_t listed_steps = 1u << 16;
    Kernel kernel = fastest_kernel;
    bool quick_exp = true;
    // The SSE2 kernel's tracer compiled for AVX2, where the processor has
    // it: the same arithmetic in fewer instructions.
#if defined(__x86_64__)
    bool avx2_tracer = has_avx2();
#else
    bool avx2_tracer = false;
#endif
};

// What every flare of one lightness map value shares.
struct ValueFlares {
    double length = 0;
    double intensity = 0;
    double peak = -1;        // largest spike colour peak among its pixels; < 0: no pixel
    std::int64_t reach = 0;  // rows a flare can reach above and below its own
    double samples = 0;      // samples of both passes, for the cost estimate
    PassWeights weights[2];  // main and secondary pass, when cached
    bool cached = false;
    // The round whose flares these are (FlarePlan::rounds); 0 for the
    // values whose weights are kept from the plan on, or made by each flare.
    std::uint32_t round = 0;
};

// The ValueFlares of every map value from the plan's first on, made only
// for the values that some flaring pixel has: no other entry is ever looked
// at, and a whole table of them, megabytes of page faults, cost a small
// picture's run more than selecting its pixels.
class ValueTable {
public:
    ValueTable() = default;
    explicit ValueTable(std::size_t size)
        : slots_(size ? static_cast<ValueFlares*>(std::calloc(size, sizeof(ValueFlares))) : nullptr) {
        if (size && !slots_) throw std::bad_alloc();
    }
    ValueTable(ValueTable&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), made_(std::move(other.made_)) {}
    ValueTable& operator=(ValueTable&& other) noexcept {
        if (this != &other) {
            release();
            slots_ = std::exchange(other.slots_, nullptr);
            made_ = std::move(other.made_);
        }
        return *this;
    }
    ~ValueTable() { release(); }

    // Makes the entries `indices`, each once, by up to `threads` threads.
    void make(std::vector<std::uint32_t> indices, unsigned threads);
    ValueFlares& operator[](std::size_t i) { return slots_[i]; }
    const ValueFlares& operator[](std::size_t i) const { return slots_[i]; }

private:
    void release() noexcept {
        for (std::uint32_t i : made_) slots_[i].~ValueFlares();
        made_.clear();
        std::free(slots_);
        slots_ = nullptr;
    }
    ValueFlares* slots_ = nullptr;
    std::vector<std::uint32_t> made_;
};

struct FlarePlan {
    const PlanarImage* source = nullptr;
    Depth depth = Depth::u8;             // the source's
    std::span<const std::uint16_t> map;  // empty: the values come from the source
    std::uint32_t first_value = 65536;   // smallest map value that flares
    std::uint32_t spikes = 0;
    double angle = 0;
    std::size_t cap = 0;                  // spike_sample_cap of the picture
    std::size_t pass_cap[2] = {};         // the most samples a spike of each pass can draw in the picture
    ValueTable values;                    // indexed by map value - first_value
    std::size_t words_per_row = 0;
    // One bit per pixel with a flare; the selection clears each row before
    // it marks it, sharing out the first touch of its pages.
    std::vector<std::uint64_t, UninitialisedAllocator<std::uint64_t>> selected;
    // The flaring pixels' colours and values in the order of their bits,
    // taken before the pass, which may then write its output over the
    // source; word_rank[w] is the number of bits before word w.
    struct Flare {
        std::uint8_t red, green, blue;
        std::uint16_t value;
    };
    // Both left unset until the threads fill them, which shares out the
    // first touch of their pages as well.  A deep picture's flares have no
    // bytes (their red, green and blue are 0): their spike colours are in
    // `colours`, in the same order.
    std::vector<Flare, UninitialisedAllocator<Flare>> flares;
    std::vector<Rgb, UninitialisedAllocator<Rgb>> colours;
    std::vector<std::size_t, UninitialisedAllocator<std::size_t>> word_rank;
    std::vector<std::int64_t> row_reach;  // largest reach of a flare in each row; -1: none
    std::vector<double> row_cost;         // estimated work landing in each row
    bool negative_colour = false;         // some flaring pixel's spike colour has a channel below 0, or NaN
    std::vector<Step> steps;              // empty when there are too many to list
    std::size_t longest[2] = {};          // most samples a spike of each pass may need
    // The values drawn in rounds 1, 2, ... after the first: where their
    // weights do not all fit the budget, and the pass's light only adds,
    // each round makes the weights of its own values, draws their flares
    // and lets the weights go, so that each value's are made once and not
    // by every flare that every band traces.
    std::vector<std::vector<std::uint32_t>> rounds = {};  // indices into `values`
    std::vector<std::uint32_t> kept_first = {};           // those whose weights the first round keeps, where there are rounds
    std::span<const std::uint16_t, 65536> lightness = lightness_table();
    // Star mode: flares at real-valued centres, each of its own colour,
    // length and intensity, drawn in this order; values[k] holds flare k's
    // weights and reach, and no pixel is selected.  by_row lists them row by
    // row of their centres (trunc(y)), in order within a row, row y's at
    // by_row[row_first[y]] .. by_row[row_first[y + 1] - 1].
    std::vector<StarFlare> star_flares = {};
    std::vector<std::uint32_t> by_row = {};
    std::vector<std::uint32_t> row_first = {};
    std::int64_t star_reach = 0;  // the largest of their reaches

    bool empty() const { return first_value == 65536; }
    bool stars() const { return !star_flares.empty(); }
    std::uint32_t star_row(const StarFlare& f) const {
        return std::min(source->height - 1, static_cast<std::uint32_t>(f.y > 0 ? f.y : 0));
    }
    // The index in `flares` of selected pixel (x, y).
    std::size_t flare_index(std::uint32_t x, std::uint32_t y) const {
        const std::size_t word = std::size_t{y} * words_per_row + x / 64;
        const std::uint64_t before = selected[word] & ((std::uint64_t{1} << (x % 64)) - 1);
        return word_rank[word] + static_cast<std::size_t>(count_ones(before));
    }
    const Flare& flare_at(std::uint32_t x, std::uint32_t y) const { return flares[flare_index(x, y)]; }
    // The spike colour of flare k.
    Rgb colour_of(std::size_t k) const {
        const Flare& f = flares[k];
        return depth == Depth::u8 ? spike_colour(f.red, f.green, f.blue) : colours[k];
    }
    // Whether flares j and k draw the same light: their values and colours
    // are the same.
    bool same_flares(std::size_t j, std::size_t k) const {
        const Flare &a = flares[j], &b = flares[k];
        if (a.value != b.value || a.red != b.red || a.green != b.green || a.blue != b.blue) return false;
        if (depth == Depth::u8) return true;
        const Rgb &c = colours[j], &d = colours[k];
        return std::bit_cast<std::uint64_t>(c.r) == std::bit_cast<std::uint64_t>(d.r) &&
               std::bit_cast<std::uint64_t>(c.g) == std::bit_cast<std::uint64_t>(d.g) &&
               std::bit_cast<std::uint64_t>(c.b) == std::bit_cast<std::uint64_t>(d.b);
    }
    std::uint16_t value_at(std::size_t i) const {
        const PlanarImage& s = *source;
        return map.empty() ? lightness_value(lightness, s.red[i], s.green[i], s.blue[i]) : map[i];
    }
};

// The plan of a pass; empty when no pixel flares.  `threads` changes only the
// speed.
FlarePlan make_flare_plan(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                          const Settings& settings, unsigned threads, const FlareTuning& tuning);

// The plan of a pass that draws `flares` (see StarFlare), centres within
// the picture, in their order; empty when there are none.
FlarePlan make_star_flare_plan(const PlanarImage& source, std::span<const StarFlare> flares,
                               const Settings& settings, unsigned threads, const FlareTuning& tuning);

// The weights of the values of a round after the first, made before its
// flares are drawn, and let go after.
void make_round_weights(FlarePlan& plan, std::span<const std::uint32_t> round, unsigned threads);
void drop_round_weights(FlarePlan& plan, std::span<const std::uint32_t> round);

// Spikes' kept adds and kept weights serve flares of at most this many
// spikes a pass, and only where the pass lists its spikes' steps and draws
// with the SSE2 kernel's quick weights; kept adds only on an 8-bit canvas.
inline constexpr std::uint32_t most_kept_spikes = 16;
inline bool keeps_spikes(const FlarePlan& plan, const FlareTuning& tuning) {
    return !plan.steps.empty() && plan.spikes <= most_kept_spikes && tuning.kernel == Kernel::sse2 && tuning.quick_exp;
}

#if defined(__SSE2__)
// Each pass's spikes' kept weights from every pair of binades below 2^16,
// made once for all the threads of a pass.  A spike from any whole-number
// start in a pair of binades passes through the same points of its
// footprints, shifted by whole pixels, as from the start at the near end of
// both binades in its direction, for as long as it keeps to them, and that
// start keeps to them for longest: its weights serve every such spike.  The
// first thread to ask for a spike's weights from a pair of binades makes
// them, as many as the budget allows; one that asks while they are being
// made draws without them.
class KeptSpikeWeights {
    struct Slot {
        std::atomic<int> state{0};  // 0: not asked for, 1: being made, 2: made
        std::vector<SpikeWeights::Weights> w;
        std::vector<WideWeights> wide;  // a float picture's, in place of w
        SpikeWeights weights() const {
            return {w.data(), wide.data(), std::max(w.size(), wide.size())};
        }
    };

public:
    // Holds nothing, and allocates nothing, where the pass keeps no spikes'
    // weights (keeps_spikes).
    KeptSpikeWeights(const FlarePlan& plan, const FlareTuning& tuning);

    // The weights of the spikes of a flare at (x, y), whole numbers; none
    // from 0 or beyond 2^16.
    class Flare {
    public:
        // Spike k of both passes' 2 * spikes.
        SpikeWeights spike(std::size_t k) const {
            if (!slots_) return {};
            Slot& slot = slots_[k];
            if (slot.state.load(std::memory_order_acquire) == 2) return slot.weights();
            return kept_->make(slot, k, xb_, yb_);
        }

    private:
        friend class KeptSpikeWeights;
        KeptSpikeWeights* kept_ = nullptr;
        Slot* slots_ = nullptr;
        int xb_ = 0, yb_ = 0;
    };
    Flare flare(std::uint32_t x, std::uint32_t y) {
        Flare f;
        f.xb_ = std::bit_width(x) - 1;
        f.yb_ = std::bit_width(y) - 1;
        if (!slots_.empty() && f.xb_ >= 0 && f.yb_ >= 0 && f.xb_ < 16 && f.yb_ < 16) {
            f.kept_ = this;
            f.slots_ = slots_.data() + static_cast<std::size_t>(f.xb_ * 16 + f.yb_) * 2 * plan_.spikes;
        }
        return f;
    }

private:
    SpikeWeights make(Slot& slot, std::size_t k, int xb, int yb);
    const FlarePlan& plan_;
    std::vector<Slot> slots_;  // [(x binade * 16 + y binade) * 2 * spikes + pass * spikes + spike]
    std::atomic<std::size_t> bytes_left_;
};
#endif

#if defined(__SSE2__)
// A thread's kept adds (SpikeMemo): for each pass, `slots` sets of its
// spikes' memos, for as many different samples and binades, the oldest
// replaced.  They serve flares whose spikes keep weights (keeps_spikes),
// from a start of at least 1 on both axes, of a value whose weights are
// kept: memos are told apart by the weights' address.
class KeptAdds {
public:
    static constexpr std::size_t most_slots = 8;
    // The sets that fit `bytes` for a pass of `spikes` spikes a pass, at most
    // most_slots, none where not even one fits.
    static std::size_t slots_within(std::size_t bytes, std::uint32_t spikes) {
        const std::size_t set = std::size_t{2} * std::max(spikes, 1u) * SpikeMemo::most *
                                (sizeof(SpikeMemo::Add) + sizeof(std::uint32_t));
        return std::min(most_slots, bytes / set);
    }
    // The sets, empty, for a pass of `spikes` spikes a pass; their memos
    // take room as their spikes are traced.
    void set_slots(std::size_t slots, std::uint32_t spikes) {
        slots_ = slots;
        memos_.assign(2 * slots * spikes, {});
    }
    bool applies(const ValueFlares& v) const { return slots_ > 0 && v.cached; }

    // The set that holds spikes of these weights and samples from (x, y),
    // or nullptr.
    SpikeMemo* find(int pass, std::uint32_t spikes, const PassWeights* weights, const Rgb& scale, double x, double y) {
        for (std::size_t slot = 0; slot < slots_; ++slot) {
            SpikeMemo* set = &memos_[(pass * slots_ + slot) * spikes];
            if (set->holds(weights, scale, x, y)) {
                ++found_;
                return set;
            }
        }
        return nullptr;
    }
    // Where sets are seldom found more than once (most flares of a colour of
    // their own), filling them, and looking for the flares that would share
    // them, is work for nothing, and only one chance in `probe` is still
    // taken.
    bool may_make() { return made_ < probe || found_ >= 2 * made_ || ++declined_ % probe == 0; }
    // The oldest set of the pass, for new memos.
    SpikeMemo* make(int pass, std::uint32_t spikes) {
        ++made_;
        return &memos_[(pass * slots_ + next_[pass]++ % slots_) * spikes];
    }

private:
    static constexpr std::uint64_t probe = 64;
    std::size_t slots_ = 0;
    std::vector<SpikeMemo> memos_;
    std::size_t next_[2] = {};
    std::uint64_t made_ = 0, found_ = 0, declined_ = 0;
};
#endif

struct FlareScratch {
    // Set by another thread to stop the pass: a flare of very many spikes
    // looks at it between its spikes.
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    PassWeights weights;
    // Each pass's samples, made as its spikes need them; kept for the next
    // flare when its samples are the same, as a saturated core's are.
    struct Made {
        std::vector<SampleLight> samples;
        std::vector<DeepLight<Depth::u16>> samples16;  // a 16-bit canvas's
        std::vector<DeepLight<Depth::f32>> samples32;  // a float picture's
        template <Depth D>
        auto& samples_of() {
            if constexpr (D == Depth::u8)
                return samples;
            else if constexpr (D == Depth::u16)
                return samples16;
            else
                return samples32;
        }
        std::vector<std::uint32_t> stamps;
        std::uint32_t generation = 0;
        const PassWeights* weights = nullptr;  // kept ones only
        Rgb scale;
        std::size_t leading = 0;  // samples 0 .. leading - 1 are all made
    } made[2];
#if defined(__SSE2__)
    KeptAdds kept_adds;
    // The pass's kept weights; none where not given.
    KeptSpikeWeights* kept_weights = nullptr;
#endif
};

// Draws the whole flare of source pixel (x, y), which the plan selects, into
// the canvas: the main pass, then the secondary pass with 0.7 of the length
// and intensity, each spike from the centre outward.
void draw_flare(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch,
                const FlareTuning& tuning);
// The same for flare k of a star mode's plan, at its centre.
void draw_star_flare(const FlarePlan& plan, Canvas& canvas, std::size_t k, FlareScratch& scratch,
                     const FlareTuning& tuning);

// Draws the planned flares into `output` (allocated by allocate_output, or
// `source` itself), as add_flares() does; `source` is the plan's.  Into
// `layer` too, when given: the same flares over the start that start_layer
// gave it, band by band after the output's (finish_layer then makes it the
// light alone).  `rows_done` tells of the output's rows.
void draw_flares(FlarePlan& plan, const PlanarImage& source, PlanarImage& output, unsigned threads,
                 Progress* progress, const RowsDone& rows_done, const FlareTuning& tuning = {},
                 PlanarImage* layer = nullptr);

// The pass with its tuning given: add_flares() with the default one, and
// the light alone into `layer` when given (allocated by allocate_output).
void add_flares_tuned(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                      double level, const Settings& settings, unsigned threads, Progress* progress,
                      const RowsDone& rows_done, const FlareTuning& tuning, PlanarImage* layer = nullptr);

}  // namespace gleamix
