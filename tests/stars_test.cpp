// Star mode's kernels: the selected pixels grouped into stars, each star's
// strength, centre and colour, and the choice of the flares; held exactly to
// the literal star mode on generated star fields at every thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stars.h"
#include "base/threads.h"
#include "colour/colour.h"
#include "gleamix/error.h"
#include "reference/literal_render.h"
#include "reference/literal_stars.h"
#include "star_fields.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::Rgb;
using gleamix::Star;
using gleamix::StarChoice;
using gleamix::StarField;
using star_fields::random_stars;
using star_fields::star_field;
using star_fields::TrueStar;

std::vector<unsigned> thread_counts() { return {1, 2, 3, gleamix::available_threads()}; }

// A picture drawn in characters, one string a row.  At the level 0.5 of
// these tests '#', 'B' and 'G' are selected, the rest not.
PlanarImage art(const std::vector<std::string>& rows) {
    return make_image(static_cast<std::uint32_t>(rows[0].size()), static_cast<std::uint32_t>(rows.size()),
                      [&](std::uint32_t x, std::uint32_t y) {
                          switch (rows[y][x]) {
                              case '#': return Pixel{255, 255, 255};
                              case 'B': return Pixel{120, 120, 255};  // a pale blue, selected
                              case 'G': return Pixel{220, 220, 220};  // a light grey, selected
                              case 'b': return Pixel{0, 0, 180};      // blue
                              case 'r': return Pixel{180, 0, 0};      // red
                              case 'g': return Pixel{100, 100, 100};  // grey
                              default: return Pixel{0, 0, 0};
                          }
                      });
}
constexpr double art_level = 0.5;

// The lightness map of a picture of any depth, straight from rgb_to_hsl.
gleamix::LightnessMap map_of(const PlanarImage& p) {
    gleamix::LightnessMap map(p.pixel_count());
    const gleamix::SampleValues samples(p);
    for (std::size_t i = 0; i < map.size(); ++i) {
        const Rgb c = samples.at(i);
        double h = 0, s = 0, l = 0;
        gleamix::rgb_to_hsl(c.r, c.g, c.b, h, s, l);
        map[i] = static_cast<std::uint16_t>(65535.0 * l);
    }
    return map;
}

std::uint64_t hashes(const std::vector<std::string>& rows) {
    std::uint64_t n = 0;
    for (const std::string& row : rows) n += static_cast<std::uint64_t>(std::count(row.begin(), row.end(), '#'));
    return n;
}

std::vector<std::uint64_t> pixel_counts(const std::vector<Star>& stars) {
    std::vector<std::uint64_t> n;
    for (const Star& s : stars) n.push_back(s.pixels);
    return n;
}

// The product's stars against the literal ones, exactly, at every thread count.
void expect_literal_stars(const PlanarImage& picture, std::span<const std::uint16_t> map, double level) {
    const std::vector<Star> literal = literal::find_stars(picture, map, level);
    for (const unsigned threads : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_EQ(gleamix::find_stars(picture, map, level, threads), literal);
    }
}

// ---- Grouping ------------------------------------------------------------------

