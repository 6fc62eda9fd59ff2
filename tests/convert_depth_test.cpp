// A picture's samples at another depth: raising exact, lowering to the
// nearest level of the run's value of each sample.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "deep_pictures.h"
#include "gleamix/gleamix.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::convert_depth;

// A one-row picture of the given samples in every channel of `depth`.
PlanarImage row_of(Depth depth, const std::vector<double>& values) {
    PlanarImage p;
    gleamix::allocate_planes(p, static_cast<std::uint32_t>(values.size()), 1, depth);
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (gleamix::Plane* plane : {&p.red, &p.green, &p.blue}) {
            switch (depth) {
                case Depth::u8: (*plane)[i] = static_cast<std::uint8_t>(values[i]); break;
                case Depth::u16: p.samples<std::uint16_t>(*plane)[i] = static_cast<std::uint16_t>(values[i]); break;
                case Depth::f32: p.samples<float>(*plane)[i] = static_cast<float>(values[i]); break;
            }
        }
    }
    return p;
}

TEST(ConvertDepth, EachWayBetweenTheDepths) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // `in` is in the units of `from` and `out` in those of `to`. `scale` becomes the source's
    // float_scale, the sample value that lowers to the top level; it is 1 for integer sources.
    struct Case {
        const char* what;
        Depth from, to;
        double scale;
        std::vector<double> in, out;
    };
    // Lowering a float clamps s / scale to 0..1, multiplies by the top level and rounds. With
    // scale 4 and u8, 1 gives 63.75 and so 64, 2 gives 127.5 and so 128, 8 is clamped to 255, and
    // 0.02 gives 1.275 and so 1. From u16 to u8, 385 / 257 is 1.498 and gives 1, 386 / 257 is
    // 1.502 and gives 2.
    const Case cases[] = {
        {"u8 to u16: s * 257", Depth::u8, Depth::u16, 1, {0, 1, 128, 254, 255}, {0, 257, 32896, 65278, 65535}},
        {"u8 to f32: s / 255", Depth::u8, Depth::f32, 1, {0, 1, 51, 255}, {0, 1.0f / 255.0f, 0.2f, 1}},
        {"u16 to f32: s / 65535", Depth::u16, Depth::f32, 1, {0, 1, 13107, 65535}, {0, 1.0f / 65535.0f, 0.2f, 1}},
        // s / 257 rounded: 128.5 / 257 lies between 128 and 129.
        {"u16 to u8", Depth::u16, Depth::u8, 1, {0, 128, 129, 385, 386, 32767, 32896, 65406, 65535},
         {0, 0, 1, 1, 2, 127, 128, 254, 255}},
        {"f32 to u16: clamped, NaN as 0", Depth::f32, Depth::u16, 1, {-1, 0, 0.5, 1, 2, nan, inf, -inf, 0.25},
         {0, 0, 32768, 65535, 65535, 0, 65535, 0, 16384}},
        {"f32 to u8 by the picture's scale", Depth::f32, Depth::u8, 4, {0, 1, 2, 4, 8, 0.02}, {0, 64, 128, 255, 255, 1}},
        {"f32 to u16 by the picture's scale", Depth::f32, Depth::u16, 1000, {500, 1000, 0.5}, {32768, 65535, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanarImage in = row_of(c.from, c.in);
        in.float_scale = c.scale;
        const PlanarImage got = convert_depth(in, c.to, 2);
        EXPECT_EQ(deep_difference(row_of(c.to, c.out), got), "");
    }
}

// Lowering rounds as std::round does, halves away from zero, for floats
// spread over the whole range (every 2^-23 below 1/64, then a step that
// lands on halves and their neighbours of both depths' levels), and scales
// that are not powers of two.
TEST(ConvertDepth, FloatsLowerToTheLevelStdRoundGives) {
    std::vector<double> values;
    for (double v = 0; v < 1.0 / 64; v += 0x1p-23) values.push_back(v);
    // An odd k puts v * 65535 on a half: k = 3 gives 1.5, between levels 1 and 2. k / 510 does the
    // same for 8 bits and runs on to 257, so values far above 1 test the clamp as well.
    for (int k = 0; k <= 65535 * 2; ++k) {
        const double half = k / (2.0 * 65535);
        for (const double v : {half, std::nextafter(half, 0.0), std::nextafter(half, 1.0), k / (2.0 * 255)}) {
            values.push_back(v);
        }
    }
    for (const Depth to : {Depth::u8, Depth::u16}) {
        for (const double scale : {1.0, 3.0, 1000.5}) {
            PlanarImage in = row_of(Depth::f32, values);
            for (float& s : in.samples<float>(in.red)) s = static_cast<float>(s * scale);
            in.float_scale = scale;
            const PlanarImage got = convert_depth(in, to, 3);
            const double top = to == Depth::u8 ? 255 : 65535;
            // The expected level is worked out from the stored float, not from `values`:
            // multiplying by the scale and narrowing to float can move a sample across a half.
            const auto red = in.samples<float>(in.red);
            std::size_t wrong = 0, first = 0;
            for (std::size_t i = 0; i < red.size(); ++i) {
                const double v = std::min(std::max(red[i] / scale, 0.0), 1.0);
                const auto want = static_cast<std::uint32_t>(std::round(v * top));
                const std::uint32_t have = to == Depth::u8 ? got.red[i] : got.samples<std::uint16_t>(got.red)[i];
                // The increment runs for mismatches alone, so `first` keeps the earliest. One
                // check per depth and scale then reports the total instead of a failure for each
                // of over 600000 samples.
                if (have != want && wrong++ == 0) first = i;
            }
            EXPECT_EQ(wrong, 0u) << "to " << top << " by " << scale << ", first at " << red[first];
        }
    }
}

// Raising and lowering again gives every level back.
TEST(ConvertDepth, EveryLevelSurvivesARaise) {
    std::vector<double> all16(65536), all8(256);
    for (std::size_t i = 0; i < all16.size(); ++i) all16[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < all8.size(); ++i) all8[i] = static_cast<double>(i);
    const PlanarImage deep = row_of(Depth::u16, all16), shallow = row_of(Depth::u8, all8);
    // A float has 24 significant bits, enough to keep s / 65535 apart for all 65536 levels, so
    // rounding finds the same level again.
    EXPECT_EQ(deep_difference(deep, convert_depth(convert_depth(deep, Depth::f32), Depth::u16)), "");
    EXPECT_EQ(deep_difference(shallow, convert_depth(convert_depth(shallow, Depth::u16), Depth::u8)), "");
    EXPECT_EQ(deep_difference(shallow, convert_depth(convert_depth(shallow, Depth::f32), Depth::u8)), "");
}

// What the reader found stays with the picture; a scale is a float
// picture's alone.
TEST(ConvertDepth, MetadataAndTheReadersFindingsAreKept) {
    PlanarImage f = row_of(Depth::f32, {1, 2, std::nan("")});
    f.float_scale = 2;
    // The row holds one NaN but 3 is set by hand, so a conversion that counted again would give 1
    // and be noticed.
    f.non_finite = 3;
    f.metadata.xmp = {'x'};
    f.warnings = {"a warning"};
    const PlanarImage lowered = convert_depth(f, Depth::u16);
    EXPECT_EQ(lowered.depth, Depth::u16);
    // Lowering has already divided the samples by 2; a scale left at 2 would no longer describe
    // them.
    EXPECT_EQ(lowered.float_scale, 1);
    EXPECT_EQ(lowered.non_finite, 3u);
    EXPECT_EQ(lowered.metadata.xmp, f.metadata.xmp);
    EXPECT_EQ(lowered.warnings, f.warnings);
    const PlanarImage raised = convert_depth(lowered, Depth::f32);
    EXPECT_EQ(raised.float_scale, 1);
    EXPECT_EQ(raised.metadata.xmp, f.metadata.xmp);
    // At the same depth the samples pass through bit for bit, the NaN included, as the comparison
    // is of bytes.
    EXPECT_EQ(deep_difference(f, convert_depth(f, Depth::f32)), "");
}

}  // namespace
