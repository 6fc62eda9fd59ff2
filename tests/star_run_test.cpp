// Star mode and masks through the command line: the bytes of the literal
// star mode, the report's line, and what is refused before any work.

#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/analysis.h"
#include "base/threads.h"
#include "cli_support.h"
#include "reference/literal_render.h"
#include "reference/literal_stars.h"
#include "star_fields.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::StarField;

// Stars that touch, clipped ones with coloured rims, faint ones.
PlanarImage field_picture() {
    // Size and seed are fixed, so all tests here share one picture. Other tests quote facts about
    // it, the level 0.834 and the size 90 x 60, and must follow if it changes.
    return star_fields::star_field(90, 60, star_fields::random_stars(90, 60, 30, 17), Depth::u8, 0.05);
}

// Black on the left, white on the right.
PlanarImage ramp(std::uint32_t w, std::uint32_t h) {
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t) {
        // Integer division reaches both ends exactly: at width 90, column 0 gives 0, column 44
        // gives 11220 / 89 = 126 and column 89 gives 255. The width must be at least 2, or the
        // divisor is zero.
        const auto v = static_cast<std::uint8_t>(255 * x / (w - 1));
        return Pixel{v, v, v};
    });
}
PlanarImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return make_image(w, h, [=](std::uint32_t, std::uint32_t) { return Pixel{v, v, v}; });
}

// What a run is held to: the field gives the counts for the report, tga the exact bytes of the
// output file.
struct Literal {
    StarField field;
    std::vector<std::uint8_t> tga;
};

// The literal star mode (or, with stars false, pixel mode under the mask)
// at the defaults but the threshold.
Literal literal_run(const PlanarImage& source, double threshold, bool stars, std::uint64_t max_stars,
                    const PlanarImage* mask) {
    // Turns the threshold into a level by the picture's own lightness map; the mask has no part in
    // it. The limit max_stars matters only when stars is true.
    const gleamix::Settings s{.threshold = threshold};
    const auto map = literal::lightness_map(source);
    const double level = gleamix::percentile_level(map, source.width, source.height, threshold).level;
    // Left empty when there is no mask, which the literal code takes as no scaling at all.
    gleamix::LightnessMap mask_map;
    if (mask) mask_map = literal::lightness_map(*mask);
    Literal r;
    r.field = stars ? literal::star_flares(source, map, level, s.length, s.intensity, max_stars, mask_map)
                    : literal::masked_pixel_flares(source, map, level, s.length, s.intensity, mask_map);
    // Both modes yield the same kind of field, so one drawing function serves for either.
    r.tga = gleamix::encode_tga(literal::add_star_flares(source, r.field, s.spikes, s.angle));
    return r;
}

// The report's sentence when flares may be drawn; a limit of 0 has a wording of its own, tested
// separately.
std::string stars_line(const StarField& f) {
    return std::to_string(f.stars) + " stars found, " + std::to_string(f.flares.size()) + " given flares.\n";
}

TEST(StarRun, StarModeDrawsTheLiteralStarModeAndSaysHowManyStars) {
    TempDir dir;
    const PlanarImage source = field_picture(), mask = ramp(source.width, source.height);
    write_file(dir.file("in.tga"), gleamix::encode_tga(source));
    write_file(dir.file("mask.tga"), gleamix::encode_tga(mask));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::uint64_t max_stars;
        // Says again what the options say, since the literal run takes the mask as a picture and
        // not as a file name. The two must agree.
        bool masked;
    };
    // The limit is given once as a separate argument and once after an equals sign, so both
    // spellings are run.
    const Case cases[] = {
        {"every star", {}, gleamix::every_star, false},
        {"the five strongest", {"--max-stars", "5"}, 5, false},
        {"under a mask", {"--mask", dir.file("mask.tga")}, gleamix::every_star, true},
        {"the three strongest under a mask", {"--max-stars=3", "--mask", dir.file("mask.tga")}, 3, true},
    };
    for (const Case& c : cases) {
        // The expected result is made once for each case; every thread count must then reproduce
        // the same bytes.
        const Literal want = literal_run(source, 0.02, true, c.max_stars, c.masked ? &mask : nullptr);
        ASSERT_GT(want.field.flares.size(), 0u) << c.name;
        for (const unsigned threads : {1u, 2u, 3u, gleamix::available_threads()}) {
            std::vector<std::string> args{"--stars", "-t", "0.02"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), {dir.file("in.tga"), dir.file("out.tga")});
            const auto r = run_in_process(args, threads);
            ASSERT_EQ(r.error, "") << c.name;
            // Searched for as one piece of text, so the line about stars must stand directly
            // between the level and the start of work. The level is the same in the masked cases,
            // as a mask does not move it.
            EXPECT_NE(r.report.find("intensity level = 0.834\n" + stars_line(want.field) + "working..."),
                      std::string::npos)
                << c.name << "\n" << r.report;
            EXPECT_EQ(read_file(dir.file("out.tga")), want.tga) << c.name << ", " << threads << " threads";
        }
    }
}

