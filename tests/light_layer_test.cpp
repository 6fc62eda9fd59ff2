// The light alone: the layer a pass draws beside its output holds the same
// deposits over black, so that the source and the layer give the output
// again, byte for byte, and the output itself is what a pass without a
// layer draws.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "analysis/analysis.h"
#include "analysis/entered_value.h"
#include "base/run_memory.h"
#include "flare/flare.h"
#include "flare/flare_plan.h"
#include "gleamix/gleamix.h"
#include "reference/literal_render.h"
#include "cli_support.h"
#include "deep_pictures.h"
#include "star_fields.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Settings;

// "" when the source and the layer, added (subtracted for darkening) and
// clamped channel by channel, are the output; else the first pixel where not.
std::string layer_identity(const PlanarImage& source, const PlanarImage& layer, const PlanarImage& output,
                           bool darkens) {
    if (layer.width != source.width || layer.height != source.height) return "the layer's size differs";
    const gleamix::Plane* planes[3][3] = {{&source.red, &layer.red, &output.red},
                                          {&source.green, &layer.green, &output.green},
                                          {&source.blue, &layer.blue, &output.blue}};
    for (int c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < source.pixel_count(); ++i) {
            const int s = (*planes[c][0])[i], l = (*planes[c][1])[i], o = (*planes[c][2])[i];
            const int composed = darkens ? std::max(0, s - l) : std::min(255, s + l);
            if (composed != o) {
                return "channel " + std::to_string(c) + " at (" + std::to_string(i % source.width) + ", " +
                       std::to_string(i / source.width) + "): source " + std::to_string(s) + ", layer " +
                       std::to_string(l) + ", output " + std::to_string(o);
            }
        }
    }
    return "";
}

struct Case {
    const char* name;
    Settings settings;
};

const double inf = std::numeric_limits<double>::infinity();

const Case cases[] = {
    {"defaults", {0.01}},
    {"long strong slanted spikes", {0.02, 45, 1.5, 5, 33.3}},
    {"one spike", {0.02, 20, 0.5, 1, 15}},
    {"negative intensity", {0.02, 20, -0.5, 6, 15}},
    {"strong negative intensity", {0.02, 20, -300, 6, 15}},
    {"infinite intensity", {0.02, 20, inf, 3, 15}},
    {"zero intensity", {0.02, 20, 0, 6, 15}},
    {"no spikes", {0.05, 20, 0.5, 0, 15}},
    {"nothing bright", {0.0, 20, 0.5, 6, 15}},
    {"every pixel bright", {1.0, 3, 0.3, 4, 10}},
};

const struct {
    const char* name;
    gleamix::FlareTuning tuning;
} tunings[] = {
    {"default tuning", {}},
    {"bands of one row", {.min_band_rows = 1, .max_band_rows = 1}},
    {"weights kept a few values at a time, in rounds", {.weight_budget = 300}},
    {"scalar kernel, exact weights, no memos", {.memo_bytes = 0, .kernel = gleamix::Kernel::scalar, .quick_exp = false}},
};

// Greys, whites and pure colours on every border, over a ramp that reaches
// white, so that flares land on saturated and unsaturated pixels alike.
PlanarImage ramp_with_borders(std::uint32_t w, std::uint32_t h) {
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        if (edge && (x + y) % 3 == 0) return (x + y) % 2 ? Pixel{255, 255, 255} : Pixel{0, 255, 200};
        const auto v = static_cast<std::uint8_t>(255 * x / (w - 1));
        return Pixel{v, static_cast<std::uint8_t>(v / 2), static_cast<std::uint8_t>(255 - v)};
    });
}

TEST(LightLayer, SourceAndLayerGiveTheOutputAndTheOutputIsUnchanged) {
    const PlanarImage pictures[] = {sky(83, 61, 60, 3), ramp_with_borders(37, 29), sky(1, 30, 5, 4)};
    for (const PlanarImage& p : pictures) {
        for (const Case& c : cases) {
            const Settings& s = c.settings;
            const auto map = gleamix::make_lightness_map(p);
            const double level = gleamix::percentile_level(map, p.width, p.height, s.threshold).level;
            const PlanarImage want = literal::add_flares(p, map, level, s);
            for (const auto& t : tunings) {
                for (unsigned threads : {1u, 3u}) {
                    const std::string where = std::string(c.name) + ", " + t.name + ", " + std::to_string(threads) +
                                              " threads, " + std::to_string(p.width) + " x " + std::to_string(p.height);
                    PlanarImage out = gleamix::allocate_output(p);
                    PlanarImage layer = gleamix::allocate_output(p);
                    gleamix::add_flares_tuned(p, out, map, level, s, threads, nullptr, {}, t.tuning, &layer);
                    EXPECT_EQ(first_difference(want, out), "") << where;
                    EXPECT_EQ(layer_identity(p, layer, out, s.intensity < 0), "") << where;
                }
            }
            // Drawn over the source, as the command does, the layer is the same.
            PlanarImage apart = gleamix::allocate_output(p), layer_apart = gleamix::allocate_output(p);
            gleamix::add_flares_and_layer(p, apart, layer_apart, level, s, 2);
            PlanarImage over = p, layer_over = gleamix::allocate_output(p);
            gleamix::add_flares_and_layer(over, over, layer_over, level, s, 2);
            EXPECT_EQ(first_difference(want, over), "") << c.name << ", drawn over the source";
            EXPECT_EQ(first_difference(layer_apart, layer_over), "") << c.name << ", drawn over the source";
        }
    }
}

