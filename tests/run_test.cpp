// Whole runs: in process through run(), and of the built executable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "analysis/analysis.h"
#include "app/command_line.h"
#include "app/make_picture.h"
#include "app/run.h"
#include "base/read_number.h"
#include "cli_support.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;

// Every pixel is fixed by its coordinates, so each call gives the same picture and a test can
// build its input and its expected output separately. Three stars stand on a background whose
// channels stay at 22 or below. The first star is white, and the last sits in the top right
// corner, where flares run off the picture.
PlanarImage sky() {
    return make_image(60, 45, [](std::uint32_t x, std::uint32_t y) {
        if (x == 20 && y == 15) return Pixel{255, 255, 255};
        if (x == 41 && y == 30) return Pixel{250, 120, 30};
        if (x == 59 && y == 0) return Pixel{90, 200, 255};
        return Pixel{static_cast<std::uint8_t>((x * 7 + y * 3) % 23), 8, static_cast<std::uint8_t>(y % 17)};
    });
}

// What a run must write: the literal rendering of the picture.
std::vector<std::uint8_t> expected_output(const PlanarImage& source, double lum_thr, double len, double intensity,
                                          std::uint32_t n, double angle) {
    // The map and the flares come from the literal reference renderer, while the level comes from
    // the program's own percentile_level. What the level should be is pinned by the report lines
    // the tests compare.
    const auto map = literal::lightness_map(source);
    const double level = gleamix::percentile_level(map, source.width, source.height, lum_thr).level;
    // The result is a whole encoded TGA, so tests compare files byte for byte, header included.
    return gleamix::encode_tga(
        literal::add_flares(source, map, level, {lum_thr, len, intensity, static_cast<std::int32_t>(n), angle}));
}

// Only the two file names are given, so the report shows the default settings, and the same five
// values are passed to expected_output by hand. A changed default has to be changed in both
// places.
TEST(Run, ReportAndOutputOfADefaultRun) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    const auto r = run_in_process({dir.file("in.tga"), dir.file("out.tga")});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.report,
              "Using lum_per = 0.0010, length = 20.000 pixels, intens.= 0.500\n"
              "6 diffraction points rotated 15.00 degrees.\n" +
                  dir.file("in.tga") +
                  ": [60 x 45] \n"
                  "Full luminosity range is 1.57e-02 .. 1.00e+00\n"
                  "0.0010 percentile intensity level = 0.677\n"
                  "working...");
    // Two pixels wanted of 2700: the white one and the light blue one, whose
    // own bin gives the level, so only the white one flares.
    const auto out = read_file(dir.file("out.tga"));
    EXPECT_EQ(out, expected_output(sky(), 0.001, 20, 0.5, 6, 15));
    // Rules out a match reached with no flare drawn in either rendering.
    EXPECT_NE(out, gleamix::encode_tga(sky()));
}

// A threshold of 0.002 wants 5.4 of the 2700 pixels, more than the three stars, so the level falls
// to 0.058, among the background values. The expected bytes are worked out once, outside the loop,
// so every thread count is held to the same file.
TEST(Run, FlaresAreDrawnAndTheThreadCountChangesNothing) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    const auto want = expected_output(sky(), 0.002, 30, 0.8, 5, 20);
    for (unsigned threads : {1u, 2u, 5u}) {
        const auto r = run_in_process({"0.002", "30", "0.8", "5", "20", dir.file("in.tga"), dir.file("out.tga")}, threads);
        ASSERT_EQ(r.error, "");
        EXPECT_NE(r.report.find("5 diffraction points rotated 20.00 degrees.\n"), std::string::npos);
        EXPECT_NE(r.report.find("0.0020 percentile intensity level = 0.058\n"), std::string::npos) << r.report;
        EXPECT_EQ(read_file(dir.file("out.tga")), want) << threads << " threads";
    }
}

