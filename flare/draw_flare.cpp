#include <algorithm>
#include <bit>
#include <cmath>

#include "flare/flare_plan.h"
#include "flare/trace_spike.h"

namespace gleamix {

namespace {

// Whether a flare drawn after this one in the band is likely to share its
// samples and binades: one with the same value and colour further on in the
// row, within the binade of x, as where a picture repeats itself, or on the
// next row next to it, as in a saturated core (bands go row by row, each from
// the left).  A flare whose samples no later one shares would only fill memos
// for nothing.  Only so many words and flares of the row are looked at, so
// that a row of thousands costs no more per flare than a few.  x is at least 1.
bool shared_later(const FlarePlan& plan, std::uint32_t x, std::uint32_t y) {
    const PlanarImage& src = *plan.source;
    const std::size_t f = plan.flare_index(x, y);
    auto same = [&](std::uint32_t nx, std::uint32_t ny) { return plan.same_flares(plan.flare_index(nx, ny), f); };
    const std::uint64_t* row = plan.selected.data() + std::size_t{y} * plan.words_per_row;
    const std::uint32_t end = std::min<std::uint32_t>(src.width, std::bit_floor(x) * 2);
    int looks = 64;
    for (std::uint32_t word = (x + 1) / 64; word * 64 < end && --looks >= 0; ++word) {
        std::uint64_t bits = row[word];
        if (word == (x + 1) / 64) bits &= ~std::uint64_t{0} << ((x + 1) % 64);
        for (; bits; bits &= bits - 1) {
            const auto nx = static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits));
            if (nx >= end || --looks < 0) break;
            if (same(nx, y)) return true;
        }
    }
    if (y + 1 >= src.height) return false;
    const std::uint64_t* below = row + plan.words_per_row;
    for (std::uint32_t nx = x - 1; nx <= x + 1 && nx < src.width; ++nx)
        if ((below[nx / 64] >> (nx % 64) & 1) && same(nx, y + 1)) return true;
    return false;
}

// Whether the light of the first `count` samples of these weights and
// scale only adds: no channel's product is negative.
bool only_adds(const PassWeights& weights, const Rgb& scale, std::size_t count) {
    const bool up = scale.r > 0 || scale.g > 0 || scale.b > 0, down = scale.r < 0 || scale.g < 0 || scale.b < 0;
    auto subtracts = [&](double w) { return (w < 0 && up) || (w > 0 && down); };
    const double* w = weights.w.data();
    // Fading weights all have the sign of the first.
    if (weights.fading) return count == 0 || !subtracts(w[0]);
    return std::none_of(w, w + count, subtracts);
}

#if defined(__x86_64__)
// The tracer as the compiler makes it for AVX2: the code is the SSE2
// kernel's, and the bytes the same only because no multiply and add is
// fused into one rounding, which -ffp-contract=off forbids in the library,
// and no other value-changing optimisation is allowed (exactness 11).
template <Kernel K, bool Quick, bool Adding, Depth D>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] void trace_spike_avx2(Canvas& canvas, double x, double y,
                                                                          Step step, const PassSamplesOf<D>& samples,
                                                                          SpikeMemo* memo, bool first_done,
                                                                          const SpikeWeights* kept_weights) {
    trace_spike_in<K, Quick, Adding, D>(canvas, x, y, step, samples, memo, first_done, kept_weights);
}
#endif

// Where a flare is drawn and what from.  A flare centred on a pixel, whole
// coordinates px, py below 2^32, may take kept weights, and a selected
// pixel's kept adds as well.
struct FlareCentre {
    double x, y;
    std::uint32_t px = 0, py = 0;  // the centre, where whole
    bool whole = false;
    bool selected = false;
    Rgb colour;
    const ValueFlares* value;
};