// A white star on a bright grey: its spikes saturate the output round it,
// where the output minus the source says little, but the layer holds them
// whole, as the same star draws them on black (and, darkening, as it takes
// them out of white).  The map picks the star alone in all three pictures.
TEST(LightLayer, HoldsTheLightThatTheOutputClipped) {
    const std::uint32_t w = 71, h = 53, sx = 30, sy = 20;
    auto with_star = [&](Pixel ground) {
        return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
            return x == sx && y == sy ? Pixel{255, 255, 255} : ground;
        });
    };
    const PlanarImage bright = with_star({250, 240, 245}), black = with_star({0, 0, 0}), white = with_star({255, 255, 255});
    std::vector<std::uint16_t> map(std::size_t{w} * h, 0);
    map[std::size_t{sy} * w + sx] = 65535;
    for (const double intensity : {0.8, -0.8}) {
        const Settings s{0.001, 25, intensity, 6, 15};
        const PlanarImage& ground = intensity < 0 ? white : black;
        PlanarImage want = literal::add_flares(ground, map, 0.5, s);
        if (intensity < 0) gleamix::finish_layer(want, s);
        for (unsigned threads : {1u, 4u}) {
            PlanarImage out = gleamix::allocate_output(bright), layer = gleamix::allocate_output(bright);
            gleamix::add_flares_tuned(bright, out, map, 0.5, s, threads, nullptr, {}, {}, &layer);
            EXPECT_EQ(first_difference(want, layer), "") << "intensity " << intensity << ", " << threads << " threads";
            EXPECT_EQ(layer_identity(bright, layer, out, intensity < 0), "") << intensity;
        }
        // The plain difference would have lost most of the light: darkening
        // spikes are their centre samples alone, which take out all of it.
        PlanarImage out = gleamix::allocate_output(bright), layer = gleamix::allocate_output(bright);
        gleamix::add_flares_tuned(bright, out, map, 0.5, s, 1, nullptr, {}, {}, &layer);
        if (intensity > 0) {
            EXPECT_GT(pixel_at(layer, sx + 6, sy + 2).r, 100);
        }
        EXPECT_EQ(pixel_at(layer, sx, sy), (Pixel{255, 255, 255})) << intensity;
    }
}

// A picture that no flare reaches gives a black layer, whatever the sign.
TEST(LightLayer, BlackWhereNothingFlares) {
    const PlanarImage p = sky(20, 10, 1000, 5);
    for (const Settings& s : {Settings{0.0}, Settings{0.01, 20, -0.5, 0, 15}, Settings{0.01, 20, -0.5}}) {
        PlanarImage out = gleamix::allocate_output(p), layer = gleamix::allocate_output(p);
        gleamix::add_flares_and_layer(p, out, layer, s.spikes == 0 ? 0.0 : 1.0, s, 2);
        const PlanarImage black = make_image(20, 10, [](std::uint32_t, std::uint32_t) { return Pixel{0, 0, 0}; });
        EXPECT_EQ(first_difference(black, layer), "") << s.spikes << " spikes, intensity " << s.intensity;
    }
}

TEST(LightLayer, TheLibrarysRenderWithTheLayer) {
    PlanarImage p = sky(90, 70, 50, 8);
    p.metadata.xmp = {'<', 'x', '/', '>'};
    for (const gleamix::Settings& s : {gleamix::Settings{0.01}, gleamix::Settings{0.01, 30, -0.7, 5, 0}}) {
        const gleamix::Result plain = gleamix::render(p, s, 2);
        EXPECT_EQ(plain.layer.pixel_count(), 0u);
        const gleamix::Result r = gleamix::render_with_layer(p, s, 3);
        EXPECT_EQ(first_difference(plain.picture, r.picture), "");
        EXPECT_EQ(r.flares, plain.flares);
        EXPECT_EQ(layer_identity(p, r.layer, r.picture, s.intensity < 0), "") << s.intensity;
        EXPECT_EQ(r.layer.metadata.xmp, p.metadata.xmp);
    }
}

