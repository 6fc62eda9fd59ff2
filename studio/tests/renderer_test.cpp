#include "renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "image/image.h"
#include "studio_support.h"

namespace gleamix::studio {
namespace {

using namespace studio_support;

struct Fixture : ::testing::Test {
    TempDir dir;
    std::string input = dir.file("sky.png");
    PictureStore store;
    std::shared_ptr<const Picture> picture;
    void SetUp() override {
        write_image(sky(97, 61, 147, 7), input);
        picture = store.add(read_image(input), input, true, 3);
    }
};

using RendererTest = Fixture;

// Settings of every kind, each as the command line would write them.
TEST_F(RendererTest, GivesTheCommandLinesBytes) {
    auto settings = [](double t, double l, double i, int n, double a) { return Settings{t, l, i, n, a}; };
    const Settings cases[] = {
        Settings{},
        settings(0.01, 35, 0.9, 4, 0),
        settings(0.05, 12.5, -0.7, 5, -33.3),
        settings(0, 20, 0.5, 6, 15),
        settings(1, 20, 0.5, 6, 15),
        settings(0.02, 8, 2.5, 0, 15),
        settings(0.03, -10, 0.4, 3, 720.25),
        settings(0.004, 300, 0.2, 40, 1e-9),
    };
    Renderer renderer(4);
    for (const Settings& s : cases) {
        const auto done = renderer.render(picture, s, "");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->png, command_line_output(s, input)) << positional_arguments(s);
        EXPECT_EQ(done->level.level, percentile_level(picture->map, 97, 61, s.threshold).level);
    }
}

TEST_F(RendererTest, KeepsRecentResultsAndTellsSettingsApartBitForBit) {
    Renderer renderer(2, 2);
    Settings a, b;
    b.angle = 16;
    const auto first = renderer.render(picture, a, "");
    EXPECT_EQ(renderer.render(picture, a, ""), first);
    EXPECT_NE(renderer.render(picture, b, "")->png, first->png);
    Settings minus_zero;
    minus_zero.angle = -0.0;
    Settings zero;
    zero.angle = 0.0;
    EXPECT_NE(renderer.render(picture, minus_zero, ""), renderer.render(picture, zero, ""));
}

// Holds the first render that reaches its turn until it is cancelled, or
// for `patience` at most.
struct Gate {
    std::chrono::milliseconds patience;
    std::promise<void> entered;
    std::atomic<int> calls{0};
    void hold(const Progress& progress) {
        if (calls++ > 0) return;
        entered.set_value();
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!progress.cancel && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(RendererTest, ANewerRenderOfTheSameSessionReplacesTheOneRunning) {
    Renderer renderer(2);
    Gate gate{std::chrono::seconds(30)};
    renderer.set_before_drawing([&](const Progress& p) { gate.hold(p); });
    Settings old_settings, new_settings;
    new_settings.length = 33;
    auto old_render = std::async(std::launch::async, [&] { return renderer.render(picture, old_settings, "page"); });
    gate.entered.get_future().wait();
    const auto done = renderer.render(picture, new_settings, "page");
    EXPECT_EQ(old_render.get(), nullptr);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->png, Renderer(1).render(picture, new_settings, "")->png);
    // The replaced render left nothing behind: its settings render anew.
    const auto again = renderer.render(picture, old_settings, "page");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->png, Renderer(1).render(picture, old_settings, "")->png);
}

TEST_F(RendererTest, ARequestArrivingAfterANewerOneOfItsSessionIsRefused) {
    Renderer renderer(2);
    Settings a, b;
    b.spikes = 3;
    EXPECT_TRUE(renderer.render(picture, a, "page", 5));
    EXPECT_EQ(renderer.render(picture, b, "page", 4), nullptr);
    EXPECT_EQ(renderer.render(picture, a, "page", 0), nullptr) << "even when its result is kept";
    EXPECT_TRUE(renderer.render(picture, b, "page", 5)) << "the same place again counts as newer";
    EXPECT_TRUE(renderer.render(picture, b, "other", 1)) << "places are per session";
    EXPECT_TRUE(renderer.render(picture, a, "", 0)) << "no session, no order";
}

TEST_F(RendererTest, RendersOfOtherSessionsOrOfNoneAreNotReplaced) {
    for (const auto& sessions : {std::pair{"", ""}, std::pair{"a", "b"}, std::pair{"a", ""}}) {
        const std::string first = sessions.first, second = sessions.second;
        Renderer renderer(2);
        Gate gate{std::chrono::milliseconds(100)};
        renderer.set_before_drawing([&](const Progress& p) { gate.hold(p); });
        Settings s1, s2;
        s2.spikes = 4;
        auto one = std::async(std::launch::async, [&] { return renderer.render(picture, s1, first); });
        gate.entered.get_future().wait();
        EXPECT_TRUE(renderer.render(picture, s2, second)) << first << " / " << second;
        EXPECT_TRUE(one.get()) << first << " / " << second;
    }
}

}  // namespace
}  // namespace gleamix::studio