TEST(StarGrouping, EightConnectedGroupsInTheOrderOfTheirFirstPixel) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<std::uint64_t> pixels;  // of each star, in order
    };
    const std::vector<std::string> u_shape(8, "#.....#");
    std::vector<std::string> cup = u_shape;
    cup.push_back("#######");
    std::vector<std::string> arch{"#######"};
    arch.insert(arch.end(), u_shape.begin(), u_shape.end());
    // Arms that meet only at the last row, one after the other, so that the
    // stars of many bands merge late.
    std::vector<std::string> comb(12, "#.#.#.#.#");
    comb.push_back("#########");
    // A spiral: one star whose path goes round and back up through the bands.
    const std::vector<std::string> spiral{
        "#########.", "........#.", ".######.#.", ".#....#.#.", ".#.##.#.#.",
        ".#..#.#.#.", ".####.#.#.", "......#.#.", "########.."};
    const std::vector<Case> cases{
        {"nothing selected", {"....", "...."}, {}},
        {"one pixel", {"....", "..#.", "...."}, {1}},
        {"a diagonal chain is one star", {"#...", ".#..", "..#.", "...#"}, {4}},
        {"a gap of one column parts them", {"#.#"}, {1, 1}},
        {"a knight's move apart is two", {"#..", "..#"}, {1, 1}},
        {"arms joined below", cup, {8 * 2 + 7}},
        {"arms joined above", arch, {7 + 8 * 2}},
        {"a comb", comb, {12 * 5 + 9}},
        {"a spiral", spiral, {hashes(spiral)}},
        {"a tall star that starts first comes first", {".....#", "##...#", "##...#"}, {3, 4}},
        {"corners and edges", {"#..#", "....", "#..#"}, {1, 1, 1, 1}},
        {"the whole picture", {"###", "###"}, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanarImage picture = art(c.rows);
        const auto map = map_of(picture);
        for (const unsigned threads : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EXPECT_EQ(pixel_counts(gleamix::find_stars(picture, map, art_level, threads)), c.pixels);
        }
        EXPECT_EQ(pixel_counts(literal::find_stars(picture, map, art_level)), c.pixels);
        expect_literal_stars(picture, map, art_level);
    }
}

TEST(StarGrouping, RunsAreEachStarsRowStretchesInRowMajorOrder) {
    const PlanarImage picture = art({"##..#", "#...#", ".##.."});
    const auto map = map_of(picture);
    for (const unsigned threads : thread_counts()) {
        const auto groups = gleamix::group_stars(map, picture.width, picture.height, 32768, threads);
        ASSERT_EQ(groups.stars(), 2u);
        const std::vector<gleamix::StarRun> first(groups.star(0).begin(), groups.star(0).end());
        const std::vector<gleamix::StarRun> second(groups.star(1).begin(), groups.star(1).end());
        EXPECT_EQ(first, (std::vector<gleamix::StarRun>{{0, 0, 2}, {1, 0, 1}, {2, 1, 3}}));
        EXPECT_EQ(second, (std::vector<gleamix::StarRun>{{0, 4, 5}, {1, 4, 5}}));
    }
}

TEST(StarGrouping, TheSelectionIsTheFlarePassTest) {
    // A pixel at the level exactly is not selected; one value above it is.
    const PlanarImage picture = art({"G"});
    const auto map = map_of(picture);
    const double at = map[0] / 65535.0;
    EXPECT_EQ(gleamix::find_stars(picture, map, at, 1).size(), 0u);
    EXPECT_EQ(gleamix::find_stars(picture, map, (map[0] - 1) / 65535.0, 1).size(), 1u);
    EXPECT_EQ(gleamix::first_value_above(1.0), 65536u);
    EXPECT_EQ(gleamix::first_value_above(0.0), 1u);
}

TEST(StarGrouping, MillionPixelBlobAndMillionOnePixelStars) {
    // A white square of a million pixels in a blue frame: one star, the ring
    // looked for round all of it.
    const PlanarImage blob = make_image(1004, 1004, [](std::uint32_t x, std::uint32_t y) {
        const bool inside = x >= 2 && y >= 2 && x < 1002 && y < 1002;
        return inside ? Pixel{255, 255, 255} : Pixel{0, 0, 180};
    });
    const auto blob_map = gleamix::make_lightness_map(blob, 1);
    const auto one = gleamix::find_stars(blob, blob_map, art_level, gleamix::available_threads());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pixels, 1000000u);
    EXPECT_EQ(one[0].x, 501.5);
    EXPECT_EQ(one[0].y, 501.5);
    EXPECT_GT(one[0].colour.b, one[0].colour.r);

    // Grey pixels two apart on a red sky: a million stars, each of which
    // looks for its ring.
    const PlanarImage dots = make_image(2000, 2000, [](std::uint32_t x, std::uint32_t y) {
        return x % 2 == 0 && y % 2 == 0 ? Pixel{230, 230, 230} : Pixel{90, 0, 0};
    });
    const auto dots_map = gleamix::make_lightness_map(dots, 1);
    const auto all = gleamix::find_stars(dots, dots_map, art_level, gleamix::available_threads());
    ASSERT_EQ(all.size(), 1000000u);
    EXPECT_EQ(all[1001].x, 2.0);
    EXPECT_EQ(all[1001].y, 2.0);
    EXPECT_EQ(gleamix::find_stars(dots, dots_map, art_level, 1), all);
}

