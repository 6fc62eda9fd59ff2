/*
 * Draws flares one sample at a time: a spike is walked outwards in steps of 0.2 pixels, and each
 * step adds light to a block of four pixels. trace() walks the spikes and hands each sample to
 * deposit(), which changes the whole-number levels held by a Levels object. The drawing functions
 * build one Levels over the picture, trace into it and then call finish(), without which a float
 * picture would keep its old samples. spike_sample_counts() runs the same walk with no picture.
 */
#include "reference/literal_render.h"

#include <cmath>
#include <cstring>

#include "colour/colour.h"

namespace literal {

using gleamix::Depth;
using gleamix::PlanarImage;

namespace {

// A sample as a run takes it, 0..1: s / M for levels; for a float,
// min(max(s / float_scale, 0), 1), NaN and infinities as 0.
double entered(const PlanarImage& p, const gleamix::Plane& plane, std::size_t i) {
    switch (p.depth) {
        case Depth::u8: return plane[i] / 255.0;
        case Depth::u16: return p.samples<std::uint16_t>(plane)[i] / 65535.0;
        default: {
            const float s = p.samples<float>(plane)[i];
            if (std::isnan(s) || std::isinf(s)) return 0.0;
            return std::min(std::max(0.0, s / p.float_scale), 1.0);
        }
    }
}

// The levels of a picture being drawn, 0..M: an 8- or 16-bit picture's own
// samples; for a float picture a plane of levels beside it, each starting
// at round(e(s) * M), and written back by finish(): a sample whose level is
// still where it started keeps its value, any other becomes (L / M) *
// float_scale.
class Levels {
public:
    // Reads a float picture's samples once, here. Holds `out` by reference, so the picture must
    // outlive the object.
    explicit Levels(PlanarImage& out) : out_(out), top_(gleamix::top_level(out.depth)) {
        if (out.depth != Depth::f32) return;
        for (int k = 0; k < 3; ++k) {
            start_[k].resize(out.pixel_count());
            for (std::size_t i = 0; i < start_[k].size(); ++i)
                start_[k][i] = static_cast<std::uint32_t>(std::round(entered(out, plane(k), i) * top_));
            now_[k] = start_[k];
        }
    }
    std::uint32_t width() const { return out_.width; }
    double top() const { return top_; }
    std::uint32_t get(int k, std::size_t i) const {
        switch (out_.depth) {
            case Depth::u8: return plane(k)[i];
            case Depth::u16: return out_.samples<std::uint16_t>(plane(k))[i];
            default: return now_[k][i];
        }
    }
    // `v` must already lie in 0..M: the casts drop higher bits, so 256 would be stored as 0 in an
    // 8-bit plane. new_level() keeps to that range.
    void set(int k, std::size_t i, std::uint32_t v) {
        switch (out_.depth) {
            case Depth::u8: plane(k)[i] = static_cast<std::uint8_t>(v); break;
            case Depth::u16: out_.samples<std::uint16_t>(plane(k))[i] = static_cast<std::uint16_t>(v); break;
            default: now_[k][i] = v;
        }
    }
    void finish() {
        if (out_.depth != Depth::f32) return;
        for (int k = 0; k < 3; ++k) {
            const auto samples = out_.samples<float>(plane(k));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // Compares levels, not samples, so a NaN or a sample outside 0..float_scale
                // survives unless light changed its level.
                if (now_[k][i] != start_[k][i])
                    samples[i] = static_cast<float>(now_[k][i] / top_ * out_.float_scale);
            }
        }
    }

private:
    gleamix::Plane& plane(int k) const { return k == 0 ? out_.red : k == 1 ? out_.green : out_.blue; }
    PlanarImage& out_;
    double top_;
    std::vector<std::uint32_t> start_[3], now_[3];
};

// Adds floor(M * weight) and clips the sum to 0..M before the cast, which is undefined for a
// double out of range. At M = 255 a weight of 0.01 adds floor(2.55) = 2. A NaN weight leaves the
// level alone.
std::uint32_t new_level(std::uint32_t old, double weight, double top) {
    const double levels = top * weight;
    if (std::isnan(levels)) return old;
    const double sum = old + std::floor(levels);
    if (sum < 0) return 0;
    if (sum > top) return static_cast<std::uint32_t>(top);
    return static_cast<std::uint32_t>(sum);
}

// Spreads one sample over the 2 x 2 pixels from (x0, y0), by exp(-d2 / 2) of the squared distance.
// The weights aren't normalised: a sample right on a pixel gives it 1, the two beside it 0.607 and
// the diagonal one 0.368. `out` must be at least image_width by image_height.
void deposit(Levels& out, std::uint32_t image_width, std::uint32_t image_height, double x, double y, double red,
             double green, double blue) {
    // Written so that NaN fails too; the limits are those within which truncation fits a 32-bit
    // integer.
    if (!(x > -2147483649.0 && x < 2147483648.0)) return;
    if (!(y > -2147483649.0 && y < 2147483648.0)) return;
    // Truncation goes towards zero, not down: x = -0.3 gives columns 0 and 1, not -1 and 0. The
    // 64-bit type leaves room for x0 + 1 at 2147483647.
    const std::int64_t x0 = static_cast<std::int32_t>(x);
    const std::int64_t y0 = static_cast<std::int32_t>(y);
    const std::int64_t xs[4] = {x0, x0 + 1, x0 + 1, x0};
    const std::int64_t ys[4] = {y0, y0, y0 + 1, y0 + 1};
    for (int i = 0; i < 4; i++) {
        const double X = static_cast<double>(xs[i]);
        const double Y = static_cast<double>(ys[i]);
        const double d2 = (x - X) * (x - X) + (y - Y) * (y - Y);
        const double g = std::exp(-d2 / 2.0);
        if (xs[i] >= 0 && ys[i] >= 0 && xs[i] < image_width && ys[i] < image_height) {
            const std::size_t at = ys[i] * out.width() + xs[i];
            // Each deposit is floored on its own: at M = 255, a weight of 0.006 twice adds 1 + 1,
            // not the 3 of a single 0.012.
            out.set(0, at, new_level(out.get(0, at), g * red, out.top()));
            out.set(1, at, new_level(out.get(1, at), g * green, out.top()));
            out.set(2, at, new_level(out.get(2, at), g * blue, out.top()));
        }
    }
}

// The spike colour of the centre pixel (cx, cy): its hue and lightness at
// full saturation, or its lightness alone for a grey.
gleamix::Rgb centre_colour(const PlanarImage& source, std::int64_t cx, std::int64_t cy) {
    // (cx, cy) must lie inside the source, as the index isn't checked.
    const std::size_t i = cy * source.width + cx;
    const double r = entered(source, source.red, i);
    const double g = entered(source, source.green, i);
    const double b = entered(source, source.blue, i);
    double h = 0, s = 0, l = 0;
    gleamix::rgb_to_hsl(r, g, b, h, s, l);
    gleamix::Rgb c;
    if (r == g && g == b) {
        c.r = c.g = c.b = l;
    } else {
        // (0.5, 0.25, 0.25) has lightness 0.375 and becomes (0.75, 0, 0).
        gleamix::hsl_to_rgb(h, 1.0, l, c.r, c.g, c.b);
    }
    return c;
}

// Traces one flare in the spike colour `colour` (the centre pixel's when
// `source` is given) over a picture of width x height pixels; `out` null
// only counts the samples.
void trace(const PlanarImage* source, gleamix::Rgb colour, std::uint32_t width, std::uint32_t height, Levels* out,
           double x, double y, double intensity, double length, double angle, std::uint32_t n,
           std::vector<std::size_t>* counts, bool stop_when_gone) {
    // With n = 4 and an angle of 15 the main spikes point to 15, 105, 195 and 285 degrees; the
    // second pass, shorter and dimmer, fills the gaps at 60, 150, 240 and 330.
    const double a0 = angle;
    double a = a0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            a = a0 + 180.0 / n;
            length = length * 0.7;
            intensity = intensity * 0.7;
        }
        const std::int64_t cx = static_cast<std::int64_t>(x + 0.5);
        const std::int64_t cy = static_cast<std::int64_t>(y + 0.5);
        for (std::uint32_t k = 0; k < n; k++) {
            if (source) colour = centre_colour(*source, cx, cy);
            const double rp = colour.r, gp = colour.g, bp = colour.b;
            const double theta = a * 3.141592653589793 / 180.0;
            const double dx = std::cos(theta) * 0.2;
            const double dy = std::sin(theta) * 0.2;
            // t starts one step ahead of the position, so the sample on the centre is already
            // weighted as 0.2 away. Position and t grow by repeated addition, whose rounding is
            // part of the exact result.
            double px = x, py = y, t = 0.2;
            std::size_t samples = 0;
            for (;;) {
                const double w = intensity * std::exp(-std::pow(t / length, 2.0));
                const double cr = 0.2 * rp * w;
                const double cg = 0.2 * gp * w;
                const double cb = 0.2 * bp * w;
                if (out) deposit(*out, width, height, px, py, cr, cg, cb);
                ++samples;
                px = px + dx;
                py = py + dy;
                t = t + 0.2;
                // Tested after the deposit, so even a black spike has one sample, and the first
                // sample at or below 0.01 still lands. For a channel of 1, intensity 1 and length
                // 10, the light falls to 0.01 near t = 17.3, which makes 87 samples. NaN light
                // ends the spike too.
                if (!(cr > 0.01 || cg > 0.01 || cb > 0.01)) break;
                // Once the spike has left the picture for good nothing more
                // can land in it.
                if (!stop_when_gone) continue;
                if (std::isnan(px) || std::isnan(py)) break;
                // deposit() reaches columns x0 and x0 + 1, so at -1.5 it still touches column 0
                // and from -2 outwards nothing. The step's sign matters: a spike outside but
                // heading in must go on.
                if ((px >= width && dx >= 0) || (px <= -2 && dx <= 0)) break;
                if ((py >= height && dy >= 0) || (py <= -2 && dy <= 0)) break;
            }
            if (counts) counts->push_back(samples);
            a = a + 360.0 / n;
        }
    }
}

}  // namespace

