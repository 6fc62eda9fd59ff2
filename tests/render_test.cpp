// The product's renderer against the literal one, byte for byte, on generated
// pictures of many kinds, with settings of every kind and several thread
// counts.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <bit>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "analysis/analysis.h"
#include "flare/flare.h"
#include "flare/flare_plan.h"
#include "base/threads.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;

// "" when the pictures hold the same samples, bit for bit (a float's NaN
// payload included), else where and how they first differ.
std::string sample_difference(const PlanarImage& want, const PlanarImage& got) {
    if (want.depth != got.depth) return "the depths differ";
    if (want.depth == Depth::u8) return first_difference(want, got);
    if (want.width != got.width || want.height != got.height || want.red.size() != got.red.size())
        return "the sizes differ";
    const std::size_t bytes = gleamix::sample_bytes(want.depth);
    const char* names[] = {"red", "green", "blue"};
    const gleamix::Plane* planes[][2] = {{&want.red, &got.red}, {&want.green, &got.green}, {&want.blue, &got.blue}};
    for (std::size_t i = 0; i < want.pixel_count(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const std::uint8_t *a = planes[k][0]->data() + i * bytes, *b = planes[k][1]->data() + i * bytes;
            if (std::memcmp(a, b, bytes) == 0) continue;
            std::ostringstream out;
            out << "first difference at (" << i % want.width << ", " << i / want.width << ") in " << names[k] << ": ";
            if (want.depth == Depth::u16) {
                std::uint16_t u, v;
                std::memcpy(&u, a, 2);
                std::memcpy(&v, b, 2);
                out << "expected " << u << " got " << v;
            } else {
                float u, v;
                std::memcpy(&u, a, 4);
                std::memcpy(&v, b, 4);
                out << std::hexfloat << "expected " << u << " got " << v;
            }
            return out.str();
        }
    }
    return "";
}

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v))); }

// Stars of many sizes and colours on a noisy dark sky.
PlanarImage star_field(std::uint32_t w, std::uint32_t h, int stars, std::uint64_t seed) {
    Random rnd{seed};
    std::vector<double> r(std::size_t{w} * h), g(r.size()), b(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double sky = 6 + 10 * rnd.uniform();
        r[i] = sky;
        g[i] = sky * 0.9;
        b[i] = sky * 1.2;
    }
    for (int s = 0; s < stars; ++s) {
        const double sx = rnd.uniform() * w, sy = rnd.uniform() * h;
        const double radius = 0.4 + 3 * rnd.uniform() * rnd.uniform();
        const double peak = 120 + 400 * rnd.uniform();
        const double cr = 0.5 + 0.5 * rnd.uniform(), cg = 0.5 + 0.5 * rnd.uniform(), cb = 0.5 + 0.5 * rnd.uniform();
        for (int dy = -8; dy <= 8; ++dy) {
            for (int dx = -8; dx <= 8; ++dx) {
                const long x = static_cast<long>(sx) + dx, y = static_cast<long>(sy) + dy;
                if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) continue;
                const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                const double v = peak * std::exp(-d2 / (2 * radius * radius));
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                r[i] += v * cr;
                g[i] += v * cg;
                b[i] += v * cb;
            }
        }
    }
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = std::size_t{y} * w + x;
        return Pixel{clamp8(r[i]), clamp8(g[i]), clamp8(b[i])};
    });
}

PlanarImage noise(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
    Random rnd{seed};
    return noise_image(w, h, rnd);
}

// Greys, whites and pure colours, bright pixels on every border and corner.
PlanarImage borders(std::uint32_t w, std::uint32_t h) {
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        if (edge && (x + y) % 3 == 0) {
            switch ((x * 7 + y) % 5) {
                case 0: return Pixel{255, 255, 255};
                case 1: return Pixel{230, 230, 230};
                case 2: return Pixel{255, 0, 0};
                case 3: return Pixel{0, 255, 200};
                default: return Pixel{250, 250, 10};
            }
        }
        return Pixel{static_cast<std::uint8_t>(x % 20), static_cast<std::uint8_t>(y % 20), 12};
    });
}

struct Case {
    const char* name;
    gleamix::Settings settings;
};

void expect_same_as_literal(const PlanarImage& source, const Case& c, std::initializer_list<unsigned> threads) {
    const gleamix::Settings& s = c.settings;
    const auto map = gleamix::make_lightness_map(source);
    const double level = gleamix::percentile_level(map, source.width, source.height, s.threshold).level;
    const PlanarImage want = literal::add_flares(source, map, level, s);
    for (unsigned t : threads) {
        PlanarImage got = gleamix::allocate_output(source);
        gleamix::add_flares(source, got, map, level, s, t);
        EXPECT_EQ(sample_difference(want, got), "") << c.name << ", " << t << " threads, " << source.width << " x "
                                                     << source.height;
    }
    // Without a map the values come from the source itself.
    PlanarImage got = gleamix::allocate_output(source);
    gleamix::add_flares(source, got, level, s, 2);
    EXPECT_EQ(sample_difference(want, got), "") << c.name << ", no map";
    // Drawn over the source, as a run of the command does: every band's
    // flares keep the colours and values they had before any was drawn.
    for (unsigned t : {1u, 3u}) {
        PlanarImage over = source;
        gleamix::add_flares(over, over, level, s, t);
        EXPECT_EQ(sample_difference(want, over), "") << c.name << ", drawn over the source, " << t << " threads";
    }
}