// ---- Each star's values --------------------------------------------------------

TEST(StarValues, StrengthAndCentroidWeighPixelsByTheirRiseAboveTheLevel) {
    // Two white pixels: f = 1 each.
    const PlanarImage pair = art({".....", "...##"});
    const auto pair_map = map_of(pair);
    const auto two = gleamix::find_stars(pair, pair_map, art_level, 1);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].strength, 2.0);
    EXPECT_EQ(two[0].x, 3.5);
    EXPECT_EQ(two[0].y, 1.0);

    // A white pixel and a light grey one below it: the centroid lies toward
    // the white by the grey's f, (v - level) / (1 - level).
    const PlanarImage column = art({"#", "G"});
    const auto column_map = map_of(column);
    const double f = (column_map[1] / 65535.0 - 0.25) / 0.75;
    const auto star = gleamix::find_stars(column, column_map, 0.25, 1);
    ASSERT_EQ(star.size(), 1u);
    EXPECT_DOUBLE_EQ(star[0].strength, 1 + f);
    EXPECT_DOUBLE_EQ(star[0].y, f / (1 + f));
    EXPECT_EQ(star[0].x, 0.0);
}

TEST(StarValues, ColourFromTheStarOrItsHalo) {
    double blue_hue = 0, s = 0, ring_l = 0;
    gleamix::rgb_to_hsl(0, 0, 180 / 255.0, blue_hue, s, ring_l);
    Rgb blue;  // the ring's hue and lightness at full saturation
    gleamix::hsl_to_rgb(blue_hue, 1.0, ring_l, blue.r, blue.g, blue.b);
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::size_t star;  // the star looked at
        enum { ring_blue, blue_white, white, light_grey, bluish } colour;
    };
    const std::vector<Case> cases{
        {"a clipped core in a blue halo", {"bbbbbbb", "bb###bb", "bb###bb", "bbbbbbb"}, 0, Case::ring_blue},
        {"the halo two pixels out, no further",
         {"rrrrrrrrr", ".rbbbbbr.", ".rbbbbbr.", ".rbb#bbr.", ".rbbbbbr.", ".rbbbbbr.", "rrrrrrrrr"}, 0,
         Case::ring_blue},
        // Red only where the arms are three columns away, and the bottom more.
        {"the halo inside a cup",
         {"bb#bbrbb#bb", "bb#bbrbb#bb", "bb#bbrbb#bb", "bb#bbrbb#bb", "bb#bbrbb#bb", "bb#bbbbb#bb",
          "bb#bbbbb#bb", "bb#######bb", "bbbbbbbbbbb", "bbbbbbbbbbb"},
         0, Case::ring_blue},
        {"a selected blue rim gives the star a hue", {".....", ".BBB.", ".B#B.", ".BBB.", "....."}, 0,
         Case::blue_white},
        {"a grey halo leaves white", {"ggggg", "g###g", "ggggg"}, 0, Case::white},
        {"no halo: the star fills the picture", {"###", "###"}, 0, Case::white},
        {"a black halo weighs nothing", {".....", ".###.", "....."}, 0, Case::white},
        {"a grey star flares grey", {"ggggg", "gGGGg", "ggggg"}, 0, Case::light_grey},
        {"a halo cut by the picture's corner", {"#bb", "bb.", "..."}, 0, Case::ring_blue},
        // Column 2 lies within two of both stars: both take it.
        {"a ring pixel shared by two stars, the first", {"#.b.#"}, 0, Case::ring_blue},
        {"a ring pixel shared by two stars, the second", {"#.b.#"}, 1, Case::ring_blue},
        // The diagonal corner of the ring counts as much as the side.
        {"the ring is square", {"r....", ".....", "..#..", ".....", "....b"}, 0, Case::bluish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanarImage picture = art(c.rows);
        const auto map = map_of(picture);
        const auto stars = gleamix::find_stars(picture, map, art_level, 1);
        ASSERT_GT(stars.size(), c.star);
        const Rgb got = stars[c.star].colour;
        switch (c.colour) {
            case Case::ring_blue:
                // The mean of the ring's blues may lie an ulp from each.
                EXPECT_EQ(got.r, 0.0);
                EXPECT_EQ(got.g, 0.0);
                EXPECT_NEAR(got.b, blue.b, 1e-12);
                break;
            case Case::blue_white:
                EXPECT_NEAR(got.b, 1.0, 1e-12);
                EXPECT_GT(got.r, 0.5);
                EXPECT_LT(got.r, 1.0);
                EXPECT_EQ(got.r, got.g);
                break;
            case Case::white:
                EXPECT_TRUE(gleamix::same_colour(got, Rgb{1, 1, 1}));
                break;
            case Case::light_grey:
                EXPECT_NEAR(got.r, 220 / 255.0, 1e-12);
                EXPECT_EQ(got.g, got.r);
                EXPECT_EQ(got.b, got.r);
                break;
            case Case::bluish: {
                // Red and blue of equal lightness: magenta, neither alone.
                double h = 0, sat = 0, l = 0;
                gleamix::rgb_to_hsl(got.r, got.g, got.b, h, sat, l);
                EXPECT_DOUBLE_EQ(h, 5.0 / 6.0);
                break;
            }
        }
        expect_literal_stars(picture, map, art_level);
    }
}