// One flare's drawing, pass by pass: its weights, its samples, the kept
// adds and weights its spikes may take, and the spikes traced, on a canvas
// of a picture of depth D.  Only an 8-bit canvas's spikes keep adds and
// weights.
template <Kernel K, bool Quick, bool Avx2, Depth D = Depth::u8>
class FlareDrawer {
    static constexpr bool keeps = K == Kernel::sse2 && Quick;
    // Kept adds serve an 8-bit canvas, kept weights every canvas.
    static constexpr bool keeps_spikes = keeps;
    using PassSamples = PassSamplesOf<D>;

public:
    FlareDrawer(const FlarePlan& plan, Canvas& canvas, const FlareCentre& centre, FlareScratch& scratch)
        : plan_(plan),
          canvas_(canvas),
          x_(centre.px),
          y_(centre.py),
          start_x_(centre.x),
          start_y_(centre.y),
          scratch_(scratch),
          value_(*centre.value),
          colour_(centre.colour),
          n_(plan.spikes) {
#if defined(__SSE2__)
        if constexpr (keeps_spikes) {
            // Kept adds and weights need the spikes' steps listed and a start
            // whose binades hold whole pixels (exactness 5); kept adds also
            // samples that later flares share, which only a selected
            // pixel's neighbours are looked at for.
            keepable_ = centre.whole && !plan.steps.empty() && n_ <= most_kept_spikes && x_ >= 1 && y_ >= 1;
            memoised_ = D == Depth::u8 && centre.selected && keepable_ && scratch.kept_adds.applies(value_);
            if (scratch.kept_weights && centre.whole) kept_weights_ = scratch.kept_weights->flare(x_, y_);
        }
#endif
    }

    // The main pass, then the secondary pass with 0.7 of the length and
    // intensity.
    void draw() {
        if (scratch_.cancelled()) return;
        double length = value_.length, intensity = value_.intensity;
        for (int pass = 0; pass < 2; ++pass) {
            const PassWeights& weights = pass_weights(pass, length, intensity);
            PassSamples samples = pass_samples(pass, weights);
            const bool first_done = deposit_first_samples_of(pass, samples);
            if (plan_.steps.empty())
                trace_worked_out(pass, samples, first_done);
            else
                trace_listed(pass, weights, samples, first_done);
            length = length * secondary_share;
            intensity = intensity * secondary_share;
        }
    }

private:
    // The value's kept weights, or the flare's own, made for its colour.
    const PassWeights& pass_weights(int pass, double length, double intensity) {
        if (value_.cached) return value_.weights[pass];
        compute_weights(scratch_.weights, intensity, length, std::fmax(colour_.r, std::fmax(colour_.g, colour_.b)),
                        plan_.pass_cap[pass]);
        return scratch_.weights;
    }

    // The pass's samples, those made for the flare before kept where its
    // weights are kept and its colour the same.
    PassSamples pass_samples(int pass, const PassWeights& weights) {
        PassSamples samples{{sample_share * colour_.r, sample_share * colour_.g, sample_share * colour_.b},
                            weights.w.data()};
        samples.count = spike_sample_count(weights, samples.scale);
        samples.fading = weights.fading;
        samples.adds = only_adds(weights, samples.scale, samples.count);
        FlareScratch::Made& made = scratch_.made[pass];
        auto& made_samples = made.template samples_of<D>();
        if (made_samples.size() < samples.count) {
            made_samples.resize(samples.count);
            made.stamps.resize(samples.count, 0);
        }
        const Rgb& s = samples.scale;
        if (!value_.cached || &weights != made.weights || s.r != made.scale.r || s.g != made.scale.g ||
            s.b != made.scale.b) {
            if (++made.generation == 0) {
                std::fill(made.stamps.begin(), made.stamps.end(), 0);
                made.generation = 1;
            }
            made.weights = value_.cached ? &weights : nullptr;
            made.scale = s;
            made.leading = 0;
        }
        samples.made = made_samples.data();
        samples.stamp = made.stamps.data();
        samples.generation = made.generation;
        return samples;
    }

    // Light that only adds takes every spike's first sample at once
    // (exactness 9); returns whether it did.
    bool deposit_first_samples_of([[maybe_unused]] int pass, [[maybe_unused]] PassSamples& samples) {
#if defined(__SSE2__)
        if constexpr (keeps) {
            // A flare within the canvas's rows needs nearly all its samples:
            // they are made in one loop, and the spikes then find them made.
            FlareScratch::Made& made = scratch_.made[pass];
            if (samples.adds && start_y_ >= canvas_.row0 && start_y_ < static_cast<double>(canvas_.row0) + canvas_.rows) {
                samples.template make_from<true>(made.leading);
                made.leading = std::max(made.leading, samples.count);
            }
            samples.all_made = made.leading >= samples.count;
            if (samples.adds && n_ > 1) {
                deposit_first_samples(canvas_, start_x_, start_y_, samples, n_, scratch_.cancel);
                return true;
            }
        }
#endif
        return false;
    }