TEST(Run, FailuresAndTheReportLinesBeforeThem) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    auto bytes = gleamix::encode_tga(sky());
    // Two bytes short is enough: the header still promises 60 x 45 pixels, but the data ends
    // before the last one is complete.
    bytes.resize(bytes.size() - 2);
    write_file(dir.file("short.tga"), bytes);
    const std::string two_lines =
        "Using lum_per = 0.0010, length = 20.000 pixels, intens.= 0.500\n"
        "6 diffraction points rotated 15.00 degrees.\n";
    struct Case {
        std::vector<std::string> args;
        std::string report, error;
    };
    // The directory none is not created, so this run gets through reading and measuring and fails
    // only on opening its output.
    const std::string missing_out = dir.file("none/out.tga");
    // The report stops where the run did: empty when the arguments are refused, the two settings
    // lines when the input cannot be read, and everything up to "working..." when the output
    // cannot be opened.
    const Case cases[] = {
        {{"only-one"}, "", gleamix::usage_text()},
        {{"1.5", "a", "b"}, "", "Threshold out of bounds (0..1).\n"},
        {{"0.1", "1", "1", "-3", "a", "b"}, "", "Spike points out of bounds (0..2147483647).\n"},
        {{dir.file("missing.tga"), dir.file("o.tga")}, two_lines, "Trouble opening TGA file " + dir.file("missing.tga") + "\nNo such file or directory\n"},
        {{dir.file("short.tga"), dir.file("o.tga")}, two_lines,
         "Read error, " + dir.file("short.tga") + " file appears truncated.\n"},
        {{dir.file("in.tga"), missing_out},
         two_lines + dir.file("in.tga") + ": [60 x 45] \nFull luminosity range is 1.57e-02 .. 1.00e+00\n"
                                          "0.0010 percentile intensity level = 0.677\nworking...",
         "Trouble opening TGA file " + missing_out + "\nNo such file or directory\n"},
    };
    for (const Case& c : cases) {
        const auto r = run_in_process(c.args);
        EXPECT_EQ(r.report, c.report) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.error, c.error) << ::testing::PrintToString(c.args);
    }
    // No run that failed left a file behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    // A directory iterator gives its entries in no specified order, so the names are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.tga", "short.tga"}));
}

// The built program must send the report to standard output, leave standard error empty and write
// the same bytes the reference gives for these settings.
TEST(Executable, ReportStatusAndBytes) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    const auto r = run_gleamix({"0.002", "30", "0.8", "5", "20", dir.file("in.tga"), dir.file("out.tga")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Using lum_per = 0.0020, length = 30.000 pixels, intens.= 0.800\n"
              "5 diffraction points rotated 20.00 degrees.\n" +
                  dir.file("in.tga") +
                  ": [60 x 45] \n"
                  "Full luminosity range is 1.57e-02 .. 1.00e+00\n"
                  "0.0020 percentile intensity level = 0.058\n"
                  "working...");
    EXPECT_EQ(read_file(dir.file("out.tga")), expected_output(sky(), 0.002, 30, 0.8, 5, 20));
}

TEST(Executable, UsageAndErrorsEndWithStatusOne) {
    const auto usage = run_gleamix({});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, gleamix::usage_text());
    // A leading minus is read here as part of a number, not as an option. The threshold is what
    // gets reported, although x, y and z after it are not numbers either.
    const auto threshold = run_gleamix({"-0.0001", "x", "y", "z", "a", "b"});
    EXPECT_EQ(threshold.status, 1);
    EXPECT_EQ(threshold.out, "");
    EXPECT_EQ(threshold.err, "Threshold out of bounds (0..1).\n");
    // On Linux /dev/full opens normally and fails each write as if the disk were full. The error
    // therefore has to be noticed while writing, not on opening, and still end in status 1.
    const auto full = run_gleamix({GLEAMIX_SOURCE_DIR "/examples/deep_field.tga", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Write error, /dev/full file could not be written.\n");
}

// Each row moves one setting away from an ordinary run: to zero, below zero, to a huge value, or
// to 1e999, which is beyond the range of a double. Every one must end with status 0 and the
// reference's bytes.
TEST(Executable, OddSettingsOfEveryKindFinishWithAValidPicture) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    const std::vector<std::vector<std::string>> settings = {
        {"0", "20", "0.5", "6", "15"},      {"1", "20", "0.5", "6", "15"},     {"0.01", "0", "0.5", "6", "15"},
        {"0.01", "-20", "0.5", "6", "15"},  {"0.01", "1e300", "0.5", "6", "15"}, {"0.01", "1e999", "0.5", "6", "15"},
        {"0.01", "-1e999", "0.5", "6", "15"}, {"0.01", "20", "0", "6", "15"},    {"0.01", "20", "-0.5", "6", "15"},
        {"0.01", "20", "1e300", "6", "15"}, {"0.01", "20", "1e999", "6", "15"}, {"0.01", "20", "-1e999", "6", "15"},
        {"0.01", "20", "0.5", "0", "15"},   {"0.01", "20", "0.5", "20000", "15"}, {"0.01", "20", "0.5", "6", "-15"},
        {"0.01", "20", "0.5", "6", "1e300"}, {"0.01", "20", "0.5", "6", "1e999"}, {"0.01", "20", "0.5", "6", "0"},
    };
    for (const auto& s : settings) {
        std::vector<std::string> args = s;
        args.push_back(dir.file("in.tga"));
        args.push_back(dir.file("out.tga"));
        const auto r = run_gleamix(args);
        ASSERT_EQ(r.status, 0) << ::testing::PrintToString(s) << r.err;
        // The texts are turned into numbers by the program's own readers, so the reference works
        // from what they make of 1e999 and not from a value written here.
        double lum = 0, len = 0, in = 0, angle = 0;
        std::int64_t n = 0;
        gleamix::read_real(s[0], lum);
        gleamix::read_real(s[1], len);
        gleamix::read_real(s[2], in);
        gleamix::read_whole(s[3], n);
        gleamix::read_real(s[4], angle);
        EXPECT_EQ(read_file(dir.file("out.tga")), expected_output(sky(), lum, len, in, static_cast<std::uint32_t>(n), angle))
            << ::testing::PrintToString(s);
    }
}