// ---- Generated star fields ----------------------------------------------------------

TEST(StarFields, TheKernelsGiveTheLiteralStarsAndFlaresExactly) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int stars;
        Depth depth;
        double level;
    };
    const std::vector<Case> cases{
        {"8-bit, a low level", 97, 61, 40, Depth::u8, 0.2},
        {"8-bit, crowded", 64, 64, 90, Depth::u8, 0.35},
        {"16-bit", 83, 47, 30, Depth::u16, 0.25},
        // Only clipped cores selected: every colour from a halo.
        {"8-bit, white cores alone", 97, 61, 40, Depth::u8, 65534 / 65535.0},
        {"16-bit, white cores alone", 83, 47, 30, Depth::u16, 65534 / 65535.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanarImage picture = star_field(c.w, c.h, random_stars(c.w, c.h, c.stars, c.w), c.depth, 0.05);
        const auto map = map_of(picture);
        expect_literal_stars(picture, map, c.level);
        // A mask that fades from black on the left to white on the right.
        const PlanarImage ramp = make_image(c.w, c.h, [&](std::uint32_t x, std::uint32_t) {
            const auto v = static_cast<std::uint8_t>(255 * x / (c.w - 1));
            return Pixel{v, v, v};
        });
        const auto mask = map_of(ramp);
        for (const std::uint64_t max_stars : {gleamix::every_star, std::uint64_t{0}, std::uint64_t{5}}) {
            for (const bool masked : {false, true}) {
                SCOPED_TRACE("max " + std::to_string(max_stars) + (masked ? ", masked" : ""));
                const StarChoice choice{20, 0.5, max_stars, masked ? std::span<const std::uint16_t>(mask)
                                                                   : std::span<const std::uint16_t>()};
                const StarField literal =
                    literal::star_flares(picture, map, c.level, 20, 0.5, max_stars, choice.mask);
                for (const unsigned threads : thread_counts()) {
                    const StarField fast = gleamix::star_flares(picture, map, c.level, choice, threads);
                    EXPECT_EQ(fast.stars, literal.stars);
                    EXPECT_EQ(fast.flares, literal.flares);
                }
            }
        }
    }
}