// The pass's tuning at its extremes changes no byte: no weights kept, bands of
// one row and of odd sizes, directions worked out flare by flare, no spike
// memos or a set or two of them, each kernel with quick and with exact weights,
// the tracer as made for AVX2 (where the processor has it) and not.
struct Tuned {
    const char* name;
    gleamix::FlareTuning tuning;
};
const Tuned tunings[] = {
    {"no weights kept", {.weight_budget = 0}},
    {"bands of one row", {.min_band_rows = 1, .max_band_rows = 1}},
    {"odd bands", {.min_band_rows = 3, .max_band_rows = 7}},
    {"directions not listed", {.listed_steps = 0}},
    {"no spike memos", {.memo_bytes = 0}},
    {"few spike memos", {.memo_bytes = std::size_t{1} << 20}},
    {"no spike weights kept", {.weight_memo_bytes = 0}},
    {"few spike weights kept", {.weight_memo_bytes = 4096}},
    {"scalar kernel", {.kernel = gleamix::Kernel::scalar}},
    {"scalar kernel, exact weights", {.kernel = gleamix::Kernel::scalar, .quick_exp = false}},
    {"SSE2 kernel, exact weights", {.quick_exp = false}},
    {"SSE2 kernel, its tracer not made for AVX2", {.avx2_tracer = false}},
    {"weights kept a few values at a time, in rounds", {.weight_budget = 300}},
    {"everything at once", {.weight_budget = 0, .min_band_rows = 1, .max_band_rows = 2, .listed_steps = 0,
                            .kernel = gleamix::Kernel::scalar}},
};

void expect_tuned_same_as_literal(const PlanarImage& source, const Case& c) {
    const gleamix::Settings& s = c.settings;
    const auto map = gleamix::make_lightness_map(source);
    const double level = gleamix::percentile_level(map, source.width, source.height, s.threshold).level;
    const PlanarImage want = literal::add_flares(source, map, level, s);
    for (const Tuned& t : tunings) {
        for (unsigned threads : {1u, 3u}) {
            PlanarImage got = gleamix::allocate_output(source);
            gleamix::add_flares_tuned(source, got, map, level, s, threads, nullptr, {}, t.tuning);
            EXPECT_EQ(sample_difference(want, got), "") << c.name << ", " << t.name << ", " << threads << " threads";
        }
        PlanarImage over = source;
        gleamix::add_flares_tuned(over, over, {}, level, s, 3, nullptr, {}, t.tuning);
        EXPECT_EQ(sample_difference(want, over), "") << c.name << ", " << t.name << ", drawn over the source";
    }
}

const double inf = std::numeric_limits<double>::infinity();

const Case everyday[] = {
    {"defaults", {0.001}},
    {"more flares", {0.02}},
    {"one spike", {0.02, 20, 0.5, 1, 15}},
    {"two spikes, level angle", {0.02, 25, 0.8, 2, 0}},
    {"five spikes, long and strong", {0.01, 45, 1.5, 5, 33.3}},
    {"eight spikes, negative angle", {0.01, 12, 0.6, 8, -100}},
    {"no spikes", {0.05, 20, 0.5, 0, 15}},
    {"every pixel bright", {1.0, 3, 0.3, 4, 10}},
};

TEST(Render, StarFieldsMatchTheLiteralRendering) {
    const PlanarImage fields[] = {star_field(160, 120, 40, 1), star_field(70, 230, 25, 2), star_field(257, 33, 30, 3)};
    for (const PlanarImage& f : fields) {
        for (const Case& s : everyday) {
            if (s.settings.threshold == 1.0) continue;
            expect_same_as_literal(f, s, {1, 2, 3, 7});
        }
    }
}

TEST(Render, NoiseGreysAndBordersMatchTheLiteralRendering) {
    const PlanarImage pictures[] = {noise(37, 23, 9), borders(41, 67), borders(1, 40), borders(50, 1), noise(3, 2, 4)};
    for (const PlanarImage& p : pictures) {
        for (const Case& s : everyday) expect_same_as_literal(p, s, {1, 3, 7});
    }
}

TEST(Render, OddSettingsMatchTheLiteralRendering) {
    const Case odd[] = {
        {"zero length", {0.02, 0, 0.5, 6, 15}},
        {"negative length", {0.02, -20, 0.5, 6, 15}},
        {"huge length", {0.02, 1e300, 0.5, 3, 15}},
        {"infinite length", {0.02, inf, 0.5, 3, 15}},
        {"negative infinite length", {0.02, -inf, 0.5, 3, 15}},
        {"zero intensity", {0.02, 20, 0, 6, 15}},
        {"negative intensity", {0.02, 20, -0.5, 6, 15}},
        {"strong negative intensity", {0.02, 20, -300, 6, 15}},
        {"infinite intensity", {0.02, 20, inf, 6, 15}},
        {"negative infinite intensity", {0.02, 20, -inf, 6, 15}},
        {"huge angle", {0.02, 20, 0.5, 6, 1e300}},
        {"infinite angle", {0.02, 20, 0.5, 6, inf}},
        {"many spikes", {0.001, 20, 0.5, 1000, 15}},
        {"nothing bright", {0.0, 20, 0.5, 6, 15}},
        {"everything bright", {1.0, 20, 0.5, 6, 15}},
    };
    const PlanarImage pictures[] = {star_field(90, 70, 15, 5), borders(23, 19)};
    for (const PlanarImage& p : pictures) {
        for (const Case& s : odd) expect_same_as_literal(p, s, {1, 2, 7});
    }
}

