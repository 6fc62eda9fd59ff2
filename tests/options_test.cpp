// Named settings and options: what they mean, what is refused, and that a
// named command line does exactly what the positional one does.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_line.h"
#include "app/help.h"
#include "app/options.h"
#include "cli_support.h"

namespace {

using namespace testing_support;
using gleamix::CommandLine;
using gleamix::parse_command_line;

// Replaces "IN" and "OUT" by the paths.
std::vector<std::string> with_files(std::vector<std::string> args, const std::string& in, const std::string& out) {
    // An argument is replaced only when it equals the placeholder in full. The list is taken by
    // value, so the table rows keep "IN" and "OUT" for the failure messages.
    for (std::string& a : args) {
        if (a == "IN") a = in;
        if (a == "OUT") a = out;
    }
    return args;
}

TEST(Options, NamedCommandLinesGiveThePositionalReportAndBytes) {
    struct Case {
        std::vector<std::string> named, positional;
    };
    // By position the order is threshold, length, intensity, spikes, angle, and a later setting
    // can be reached only by writing out those before it. The positional rows therefore spell out
    // defaults: -l 12.5 alone corresponds to 0.001 12.5, and -a 1e2 with a threshold of 0.01 to
    // 0.01 20 0.5 6 100.
    const Case cases[] = {
        {{"-t", "0.01", "IN", "OUT"}, {"0.01", "IN", "OUT"}},
        {{"--threshold=0.01", "--length", "35", "IN", "OUT"}, {"0.01", "35", "IN", "OUT"}},
        {{"-l", "12.5", "IN", "OUT"}, {"0.001", "12.5", "IN", "OUT"}},
        {{"-t", "0.01", "-i", "-0.5", "IN", "OUT"}, {"0.01", "20", "-0.5", "IN", "OUT"}},
        {{"--intensity=2", "--spikes=4", "--angle=-30", "-t", "0.02", "IN", "OUT"},
         {"0.02", "20", "2", "4", "-30", "IN", "OUT"}},
        // Options after the names, and mixed with positional settings.
        {{"IN", "OUT", "-n", "5", "-a", "0"}, {"0.001", "20", "0.5", "5", "0", "IN", "OUT"}},
        {{"0.01", "40", "-n", "3", "IN", "OUT"}, {"0.01", "40", "0.5", "3", "15", "IN", "OUT"}},
        {{"-a", "1e2", "0.01", "IN", "--", "OUT"}, {"0.01", "20", "0.5", "6", "100", "IN", "OUT"}},
        // The last of a setting given twice by name counts.
        {{"-n", "3", "--spikes", "8", "-t", "0.01", "IN", "OUT"}, {"0.01", "20", "0.5", "8", "IN", "OUT"}},
        {{"-t", "0.01", "-n", "0", "IN", "OUT"}, {"0.01", "20", "0.5", "0", "IN", "OUT"}},
        {{"-t", "1", "-l", "-7", "IN", "OUT"}, {"1", "-7", "IN", "OUT"}},
        {{"-f", "tga", "-t", "0.01", "IN", "OUT"}, {"0.01", "IN", "OUT"}},
    };
    TempDir dir;
    const std::string in = dir.file("in.tga");
    write_file(in, gleamix::encode_tga(sky(70, 50)));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.named));
        const auto named = run_in_process(with_files(c.named, in, dir.file("named.tga")));
        const auto positional = run_in_process(with_files(c.positional, in, dir.file("positional.tga")));
        // The positional run has to succeed before anything is compared. If both runs failed, two
        // empty reports could agree and the row would prove nothing.
        ASSERT_EQ(positional.error, "");
        EXPECT_EQ(named.error, "");
        EXPECT_EQ(named.report, positional.report);
        // Both runs read the same input and write under different names, so the comparison cannot
        // meet one file twice.
        EXPECT_EQ(read_file(dir.file("named.tga")), read_file(dir.file("positional.tga")));
    }
}