TEST(StarFields, OneFlareAtEachStarsCentreTheBrightestLongest) {
    const std::vector<TrueStar> truth{
        {12.3, 10.7, 40, 1.5, {1, 0.9, 0.8}},
        {40.5, 14.25, 10, 1.2, {0.7, 0.8, 1}},
        {25.8, 33.1, 20, 1.8, {1, 1, 1}},
        {50.2, 40.6, 5, 1.0, {0.9, 1, 0.6}},
    };
    const PlanarImage picture = star_field(64, 50, truth, Depth::u8);
    const auto map = map_of(picture);
    const StarField field = gleamix::star_flares(picture, map, 0.1, {20, 0.5}, 3);
    ASSERT_EQ(field.stars, truth.size());
    ASSERT_EQ(field.flares.size(), truth.size());
    // In the order of their first pixels: by their tops, here.
    const std::vector<std::size_t> order{0, 1, 2, 3};
    for (std::size_t k = 0; k < truth.size(); ++k) {
        const TrueStar& t = truth[order[k]];
        EXPECT_NEAR(field.flares[k].x, t.x, 0.05) << k;
        EXPECT_NEAR(field.flares[k].y, t.y, 0.05) << k;
    }
    EXPECT_EQ(field.flares[0].length, 20.0);
    EXPECT_EQ(field.flares[0].intensity, 0.5);
    EXPECT_GT(field.flares[2].length, field.flares[1].length);
    EXPECT_GT(field.flares[1].length, field.flares[3].length);
    EXPECT_GT(field.flares[2].intensity, field.flares[1].intensity);
}

TEST(StarFields, TouchingStarsAreOneClippedOnesTakeTheirRimsHue) {
    // Two stars whose light overlaps above the level make one star between them.
    const PlanarImage pair = star_field(40, 20, {{15, 10, 30, 1.5, {1, 1, 1}}, {19, 10, 30, 1.5, {1, 1, 1}}},
                                        Depth::u8);
    const auto pair_stars = gleamix::find_stars(pair, map_of(pair), 0.2, 2);
    ASSERT_EQ(pair_stars.size(), 1u);
    EXPECT_NEAR(pair_stars[0].x, 17, 0.01);

    // A blue star so bright that its core clips white: at a level only white
    // exceeds, its colour comes from its halo.
    const PlanarImage blue = star_field(30, 30, {{15, 15, 400, 1.5, {0.45, 0.6, 1}}}, Depth::u8);
    const auto blue_map = map_of(blue);
    const double only_white = 65534 / 65535.0;
    const auto blue_stars = gleamix::find_stars(blue, blue_map, only_white, 1);
    ASSERT_EQ(blue_stars.size(), 1u);
    const Rgb c = blue_stars[0].colour;
    EXPECT_GT(c.b, c.g);
    EXPECT_GT(c.g, c.r);
    // Its rim above the level gives its own hue: blue-white.
    const auto rim_stars = gleamix::find_stars(blue, blue_map, 0.5, 1);
    ASSERT_EQ(rim_stars.size(), 1u);
    EXPECT_NEAR(rim_stars[0].colour.b, 1.0, 1e-12);
    EXPECT_GT(rim_stars[0].colour.r, 0.5);
    EXPECT_LT(rim_stars[0].colour.r, rim_stars[0].colour.g);
    expect_literal_stars(blue, blue_map, only_white);
    expect_literal_stars(blue, blue_map, 0.5);
}