TEST(Render, TuningAtItsExtremesChangesNoByte) {
    const PlanarImage pictures[] = {star_field(61, 47, 12, 11), borders(19, 23)};
    const Case cases[] = {
        {"defaults", {0.02}},
        {"long slanted spikes", {0.02, 45, 1.5, 5, 33.3}},
        {"negative intensity", {0.02, 20, -0.5, 6, 15}},
        {"infinite intensity", {0.02, 20, inf, 3, 15}},
        {"level spikes", {0.02, 25, 0.8, 2, 0}},
    };
    for (const PlanarImage& p : pictures) {
        for (const Case& c : cases) expect_tuned_same_as_literal(p, c);
    }
}

TEST(Render, FlaresOfOneColourAndDifferentValues) {
    // Neighbours of the same colour whose map values differ: their spikes'
    // samples differ although their colour does not, whether the weights are
    // kept per value or worked out flare by flare.
    const PlanarImage picture = make_image(48, 40, [](std::uint32_t x, std::uint32_t y) {
        const bool star = y >= 18 && y <= 21 && x >= 20 && x <= 27;
        return star ? Pixel{255, 255, 255} : Pixel{8, 9, 12};
    });
    std::vector<std::uint16_t> map(picture.pixel_count(), 2000);
    for (std::uint32_t y = 18; y <= 21; ++y)
        for (std::uint32_t x = 20; x <= 27; ++x) map[std::size_t{y} * picture.width + x] = 65535 - 3000 * ((x + y) % 4);
    const gleamix::Settings settings{0.02, 9, 0.9, 6, 15};
    const PlanarImage want = literal::add_flares(picture, map, 0.5, settings);
    for (const Tuned& t : {Tuned{"defaults", {}}, tunings[0]}) {
        PlanarImage got = gleamix::allocate_output(picture);
        gleamix::add_flares_tuned(picture, got, map, 0.5, settings, 1, nullptr, {}, t.tuning);
        EXPECT_EQ(first_difference(want, got), "") << t.name;
    }
}

TEST(Render, FlaresRepeatedAlongARowAndDownACore) {
    // Flares of the same value and colour later in their row, or just below,
    // share their samples: a star repeated along the rows, across the binades
    // at x = 32 and 64 where the samples' rounding changes, and a saturated
    // core, each drawn by one band and cut by many.
    const PlanarImage star = star_field(13, 9, 1, 21);
    const PlanarImage picture = make_image(100, 30, [&](std::uint32_t x, std::uint32_t y) {
        if (x >= 70 && x < 76 && y >= 12 && y < 17) return Pixel{255, 255, 255};
        const std::size_t i = std::size_t{(y + 3) % 9} * 13 + (x + 5) % 13;
        return Pixel{star.red[i], star.green[i], star.blue[i]};
    });
    const auto map = gleamix::make_lightness_map(picture);
    const gleamix::Settings settings{0.05, 14, 0.9, 6, 15};
    const double level = gleamix::percentile_level(map, picture.width, picture.height, settings.threshold).level;
    const PlanarImage want = literal::add_flares(picture, map, level, settings);
    for (const Tuned& t : {Tuned{"defaults", {}}, tunings[1], tunings[5]}) {
        for (unsigned threads : {1u, 3u}) {
            PlanarImage got = gleamix::allocate_output(picture);
            gleamix::add_flares_tuned(picture, got, map, level, settings, threads, nullptr, {}, t.tuning);
            EXPECT_EQ(first_difference(want, got), "") << t.name << ", " << threads << " threads";
        }
    }
}

TEST(Render, FirstSamplesOfManySpikesOnWholeLevels) {
    // Every spike's first sample lies on the flare's own pixel, where light
    // that only adds is deposited for all the spikes at once.  Intensities
    // that put its level there on or next to a whole number leave its floor
    // to the exact weights.
    const PlanarImage picture = make_image(15, 11, [](std::uint32_t x, std::uint32_t y) {
        return x == 7 && y == 5 ? Pixel{255, 255, 255} : Pixel{40, 30, 20};
    });
    const auto map = gleamix::make_lightness_map(picture);
    const double length = 6, first = std::exp(-std::pow(gleamix::sample_step / length, 2.0));
    for (double level : {1.0, 2.0, 3.0, 7.0, 40.0, 100.0}) {
        for (double nudge : {-0x1p-40, 0.0, 0x1p-40}) {
            const double intensity = level / (255.0 * gleamix::sample_share * first) * (1 + nudge);
            const gleamix::Settings settings{0.01, length, intensity, 6, 15};
            const PlanarImage want = literal::add_flares(picture, map, 0.5, settings);
            PlanarImage got = gleamix::allocate_output(picture);
            gleamix::add_flares(picture, got, map, 0.5, settings, 1);
            EXPECT_EQ(first_difference(want, got), "") << level << " levels, nudged by " << nudge;
        }
    }
}

TEST(Render, PixelsJustAboveTheLevelAmongDarkOnes) {
    // The grey's value is the first that flares, and its brightest channel
    // the dimmest that can; its flare is faint, and shows only at a great
    // intensity and length.  The red pixel is as bright in one channel and
    // does not flare.
    for (std::uint32_t width : {40u, 16u, 7u}) {
        const std::uint32_t gx = width > 8 ? 5 : 2, rx = width - 2;
        const PlanarImage picture = make_image(width, 6, [=](std::uint32_t x, std::uint32_t y) {
            if (x == gx && y == 2) return Pixel{130, 130, 130};
            if (x == rx && y == 3) return Pixel{250, 5, 5};
            return Pixel{10, 10, 10};
        });
        const double level = (gleamix::lightness_value(130, 130, 130) - 0.5) / 65535.0;
        const gleamix::Settings settings{0.02, 5000, 1e5, 4, 20};
        const PlanarImage want = literal::add_flares(picture, gleamix::make_lightness_map(picture), level, settings);
        ASSERT_NE(first_difference(picture, want), "") << width;
        PlanarImage got = gleamix::allocate_output(picture);
        gleamix::add_flares(picture, got, level, settings, 1);
        EXPECT_EQ(first_difference(want, got), "") << width;
    }
}

