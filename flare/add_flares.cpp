// How the flare pass is run: in horizontal bands of rows, on threads.
//
// A pixel's final level depends only on the sequence of deposits it receives.
// Each band traces, in the picture's order (rows, then columns, main spikes,
// secondary spikes, each from the centre outward), every flare that can reach
// it, and deposits only into its own rows.  Every pixel therefore receives
// exactly the deposits it would in a single pass over the whole picture, in
// the same order, whichever thread draws its band and however many threads
// there are (exactness 1).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/parallel.h"
#include "flare/flare_plan.h"

namespace gleamix {

PlanarImage allocate_output(const PlanarImage& source) {
    PlanarImage output;
    try {
        allocate_planes(output, source.width, source.height, source.depth);
    } catch (const std::bad_alloc&) {
        throw Error(format_message("Could not allocate %llu bytes for image.\n",
                                   static_cast<unsigned long long>(source.pixel_count() * sample_bytes(source.depth))));
    }
    output.float_scale = source.float_scale;
    output.non_finite = source.non_finite;
    return output;
}

namespace {

struct Band {
    std::uint32_t row0, rows;
    double cost;
};

struct BandScratch {
    std::vector<std::uint8_t> packed;
    FlareScratch flare;
    std::vector<std::uint32_t> stars;  // a star mode's flares that reach the band
};

// A star mode's draw_band: the flares of the round that reach the band, in
// the plan's order.
void draw_star_band(const FlarePlan& plan, const Band& band, std::uint32_t round, Canvas& canvas,
                    BandScratch& scratch, const FlareTuning& tuning, const Progress* progress) {
    const std::int64_t y0 = band.row0, y1 = y0 + band.rows;
    const std::int64_t lo = std::max<std::int64_t>(0, y0 - plan.star_reach);
    const std::int64_t hi = std::min<std::int64_t>(plan.source->height, y1 + plan.star_reach);
    std::vector<std::uint32_t>& stars = scratch.stars;
    stars.clear();
    for (std::int64_t y = lo; y < hi; ++y) {
        for (std::uint32_t i = plan.row_first[y]; i < plan.row_first[y + 1]; ++i) {
            const std::uint32_t k = plan.by_row[i];
            const ValueFlares& v = plan.values[k];
            if (v.round == round && y + v.reach >= y0 && y - v.reach < y1) stars.push_back(k);
        }
    }
    std::sort(stars.begin(), stars.end());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        if (i % 64 == 0 && progress && progress->cancel.load(std::memory_order_relaxed)) return;
        draw_star_flare(plan, canvas, stars[i], scratch.flare, tuning);
    }
}

// Draws the flares of one round into the band's rows: the first round's
// over `base`'s (the source's, or a layer's start), each later one's over
// what the rounds before left in the output.  False when cancelled, its rows
// left as they were: a band can take seconds, and a cancel waits for no more
// than a row of flares.
bool draw_band(const FlarePlan& plan, const PlanarImage& base, const Band& band, std::uint32_t round,
               PlanarImage& output, BandScratch& scratch, const FlareTuning& tuning, const Progress* progress) {
    const PlanarImage& src = *plan.source;
    const std::int64_t y0 = band.row0, y1 = y0 + band.rows;
    Canvas canvas = load_canvas(round == 0 ? base : output, band.row0, band.rows, scratch.packed);
    if (plan.stars()) {
        draw_star_band(plan, band, round, canvas, scratch, tuning, progress);
        if (progress && progress->cancel.load(std::memory_order_relaxed)) return false;
        store_canvas(canvas, output, round == 0 ? &base : &output);
        return true;
    }
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::int64_t reach = plan.row_reach[y];
        if (reach < 0 || y + reach < y0 || y - reach >= y1) continue;
        if (progress && progress->cancel.load(std::memory_order_relaxed)) return false;
        const std::uint64_t* bits = plan.selected.data() + y * plan.words_per_row;
        for (std::size_t word = 0; word < plan.words_per_row; ++word) {
            for (std::uint64_t b = bits[word]; b; b &= b - 1) {
                const auto x = static_cast<std::uint32_t>(word * 64 + __builtin_ctzll(b));
                const ValueFlares& v = plan.values[plan.flare_at(x, y).value - plan.first_value];
                if (v.round != round || y + v.reach < y0 || y - v.reach >= y1) continue;
                draw_flare(plan, canvas, x, y, scratch.flare, tuning);
            }
        }
    }
    // A float sample keeps its value where its level did not change, and
    // that value is the one the first round drew over.
    store_canvas(canvas, output, round == 0 ? &base : &output);
    return true;
}

