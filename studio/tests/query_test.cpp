/*
 * Checks how settings pass between text and the Settings struct, and how text becomes a JSON
 * string. Request parameters go through read_settings, which either fills a Settings or throws a
 * RequestError whose status and exact wording are compared. In the other direction,
 * positional_arguments writes a Settings as text, which the tests split at spaces and hand to
 * parse_command_line for comparison with the original. The tests share no state and can run in any
 * order.
 */
#include "query.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "app/command_line.h"
#include "json.h"

namespace gleamix::studio {
namespace {

TEST(ReadSettings, MissingSettingsTakeTheirDefaults) {
    const Settings s = read_settings({{"length", "35.5"}, {"spikes", "4"}}, {});
    EXPECT_EQ(s.threshold, 0.001);
    EXPECT_EQ(s.length, 35.5);
    EXPECT_EQ(s.intensity, 0.5);
    EXPECT_EQ(s.spikes, 4);
    EXPECT_EQ(s.angle, 15);
    // Both limits are inclusive: 1 is the top of the threshold range and 2147483647 the largest
    // spikes. Intensity has no range beyond being finite, so -3 passes.
    const Settings bounds = read_settings({{"threshold", "1"}, {"spikes", "2147483647"}, {"intensity", "-3"}}, {});
    EXPECT_EQ(bounds.threshold, 1);
    EXPECT_EQ(bounds.spikes, 2147483647);
    EXPECT_EQ(bounds.intensity, -3);
    // Whole means whole in value, not in spelling: "6.0" reads as 6, while "2.5" is refused in the
    // next test.
    EXPECT_EQ(read_settings({{"spikes", "6.0"}}, {}).spikes, 6);
}

TEST(ReadSettings, BadValuesAreRefusedNamingTheSettingAndItsRange) {
    struct Case {
        Params params;
        std::string message;
    };
    // The messages are compared word for word, so rewording one in read_settings means changing it
    // here too. An empty value is refused rather than defaulted, 1e400 is too large for a double,
    // and depth is case-sensitive. A long value is quoted only up to its first 40 characters, then
    // "...", so 100 nines come back as 40.
    const Case cases[] = {
        {{{"threshold", "abc"}}, "threshold must be a number from 0 to 1, not \"abc\".\n"},
        {{{"threshold", "1.5"}}, "threshold must be a number from 0 to 1, not \"1.5\".\n"},
        {{{"threshold", "-0.1"}}, "threshold must be a number from 0 to 1, not \"-0.1\".\n"},
        {{{"threshold", ""}}, "threshold must be a number from 0 to 1, not \"\".\n"},
        {{{"length", "nan"}}, "length must be a finite number, not \"nan\".\n"},
        {{{"length", "1e400"}}, "length must be a finite number, not \"1e400\".\n"},
        {{{"intensity", "-inf"}}, "intensity must be a finite number, not \"-inf\".\n"},
        {{{"angle", "15deg"}}, "angle must be a finite number, not \"15deg\".\n"},
        {{{"spikes", "2.5"}}, "spikes must be a whole number from 0 to 2147483647, not \"2.5\".\n"},
        {{{"spikes", "-1"}}, "spikes must be a whole number from 0 to 2147483647, not \"-1\".\n"},
        {{{"spikes", "2147483648"}}, "spikes must be a whole number from 0 to 2147483647, not \"2147483648\".\n"},
        {{{"spikes", std::string(100, '9')}},
         "spikes must be a whole number from 0 to 2147483647, not \"" + std::string(40, '9') + "...\".\n"},
        {{{"lenght", "3"}},
         "Unknown parameter \"lenght\"; the parameters are threshold, length, intensity, spikes, angle, depth, relative, stars, max_stars, picture.\n"},
        {{{"length", "3"}, {"length", "4"}}, "length is given more than once.\n"},
        {{{"depth", "32"}}, "depth must be input, 8, 16 or float, not \"32\".\n"},
        {{{"depth", "FLOAT"}}, "depth must be input, 8, 16 or float, not \"FLOAT\".\n"},
        {{{"relative", "2"}}, "relative must be 0 or 1, not \"2\".\n"},
        {{{"relative", "yes"}}, "relative must be 0 or 1, not \"yes\".\n"},
    };
    for (const Case& c : cases) {
        try {
            // The second argument names parameters to let through besides the settings, which is
            // why picture ends the list in the "lenght" message.
            read_settings(c.params, {"picture"});
            // Reached only when nothing was thrown. Unlike FAIL, ADD_FAILURE doesn't leave the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.params.begin()->first << "=" << c.params.begin()->second;
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The command line the page shows must render exactly what the page shows:
// each setting must read back, through the command line's own reader, as the
// very same double.
TEST(PositionalArguments, ReadBackByTheCommandLineBitForBit) {
    // Values that break easily in text: 1.0 / 3 needs 17 significant digits, 5e-324 is the
    // smallest positive double, and -0.0 must keep its sign.
    const double reals[] = {0.1, 1.0 / 3, 1e-7, 123456789.123456789, 1e300, -0.0, 5e-324, 0.001, 20, -2.5e-5};
    for (double v : reals) {
        Settings s;
        s.length = v;
        s.intensity = -v;
        s.angle = v * 7;
        // Folds each value into the 0 to 1 that threshold allows: 20 becomes 1 / 20 = 0.05, and
        // 1e300 becomes 1e-300.
        s.threshold = std::fabs(v) <= 1 ? std::fabs(v) : 1 / std::fabs(v);
        s.spikes = 2147483647;
        const std::string text = positional_arguments(s);
        std::vector<std::string> args;
        // Splits at every single space, so a doubled space would yield an empty argument and fail
        // the count below. The last piece sets end to text.size(), and start then passes it and
        // ends the loop.
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            args.push_back(text.substr(start, end - start));
        }
        // Five, because depth and relative keep their defaults here and add no options.
        ASSERT_EQ(args.size(), 5u) << text;
        args.push_back("in.tga");
        args.push_back("out.tga");
        const Settings back = parse_command_line(args).settings;
        // Comparing bits tells -0.0 from 0.0, which == on doubles would call equal.
        auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
        EXPECT_EQ(bits(back.threshold), bits(s.threshold)) << text;
        EXPECT_EQ(bits(back.length), bits(s.length)) << text;
        EXPECT_EQ(bits(back.intensity), bits(s.intensity)) << text;
        EXPECT_EQ(back.spikes, s.spikes) << text;
        EXPECT_EQ(bits(back.angle), bits(s.angle)) << text;
    }
}

// The page's command line names a depth or relative only where it is not the
// default, and then as the command line takes it back.
TEST(PositionalArguments, DepthAndRelativeOnlyWhereTheyApply) {
    struct Case {
        gleamix::RunDepth depth;
        bool relative;
        // Starts at the default angle, 15, the last positional value, so a match also shows that
        // no other option stands between it and the expected ones.
        std::string tail;
    };
    using gleamix::RunDepth;
    const Case cases[] = {
        {RunDepth::input, false, " 15"},
        {RunDepth::u16, false, " 15 --depth=16"},
        {RunDepth::f32, true, " 15 --depth=float --relative"},
        {RunDepth::input, true, " 15 --relative"},
        {RunDepth::u8, false, " 15 --depth=8"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.depth = c.depth;
        s.relative = c.relative;
        const std::string text = positional_arguments(s);
        EXPECT_TRUE(text.ends_with(c.tail)) << text;
        std::vector<std::string> args;
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            args.push_back(text.substr(start, end - start));
        }
        // The file names come after the options, so this also needs the parser to accept options
        // ahead of positional arguments.
        args.push_back("in.tga");
        args.push_back("out.tga");
        const Settings back = parse_command_line(args).settings;
        EXPECT_EQ(back.depth, c.depth) << text;
        EXPECT_EQ(back.relative, c.relative) << text;
    }
    Params given{{"depth", "float"}, {"relative", "1"}};
    const Settings read = read_settings(given, {});
    EXPECT_EQ(read.depth, RunDepth::f32);
    EXPECT_TRUE(read.relative);
}

TEST(JsonString, EscapesAndKeepsOnlyWellFormedUtf8) {
    struct Case {
        std::string text, json;
    };
    const Case cases[] = {
        {"deep_field.tga", "\"deep_field.tga\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("tab\there\nnul\0x\x7f", 15), "\"tab\\u0009here\\u000anul\\u0000x\\u007f\""},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {"\xff.png", "\"\\ufffd.png\""},
        {"cut\xc3", "\"cut\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                      // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},            // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xe6\x97", "\"\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace gleamix::studio
