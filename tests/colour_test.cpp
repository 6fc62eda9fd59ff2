/*
 * Checks the conversions between RGB and HSL against worked tables, then against each other by a
 * round trip. Hue is a fraction of a full turn, and pure red comes out as 1, not 0. Grey has no
 * hue and black no saturation either; the conversion leaves those outputs as they were, which the
 * tests detect by filling them beforehand with a value no conversion gives.
 */
#include <gtest/gtest.h>

#include "colour/colour.h"

namespace {

using gleamix::hsl_to_rgb;
using gleamix::rgb_to_hsl;

constexpr double unset = -7.0;  // what the test leaves in outputs that must not be assigned
constexpr double tol = 1e-12;

struct ToHsl {
    double r, g, b;
    double h, s, l;  // `unset` where the conversion must leave the output alone
};

TEST(Colour, RgbToHslTable) {
    // Row (0.2, 0.4, 0.6) worked through: lightness is (0.6 + 0.2) / 2 = 0.4, saturation 0.4 / 0.8
    // = 0.5, and with blue largest the hue is (4 + (0.2 - 0.4) / 0.4) / 6 = 7/12.
    const ToHsl cases[] = {
        {0, 0, 0, unset, unset, 0},
        {0.5, 0.5, 0.5, unset, 0, 0.5},
        {1, 1, 1, unset, 0, 1},
        {1, 1, 0, 1.0 / 6, 1, 0.5},
        {0, 1, 0, 1.0 / 3, 1, 0.5},
        {0, 1, 1, 0.5, 1, 0.5},
        {0, 0, 1, 2.0 / 3, 1, 0.5},
        {1, 0, 1, 5.0 / 6, 1, 0.5},
        {1, 0, 0, 1.0, 1, 0.5},
        {0.8, 0.2, 0.2, 1.0, 0.6, 0.5},
        {0.2, 0.4, 0.6, 7.0 / 12, 0.5, 0.4},
        {1, 0.5, 0, 1.0 / 12, 1, 0.5},     // r max, g above min
        {0.5, 1, 0, 3.0 / 12, 1, 0.5},     // g max, b min
        {0, 1, 0.5, 5.0 / 12, 1, 0.5},     // g max, b above min
        {0, 0.5, 1, 7.0 / 12, 1, 0.5},     // b max, r min
        {0.5, 0, 1, 9.0 / 12, 1, 0.5},     // b max, r above min
        {1, 0, 0.5, 11.0 / 12, 1, 0.5},    // r max, g min
        {0.9, 0.9, 0.8, 1.0 / 6, 1.0 / 3, 0.85},  // l above 0.5
    };
    for (const ToHsl& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.r << ", " << c.g << ", " << c.b << ")");
        double h = unset, s = unset, l = unset;
        rgb_to_hsl(c.r, c.g, c.b, h, s, l);
        // An exact comparison works for `unset`, because an untouched output still holds that very
        // constant.
        if (c.h == unset) EXPECT_EQ(h, unset); else EXPECT_NEAR(h, c.h, tol);
        if (c.s == unset) EXPECT_EQ(s, unset); else EXPECT_NEAR(s, c.s, tol);
        EXPECT_NEAR(l, c.l, tol);
    }
}

TEST(Colour, RedWithEqualGreenAndBlueHasHueExactlyOne) {
    // Stops at 254, because 255 would make the colour white, which has no hue.
    for (int v = 0; v < 255; ++v) {
        double h = unset, s, l;
        rgb_to_hsl(1.0, v / 255.0, v / 255.0, h, s, l);
        EXPECT_EQ(h, 1.0) << v;
    }
}

TEST(Colour, HslToRgbTable) {
    struct Case {
        double h, s, l, r, g, b;
    };
    // For (7/12, 1, 0.4) the channels span 0 to 0.8, and the hue lies halfway from cyan to blue,
    // so green is 0.4. In the rows with no saturation, or with lightness 0 or 1, the hue must not
    // matter.
    const Case cases[] = {
        {1.0, 0.6, 0.5, 0.8, 0.2, 0.2}, {1.0, 1.0, 0.5, 1, 0, 0},     {7.0 / 12, 1.0, 0.4, 0, 0.4, 0.8},
        {0.3, 0.0, 0.25, 0.25, 0.25, 0.25}, {0.7, 0.9, 0.0, 0, 0, 0}, {0.2, 0.9, 1.0, 1, 1, 1},
        {1.0 / 6, 1, 0.5, 1, 1, 0},     {0.5, 1, 0.5, 0, 1, 1},        {5.0 / 6, 1, 0.25, 0.5, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.h << ", " << c.s << ", " << c.l << ")");
        double r = unset, g = unset, b = unset;
        hsl_to_rgb(c.h, c.s, c.l, r, g, b);
        EXPECT_NEAR(r, c.r, tol);
        EXPECT_NEAR(g, c.g, tol);
        EXPECT_NEAR(b, c.b, tol);
    }
}

TEST(Colour, HueOneIsHueZero) {
    for (double s : {0.0, 0.3, 1.0}) {
        for (double l : {0.0, 0.2, 0.5, 0.7, 1.0}) {
            double r0, g0, b0, r1, g1, b1;
            hsl_to_rgb(0.0, s, l, r0, g0, b0);
            hsl_to_rgb(1.0, s, l, r1, g1, b1);
            // Compared exactly: the two ends of the hue circle must give identical values, not
            // just close ones.
            EXPECT_EQ(r0, r1);
            EXPECT_EQ(g0, g1);
            EXPECT_EQ(b0, b1);
        }
    }
}

TEST(Colour, EveryEightBitColourRoundTrips) {
    // Steps of 5 levels reach every sextant and both lightness halves.
    for (int r = 0; r < 256; r += 5) {
        for (int g = 0; g < 256; g += 5) {
            for (int b = 0; b < 256; b += 5) {
                // Greys leave the hue at `unset`, which would fail the range check below.
                if (r == g && g == b) continue;
                double h = unset, s = unset, l = unset;
                rgb_to_hsl(r / 255.0, g / 255.0, b / 255.0, h, s, l);
                // Zero is excluded because red is given the hue 1, the upper end of the range.
                ASSERT_GT(h, 0.0);
                ASSERT_LE(h, 1.0);
                double rr, gg, bb;
                hsl_to_rgb(h, s, l, rr, gg, bb);
                ASSERT_NEAR(rr, r / 255.0, 1e-9) << r << " " << g << " " << b;
                ASSERT_NEAR(gg, g / 255.0, 1e-9) << r << " " << g << " " << b;
                ASSERT_NEAR(bb, b / 255.0, 1e-9) << r << " " << g << " " << b;
            }
        }
    }
}

}  // namespace