std::uint32_t band_rows_limit(std::uint32_t width, Depth depth, unsigned threads, const FlareTuning& tuning) {
    if (tuning.max_band_rows > 0) return tuning.max_band_rows;
    const std::size_t row_bytes = std::size_t{width} * canvas_pixel_bytes(depth) * std::max(threads, 1u);
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(tuning.canvas_bytes / row_bytes,
                                                              std::max(tuning.min_band_rows, 1u), 1u << 16));
}

// Cuts the rows into bands, heaviest first, so that the threads finish
// together.  Each band takes half a thread's share of the work not yet cut,
// down to a sixteenth of a thread's share of all of it: the first bands are
// large, since every band traces again each flare that reaches it, and the
// last small, so that a thread that ran slow (the cores of a shared machine
// are not all as fast) leaves little for the others to wait on.  Progress is
// counted a band at a time, so a pass that reports it is cut into enough
// bands for the count to move.  The cut changes no byte of the output.
std::vector<Band> plan_bands(const std::vector<double>& row_cost, std::uint32_t max_rows, unsigned threads,
                             bool counted, const FlareTuning& tuning) {
    const std::uint32_t height = static_cast<std::uint32_t>(row_cost.size());
    double total = 0;
    for (double c : row_cost) total += c;
    const double share = total / std::max(threads, 1u);
    const double most = counted ? total / 32 : total;
    auto target_for = [&](double left) {
        if (threads <= 1) return most;
        return std::min(std::max(left / (2.0 * threads), share / 16), most);
    };
    std::vector<Band> bands;
    Band band{0, 0, 0};
    double left = total;
    double target = target_for(left);
    for (std::uint32_t y = 0; y < height; ++y) {
        band.cost += row_cost[y];
        ++band.rows;
        if (band.rows >= max_rows || (band.rows >= tuning.min_band_rows && band.cost >= target) || y + 1 == height) {
            bands.push_back(band);
            left -= band.cost;
            target = target_for(left);
            band = {y + 1, 0, 0};
        }
    }
    std::stable_sort(bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.cost > b.cost; });
    return bands;
}

void copy_planes(const PlanarImage& source, PlanarImage& output, unsigned threads) {
    if (&source == &output) return;
    if (output.red.size() != source.red.size() || output.green.size() != source.green.size() ||
        output.blue.size() != source.blue.size()) {
        output.red = source.red;
        output.green = source.green;
        output.blue = source.blue;
        return;
    }
    constexpr std::size_t chunk = std::size_t{1} << 20;
    const std::size_t n = source.red.size();
    parallel_for(threads, (n + chunk - 1) / chunk * 3, [&](std::size_t k, unsigned) {
        const std::size_t from = k / 3 * chunk, count = std::min(chunk, n - from);
        const auto& in = k % 3 == 0 ? source.red : k % 3 == 1 ? source.green : source.blue;
        auto& out = k % 3 == 0 ? output.red : k % 3 == 1 ? output.green : output.blue;
        std::memcpy(out.data() + from, in.data() + from, count);
    });
}

}  // namespace