    // The spikes of a pass whose steps are listed, with their kept adds and
    // weights where they apply.
    void trace_listed(int pass, const PassWeights& weights, const PassSamples& samples, bool first_done) {
        const Step* steps = plan_.steps.data() + pass * std::size_t{n_};
#if defined(__SSE2__)
        if constexpr (keeps_spikes) {
            SpikeMemo* set = memoised_ ? memo_set(pass, weights, samples) : nullptr;
            // Weights are kept whatever the colour, for light that only adds.
            const bool weighted = keepable_ && samples.adds;
            for (std::uint32_t k = 0; k < n_; ++k) {
                if (stop_at(k)) return;
                SpikeMemo* memo = nullptr;
                if (set) {
                    set[k].start(&weights, samples.scale, start_x_, start_y_, samples.count);
                    memo = &set[k];
                }
                if (samples.adds) {
                    const SpikeWeights w = weighted ? kept_weights_.spike(pass * std::size_t{n_} + k) : SpikeWeights{};
                    trace<true>(steps[k], samples, memo, first_done, weighted ? &w : nullptr);
                } else {
                    trace<false>(steps[k], samples, memo, false, nullptr);
                }
            }
            return;
        }
#endif
        for (std::uint32_t k = 0; k < n_; ++k) {
            if (stop_at(k)) return;
            trace_one(steps[k], samples, first_done);
        }
    }

    // Too many spikes to list: each direction worked out as it is needed.
    void trace_worked_out(int pass, const PassSamples& samples, bool first_done) {
        SpikeDirections directions(plan_.angle, n_, pass);
        for (std::uint32_t k = 0; k < n_; ++k) {
            if (stop_at(k)) return;
            trace_one(directions.next(), samples, first_done);
        }
    }

    // A flare of very many spikes can take minutes: a cancel is looked at
    // every 4096 of them.
    bool stop_at(std::uint32_t k) const { return k % 4096 == 4095 && scratch_.cancelled(); }

    void trace_one(Step step, const PassSamples& samples, bool first_done) {
        if (samples.adds)
            trace<true>(step, samples, nullptr, first_done, nullptr);
        else
            trace<false>(step, samples, nullptr, false, nullptr);
    }

#if defined(__SSE2__)
    // The set of kept adds for the pass's spikes: one that holds them, or a
    // new one where a later flare is likely to share them.
    SpikeMemo* memo_set(int pass, const PassWeights& weights, const PassSamples& samples) {
        KeptAdds& adds = scratch_.kept_adds;
        if (SpikeMemo* set = adds.find(pass, n_, &weights, samples.scale, start_x_, start_y_)) return set;
        // Worked out when first asked: -1 not yet.
        if (adds.may_make() && (shared_ == 1 || (shared_ < 0 && (shared_ = shared_later(plan_, x_, y_)))))
            return adds.make(pass, n_);
        return nullptr;
    }
#endif

    template <bool Adding>
    void trace(Step step, const PassSamples& samples, SpikeMemo* memo, bool first_done, const SpikeWeights* kept) {
#if defined(__x86_64__)
        if constexpr (Avx2) {
            trace_spike_avx2<K, Quick, Adding, D>(canvas_, start_x_, start_y_, step, samples, memo, first_done, kept);
            return;
        }
#endif
        trace_spike_in<K, Quick, Adding, D>(canvas_, start_x_, start_y_, step, samples, memo, first_done, kept);
    }

    const FlarePlan& plan_;
    Canvas& canvas_;
    const std::uint32_t x_, y_;
    // Where every spike starts.
    const double start_x_, start_y_;
    FlareScratch& scratch_;
    const ValueFlares& value_;
    const Rgb colour_;
    const std::uint32_t n_;
    bool keepable_ = false, memoised_ = false;
    // Whether a later flare is likely to share the samples: -1 not yet known.
    int shared_ = -1;
#if defined(__SSE2__)
    KeptSpikeWeights::Flare kept_weights_;
#endif
};

