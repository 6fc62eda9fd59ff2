// Star mode's flares through the flare pass: held byte for byte to the
// literal star mode at every depth, thread count and tuning extreme.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stars.h"
#include "base/threads.h"
#include "flare/flare_plan.h"
#include "reference/literal_render.h"
#include "reference/literal_stars.h"
#include "star_fields.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::FlareTuning;
using gleamix::Settings;
using gleamix::StarField;
using star_fields::random_stars;
using star_fields::star_field;

// "" when both pictures hold the same samples bit for bit, else the first
// pixel where they differ.
std::string sample_difference(const PlanarImage& want, const PlanarImage& got) {
    // Depth and size are settled first, because the loop below reads both pictures with the sample
    // size and pixel count of the wanted one.
    if (want.depth != got.depth || want.width != got.width || want.height != got.height) return "other pictures";
    const std::size_t bytes = gleamix::sample_bytes(want.depth);
    const gleamix::Plane* planes[][2] = {{&want.red, &got.red}, {&want.green, &got.green}, {&want.blue, &got.blue}};
    for (std::size_t i = 0; i < want.pixel_count(); ++i) {
        for (const auto& p : planes) {
            // Comparing bytes is stricter than == on floats: 0 and -0 differ, while NaNs of the
            // same bits match. The planes are addressed in bytes, hence i * bytes. In a picture 97
            // wide, a difference at i = 200 is reported as (6, 2).
            if (std::memcmp(p[0]->data() + i * bytes, p[1]->data() + i * bytes, bytes) != 0)
                return "first difference at (" + std::to_string(i % want.width) + ", " +
                       std::to_string(i / want.width) + ")";
        }
    }
    return "";
}

// Runs the pass as its callers do: a plan made from the untouched source, then the drawing, both
// with the same thread count and tuning. The output is a picture of its own, so it has to end up
// holding the source as well as the flares.
PlanarImage star_pass(const PlanarImage& source, const StarField& field, const Settings& s, unsigned threads,
                      const FlareTuning& tuning = {}) {
    gleamix::FlarePlan plan = gleamix::make_star_flare_plan(source, field.flares, s, threads, tuning);
    PlanarImage out = gleamix::allocate_output(source);
    gleamix::draw_flares(plan, source, out, threads, nullptr, {}, tuning);
    return out;
}

// One drawing to compare. The limit max_stars goes to the literal choice of flares, not to the
// pass, which is handed the flares already chosen.
struct Case {
    const char* name;
    Settings settings;
    std::uint64_t max_stars = gleamix::every_star;
};

const double inf = std::numeric_limits<double>::infinity();

// Fields not named in an initialiser keep the defaults of Settings. The tuning test picks entries
// by index, so a new case belongs at the end.
const Case cases[] = {
    {"defaults", {}},
    {"two spikes, level angle", {.length = 25, .intensity = 0.8, .spikes = 2, .angle = 0}},
    {"five long, strong spikes", {.length = 45, .intensity = 1.5, .spikes = 5, .angle = 33.3}},
    {"negative intensity", {.length = 20, .intensity = -0.5, .spikes = 6, .angle = 15}},
    {"infinite intensity", {.length = 20, .intensity = inf, .spikes = 3, .angle = 15}},
    {"many spikes", {.length = 12, .intensity = 0.5, .spikes = 300, .angle = 15}},
    {"the five strongest stars", {}, 5},
};

// The pass's tuning at its extremes, for star flares as for pixels'.
const std::pair<const char*, FlareTuning> tunings[] = {
    {"no weights kept", {.weight_budget = 0}},
    {"weights kept a few stars at a time, in rounds", {.weight_budget = 300}},
    {"bands of one row", {.min_band_rows = 1, .max_band_rows = 1}},
    {"odd bands", {.min_band_rows = 3, .max_band_rows = 7}},
    {"directions not listed", {.listed_steps = 0}},
    {"no spike weights kept", {.weight_memo_bytes = 0}},
    {"scalar kernel", {.kernel = gleamix::Kernel::scalar}},
    {"scalar kernel, exact weights", {.kernel = gleamix::Kernel::scalar, .quick_exp = false}},
    {"SSE2 kernel, exact weights", {.quick_exp = false}},
    {"SSE2 kernel, its tracer not made for AVX2", {.avx2_tracer = false}},
};

const Depth depths[] = {Depth::u8, Depth::u16, Depth::f32};
const char* depth_name(Depth d) { return d == Depth::u8 ? "8 bits" : d == Depth::u16 ? "16 bits" : "float"; }

