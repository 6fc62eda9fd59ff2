#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "flare/flare.h"
#include "flare/flare_plan.h"
#include "flare/trace_spike.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Rgb;

PlanarImage dark_with(std::uint32_t w, std::uint32_t h, std::uint32_t cx, std::uint32_t cy, Pixel centre) {
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        return x == cx && y == cy ? centre : Pixel{3, 5, 4};
    });
}

// The product's flare pass drawing the one flare of (x, y): its map value is
// the only one above the level 0, with f = 1, so that the flare's length and
// intensity are the settings' own.
PlanarImage product_flare(const PlanarImage& source, std::uint32_t x, std::uint32_t y, double intensity,
                          double length, double angle, std::uint32_t n) {
    std::vector<std::uint16_t> map(source.pixel_count(), 0);
    map[std::size_t{y} * source.width + x] = 65535;
    PlanarImage out = gleamix::allocate_output(source);
    gleamix::add_flares(source, out, map, 0.0, {0.5, length, intensity, static_cast<std::int32_t>(n), angle}, 1);
    return out;
}

PlanarImage literal_flare(const PlanarImage& source, std::uint32_t x, std::uint32_t y, double intensity,
                          double length, double angle, std::uint32_t n) {
    PlanarImage out = source;
    literal::draw_spikes(source, out, x, y, intensity, length, angle, n);
    return out;
}

std::size_t product_samples(Rgb colour, double intensity, double length) {
    gleamix::PassWeights weights;
    gleamix::compute_weights(weights, intensity, length, std::fmax(colour.r, std::fmax(colour.g, colour.b)), 100000);
    std::vector<gleamix::SampleLight> samples;
    gleamix::make_spike_samples(samples, weights, colour);
    return samples.size();
}

TEST(Spikes, WhitePixelSpikeLengths) {
    const PlanarImage source = dark_with(101, 101, 50, 50, {255, 255, 255});
    const auto counts = literal::spike_sample_counts(source, 50, 50, 0.5, 20, 15, 6);
    EXPECT_EQ(counts, (std::vector<std::size_t>{152, 152, 152, 152, 152, 152, 98, 98, 98, 98, 98, 98}));
    EXPECT_NEAR(0.2 * (152 - 1), 30.2, 1e-9);
    EXPECT_NEAR(0.2 * (98 - 1), 19.4, 1e-9);
    EXPECT_EQ(product_samples({1, 1, 1}, 0.5, 20), 152u);
    EXPECT_EQ(product_samples({1, 1, 1}, 0.5 * 0.7, 20 * 0.7), 98u);
    // A white centre gives white spikes.
    EXPECT_EQ(gleamix::spike_colour(255, 255, 255).g, 1.0);
}

TEST(Spikes, SampleCountsAtLowAndOddIntensities) {
    struct Case {
        double intensity, length;
        std::size_t main, secondary;
    };
    const Case cases[] = {
        {0.05, 20, 1, 1}, {0.06, 20, 43, 1}, {0.0, 20, 1, 1}, {-0.5, 20, 1, 1}, {0.5, -20, 152, 98},
        {0.5, 0.0, 1, 1},
    };
    const PlanarImage source = dark_with(101, 101, 50, 50, {255, 255, 255});
    for (const Case& c : cases) {
        const auto counts = literal::spike_sample_counts(source, 50, 50, c.intensity, c.length, 15, 6);
        for (std::size_t k = 0; k < 12; ++k) {
            EXPECT_EQ(counts[k], k < 6 ? c.main : c.secondary) << c.intensity << " " << c.length << " spike " << k;
        }
        EXPECT_EQ(product_samples({1, 1, 1}, c.intensity, c.length), c.main);
        EXPECT_EQ(product_samples({1, 1, 1}, c.intensity * 0.7, c.length * 0.7), c.secondary);
    }
}