// Each kernel's drawing out of line, so that draw_flare() only chooses one:
// with them all inlined into it, it saved and restored their registers for
// every flare, whichever it drew.
template <Kernel K, bool Quick, Depth D>
[[gnu::noinline]] void draw_flare_with(const FlarePlan& plan, Canvas& canvas, const FlareCentre& centre,
                                       FlareScratch& scratch) {
    FlareDrawer<K, Quick, false, D>(plan, canvas, centre, scratch).draw();
}

#if defined(__x86_64__)
// The flare's own work (its samples above all) made for AVX2 as well.
template <Depth D>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] void draw_flare_avx2(const FlarePlan& plan, Canvas& canvas,
                                                                         const FlareCentre& centre,
                                                                         FlareScratch& scratch) {
    FlareDrawer<Kernel::sse2, true, true, D>(plan, canvas, centre, scratch).draw();
}
#endif

template <Depth D>
void draw_flare_at(const FlarePlan& plan, Canvas& canvas, const FlareCentre& centre, FlareScratch& scratch,
                   const FlareTuning& tuning) {
    if (tuning.kernel == Kernel::sse2) {
#if defined(__x86_64__)
        if (tuning.quick_exp && tuning.avx2_tracer && has_avx2())
            draw_flare_avx2<D>(plan, canvas, centre, scratch);
        else
#endif
        if (tuning.quick_exp)
            draw_flare_with<Kernel::sse2, true, D>(plan, canvas, centre, scratch);
        else
            draw_flare_with<Kernel::sse2, false, D>(plan, canvas, centre, scratch);
    } else {
        if (tuning.quick_exp)
            draw_flare_with<Kernel::scalar, true, D>(plan, canvas, centre, scratch);
        else
            draw_flare_with<Kernel::scalar, false, D>(plan, canvas, centre, scratch);
    }
}

void draw_centre(const FlarePlan& plan, Canvas& canvas, const FlareCentre& centre, FlareScratch& scratch,
                 const FlareTuning& tuning) {
    switch (plan.depth) {
        case Depth::u8: draw_flare_at<Depth::u8>(plan, canvas, centre, scratch, tuning); break;
        case Depth::u16: draw_flare_at<Depth::u16>(plan, canvas, centre, scratch, tuning); break;
        default: draw_flare_at<Depth::f32>(plan, canvas, centre, scratch, tuning); break;
    }
}

}  // namespace

void draw_flare(const FlarePlan& plan, Canvas& canvas, std::uint32_t x, std::uint32_t y, FlareScratch& scratch,
                const FlareTuning& tuning) {
    const std::size_t k = plan.flare_index(x, y);
    const FlareCentre centre{.x = static_cast<double>(x),
                             .y = static_cast<double>(y),
                             .px = x,
                             .py = y,
                             .whole = true,
                             .selected = true,
                             .colour = plan.colour_of(k),
                             .value = &plan.values[plan.flares[k].value - plan.first_value]};
    draw_centre(plan, canvas, centre, scratch, tuning);
}

void draw_star_flare(const FlarePlan& plan, Canvas& canvas, std::size_t k, FlareScratch& scratch,
                     const FlareTuning& tuning) {
    const StarFlare& f = plan.star_flares[k];
    FlareCentre centre{.x = f.x, .y = f.y, .colour = f.colour, .value = &plan.values[k]};
    // A star of one pixel, or of pixels all of one strength in a line, may
    // have its centre on a pixel.
    if (f.x >= 0 && f.y >= 0 && f.x < 0x1p32 && f.y < 0x1p32 && f.x == std::trunc(f.x) && f.y == std::trunc(f.y)) {
        centre.px = static_cast<std::uint32_t>(f.x);
        centre.py = static_cast<std::uint32_t>(f.y);
        centre.whole = true;
    }
    draw_centre(plan, canvas, centre, scratch, tuning);
}

}  // namespace gleamix
