#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "flare/flare.h"
#include "flare/deep_footprint.h"
#include "flare/deep_light.h"
#include "flare/held_footprint.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Rgb;

using gleamix::Kernel;

// The product's deposit through a canvas over the whole picture: alone, with
// each kernel, or as the one sample of a spike, which the tracer deposits
// through the footprint it holds.
template <Kernel K>
void product_deposit(PlanarImage& image, double x, double y, Rgb c) {
    std::vector<std::uint8_t> packed;
    gleamix::Canvas canvas = gleamix::load_canvas(image, 0, image.height, packed);
    gleamix::deposit_sample(canvas, x, y, c, K);
    gleamix::store_canvas(canvas, image);
}

template <Kernel K>
void traced_deposit(PlanarImage& image, double x, double y, Rgb c) {
    std::vector<std::uint8_t> packed;
    gleamix::Canvas canvas = gleamix::load_canvas(image, 0, image.height, packed);
    const gleamix::SampleLight sample = gleamix::make_sample_light(c);
    gleamix::trace_spike(canvas, x, y, {0.2, 0.0}, {&sample, 1}, K);
    gleamix::store_canvas(canvas, image);
}

void literal_deposit(PlanarImage& image, double x, double y, Rgb c) {
    literal::deposit_sample(image, image.width, image.height, x, y, c.r, c.g, c.b);
}

using Deposit = void (*)(PlanarImage&, double, double, Rgb);
const std::pair<const char*, Deposit> deposits[] = {
    {"scalar kernel", product_deposit<Kernel::scalar>},
    {"SSE2 kernel", product_deposit<Kernel::sse2>},
    {"traced, scalar kernel", traced_deposit<Kernel::scalar>},
    {"traced, held footprint", traced_deposit<Kernel::sse2>},
    {"literal", literal_deposit},
};

PlanarImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    return make_image(w, h, [=](std::uint32_t, std::uint32_t) { return Pixel{level, level, level}; });
}

// Which pixels differ from `before`, as "x,y" strings.
std::vector<std::string> changed(const PlanarImage& before, const PlanarImage& after) {
    std::vector<std::string> out;
    for (std::uint32_t y = 0; y < before.height; ++y)
        for (std::uint32_t x = 0; x < before.width; ++x)
            if (!(pixel_at(before, x, y) == pixel_at(after, x, y)))
                out.push_back(std::to_string(x) + "," + std::to_string(y));
    return out;
}

TEST(Deposit, WorkedExampleAtAWholePixel) {
    for (auto [name, deposit] : deposits) {
        SCOPED_TRACE(name);
        const PlanarImage before = flat(12, 22, 0);
        PlanarImage image = before;
        deposit(image, 10.0, 20.0, {0.5, 0, 0});
        EXPECT_EQ(pixel_at(image, 10, 20), (Pixel{127, 0, 0}));
        EXPECT_EQ(pixel_at(image, 11, 20), (Pixel{77, 0, 0}));
        EXPECT_EQ(pixel_at(image, 10, 21), (Pixel{77, 0, 0}));
        EXPECT_EQ(pixel_at(image, 11, 21), (Pixel{46, 0, 0}));
        EXPECT_EQ(changed(before, image), (std::vector<std::string>{"10,20", "11,20", "10,21", "11,21"}));
    }
}

TEST(Deposit, ZeroLightChangesNoLevel) {
    for (auto [name, deposit] : deposits) {
        const PlanarImage before = make_image(16, 16, [](std::uint32_t x, std::uint32_t y) {
            const std::uint8_t v = static_cast<std::uint8_t>(y * 16 + x);
            return Pixel{v, static_cast<std::uint8_t>(255 - v), v};
        });
        PlanarImage image = before;
        for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) deposit(image, x + 0.3, y + 0.6, {0, 0, 0});
        EXPECT_EQ(first_difference(before, image), "") << name;
    }
}

TEST(Deposit, QuantisationAndSaturation) {
    // At a whole pixel its own weight is exactly the contribution.
    struct Case {
        std::uint8_t old;
        double weight;
        std::uint8_t expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {100, 0.99 / 255, 100}, {100, 1.5 / 255, 101},  {100, 2.5 / 255, 102}, {200, 0.5, 255},
        {255, 1e-3, 255},       {0, 1.0, 255},          {254, 1e300, 255},     {7, inf, 255},
        {100, -0.5 / 255, 99},  {100, -2.5 / 255, 97},  {100, -1.0, 0},        {3, -inf, 0},
        {0, -0.1, 0},           {100, std::nan(""), 100}, {100, 0.0, 100},     {100, -0.0, 100},
    };
    for (auto [name, deposit] : deposits) {
        for (const Case& c : cases) {
            PlanarImage image = flat(3, 3, c.old);
            deposit(image, 1.0, 1.0, {c.weight, 0, c.weight});
            EXPECT_EQ(pixel_at(image, 1, 1), (Pixel{c.expected, c.old, c.expected}))
                << name << ": level " << int{c.old} << " weight " << c.weight;
        }
    }
}