TEST(Spikes, SampleCountsOfDimmerColoursFromTheSharedWeights) {
    // A pass's weights are made for its brightest colour; each pixel's spike
    // ends where its own colour's contributions first stop exceeding 0.01,
    // which make_spike_samples finds by walking the weights.
    auto weights_of = [](std::vector<double> w) {
        gleamix::PassWeights p;
        p.fading = gleamix::fading(w);
        p.w = std::move(w);
        return p;
    };
    gleamix::PassWeights made, capped, level, negative;
    gleamix::compute_weights(made, 0.5, 20, 1.0, 100000);
    gleamix::compute_weights(capped, 0.9, 300, 1.0, 777);
    gleamix::compute_weights(level, 0.5, 1e300, 1.0, 64);
    gleamix::compute_weights(negative, -0.5, 20, 1.0, 100000);
    const gleamix::PassWeights sets[] = {
        made, capped, level, negative,
        weights_of({0.5, 0.4, 0.02, 0.45, 0.3, 0.2, 0.1, 0.05, 0.01}),  // dips and rises again
        weights_of({0.3, 0.3, 0.3, 0.25, 0.25}),
        weights_of({0.2}),
        weights_of({}),
    };
    const Rgb colours[] = {{1, 1, 1},   {1, 0, 0},       {0.2, 0.5, 0.9}, {0.05, 0.05, 0.05}, {0, 0, 0},
                           {0.25, 0, 0}, {0.5, 0.25, 0}, {0.26, 0.26, 0.26}, {std::nan(""), 0.3, 0.1}};
    for (std::size_t k = 0; k < std::size(sets); ++k) {
        for (const Rgb& c : colours) {
            std::vector<gleamix::SampleLight> walked;
            gleamix::make_spike_samples(walked, sets[k], c);
            const Rgb scale{0.2 * c.r, 0.2 * c.g, 0.2 * c.b};
            EXPECT_EQ(gleamix::spike_sample_count(sets[k], scale), walked.size())
                << "set " << k << ", colour " << c.r << " " << c.g << " " << c.b;
        }
    }
}

TEST(Spikes, ZeroLengthAddsNoLight) {
    const PlanarImage source = dark_with(9, 9, 4, 4, {250, 200, 20});
    EXPECT_EQ(first_difference(source, product_flare(source, 4, 4, 0.5, 0.0, 15, 6)), "");
    EXPECT_EQ(first_difference(source, literal_flare(source, 4, 4, 0.5, 0.0, 15, 6)), "");
}

