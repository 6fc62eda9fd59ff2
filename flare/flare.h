// Flare rendering: spikes of light round every bright pixel.
//
// Positions are in pixels, x a column and y a row coordinate; pixel (X, Y)
// stands for the point x = X, y = Y.  Light is in units of a full channel: a
// contribution of 1.0 is the whole range of 255 levels.  Angles are degrees,
// 0 toward increasing columns and 90 toward increasing rows.
//
// Every real is a double and every formula is evaluated in the order written
// here, with the C library's exp, pow, sin and cos, so a run's output is
// defined to the last byte and does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "analysis/analysis.h"
#include "gleamix/settings.h"
#include "base/progress.h"
#include "base/threads.h"
#include "image/image.h"

namespace gleamix {

// ---- The constants of a flare ----------------------------------------------------
// Distance in pixels between the samples of a spike, and the step of the
// distance t that weights them.
inline constexpr double sample_step = 0.2;
// Share of the colour that every sample carries.
inline constexpr double sample_share = 0.2;
// A spike ends after the first sample none of whose contributions exceeds this.
inline constexpr double end_contribution = 0.01;
// Length and intensity of the secondary spikes, as a share of the main ones'.
inline constexpr double secondary_share = 0.7;
// How length and intensity grow with the rise f above the level.
inline constexpr double length_exponent = 0.8;
inline constexpr double intensity_exponent = 1.0;

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// ---- Canvas ------------------------------------------------------------------
// Rows row0 .. row0 + rows - 1 of an output picture of image_width x
// image_height pixels, packed R, G, B, unused per pixel, `stride` pixels
// apart: levels of 8 bits for an 8-bit picture, of 16 for a 16-bit one, and
// 32-bit levels 0..2^24 - 1 for a float one.  `pixels` points at the
// canvas's first pixel and is borrowed; round the rows lies a border of one
// pixel, and one row above and below, that may be read and written but is
// never stored, so that a footprint reaching past an edge needs no special
// case.  Deposits outside these rows or outside the picture are dropped.
struct Canvas {
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    std::uint32_t row0 = 0;
    std::uint32_t rows = 0;
    std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    Depth depth = Depth::u8;  // the picture's
};

// Copies rows row0 .. row0 + rows - 1 of `image` into `packed` (resized, with
// the border) and returns the canvas over it; store_canvas copies them back.
// A float sample s becomes the level round(e(s) * M), e(s) = min(max(s /
// float_scale, 0), 1) (NaN and infinities 0), M = 2^24 - 1; it is stored
// back as it was in `source` (by default `image` itself) where its level is
// still that, and as (L / M) * float_scale where it is not.
Canvas load_canvas(const PlanarImage& image, std::uint32_t row0, std::uint32_t rows,
                   std::vector<std::uint8_t>& packed);
void store_canvas(const Canvas& canvas, PlanarImage& image, const PlanarImage* source = nullptr);

// ---- Sample deposit --------------------------------------------------------------
// One sample's light, with the channels that can change a level marked.  A
// channel whose contribution is 0, NaN, or positive but below one level
// (255 * c < 1) can change nothing, since every Gaussian weight is at most 1;
// a positive one cannot change a level of 255, a negative one a level of 0.
// `live` has 0xff in the bytes (R, G, B, unused, as in the canvas) of the
// channels that can change something, and `stuck` holds there the level at
// which they no longer can.
//
// `levels` holds 255 * c in single precision for the quick levels of a
// footprint; `faint` tells that a live channel is too faint for them.
struct SampleLight {
    Rgb c;
    std::uint32_t live = 0;
    std::uint32_t stuck = 0;
    alignas(16) float levels[4] = {};
    bool faint = false;
    // Not every level is below 255 (one is larger, infinite or NaN): a
    // weight, at most 1, may then take a level past what a byte holds.
    bool bright = false;
};
SampleLight make_sample_light(const Rgb& contribution);

// A sample at (x, y) lands on the 2 x 2 pixels from (trunc(x), trunc(y)):
// one this far or farther before a column or row, or at or past the one
// after it, reaches neither (trunc goes toward 0, so that c - 2 < x < c
// still reaches column c).  The tracer's box is cut by it (exactness 8).
inline constexpr double footprint_reach = 2.0;

// The two ways of adding a weighted sample to a pixel; both give the same
// bytes.  `scalar` works channel by channel, `sse2` on all three at once (it
// is the scalar one where the build has no SSE2).
enum class Kernel { scalar, sse2 };

// Spreads the light over the pixels (X0, Y0), (X0+1, Y0), (X0+1, Y0+1),
// (X0, Y0+1) with X0 = trunc(x), Y0 = trunc(y), with weights g = exp(-d²/2)
// for the squared distance d² from (x, y).  Each channel's level becomes
// clamp(old + floor(255 * (g * c)), 0, 255); a NaN weight changes nothing.
// A coordinate whose truncation does not fit 32 bits deposits nothing.
void deposit_sample(Canvas& canvas, double x, double y, const SampleLight& light, Kernel kernel = Kernel::sse2);
inline void deposit_sample(Canvas& canvas, double x, double y, const Rgb& contribution,
                           Kernel kernel = Kernel::sse2) {
    deposit_sample(canvas, x, y, make_sample_light(contribution), kernel);
}

// One channel's new level for the weight product 255 * w.
inline std::uint8_t add_light(std::uint8_t old, double levels) {
    // Beyond +-256 the result is saturated anyway; the clamp keeps the
    // conversion below defined.  NaN passes both tests and changes nothing.
    double t = levels < -256.0 ? -256.0 : levels;
    t = t > 256.0 ? 256.0 : t;
    if (!(t == t)) return old;
    int i = static_cast<int>(t);
    i -= t < i;  // floor
    int v = old + i;
    v = v < 0 ? 0 : v;
    v = v > 255 ? 255 : v;
    return static_cast<std::uint8_t>(v);
}

// exp(z) for -4 <= z <= 0, the range of every deposit's weight, to within a
// relative 2^-46 of the C library's exp; anything else goes to std::exp.
double quick_exp(double z);

// ---- Spike profile ---------------------------------------------------------------
// The samples of one pass of a flare: every spike of the pass has the same
// weights and contributions.  Sample n is weighted with t = 0.2 (n + 1) as a
// running sum: w = intensity * exp(-pow(t / length, 2.0)), and contributes
// (0.2 * r') * w, (0.2 * g') * w, (0.2 * b') * w.  A spike ends after the first
// sample none of whose contributions exceeds 0.01.
//
// Weights for one intensity and length, as many as a spike of colour peak
// `peak` (the largest of r', g', b') can use, and never more than `cap`.
struct PassWeights {
    std::vector<double> w;
    // Every weight has the sign of the first and no greater a magnitude than
    // the one before: a later sample's light then changes no channel that an
    // earlier one's could not.
    bool fading = false;
};
void compute_weights(PassWeights& out, double intensity, double length, double peak, std::size_t cap);
bool fading(std::span<const double> weights);

// Past this many samples a spike that starts inside a width x height picture
// is outside it for good, wherever it points: no weight beyond it matters.
inline std::size_t spike_sample_cap(std::uint32_t width, std::uint32_t height) {
    return 5 * (std::size_t{width} + height + 8) + 2;
}

// The samples of a spike of colour `colour` with these weights, as many as
// it has: sample n contributes (0.2 * colour) * weights[n].  Every spike of
// the pass deposits the same ones.
void make_spike_samples(std::vector<SampleLight>& out, const PassWeights& weights, const Rgb& colour);

// The spike colour of a centre pixel: its hue and lightness at full
// saturation, or (l, l, l) for a grey, which has no hue.
Rgb spike_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// The same for a pixel of any depth, from its samples as the run takes them
// (0..1: s / M, or min(max(s / float_scale, 0), 1)).
Rgb spike_colour_of(double r, double g, double b);

// ---- Spike directions ----------------------------------------------------------------
// The step of a spike at angle a, in degrees: (cos θ × 0.2, sin θ × 0.2) with
// θ = a × 3.141592653589793 / 180.0.
struct Step {
    double dx, dy;
};
Step spike_step(double angle);

// The N spikes of a pass, in order: the main pass from `angle` on, the
// secondary pass from angle + 180.0 / N on, each 360.0 / N after the one
// before (a running sum).
class SpikeDirections {
public:
    SpikeDirections(double angle, std::uint32_t n, int pass)
        : angle_(pass == 0 ? angle : angle + 180.0 / n), turn_(360.0 / n) {}
    Step next() {
        const Step s = spike_step(angle_);
        angle_ = angle_ + turn_;
        return s;
    }

private:
    double angle_, turn_;
};

// All 2N directions of a flare, main spikes first.
std::vector<Step> spike_steps(double angle, std::uint32_t spike_points);

// ---- Spike tracer ------------------------------------------------------------------
// Traces one spike from (x, y) in steps (dx, dy), depositing its samples in
// order.  The spike also ends, depositing nothing more, once its next position
// is NaN or has left the picture for good (x >= image_width or x <= -2 while
// dx keeps it moving away, and likewise y), or has left the canvas's rows for
// good.
void trace_spike(Canvas& canvas, double x, double y, Step step, std::span<const SampleLight> samples,
                 Kernel kernel = Kernel::sse2);

// ---- Flare driver --------------------------------------------------------------
// The output picture: the source's size and depth (and float scale), planes
// allocated.  Throws Error "Could not allocate N bytes for image.\n", N being
// one plane's size.
PlanarImage allocate_output(const PlanarImage& source);

// Called with each run of rows of the output (first, count) as soon as they
// hold their final bytes, on the thread that drew them: a writer may store
// them while the rest are drawn.  The runs come in any order, from several
// threads at once, each row once; it must not throw.
using RowsDone = std::function<void(std::uint32_t first, std::uint32_t count)>;

// Copies the source into `output` (allocated by allocate_output) and draws a
// flare for every pixel whose lightness map value / 65535.0 lies strictly
// above `level`: with f = (v - level) / (top - level), length
// pow(f, 0.8) * settings.length and intensity pow(f, 1.0) * settings.intensity,
// top being 1.0, or, where settings.relative, the picture's brightest
// lightness (the largest map value / 65535.0), so that a linear picture with
// no pixel near white still flares; settings.threshold and settings.depth
// play no part here (they chose `level` and the source's depth).  The pass works
// at the source's depth (see Canvas); `output` is of the same depth.
// `threads` (at least 1) changes the speed, never a byte of the output.
// `progress`, when given, receives the estimated work and how much is done,
// and stops the pass early (leaving `output` incomplete) once cancelled.
// `rows_done`, when given, is told of the rows as they are finished.  An
// empty map takes the values from the source, and `output` may be `source`
// itself: the pass then draws over it.
void add_flares(const PlanarImage& source, PlanarImage& output, std::span<const std::uint16_t> map,
                double level, const Settings& settings, unsigned threads, Progress* progress = nullptr,
                const RowsDone& rows_done = {});

// ---- The light alone -----------------------------------------------------------
// A layer holds the flares' light on black: the very deposits the output
// takes, drawn into a picture that starts at 0.  Every deposit moves a
// channel by whole levels, all of one sign (that of the intensity), and is
// clamped to 0 .. full; so the source plus the layer, clamped at full, is the
// output exactly, and where the intensity darkens the layer holds the
// darkening as positive levels, and the source less the layer, clamped at 0,
// is the output.  A darkening layer is drawn down from full and then turned
// over: drawn up from 0, each deposit's negative levels would be lost.  At
// float samples the layer is at the scale of 1 whatever the source's, its
// samples its levels L / M, so that a sample the flares changed is the
// source's level plus L (clamped to M), / M, times the source's scale.

// Fills `layer` (allocated by allocate_output) with what its flares are
// drawn over: 0, or full where the intensity darkens.
void start_layer(PlanarImage& layer, const Settings& settings, unsigned threads = 1);
// Makes the drawn layer the light alone: where the intensity darkens, each
// level becomes its distance below full.
void finish_layer(PlanarImage& layer, const Settings& settings, unsigned threads = 1);

// add_flares(), drawing the light alone into `layer` as well (allocated by
// allocate_output); `output` may again be `source`.  The pass traces every
// flare twice, once for each picture.
void add_flares_and_layer(const PlanarImage& source, PlanarImage& output, PlanarImage& layer, double level,
                          const Settings& settings, unsigned threads, Progress* progress = nullptr);

// The same with the map values worked out from the source as
// make_lightness_map would, without holding a map.
void add_flares(const PlanarImage& source, PlanarImage& output, double level, const Settings& settings,
                unsigned threads, Progress* progress = nullptr);

}  // namespace gleamix