TEST(Options, WhichArgumentsAreOptions) {
    struct Case {
        std::vector<std::string> args;
        double threshold, length, intensity;
        std::string in, out;
    };
    // After the first "--" a second one is ordinary text: in the row with 0.1 it stands in the
    // place of the length, is not a number, and leaves the default of 20. In the last row -i takes
    // "--" as its value, so it does not end the options there. Numbers given by position may be
    // negative, and so may a length given by name.
    const Case cases[] = {
        // Negative numbers stay positional numbers; "-" alone is a name.
        {{"-0", "-.5", "-3", "-", "b"}, -0.0, -0.5, -3, "-", "b"},
        {{"0.5", "-5e1", "a", "-"}, 0.5, -50, 0.5, "a", "-"},
        // Not a number at all: the default, as always.
        {{"x", "-.", "a", "b"}, 0.001, 20, 0.5, "a", "b"},
        {{"a", "-l", "-9", "b"}, 0.001, -9, 0.5, "a", "b"},
        {{"--length=-9", "--", "-a", "--b"}, 0.001, -9, 0.5, "-a", "--b"},
        {{"--", "0.1", "--", "a", "b"}, 0.1, 20, 0.5, "a", "b"},
        {{"-i", "--", "a", "b"}, 0.001, 20, 0.5, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // An empty input name marks the row that has to be refused. Its numbers are not looked at,
        // and the loop moves on before the parse below, which would throw.
        if (c.in.empty()) {
            EXPECT_EQ(failure_of(c.args), "Option -i: '--' is not a finite number.\n");
            continue;
        }
        const CommandLine got = parse_command_line(c.args);
        EXPECT_EQ(got.settings.threshold, c.threshold);
        EXPECT_EQ(got.settings.length, c.length);
        EXPECT_EQ(got.settings.intensity, c.intensity);
        EXPECT_EQ(got.infile, c.in);
        EXPECT_EQ(got.outfile, c.out);
    }
}

TEST(Options, OutputFormatQualityAndDirectory) {
    // Parsing does not touch the files, so "a" and "b" need not exist, and "b" needs no extension
    // that fits the format.
    const CommandLine c = parse_command_line(std::vector<std::string>{"-f", "png", "--quality=7", "-q", "a", "b"});
    EXPECT_EQ(c.format, gleamix::FileFormat::png);
    EXPECT_EQ(c.write.quality, 7);
    EXPECT_TRUE(c.quiet);
    EXPECT_FALSE(c.output_dir);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--format=jpg", "a", "b"}).format, gleamix::FileFormat::jpeg);
    EXPECT_FALSE(parse_command_line(std::vector<std::string>{"a", "b"}).format);

    // In the output-directory mode every name and number is an input.
    const CommandLine d = parse_command_line(std::vector<std::string>{"x.tga", "-o", "out", "0.5", "-t", "0.1", "y"});
    EXPECT_EQ(d.output_dir, "out");
    // With -o the number 0.5 between the names is kept as an input, in the order given, and does
    // not become the threshold. In this mode a setting can only be given by name.
    EXPECT_EQ(d.inputs, (std::vector<std::string>{"x.tga", "0.5", "y"}));
    EXPECT_EQ(d.settings.threshold, 0.1);
    // A single name is enough here because the directory takes the place of the output name.
    // Without -o, one name alone gets the usage text.
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"-o", "d", "only"}).inputs.size(), 1u);
}

TEST(Options, HelpAndVersionEndTheParseWhereTheyStand) {
    // The row with eight names has too many for a run, yet -h still wins, so the names are counted
    // only after the options have been read. In the last row --bogus comes behind --help and is
    // never reached.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"a", "b", "c", "d", "e", "f", "g", "h", "-h"}, {"-q", "--help", "--bogus"}}) {
        EXPECT_EQ(parse_command_line(args).action, CommandLine::Action::help) << ::testing::PrintToString(args);
    }
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--version", "x"}).action, CommandLine::Action::version);
    // Earlier mistakes are still mistakes; a value is never an option.
    EXPECT_EQ(failure_of({"--bogus", "--help"}), "Unknown option --bogus; try 'gleamix --help'.\n");
    // An option that needs a value takes the next argument whatever it looks like, so --help is
    // refused as a threshold and does not ask for help.
    EXPECT_EQ(failure_of({"-t", "--help"}), "Option -t: '--help' is not a number from 0 to 1.\n");
}