TEST(Deposit, EachDepositAddsTheWholeLevelsOfItsWeight) {
    // min(255, old + trunc(255 w)) for every level and many weights.
    Random rnd{11};
    for (auto [name, deposit] : deposits) {
        for (int old = 0; old < 256; ++old) {
            for (int k = 0; k < 40; ++k) {
                const double w = k < 20 ? (k + rnd.uniform()) / 255.0 : rnd.uniform() * 1.2;
                PlanarImage image = flat(2, 2, static_cast<std::uint8_t>(old));
                deposit(image, 0.0, 0.0, {w, w, w});
                const int expected = std::min(255, old + static_cast<int>(255 * w));
                ASSERT_EQ(pixel_at(image, 0, 0).r, expected) << name << " " << old << " " << w;
            }
        }
    }
}

TEST(Deposit, FootprintLiesAtAndAfterTheTruncatedPosition) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        std::vector<std::string> touched;
    };
    // A 6 x 5 picture.
    const Case cases[] = {
        {2.5, 1.5, {"2,1", "3,1", "2,2", "3,2"}},
        {-0.5, 2.0, {"0,2", "1,2", "0,3", "1,3"}},
        {-1.5, 2.0, {"0,2", "0,3"}},
        {-2.0, 2.0, {}},
        {2.0, -2.0, {}},
        {2.0, -1.0, {"2,0", "3,0"}},
        {5.5, 2.0, {"5,2", "5,3"}},
        {2.0, 4.5, {"2,4", "3,4"}},
        {5.5, 4.5, {"5,4"}},
        {6.0, 2.0, {}},
        {2.0, 5.0, {}},
        {1e10, 2.0, {}},
        {-1e10, 2.0, {}},
        {2147483647.5, 2.0, {}},
        {2.0, -2147483650.0, {}},
        {nan, 2.0, {}},
        {2.0, inf, {}},
        {-inf, -inf, {}},
    };
    for (auto [name, deposit] : deposits) {
        for (const Case& c : cases) {
            const PlanarImage before = flat(6, 5, 0);
            PlanarImage image = before;
            deposit(image, c.x, c.y, {1.0, 1.0, 1.0});
            EXPECT_EQ(changed(before, image), c.touched) << name << " at (" << c.x << ", " << c.y << ")";
        }
    }
}

TEST(Deposit, ACanvasOfSomeRowsTouchesOnlyThoseRows) {
    const PlanarImage picture = flat(8, 10, 20);
    for (std::uint32_t row0 = 0; row0 < 10; row0 += 3) {
        PlanarImage whole = picture, band = picture;
        std::vector<std::uint8_t> packed;
        gleamix::Canvas canvas = gleamix::load_canvas(band, row0, std::min(3u, 10 - row0), packed);
        for (double y = -1.5; y < 11; y += 0.7) {
            product_deposit<Kernel::sse2>(whole, 3.3, y, {0.3, 0.2, 0.1});
            gleamix::deposit_sample(canvas, 3.3, y, Rgb{0.3, 0.2, 0.1});
        }
        gleamix::store_canvas(canvas, band);
        for (std::uint32_t y = 0; y < 10; ++y) {
            const bool inside = y >= row0 && y < row0 + canvas.rows;
            for (std::uint32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(pixel_at(band, x, y), pixel_at(inside ? whole : picture, x, y)) << x << "," << y;
            }
        }
    }
}