TEST(Render, ProgressCountsTheWorkAndACancelStopsIt) {
    const PlanarImage field = star_field(120, 200, 30, 12);
    const auto map = gleamix::make_lightness_map(field);
    const double level = gleamix::percentile_level(map, field.width, field.height, 0.02).level;
    for (unsigned threads : {1u, 4u}) {
        gleamix::Progress progress;
        PlanarImage out = gleamix::allocate_output(field);
        gleamix::add_flares(field, out, map, level, {0.02}, threads, &progress);
        EXPECT_GT(progress.total.load(), 1u);
        EXPECT_GT(progress.done.load(), 0u);
        EXPECT_LE(progress.done.load(), progress.total.load());

        gleamix::Progress cancelled;
        cancelled.cancel = true;
        gleamix::add_flares(field, out, map, level, {0.02}, threads, &cancelled);
        EXPECT_EQ(cancelled.done.load(), 0u) << threads << " threads";
    }
    // A cancel raised as the first band ends, on one thread, leaves every
    // later band undrawn: a band looks at it before each row of its flares.
    auto bands_drawn = [&](bool cancel_after_first) {
        gleamix::Progress progress;
        int bands = 0;
        PlanarImage out = gleamix::allocate_output(field);
        gleamix::add_flares(field, out, map, level, {0.02}, 1, &progress, [&](std::uint32_t, std::uint32_t) {
            ++bands;
            if (cancel_after_first) progress.cancel = true;
        });
        return bands;
    };
    EXPECT_GT(bands_drawn(false), 1);
    EXPECT_EQ(bands_drawn(true), 1);
}

TEST(Render, FlaresCrossingManyBandsAndTheirEdges) {
    // Tall pictures with long spikes cross band edges everywhere.
    const PlanarImage tall = star_field(40, 400, 30, 8);
    expect_same_as_literal(tall, {"long vertical spikes", {0.01, 120, 2.0, 4, 90}}, {1, 2, 3, 7});
    expect_same_as_literal(tall, {"long slanted spikes", {0.01, 80, 1.0, 6, 7}}, {1, 3, 7});
}

// A black picture with bright pixels at the binades' edges of both axes (1,
// 2, 3, 4, 7, 8, ... and the last column and row), where kept adds and
// weights change hands, and past 4096 and 8192, where a pixel is few ulps.
PlanarImage sparse(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint32_t> xs, ys;
    for (std::uint32_t b = 1; b < 16384; b *= 2) {
        for (std::uint32_t v : {b - 1, b, b + 1}) {
            if (v < w) xs.push_back(v);
            if (v < h) ys.push_back(v);
        }
    }
    xs.push_back(w - 1);
    ys.push_back(h - 1);
    std::vector<Pixel> pixels(std::size_t{w} * h, Pixel{0, 0, 0});
    const Pixel colours[] = {{255, 255, 255}, {255, 120, 40}, {60, 140, 255}, {250, 250, 250}};
    for (std::size_t k = 0; k < std::max(xs.size(), ys.size()); ++k) {
        const std::uint32_t x = xs[k % xs.size()], y = ys[(k * 7) % ys.size()];
        pixels[std::size_t{y} * w + x] = colours[k % 4];
    }
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) { return pixels[std::size_t{y} * w + x]; });
}

TEST(Render, WideAndTallSparsePictures) {
    // Spikes that run thousands of pixels along the long side, and leave the
    // short one within a few samples: the weights a pass keeps are bounded by
    // how far its spikes can go in the picture.
    const Case cases[] = {
        {"long spikes", {0.0005, 300, 0.9, 6, 15}},
        {"level and upright spikes", {0.0005, 120, 0.7, 2, 0}},
        {"five slanted spikes", {0.0005, 80, 1.2, 5, 33.3}},
        {"nearly level spikes", {0.0005, 2000, 2.0, 3, 0.01}},
    };
    const PlanarImage wide = sparse(9000, 24), tall = sparse(24, 9000);
    for (const PlanarImage* p : {&wide, &tall}) {
        ASSERT_NE(first_difference(*p, literal::add_flares(*p, gleamix::make_lightness_map(*p), 0.9, {.length = 10, .intensity = 1, .spikes = 1, .angle = 0})), "");
        for (const Case& c : cases) expect_same_as_literal(*p, c, {1, 3});
    }
    const Tuned tuned[] = {
        {"weights kept a value at a time, in rounds", {.weight_budget = 300}},
        {"no weights kept", {.weight_budget = 0}},
        {"few spike weights kept", {.weight_memo_bytes = 4096}},
    };
    const auto map = gleamix::make_lightness_map(wide);
    const Case& c = cases[0];
    const double level = gleamix::percentile_level(map, wide.width, wide.height, c.settings.threshold).level;
    const PlanarImage want = literal::add_flares(wide, map, level, c.settings);
    for (const Tuned& t : tuned) {
        PlanarImage got = gleamix::allocate_output(wide);
        gleamix::add_flares_tuned(wide, got, map, level, c.settings, 3, nullptr, {}, t.tuning);
        EXPECT_EQ(first_difference(want, got), "") << t.name;
    }
}