TEST(StarFields, SixteenBitSamplesGiveTheEightBitStars) {
    // s * 257 / 65535 is s / 255 exactly, so the same stars to the last bit.
    const PlanarImage narrow = star_field(50, 40, random_stars(50, 40, 20, 7), Depth::u8, 0.05);
    PlanarImage wide;
    gleamix::allocate_planes(wide, narrow.width, narrow.height, Depth::u16);
    for (std::size_t i = 0; i < narrow.pixel_count(); ++i) {
        wide.samples<std::uint16_t>(wide.red)[i] = static_cast<std::uint16_t>(narrow.red[i] * 257);
        wide.samples<std::uint16_t>(wide.green)[i] = static_cast<std::uint16_t>(narrow.green[i] * 257);
        wide.samples<std::uint16_t>(wide.blue)[i] = static_cast<std::uint16_t>(narrow.blue[i] * 257);
    }
    const auto map = gleamix::make_lightness_map(narrow, 1);
    const auto stars = gleamix::find_stars(narrow, map, 0.2, 2);
    EXPECT_GT(stars.size(), 5u);
    EXPECT_EQ(gleamix::find_stars(wide, map, 0.2, 2), stars);
}

TEST(StarFields, FloatSamplesAreScaledAndClamped) {
    struct Case {
        float sample;
        double scale;
        double value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases{
        {0.25f, 1, 0.25}, {2.0f, 1, 1.0}, {-1.0f, 1, 0.0}, {2.0f, 4, 0.5},
        {std::numeric_limits<float>::quiet_NaN(), 1, 0.0}, {inf, 1, 0.0}, {-inf, 1, 0.0},
    };
    for (const Case& c : cases) {
        PlanarImage p;
        gleamix::allocate_planes(p, 1, 1, Depth::f32);
        p.float_scale = c.scale;
        for (gleamix::Plane* plane : {&p.red, &p.green, &p.blue}) p.samples<float>(*plane)[0] = c.sample;
        EXPECT_EQ(gleamix::SampleValues(p).at(0).g, c.value) << c.sample << " / " << c.scale;
        // The literal's own reading agrees: a one-pixel star's colour is its sample's.
        gleamix::LightnessMap one{65535};
        const auto stars = literal::find_stars(p, one, 0.5);
        EXPECT_EQ(gleamix::find_stars(p, one, 0.5, 1), stars);
    }
}

// ---- The choice of the flares ------------------------------------------------------

TEST(StarChoice, StrengthIsTheSquareRootOfTheShareOfTheStrongest) {
    // White squares of 16, 4 and 1 pixels: f = 1 each, so S = 16, 4, 1.
    const PlanarImage picture = art({"####.##...", "####.##..#", "####......", "####......"});
    const StarField field = gleamix::star_flares(picture, map_of(picture), art_level, {30, 0.8}, 1);
    ASSERT_EQ(field.flares.size(), 3u);
    EXPECT_EQ(field.flares[0].length, 30.0);
    EXPECT_EQ(field.flares[0].intensity, 0.8);
    // A quarter of the flux: half the strength.
    EXPECT_EQ(field.flares[1].length, std::pow(0.5, 0.8) * 30);
    EXPECT_EQ(field.flares[1].intensity, 0.4);
    EXPECT_EQ(field.flares[2].length, std::pow(0.25, 0.8) * 30);
    EXPECT_EQ(field.flares[2].intensity, 0.2);
}

TEST(StarChoice, MaxStarsKeepsTheStrongestTiesToTheTopmostThenLeftmost) {
    // Star sizes 2, 1, 1, 2, 1 (S alike), in this order of first pixels.
    const PlanarImage picture = art({"..#.#...", "..#.....", "#.....#.", "......#.", "....#..."});
    const auto map = map_of(picture);
    struct Case {
        std::uint64_t max_stars;
        std::vector<double> xs;  // the centres' columns of the flares, in order
    };
    const std::vector<Case> cases{
        {gleamix::every_star, {2, 4, 0, 6, 4}},
        {0, {}},
        {1, {2}},           // of the two pairs, the upper one
        {2, {2, 6}},
        {3, {2, 4, 6}},     // of the single pixels, the topmost
        {4, {2, 4, 0, 6}},  // then the next topmost
        {99, {2, 4, 0, 6, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_stars);
        for (const unsigned threads : {1u, 3u}) {
            const StarField field = gleamix::star_flares(picture, map, art_level, {20, 0.5, c.max_stars}, threads);
            EXPECT_EQ(field.stars, 5u);
            std::vector<double> xs;
            for (const auto& f : field.flares) xs.push_back(f.x);
            EXPECT_EQ(xs, c.xs);
        }
        EXPECT_EQ(literal::star_flares(picture, map, art_level, 20, 0.5, c.max_stars, {}).flares.size(),
                  c.xs.size());
    }

    // Two stars of one strength and one centre, a square ring round a thick
    // one: the one whose first pixel comes first, the outer, told by the red
    // of its halo from the blue of the inner one's.
    const PlanarImage rings = make_image(13, 13, [](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t d = std::max(x > 6 ? x - 6 : 6 - x, y > 6 ? y - 6 : 6 - y);
        if (d == 5 || d == 2 || d == 3) return Pixel{255, 255, 255};
        return d == 6 ? Pixel{180, 0, 0} : d == 0 ? Pixel{0, 0, 180} : Pixel{0, 0, 0};
    });
    const auto rings_map = map_of(rings);
    const StarField both = gleamix::star_flares(rings, rings_map, art_level, {}, 1);
    ASSERT_EQ(both.flares.size(), 2u);
    ASSERT_EQ(both.flares[0].x, both.flares[1].x);
    ASSERT_EQ(both.flares[0].length, both.flares[1].length);
    for (const unsigned threads : {1u, 3u}) {
        const StarField outer = gleamix::star_flares(rings, rings_map, art_level, {20, 0.5, 1}, threads);
        ASSERT_EQ(outer.flares.size(), 1u);
        EXPECT_GT(outer.flares[0].colour.r, 0.0);
    }
    EXPECT_EQ(literal::star_flares(rings, rings_map, art_level, 20, 0.5, 1, {}).flares,
              gleamix::star_flares(rings, rings_map, art_level, {20, 0.5, 1}, 1).flares);

    // Equal stars on one row: the leftmost first.
    const PlanarImage row = art({"#.#.#.#"});
    const StarField two = gleamix::star_flares(row, map_of(row), art_level, {20, 0.5, 2}, 2);
    ASSERT_EQ(two.flares.size(), 2u);
    EXPECT_EQ(two.flares[0].x, 0.0);
    EXPECT_EQ(two.flares[1].x, 2.0);
}

TEST(StarChoice, TheMaskScalesEachStarAtItsCentrePixel) {
    // Two white pixels, centroid (3.5, 0): its centre pixel is column 4.
    const PlanarImage picture = art({"...##...", "........", "#......."});
    const auto map = map_of(picture);
    auto mask_with = [&](std::uint32_t mx, std::uint8_t v) {
        const PlanarImage m = make_image(8, 3, [&](std::uint32_t x, std::uint32_t y) {
            return x == mx && y == 0 ? Pixel{v, v, v} : Pixel{0, 0, 0};
        });
        return map_of(m);
    };
    struct Case {
        const char* name;
        std::uint32_t column;
        std::uint8_t value;
        std::size_t flares;
    };
    const std::vector<Case> cases{
        {"white at the centre pixel", 4, 255, 1},
        {"white beside it", 3, 255, 0},
        {"black everywhere", 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mask = mask_with(c.column, c.value);
        const StarField field = gleamix::star_flares(picture, map, art_level, {20, 0.5, gleamix::every_star, mask}, 1);
        EXPECT_EQ(field.stars, 2u);  // the mask never changes the stars
        ASSERT_EQ(field.flares.size(), c.flares);
        if (c.flares) {
            EXPECT_EQ(field.flares[0].length, 20.0);
        }
    }
    // A mask of lightness one half, red: the strength times it.
    const double half = 32767 / 65535.0;
    const PlanarImage grey = make_image(8, 3, [](std::uint32_t, std::uint32_t) { return Pixel{255, 0, 0}; });
    const auto grey_mask = map_of(grey);
    const StarField scaled = gleamix::star_flares(picture, map, art_level, {20, 0.5, gleamix::every_star, grey_mask}, 1);
    ASSERT_EQ(scaled.flares.size(), 2u);
    EXPECT_EQ(scaled.flares[0].length, std::pow(half, 0.8) * 20);
    EXPECT_EQ(scaled.flares[0].intensity, half * 0.5);

    // A star the mask puts out takes no place among max_stars.
    const PlanarImage lit = make_image(8, 3, [](std::uint32_t x, std::uint32_t) {
        return x == 0 ? Pixel{255, 255, 255} : Pixel{0, 0, 0};
    });
    const StarField kept = gleamix::star_flares(picture, map, art_level, {20, 0.5, 1, map_of(lit)}, 1);
    ASSERT_EQ(kept.flares.size(), 1u);
    EXPECT_EQ(kept.flares[0].y, 2.0);
}

TEST(StarChoice, RefusesPicturesMapsAndMasksOfAnotherSize) {
    const PlanarImage picture = art({"#..", "..."});
    const auto map = map_of(picture);
    const gleamix::LightnessMap short_map(5, 0);
    EXPECT_THROW(gleamix::find_stars(picture, short_map, art_level, 1), gleamix::Error);
    PlanarImage cut = picture;
    cut.blue.pop_back();
    EXPECT_THROW(gleamix::find_stars(cut, map, art_level, 1), gleamix::Error);
    // A thread count past what the bands can be counted in changes nothing.
    EXPECT_EQ(gleamix::find_stars(picture, map, art_level, 1u << 30).size(), 1u);
    EXPECT_THROW(gleamix::star_flares(picture, map, art_level, {20, 0.5, gleamix::every_star, short_map}, 1),
                 gleamix::Error);
}

// ---- The literal drawing ---------------------------------------------------------

TEST(LiteralStars, LoneWhitePixelsDrawAsInPixelMode) {
    // Stars of one white pixel each: F = 1, centre and colour the pixel's,
    // so star mode draws what pixel mode draws.
    const PlanarImage picture = make_image(60, 40, [](std::uint32_t x, std::uint32_t y) {
        if ((x == 10 && y == 12) || (x == 41 && y == 30) || (x == 0 && y == 0)) return Pixel{255, 255, 255};
        // Grey, so that the halo gives no hue.
        const auto v = static_cast<std::uint8_t>((x + y) % 9);
        return Pixel{v, v, v};
    });
    const auto map = literal::lightness_map(picture);
    const StarField field = literal::star_flares(picture, map, 0.5, 15, 0.6, gleamix::every_star, {});
    ASSERT_EQ(field.flares.size(), 3u);
    EXPECT_EQ(first_difference(literal::add_flares(picture, map, 0.5, {.length = 15, .intensity = 0.6, .spikes = 5, .angle = 20}),
                               literal::add_star_flares(picture, field, 5, 20)),
              "");
}

TEST(LiteralStars, TheSpikeColourFormDrawsAtRealCentres) {
    const PlanarImage black = make_image(40, 40, [](std::uint32_t, std::uint32_t) { return Pixel{0, 0, 0}; });
    // A coloured pixel's own flare, through either form.
    PlanarImage source = black;
    source.red[20 * 40 + 20] = 200;
    source.blue[20 * 40 + 20] = 90;
    PlanarImage by_pixel = black, by_colour = black;
    literal::draw_spikes(source, by_pixel, 20, 20, 0.7, 12, 10, 4);
    double h = 0, s = 0, l = 0;
    gleamix::rgb_to_hsl(200 / 255.0, 0, 90 / 255.0, h, s, l);
    Rgb c;
    gleamix::hsl_to_rgb(h, 1.0, l, c.r, c.g, c.b);
    literal::draw_spikes(by_colour, 20, 20, c, 0.7, 12, 10, 4);
    EXPECT_EQ(first_difference(by_pixel, by_colour), "");
    // Half a pixel to the right, the flare moves with it.
    PlanarImage shifted = black;
    literal::draw_spikes(shifted, 20.5, 20, c, 0.7, 12, 10, 4);
    EXPECT_NE(first_difference(by_colour, shifted), "");
}

}  // namespace
