#include "renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "image/image.h"
#include "png_in_place.h"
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

std::vector<std::uint8_t> png_of(Renderer& renderer, const std::shared_ptr<const Rendering>& done) {
    Progress progress;
    const auto* png = renderer.png(*done, progress);
    return png ? *png : std::vector<std::uint8_t>{};
}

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
        EXPECT_EQ(png_of(renderer, done), command_line_output(s, input)) << positional_arguments(s);
        EXPECT_EQ(done->level.level, percentile_level(picture->map, 97, 61, s.threshold).level);
    }
}

// The made-in-place PNG is the library's own, and within its bound, for
// pictures that deflate well and for noise, with metadata or none.
TEST_F(RendererTest, ThePngMadeInPlaceIsTheLibrarysWithinItsBound) {
    Random rnd{5};
    PlanarImage tagged = sky(50, 30, 80, 2);
    tagged.metadata.icc.assign(3000, 7);
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    tagged.metadata.xmp.assign(xmp.begin(), xmp.end());
    for (const PlanarImage& p : {sky(300, 200, 90, 1), noise_image(257, 129, rnd), tagged, noise_image(1, 1, rnd)}) {
        const auto png = png_in_place(p, 3, "x.png");
        EXPECT_EQ(png, encode_image(p, FileFormat::png, {}, 1, "x.png"));
        EXPECT_LE(png.size(), png_bound(p));
    }
}

// Kept while the budget holds them, the least recently used given up first;
// settings told apart bit for bit.
TEST_F(RendererTest, KeepsRendersWithinTheBudgetTheLeastRecentlyUsedGivenUpFirst) {
    const std::uint64_t planes = picture->source.pixel_count() * 3;
    // Room for one drawing and one render besides (the settings below
    // differ in their angle alone, and so flare alike).
    const std::uint64_t flares = Renderer(1).render(picture, Settings{}, "")->flares;
    MemoryBudget budget(Renderer::drawing_bytes(picture->source, flares, Depth::u8) + planes + 4096);
    Renderer renderer(2, &budget);
    budget.set_reclaimer([&] { return renderer.drop_one_kept(); });
    Settings a, b, c;
    b.angle = 16;
    c.angle = 17;
    // Weakly, so that the test itself keeps none in memory.
    const std::weak_ptr<const Rendering> first = renderer.render(picture, a, "");
    EXPECT_EQ(renderer.render(picture, a, ""), first.lock()) << "drawn again";
    const std::weak_ptr<const Rendering> second = renderer.render(picture, b, "");
    EXPECT_EQ(renderer.render(picture, a, ""), first.lock());  // a is now the more recent
    EXPECT_TRUE(renderer.render(picture, c, ""));
    EXPECT_TRUE(second.expired()) << "b, the least recently used, is still kept";
    EXPECT_EQ(renderer.render(picture, a, ""), first.lock());
    EXPECT_LE(budget.used(), budget.total());
    Settings minus_zero, zero;
    minus_zero.angle = -0.0;
    zero.angle = 0.0;
    EXPECT_NE(renderer.render(picture, minus_zero, ""), renderer.render(picture, zero, ""));
}

// Holds the first render that reaches a drawer until it is cancelled, or for
// `patience` at most, and notes the settings of every render drawn.
struct Gate {
    std::chrono::milliseconds patience;
    std::promise<void> entered;
    std::atomic<int> calls{0};
    std::atomic<bool> saw_cancel{false};
    std::mutex lock;
    std::vector<double> angles;
    void hold(const Progress& progress, const Settings& settings) {
        {
            std::lock_guard l(lock);
            angles.push_back(settings.angle);
        }
        if (calls++ > 0) return;
        entered.set_value();
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!progress.cancel && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        saw_cancel = progress.cancel.load();
    }
};

void gate_renderer(Renderer& renderer, Gate& gate) {
    renderer.set_before_drawing([&gate](const Progress& p, const Settings& s) { gate.hold(p, s); });
}

// Until `n` requests wait for renders not drawn yet.
void wait_until_waiting(const Renderer& renderer, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (renderer.requests_waiting() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(renderer.requests_waiting(), n);
}

TEST_F(RendererTest, ANewerRenderOfTheSameSessionReplacesTheOneRunning) {
    Renderer renderer(2);
    Gate gate{std::chrono::seconds(30)};
    gate_renderer(renderer, gate);
    Settings old_settings, new_settings;
    new_settings.length = 33;
    auto old_render = std::async(std::launch::async, [&] { return renderer.render(picture, old_settings, "page"); });
    gate.entered.get_future().wait();
    const auto done = renderer.render(picture, new_settings, "page");
    EXPECT_EQ(old_render.get(), nullptr);
    EXPECT_TRUE(gate.saw_cancel) << "the replaced render went on drawing";
    ASSERT_TRUE(done);
    EXPECT_EQ(png_of(renderer, done), command_line_output(new_settings, input));
    // The replaced render left nothing behind: its settings render anew.
    const auto again = renderer.render(picture, old_settings, "page");
    ASSERT_TRUE(again);
    EXPECT_EQ(png_of(renderer, again), command_line_output(old_settings, input));
}

TEST_F(RendererTest, ARequestArrivingAfterANewerOneOfItsSessionIsRefused) {
    Renderer renderer(2);
    Settings a, b;
    b.spikes = 3;
    // The last argument is the request's place in its session. After 5, places 4 and 0 are refused
    // with null, while 5 itself is accepted again.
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
        gate_renderer(renderer, gate);
        Settings s1, s2;
        s2.spikes = 4;
        auto one = std::async(std::launch::async, [&] { return renderer.render(picture, s1, first); });
        gate.entered.get_future().wait();
        EXPECT_TRUE(renderer.render(picture, s2, second)) << first << " / " << second;
        EXPECT_TRUE(one.get()) << first << " / " << second;
    }
}