TEST(Options, MalformedOptionsAreRefusedWithTheirOwnMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // These endings follow the quoted value. The rows put the option in front exactly as it was
    // typed, -t or --threshold, so the message has to repeat the user's spelling and not a
    // canonical name.
    const std::string threshold = " is not a number from 0 to 1.\n";
    const std::string finite = " is not a finite number.\n";
    const std::string spikes = " is not a whole number from 0 to 2147483647.\n";
    // A value given by name has to be a plain number from its first character to its last. The
    // leading blank, 0x1, inf and nan are all forms that strtod accepts, and they are refused
    // here. 1e999 is well formed but overflows a double, and 2147483648 is one above the largest
    // int. By position, text that is not a number gives the default instead. The last row gives
    // the threshold twice as well, but the usage text for too many arguments takes precedence.
    const Case cases[] = {
        {{"-t", "1.5", "a", "b"}, "Option -t: '1.5'" + threshold},
        {{"--threshold", "-0.001", "a", "b"}, "Option --threshold: '-0.001'" + threshold},
        {{"--threshold=", "a", "b"}, "Option --threshold: ''" + threshold},
        {{"-t", " 0.5", "a", "b"}, "Option -t: ' 0.5'" + threshold},
        {{"-t", "0.5x", "a", "b"}, "Option -t: '0.5x'" + threshold},
        {{"-t", "1,5", "a", "b"}, "Option -t: '1,5'" + threshold},
        {{"-t", "0x1", "a", "b"}, "Option -t: '0x1'" + threshold},
        {{"-l", "1e999", "a", "b"}, "Option -l: '1e999'" + finite},
        {{"--length=-1e400", "a", "b"}, "Option --length: '-1e400'" + finite},
        {{"-l", "inf", "a", "b"}, "Option -l: 'inf'" + finite},
        {{"-i", "nan", "a", "b"}, "Option -i: 'nan'" + finite},
        {{"-i", "1e", "a", "b"}, "Option -i: '1e'" + finite},
        {{"-a", "", "a", "b"}, "Option -a: ''" + finite},
        {{"-n", "4.5", "a", "b"}, "Option -n: '4.5'" + spikes},
        {{"-n", "4.0", "a", "b"}, "Option -n: '4.0'" + spikes},
        {{"-n", "1e3", "a", "b"}, "Option -n: '1e3'" + spikes},
        {{"-n", "-1", "a", "b"}, "Option -n: '-1'" + spikes},
        {{"--spikes=2147483648", "a", "b"}, "Option --spikes: '2147483648'" + spikes},
        {{"--spikes=99999999999999999999999", "a", "b"}, "Option --spikes: '99999999999999999999999'" + spikes},
        {{"--quality", "0", "a", "b"}, "Option --quality: '0' is not a whole number from 1 to 100.\n"},
        {{"--quality=101", "a", "b"}, "Option --quality: '101' is not a whole number from 1 to 100.\n"},
        {{"-f", "gif", "a", "b"}, "Option -f: 'gif' is not a format gleamix writes (" + gleamix::format_list() + ").\n"},
        {{"--format=PNG", "a", "b"}, "Option --format: 'PNG' is not a format gleamix writes (" +
                                         gleamix::format_list() + ").\n"},
        {{"-o", "", "a"}, "Option -o: the directory name is empty.\n"},
        {{"--depth", "32", "a", "b"}, "Option --depth: '32' is not input, 8, 16 or float.\n"},
        {{"--depth=Float", "a", "b"}, "Option --depth: 'Float' is not input, 8, 16 or float.\n"},
        {{"--depth=", "a", "b"}, "Option --depth: '' is not input, 8, 16 or float.\n"},
        {{"--relative=1", "a", "b"}, "Option --relative takes no value.\n"},
        // Given by name and by position.
        {{"-t", "0.1", "0.2", "a", "b"}, "The threshold setting is given both as -t and by position.\n"},
        {{"--angle=3", "1", "2", "3", "4", "5", "a", "b"}, "The angle setting is given both as --angle and by position.\n"},
        {{"-n", "3", "1", "2", "3", "4", "a", "b"}, "The spikes setting is given both as -n and by position.\n"},
        // Unknown, incomplete and overfull options.
        {{"-x", "a", "b"}, "Unknown option -x; try 'gleamix --help'.\n"},
        {{"--bogus=1", "a", "b"}, "Unknown option --bogus; try 'gleamix --help'.\n"},
        {{"--Threshold=1", "a", "b"}, "Unknown option --Threshold; try 'gleamix --help'.\n"},
        {{"-qt", "a", "b"}, "Unknown option -qt; try 'gleamix --help'.\n"},
        {{"-in.tga", "b"},
         "Unknown option -in.tga; try 'gleamix --help' (a file name that begins with '-' goes after '--').\n"},
        {{"a", "b", "-t"}, "Option -t needs a value; try 'gleamix --help'.\n"},
        {{"a", "b", "--output-dir"}, "Option --output-dir needs a value; try 'gleamix --help'.\n"},
        {{"--quiet=yes", "a", "b"}, "Option --quiet takes no value.\n"},
        {{"--version=2"}, "Option --version takes no value.\n"},
        {{"-o", "dir"}, "No input pictures for the output directory; try 'gleamix --help'.\n"},
        // Too few or too many names and numbers: the usage text, as always.
        {{"-q", "a"}, gleamix::usage_text()},
        {{"-t", "0.1", "1", "2", "3", "4", "5", "6", "a", "b"}, gleamix::usage_text()},
    };
    // The whole message is compared, including the newline at its end, so a change of wording in
    // the program has to be made in this table too.
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.args), c.message) << ::testing::PrintToString(c.args);
}

