/*
 * Checks how a list of arguments becomes settings and two file names, and how text becomes a
 * number. Most tests hand their arguments to parse_command_line when the parsed fields matter, or
 * to failure_of, which gives the error text, empty when the parse succeeds. The number tests call
 * the two readers directly: read_real takes the number a text begins with, read_exact_number wants
 * the whole text to be one. The tests share no state, and the one that needs files makes its own
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include "app/command_line.h"
#include "base/read_number.h"
#include "cli_support.h"
#include "gleamix/error.h"

namespace {

using gleamix::CommandLine;
using gleamix::parse_command_line;
using testing_support::failure_of;

TEST(CommandLine, UsageTextIsFourteenLinesWithTheFixedWording) {
    const std::string& u = gleamix::usage_text();
    // With position 0 rfind can match only at the start, so this tests a prefix; the rest of the
    // first line is left open.
    EXPECT_EQ(u.rfind("gleamix: add diffraction effects v0.1a", 0), 0u);
    // One newline ends the first line and 13 end the lines compared below, so the last line must
    // end in one too.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 14);
    const std::string after_first = u.substr(u.find('\n') + 1);
    EXPECT_EQ(after_first,
              "Usage: gleamix [ <lt> <ls> <is> <sp> <sa> ] <infile> <outfile>\n"
              "\n"
              "\t  <Lum_Thr>   intensity threshold [0..1]    default 0.001\n"
              "\t  <Len_Scale> spike length [pixels]         default 20\n"
              "\t  <I_Scale>   flare intensity ratio [0..1]  default 0.5\n"
              "\t  <Spke_Pnts> number of spike points [1...] default 6\n"
              "\t  <Spke_Angl> initial spike angle, degrees  default 15\n"
              "\n"
              "  Reads TGA, PNG, JPEG, TIFF, WebP, PNM, PFM, FITS; the output's name picks its format.\n"
              "  ----------------------------------------------------------\n"
              "  Example:  gleamix rough.tga shiny.tga\n"
              "    or,     gleamix 0.002 40 0.8 in.tga out.tga\n"
              "    or,     gleamix 0.001 30 0.2 4 30 in.tga out.tga\n");
}

TEST(CommandLine, WrongArgumentCountsGiveTheUsageText) {
    // Two names and up to five settings make 2 to 7 arguments acceptable. Both neighbours of that
    // range, 1 and 8, are tried along with counts further out.
    for (std::size_t n : {0u, 1u, 8u, 9u, 12u}) {
        std::vector<std::string> args(n, "x");
        EXPECT_EQ(failure_of(args), gleamix::usage_text()) << n << " arguments";
    }
}

struct Case {
    std::vector<std::string> args;
    double lum_thr, len_scale, i_scale;
    std::int32_t spike_points;
    double spike_angle;
};

TEST(CommandLine, SettingsAreTakenByPositionWithDefaultsAndLeadingNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    // A setting without a leading number keeps its default, and an exponent without digits is
    // dropped: "1e" reads as 1, "2e+" as 2. "0x10" stops at the x and gives 0. "4.5" as a spike
    // count gives 4. Exponents beyond the doubles are taken as 0 or an infinity, not as errors.
    const Case cases[] = {
        {{"in", "out"}, 0.001, 20, 0.5, 6, 15},
        {{"0.5", "in", "out"}, 0.5, 20, 0.5, 6, 15},
        {{"0", "1", "in", "out"}, 0, 1, 0.5, 6, 15},
        {{"1", "-3", "2", "in", "out"}, 1, -3, 2, 6, 15},
        {{".5", "40", "0.8", "4", "in", "out"}, 0.5, 40, 0.8, 4, 15},
        {{"0.001", "30", "0.2", "4", "30", "in", "out"}, 0.001, 30, 0.2, 4, 30},
        // Leading numbers, white space, and what is not a number at all.
        {{"abc", "1.5x", " \t2e1", "4.5", "-90", "in", "out"}, 0.001, 1.5, 20, 4, -90},
        {{"", "", "", "", "", "in", "out"}, 0.001, 20, 0.5, 6, 15},
        {{"1e", "2e+", "3E-", "+7", "1e2x", "in", "out"}, 1, 2, 3, 7, 100},
        {{"0x10", "0x10", "inf", "nan", "nan", "in", "out"}, 0, 0, 0.5, 6, 15},
        {{"1e-999", "1e999", "-1e999", "0", "1e300", "in", "out"}, 0, inf, -inf, 0, 1e300},
        {{"0", "-.5e1", "+.25", "-0", "5.", "in", "out"}, 0, -5, 0.25, 0, 5},
        {{"0", ".", "-", "e5", "+", "in", "out"}, 0, 20, 0.5, 6, 15},
        {{"0", "1", "1", "2147483647", "1", "in", "out"}, 0, 1, 1, 2147483647, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CommandLine got = parse_command_line(c.args);
        EXPECT_EQ(got.settings.threshold, c.lum_thr);
        EXPECT_EQ(got.settings.length, c.len_scale);
        EXPECT_EQ(got.settings.intensity, c.i_scale);
        EXPECT_EQ(got.settings.spikes, c.spike_points);
        EXPECT_EQ(got.settings.angle, c.spike_angle);
        EXPECT_EQ(got.infile, c.args[c.args.size() - 2]);
        EXPECT_EQ(got.outfile, c.args.back());
    }
}

TEST(CommandLine, NumbersAreCorrectlyRounded) {
    double v = 0;
    ASSERT_TRUE(gleamix::read_real("0.1", v));
    EXPECT_EQ(v, 0.1);
    // Just under the smallest normal double, about 2.2250738585072014e-308, so the result is
    // subnormal and has to be rounded at its reduced precision.
    ASSERT_TRUE(gleamix::read_real("2.2250738585072011e-308", v));
    EXPECT_EQ(v, 2.2250738585072011e-308);
    ASSERT_TRUE(gleamix::read_real("  -123456789012345678901234567890", v));
    EXPECT_EQ(v, -123456789012345678901234567890.0);
    // A refused text leaves the caller's variable as it was, so a default put there beforehand
    // survives.
    v = 7;
    EXPECT_FALSE(gleamix::read_real("  x1", v));
    EXPECT_EQ(v, 7);
}

// The one grammar of the named options and the studio's queries: the whole
// text a number, with no white space, words or hexadecimal forms.
TEST(NumberGrammar, AWholeTextIsANumberOrNot) {
    // `whole` goes by the form, not the value: "5." and "1E3" are integers in value but are
    // refused when a whole number is asked for. Every row with `whole` true has `real` true as
    // well.
    struct Case {
        const char* text;
        bool real, whole;  // taken as a real, as a whole number
        double value;
    };
    const Case cases[] = {
        {"0.002", true, false, 0.002}, {"-5", true, true, -5},     {"1e-4", true, false, 1e-4},
        {"+3", true, true, 3},         {".5", true, false, 0.5},   {"5.", true, false, 5},
        {"1E3", true, false, 1000},    {"-0.25", true, false, -0.25}, {"6", true, true, 6},
        {"", false, false, 0},         {"abc", false, false, 0},   {"1x", false, false, 0},
        {" 1", false, false, 0},       {"1 ", false, false, 0},    {"inf", false, false, 0},
        {"-inf", false, false, 0},     {"nan", false, false, 0},   {"NaN", false, false, 0},
        {"infinity", false, false, 0}, {"0x10", false, false, 0},  {"1e", false, false, 0},
        {"-", false, false, 0},        {"+", false, false, 0},     {"+-1", false, false, 0},
        {"1,5", false, false, 0},      {"--1", false, false, 0},   {"1e5e5", false, false, 0},
    };
    for (const Case& c : cases) {
        for (const bool whole : {false, true}) {
            // 12345 is no row's value, so a reader that reports success without storing the number
            // is caught.
            double v = 12345;
            EXPECT_EQ(gleamix::read_exact_number(c.text, whole, v), whole ? c.whole : c.real) << '"' << c.text << '"';
            if (whole ? c.whole : c.real) {
                EXPECT_EQ(v, c.value) << c.text;
            }
        }
    }
    double v = 0;
    // The length of 2 makes the NUL part of the text. A reader that stopped at it would see just
    // "1" and accept.
    EXPECT_FALSE(gleamix::read_exact_number(std::string("1\0", 2), false, v));
}

TEST(NumberGrammar, BeyondTheDoublesReadsAsStrtodWould) {
    double v = 0;
    ASSERT_TRUE(gleamix::read_exact_number("1e400", false, v));
    EXPECT_EQ(v, HUGE_VAL);
    ASSERT_TRUE(gleamix::read_exact_number("-1e400", false, v));
    EXPECT_EQ(v, -HUGE_VAL);
    ASSERT_TRUE(gleamix::read_exact_number("1e-400", false, v));
    EXPECT_EQ(v, 0.0);
    // The smallest positive double is about 4.94e-324. 4e-324 lies nearer to it than to 0 and
    // rounds up, while 1e-400 above rounds down to 0; both count as read.
    ASSERT_TRUE(gleamix::read_exact_number("4e-324", false, v));
    EXPECT_EQ(v, std::numeric_limits<double>::denorm_min());
}

TEST(CommandLine, ThresholdIsCheckedAtOnceBeforeAnythingElse) {
    const std::string message = "Threshold out of bounds (0..1).\n";
    const std::vector<std::vector<std::string>> bad = {
        {"-0.0001", "in", "out"},
        {"1.0001", "in", "out"},
        {"1e999", "in", "out"},
        {"-1e999", "x", "y", "z", "in", "out"},
        // Later malformed settings, even an out-of-range spike count, come after.
        {"2", "x", "y", "-5", "z", "in", "out"},
    };
    for (const auto& args : bad) EXPECT_EQ(failure_of(args), message) << ::testing::PrintToString(args);
    // Both ends of the range are allowed. The last of these lines also shows that length,
    // intensity and angle take -1 and that the spike count takes 0.
    EXPECT_EQ(failure_of({"0", "in", "out"}), "");
    EXPECT_EQ(failure_of({"1", "in", "out"}), "");
    EXPECT_EQ(failure_of({"1.0", "-1", "-1", "0", "-1", "in", "out"}), "");
}

TEST(CommandLine, SpikeCountOutsideItsRangeIsRefused) {
    const std::string message = "Spike points out of bounds (0..2147483647).\n";
    // "2147483648" is one above the largest std::int32_t; "-2147483648" fits the type but not the
    // range. The row of nines is beyond 64 bits, so a check made after narrowing could miss it. "
    // -7x" is judged by its leading -7.
    for (const char* points : {"-1", "-2147483648", "2147483648", "99999999999999999999999", " -7x"}) {
        EXPECT_EQ(failure_of({"0.1", "20", "0.5", points, "in", "out"}), message) << points;
    }
    // Not a number: the default stays.
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"0.1", "20", "0.5", "many", "in", "out"}).settings.spikes, 6);
}

TEST(CommandLine, FileNamesOfAnyLengthAndLeadingMinusAreNames) {
    // Longer than the 4096 bytes Linux allows a path, yet the parser has to pass it on whole.
    const std::string longname(5000, 'n');
    struct Names {
        std::vector<std::string> args;
        std::string in, out;
    };
    const Names cases[] = {
        {{"-", longname}, "-", longname},
        {{"-5.tga", "-.tga"}, "-5.tga", "-.tga"},
        // After "--" even what looks like an option is a name.
        {{"--", "-in.tga", "--out.tga"}, "-in.tga", "--out.tga"},
        {{"0.5", "--", "-in.tga", "-o"}, "-in.tga", "-o"},
    };
    for (const Names& n : cases) {
        const CommandLine c = parse_command_line(n.args);
        EXPECT_EQ(c.infile, n.in) << ::testing::PrintToString(n.args);
        EXPECT_EQ(c.outfile, n.out) << ::testing::PrintToString(n.args);
    }
}

TEST(CommandLine, APositionalSettingThatNamesAFileIsRefused) {
    testing_support::TempDir dir;
    // The link made after these files points nowhere, yet a setting that names it is refused too,
    // so the check has to look at the link itself and not follow it.
    for (const char* name : {"IMG_0001.JPG", "0.5", "1.5x"}) testing_support::write_file(dir.file(name), {1});
    ::symlink("nowhere", dir.file("dangling").c_str());
    const auto refusal = [](const std::string& arg) {
        return "'" + arg + "' is a file, not a setting: to flare several pictures use -o DIR\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{dir.file("IMG_0001.JPG"), "in", "out"}, refusal(dir.file("IMG_0001.JPG"))},
        {{"0.1", "20", dir.file("1.5x"), "in", "out"}, refusal(dir.file("1.5x"))},
        {{"0.1", dir.file("dangling"), "in", "out"}, refusal(dir.file("dangling"))},
        // The threshold, checked at once, comes first; a refused file stops
        // the parse before a later out-of-range spike count.
        {{"7", dir.file("IMG_0001.JPG"), "in", "out"}, "Threshold out of bounds (0..1).\n"},
        {{"0.1", dir.file("IMG_0001.JPG"), "0.5", "-4", "in", "out"}, refusal(dir.file("IMG_0001.JPG"))},
        // A number as a whole is a number though a file has its name, and a
        // directory or a missing name is no number, as it always was.
        {{"0.5", "in", "out"}, ""},
        {{dir.path, dir.path + "/", ".", "..", "/", "in", "out"}, ""},
        {{dir.file("missing.JPG"), "in", "out"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.args), c.error) << ::testing::PrintToString(c.args);
}

}  // namespace