TEST(Render, PixelsJustBrightEnoughToFlareStandingAlone) {
    // Every grey and every blue, each the only bright pixel among the sixteen
    // of its row around it, which the selection looks at together: whatever
    // the level, the dimmest pixel that flares is among them, and the
    // intensity makes even its flare show.
    const PlanarImage ramp = make_image(40, 256, [](std::uint32_t x, std::uint32_t y) {
        const auto v = static_cast<std::uint8_t>(y);
        if (x == 20) return Pixel{v, v, v};
        return x == 5 ? Pixel{0, 0, v} : Pixel{0, 0, 1};
    });
    for (double threshold : {0.002, 0.01, 0.03, 0.045}) {
        expect_same_as_literal(ramp, {"short strong spikes", {threshold, 3, 2000, 4, 15}}, {1, 3});
    }
}

TEST(Render, RowsReportedFinalAreNotDrawnOnAfterwards) {
    // Bands of one to three rows, finished in any order by seven threads:
    // the rows of each run reported done are copied there and then, and the
    // copies must be the finished picture's rows, every row reported once.
    const PlanarImage source = star_field(90, 240, 30, 9);
    const Case c{"long spikes", {0.02, 40, 1.0, 4, 20}};
    const auto map = gleamix::make_lightness_map(source);
    const double level = gleamix::percentile_level(map, source.width, source.height, c.settings.threshold).level;
    for (unsigned threads : {1u, 7u}) {
        PlanarImage got = gleamix::allocate_output(source);
        PlanarImage seen = gleamix::allocate_output(source);
        std::vector<std::atomic<int>> reported(source.height);
        const gleamix::FlareTuning tuning{.min_band_rows = 1, .max_band_rows = 3};
        const gleamix::RowsDone rows_done = [&](std::uint32_t first, std::uint32_t count) {
            for (std::uint32_t y = first; y < first + count; ++y) ++reported[y];
            const std::size_t from = std::size_t{first} * source.width;
            const std::size_t to = from + std::size_t{count} * source.width;
            for (std::size_t i = from; i < to; ++i) {
                seen.red[i] = got.red[i];
                seen.green[i] = got.green[i];
                seen.blue[i] = got.blue[i];
            }
        };
        gleamix::add_flares_tuned(source, got, map, level, c.settings, threads, nullptr, rows_done, tuning);
        for (std::uint32_t y = 0; y < source.height; ++y) ASSERT_EQ(reported[y].load(), 1) << "row " << y << ", " << threads << " threads";
        EXPECT_EQ(first_difference(got, seen), "") << threads << " threads";
    }
}

TEST(Render, SpikeCountsTooLargeToListInAdvance) {
    // Above 65536 spikes per pass the directions are worked out flare by flare.
    const PlanarImage one_star = make_image(9, 7, [](std::uint32_t x, std::uint32_t y) {
        if (x == 4 && y == 3) return Pixel{255, 255, 255};
        return x == 1 && y == 1 ? Pixel{255, 200, 100} : Pixel{10, 10, 10};
    });
    // Two pixels wanted: the level is the orange one's, so the white one gets
    // the full flare.
    expect_same_as_literal(one_star, {"seventy thousand spikes", {0.04, 4, 0.3, 70000, 15}}, {1, 3});
}

// The peak resident size of a whole run of the program, in bytes; 0 when it
// could not be run or failed.
std::uint64_t peak_of_run(const std::vector<std::string>& args) {
    std::vector<std::string> words = {GLEAMIX_EXE};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = spawn_quietly(words);
    if (pid < 0) return 0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

TEST(Render, PeakMemoryDoesNotGrowWithTheSpikeCount) {
    // Short spikes on a small picture, so that even 65536 of them a pass are
    // drawn at once: what the run holds beyond a one-spike run's is the
    // directions' list and the flares' own samples, a few megabytes, not
    // caches sized by the spike count.
    TempDir dir;
    const PlanarImage picture = make_image(64, 48, [](std::uint32_t x, std::uint32_t y) {
        if ((x == 20 && y == 20) || (x == 40 && y == 30)) return Pixel{255, 240, 200};
        return Pixel{static_cast<std::uint8_t>(x % 7), 3, static_cast<std::uint8_t>(y % 5)};
    });
    write_file(dir.file("in.tga"), tga_bytes(picture, {}));
    auto peak = [&](int spikes) {
        return peak_of_run({"-q", "-t", "0.001", "-l", "2", "-n", std::to_string(spikes), dir.file("in.tga"),
                            dir.file("out.tga")});
    };
    const std::uint64_t one = peak(1);
    ASSERT_GT(one, 0u);
    for (int spikes : {16, 17, 1000, 10000, 65536, 70000}) {
        const std::uint64_t many = peak(spikes);
        ASSERT_GT(many, 0u) << spikes << " spikes";
        EXPECT_LT(many, one + (std::uint64_t{16} << 20)) << spikes << " spikes: " << many << " bytes against " << one;
    }
}

TEST(Render, EmptyPictures) {
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{5u, 0u}}) {
        PlanarImage source;
        gleamix::allocate_planes(source, w, h);
        PlanarImage out = gleamix::allocate_output(source);
        gleamix::add_flares(source, out, {}, 1.0, {}, 3);
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
        EXPECT_TRUE(out.red.empty());
    }
}

// ---- Deep pictures ---------------------------------------------------------------
// The same pictures at 16 bits (s * 257) and as floats (s / 255), which give
// the 8-bit run's lightness map and spike colours, and pictures made at their
// own depth, with every 16-bit level and float value a picture may have.