TEST(Options, DepthTakesItsWordsAndRelativeIsAFlag) {
    struct Case {
        std::vector<std::string> args;
        gleamix::RunDepth depth;
        bool relative;
    };
    using gleamix::RunDepth;
    // The depth is input when nothing is said, and the last --depth counts, even when it only
    // restores that default. The flag is found behind the file names as well as before them, and
    // it does not swallow the argument that follows it.
    const Case cases[] = {
        {{"a", "b"}, RunDepth::input, false},
        {{"--depth", "8", "a", "b"}, RunDepth::u8, false},
        {{"--depth=16", "a", "b", "--relative"}, RunDepth::u16, true},
        {{"--relative", "--depth", "float", "0.01", "a", "b"}, RunDepth::f32, true},
        {{"--depth=16", "--depth=input", "a", "b"}, RunDepth::input, false},
    };
    for (const Case& c : cases) {
        const gleamix::CommandLine parsed = parse_command_line(c.args);
        EXPECT_EQ(parsed.settings.depth, c.depth) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.settings.relative, c.relative) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.infile, "a");
    }
}

TEST(Options, AnOptionRefusedWritesNothingAndReportsNothing) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(70, 50)));
    // The three rows fail in different ways: a value out of range, a bad number that comes only
    // after both names, and a length given by name and by position. All have to be found before
    // the output is opened.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-t", "2", "IN", "OUT"}, {"IN", "OUT", "-n", "x"}, {"-l", "5", "0.1", "3", "IN", "OUT"}}) {
        const auto r = run_in_process(with_files(args, dir.file("in.tga"), dir.file("out.tga")));
        EXPECT_NE(r.error, "");
        EXPECT_EQ(r.report, "");
        // The rows share one output path, and nothing removes it between them. A file left by one
        // row would therefore fail the later ones as well.
        EXPECT_FALSE(file_exists(dir.file("out.tga")));
    }
}

TEST(Options, HelpNamesEveryOptionWithItsDefaultAndFitsATerminal) {
    const std::string help = gleamix::help_text();
    for (const gleamix::OptionInfo& o : gleamix::all_options()) {
        // The "=" is added for options that take a value. It makes the search find the entry
        // itself and not a longer name that begins the same way.
        const std::size_t at = help.find(std::string("--") + o.name + (o.value_name ? "=" : ""));
        ASSERT_NE(at, std::string::npos) << o.name;
        if (o.letter) {
            // The short form stands directly before the long one and fills four characters, as in
            // "-t, ". That is why the comparison starts at at - 4.
            EXPECT_EQ(help.compare(at - 4, 4, std::string("-") + o.letter + ", "), 0) << o.name;
        }
        // A flag has neither a range nor a printed default, and options such as --help have no
        // setting behind them. Both are held only to the name check above.
        if (o.setting && !o.setting->flag) {
            // An entry runs up to the next line that starts with two blanks and a hyphen. For the
            // last entry find returns npos, and substr then takes the rest of the text.
            const std::size_t next = help.find("\n  -", at);
            // The newline that was cut off is put back so that the default can be searched for
            // with its line end. Otherwise "default 2" would also be found in "default 20".
            const std::string entry = help.substr(at, next - at) + "\n";
            // setting_word gives a word for defaults that are shown as one and null for the rest.
            // The rest are printed with %.15g, which gives 0.001 without trailing zeros or
            // rounding noise.
            const char* word = gleamix::setting_word(*o.setting, o.setting->default_value);
            const std::string value = word ? word : gleamix::format_message("%.15g", o.setting->default_value);
            EXPECT_NE(entry.find("default " + value + "\n"), std::string::npos) << entry;
            EXPECT_NE(entry.find(gleamix::describe_range(*o.setting)), std::string::npos) << entry;
        }
    }
    std::size_t start = 0;
    while (start < help.size()) {
        // The loop relies on each line ending in a newline, the last one included, because the
        // next line is taken to start at end + 1. The limit of 79 leaves one column free on a
        // terminal of 80.
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        start = end + 1;
    }
}

