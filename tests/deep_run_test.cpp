// Deep pictures through the command line, end to end: a 16-bit or float
// file comes back at its depth in its own format, sample for sample the
// literal rendering of the picture as it was read, on any number of
// threads; a FITS file keeps its cards and its rows' order; and a linear
// stack flares once its strength is measured up to its brightest pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "cli_support.h"
#include "deep_pictures.h"
#include "image/image.h"
#include "reference/literal_render.h"

namespace {

using namespace testing_support;
using gleamix::Depth;

// A night sky at 16 bits: a faint uneven glow and stars of many colours, a
// few of them with a core of 3 x 3, their levels off the multiples of 257,
// so that a run cut to 8 bits anywhere would show.  `peak` is the brightest
// level a star reaches.
PlanarImage deep_sky(std::uint32_t width, std::uint32_t height, bool grey, std::uint16_t peak = 65535,
                     std::uint64_t seed = 3) {
    Random rnd{seed};
    std::vector<Levels> pixels(std::size_t{width} * height);
    for (Levels& p : pixels) {
        const auto glow = static_cast<std::uint16_t>(peak / 40 + rnd.below(peak / 60 + 2));
        p = {glow, static_cast<std::uint16_t>(glow + rnd.below(97)), static_cast<std::uint16_t>(glow + rnd.below(31))};
    }
    for (std::uint32_t k = 0; k < width * height / 60 + 1; ++k) {
        const std::uint32_t x = rnd.below(width), y = rnd.below(height);
        const double strength = 0.55 + 0.45 * rnd.uniform();
        Levels star;
        for (auto& s : star) s = static_cast<std::uint16_t>(peak * strength * (0.5 + 0.5 * rnd.uniform()));
        const int core = k % 4 == 0 ? 1 : 0;
        for (int dy = -core; dy <= core; ++dy) {
            for (int dx = -core; dx <= core; ++dx) {
                const std::int64_t px = std::int64_t{x} + dx, py = std::int64_t{y} + dy;
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                pixels[py * width + px] = star;
            }
        }
    }
    if (grey) {
        for (Levels& p : pixels) p[1] = p[2] = p[0];
    }
    return make_levels(width, height, [&](std::uint32_t x, std::uint32_t y) { return pixels[y * width + x]; });
}

// The same sky as floats times `scale`, two samples not finite.
PlanarImage float_sky(std::uint32_t width, std::uint32_t height, bool grey, float scale) {
    const PlanarImage levels = deep_sky(width, height, grey);
    const auto r = levels.samples<std::uint16_t>(levels.red), g = levels.samples<std::uint16_t>(levels.green),
               b = levels.samples<std::uint16_t>(levels.blue);
    return make_floats(width, height, [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = std::size_t{y} * width + x;
        const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
        if (i == 5) return grey ? Floats{nan, nan, nan} : Floats{nan, 0.25f, 0.25f};
        if (i == 7) return grey ? Floats{inf, inf, inf} : Floats{0.5f, inf, 0.5f};
        // A little below a level's float, so that samples keep values no
        // level gives back.
        auto f = [&](std::uint16_t s) { return (s / 65535.0f - 1e-7f * (i % 3)) * scale; };
        return Floats{f(r[i]), f(grey ? r[i] : g[i]), f(grey ? r[i] : b[i])};
    });
}

std::string card(std::string text) { return text.append(80 - text.size(), ' '); }

// Whether a file holds a single grey channel: a PNG's colour type, a FITS
// header's NAXIS.
bool grey_file(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    if (name.ends_with(".png")) return bytes.size() > 25 && bytes[25] == 0;
    for (std::size_t at = 0; at + 80 <= std::min<std::size_t>(bytes.size(), 2880); at += 80) {
        const std::string c(bytes.begin() + at, bytes.begin() + at + 80);
        if (c.starts_with("NAXIS   =")) return std::stoi(c.substr(10, 20)) == 2;
    }
    return false;
}

const std::vector<std::string> sky_cards = {card("OBJECT  = 'M45     '"), card("DATE-OBS= '2026-11-02T21:14:05'"),
                                            card("EXPTIME =                120.0"),
                                            card("CRVAL1  =               56.75"), card("OBSERVER= 'Night owl'")};

struct DeepCase {
    const char* name;
    std::string input;  // the extension gives the format
    const PlanarImage* picture;
    Depth depth;        // what the file reads back as, and the run keeps
    bool grey = false;
    const char* extra_line = "";  // a report line the run must give
};

// 16-bit PNG, TIFF, PPM and FITS, float TIFF, PFM and FITS (one beyond 1),
// grey PNG and FITS, into a file of the same format: the run's bytes are
// the literal rendering's of the picture as read, on 1, 2, 3 and all
// threads, at the input's depth; the same sky gives the same samples
// whatever its format (FITS rows are stored bottom-up), and a FITS output
// keeps the input's cards.
TEST(DeepRun, DeepFilesComeBackAtTheirDepthAsTheLiteralRenderingDrawsThem) {
    TempDir dir;
    const std::uint32_t w = 37, h = 29;
    const PlanarImage sky16 = deep_sky(w, h, false), grey16 = deep_sky(w, h, true);
    const PlanarImage skyf = float_sky(w, h, false, 1.0f), greyf = float_sky(w, h, true, 1.0f);
    const PlanarImage bright = float_sky(w, h, false, 3.5f);
    const std::vector<DeepCase> cases = {
        {"16-bit PNG", "a.png", &sky16, Depth::u16},
        {"16-bit TIFF", "a.tif", &sky16, Depth::u16},
        {"16-bit PPM", "a.ppm", &sky16, Depth::u16},
        {"16-bit FITS", "a.fits", &sky16, Depth::u16},
        {"grey 16-bit PNG", "g.png", &grey16, Depth::u16, true},
        {"grey 16-bit FITS", "g.fits", &grey16, Depth::u16, true},
        {"float TIFF", "f.tif", &skyf, Depth::f32, false, "2 samples not finite, taken as 0.\n"},
        {"float PFM", "f.pfm", &skyf, Depth::f32},
        {"float FITS", "f.fits", &skyf, Depth::f32},
        {"grey float FITS", "gf.fits", &greyf, Depth::f32, true},
        {"float FITS beyond 1", "b.fits", &bright, Depth::f32, false, "Float samples scaled by 1/3.02"},
    };
    const gleamix::Settings s{.threshold = 0.03, .length = 9, .intensity = 0.8, .spikes = 5, .angle = 20};
    const std::vector<std::string> settings = {"-t", "0.03", "-l", "9", "-i", "0.8", "-n", "5", "-a", "20"};
    const unsigned all = std::max(4u, std::thread::hardware_concurrency());
    // The first output of each sky, which every other format's must match.
    std::vector<std::pair<const PlanarImage*, PlanarImage>> firsts;
    for (const DeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlanarImage picture = *c.picture;
        if (c.input.ends_with(".fits")) picture.metadata.fits_cards = sky_cards;
        const std::string in = dir.file(c.input), out = dir.file("out-" + c.input);
        gleamix::write_image(picture, in);
        const PlanarImage source = gleamix::read_image(in, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        ASSERT_EQ(source.depth, c.depth);
        const auto map = gleamix::make_lightness_map(source);
        const double level = gleamix::percentile_level(map, w, h, s.threshold).level;
        const PlanarImage want = literal::add_flares(source, map, level, s);
        ASSERT_NE(deep_difference(source, want), "") << "no flare";
        for (unsigned threads : {1u, 2u, 3u, all}) {
            std::vector<std::string> args = settings;
            args.insert(args.end(), {in, out});
            const InProcess r = run_in_process(args, threads);
            ASSERT_EQ(r.error, "") << threads << " threads";
            EXPECT_NE(r.report.find(c.depth == Depth::u16 ? "Working at 16 bits a sample.\n"
                                                          : "Working at float samples.\n"),
                      std::string::npos)
                << r.report;
            EXPECT_NE(r.report.find(c.extra_line), std::string::npos) << r.report;
            const PlanarImage got = gleamix::read_image(out, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            EXPECT_EQ(deep_difference(want, got), "") << threads << " threads";
            EXPECT_EQ(grey_file(read_file(out), out), c.grey) << threads << " threads";
            if (c.input.ends_with(".fits")) {
                const std::vector<std::string>& kept = got.metadata.fits_cards;
                for (const std::string& k : sky_cards) {
                    EXPECT_NE(std::find(kept.begin(), kept.end(), k), kept.end()) << k;
                }
                const std::string history = card("HISTORY gleamix " GLEAMIX_VERSION " 0.03 9 0.8 5 20");
                EXPECT_NE(std::find(kept.begin(), kept.end(), history), kept.end())
                    << ::testing::PrintToString(kept);
            }
        }
        const PlanarImage got = gleamix::read_image(out, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        const auto first = std::find_if(firsts.begin(), firsts.end(),
                                        [&](const auto& f) { return f.first == c.picture; });
        if (first == firsts.end()) {
            firsts.emplace_back(c.picture, got);
        } else {
            EXPECT_EQ(deep_difference(first->second, got), "") << "against the same sky's first format";
        }
    }
}

// The program itself, as a user runs it: a 16-bit TIFF gives a 16-bit TIFF,
// the literal rendering's.
TEST(DeepRun, TheProgramKeepsSixteenBits) {
    TempDir dir;
    gleamix::write_image(deep_sky(40, 30, false), dir.file("in.tif"));
    const ExeResult r = run_gleamix({"-t", "0.02", dir.file("in.tif"), dir.file("out.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const PlanarImage source = gleamix::read_image(dir.file("in.tif"), 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
    const auto map = gleamix::make_lightness_map(source);
    const gleamix::Settings s{.threshold = 0.02};
    const double level = gleamix::percentile_level(map, source.width, source.height, s.threshold).level;
    const PlanarImage got = gleamix::read_image(dir.file("out.tif"), 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
    EXPECT_EQ(deep_difference(literal::add_flares(source, map, level, s), got), "");
}

// A linear, unstretched stack (its brightest star at 0.04 of white) keeps
// its faint levels, and its spikes show only when measured up to its
// brightest pixel; without --relative the report says so.  A spike ends
// where a step's light falls below 0.01 of white, which a star this faint
// reaches at once at the default intensity: the stack asks for more.
TEST(DeepRun, ALinearStackShowsItsSpikesWithRelative) {
    TempDir dir;
    const std::uint32_t w = 64, h = 48;
    const PlanarImage stack = deep_sky(w, h, false, 3277, 11);
    gleamix::write_image(stack, dir.file("stack.tif"));
    // Pixels raised at least 2 pixels from every star pixel: the spikes.
    const auto map = gleamix::make_lightness_map(stack);
    const double level = gleamix::percentile_level(map, w, h, 0.01).level;
    auto spike_pixels = [&](const PlanarImage& out) {
        std::uint64_t n = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                bool near = false;
                for (std::uint32_t v = y >= 2 ? y - 2 : 0; v <= std::min(h - 1, y + 2); ++v) {
                    for (std::uint32_t u = x >= 2 ? x - 2 : 0; u <= std::min(w - 1, x + 2); ++u) {
                        near = near || map[std::size_t{v} * w + u] / 65535.0 > level;
                    }
                }
                bool raised = false;
                for (int c = 0; c < 3; ++c) raised = raised || sample_at(out, c, x, y) > sample_at(stack, c, x, y);
                n += !near && raised;
            }
        }
        return n;
    };
    std::uint64_t spikes[2];
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "up to white");
        std::vector<std::string> args = {"-t", "0.01", "-l", "12", "-i", "2.5", dir.file("stack.tif"), dir.file("out.tif")};
        if (relative) args.insert(args.begin(), "--relative");
        const InProcess r = run_in_process(args);
        ASSERT_EQ(r.error, "");
        const double brightest = gleamix::percentile_level(map, w, h, 0.01).brightest;
        const std::string hint = gleamix::format_message(
            "The brightest pixel is at %1.3f of white: --relative measures the spikes from it.\n", brightest);
        EXPECT_EQ(r.report.find(hint) != std::string::npos, !relative) << r.report;
        const PlanarImage out = gleamix::read_image(dir.file("out.tif"), 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        ASSERT_EQ(out.depth, Depth::u16);
        gleamix::Settings s{.threshold = 0.01, .length = 12, .intensity = 2.5, .relative = relative};
        EXPECT_EQ(deep_difference(literal::add_flares(stack, map, level, s), out), "");
        spikes[relative] = spike_pixels(out);
    }
    EXPECT_GT(spikes[1], 200u);
    EXPECT_GT(spikes[1], 4 * spikes[0]) << spikes[0];
}

}  // namespace