PlanarImage deepened(const PlanarImage& p, Depth depth, double scale = 1.0) {
    PlanarImage out;
    gleamix::allocate_planes(out, p.width, p.height, depth);
    out.metadata = p.metadata;
    out.float_scale = scale;
    const gleamix::Plane* from[] = {&p.red, &p.green, &p.blue};
    gleamix::Plane* to[] = {&out.red, &out.green, &out.blue};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < p.pixel_count(); ++i) {
            if (depth == Depth::u16)
                out.samples<std::uint16_t>(*to[k])[i] = static_cast<std::uint16_t>((*from[k])[i] * 257);
            else
                out.samples<float>(*to[k])[i] = static_cast<float>((*from[k])[i] / 255.0 * scale);
        }
    }
    return out;
}

// A picture of `depth` whose samples are value(x, y, channel), 0..1 (a float
// picture's may be anything), levels rounded.
PlanarImage deep_image(std::uint32_t w, std::uint32_t h, Depth depth,
                       const std::function<double(std::uint32_t, std::uint32_t, int)>& value, double scale = 1.0) {
    PlanarImage out;
    gleamix::allocate_planes(out, w, h, depth);
    out.float_scale = scale;
    gleamix::Plane* to[] = {&out.red, &out.green, &out.blue};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            for (int k = 0; k < 3; ++k) {
                const double v = value(x, y, k);
                if (depth == Depth::u16)
                    out.samples<std::uint16_t>(*to[k])[i] =
                        static_cast<std::uint16_t>(std::lround(std::min(1.0, std::max(0.0, v)) * 65535));
                else
                    out.samples<float>(*to[k])[i] = static_cast<float>(v);
            }
        }
    }
    return out;
}

// Stars on a faint sky at the depth's own resolution: levels and values no
// 8-bit picture has, cores near and at white.  A float sky may be scaled.
PlanarImage deep_field(std::uint32_t w, std::uint32_t h, int stars, std::uint64_t seed, Depth depth,
                       double scale = 1.0) {
    Random rnd{seed};
    std::vector<double> light(std::size_t{w} * h * 3);
    for (double& v : light) v = 0.002 + 0.01 * rnd.uniform();
    for (int s = 0; s < stars; ++s) {
        const double sx = rnd.uniform() * w, sy = rnd.uniform() * h;
        const double radius = 0.4 + 3 * rnd.uniform() * rnd.uniform();
        const double peak = 0.3 + 1.2 * rnd.uniform();
        const double tint[3] = {0.5 + 0.5 * rnd.uniform(), 0.5 + 0.5 * rnd.uniform(), 0.5 + 0.5 * rnd.uniform()};
        for (int dy = -8; dy <= 8; ++dy) {
            for (int dx = -8; dx <= 8; ++dx) {
                const long x = static_cast<long>(sx) + dx, y = static_cast<long>(sy) + dy;
                if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) continue;
                const double v = peak * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * radius * radius));
                for (int k = 0; k < 3; ++k) light[(static_cast<std::size_t>(y) * w + x) * 3 + k] += v * tint[k];
            }
        }
    }
    return deep_image(
        w, h, depth,
        [&](std::uint32_t x, std::uint32_t y, int k) {
            const double v = light[(std::size_t{y} * w + x) * 3 + k];
            return depth == Depth::f32 ? std::min(v, 1.0) * scale : v;
        },
        scale);
}

const Depth deep_depths[] = {Depth::u16, Depth::f32};
const char* depth_name(Depth d) { return d == Depth::u8 ? "8 bits" : d == Depth::u16 ? "16 bits" : "float"; }

TEST(RenderAtDepth, StarFieldsMatchTheLiteralRendering) {
    const unsigned all = gleamix::available_threads();
    const Case cases[] = {
        {"defaults", {0.001}},
        {"more flares", {0.02}},
        {"two spikes, level angle", {0.02, 25, 0.8, 2, 0}},
        {"five spikes, long and strong", {0.01, 45, 1.5, 5, 33.3}},
        {"negative intensity", {0.02, 20, -0.5, 6, 15}},
        {"every pixel bright", {1.0, 3, 0.3, 4, 10}},
    };
    for (Depth d : deep_depths) {
        const PlanarImage pictures[] = {deepened(star_field(120, 90, 30, 1), d), deep_field(97, 131, 25, 2, d),
                                        deepened(borders(41, 67), d)};
        for (const PlanarImage& p : pictures) {
            for (const Case& c : cases) {
                SCOPED_TRACE(depth_name(d));
                expect_same_as_literal(p, c, {1, 2, 3, all});
            }
        }
    }
}

TEST(RenderAtDepth, TuningAtItsExtremesChangesNoSample) {
    const Case cases[] = {
        {"long slanted spikes", {0.02, 45, 1.5, 5, 33.3}},
        {"negative intensity", {0.02, 20, -0.5, 6, 15}},
        {"infinite intensity", {0.02, 20, inf, 3, 15}},
    };
    for (Depth d : deep_depths) {
        const PlanarImage pictures[] = {deep_field(61, 47, 12, 11, d), deepened(borders(19, 23), d)};
        for (const PlanarImage& p : pictures) {
            for (const Case& c : cases) {
                SCOPED_TRACE(depth_name(d));
                expect_tuned_same_as_literal(p, c);
            }
        }
    }
}