void deposit_sample(PlanarImage& out, std::uint32_t image_width, std::uint32_t image_height, double x,
                    double y, double red, double green, double blue) {
    Levels levels(out);
    deposit(levels, image_width, image_height, x, y, red, green, blue);
    levels.finish();
}

void draw_spikes(const PlanarImage& source, PlanarImage& out, double x, double y, double intensity,
                 double length, double angle, std::uint32_t spike_points, bool stop_when_gone) {
    Levels levels(out);
    trace(&source, {}, source.width, source.height, &levels, x, y, intensity, length, angle, spike_points, nullptr,
          stop_when_gone);
    levels.finish();
}

void draw_spikes(PlanarImage& out, double x, double y, const gleamix::Rgb& colour, double intensity, double length,
                 double angle, std::uint32_t spike_points, bool stop_when_gone) {
    Levels levels(out);
    trace(nullptr, colour, out.width, out.height, &levels, x, y, intensity, length, angle, spike_points, nullptr,
          stop_when_gone);
    levels.finish();
}

// One Levels serves all the flares, so a float picture is turned into levels and back once, not
// once a flare.
void draw_spikes(PlanarImage& out, std::span<const gleamix::StarFlare> flares, double angle,
                 std::uint32_t spike_points) {
    Levels levels(out);
    for (const gleamix::StarFlare& f : flares) {
        trace(nullptr, f.colour, out.width, out.height, &levels, f.x, f.y, f.intensity, f.length, angle, spike_points,
              nullptr, true);
    }
    levels.finish();
}

