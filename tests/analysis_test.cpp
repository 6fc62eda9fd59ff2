#include <gtest/gtest.h>

#include <limits>

#include "analysis/analysis.h"
#include "colour/colour.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::percentile_level;

TEST(LightnessMap, EveryColourGetsTheLightnessOfTheConversion) {
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                double h = 0, s = 0, l = 0;
                gleamix::rgb_to_hsl(r / 255.0, g / 255.0, b / 255.0, h, s, l);
                const auto expected = static_cast<std::uint16_t>(65535.0 * l);
                ASSERT_EQ(gleamix::lightness_value(r, g, b), expected) << r << " " << g << " " << b;
            }
        }
    }
}

TEST(LightnessMap, KnownValuesAndLayout) {
    EXPECT_EQ(gleamix::lightness_value(255, 255, 255), 65535);
    EXPECT_EQ(gleamix::lightness_value(0, 0, 0), 0);
    EXPECT_EQ(gleamix::lightness_value(255, 0, 0), 32767);  // truncated, not rounded
    const PlanarImage picture = make_image(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 100), static_cast<std::uint8_t>(y * 200), 9};
    });
    EXPECT_EQ(gleamix::make_lightness_map(picture), literal::lightness_map(picture));
    EXPECT_TRUE(gleamix::make_lightness_map(PlanarImage{}).empty());
}

std::vector<std::uint16_t> filled(std::size_t n, std::uint16_t v) { return std::vector<std::uint16_t>(n, v); }

TEST(PercentileLevel, ASingleValueLandsInItsBin) {
    const std::pair<std::uint16_t, double> cases[] = {
        {0, 0.001},     {65, 0.001},    {66, 0.001},    {130, 0.001},   {131, 0.002},
        {32767, 0.500}, {65469, 0.999}, {65470, 1.000}, {65535, 1.000},
    };
    for (auto [value, level] : cases) {
        const auto map = filled(12, value);
        EXPECT_EQ(percentile_level(map, 4, 3, 0.5).level, level) << value;
    }
}

TEST(PercentileLevel, WalkEdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> map;
        double fraction, level;
    };
    const std::vector<std::uint16_t> mixed = {65535, 65000, 33000, 33000, 20000, 1000};
    std::vector<std::uint16_t> few(999, 1000);
    few[0] = 65535;
    const Case cases[] = {
        {"fraction 0 stops at once", mixed, 0.0, 1.000},
        {"fewer than one pixel wanted", few, 0.001, 1.000},
        {"one pixel wanted of a thousand", std::vector<std::uint16_t>(1000, 40000), 0.001, 0.610},
        {"bin 1000 alone holds the target", mixed, 1.0 / 6, 1.000},
        {"two of six", mixed, 2.0 / 6, 0.992},
        {"fraction 1 with no pixel in bin 0", mixed, 1.0, 0.015},
        {"fraction 1 with a pixel in bin 0", {65535, 40, 30000}, 1.0, 0.001},
        {"half of three is one", {100, 65535, 200}, 0.5, 1.000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentile_level(c.map, static_cast<std::uint32_t>(c.map.size()), 1, c.fraction).level, c.level)
            << c.what;
    }
}

TEST(PercentileLevel, RangeLine) {
    const std::vector<std::uint16_t> black_white = {0, 65535, 30000};
    EXPECT_EQ(gleamix::range_line(percentile_level(black_white, 3, 1, 0.1)),
              "Full luminosity range is 0.00e+00 .. 1.00e+00\n");
    const std::vector<std::uint16_t> middling = {1000, 33000};
    EXPECT_EQ(gleamix::range_line(percentile_level(middling, 1, 2, 0.1)),
              "Full luminosity range is 1.53e-02 .. 5.04e-01\n");
    const auto empty = percentile_level({}, 0, 5, 0.5);
    EXPECT_EQ(gleamix::range_line(empty), "Full luminosity range is 0.00e+00 .. 0.00e+00\n");
    EXPECT_EQ(empty.level, 1.0);
}

TEST(PercentileLevel, ThePictureCountsEveryComponentPairInItsBin) {
    // Every (largest, smallest) pair of components, in every order of the
    // channels, over two chunks of the count; the level held to the map's at
    // many fractions, with the threads' pair tables also folded into their
    // histograms early and often.
    const PlanarImage p = make_image(512, 256, [](std::uint32_t x, std::uint32_t y) {
        const auto a = static_cast<std::uint8_t>(x % 256), b = static_cast<std::uint8_t>(y);
        const auto hi = std::max(a, b), lo = std::min(a, b), mid = static_cast<std::uint8_t>((hi + lo) / 2);
        switch ((x / 256 + y) % 3) {
            case 0: return Pixel{hi, mid, lo};
            case 1: return Pixel{lo, hi, mid};
            default: return Pixel{mid, lo, hi};
        }
    });
    const auto map = gleamix::make_lightness_map(p);
    for (std::uint64_t fold_after : {gleamix::most_pixels_unfolded, std::uint64_t{40000}}) {
        for (unsigned threads : {1u, 3u}) {
            for (int k = 0; k <= 32; ++k) {
                const auto want = percentile_level(map, p.width, p.height, k / 32.0);
                const auto got = percentile_level(p, k / 32.0, threads, fold_after);
                EXPECT_EQ(got.level, want.level) << k << " " << threads << " " << fold_after;
                EXPECT_EQ(got.darkest, want.darkest);
                EXPECT_EQ(got.brightest, want.brightest);
            }
        }
    }
}