TEST(RenderAtDepth, FloatSamplesOfEveryKind) {
    // NaN, infinities, negative samples and samples beyond the scale, each
    // taken as the run takes it (0, 0, 0 and 1), next to and inside stars;
    // the samples no deposit raises keep their values, NaN payloads and
    // negative zeros included.
    const float nan = std::numeric_limits<float>::quiet_NaN(), payload = std::bit_cast<float>(0x7fc12345u);
    const float finf = std::numeric_limits<float>::infinity();
    const float odd[] = {nan, payload, finf, -finf, -0.0f, -0.25f, 1.5f, 7.0f, 1e30f, 0x1p-140f};
    for (double scale : {1.0, 3.5}) {
        PlanarImage p = deep_field(53, 41, 10, 17, Depth::f32, scale);
        Random rnd{5};
        gleamix::Plane* planes[] = {&p.red, &p.green, &p.blue};
        for (int n = 0; n < 300; ++n) {
            const std::size_t i = rnd.below(static_cast<std::uint32_t>(p.pixel_count()));
            p.samples<float>(*planes[rnd.below(3)])[i] = odd[rnd.below(std::size(odd))];
        }
        for (const Case& c : {Case{"defaults", {0.02}}, Case{"strong", {0.05, 15, 3.0, 4, 10}},
                              Case{"negative intensity", {0.02, 20, -0.5, 6, 15}}}) {
            SCOPED_TRACE(scale);
            expect_same_as_literal(p, c, {1, 3});
        }
    }
}

TEST(RenderAtDepth, FlaresNearAndAtTheTopLevel) {
    // Cores at white and a level or two below it, where light that only adds
    // saturates, and intensities that put a level on a whole number next to M.
    for (Depth d : deep_depths) {
        const PlanarImage p = deep_image(31, 23, d, [](std::uint32_t x, std::uint32_t y, int k) {
            if (x >= 10 && x < 14 && y >= 9 && y < 12) return 1.0 - (x - 10) / 65535.0;
            if (x == 22 && y == 5) return k == 0 ? 1.0 : 0.9999;
            return 0.97 + 0.001 * ((x * 7 + y * 3 + k) % 11);
        });
        for (const Case& c : {Case{"saturating", {0.2, 10, 5.0, 6, 15}}, Case{"faint", {0.2, 10, 0.01, 6, 15}},
                              Case{"darkening", {0.2, 10, -2.0, 5, 15}}}) {
            SCOPED_TRACE(depth_name(d));
            expect_tuned_same_as_literal(p, c);
        }
    }
}

TEST(RenderAtDepth, FirstSamplesOnWholeLevels) {
    // Intensities that put the first sample's level on or next to a whole
    // number, small and large against M: the quick levels, single or double,
    // leave those floors to the exact weights.
    for (Depth d : deep_depths) {
        const PlanarImage picture = deep_image(15, 11, d, [](std::uint32_t x, std::uint32_t y, int) {
            return x == 7 && y == 5 ? 1.0 : 0.1;
        });
        const double top = gleamix::top_level(d);
        const auto map = gleamix::make_lightness_map(picture);
        const double length = 6, first = std::exp(-std::pow(gleamix::sample_step / length, 2.0));
        // On the centre pixel, whose weight is 1, and on its neighbours,
        // whose weight exp(-1/2) the quick weights only approximate.
        for (const double weight : {1.0, std::exp(-0.5)}) {
            for (double level : {1.0, 2.0, 7.0, 1000.0, 4097.0, 40000.0, 65535.0, 1e6, 9999999.0}) {
                for (double nudge : {-0x1p-40, -0x1p-51, 0.0, 0x1p-51, 0x1p-40}) {
                    const double intensity = level / (top * gleamix::sample_share * first * weight) * (1 + nudge);
                    const gleamix::Settings settings{0.01, length, intensity, 6, 15};
                    const PlanarImage want = literal::add_flares(picture, map, 0.5, settings);
                    for (const Tuned& t : {Tuned{"defaults", {}}, tunings[8]}) {
                        PlanarImage got = gleamix::allocate_output(picture);
                        gleamix::add_flares_tuned(picture, got, map, 0.5, settings, 1, nullptr, {}, t.tuning);
                        EXPECT_EQ(sample_difference(want, got), "")
                            << depth_name(d) << ", " << level << " levels, nudged by " << nudge << ", " << t.name;
                    }
                }
            }
        }
    }
}

TEST(RenderAtDepth, PixelsJustBrightEnoughToFlareStandingAlone) {
    // Greys a hair below and above the level, each the only bright pixel
    // among the eight or four of its row that the selection looks at
    // together, in the middle of a row and at its end: the first that
    // flares and the last that does not, whatever the scale.
    for (Depth d : deep_depths) {
        for (double scale : {1.0, 2.5}) {
            const std::uint32_t w = 37, h = 160;
            const PlanarImage p = deep_image(
                w, h, d,
                [&](std::uint32_t x, std::uint32_t y, int) {
                    const double v = 0.5 + (static_cast<double>(y) - 80) * (d == Depth::u16 ? 0x1p-17 : 0x1p-23);
                    return (x == 13 || x == w - 1) ? v * (d == Depth::f32 ? scale : 1.0) : 0.01;
                },
                d == Depth::f32 ? scale : 1.0);
            if (d == Depth::u16 && scale != 1.0) continue;
            // A flare just above the level is faint, and shows only at a
            // great intensity and length.
            const gleamix::Settings settings{0.5, 1e6, 1e4, 4, 15};
            for (double level : {0.5, 0.4999, 0.50001}) {
                const PlanarImage want = literal::add_flares(p, literal::lightness_map(p), level, settings);
                PlanarImage got = gleamix::allocate_output(p);
                gleamix::add_flares(p, got, level, settings, 2);
                EXPECT_EQ(sample_difference(want, got), "") << depth_name(d) << ", scale " << scale << ", level " << level;
            }
        }
    }
}

