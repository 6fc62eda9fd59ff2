/*
 * Holds make_view to a slow reference that works out each box straight from its definition, and
 * read_view to tables of request parameters with the region or the refusal each must give. The
 * 8-bit views are made on one thread and on four, since the sharing of rows must not show in the
 * bytes. Deep samples are held to fixed levels, and the float ones to convert_depth as well, so
 * that a view and a lowered picture agree.
 */
#include "view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../../tests/support.h"
#include "gleamix/gleamix.h"
#include "query.h"

namespace gleamix::studio {
namespace {

using namespace testing_support;

// The view as its contract says, pixel by pixel and box by box.
std::vector<std::uint8_t> literal_view(const PlanarImage& p, const ViewRegion& r) {
    // Plane bytes are taken as samples directly, so this reference serves 8-bit pictures only.
    std::vector<std::uint8_t> out;
    for (std::uint32_t j = 0; j < r.view_height; ++j) {
        // Boxes tile the region: each ends where the next starts. 97 columns shown as 40 start at
        // 0, 2, 4, 7, so the first three boxes are 2, 2 and 3 wide.
        const std::uint64_t y0 = r.top + std::uint64_t{j} * r.height / r.view_height;
        const std::uint64_t y1 = r.top + (std::uint64_t{j} + 1) * r.height / r.view_height;
        for (std::uint32_t i = 0; i < r.view_width; ++i) {
            const std::uint64_t x0 = r.left + std::uint64_t{i} * r.width / r.view_width;
            const std::uint64_t x1 = r.left + (std::uint64_t{i} + 1) * r.width / r.view_width;
            for (const Plane* plane : {&p.red, &p.green, &p.blue}) {
                std::uint64_t sum = 0;
                for (std::uint64_t y = y0; y < y1; ++y) {
                    for (std::uint64_t x = x0; x < x1; ++x) sum += (*plane)[y * p.width + x];
                }
                // At least 1 as long as the view is no larger than the region; a larger view would
                // give empty boxes and a division by zero.
                const std::uint64_t n = (y1 - y0) * (x1 - x0);
                // Adding half the count before dividing rounds to nearest: a sum of 10 over 4
                // pixels gives (10 + 2) / 4 = 3.
                out.push_back(static_cast<std::uint8_t>((sum + n / 2) / n));
            }
            out.push_back(255);
        }
    }
    return out;
}

TEST(MakeView, IsTheMeanOfEachBoxAndThePixelsThemselvesAtTheirOwnSize) {
    Random rnd{3};
    const PlanarImage p = noise_image(97, 61, rnd);
    // Each row is left, top, width, height, then the view's width and height.
    const ViewRegion cases[] = {
        {0, 0, 97, 61, 97, 61},   // the whole picture, as it is
        {10, 7, 30, 20, 30, 20},  // a crop
        {0, 0, 97, 61, 40, 25},   // boxes of two and three pixels
        {3, 2, 90, 58, 45, 29},   // of two exactly
        {5, 5, 17, 13, 16, 12},   // nearly one
        {0, 0, 97, 61, 1, 1},     // the whole as one pixel
        {96, 60, 1, 1, 1, 1},     // the last pixel
        {0, 0, 97, 61, 97, 1},    // a row of column means
        {0, 30, 97, 1, 13, 1},
    };
    for (const ViewRegion& r : cases) {
        const auto expected = literal_view(p, r);
        // With 61 view rows the work falls into several steps, so four threads really share it.
        for (unsigned threads : {1u, 4u}) {
            EXPECT_EQ(make_view(p, r, threads), expected)
                << r.left << "," << r.top << " " << r.width << "x" << r.height << " as " << r.view_width << "x"
                << r.view_height << " on " << threads;
        }
    }
    // Halves round up: a box of a 0 and a 1.
    PlanarImage two = make_image(2, 1, [](std::uint32_t x, std::uint32_t) {
        return Pixel{static_cast<std::uint8_t>(x), 0, static_cast<std::uint8_t>(254 + x)};
    });
    // Red is (0 + 1 + 1) / 2 = 1 and blue (254 + 255 + 1) / 2 = 255; alpha is 255 whatever the
    // samples.
    EXPECT_EQ(make_view(two, {0, 0, 2, 1, 1, 1}, 1), (std::vector<std::uint8_t>{1, 0, 255, 255}));
}

// Deep samples take the levels an 8-bit file of them holds, as convert_depth
// lowers them for the render's PNG: a float sample that is no number is
// black, one past either end (infinities too) that end's level.
TEST(MakeView, TakesDeepSamplesAtTheirEightBitLevels) {
    PlanarImage deep;
    deep.width = 4;
    deep.height = 1;
    deep.depth = Depth::u16;
    // One 8-bit level spans 257 of these: 129 / 257 is just over a half and becomes 1, and 32896 /
    // 257 is exactly 128.
    const std::uint16_t levels[] = {0, 129, 32896, 65535};
    for (Plane* plane : {&deep.red, &deep.green, &deep.blue}) {
        // Planes are sized in bytes: four samples of two bytes each.
        plane->resize(8);
        std::memcpy(plane->data(), levels, sizeof levels);
    }
    EXPECT_EQ(make_view(deep, {0, 0, 4, 1, 4, 1}, 1),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 1, 1, 1, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
    PlanarImage floats;
    floats.width = 5;
    floats.height = 1;
    floats.depth = Depth::f32;
    // The sample value that counts as full level, so 1 lies halfway.
    floats.float_scale = 2;
    const float values[] = {1, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -3,
                            9};
    for (Plane* plane : {&floats.red, &floats.green, &floats.blue}) {
        plane->resize(sizeof values);
        std::memcpy(plane->data(), values, sizeof values);
    }
    const auto view = make_view(floats, {0, 0, 5, 1, 5, 1}, 1);
    // 1 / 2 * 255 = 127.5 rounds up to 128; NaN and -3 give 0, infinity and 9 give 255.
    const std::uint8_t reds[] = {128, 0, 255, 0, 255};
    const PlanarImage lowered = convert_depth(floats, Depth::u8, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(view[i * 4], reds[i]) << i;
        // Four bytes a pixel in the view against one sample in the plane, so i * 4 is the red byte
        // of pixel i.
        EXPECT_EQ(view[i * 4], lowered.red[i]) << i;
    }
}

TEST(ReadView, TakesTheRegionAndSizeOrTheirDefaults) {
    struct Case {
        Params params;
        ViewRegion region;
    };
    // For a 400 x 300 picture. An absent width or height runs to the picture's edge, so left 100
    // leaves 300 columns. A lone view_width or view_height sets the other by the region's shape:
    // 100 * 300 / 400 = 75, while 3 * 2 / 7 = 0.86 is to give 1, since a view side of 0 would have
    // no pixels.
    const Case cases[] = {
        {{}, {0, 0, 400, 300, 400, 300}},
        {{{"left", "100"}, {"top", "50"}}, {100, 50, 300, 250, 300, 250}},
        {{{"left", "10"}, {"width", "20"}, {"top", "0"}, {"height", "300"}}, {10, 0, 20, 300, 20, 300}},
        {{{"view_width", "200"}, {"view_height", "150"}}, {0, 0, 400, 300, 200, 150}},
        {{{"view_width", "100"}}, {0, 0, 400, 300, 100, 75}},  // the region's shape
        {{{"view_height", "1"}}, {0, 0, 400, 300, 1, 1}},
        {{{"view_width", "3"}, {"width", "7"}, {"height", "2"}}, {0, 0, 7, 2, 3, 1}},
        {{{"left", "399"}, {"top", "299"}}, {399, 299, 1, 1, 1, 1}},
    };
    for (const Case& k : cases) {
        const ViewRegion r = read_view(k.params, 400, 300);
        // ViewRegion has no comparison of its own, so its six fields are compared as a list, which
        // also prints both sides on a mismatch.
        EXPECT_EQ((std::vector<std::uint32_t>{r.left, r.top, r.width, r.height, r.view_width, r.view_height}),
                  (std::vector<std::uint32_t>{k.region.left, k.region.top, k.region.width, k.region.height,
                                              k.region.view_width, k.region.view_height}))
            << (k.params.empty() ? "" : k.params.begin()->first);
    }
}

TEST(ReadView, RefusesRegionsOutsideThePictureAndViewsLargerThanTheirRegion) {
    struct Case {
        Params params;
        std::string message;
    };
    // The limits in the messages follow from values already read: left 100 lowers the most for
    // width from 400 to 300, and a width of 10 becomes the most for view_width. Text that is no
    // whole number gets the same message as one out of range, while a repeated name has its own.
    const Case cases[] = {
        {{{"left", "400"}}, "left must be a whole number from 0 to 399, not \"400\".\n"},
        {{{"top", "-1"}}, "top must be a whole number from 0 to 299, not \"-1\".\n"},
        {{{"left", "1.5"}}, "left must be a whole number from 0 to 399, not \"1.5\".\n"},
        {{{"left", "100"}, {"width", "301"}}, "width must be a whole number from 1 to 300, not \"301\".\n"},
        {{{"height", "0"}}, "height must be a whole number from 1 to 300, not \"0\".\n"},
        {{{"width", "10"}, {"view_width", "11"}}, "view_width must be a whole number from 1 to 10, not \"11\".\n"},
        {{{"view_height", "x"}}, "view_height must be a whole number from 1 to 300, not \"x\".\n"},
        {{{"left", "1"}, {"left", "2"}}, "left is given more than once.\n"},
    };
    for (const Case& k : cases) {
        try {
            read_view(k.params, 400, 300);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted " << k.params.begin()->first << "=" << k.params.begin()->second;
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.what(), k.message);
        }
    }
    // With no parameters the view takes the picture's full size, 8000 * 6000 = 48000000 pixels,
    // past the limit of 33554432 though the region itself is valid.
    try {
        read_view({}, 8000, 6000);
        ADD_FAILURE() << "a view of 48 megapixels";
    } catch (const RequestError& e) {
        EXPECT_EQ(e.what(), std::string("A view may have at most 33554432 pixels, not 8000 x 6000; ask for a smaller "
                                        "view_width or view_height.\n"));
    }
    // The limit is on the view, not the region: 6000 * 6000 / 8000 = 4500 rows make 27000000
    // pixels, which fit.
    EXPECT_EQ(read_view({{"view_width", "6000"}}, 8000, 6000).view_height, 4500u);
}

}  // namespace
}  // namespace gleamix::studio