TEST(PercentileLevel, CountedAsThePictureIsReadItIsThePicturesOwn) {
    // Uncompressed TGA rows are counted as the reader places them, in either
    // order of rows; RLE and PNG rows are not passed on, and are counted whole
    // afterwards.  The top of the picture is bright, the bottom dark, so that
    // rows counted in the wrong place move the level.
    Random rnd{9};
    const PlanarImage picture = make_image(300, 500, [&](std::uint32_t x, std::uint32_t y) {
        const auto v = static_cast<std::uint8_t>(rnd.next());
        return y < 100 ? Pixel{255, v, static_cast<std::uint8_t>(x)} : Pixel{static_cast<std::uint8_t>(v % 30), 4, 9};
    });
    TempDir dir;
    write_file(dir.file("p.png"), gleamix::encode_image(picture, gleamix::FileFormat::png));
    const std::pair<const char*, TgaLayout> files[] = {
        {"raw.tga", {2, 24}}, {"up.tga", {2, 24, true}}, {"left.tga", {2, 24, true, true}},
        {"rgba.tga", {2, 32}}, {"rle.tga", {10, 24}},
    };
    for (const auto& [name, layout] : files) write_file(dir.file(name), tga_bytes(picture, layout));
    for (const char* name : {"raw.tga", "up.tga", "left.tga", "rgba.tga", "rle.tga", "p.png"}) {
        // The last: a count made for fewer threads than read the picture.
        for (const auto& [threads, counted_by] : {std::pair{1u, 1u}, std::pair{3u, 3u}, std::pair{3u, 1u}}) {
            gleamix::PercentileCount count(counted_by);
            const PlanarImage read = gleamix::read_image(dir.file(name), threads, gleamix::ReadFor::picture, &count);
            ASSERT_EQ(first_difference(picture, read), "") << name;
            for (double fraction : {0.0, 0.05, 0.2, 0.21, 0.5, 1.0}) {
                const auto want = percentile_level(picture, fraction, threads);
                const auto got = count.level(read, fraction, threads);
                EXPECT_EQ(got.level, want.level) << name << " " << threads << " " << fraction;
                EXPECT_EQ(got.darkest, want.darkest) << name;
                EXPECT_EQ(got.brightest, want.brightest) << name << " " << threads << " " << counted_by;
            }
        }
    }
}

TEST(PercentileLevel, ACountMadeOnOneThreadIsFoldedRightlyOnMany) {
    // Every row passed on by one reader thread, the level then asked on
    // sixteen: each folding thread needs a histogram of its own.  Noise
    // holds nearly every pair of components, so that every run folded adds
    // to the bins; a shared histogram lost some of them, and the brightest.
    Random rnd{12};
    const PlanarImage picture = noise_image(640, 480, rnd);
    for (int round = 0; round < 20; ++round) {
        gleamix::PercentileCount count(1);
        for (std::uint32_t y = 0; y < picture.height; y += 40) count.rows(picture, y, 40, 0);
        for (double fraction : {0.001, 0.3, 1.0}) {
            const auto want = percentile_level(picture, fraction, 1);
            const auto got = count.level(picture, fraction, 16);
            ASSERT_EQ(got.level, want.level) << fraction;
            ASSERT_EQ(got.darkest, want.darkest);
            ASSERT_EQ(got.brightest, want.brightest);
        }
    }
}

TEST(PercentileLevel, ThreadsAndThePictureItselfGiveTheSameLevel) {
    // Pictures larger than one chunk of the parallel count, so that several
    // threads share them, and a level held to the map's.
    Random rnd{5};
    const PlanarImage pictures[] = {
        make_image(700, 600, [&](std::uint32_t x, std::uint32_t y) {
            const auto v = rnd.next();
            const bool star = v % 997 == 0;
            return star ? Pixel{255, static_cast<std::uint8_t>(200 + x % 50), 250}
                        : Pixel{static_cast<std::uint8_t>(v % 40), static_cast<std::uint8_t>(y % 30), 20};
        }),
        make_image(3, 1, [](std::uint32_t x, std::uint32_t) { return Pixel{static_cast<std::uint8_t>(x * 90), 0, 0}; }),
    };
    for (const PlanarImage& p : pictures) {
        const auto map = gleamix::make_lightness_map(p, 3);
        for (double fraction : {0.0, 0.001, 0.01, 0.3, 1.0}) {
            const auto want = percentile_level(map, p.width, p.height, fraction);
            for (unsigned threads : {1u, 2u, 7u}) {
                const auto by_map = percentile_level(map, p.width, p.height, fraction, threads);
                const auto by_picture = percentile_level(p, fraction, threads);
                for (const auto& got : {by_map, by_picture}) {
                    EXPECT_EQ(got.level, want.level) << fraction << " " << threads;
                    EXPECT_EQ(got.darkest, want.darkest);
                    EXPECT_EQ(got.brightest, want.brightest);
                }
            }
        }
    }
    EXPECT_EQ(percentile_level(PlanarImage{}, 0.5, 4).level, 1.0);
}