TEST(Executable, AGlobOfPicturesWithoutOutputDirectoryChangesNothing) {
    // gleamix photos/*.JPG, with -o forgotten.
    TempDir dir;
    std::vector<std::string> args;
    for (int i = 1; i <= 5; ++i) {
        args.push_back(dir.file(gleamix::format_message("IMG_000%d.JPG", i)));
        // The contents are TGA whatever the name says; the test needs only files that exist and
        // can be compared afterwards.
        write_file(args.back(), gleamix::encode_tga(sky()));
    }
    // The last two names are normally input and output, and those before them settings. Taken that
    // way, five names would overwrite IMG_0005.JPG and three would overwrite IMG_0003.JPG. The
    // first name, standing where the threshold belongs, is what stops the run.
    for (std::size_t count : {5, 3}) {
        const auto r = run_gleamix(std::vector<std::string>(args.begin(), args.begin() + count));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "'" + args[0] + "' is a file, not a setting: to flare several pictures use -o DIR\n");
        // All five files are checked even when only three were passed.
        for (const std::string& name : args) EXPECT_EQ(read_file(name), gleamix::encode_tga(sky())) << name;
    }
}

TEST(Executable, AnOutputExtensionOfNoFormatGetsTgaWithAWord) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky()));
    const auto plain = run_gleamix({dir.file("in.tga"), dir.file("out.tga")});
    ASSERT_EQ(plain.status, 0);
    // One past the second newline, which is where the two settings lines end.
    const std::size_t settings_end = plain.out.find('\n', plain.out.find('\n') + 1) + 1;
    const std::string word = "writing TGA: .JGP names no format gleamix knows\n";
    const auto typo = run_gleamix({dir.file("in.tga"), dir.file("out.JGP")});
    EXPECT_EQ(typo.status, 0);
    EXPECT_EQ(typo.err, "");
    // The report names the input but not the output, so the two runs differ only by the added
    // line, which comes between the settings and the picture's own lines.
    EXPECT_EQ(typo.out, plain.out.substr(0, settings_end) + word + plain.out.substr(settings_end));
    EXPECT_EQ(read_file(dir.file("out.JGP")), read_file(dir.file("out.tga")));
    const auto quiet = run_gleamix({"-q", dir.file("in.tga"), dir.file("out.JGP")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    // With -q the report is dropped, but the word about the format still comes, on standard error.
    EXPECT_EQ(quiet.err, word);
    // Asked for by name: nothing to say.
    const auto named = run_gleamix({"-f", "tga", dir.file("in.tga"), dir.file("out.JGP")});
    EXPECT_EQ(named.out, plain.out);
}

TEST(OutputNames, WhichExtensionsNameNoFormat) {
    const std::pair<const char*, const char*> cases[] = {
        {"out.jgp", ".jgp"}, {"d/out.JGP", ".JGP"}, {"out.tar.gz", ".gz"}, {"frame.0001", ".0001"},
        {"out.tga", ""},     {"out.TGA", ""},       {"out.png", ""},       {"out.Jpeg", ""},
        {"out.pam", ""},     {"out", ""},           {"d.d/out", ""},       {".hidden", ""},
        {"d/.hidden", ""},   {"out.", ""},          {"-", ""},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(gleamix::unknown_extension(name), extension) << name;
}

// Input and output are one path, so the picture must be read in full before the file is opened for
// writing. Only the threshold is given, and the other four expected values are the defaults.
TEST(Executable, OutputOverItsOwnInput) {
    TempDir dir;
    const std::string path = dir.file("same.tga");
    write_file(path, gleamix::encode_tga(sky()));
    EXPECT_EQ(run_gleamix({"0.002", path, path}).status, 0);
    EXPECT_EQ(read_file(path), expected_output(sky(), 0.002, 20, 0.5, 6, 15));
}

}  // namespace
