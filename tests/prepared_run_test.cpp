// The one run that every caller goes through: whichever way its picture is
// given, the same level, flares and bytes as the literal rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "analysis/analysis.h"
#include "gleamix/gleamix.h"
#include "image/atomic_output.h"
#include "reference/literal_render.h"
#include "run/prepared_run.h"
#include "deep_pictures.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::PreparedRun;
using gleamix::RunShape;

RunShape shape(RunShape::Kind kind, const gleamix::Settings& s, unsigned threads) {
    RunShape run;
    run.kind = kind;
    run.settings = s;
    run.threads = threads;
    return run;
}

TEST(PreparedRun, TheFirstFlaringValueLiesStrictlyAboveTheLevel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double level;
        std::uint32_t first;
    } cases[] = {
        {-0.5, 0},     {0.0, 1},          {0.001, 66}, {0.5, 32768}, {0.999, 65470},
        {1.0, 65536},  {nan, 65536},      {13107 / 65535.0, 13108},  // a value at the level itself does not flare
        {65534 / 65535.0, 65535},
    };
    for (const auto& c : cases) EXPECT_EQ(gleamix::first_value_above(c.level), c.first) << c.level;
}

TEST(PreparedRun, EveryWayOfGivingThePictureGivesTheSameRun) {
    TempDir dir;
    const PlanarImage picture = sky(173, 91, 60, 4);
    // Uncompressed TGA rows are counted as they are read; PNG's are not and
    // are counted whole afterwards.
    gleamix::write_image(picture, dir.file("in.tga"));
    gleamix::write_image(picture, dir.file("in.png"));
    const auto map = literal::lightness_map(picture);
    for (const gleamix::Settings& s : {gleamix::Settings{}, gleamix::Settings{0.02, 12, 0.8, 5, -30},
                                       gleamix::Settings{0.3, 4, 0.3, 0, 0}, gleamix::Settings{0.0, 9, 1, 3, 7}}) {
        const double level = gleamix::percentile_level(map, picture.width, picture.height, s.threshold).level;
        std::uint64_t above = 0;
        for (std::uint16_t v : map) above += v / 65535.0 > level;
        const PlanarImage want = literal::add_flares(picture, map, level, s);

        using Kind = RunShape::Kind;
        PreparedRun from_tga(dir.file("in.tga"), shape(Kind::command, s, 3));
        PreparedRun from_png(dir.file("in.png"), shape(Kind::command, s, 2));
        PreparedRun given(picture, shape(Kind::render, s, 4)), with_map(picture, shape(Kind::studio, s, 1), map);
        // The pixels above the level are counted from the values before
        // the plan is made, and taken from the plan after.
        for (PreparedRun* run : {&from_tga, &from_png, &given, &with_map}) {
            EXPECT_EQ(run->level().level, level) << s.threshold;
            EXPECT_EQ(run->level().brightest, *std::max_element(map.begin(), map.end()) / 65535.0);
            EXPECT_EQ(run->pixels_above_level(), above) << s.threshold;
        }
        EXPECT_EQ(first_difference(want, from_tga.draw_over()), "");
        EXPECT_EQ(first_difference(want, from_png.draw_over()), "");
        EXPECT_EQ(first_difference(want, given.draw_copy()), "");
        EXPECT_EQ(first_difference(want, with_map.draw_copy()), "");
        for (PreparedRun* run : {&from_tga, &from_png, &given, &with_map}) {
            EXPECT_EQ(run->pixels_above_level(), above) << s.threshold;
            EXPECT_EQ(run->flares(), s.spikes > 0 ? above : 0) << s.threshold;
        }
    }
}

// A deep picture runs at its depth, given in memory or read from a file:
// its pixels above the level counted from its own samples before the plan
// is made, its flares the literal rendering's.
TEST(PreparedRun, DeepPicturesRunAtTheirDepth) {
    TempDir dir;
    const PlanarImage eight = sky(97, 61, 40, 9);
    for (const gleamix::Depth depth : {gleamix::Depth::u16, gleamix::Depth::f32}) {
        PlanarImage picture = gleamix::convert_depth(eight, depth, 1);
        if (depth == gleamix::Depth::f32) {
            // Beyond 1, as a reader scales it.
            for (float& v : picture.samples<float>(picture.green)) v *= 2.5f;
            picture.float_scale = 2.5;
        }
        const std::string file = dir.file(depth == gleamix::Depth::u16 ? "in.png" : "in.tif");
        gleamix::write_image(picture, file);
        const gleamix::Settings s{0.02, 12, 0.8, 5, -30};
        const auto map = literal::lightness_map(picture);
        const double level = gleamix::percentile_level(map, picture.width, picture.height, s.threshold).level;
        std::uint64_t above = 0;
        for (std::uint16_t v : map) above += v / 65535.0 > level;
        ASSERT_GT(above, 0u);
        const PlanarImage want = literal::add_flares(picture, map, level, s);
        PreparedRun from_file(file, shape(RunShape::Kind::command, s, 3));
        PreparedRun given(picture, shape(RunShape::Kind::render, s, 2));
        for (PreparedRun* run : {&from_file, &given}) {
            EXPECT_EQ(run->picture().depth, depth);
            // What the memory check counts the pass and the writer by.
            EXPECT_EQ(run->shape().sample_bytes, gleamix::sample_bytes(depth));
            EXPECT_EQ(run->level().level, level);
            EXPECT_EQ(run->pixels_above_level(), above);
        }
        EXPECT_EQ(deep_difference(want, given.draw_copy()), "");
        EXPECT_EQ(deep_difference(want, from_file.draw_over()), "");
    }
}

TEST(PreparedRun, ItsFileHasTheDrawnBytesInEveryFormatAndNoneWhenCancelled) {
    TempDir dir;
    const PlanarImage picture = sky(150, 131, 50, 7);  // more rows than one band
    gleamix::write_image(picture, dir.file("in.tga"));
    const gleamix::Settings s{0.01, 25, 0.7, 6, 10};
    const PlanarImage want = literal::add_flares(picture, literal::lightness_map(picture),
                                                 PreparedRun(picture, shape(RunShape::Kind::render, s, 1)).level().level, s);
    for (const gleamix::FileFormat format : {gleamix::FileFormat::tga, gleamix::FileFormat::png}) {
        PreparedRun run(dir.file("in.tga"), shape(RunShape::Kind::command, s, 4));
        const std::string out = dir.file("out");
        {
            gleamix::AtomicOutput file(out);
            int drawn = 0;
            ASSERT_TRUE(gleamix::draw_to_file(run, file, format, {}, nullptr, {.drawn = [&] { ++drawn; }}));
            EXPECT_EQ(drawn, 1);
        }
        EXPECT_EQ(read_file(out), gleamix::encode_image(want, format)) << static_cast<int>(format);

        write_file(out, {1, 2, 3});
        PreparedRun cancelled(dir.file("in.tga"), shape(RunShape::Kind::command, s, 4));
        gleamix::Progress progress;
        progress.cancel = true;
        {
            gleamix::AtomicOutput file(out);
            EXPECT_FALSE(gleamix::draw_to_file(cancelled, file, format, {}, &progress));
        }
        EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out"}));
        std::filesystem::remove(out);
    }
}

}  // namespace