// The layer's planes are held while the flares are drawn and while either
// file is written, and a layer alone takes none of its own.
TEST(LightLayer, TheMemoryCheckCountsTheLayersPlanes) {
    gleamix::RunShape shape;
    shape.output = gleamix::FileFormat::tga;
    const std::uint32_t w = 3000, h = 2000;
    const gleamix::RunStages none = gleamix::run_stages(shape, w, h, 0, 0.9);
    shape.layer = gleamix::RunShape::Layer::alone;
    const gleamix::RunStages alone = gleamix::run_stages(shape, w, h, 0, 0.9);
    shape.layer = gleamix::RunShape::Layer::beside;
    shape.layer_output = gleamix::FileFormat::webp;
    const gleamix::RunStages beside = gleamix::run_stages(shape, w, h, 0, 0.9);
    const std::uint64_t planes = 3ull * w * h;
    EXPECT_EQ(alone.flare, none.flare);
    EXPECT_EQ(alone.write, none.write);
    EXPECT_EQ(beside.flare, none.flare + planes);
    // The WebP layer's encoder takes more than the TGA output's.
    EXPECT_GT(beside.write, none.write + planes);
}

// At 16 bits the identity is the 8-bit one with M = 65535.  At float
// samples a run works on levels: a sample s of scale fs enters as the level
// round(clamp(s / fs) * M), M = 2^24 - 1, a NaN or infinity as 0, and one
// whose level a flare changed leaves as float(level / M * fs), the others
// as they were, bits and all.  The layer is at the scale of 1, its samples
// float(L / M), and its levels L are what add to the source's (or, where
// the intensity darkens, are taken from them).
std::string deep_identity(const PlanarImage& source, const PlanarImage& layer, const PlanarImage& output,
                          bool darkens) {
    using gleamix::Depth;
    if (layer.depth != source.depth || output.depth != source.depth) return "the depths differ";
    if (source.depth == Depth::f32 && layer.float_scale != 1.0) return "the layer's scale is not 1";
    const gleamix::Plane* planes[3][3] = {{&source.red, &layer.red, &output.red},
                                          {&source.green, &layer.green, &output.green},
                                          {&source.blue, &layer.blue, &output.blue}};
    const double top = gleamix::top_level(source.depth);
    for (int c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < source.pixel_count(); ++i) {
            std::string want, got;
            if (source.depth == Depth::u16) {
                const long s = source.samples<std::uint16_t>(*planes[c][0])[i];
                const long l = layer.samples<std::uint16_t>(*planes[c][1])[i];
                const long o = output.samples<std::uint16_t>(*planes[c][2])[i];
                const long composed = darkens ? std::max(0L, s - l) : std::min(65535L, s + l);
                if (composed == o) continue;
                want = std::to_string(composed), got = std::to_string(o);
            } else {
                const float s = source.samples<float>(*planes[c][0])[i];
                const float l = layer.samples<float>(*planes[c][1])[i];
                const float o = output.samples<float>(*planes[c][2])[i];
                const auto ls = static_cast<long>(gleamix::entered_value(s, source.float_scale) * top + 0.5);
                const auto ll = static_cast<long>(l * top + 0.5);
                if (static_cast<float>(ll / top) != l) return "a layer sample that is no level: " + std::to_string(l);
                const long level = darkens ? std::max(0L, ls - ll) : std::min(static_cast<long>(top), ls + ll);
                const float composed = level == ls ? s : static_cast<float>(level / top * source.float_scale);
                if (std::bit_cast<std::uint32_t>(composed) == std::bit_cast<std::uint32_t>(o)) continue;
                want = std::to_string(composed), got = std::to_string(o);
            }
            return "channel " + std::to_string(c) + " at (" + std::to_string(i % source.width) + ", " +
                   std::to_string(i / source.width) + "): composed " + want + ", output " + got;
        }
    }
    return "";
}