TEST(RenderAtDepth, RelativeStrengthCountsUpToTheBrightestPixel) {
    // A linear picture, its brightest pixel at 0.05 of white: measured up to
    // white its flares are faint, measured up to the brightest pixel they
    // are as strong as a stretched picture's.
    for (Depth d : {Depth::u8, Depth::u16, Depth::f32}) {
        const PlanarImage linear = d == Depth::u8 ? make_image(60, 50, [](std::uint32_t x, std::uint32_t y) {
            const bool star = (x == 20 && y == 20) || (x == 41 && y == 30);
            return star ? Pixel{13, 12, 11} : Pixel{static_cast<std::uint8_t>((x + y) % 3), 1, 1};
        })
                                                  : deep_field(60, 50, 8, 23, d, 1.0);
        PlanarImage dim = linear;
        if (d != Depth::u8) {
            for (gleamix::Plane* plane : {&dim.red, &dim.green, &dim.blue}) {
                for (std::size_t i = 0; i < dim.pixel_count(); ++i) {
                    if (d == Depth::u16)
                        dim.samples<std::uint16_t>(*plane)[i] = dim.samples<std::uint16_t>(*plane)[i] / 20;
                    else
                        dim.samples<float>(*plane)[i] = dim.samples<float>(*plane)[i] * 0.05f;
                }
            }
        }
        for (bool relative : {false, true}) {
            SCOPED_TRACE(depth_name(d));
            SCOPED_TRACE(relative ? "relative" : "up to white");
            expect_same_as_literal(dim, {"defaults", {.threshold = 0.01, .relative = relative}}, {1, 3});
            expect_tuned_same_as_literal(
                dim, {"long", {.threshold = 0.01, .length = 40, .intensity = 1.0, .spikes = 4, .relative = relative}});
        }
        const auto map = gleamix::make_lightness_map(dim);
        const double level = gleamix::percentile_level(map, dim.width, dim.height, 0.01).level;
        auto flared = [&](bool relative) {
            PlanarImage out = gleamix::allocate_output(dim);
            gleamix::add_flares(dim, out, map, level, {.threshold = 0.01, .relative = relative}, 2);
            return out;
        };
        // The relative flares add several times the light.
        auto added = [&](const PlanarImage& out) {
            double sum = 0;
            for (const auto& [a, b] : {std::pair{&dim.red, &out.red}, {&dim.green, &out.green}, {&dim.blue, &out.blue}}) {
                for (std::size_t i = 0; i < dim.pixel_count(); ++i) {
                    if (d == Depth::u8) sum += ((*b)[i] - (*a)[i]) / 255.0;
                    if (d == Depth::u16)
                        sum += (out.samples<std::uint16_t>(*b)[i] - dim.samples<std::uint16_t>(*a)[i]) / 65535.0;
                    if (d == Depth::f32) sum += out.samples<float>(*b)[i] - dim.samples<float>(*a)[i];
                }
            }
            return sum;
        };
        EXPECT_GT(added(flared(true)), 5 * added(flared(false))) << depth_name(d);
    }
}

TEST(RenderAtDepth, RelativeStrengthOfAPictureBarelyAboveItsLevel) {
    // Relative strength where the brightest pixels lie a hair above the level
    // (their flares are whole), and where none does (nothing flares).
    for (Depth d : deep_depths) {
        const PlanarImage hair = deep_image(21, 17, d, [](std::uint32_t x, std::uint32_t y, int) {
            return (x == 10 && y == 8) || (x == 3 && y == 3) ? 0.30002 : 0.3;
        });
        const PlanarImage flat = deep_image(9, 7, d, [](auto, auto, int) { return 0.3; });
        SCOPED_TRACE(depth_name(d));
        expect_same_as_literal(hair, {"the two brightest", {0.007, 6, 0.9, 6, 15, {}, true}}, {1, 2});
        expect_same_as_literal(flat, {"everything", {1.0, 20, 0.5, 6, 15, {}, true}}, {1, 2});
    }
}

TEST(RenderAtDepth, WideAndTallSparsePictures) {
    for (Depth d : deep_depths) {
        const PlanarImage wide = deepened(sparse(6000, 20), d), tall = deepened(sparse(20, 6000), d);
        for (const PlanarImage* p : {&wide, &tall}) {
            SCOPED_TRACE(depth_name(d));
            expect_same_as_literal(*p, {"long spikes", {0.0005, 300, 0.9, 6, 15}}, {1, 3});
        }
    }
}

TEST(RenderAtDepth, RowsReportedFinalHoldTheFinishedSamples) {
    for (Depth d : deep_depths) {
        const PlanarImage source = deep_field(50, 120, 15, 9, d);
        const auto map = gleamix::make_lightness_map(source);
        const double level = gleamix::percentile_level(map, source.width, source.height, 0.02).level;
        PlanarImage got = gleamix::allocate_output(source);
        PlanarImage seen = gleamix::allocate_output(source);
        const std::size_t bytes = gleamix::sample_bytes(d);
        const gleamix::RowsDone rows_done = [&](std::uint32_t first, std::uint32_t count) {
            const std::size_t from = std::size_t{first} * source.width * bytes, n = std::size_t{count} * source.width * bytes;
            std::memcpy(seen.red.data() + from, got.red.data() + from, n);
            std::memcpy(seen.green.data() + from, got.green.data() + from, n);
            std::memcpy(seen.blue.data() + from, got.blue.data() + from, n);
        };
        const gleamix::FlareTuning tuning{.min_band_rows = 1, .max_band_rows = 3};
        gleamix::add_flares_tuned(source, got, map, level, {0.02, 40, 1.0, 4, 20}, 5, nullptr, rows_done, tuning);
        EXPECT_EQ(sample_difference(got, seen), "") << depth_name(d);
    }
}

}  // namespace
