// --layer, --layer-only and --layer-alpha on the command line: the light
// alone beside the output or in its place, and the names refused before any
// work.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"
#include "gleamix/gleamix.h"
#include "external_tools.h"
#include "pillow.h"
#include "support.h"

namespace {

using namespace testing_support;

// Coloured stars, a white one by a bright rim, over a dim ramp.
PlanarImage stars() {
    // The picture is a pure function of position, so a test can call stars() again and compare
    // with what it wrote earlier. Of the 64 x 48 = 3072 pixels, 102 belong to the stars: one
    // white, nine orange, one blue in the top right corner, and a block of 13 x 7 = 91 near white
    // at the bottom right. The ramp's red reaches 126 at most.
    return make_image(64, 48, [](std::uint32_t x, std::uint32_t y) {
        if (x == 20 && y == 15) return Pixel{255, 255, 255};
        if (x >= 40 && x <= 42 && y >= 29 && y <= 31) return Pixel{250, 120, 30};
        if (x == 63 && y == 0) return Pixel{90, 200, 255};
        if (x > 50 && y > 40) return Pixel{240, 240, 235};
        return Pixel{static_cast<std::uint8_t>(x * 2), 8, static_cast<std::uint8_t>(y % 17)};
    });
}

PlanarImage read(const std::string& path) { return gleamix::read_image(path); }

// "" when the source and the layer, added (or subtracted) channel by channel
// and clamped, are the output.
std::string composes(const PlanarImage& source, const PlanarImage& layer, const PlanarImage& output, bool darkens) {
    // A copy of the source, turned into the expected output in place.
    PlanarImage composed = source;
    // The const_cast only lets the layer's planes share an array with the copy's; the loop reads
    // the second entry of each row and writes the first alone.
    gleamix::Plane* planes[3][3] = {{&composed.red, const_cast<gleamix::Plane*>(&layer.red), nullptr},
                                    {&composed.green, const_cast<gleamix::Plane*>(&layer.green), nullptr},
                                    {&composed.blue, const_cast<gleamix::Plane*>(&layer.blue), nullptr}};
    // Comes before the loop, which indexes the layer by the source's pixel count.
    if (layer.pixel_count() != source.pixel_count()) return "the layer's size differs";
    for (auto& p : planes) {
        for (std::size_t i = 0; i < source.pixel_count(); ++i) {
            // Worked in int so that nothing wraps before the clamp: 250 + 30 gives 280 and is held
            // to 255, and 20 - 50 gives -30 and is held to 0.
            const int s = (*p[0])[i], l = (*p[1])[i];
            (*p[0])[i] = static_cast<std::uint8_t>(darkens ? std::max(0, s - l) : std::min(255, s + l));
        }
    }
    return first_difference(output, composed);
}

// Each case runs the command four times on one picture in a fresh directory: with no layer, with a
// layer beside the output, with the layer alone through "-", and with --layer-only. The first run
// is the reference for the output, the second for the layer.
TEST(LayerRun, TheLayerBesideTheOutputAndInItsPlace) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        const char* layer;  // its file's name
    };
    // The layers are compared sample for sample after being read back, so a format added here has
    // to be lossless.
    const Case cases[] = {
        {"TGA layer", {}, "light.tga"},
        {"PNG layer", {"-t", "0.01", "-l", "30"}, "light.png"},
        {"TIFF layer", {"-i", "1.5", "-n", "4"}, "light.tif"},
        {"darkening PNM layer", {"-t", "0.01", "-i", "-0.6"}, "light.ppm"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string in = dir.file("in.png");
        ASSERT_EQ(write_error(stars(), in), "");
        // Puts the case's settings in front of the run's own arguments, so that all four runs draw
        // the same flares.
        auto args = [&](std::vector<std::string> more) {
            std::vector<std::string> a = c.settings;
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        ASSERT_EQ(run_in_process(args({in, dir.file("plain.png")})).error, "") << c.name;
        ASSERT_EQ(run_in_process(args({"--layer", dir.file(c.layer), in, dir.file("out.png")})).error, "") << c.name;
        const PlanarImage plain = read(dir.file("plain.png")), out = read(dir.file("out.png"));
        const PlanarImage layer = read(dir.file(c.layer));
        EXPECT_EQ(first_difference(plain, out), "") << c.name << ": the output changed with a layer beside it";
        // Darkening is recognised by the literal "-0.6" among the settings; a new case with
        // another negative intensity has to be matched here too, or its layer would be added where
        // it should be subtracted.
        const bool darkens = std::find(c.settings.begin(), c.settings.end(), "-0.6") != c.settings.end();
        EXPECT_EQ(composes(stars(), layer, out, darkens), "") << c.name;
        // Without this a run that drew nothing would pass: a black layer added to the source gives
        // back the source.
        EXPECT_NE(first_difference(layer, make_image(64, 48, [](auto, auto) { return Pixel{0, 0, 0}; })), "")
            << c.name << ": the layer holds no light";

        // The layer alone, as the output named "-" or with --layer-only, is the same.
        const std::string alone = std::string("alone.") + std::filesystem::path(c.layer).extension().string().substr(1);
        // The name keeps the case's extension, light.tga giving alone.tga, so that the layer is
        // written in the same format each time.
        ASSERT_EQ(run_in_process(args({"--layer", dir.file(alone), in, "-"})).error, "") << c.name;
        EXPECT_EQ(first_difference(layer, read(dir.file(alone))), "") << c.name << ", OUTFILE -";
        ASSERT_EQ(run_in_process(args({"--layer-only", in, dir.file("only_" + alone)})).error, "") << c.name;
        EXPECT_EQ(first_difference(layer, read(dir.file("only_" + alone))), "") << c.name << ", --layer-only";
        // The whole listing is compared, so an output picture written beside a layer asked for
        // alone would show. It is sorted because the layer's name falls after in.png, as light.tga
        // does.
        std::vector<std::string> written{alone, c.layer, "in.png", "only_" + alone, "out.png", "plain.png"};
        std::sort(written.begin(), written.end());
        EXPECT_EQ(names_in(dir.path), written)
            << c.name;
    }
}

// Each refused before any work: status 1 (the in-process error), no report,
// and no file written or replaced.
TEST(LayerRun, NamesAndFormatsRefusedBeforeAnyWork) {
    TempDir dir;
    const std::string in = dir.file("in.png"), out = dir.file("out.png");
    ASSERT_EQ(write_error(stars(), in), "");
    // Three bytes that are no picture, standing for an earlier output; a run that replaced them
    // would be caught by the content check below.
    write_file(dir.file("old.png"), {1, 2, 3});
    // This link dangles, as out.png is never created, so the clash has to be found for a target
    // that does not exist yet.
    ASSERT_EQ(::symlink(out.c_str(), dir.file("to_out.png").c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), dir.file("to_in.png").c_str()), 0);
    // A hard link has a path of its own and no target to follow; only the identity of the file
    // tells that it and old.png are one.
    ASSERT_EQ(::link(dir.file("old.png").c_str(), dir.file("hard.png").c_str()), 0);
    // Has to exist for the paths through sub/.. to resolve, and serves as the directory of the -o
    // case.
    std::filesystem::create_directory(dir.file("sub"));
    const std::string old = dir.file("old.png");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In order: four ways to name the output (plainly, by a roundabout path, through a symbolic
    // link, through a hard link), four to name the input, a format that is not written, an empty
    // name, two clashes of options, and three misuses of --layer-alpha. With --layer-only the
    // OUTFILE is the layer, so it is the name held against the input.
    const Case cases[] = {
        {{"--layer", out, in, out}, "Option --layer: '" + out + "' names the output " + out + "; the layer needs a file of its own.\n"},
        {{"--layer", dir.path + "/./sub/../out.png", in, out},
         "Option --layer: '" + dir.path + "/./sub/../out.png' names the output " + out +
             "; the layer needs a file of its own.\n"},
        {{"--layer", dir.file("to_out.png"), in, out},
         "Option --layer: '" + dir.file("to_out.png") + "' names the output " + out + "; the layer needs a file of its own.\n"},
        {{"--layer", dir.file("hard.png"), in, old},
         "Option --layer: '" + dir.file("hard.png") + "' names the output " + old + "; the layer needs a file of its own.\n"},
        {{"--layer", in, in, out}, "Option --layer: '" + in + "' names the input " + in + "; the layer would replace it.\n"},
        {{"--layer", dir.file("to_in.png"), in, out},
         "Option --layer: '" + dir.file("to_in.png") + "' names the input " + in + "; the layer would replace it.\n"},
        {{"--layer", dir.path + "/sub/../in.png", in, "-"},
         "Option --layer: '" + dir.path + "/sub/../in.png' names the input " + in + "; the layer would replace it.\n"},
        {{"--layer-only", in, dir.file("to_in.png")},
         "Option --layer-only: '" + dir.file("to_in.png") + "' names the input " + in + "; the layer would replace it.\n"},
        {{"--layer", dir.file("light.gif"), in, out},
         "Option --layer: '" + dir.file("light.gif") +
             "' names a GIF file, which gleamix does not write (tga, png, jpeg, tiff, webp, pnm, pam, pgm, pfm, fits).\n"},
        {{"--layer=", in, out}, "Option --layer: the file name is empty.\n"},
        {{"--layer", dir.file("l.png"), "--layer-only", in, out},
         "Option --layer-only writes the layer as OUTFILE; give it without --layer " + dir.file("l.png") + ".\n"},
        {{"--layer", dir.file("l.png"), "-o", dir.file("sub"), in},
         "Option --layer: '" + dir.file("l.png") + "' is one file, and -o writes many pictures; use --layer-only to "
                                                    "write each one's layer in " + dir.file("sub") + ".\n"},
        {{"--layer-alpha", in, out}, "Option --layer-alpha: no layer is written; give --layer FILE or --layer-only.\n"},
        {{"--layer-alpha", "--layer", dir.file("l.jpg"), in, out},
         "Option --layer-alpha: the layer " + dir.file("l.jpg") +
             " is a JPEG file, which holds no alpha here; name a .png or .tif layer.\n"},
        {{"--layer-alpha", "--layer-only", in, dir.file("l.webp")},
         "Option --layer-alpha: the layer " + dir.file("l.webp") +
             " is a WebP file, which holds no alpha here; name a .png or .tif layer.\n"},
    };
    // Taken once the links and the directory are in place, so that any name a refused run adds or
    // removes shows as a difference.
    const std::vector<std::string> before = names_in(dir.path);
    for (const Case& c : cases) {
        const InProcess r = run_in_process(c.args);
        EXPECT_EQ(r.error, c.message);
        EXPECT_EQ(r.report, "") << c.message;
        EXPECT_EQ(names_in(dir.path), before) << c.message;
        // The names alone would not show a replaced file, so the bytes are compared as well.
        EXPECT_EQ(read_file(old), (std::vector<std::uint8_t>{1, 2, 3})) << c.message;
    }
    // One refusal through the real executable, for the exit status that the in-process run does
    // not give.
    EXPECT_EQ(run_gleamix({"--layer", out, in, out}).status, 1);
}

// Refused once the picture is read, as the output's own refusals are, and
// before the flares are drawn: a colour layer into PGM, a layer that cannot
// be created.  Neither file is written.
TEST(LayerRun, LayersThatCannotBeWrittenLeaveTheOutputAlone) {
    TempDir dir;
    const std::string in = dir.file("in.png"), out = dir.file("out.png");
    ASSERT_EQ(write_error(stars(), in), "");
    // One byte in the output's place, so that even an output merely opened and truncated would be
    // noticed.
    write_file(out, {7});
    const InProcess pgm = run_in_process({"--layer", dir.file("l.pgm"), in, out});
    EXPECT_NE(pgm.error.find(dir.file("l.pgm")), std::string::npos) << pgm.error;
    const InProcess missing = run_in_process({"--layer", dir.file("none/l.png"), in, out});
    EXPECT_NE(missing.error.find(dir.file("none/l.png")), std::string::npos) << missing.error;
    // The 10 is the length of "working...": the report has to end right there, with nothing about
    // drawn flares after it.
    EXPECT_EQ(missing.report.find("working...") + 10, missing.report.size()) << "opened before drawing";
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
    EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{7}));
}