// Requests of the same settings, waiting or drawing, whatever their session,
// get the one drawing; one whose session moved on leaves it to the others.
TEST_F(RendererTest, IdenticalRequestsShareOneDrawing) {
    Renderer renderer(4, nullptr, 2);
    Gate gate{std::chrono::milliseconds(300)};
    gate_renderer(renderer, gate);
    Settings s;
    s.angle = 40;
    auto first = std::async(std::launch::async, [&] { return renderer.render(picture, s, "a", 1); });
    gate.entered.get_future().wait();
    std::vector<std::future<std::shared_ptr<const Rendering>>> more;
    for (const char* session : {"", "", "b", "c"}) {
        more.push_back(std::async(std::launch::async, [&, session] { return renderer.render(picture, s, session, 1); }));
    }
    wait_until_waiting(renderer, 5);
    // Session a moves on while its first request's render is drawing: the
    // others still want that render.
    Settings other;
    other.angle = 41;
    EXPECT_TRUE(renderer.render(picture, other, "a", 2));
    EXPECT_EQ(first.get(), nullptr);
    const auto shared = more[0].get();
    ASSERT_TRUE(shared);
    for (std::size_t k = 1; k < more.size(); ++k) EXPECT_EQ(more[k].get(), shared) << k;
    EXPECT_FALSE(gate.saw_cancel);
    EXPECT_EQ(renderer.render(picture, s, ""), shared) << "kept";
    EXPECT_EQ(gate.calls, 2) << "drawn more than once";
    EXPECT_EQ(png_of(renderer, shared), command_line_output(s, input));
}

// A crowd waiting for one drawer: the render asked for last is drawn first.
TEST_F(RendererTest, TheNewestWaitingIsDrawnFirst) {
    Renderer renderer(2, nullptr, 1);
    Gate gate{std::chrono::milliseconds(30000)};
    gate_renderer(renderer, gate);
    auto with_angle = [](double angle) {
        Settings s;
        s.angle = angle;
        return s;
    };
    std::vector<std::future<std::shared_ptr<const Rendering>>> renders;
    auto hold = std::make_shared<Progress>();
    renders.push_back(std::async(std::launch::async, [&] { return renderer.render(picture, with_angle(0), "", 0, hold); }));
    gate.entered.get_future().wait();
    for (int k = 1; k <= 3; ++k) {
        renders.push_back(std::async(std::launch::async, [&, k] { return renderer.render(picture, with_angle(k), ""); }));
        wait_until_waiting(renderer, static_cast<std::size_t>(k) + 1);
    }
    // Asked again, the first of them is the newest now.
    renders.push_back(std::async(std::launch::async, [&] { return renderer.render(picture, with_angle(1), ""); }));
    wait_until_waiting(renderer, 5);
    hold->cancel = true;
    for (std::size_t k = 1; k < renders.size(); ++k) EXPECT_TRUE(renders[k].get()) << k;
    std::lock_guard l(gate.lock);
    EXPECT_EQ(gate.angles, (std::vector<double>{0, 1, 3, 2}));
}

// A drawing short of memory waits for others to give theirs back, and is
// refused only when none is under way.
TEST_F(RendererTest, ADrawingShortOfMemoryWaitsForOthersAndIsRefusedWhenNoneDraws) {
    const std::uint64_t one = Renderer::drawing_bytes(picture->source, 2000, Depth::u8);
    MemoryBudget budget(one + one / 2);
    Renderer renderer(4, &budget, 3);
    budget.set_reclaimer([&] { return renderer.drop_one_kept(); });
    std::vector<std::future<std::shared_ptr<const Rendering>>> renders;
    for (int k = 0; k < 6; ++k) {
        renders.push_back(std::async(std::launch::async, [&, k] {
            Settings s;
            s.angle = 50 + k;
            return renderer.render(picture, s, "");
        }));
    }
    for (auto& r : renders) EXPECT_TRUE(r.get());
    EXPECT_LE(budget.used(), budget.total());
    MemoryBudget small(one / 2);
    Renderer starved(4, &small, 3);
    try {
        starved.render(picture, Settings{}, "");
        FAIL() << "drawn beyond the budget";
    } catch (const RequestError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(std::string(e.what()).rfind("A render of this picture needs ", 0), 0u) << e.what();
    }
    EXPECT_EQ(small.used(), 0u);
}

}  // namespace
}  // namespace gleamix::studio

namespace gleamix::studio {
namespace {

// Turns go to the newest waiting; one that gives up waiting holds no one up.
TEST(NewestFirst, GivesTheNextTurnToTheNewestWaiting) {
    NewestFirst turns(1);
    const std::atomic<bool> never{false};
    auto held = std::make_unique<NewestFirst::Turn>(turns.wait(0, never));
    ASSERT_TRUE(*held);
    std::mutex lock;
    std::vector<int> order;
    std::atomic<bool> give_up{false};
    std::vector<std::thread> waiters;
    for (int place : {1, 4, 3, 2}) {
        waiters.emplace_back([&, place] {
            const NewestFirst::Turn turn = turns.wait(place, place == 4 ? give_up : never);
            if (!turn) return;
            std::lock_guard l(lock);
            order.push_back(place);
        });
        while (turns.sharing() < static_cast<unsigned>(waiters.size()) + 1) std::this_thread::yield();
    }
    give_up = true;
    while (turns.sharing() > 4) std::this_thread::yield();
    held.reset();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(turns.sharing(), 0u);
}

}  // namespace
}  // namespace gleamix::studio