TEST(Spikes, Directions) {
    auto near = [](gleamix::Step s, double angle) {
        return std::abs(s.dx - 0.2 * std::cos(angle * M_PI / 180)) < 1e-12 &&
               std::abs(s.dy - 0.2 * std::sin(angle * M_PI / 180)) < 1e-12;
    };
    EXPECT_TRUE(gleamix::spike_steps(30, 0).empty());
    const auto one = gleamix::spike_steps(30, 1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(near(one[0], 30));
    EXPECT_TRUE(near(one[1], 210));
    const auto two = gleamix::spike_steps(10, 2);
    ASSERT_EQ(two.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(two[k], std::array{10, 190, 100, 280}[k])) << k;
    const auto six = gleamix::spike_steps(15, 6);
    for (int k = 0; k < 12; ++k) {
        EXPECT_TRUE(near(six[k], std::array{15, 75, 135, 195, 255, 315, 45, 105, 165, 225, 285, 345}[k])) << k;
    }
    // 0 degrees points toward increasing columns, 90 toward increasing rows.
    EXPECT_EQ(gleamix::spike_step(0).dx, 0.2);
    EXPECT_GT(gleamix::spike_step(90).dy, 0.19);
}

TEST(Spikes, NoSpikesDrawNothing) {
    const PlanarImage source = dark_with(9, 9, 4, 4, {255, 255, 255});
    EXPECT_EQ(first_difference(source, product_flare(source, 4, 4, 0.5, 20, 15, 0)), "");
}

TEST(Spikes, SameHueAndLightnessGiveTheSameFlare) {
    // (200, 100, 100) and (250, 50, 50): hue 1, lightness 150/255, saturation differs.
    const PlanarImage pale = dark_with(41, 41, 20, 20, {200, 100, 100});
    const PlanarImage vivid = dark_with(41, 41, 20, 20, {250, 50, 50});
    PlanarImage a = product_flare(pale, 20, 20, 0.5, 20, 15, 6);
    PlanarImage b = product_flare(vivid, 20, 20, 0.5, 20, 15, 6);
    const std::size_t centre = 20 * 41 + 20;
    a.red[centre] = b.red[centre];
    a.green[centre] = b.green[centre];
    a.blue[centre] = b.blue[centre];
    EXPECT_EQ(first_difference(a, b), "");
}

TEST(Spikes, GreyCentresGiveGreySpikes) {
    const PlanarImage source = make_image(41, 41, [](std::uint32_t x, std::uint32_t y) {
        return x == 20 && y == 20 ? Pixel{180, 180, 180} : Pixel{0, 0, 0};
    });
    const PlanarImage out = product_flare(source, 20, 20, 0.8, 15, 15, 6);
    int lit = 0;
    for (std::uint32_t y = 0; y < 41; ++y) {
        for (std::uint32_t x = 0; x < 41; ++x) {
            const Pixel p = pixel_at(out, x, y);
            ASSERT_EQ(p.r, p.g);
            ASSERT_EQ(p.g, p.b);
            lit += p.r > 0;
        }
    }
    EXPECT_GT(lit, 100);
}

TEST(Spikes, FlaresAtTheBorderLoseOnlyLightOutsideThePicture) {
    // Spikes that leave the picture stop early; drawn without that stop, as
    // far as their light reaches, they give the same bytes.
    const Pixel star{255, 160, 40};
    for (auto [cx, cy] : {std::pair{0u, 0u}, std::pair{11u, 0u}, std::pair{0u, 7u}, std::pair{11u, 7u}, std::pair{5u, 3u}}) {
        const PlanarImage small = dark_with(12, 8, cx, cy, star);
        PlanarImage unstopped = small;
        literal::draw_spikes(small, unstopped, cx, cy, 0.9, 25, 20, 5, false);
        EXPECT_EQ(first_difference(unstopped, product_flare(small, cx, cy, 0.9, 25, 20, 5)), "")
            << "centre (" << cx << ", " << cy << ")";
        EXPECT_EQ(first_difference(unstopped, literal_flare(small, cx, cy, 0.9, 25, 20, 5)), "");
    }
    // Unstopped, a spike at the corner is as long as one in the middle.
    const PlanarImage corner = dark_with(12, 8, 0, 0, {255, 255, 255});
    EXPECT_EQ(literal::spike_sample_counts(corner, 0, 0, 0.5, 20, 15, 6, false),
              (std::vector<std::size_t>{152, 152, 152, 152, 152, 152, 98, 98, 98, 98, 98, 98}));
}

TEST(Spikes, OneFlareMatchesTheLiteralTracerExactly) {
    struct Case {
        Pixel centre;
        double intensity, length, angle;
        std::uint32_t n;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{255, 255, 255}, 0.5, 20, 15, 6}, {{255, 40, 10}, 1.3, 12, 0, 1},  {{10, 200, 90}, 0.7, 30, 90, 2},
        {{30, 60, 250}, 2.0, 8, -33.3, 7}, {{120, 120, 120}, 0.5, 20, 15, 6}, {{255, 250, 0}, 0.5, -20, 400, 3},
        {{255, 0, 255}, inf, 10, 15, 4},   {{250, 10, 10}, 0.5, inf, 15, 3}, {{250, 10, 10}, -inf, 10, 15, 3},
        {{90, 250, 250}, 0.5, 1e300, 1e300, 6}, {{90, 250, 250}, 0.5, 20, inf, 6}, {{200, 100, 0}, -0.5, 20, 15, 6},
    };
    for (const Case& c : cases) {
        const PlanarImage source = dark_with(37, 29, 15, 11, c.centre);
        const PlanarImage want = literal_flare(source, 15, 11, c.intensity, c.length, c.angle, c.n);
        const PlanarImage got = product_flare(source, 15, 11, c.intensity, c.length, c.angle, c.n);
        EXPECT_EQ(first_difference(want, got), "")
            << "intensity " << c.intensity << " length " << c.length << " angle " << c.angle << " n " << c.n;
    }
}