// Levels that lie within a hair of a whole number: the quick weights cannot
// tell which side of it the exact level falls, and the exact weight must
// decide.  Contributions are built so that 255 * g * c lands on a whole
// number, just below it and just above it, for the weight g of each pixel
// of the footprint.  The sample positions are ones where the quick weight
// differs from the C library's, so that a wrong choice shows.
TEST(Deposit, LevelsAtAWholeNumberComeOutAsTheExactWeightGives) {
    std::vector<std::pair<double, double>> offsets;
    for (int i = 0; i < 64 * 64 && offsets.size() < 6; i += 37) {
        const double ox = (i % 64) / 64.0, oy = (i / 64) / 64.0;
        const double d2 = ox * ox + oy * oy;
        if (gleamix::quick_exp(-d2 / 2.0) != std::exp(-d2 / 2.0)) offsets.push_back({ox, oy});
    }
    ASSERT_FALSE(offsets.empty());
    struct Kind {
        const char* name;
        double r, g, b;  // the channels' share of the contribution, by sign
    };
    const Kind kinds[] = {{"adding", 1, 0.5, 1}, {"darkening", -1, -0.5, -1}, {"mixed", 1, 0.5, -1}};
    for (auto [name, deposit] : deposits) {
        for (const Kind& kind : kinds) {
            for (auto [ox, oy] : offsets) {
                for (int pixel = 0; pixel < 4; ++pixel) {
                    const double ex = ox - (pixel & 1), ey = oy - (pixel >> 1);
                    const double g = std::exp(-(ex * ex + ey * ey) / 2.0);
                    for (int m : {1, 2, 7, 40, 128, 254}) {
                        for (int nudge = -6; nudge <= 6; ++nudge) {
                            const double c = m / 255.0 / g * (1 + nudge * 0x1p-52);
                            PlanarImage got = make_image(4, 4, [&](std::uint32_t, std::uint32_t) {
                                return Pixel{static_cast<std::uint8_t>(kind.r > 0 ? 0 : 255), 128,
                                             static_cast<std::uint8_t>(kind.b > 0 ? 0 : 255)};
                            });
                            PlanarImage want = got;
                            const Rgb light{c * kind.r, c * kind.g, c * kind.b};
                            deposit(got, 1 + ox, 1 + oy, light);
                            literal_deposit(want, 1 + ox, 1 + oy, light);
                            ASSERT_EQ(first_difference(want, got), "") << name << ", " << kind.name << ": m " << m
                                                                        << " nudge " << nudge << " pixel " << pixel;
                        }
                    }
                }
            }
        }
    }
}

TEST(Deposit, RandomSamplesMatchTheLiteralDeposit) {
    // Positions all over a small picture, its border and beyond, light of
    // both signs and of every strength, on pictures of every level.
    Random rnd{23};
    for (auto [name, deposit] : deposits) {
        PlanarImage got = noise_image(9, 7, rnd);
        PlanarImage want = got;
        for (int k = 0; k < 4000; ++k) {
            const double x = rnd.uniform() * 12 - 2, y = rnd.uniform() * 10 - 2;
            const double scale = std::pow(10.0, rnd.uniform() * 6 - 4) * (k % 3 == 0 ? -1 : 1);
            const Rgb c{scale * rnd.uniform(), scale * rnd.uniform(), scale * rnd.uniform()};
            deposit(got, x, y, c);
            literal_deposit(want, x, y, c);
        }
        EXPECT_EQ(first_difference(want, got), "") << name;
    }
}

TEST(QuickWeights, StayWithinTheirErrorBounds) {
    // The bounds the quick levels rest on: 2^-46 for the double-precision
    // weight, 2^-21.3 for the single-precision one, over the whole range.
    double worst = 0, worst_float = 0;
    for (int i = 0; i <= 400000; ++i) {
        const double z = -4.0 * i / 400000;
        const double exact = std::exp(z);
        worst = std::max(worst, std::abs(gleamix::quick_exp(z) / exact - 1));
        const float zf = static_cast<float>(z);
        alignas(16) float out[4];
        _mm_store_ps(out, gleamix::detail::quick_exp_ps(_mm_set1_ps(zf)));
        worst_float = std::max(worst_float, std::abs(out[0] / std::exp(static_cast<double>(zf)) - 1));
    }
    EXPECT_LT(worst, 0x1p-46);
    EXPECT_LT(worst_float, std::exp2(-21.3));
    // Outside the range the C library's exp answers.
    for (double z : {0.5, -4.5, -700.0, std::nan("")}) {
        EXPECT_TRUE(gleamix::quick_exp(z) == std::exp(z) || (std::isnan(z) && std::isnan(gleamix::quick_exp(z)))) << z;
    }
}