// ---- The program ----------------------------------------------------------------

TEST(OptionsExecutable, HelpAndVersionOnStandardOutputWithStatusZero) {
    for (const char* option : {"--help", "-h"}) {
        // The text is expected on standard output with nothing on standard error, so that help can
        // be piped into a pager.
        const ExeResult r = run_gleamix({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, gleamix::help_text());
        EXPECT_EQ(r.err, "");
    }
    const ExeResult v = run_gleamix({"--version"});
    EXPECT_EQ(v.status, 0);
    // GLEAMIX_VERSION has to be a string literal, since it is joined to its neighbours before
    // compilation proper. The same macro reaches the test and the expected text, so no version
    // number is written here.
    EXPECT_EQ(v.out, "gleamix " GLEAMIX_VERSION "\n");
    EXPECT_EQ(v.err, "");
    // The usage text names the same version.
    EXPECT_EQ(gleamix::usage_text().rfind("gleamix: add diffraction effects v" GLEAMIX_VERSION ", ", 0), 0u);
}

TEST(OptionsExecutable, AnUnknownOptionEndsWithStatusOneAndNothingWritten) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(70, 50)));
    // The misspelt option comes with a value and two valid names. If it were skipped or taken for
    // a name, the program might still run with the wrong settings, so it has to stop instead.
    const ExeResult r = run_gleamix({"--treshold", "0.002", dir.file("in.tga"), dir.file("out.tga")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unknown option --treshold; try 'gleamix --help'.\n");
    EXPECT_FALSE(file_exists(dir.file("out.tga")));
}

// An output that cannot be written in its format costs no reading, no
// drawing and no report: the input here does not even exist.
TEST(OptionsExecutable, AnOutputNameOfAFormatNotWrittenIsRefusedFirst) {
    TempDir dir;
    const std::string out = dir.file("out.gif");
    // Two things are wrong at once, a missing input and a GIF output. The message about the output
    // shows which check comes first.
    const ExeResult r = run_gleamix({"-t", "0.01", dir.file("missing.tga"), out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unsupported output file " + out + ": GIF files are not written.\n");
    EXPECT_FALSE(file_exists(out));
}

TEST(OptionsExecutable, QuietPrintsNoReportButStillItsErrors) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(70, 50)));
    const ExeResult loud = run_gleamix({"0.01", dir.file("in.tga"), dir.file("loud.tga")});
    const ExeResult quiet = run_gleamix({"-q", "0.01", dir.file("in.tga"), dir.file("quiet.tga")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    // Quiet changes what is printed and nothing else: the picture is the same to the byte as the
    // one from the run with a report.
    EXPECT_EQ(read_file(dir.file("quiet.tga")), read_file(dir.file("loud.tga")));
    const ExeResult failed = run_gleamix({"--quiet", dir.file("missing.tga"), dir.file("x.tga")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // Even under --quiet the reason for a failure goes to standard error, and the status is 1, so
    // a script can notice it and say why.
    EXPECT_EQ(failed.err, "Trouble opening TGA file " + dir.file("missing.tga") + "\nNo such file or directory\n");
}

TEST(OptionsExecutable, FormatAndQualityWhateverTheName) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(70, 50)));
    ASSERT_EQ(run_gleamix({"0.01", dir.file("in.tga"), dir.file("plain.tga")}).status, 0);
    // One run into a TGA yields the finished picture, and each row then has to equal that picture
    // encoded directly. This depends on the rows using the same threshold of 0.01 and the same
    // input.
    const PlanarImage flared = gleamix::decode_image(read_file(dir.file("plain.tga")), "plain.tga");
    struct Case {
        std::vector<std::string> options;
        std::string name;
        gleamix::FileFormat format;
        int quality;
    };
    // The format given with -f overrules the extension. 95 is the quality when none is given. The
    // TGA and TIFF rows pass --quality=3 but expect the bytes made with 95, so the option has to
    // be accepted there without any effect. Some formats go by two names, such as jpg and jpeg or
    // tif and tiff.
    const Case cases[] = {
        {{"-f", "png"}, "out.tga", gleamix::FileFormat::png, 95},
        {{"--format=jpeg"}, "out", gleamix::FileFormat::jpeg, 95},
        {{"-f", "jpg", "--quality", "40"}, "out.png", gleamix::FileFormat::jpeg, 40},
        {{"--quality=40"}, "out.jpeg", gleamix::FileFormat::jpeg, 40},
        {{"-f", "tga", "--quality=3"}, "out.jpg", gleamix::FileFormat::tga, 95},
        {{"-f", "tiff", "--quality=3"}, "out.png", gleamix::FileFormat::tiff, 95},
        {{"--format=tif"}, "out", gleamix::FileFormat::tiff, 95},
        {{"-f", "webp"}, "out.tga", gleamix::FileFormat::webp, 95},
        {{"--quality", "30"}, "out.webp", gleamix::FileFormat::webp, 30},
        {{"-f", "pnm"}, "out.jpg", gleamix::FileFormat::pnm, 95},
        {{"-f", "ppm"}, "out", gleamix::FileFormat::pnm, 95},
        {{"-f", "pam"}, "out.ppm", gleamix::FileFormat::pam, 95},
        // A name of a format that is not written is fine once --format decides.
        {{"-f", "png"}, "out.gif", gleamix::FileFormat::png, 95},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"0.01", dir.file("in.tga"), dir.file(c.name)});
        const ExeResult r = run_gleamix(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file(c.name)), gleamix::encode_image(flared, c.format, {.quality = c.quality}))
            << ::testing::PrintToString(c.options);
        // Several rows write to the same name, out.tga for one. Removing the file makes sure that
        // a later row cannot pass on the output of an earlier one.
        std::filesystem::remove(dir.file(c.name));
    }
}