TEST(Spikes, StridesOnTheWayToABandLandWhereSteppingDoes) {
    // The tracer takes many steps at once on its way to a band's rows; every
    // position must be the running sum's own, bit for bit.
    Random rnd{31};
    int jumped = 0;
    for (int k = 0; k < 20000; ++k) {
        const gleamix::Step s = gleamix::spike_step(rnd.uniform() * 360 - (k % 7 == 0 ? 1e6 : 0));
        double x = std::floor(rnd.uniform() * 6000), y = std::floor(rnd.uniform() * 6000);
        if (k % 5 == 0) x = 0;
        if (k % 11 == 0) y = 1;
        const bool down = s.dy >= 0;
        const double row = down ? y + rnd.uniform() * 3000 : y - rnd.uniform() * 3000;
        const std::size_t most = rnd.next() % 20000;
        double jx = x, jy = y;
        const std::size_t n = gleamix::detail::jump(jx, jy, s.dx, s.dy, row, down, most);
        jumped += n > 0;
        double px = x, py = y;
        for (std::size_t i = 0; i < n; ++i) {
            px = px + s.dx;
            py = py + s.dy;
        }
        ASSERT_EQ(px, jx) << k;
        ASSERT_EQ(py, jy) << k;
        ASSERT_LE(n, most);
        if (n > 0) {
            ASSERT_TRUE(down ? py < row : py >= row) << k;
        }
    }
    EXPECT_GT(jumped, 5000);
}

TEST(Spikes, StepsCountedAsInsideStayInside) {
    // The tracer tests a sample against the box it walks in only from the
    // step the count gives: every step before it must be inside, running
    // sums and all, and the count must not give away much of the way.
    struct Case {
        double v, d, end;
    };
    std::vector<Case> cases = {
        {0.5, 0.2, 100},            // an ordinary spike
        {-1.9, 0.2, 2},             // from the left edge, v negative
        {1023.75, 0.1999999, 1024},  // ends a binade
        {5.0, 0.0, 10},             // a level step never leaves
        {10.0, 0.2, 10},            // at the end already
        {12.0, 0.2, 10},            // past it
        {0.0, 1e-300, 1},           // steps too small to count
        {3.0, 1e300, 1e308},        // and too large
        {1e15, 0.2, 1e15 + 50},     // where each sum rounds by most of a step
    };
    Random rnd{37};
    for (int k = 0; k < 2000; ++k) {
        const double v = (rnd.uniform() - 0.5) * 20000;
        cases.push_back({v, rnd.uniform() * 0.3, v + rnd.uniform() * 3000});
    }
    for (const Case& c : cases) {
        const std::size_t n = gleamix::detail::steps_inside(c.v, c.d, c.end);
        if (!(c.v < c.end)) {
            EXPECT_EQ(n, 0u) << c.v;
            continue;
        }
        if (c.d == 0) {
            EXPECT_GT(n, std::size_t{1} << 40);
            continue;
        }
        // Steps of the running sum that stay below the end, as far as they
        // are followed.
        constexpr std::size_t followed = std::size_t{1} << 22;
        double p = c.v;
        std::size_t inside = 0;
        while (inside < followed && p + c.d < c.end) {
            p = p + c.d;
            ++inside;
        }
        ASSERT_LE(std::min(n, followed), inside) << c.v << " " << c.d << " " << c.end;
        // Tight where sums round little, as in every picture.
        if (inside < followed && std::max(std::fabs(c.v), std::fabs(c.end)) < 1e6) {
            EXPECT_GE(n + 2, inside * 0.999) << c.v << " " << c.d << " " << c.end;
        }
    }
}