// Runs the real executable, whose two streams are captured apart, and compares what came out with
// the same layer written to a file.
TEST(LayerRun, OnStandardOutputTheReportGoesToStandardError) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    ASSERT_EQ(write_error(stars(), in), "");
    const ExeResult r = run_gleamix({"--layer", "-", in, dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 looks at the start only, so this asks that the report be the first
    // thing on standard error.
    EXPECT_EQ(r.err.rfind("Using lum_per", 0), 0u) << r.err;
    // A layer sent to "-" has no extension to choose its format by, and comes out as TGA even
    // beside a PNG output; hence the .tga name of the reference.
    ASSERT_EQ(run_in_process({"--layer", dir.file("l.tga"), in, dir.file("o.tga")}).error, "");
    const std::vector<std::uint8_t> layer = read_file(dir.file("l.tga"));
    EXPECT_EQ(r.out, std::string(layer.begin(), layer.end()));
}

// One picture goes in under two formats, so a single reference layer, drawn by an ordinary --layer
// run, serves for both results.
TEST(LayerRun, LayerOnlyInAnOutputDirectory) {
    TempDir dir;
    ASSERT_EQ(write_error(stars(), dir.file("a.png")), "");
    ASSERT_EQ(write_error(stars(), dir.file("b.tga")), "");
    // The run makes the directory itself, and each layer takes its input's name there.
    ASSERT_EQ(run_in_process({"-q", "--layer-only", "-o", dir.file("lights"), dir.file("a.png"), dir.file("b.tga")}).error, "");
    ASSERT_EQ(run_in_process({"--layer", dir.file("l.png"), dir.file("a.png"), dir.file("o.png")}).error, "");
    EXPECT_EQ(names_in(dir.file("lights")), (std::vector<std::string>{"a.png", "b.tga"}));
    EXPECT_EQ(first_difference(read(dir.file("l.png")), read(dir.file("lights/a.png"))), "");
    EXPECT_EQ(first_difference(read(dir.file("l.png")), read(dir.file("lights/b.tga"))), "");
}

}  // namespace