TEST(StarRun, DeepPicturesRunInStarModeAtTheirDepth) {
    TempDir dir;
    struct Case {
        Depth depth;
        const char* name;
    };
    const Case cases[] = {{Depth::u16, "in16.png"}, {Depth::f32, "in.pfm"}, {Depth::f32, "in.tif"}};
    for (const Case& c : cases) {
        const PlanarImage source =
            star_fields::star_field(70, 50, star_fields::random_stars(70, 50, 25, 23), c.depth, 0.05);
        // Skipping three characters keeps the extension, which picks the output format: "in.pfm"
        // becomes "out.pfm". "in16.png" becomes "out.6.png", odd but still a PNG.
        const std::string in = dir.file(c.name), out = dir.file(std::string("out.") + (c.name + 3));
        gleamix::write_image(source, in);
        // What the run reads is what it flares.
        const PlanarImage read = gleamix::read_image(in, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        // Makes sure that the file kept the depth; otherwise the case would quietly test another
        // one.
        ASSERT_EQ(read.depth, c.depth) << c.name;
        const auto map = gleamix::make_lightness_map(read);
        const double level = gleamix::percentile_level(map, read.width, read.height, 0.02).level;
        // Length 20 and intensity 0.5, and below 6 spikes at 15 degrees, stand for the command's
        // defaults, since the run is given no such options. They must change along with them.
        const StarField field = literal::star_flares(read, map, level, 20, 0.5, gleamix::every_star, {});
        ASSERT_GT(field.flares.size(), 3u) << c.name;
        const PlanarImage want = literal::add_star_flares(read, field, 6, 15);
        for (const unsigned threads : {1u, 3u}) {
            const auto r = run_in_process({"--stars", "-t", "0.02", in, out}, threads);
            ASSERT_EQ(r.error, "") << c.name;
            EXPECT_NE(r.report.find(stars_line(field)), std::string::npos) << r.report;
            // The output is compared as samples read back, not as file bytes, so the way the
            // writer packs its file does not matter.
            const PlanarImage got = gleamix::read_image(out, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            EXPECT_TRUE(got.depth == want.depth && got.red == want.red && got.green == want.green &&
                        got.blue == want.blue)
                << c.name << ", " << threads << " threads";
        }
    }
}

TEST(StarRun, MaxStarsZeroDrawsNoFlareAndSaysSo) {
    TempDir dir;
    const PlanarImage source = field_picture();
    write_file(dir.file("in.tga"), gleamix::encode_tga(source));
    const auto r = run_in_process({"--stars", "--max-stars", "0", "-t", "0.02", dir.file("in.tga"), dir.file("out.tga")});
    ASSERT_EQ(r.error, "");
    // The expected count comes from a run without a limit, because the limit takes away flares and
    // not the stars found.
    const StarField found = literal_run(source, 0.02, true, gleamix::every_star, nullptr).field;
    EXPECT_NE(r.report.find(std::to_string(found.stars) +
                            " stars found, none given flares: --max-stars 0 draws no flare.\n"),
              std::string::npos)
        << r.report;
    // With no flare drawn, the output must be the source's own encoding, byte for byte.
    EXPECT_EQ(read_file(dir.file("out.tga")), gleamix::encode_tga(source));
}

TEST(StarRun, AMaskScalesPixelModesFlaresAndNeverTheLevel) {
    TempDir dir;
    const PlanarImage source = field_picture();
    write_file(dir.file("in.tga"), gleamix::encode_tga(source));
    const std::vector<std::string> plain{"-t", "0.02", dir.file("in.tga"), dir.file("plain.tga")};
    // This run without a mask gives the report and the picture that the cases are held to. It has
    // to come before the table, which reads plain.tga while it is being built.
    const auto without = run_in_process(plain);
    ASSERT_EQ(without.error, "");
    const PlanarImage ramped = ramp(source.width, source.height);
    struct Case {
        const char* name;
        PlanarImage mask;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"white: the flares of no mask", flat(source.width, source.height, 255), read_file(dir.file("plain.tga"))},
        {"black: no flare", flat(source.width, source.height, 0), gleamix::encode_tga(source)},
        {"a ramp: each flare by the mask at its pixel", ramped, literal_run(source, 0.02, false, 0, &ramped).tga},
    };
    for (const Case& c : cases) {
        write_file(dir.file("mask.tga"), gleamix::encode_tga(c.mask));
        for (const unsigned threads : {1u, 3u}) {
            const auto r = run_in_process(
                {"-t", "0.02", "--mask", dir.file("mask.tga"), dir.file("in.tga"), dir.file("out.tga")}, threads);
            ASSERT_EQ(r.error, "") << c.name;
            // The same report as without the mask: the level is the picture's.
            EXPECT_EQ(r.report, without.report) << c.name;
            EXPECT_EQ(read_file(dir.file("out.tga")), c.want) << c.name << ", " << threads << " threads";
        }
    }
}

TEST(StarRun, BadMasksAndMaxStarsAreRefusedBeforeAnyWork) {
    TempDir dir;
    const PlanarImage source = field_picture();
    write_file(dir.file("in.tga"), gleamix::encode_tga(source));
    // A valid picture of the wrong size, 30 x 20 against 90 x 60, so that only the comparison of
    // sizes can refuse it.
    write_file(dir.file("small.tga"), gleamix::encode_tga(flat(30, 20, 255)));
    // The name promises a PNG but the content is plain text, so the failure comes from reading the
    // mask and not from opening it.
    write_file(dir.file("bad.png"), std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    const std::string in = dir.file("in.tga"), out = dir.file("out.tga");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each message is matched whole. 4294967296 is one past the largest number allowed, and
    // none.tga is never written, so its message ends with the system's own text.
    const Case cases[] = {
        {{"--max-stars", "-1", in, out}, "Option --max-stars: '-1' is not a whole number from 0 to 4294967295.\n"},
        {{"--max-stars", "1.5", in, out}, "Option --max-stars: '1.5' is not a whole number from 0 to 4294967295.\n"},
        {{"--max-stars=many", in, out}, "Option --max-stars: 'many' is not a whole number from 0 to 4294967295.\n"},
        {{"--max-stars", "4294967296", in, out},
         "Option --max-stars: '4294967296' is not a whole number from 0 to 4294967295.\n"},
        {{"--mask=", in, out}, "Option --mask: the file name is empty.\n"},
        {{"--stars", "--mask", dir.file("small.tga"), in, out},
         "Option --mask: " + dir.file("small.tga") + " is 30 x 20 pixels, not the picture's 90 x 60.\n"},
        {{"--mask", dir.file("none.tga"), in, out},
         "Option --mask: Trouble opening TGA file " + dir.file("none.tga") + "\nNo such file or directory\n"},
    };
    for (const Case& c : cases) {
        const auto r = run_in_process(c.args);
        EXPECT_EQ(r.error, c.error) << ::testing::PrintToString(c.args);
        // A normal run reports "working..." as it starts, so the word's absence and the missing
        // output file together show that the refusal came first. All cases share one output name:
        // a file left by one would fail those after it too.
        EXPECT_EQ(r.report.find("working"), std::string::npos) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(std::filesystem::exists(out)) << ::testing::PrintToString(c.args);
    }
    // A mask that is no picture is refused with its reader's message.
    const auto r = run_in_process({"--mask", dir.file("bad.png"), in, out});
    // Calling rfind with position 0 tests for a prefix. Only the option's name is held here,
    // leaving the wording after it to the PNG reader.
    EXPECT_EQ(r.error.rfind("Option --mask: ", 0), 0u) << r.error;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