TEST(LightLayer, AtSixteenBitsAndFloatSamples) {
    using gleamix::Depth;
    Random rnd{21};
    const PlanarImage stars = sky(71, 53, 40, 6);
    std::vector<PlanarImage> pictures;
    pictures.push_back(gleamix::convert_depth(stars, Depth::u16, 1));
    pictures.push_back(deep_noise(29, 23, Depth::u16, false, rnd));
    pictures.push_back(gleamix::convert_depth(stars, Depth::f32, 1));
    // Floats of every kind (NaN, infinities, beyond the scale), scaled.
    pictures.push_back(deep_noise(37, 31, Depth::f32, false, rnd));
    PlanarImage scaled = gleamix::convert_depth(stars, Depth::f32, 1);
    for (gleamix::Plane* plane : {&scaled.red, &scaled.green, &scaled.blue}) {
        for (float& v : scaled.samples<float>(*plane)) v *= 2.5f;
    }
    scaled.float_scale = 2.5;
    pictures.push_back(scaled);
    const Settings settings[] = {{0.01}, {0.02, 35, 1.8, 5, 40}, {0.02, 20, -0.6, 6, 15}, {0.05, 20, inf, 3, 15}};
    for (const PlanarImage& p : pictures) {
        for (const Settings& s : settings) {
            const std::string where = std::string(p.depth == Depth::u16 ? "16 bits" : "float") + ", scale " +
                                      std::to_string(p.float_scale) + ", intensity " + std::to_string(s.intensity);
            const auto map = gleamix::make_lightness_map(p);
            const double level = gleamix::percentile_level(map, p.width, p.height, s.threshold).level;
            const PlanarImage want = literal::add_flares(p, map, level, s);
            for (const auto& t : tunings) {
                PlanarImage out = gleamix::allocate_output(p), layer = gleamix::allocate_output(p);
                gleamix::add_flares_tuned(p, out, map, level, s, 3, nullptr, {}, t.tuning, &layer);
                EXPECT_EQ(deep_difference(want, out), "") << where << ", " << t.name;
                EXPECT_EQ(deep_identity(p, layer, out, s.intensity < 0), "") << where << ", " << t.name;
            }
            PlanarImage over = p, layer = gleamix::allocate_output(p);
            gleamix::add_flares_and_layer(over, over, layer, level, s, 2);
            EXPECT_EQ(deep_identity(p, layer, over, s.intensity < 0), "") << where << ", drawn over the source";
        }
    }
}

// The command's layer at its run's depth: a 16-bit PNG and a float TIFF of
// values beyond 1, each with its layer in a file of the same kind.
TEST(LightLayer, TheCommandsLayerAtItsRunsDepth) {
    using gleamix::Depth;
    TempDir dir;
    PlanarImage scaled = gleamix::convert_depth(sky(64, 40, 30, 9), Depth::f32, 1);
    for (gleamix::Plane* plane : {&scaled.red, &scaled.green, &scaled.blue}) {
        for (float& v : scaled.samples<float>(*plane)) v *= 3.0f;
    }
    const struct {
        PlanarImage picture;
        const char* name;
    } cases[] = {{gleamix::convert_depth(sky(64, 40, 30, 8), Depth::u16, 1), "png"}, {scaled, "tif"}};
    for (const auto& c : cases) {
        const std::string in = dir.file(std::string("in.") + c.name), out = dir.file(std::string("out.") + c.name),
                          light = dir.file(std::string("light.") + c.name);
        gleamix::write_image(c.picture, in);
        for (const char* intensity : {"0.9", "-0.9"}) {
            const InProcess r = run_in_process({"-t", "0.02", "-i", intensity, "--layer", light, in, out});
            ASSERT_EQ(r.error, "") << c.name;
            const PlanarImage source = gleamix::read_image(in, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            const PlanarImage layer = gleamix::read_image(light, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            const PlanarImage output = gleamix::read_image(out, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            ASSERT_EQ(source.depth, c.picture.depth);
            EXPECT_EQ(deep_identity(source, layer, output, intensity[0] == '-'), "") << c.name << ", " << intensity;
        }
    }
}


// Star mode's flares come through the same pass: its layer holds the same
// identity at every depth and thread count, with and without a cap on the
// stars, and its picture is star mode's without a layer.
TEST(LightLayer, InStarMode) {
    using gleamix::Depth;
    const unsigned all = gleamix::available_threads();
    for (Depth d : {Depth::u8, Depth::u16, Depth::f32}) {
        const PlanarImage p = star_fields::star_field(90, 60, star_fields::random_stars(90, 60, 30, 17), d, 0.05);
        for (const Settings& s : {Settings{.threshold = 0.02, .stars = true},
                                  Settings{.threshold = 0.02, .intensity = -0.7, .stars = true},
                                  Settings{.threshold = 0.05, .length = 40, .intensity = 1.5, .stars = true, .max_stars = 5}}) {
            const gleamix::Result plain = gleamix::render(p, s, 1);
            for (unsigned threads : {1u, 2u, 3u, all}) {
                const gleamix::Result r = gleamix::render_with_layer(p, s, threads);
                const std::string where = std::to_string(static_cast<int>(d)) + ", intensity " +
                                          std::to_string(s.intensity) + ", " + std::to_string(threads) + " threads";
                EXPECT_EQ(deep_difference(plain.picture, r.picture), "") << where;
                EXPECT_GT(r.flares, 0u) << where;
                EXPECT_LT(r.flares, r.stars + 1) << where;
                EXPECT_EQ(d == Depth::u8 ? layer_identity(p, r.layer, r.picture, s.intensity < 0)
                                         : deep_identity(p, r.layer, r.picture, s.intensity < 0),
                          "")
                    << where;
            }
        }
    }
}

}  // namespace