// ---- Deep pictures -----------------------------------------------------------
// A 16-bit picture's samples enter as s / 65535, a float picture's as
// min(max(s / float_scale, 0), 1), NaN and infinities as 0: the map is
// trunc(65535 * L) of what rgb_to_hsl makes of them.

PlanarImage deep_picture(gleamix::Depth depth, std::uint32_t w, std::uint32_t h, std::uint64_t seed, double scale = 1) {
    PlanarImage p;
    gleamix::allocate_planes(p, w, h, depth);
    p.float_scale = scale;
    Random rnd{seed};
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float odd[] = {nan, inf, -inf, -0.0f, -1.0f, 0.0f, 1.0f, 1.5f, 2.5f, 3.0f, 0x1p-149f, 1e30f};
    const std::uint16_t edges[] = {0, 1, 2, 32767, 32768, 65534, 65535};
    for (gleamix::Plane* plane : {&p.red, &p.green, &p.blue}) {
        for (std::size_t i = 0; i < p.pixel_count(); ++i) {
            const bool edge = rnd.below(4) == 0;
            if (depth == gleamix::Depth::u16)
                p.samples<std::uint16_t>(*plane)[i] =
                    edge ? edges[rnd.below(std::size(edges))] : static_cast<std::uint16_t>(rnd.below(65536));
            else
                p.samples<float>(*plane)[i] =
                    edge ? odd[rnd.below(std::size(odd))] : static_cast<float>(rnd.uniform() * scale * 1.1);
        }
    }
    return p;
}

TEST(LightnessMap, DeepPicturesGetTheLightnessOfTheConversion) {
    const PlanarImage pictures[] = {deep_picture(gleamix::Depth::u16, 300, 200, 1),
                                    deep_picture(gleamix::Depth::f32, 300, 200, 2),
                                    deep_picture(gleamix::Depth::f32, 300, 200, 3, 2.5)};
    for (const PlanarImage& p : pictures) {
        const auto want = literal::lightness_map(p);
        for (unsigned threads : {1u, 3u}) EXPECT_EQ(gleamix::make_lightness_map(p, threads), want) << threads;
    }
    // Greys of every 16-bit level, each its own map value.
    PlanarImage greys;
    gleamix::allocate_planes(greys, 256, 256, gleamix::Depth::u16);
    for (gleamix::Plane* plane : {&greys.red, &greys.green, &greys.blue})
        for (std::size_t i = 0; i < 65536; ++i) greys.samples<std::uint16_t>(*plane)[i] = static_cast<std::uint16_t>(i);
    const auto map = gleamix::make_lightness_map(greys);
    EXPECT_EQ(map, literal::lightness_map(greys));
    for (std::size_t i = 0; i < 65536; ++i) ASSERT_EQ(map[i], i);
}

TEST(PercentileLevel, DeepPicturesCountTheirMapValues) {
    // The picture's own count, and the one made as its rows are read, in
    // bands on several reader threads, give the map's level and range.
    const PlanarImage pictures[] = {deep_picture(gleamix::Depth::u16, 257, 190, 4),
                                    deep_picture(gleamix::Depth::f32, 257, 190, 5, 2.5)};
    for (const PlanarImage& p : pictures) {
        const auto map = gleamix::make_lightness_map(p);
        for (unsigned threads : {1u, 3u}) {
            gleamix::PercentileCount count(threads);
            for (std::uint32_t y = 0; y < p.height; y += 7)
                count.rows(p, y, std::min(7u, p.height - y), (y / 7) % threads);
            for (double fraction : {0.0, 0.001, 0.2, 0.5, 1.0}) {
                const auto want = percentile_level(map, p.width, p.height, fraction);
                for (const auto& got : {percentile_level(p, fraction, threads), count.level(p, fraction, threads)}) {
                    EXPECT_EQ(got.level, want.level) << fraction << ", " << threads << " threads";
                    EXPECT_EQ(got.darkest, want.darkest);
                    EXPECT_EQ(got.brightest, want.brightest);
                }
            }
        }
    }
}

}  // namespace