std::vector<std::size_t> spike_sample_counts(const PlanarImage& source, double x, double y,
                                             double intensity, double length, double angle,
                                             std::uint32_t spike_points, bool stop_when_gone) {
    std::vector<std::size_t> counts;
    trace(&source, {}, source.width, source.height, nullptr, x, y, intensity, length, angle, spike_points, &counts,
          stop_when_gone);
    return counts;
}

PlanarImage add_flares(const PlanarImage& source, std::span<const std::uint16_t> map, double level,
                       const gleamix::Settings& settings) {
    const double length_scale = settings.length, intensity_scale = settings.intensity, spike_angle = settings.angle;
    const auto spike_points = static_cast<std::uint32_t>(settings.spikes);
    // Light goes into the copy while colours are read from `source`, so one flare can't tint the
    // next.
    PlanarImage out = source;
    Levels levels(out);
    // The strength counts up to white, or, relative, up to the brightest
    // pixel's lightness.
    double top = 1.0;
    if (settings.relative) {
        top = 0.0;
        for (const std::uint16_t v : map) top = std::max(top, v / 65535.0);
    }
    for (std::uint32_t y = 0; y < source.height; y++) {
        for (std::uint32_t x = 0; x < source.width; x++) {
            const double v = map[std::size_t{y} * source.width + x] / 65535.0;
            // Strictly above, which also keeps top - level above 0, as v is at most top in both
            // modes. With level 0.5, top 1 and v = 0.75, f is 0.5, giving 0.574 of the length
            // scale and 0.5 of the intensity scale.
            if (v > level) {
                const double f = (v - level) / (top - level);
                const double length = std::pow(f, 0.8) * length_scale;
                const double intensity = std::pow(f, 1.0) * intensity_scale;
                if (spike_points != 0)
                    trace(&source, {}, source.width, source.height, &levels, x, y, intensity, length, spike_angle,
                          spike_points, nullptr, true);
            }
        }
    }
    levels.finish();
    return out;
}

gleamix::LightnessMap lightness_map(const PlanarImage& image) {
    gleamix::LightnessMap map(image.pixel_count());
    for (std::size_t i = 0; i < map.size(); i++) {
        double h = 0, s = 0, l = 0;
        gleamix::rgb_to_hsl(entered(image, image.red, i), entered(image, image.green, i),
                            entered(image, image.blue, i), h, s, l);
        // Truncates rather than rounds: a lightness of 0.5 is stored as 32767.
        map[i] = static_cast<std::uint16_t>(65535.0 * l);
    }
    return map;
}

}  // namespace literal