// The polynomial for one axis's factor of the Gaussian, at every float in
// [2^-8, 1] and at a sample of those below (bench/gauss_factor_check goes
// through all of them): within the 2^-22.4 its comment claims.
TEST(QuickWeights, AxisFactorStaysWithinItsBound) {
    double worst = 0;
    float worst_at = 0;
    auto check = [&](std::uint32_t from, std::uint32_t to, std::uint32_t step) {
        for (std::uint32_t bits = from; bits <= to; bits += 4 * step) {
            alignas(16) std::uint32_t in[4];
            for (std::uint32_t k = 0; k < 4; ++k) in[k] = std::min(bits + k * step, to);
            alignas(16) float out[4];
            _mm_store_ps(out, gleamix::detail::gauss_factor_ps(_mm_load_ps(reinterpret_cast<const float*>(in))));
            for (int k = 0; k < 4; ++k) {
                float u;
                std::memcpy(&u, &in[k], 4);
                const double error = std::abs(out[k] / std::exp(-0.5 * u) - 1);
                if (!(error <= worst)) worst = error, worst_at = u;
            }
        }
    };
    check(0x3b800000, 0x3f800000, 1);  // 2^-8 to 1
    check(0, 0x3b800000, 61);
    EXPECT_LT(worst, std::exp2(-22.4)) << "at u = " << worst_at;
}

TEST(QuickWeights, DoublePrecisionWeightsStayWithinTheirBounds) {
    // A float picture's footprints take their weights in double: each axis
    // factor within 2^-49 of exp(-u / 2), the four weights within 2^-47 of
    // the C library's exp of the distance as the literal rendering works it
    // out, the edge columns and rows (x or y in (-2, 0)) included.
    Random rnd{77};
    double worst_factor = 0;
    for (int n = 0; n < 200000; ++n) {
        const double u = n < 2 ? n : rnd.uniform();
        alignas(16) double out[2];
        _mm_store_pd(out, gleamix::detail::gauss_factor_pd(_mm_set1_pd(u)));
        const long double exact = std::exp(-0.5L * u);
        worst_factor = std::max(worst_factor, static_cast<double>(std::abs(out[0] / exact - 1)));
    }
    EXPECT_LT(worst_factor, std::exp2(-49.0));
    double worst_weight = 0;
    for (int n = 0; n < 200000; ++n) {
        const double x = n % 5 == 0 ? -2 + 2 * rnd.uniform() : rnd.uniform() * 9000;
        const double y = n % 7 == 0 ? -2 + 2 * rnd.uniform() : rnd.uniform() * 9000;
        const double fx = static_cast<std::int32_t>(x), fy = static_cast<std::int32_t>(y);
        __m128d top, bottom;
        gleamix::detail::quick_weights_pd(x, y, fx, fy, top, bottom);
        alignas(16) double w[4];
        _mm_store_pd(w, top);
        _mm_store_pd(w + 2, bottom);
        const double px[4] = {fx, fx + 1, fx, fx + 1}, py[4] = {fy, fy, fy + 1, fy + 1};
        for (int k = 0; k < 4; ++k) {
            const double d2 = (x - px[k]) * (x - px[k]) + (y - py[k]) * (y - py[k]);
            worst_weight = std::max(worst_weight, std::abs(w[k] / std::exp(-d2 / 2.0) - 1));
        }
    }
    EXPECT_LT(worst_weight, std::exp2(-47.0));
}

TEST(QuickWeights, FourWeightsStayWithinTheirBound) {
    // Samples inside, whose weights are products of factors, at offsets
    // that round in single precision; samples left of column 0 or above row
    // 0, whose far offsets reach 2.
    struct Case {
        double x, y;
    };
    std::vector<Case> cases = {
        {10.0, 20.0},          {10.5, 20.25},        {0.0, 0.0},
        {3 - 0x1p-40, 7.0},    {3.0, 7 - 0x1p-30},   {1 + 0x1p-30, 1 + 0x1p-60},
        {65535.99999, 3.3},    {4591.123456789, 3055.987654321},
        {-0.5, 2.0},           {2.0, -0.75},         {-1.999, -1.001},
        {-1.0, 5.5},           {-0x1p-30, 0x1p-30},  {-0.0, 4.0},
    };
    Random rnd{5};
    for (int k = 0; k < 20000; ++k) cases.push_back({rnd.uniform() * 70000 - 2, rnd.uniform() * 4 - 2});
    const double bound = std::exp2(-20.6);
    for (const Case& c : cases) {
        const double fx = std::trunc(c.x), fy = std::trunc(c.y);
        alignas(16) float w[4];
        _mm_store_ps(w, gleamix::detail::quick_weights_ps(_mm_set_pd(c.y, c.x), _mm_set_pd(fy, fx)));
        for (int pixel = 0; pixel < 4; ++pixel) {
            const double ex = c.x - (fx + (pixel & 1)), ey = c.y - (fy + (pixel >> 1));
            const double exact = std::exp(-(ex * ex + ey * ey) / 2);
            ASSERT_LT(std::abs(w[pixel] / exact - 1), bound) << "(" << c.x << ", " << c.y << ") pixel " << pixel;
        }
    }
}

}  // namespace