namespace {

// Pillow's view of a layer with alpha: its colours as gleamix reads them,
// and an alpha of each pixel's largest channel.
TEST(LayerRun, AlphaOfTheLargestChannelIntoPngAndTiff) {
    // The alpha is judged by a reader other than gleamix's own, and the test is skipped where that
    // reader is not installed.
    if (!pillow_available()) GTEST_SKIP() << "no Pillow for /usr/bin/python3";
    TempDir dir;
    const std::string in = dir.file("in.png");
    ASSERT_EQ(write_error(stars(), in), "");
    // Down to the orange star and the ramp's reds, for light of every hue.
    ASSERT_EQ(run_in_process({"-t", "0.035", "--layer", dir.file("plain.png"), in, dir.file("out.png")}).error, "");
    // The reference for the colours: the same light without --layer-alpha, so asking for alpha
    // must not change them.
    const PlanarImage plain = read(dir.file("plain.png"));
    for (const char* name : {"light.png", "light.tif"}) {
        ASSERT_EQ(run_in_process({"-t", "0.035", "--layer-alpha", "--layer", dir.file(name), in, dir.file("out.png")}).error,
                  "");
        EXPECT_EQ(first_difference(plain, read(dir.file(name))), "") << name;
        // The script prints the mode, then whether alpha equals the largest of red, green and blue
        // at every pixel, the largest alpha, and whether some pixel is not fully transparent. A
        // layer pixel of (40, 90, 10), say, needs an alpha of 90.
        const ToolResult r = run_python(dir, R"(
import sys
import numpy as np
from PIL import Image
im = Image.open(sys.argv[1])
print(im.mode)
a = np.asarray(im).astype(int)
print(int((a[..., 3] == a[..., :3].max(axis=2)).all()), int(a[..., 3].max()), int((a[..., 3] == 0).mean() < 1))
)", "'" + dir.file(name) + "'");
        // The 255 means that somewhere the light is at full strength.
        EXPECT_EQ(r.output, "RGBA\n1 255 1\n") << name;
    }
    // 16-bit samples, from the writers themselves: the colours read back, and
    // the files sound to their checkers.
    PlanarImage deep = gleamix::convert_depth(plain, gleamix::Depth::u16, 1);
    for (const char* name : {"deep.png", "deep.tif"}) {
        gleamix::write_image(deep, dir.file(name), 2, {.alpha_of_largest = true});
        // Read back at Depth::u16, the depth written, so that the comparison covers all 16 bits of
        // each sample.
        EXPECT_EQ(first_difference(deep, gleamix::read_image(dir.file(name), 1, gleamix::ReadFor::picture, nullptr,
                                                             gleamix::Depth::u16)),
                  "")
            << name;
    }
    EXPECT_TRUE(shell("pngcheck -q '" + dir.file("deep.png") + "' >/dev/null")) << "pngcheck";
    // Unassociated alpha means that the colours are stored as they are, not multiplied by it,
    // which agrees with their reading back unchanged.
    const ToolResult info = run_tool("tiffinfo '" + dir.file("deep.tif") + "'");
    EXPECT_NE(info.output.find("Extra Samples: 1<unassoc-alpha>"), std::string::npos) << info.output;
}

}  // namespace

namespace {

// A layer's mistyped extension gets TGA with the output's word for it.
TEST(LayerRun, ALayersExtensionOfNoFormatGetsTgaWithAWord) {
    // Both names here have extensions of no format, but -f speaks for the output alone, so the
    // report must mention .jgp and not .xyz.
    TempDir dir;
    const std::string in = dir.file("in.png");
    ASSERT_EQ(write_error(stars(), in), "");
    const InProcess r = run_in_process({"-f", "png", "--layer", dir.file("l.jgp"), in, dir.file("out.xyz")});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.report.find("writing TGA: .xyz"), std::string::npos) << "--format names the output's";
    EXPECT_NE(r.report.find("writing TGA: .jgp names no format gleamix knows\n"), std::string::npos) << r.report;
    // The file keeps the name it was given, so its format is told from its bytes.
    const std::vector<std::uint8_t> layer = read_file(dir.file("l.jgp"));
    EXPECT_EQ(gleamix::format_of_content(layer), gleamix::FileFormat::tga);
}

}  // namespace
