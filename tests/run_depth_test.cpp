// Which depth a run takes, end to end through the command line: the input's
// own lowered to the deepest its output holds, or the one --depth names,
// refused before any work where the output cannot hold it; and the report
// lines that tell it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_support.h"
#include "image/image.h"
#include "run/run_depth.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::FileFormat;
using gleamix::RunDepth;

const std::string fixtures = GLEAMIX_SOURCE_DIR "/tests/deep_fixtures/";

TEST(RunDepth, TheInputsOwnLoweredToTheOutputsOrTheOneNamed) {
    struct Case {
        RunDepth chosen;
        Depth picture;
        std::optional<FileFormat> output;
        Depth run;
    };
    const Case cases[] = {
        {RunDepth::input, Depth::u8, FileFormat::png, Depth::u8},
        {RunDepth::input, Depth::u16, FileFormat::png, Depth::u16},
        {RunDepth::input, Depth::f32, FileFormat::png, Depth::u16},
        {RunDepth::input, Depth::f32, FileFormat::tiff, Depth::f32},
        {RunDepth::input, Depth::u16, FileFormat::jpeg, Depth::u8},
        {RunDepth::input, Depth::f32, FileFormat::tga, Depth::u8},
        {RunDepth::input, Depth::f32, FileFormat::pgm, Depth::u16},
        {RunDepth::input, Depth::u8, FileFormat::pfm, Depth::u8},
        {RunDepth::input, Depth::f32, std::nullopt, Depth::f32},
        {RunDepth::u16, Depth::u8, FileFormat::png, Depth::u16},
        {RunDepth::u8, Depth::f32, FileFormat::fits, Depth::u8},
        {RunDepth::f32, Depth::u8, std::nullopt, Depth::f32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gleamix::run_depth(c.chosen, c.picture, c.output), c.run)
            << int(c.chosen) << " " << int(c.picture) << " " << (c.output ? int(*c.output) : -1);
    }
    struct Refused {
        RunDepth chosen;
        FileFormat output;
        std::string message;
    };
    const Refused refused[] = {
        {RunDepth::u16, FileFormat::jpeg, "--depth 16: JPEG files hold 8-bit samples at most.\n"},
        {RunDepth::f32, FileFormat::webp, "--depth float: WebP files hold 8-bit samples at most.\n"},
        {RunDepth::f32, FileFormat::png, "--depth float: PNG files hold 16-bit samples at most.\n"},
        {RunDepth::f32, FileFormat::pam, "--depth float: PAM files hold 16-bit samples at most.\n"},
        {RunDepth::u16, FileFormat::tga, "--depth 16: TGA files hold 8-bit samples at most.\n"},
    };
    for (const Refused& r : refused) {
        try {
            gleamix::check_run_depth(r.chosen, r.output);
            ADD_FAILURE() << r.message;
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    EXPECT_NO_THROW(gleamix::check_run_depth(RunDepth::f32, FileFormat::pfm));
    EXPECT_NO_THROW(gleamix::check_run_depth(RunDepth::f32, std::nullopt));
}

// Refused before anything is read: a missing input is not even opened, and
// nothing is written.
TEST(RunDepthCommand, ADepthTheOutputCannotHoldIsRefusedBeforeAnyWork) {
    TempDir dir;
    const auto r = run_gleamix({"--depth", "16", dir.file("missing.png"), dir.file("out.jpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--depth 16: JPEG files hold 8-bit samples at most.\n");
    EXPECT_TRUE(names_in(dir.path).empty());
}

// A deep input into a format of 8 bits, or at --depth 8, runs at 8 bits: the
// same bytes and report as the picture read at 8 bits flared, whatever the
// thread count.
TEST(RunDepthCommand, DeepInputsAtEightBitsGiveTheEightBitRunsBytes) {
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {{}, "sky16.png", "out.jpg"},      {{}, "sky16.tif", "out.tga"},
        {{}, "skyfloat.tif", "out.webp"},  {{"--depth", "8"}, "sky16.png", "out.png"},
        {{"--depth=8"}, "sky1023.pnm", "out.ppm"}, {{"--depth", "8"}, "skyfloat.tif", "out.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.output);
        // The eight-bit reading as the command has always read it, its
        // metadata left behind by the TGA it was kept in.
        gleamix::PlanarImage eight = gleamix::read_image(fixtures + c.input);
        ASSERT_EQ(eight.depth, Depth::u8);
        eight.metadata = {};
        const std::string plain = dir.file("plain.tga");
        gleamix::write_image(eight, plain);
        for (unsigned threads : {1u, 3u}) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"-t", "0.05", "-l", "6", fixtures + c.input, dir.file(std::string("deep-") + c.output)});
            const auto deep = run_in_process(args, threads);
            ASSERT_EQ(deep.error, "");
            const auto eight_run =
                run_in_process({"-t", "0.05", "-l", "6", plain, dir.file(std::string("eight-") + c.output)}, threads);
            ASSERT_EQ(eight_run.error, "");
            EXPECT_EQ(deep.report.substr(deep.report.find(": [")), eight_run.report.substr(eight_run.report.find(": [")));
            const auto a = gleamix::read_image(dir.file(std::string("deep-") + c.output));
            const auto b = gleamix::read_image(dir.file(std::string("eight-") + c.output));
            EXPECT_EQ(first_difference(b, a), "");
        }
    }
}

// The hint names --relative only for a picture whose brightest pixel is
// below half of white, and only where it is not given.
TEST(RunDepthCommand, ADarkPictureIsToldOfRelative) {
    TempDir dir;
    struct Case {
        std::uint8_t brightest;
        bool relative;
        bool hinted;
    };
    const Case cases[] = {{127, false, true}, {128, false, false}, {127, true, false}, {40, false, true}};
    for (const Case& c : cases) {
        gleamix::PlanarImage p = make_image(9, 7, [&](std::uint32_t x, std::uint32_t y) {
            const auto v = static_cast<std::uint8_t>(x == 4 && y == 3 ? c.brightest : 10 + x);
            return Pixel{v, v, v};
        });
        gleamix::write_image(p, dir.file("dark.tga"));
        std::vector<std::string> args{dir.file("dark.tga"), dir.file("out.tga")};
        if (c.relative) args.insert(args.begin(), "--relative");
        const auto r = run_in_process(args);
        ASSERT_EQ(r.error, "");
        const std::string line = gleamix::format_message(
            "The brightest pixel is at %1.3f of white: --relative measures the spikes from it.\n", c.brightest / 255.0);
        EXPECT_EQ(r.report.find(line) != std::string::npos, c.hinted) << r.report;
        if (c.hinted) {
            EXPECT_NE(r.report.find("level = 1.000\n" + line), std::string::npos) << r.report;
        }
    }
}

// A FITS file through the command line keeps its header cards, adds the
// HISTORY card of the run's settings, and keeps its rows' order: the same
// flares as the same picture read from a TGA.
TEST(RunDepthCommand, AFitsRoundTripKeepsItsCardsAndItsRows) {
    TempDir dir;
    gleamix::PlanarImage sky_picture = sky(31, 23, 40, 5);
    gleamix::write_image(sky_picture, dir.file("sky.tga"));
    auto card = [](std::string text) { return text.append(80 - text.size(), ' '); };
    const std::vector<std::string> cards = {card("OBJECT  = 'M42     '"), card("DATE-OBS= '2025-01-02'"),
                                            card("EXPTIME =                 30.0")};
    sky_picture.metadata.fits_cards = cards;
    gleamix::write_image(sky_picture, dir.file("sky.fits"));
    const std::vector<std::string> settings{"-t", "0.02", "-l", "7", "--relative"};
    for (const char* pair : {"fits", "tga"}) {
        std::vector<std::string> args = settings;
        args.push_back(dir.file(std::string("sky.") + pair));
        args.push_back(dir.file(std::string("out-") + pair + ".fits"));
        ASSERT_EQ(run_in_process(args).error, "") << pair;
    }
    const gleamix::PlanarImage from_fits = gleamix::read_image(dir.file("out-fits.fits"));
    const gleamix::PlanarImage from_tga = gleamix::read_image(dir.file("out-tga.fits"));
    EXPECT_EQ(first_difference(from_tga, from_fits), "");
    EXPECT_NE(first_difference(sky_picture, from_fits), "");  // it flared
    const std::vector<std::string>& got = from_fits.metadata.fits_cards;
    for (const std::string& c : cards) EXPECT_NE(std::find(got.begin(), got.end(), c), got.end()) << c;
    const std::string history = card("HISTORY gleamix " GLEAMIX_VERSION " 0.02 7 0.5 6 15 --relative");
    EXPECT_NE(std::find(got.begin(), got.end(), history), got.end()) << ::testing::PrintToString(got);
}

}  // namespace