void draw_flares(FlarePlan& plan, const PlanarImage& source, PlanarImage& output, unsigned threads,
                 Progress* progress, const RowsDone& rows_done, const FlareTuning& tuning, PlanarImage* layer) {
    if (plan.empty()) {
        copy_planes(source, output, threads);
        if (rows_done) rows_done(0, source.height);
        return;
    }
    // The layer's bands are traced again, as many flares as the output's.
    const double drawings = layer ? 2.0 : 1.0;
    const std::vector<Band> bands =
        plan_bands(plan.row_cost, band_rows_limit(source.width, source.depth, threads, tuning), threads,
                   progress != nullptr, tuning);
    if (progress) {
        double total = 0;
        for (const Band& b : bands) total += b.cost;
        progress->total = static_cast<std::uint64_t>(total * drawings) + 1;
    }
#if defined(__SSE2__)
    KeptSpikeWeights kept_weights(plan, tuning);
#endif
    const std::size_t rounds = plan.rounds.size() + 1;
    for (std::uint32_t round = 0; round < rounds; ++round) {
        if (progress && progress->cancel.load(std::memory_order_relaxed)) return;
        if (round > 0) make_round_weights(plan, plan.rounds[round - 1], threads);
        std::vector<BandScratch> scratch(std::max(threads, 1u));
        for (BandScratch& s : scratch) s.flare.cancel = progress ? &progress->cancel : nullptr;
#if defined(__SSE2__)
        const std::size_t slots =
            keeps_spikes(plan, tuning) && !plan.stars() ? KeptAdds::slots_within(tuning.memo_bytes / scratch.size(), plan.spikes) : 0;
        for (BandScratch& s : scratch) {
            s.flare.kept_adds.set_slots(slots, plan.spikes);
            s.flare.kept_weights = &kept_weights;
        }
#endif
        const bool last = round + 1 == rounds;
        std::atomic<std::size_t> started{0};
        parallel_for(threads, bands.size(), [&](std::size_t k, unsigned id) {
            started.fetch_add(1, std::memory_order_relaxed);
            if (!draw_band(plan, source, bands[k], round, output, scratch[id], tuning, progress)) return;
            if (last && rows_done) rows_done(bands[k].row0, bands[k].rows);
            // The same flares, with the same weights of the round, while they
            // are made.
            if (layer && !draw_band(plan, *layer, bands[k], round, *layer, scratch[id], tuning, progress)) return;
            if (progress)
                progress->done += static_cast<std::uint64_t>(bands[k].cost * drawings / static_cast<double>(rounds));
            // Once every band has been taken, this thread gets no more: its
            // scratch goes back to the system while the others finish theirs,
            // rather than all of it, a page at a time, after the last.
            if (started.load(std::memory_order_relaxed) >= bands.size()) scratch[id] = {};
        });
        // A later round needs none of this one's weights.
        if (round > 0)
            drop_round_weights(plan, plan.rounds[round - 1]);
        else if (rounds > 1)
            drop_round_weights(plan, plan.kept_first);
    }
}

void add_flares_tuned(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                      double level, const Settings& settings, unsigned threads, Progress* progress,
                      const RowsDone& rows_done, const FlareTuning& tuning, PlanarImage* layer) {
    FlarePlan plan = make_flare_plan(source, map, level, settings, threads, tuning);
    if (layer) start_layer(*layer, settings);
    draw_flares(plan, source, output, threads, progress, rows_done, tuning, layer);
    if (layer) finish_layer(*layer, settings, threads);
}

void add_flares(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                double level, const Settings& settings, unsigned threads, Progress* progress,
                const RowsDone& rows_done) {
    add_flares_tuned(source, output, map, level, settings, threads, progress, rows_done, {});
}

void add_flares(const PlanarImage& source, PlanarImage& output, double level, const Settings& settings,
                unsigned threads, Progress* progress) {
    add_flares_tuned(source, output, {}, level, settings, threads, progress, {}, {});
}

}  // namespace gleamix