TEST(OptionsExecutable, APngIntoAPipe) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(70, 50)));
    const ExeResult plain = run_gleamix({"0.01", dir.file("in.tga"), dir.file("plain.tga")});
    ASSERT_EQ(plain.status, 0);
    const PlanarImage flared = gleamix::decode_image(read_file(dir.file("plain.tga")), "plain.tga");
    // The blank behind -q separates it from -f in the command below, and the empty string leaves
    // the option out.
    for (const std::string quiet : {"", "-q "}) {
        // The report, if any, goes to standard error; the pipe holds the picture alone.
        const std::string command = std::string("'") + GLEAMIX_EXE + "' " + quiet + "-f png -t 0.01 '" +
                                    dir.file("in.tga") + "' - 2>'" + dir.file("err") + "' | cat >'" +
                                    dir.file("piped") + "'";
        // The shell returns the status of cat, the last command in the pipe, so a failure of the
        // program itself would not show here. The comparison of the bytes is what catches it.
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(read_file(dir.file("piped")), gleamix::encode_image(flared, gleamix::FileFormat::png)) << quiet;
        const auto err = read_file(dir.file("err"));
        // The report is the same text that the plain run put on standard output. It moves to
        // standard error because the picture now occupies standard output, and with -q it is gone
        // from there too.
        EXPECT_EQ(std::string(err.begin(), err.end()), quiet.empty() ? plain.out : "");
    }
}