// The literal code supplies both the list of flares and the expected picture, so a failure here
// points to the drawing and not to the finding of stars.
TEST(StarPass, DrawsTheLiteralStarModeAtEveryDepthAndThreadCount) {
    const unsigned all = gleamix::available_threads();
    for (const Depth d : depths) {
        // One field with touching and clipped stars, one crowded.
        const PlanarImage pictures[] = {star_field(97, 61, random_stars(97, 61, 40, 3), d, 0.05),
                                        star_field(64, 70, random_stars(64, 70, 90, 4), d, 0.05)};
        for (const PlanarImage& p : pictures) {
            const auto map = gleamix::make_lightness_map(p);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(depth_name(d)) + ", " + c.name);
                const Settings& s = c.settings;
                const StarField field =
                    literal::star_flares(p, map, 0.25, s.length, s.intensity, c.max_stars, {});
                // Guards against a comparison that passes because there was nothing to draw. The
                // bound must stay below 5, the most flares the capped case can have.
                ASSERT_GT(field.flares.size(), 3u);
                const PlanarImage want = literal::add_star_flares(p, field, s.spikes, s.angle);
                for (const unsigned threads : {1u, 2u, 3u, all})
                    EXPECT_EQ(sample_difference(want, star_pass(p, field, s, threads)), "") << threads << " threads";
                // Drawn over the source, as a run of the command does.
                PlanarImage over = p;
                // Here source and output are one picture, so the pass must not take pixels it has
                // already drawn on for source light. The plan is made before any drawing, and the
                // work is done on a copy because p is still needed for the next case.
                gleamix::FlarePlan plan = gleamix::make_star_flare_plan(over, field.flares, s, 3, {});
                gleamix::draw_flares(plan, over, over, 3, nullptr, {}, {});
                EXPECT_EQ(sample_difference(want, over), "") << "drawn over the source";
            }
        }
    }
}

TEST(StarPass, TuningAtItsExtremesChangesNoSample) {
    // Defaults, the five long, strong spikes and the negative intensity, taken by their places in
    // the table above.
    const Case tuned[] = {cases[0], cases[2], cases[3]};
    for (const Depth d : depths) {
        const PlanarImage p = star_field(61, 47, random_stars(61, 47, 25, 11), d, 0.05);
        const auto map = gleamix::make_lightness_map(p);
        for (const Case& c : tuned) {
            const Settings& s = c.settings;
            const StarField field = literal::star_flares(p, map, 0.25, s.length, s.intensity, c.max_stars, {});
            // Computed once for each case, outside the loop over tunings: tuning may change how
            // the work is done but not one bit of the result.
            const PlanarImage want = literal::add_star_flares(p, field, s.spikes, s.angle);
            for (const auto& [name, tuning] : tunings) {
                for (const unsigned threads : {1u, 3u}) {
                    EXPECT_EQ(sample_difference(want, star_pass(p, field, s, threads, tuning)), "")
                        << depth_name(d) << ", " << c.name << ", " << name << ", " << threads << " threads";
                }
            }
        }
    }
}

TEST(StarPass, OnePixelWhiteStarsDrawWhatPixelModeDraws) {
    // Every star one white pixel: F = 1, its centre the pixel and its colour
    // the pixel's, so that its flare takes the whole-pixel paths of the
    // pixels' flares, kept weights and all.
    const PlanarImage picture = make_image(90, 70, [](std::uint32_t x, std::uint32_t y) {
        // White pixels lie only at columns divisible by 3 and on even rows, so two of them are at
        // least three columns or two rows apart. They can never touch, even at a corner, and each
        // stays a star of one pixel.
        if ((x * 7 + y * 13) % 37 == 0 && x % 3 == 0 && y % 2 == 0) return Pixel{255, 255, 255};
        // The background reaches at most 8 of 255, about 0.03, far below the level of 0.5, so it
        // is never selected. Being grey, it also lends no hue to the white stars.
        const auto v = static_cast<std::uint8_t>((x + y) % 9);
        return Pixel{v, v, v};
    });
    const auto map = gleamix::make_lightness_map(picture);
    const Settings s{.length = 15, .intensity = 0.6, .spikes = 5, .angle = 20};
    const StarField field = gleamix::star_flares(picture, map, 0.5, {s.length, s.intensity}, 2);
    // Enough stars that agreement between the two modes means something.
    ASSERT_GT(field.flares.size(), 10u);
    // Pixel mode's own drawing is the reference here, in place of the literal code; both modes get
    // the same map, level and settings.
    PlanarImage by_pixel = gleamix::allocate_output(picture);
    gleamix::add_flares(picture, by_pixel, map, 0.5, s, 3);
    for (const unsigned threads : {1u, 3u})
        EXPECT_EQ(first_difference(by_pixel, star_pass(picture, field, s, threads)), "") << threads << " threads";
}

TEST(StarPass, NoFlaresOrNoSpikesLeaveThePictureAsItIs) {
    const PlanarImage p = star_field(40, 30, random_stars(40, 30, 8, 5), Depth::u8, 0.05);
    const auto map = gleamix::make_lightness_map(p);
    // The third value is the limit on stars: with 0 the stars are still found and counted, but
    // none gets a flare.
    const StarField none = gleamix::star_flares(p, map, 0.25, {20, 0.5, 0}, 2);
    EXPECT_GT(none.stars, 0u);
    EXPECT_TRUE(none.flares.empty());
    EXPECT_EQ(first_difference(p, star_pass(p, none, {}, 2)), "");
    const StarField some = gleamix::star_flares(p, map, 0.25, {20, 0.5}, 2);
    // The other way to draw nothing: there are flares, but they have no spikes.
    EXPECT_EQ(first_difference(p, star_pass(p, some, {.spikes = 0}, 2)), "");
    // The same flares with the default spikes do change the picture, which shows that the equality
    // just above comes from the missing spikes and not from an empty list.
    EXPECT_NE(first_difference(p, star_pass(p, some, {}, 2)), "");
}

}  // namespace