// The light of a sample that only adds is made without the sign tests, two
// channels at once: it must be the light any sample's maker gives, bit for
// bit, at the level boundary (255 * c about 1), at zero of either sign, for
// subnormal and huge products, and at random.
// Light that only adds, scale * w, about one level of M = 1 / at_one, up
// to saturation, and degenerate.
struct AddingCase {
    Rgb scale;
    double w;
};
std::vector<AddingCase> adding_cases(double at_one) {
    std::vector<AddingCase> cases = {
        {{at_one, at_one, at_one}, 1.0},
        {{std::nextafter(at_one, 0.0), at_one, std::nextafter(at_one, 1.0)}, 1.0},
        {{1.0, 0.5, 0.25}, at_one},
        {{1.0, 2.0, 4.0}, std::nextafter(at_one, 0.0)},
        {{0.0, -0.0, 0.3}, 0.7},
        {{0.2, 0.2, 0.2}, 0.0},
        {{0.2, 0.0, 0.1}, -0.0},
        {{0x1p-1060, 0x1p-1030, 0x1p-1000}, 0.5},
        {{1e300, 1e10, 3.0}, 1e8},
        {{0.2, 0.1, 0.05}, 1e-320},
    };
    Random rnd{11};
    for (int k = 0; k < 20000; ++k) {
        const double s = std::exp2(rnd.uniform() * 40 - 30);
        cases.push_back({{rnd.uniform() * s, rnd.uniform() * s, k % 7 == 0 ? 0.0 : rnd.uniform() * s}, rnd.uniform()});
    }
    return cases;
}

TEST(SampleLight, LightThatOnlyAddsIsMadeAsAnyLight) {
    const std::vector<AddingCase> cases = adding_cases(1.0 / 255);
    auto bits = [](const gleamix::SampleLight& l) {
        std::string out;
        for (double v : {l.c.r, l.c.g, l.c.b}) out += std::to_string(std::bit_cast<std::uint64_t>(v)) + " ";
        for (float v : l.levels) out += std::to_string(std::bit_cast<std::uint32_t>(v)) + " ";
        return out + std::to_string(l.live) + " " + std::to_string(l.stuck) + " " + std::to_string(l.faint) + " " +
               std::to_string(l.bright);
    };
    for (const AddingCase& c : cases) {
        const gleamix::SampleLight want = gleamix::make_sample_light({c.scale.r * c.w, c.scale.g * c.w, c.scale.b * c.w});
        gleamix::SampleLight got;
        got.faint = true;
        gleamix::sample_light_adding(c.scale, c.w, got);
        ASSERT_EQ(bits(got), bits(want)) << c.scale.r << " " << c.scale.g << " " << c.scale.b << " times " << c.w;
    }
}

template <gleamix::Depth D>
std::string light_bits(const gleamix::DeepLight<D>& l) {
    std::string out;
    for (double v : {l.c.r, l.c.g, l.c.b}) out += std::to_string(std::bit_cast<std::uint64_t>(v)) + " ";
    if constexpr (D == gleamix::Depth::u16) {
        for (float v : l.levels) out += std::to_string(std::bit_cast<std::uint32_t>(v)) + " ";
        out += std::to_string(l.live16) + " " + std::to_string(l.stuck16) + " ";
    } else {
        for (double v : l.wide) out += std::to_string(std::bit_cast<std::uint64_t>(v)) + " ";
        for (int k = 0; k < 4; ++k) out += std::to_string(l.live[k]) + " " + std::to_string(l.stuck[k]) + " ";
    }
    return out + std::to_string(l.live_bits) + " " + std::to_string(l.adding_bits) + " " + std::to_string(l.faint) +
           " " + std::to_string(l.bright);
}

template <gleamix::Depth D>
void expect_deep_light_adding_as_any() {
    for (const AddingCase& c : adding_cases(1.0 / gleamix::top_level(D))) {
        const auto want = gleamix::deep_light<D>({c.scale.r * c.w, c.scale.g * c.w, c.scale.b * c.w});
        gleamix::DeepLight<D> got;
        got.faint = true;
        gleamix::deep_light_adding<D>(c.scale, c.w, got);
        ASSERT_EQ(light_bits(got), light_bits(want))
            << gleamix::top_level(D) << ": " << c.scale.r << " " << c.scale.g << " " << c.scale.b << " times " << c.w;
    }
}

TEST(SampleLight, DeepLightThatOnlyAddsIsMadeAsAnyLight) {
    expect_deep_light_adding_as_any<gleamix::Depth::u16>();
    expect_deep_light_adding_as_any<gleamix::Depth::f32>();
}