TEST(OptionsDocumentation, UsageManualAndReadmeGiveTheDeclaredDefaults) {
    // The usage text is fixed to the byte, so it cannot be made from the
    // declarations: it is held to them instead.
    const std::string& usage = gleamix::usage_text();
    // Only the settings that can be given by position appear in the usage text. They are the first
    // ones in all_settings, so a new setting without a position has to be added behind them.
    for (const gleamix::SettingInfo* s : std::span(gleamix::all_settings).first(gleamix::positional_settings)) {
        const std::size_t at = usage.find(std::string("\t  <") + s->usage_name + ">");
        ASSERT_NE(at, std::string::npos) << s->usage_name;
        const std::string line = usage.substr(at, usage.find('\n', at) - at);
        // The default must be the last thing on the line, and the blank before the word keeps it
        // from matching the tail of a longer one.
        EXPECT_TRUE(line.ends_with(" default " + gleamix::format_message("%.15g", s->default_value))) << line;
    }

    // The manual and the README are read from the source tree when the test runs, so that tree has
    // to be in place and a change to either needs no new build.
    const auto manual_bytes = read_file(GLEAMIX_SOURCE_DIR "/docs/gleamix.1");
    const auto readme_bytes = read_file(GLEAMIX_SOURCE_DIR "/README.md");
    const std::string manual(manual_bytes.begin(), manual_bytes.end());
    const std::string readme(readme_bytes.begin(), readme_bytes.end());
    for (const gleamix::SettingInfo* s : gleamix::all_settings) {
        const char* word = gleamix::setting_word(*s, s->default_value);
        // A flag's default is its absence.
        const std::string value = s->flag ? "off" : word ? word : gleamix::format_message("%.15g", s->default_value);
        // A setting without a short form leaves this empty, and the entry then begins directly
        // with its long name. The quoted comma is roman text between two bold words in the .BR
        // request.
        const std::string letter = s->letter ? std::string("\\-") + s->letter + " \", \" " : "";
        std::string manual_name;  // a hyphen is \- in roff
        for (const char c : gleamix::option_name(*s)) manual_name += c == '-' ? std::string("\\-") : std::string(1, c);
        // A flag ends its heading line, while a setting with a value is followed by a blank and
        // the name of that value. The closing character also stops one name from matching the
        // start of a longer one.
        const std::size_t entry = manual.find(".BR " + letter + "\\-\\-" + manual_name + (s->flag ? "\n" : " "));
        ASSERT_NE(entry, std::string::npos) << s->name;
        // The next .TP begins another entry, so the default has to be found in this setting's own
        // paragraph and not in one further down.
        const std::string text = manual.substr(entry, manual.find(".TP", entry) - entry);
        EXPECT_NE(text.find("default " + value + "."), std::string::npos) << text;
        const std::string readme_letter = s->letter ? std::string("`-") + s->letter + "`, " : "";
        const std::size_t row = readme.find("| " + readme_letter + "`--" + gleamix::option_name(*s) + "` |");
        ASSERT_NE(row, std::string::npos) << s->name;
        const std::string line = readme.substr(row, readme.find('\n', row) - row);
        // The bars on both sides make the default fill a whole table cell. A value of 2 would not
        // be found in a cell that holds 20.
        EXPECT_NE(line.find("| " + value + " |"), std::string::npos) << line;
    }
}

TEST(Options, AnyMixOfArgumentsIsParsedOrRefusedWithAnError) {
    const char* words[] = {"-",  "--", "-t", "--threshold=", "--threshold", "-q", "-o", "d", "-f", "png", "gif",
                           "-n", "4",  "-1", "1e999",        "0.5",         "",   "=",  "-h", "--version=",
                           "--quality", "--quiet", "-in.tga", "--x=", "-.5", "a.tga", "b.png", "--output-dir="};
    // The fixed seed gives the same 20000 command lines on each run, so a failure can be repeated.
    // Each line has from none to nine arguments.
    Random random{11};
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::string> args(random.below(10));
        for (std::string& a : args) a = words[random.below(std::size(words))];
        try {
            const CommandLine c = parse_command_line(args);
            // Help and version end the parse early, so settings and names may be incomplete and
            // are not checked.
            if (c.action != CommandLine::Action::run) continue;
            if (c.output_dir) {
                // An output directory without inputs is an error, so a parse that returns must
                // have at least one.
                EXPECT_FALSE(c.inputs.empty());
            } else {
                // These limits hold however a value came in. The words include -1, 4 and 1e999,
                // which can land in the place of the threshold, so a result that is returned must
                // never carry them there unchecked.
                EXPECT_GE(c.settings.threshold, 0.0);
                EXPECT_LE(c.settings.threshold, 1.0);
                EXPECT_GE(c.settings.spikes, 0);
            }
        } catch (const gleamix::Error& e) {
            // Only gleamix::Error counts as a proper refusal; an exception of another type leaves
            // the loop and fails the test. Each message has to end its own line.
            const std::string m = e.what();
            EXPECT_TRUE(!m.empty() && m.back() == '\n') << ::testing::PrintToString(args);
        }
    }
}

}  // namespace