#if defined(__SSE2__)
TEST(Spikes, KeptWeightsServeEveryStartInTheirBinades) {
    // One thread makes a spike's weights for a pair of binades from the
    // start at their near ends; every flare whose start lies in them takes
    // them, whatever its direction, for as long as it keeps to them.  Each
    // must be the weight its own sample would have, bit for bit.
    gleamix::FlarePlan plan;
    plan.spikes = 7;
    plan.steps = gleamix::spike_steps(12.5, plan.spikes);
    for (const gleamix::Step s : gleamix::spike_steps(0, 4)) plan.steps.push_back(s);  // level and upright
    plan.spikes = static_cast<std::uint32_t>(plan.steps.size() / 2);
    plan.longest[0] = plan.longest[1] = 5000;
    gleamix::KeptSpikeWeights kept(plan, {.weight_memo_bytes = std::size_t{64} << 20});
    Random rnd{41};
    std::size_t checked = 0;
    for (const int xb : {0, 1, 4, 10, 15}) {
        for (const int yb : {0, 3, 11}) {
            const auto x_low = std::uint32_t{1} << xb, y_low = std::uint32_t{1} << yb;
            std::vector<std::uint32_t> xs = {x_low, 2 * x_low - 1, x_low + (x_low - 1) / 2};
            std::vector<std::uint32_t> ys = {y_low, 2 * y_low - 1};
            for (int k = 0; k < 3; ++k) {
                xs.push_back(x_low + static_cast<std::uint32_t>(rnd.next() % x_low));
                ys.push_back(y_low + static_cast<std::uint32_t>(rnd.next() % y_low));
            }
            for (std::size_t pass = 0; pass < 2; ++pass) {
                for (std::uint32_t k = 0; k < plan.spikes; ++k) {
                    const gleamix::Step step = plan.steps[pass * plan.spikes + k];
                    for (const std::uint32_t x : xs) {
                        for (const std::uint32_t y : ys) {
                            const gleamix::SpikeWeights w = kept.flare(x, y).spike(pass * plan.spikes + k);
                            double px = x, py = y;
                            std::size_t i = 0;
                            for (; i < gleamix::SpikeMemo::most; ++i) {
                                if (!(px >= x_low && px < 2.0 * x_low && py >= y_low && py < 2.0 * y_low)) break;
                                ASSERT_LT(i, w.count) << xb << " " << yb << " " << k << " " << x << " " << y;
                                const auto g = gleamix::HeldFootprint::bounds(gleamix::HeldFootprint::quick_weights(px, py));
                                ASSERT_EQ(std::memcmp(&g, &w.w[i], sizeof g), 0)
                                    << xb << " " << yb << " " << k << " " << x << " " << y << " " << i;
                                ++checked;
                                px = px + step.dx;
                                py = py + step.dy;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 100000u);
    // None from column or row 0, nor from beyond 2^16, where a pixel is too
    // few ulps.
    EXPECT_EQ(kept.flare(1u << 16, 5).spike(0).count, 0u);
    EXPECT_EQ(kept.flare(5, 1u << 16).spike(0).count, 0u);
    EXPECT_EQ(kept.flare(0, 5).spike(0).count, 0u);
    EXPECT_EQ(kept.flare(5, 0).spike(0).count, 0u);
}

TEST(Spikes, KeptWeightsStayWithinTheirBudget) {
    gleamix::FlarePlan plan;
    plan.spikes = 4;
    plan.steps = gleamix::spike_steps(0, plan.spikes);
    plan.longest[0] = plan.longest[1] = 1000;
    constexpr std::size_t entry = sizeof(gleamix::SpikeWeights::Weights);
    gleamix::KeptSpikeWeights kept(plan, {.weight_memo_bytes = 1500 * entry});
    // The level spike of the main pass keeps to its binades from 1024 for
    // the longest pass's 1000 samples; the next takes the 500 left, the
    // third none.
    EXPECT_EQ(kept.flare(1024, 1024).spike(0).count, 1000u);
    EXPECT_EQ(kept.flare(1500, 1100).spike(0).count, 1000u);  // the same binades: the same weights
    EXPECT_EQ(kept.flare(1024, 1024).spike(plan.spikes).count, 500u);
    EXPECT_EQ(kept.flare(2048, 1024).spike(0).count, 0u);
}
#endif

}  // namespace
