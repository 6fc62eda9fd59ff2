// The output-directory mode: every input made as a single run makes it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "app/batch.h"
#include "cli_support.h"
#include "image/atomic_output.h"

namespace {

using namespace testing_support;

// The same seed always gives the same picture, so a test can call this again to get the expected
// bytes. The width grows with the seed, so pictures of different seeds differ in size too. About
// one pixel in a hundred is nearly white, and the rest stay dark: the brightest of them is 89, 44,
// 29.
PlanarImage picture(std::uint32_t seed) {
    Random random{seed};
    return make_image(50 + seed, 40, [&](std::uint32_t, std::uint32_t) {
        if (random.uniform() < 0.01) return Pixel{255, 250, static_cast<std::uint8_t>(random.below(256))};
        const std::uint8_t v = static_cast<std::uint8_t>(random.below(90));
        return Pixel{v, static_cast<std::uint8_t>(v / 2), static_cast<std::uint8_t>(v / 3)};
    });
}

// Sets up three good inputs and a broken one, with separate folders for the batch's outputs and
// for those of single runs. gtest builds a new fixture for each test, so files that one test adds
// are not seen by another.
struct Batch : ::testing::Test {
    void SetUp() override {
        std::filesystem::create_directory(dir.file("in"));
        std::filesystem::create_directory(dir.file("out"));
        std::filesystem::create_directory(dir.file("single"));
        write_file(dir.file("in/a.tga"), gleamix::encode_tga(picture(1)));
        write_file(dir.file("in/b.png"), gleamix::encode_image(picture(2), gleamix::FileFormat::png));
        write_file(dir.file("in/c.jpg"), gleamix::encode_image(picture(3), gleamix::FileFormat::jpeg));
        auto broken = gleamix::encode_tga(picture(4));
        // Half the file is gone but its beginning is whole, so reading starts normally and fails
        // only when the data runs out.
        broken.resize(broken.size() / 2);
        write_file(dir.file("in/broken.tga"), broken);
    }
    // The file a single run with `options` makes from `input`, and its report.
    std::vector<std::uint8_t> single(const std::vector<std::string>& options, const std::string& input,
                                     const std::string& name, std::string* report = nullptr) {
        std::vector<std::string> args = options;
        args.push_back(dir.file("in/" + input));
        args.push_back(dir.file("single/" + name));
        const ExeResult r = run_gleamix(args);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(r.status, 0) << r.err;
        if (report) *report = r.out;
        return read_file(dir.file("single/" + name));
    }
    TempDir dir;
};

// The broken picture comes second, so the two after it show that the batch goes on. Outputs,
// report and errors are all checked against what single runs give.
TEST_F(Batch, EachOutputIsTheSingleRunsAndABrokenInputStopsOnlyItself) {
    const std::vector<std::string> settings = {"-t", "0.01", "-l", "15", "-n", "5"};
    std::vector<std::string> args = settings;
    for (const char* name : {"a.tga", "broken.tga", "b.png", "c.jpg"}) args.push_back(dir.file(std::string("in/") + name));
    args.insert(args.end(), {"-o", dir.file("out")});
    const ExeResult r = run_gleamix(args);
    EXPECT_EQ(r.status, 1);
    // Each error starts with the input it belongs to, and a count of the failures closes the list.
    EXPECT_EQ(r.err, dir.file("in/broken.tga") + ": Read error, " + dir.file("in/broken.tga") +
                         " file appears truncated.\n1 of 4 pictures failed.\n");
    // The broken input must leave nothing behind in the folder, not even a partial file.
    EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"a.tga", "b.png", "c.jpg"}));
    // The settings once, then each picture's part of a single run's report,
    // finished; the broken picture has none.
    std::string want;
    for (const char* name : {"a.tga", "broken.tga", "b.png", "c.jpg"}) {
        if (name == std::string("broken.tga")) {
            want += dir.file("in/broken.tga") + ": failed\n";
            continue;
        }
        std::string report;
        EXPECT_EQ(read_file(dir.file(std::string("out/") + name)), single(settings, name, name, &report)) << name;
        // Guards the line above: files that were merely copied would otherwise agree with each
        // other without a flare drawn.
        EXPECT_NE(read_file(dir.file(std::string("out/") + name)), read_file(dir.file(std::string("in/") + name)));
        // The position just after the second line break, where the two lines of settings end. For
        // "a\nb\nc" the breaks are at 1 and 3, which gives 4.
        const std::size_t settings_end = report.find('\n', report.find('\n') + 1) + 1;
        // Only the first picture finds want empty, so the settings are taken once. This needs a
        // good picture to lead the list: a failed line put in first would keep the settings out.
        if (want.empty()) want = report.substr(0, settings_end);
        // A single run's captured report ends without the closing word, which the batch adds after
        // each picture it completes.
        want += report.substr(settings_end) + " done\n";
    }
    EXPECT_EQ(r.out, want);
}

TEST_F(Batch, FormatReplacesTheExtensionAndQuietPrintsNothing) {
    const ExeResult r = run_gleamix({"-q", "-f", "png", "-o", dir.file("out"), dir.file("in/a.tga"), dir.file("in/c.jpg")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"a.png", "c.png"}));
    EXPECT_EQ(read_file(dir.file("out/a.png")), single({"-f", "png"}, "a.tga", "a.png"));
    // Here the single run gets no -f and takes PNG from its output name, which must come to the
    // same bytes as asking for it by option.
    EXPECT_EQ(read_file(dir.file("out/c.png")), single({}, "c.jpg", "c.png"));
}

// Three ways for one input to fail without stopping the others: an output name already taken, a
// missing file, and a path that ends in a slash.
TEST_F(Batch, FailuresOfTheirOwn) {
    std::filesystem::create_directory(dir.file("in/again"));
    write_file(dir.file("in/again/a.tga"), gleamix::encode_tga(picture(5)));
    const ExeResult r = run_gleamix({"-o", dir.file("out"), dir.file("in/a.tga"), dir.file("in/again/a.tga"),
                                     dir.file("in/missing.tga"), dir.file("in/")});
    EXPECT_EQ(r.status, 1);
    // The errors follow the order of the inputs on the command line. The clash is reported against
    // the later of the two inputs, since the first one keeps the name.
    EXPECT_EQ(r.err, dir.file("in/again/a.tga") + ": Output " + dir.file("out/a.tga") +
                         " is already written by an earlier input.\n" + dir.file("in/missing.tga") +
                         ": Trouble opening TGA file " + dir.file("in/missing.tga") + "\nNo such file or directory\n" + dir.file("in/") +
                         ": No file name in " + dir.file("in/") + " to write under.\n3 of 4 pictures failed.\n");
    // The first of the two is the one written.
    EXPECT_EQ(read_file(dir.file("out/a.tga")), single({}, "a.tga", "a.tga"));
    EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"a.tga"}));

    // A picture that fails once drawn finishes its "working..." line.
    write_file(dir.file("in/blocked.tga"), gleamix::encode_tga(picture(6)));
    // A directory standing where the output should go lets the picture be read and drawn, and
    // fails it only when the output is opened.
    std::filesystem::create_directory(dir.file("out/blocked.tga"));
    const ExeResult blocked = run_gleamix({"-o", dir.file("out"), dir.file("in/blocked.tga"), dir.file("in/b.png")});
    EXPECT_EQ(blocked.status, 1);
    // The next picture's name must start on a line of its own, right after the failed one's line
    // is finished.
    EXPECT_NE(blocked.out.find("working... failed\n" + dir.file("in/b.png") + ": ["), std::string::npos)
        << blocked.out;
    EXPECT_EQ(blocked.err, dir.file("in/blocked.tga") + ": Trouble opening TGA file " + dir.file("out/blocked.tga") +
                               "\nIs a directory\n1 of 2 pictures failed.\n");

    // Through a file, no directory can be made.
    for (const std::string& through : {dir.file("in/a.tga"), dir.file("in/a.tga/sub")}) {
        // A regular file as the folder, and then as the parent of one, both end in the system's
        // "Not a directory". Nothing may reach standard output, so the folder has to be settled
        // before the settings are printed.
        const ExeResult blocked_dir = run_gleamix({"-o", through, dir.file("in/b.png")});
        EXPECT_EQ(blocked_dir.status, 1);
        EXPECT_EQ(blocked_dir.out, "");
        EXPECT_EQ(blocked_dir.err, "No directory " + through + " to write into.\nNot a directory\n");
    }
}

// Names are worked out from the parsed command line alone, so none of the paths in the table needs
// to exist.
TEST(BatchNames, OutputNames) {
    struct Case {
        std::vector<std::string> options;
        std::string dir, input, output;
    };
    // Without -f the name is kept, extension or not. With it only the last extension goes, so
    // pic.tar.tga becomes pic.tar.png, and a leading dot does not start one: .hidden gains .tga.
    // An empty output stands for an input with no usable file name.
    const Case cases[] = {
        {{}, "out", "x/y/pic.jpeg", "out/pic.jpeg"},
        {{}, "out/", "pic", "out/pic"},
        {{"-f", "png"}, "o", "pic.tar.tga", "o/pic.tar.png"},
        {{"-f", "jpeg"}, "o", "pic", "o/pic.jpg"},
        {{"-f", "tiff"}, "o", "pic.png", "o/pic.tif"},
        {{"-f", "webp"}, "o", "pic.png", "o/pic.webp"},
        {{"-f", "pnm"}, "o", "pic.png", "o/pic.ppm"},
        {{"-f", "pam"}, "o", "pic.png", "o/pic.pam"},
        {{"-f", "tga"}, "o", ".hidden", "o/.hidden.tga"},
        {{}, "o", "x/..", ""},
        {{}, "o", "x/", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", c.dir, c.input});
        const gleamix::CommandLine line = gleamix::parse_command_line(args);
        EXPECT_EQ(gleamix::output_in_directory(line, c.dir, c.input), c.output) << c.input;
    }
}

}  // namespace

// ---- Outputs that would destroy an input -------------------------------------------

TEST_F(Batch, NeverWritesOverAnInputAndGoesOnWithTheOthers) {
    // The input folder as the output folder, a hard link and a symbolic link
    // to an input in the output folder, and an output that is another input.
    write_file(dir.file("out/x.tga"), gleamix::encode_tga(picture(7)));
    // A second folder is needed so that an input can share the name x.tga with the one that
    // already lies in the output folder.
    std::filesystem::create_directory(dir.file("other"));
    write_file(dir.file("other/x.tga"), gleamix::encode_tga(picture(8)));
    write_file(dir.file("in/hard.tga"), gleamix::encode_tga(picture(9)));
    // The link gives one file two unrelated paths, so comparing the paths as text would not show
    // that the output is the input.
    std::filesystem::create_hard_link(dir.file("in/hard.tga"), dir.file("out/hard.tga"));
    write_file(dir.file("in/soft.tga"), gleamix::encode_tga(picture(10)));
    // A relative target is resolved from the folder that holds the link, so from out it leads to
    // in/soft.tga.
    std::filesystem::create_symlink("../in/soft.tga", dir.file("out/soft.tga"));
    struct Case {
        std::string input, message;
    };
    // other/x.tga would replace out/x.tga, an input that comes after it, so outputs have to be
    // checked against the whole list and not just the inputs already done. An empty message marks
    // the one input that must succeed.
    const Case cases[] = {
        {"in/hard.tga", "Output " + dir.file("out/hard.tga") + " would replace the input " + dir.file("in/hard.tga")},
        {"in/soft.tga", "Output " + dir.file("out/soft.tga") + " would replace the input " + dir.file("in/soft.tga")},
        {"in/a.tga", ""},
        {"other/x.tga", "Output " + dir.file("out/x.tga") + " would replace the input " + dir.file("out/x.tga")},
        {"out/x.tga", "Output " + dir.file("out/x.tga") + " would replace the input " + dir.file("out/x.tga")},
    };
    std::vector<std::string> args = {"-o", dir.file("out")};
    std::map<std::string, std::vector<std::uint8_t>> before;
    std::string err;
    for (const Case& c : cases) {
        args.push_back(dir.file(c.input));
        // Taken before the run, so that the loop after it can prove each input still has its
        // bytes, including those whose output was refused.
        before[c.input] = read_file(dir.file(c.input));
        if (!c.message.empty()) err += dir.file(c.input) + ": " + c.message + ".\n";
    }
    const ExeResult r = run_gleamix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err + "4 of 5 pictures failed.\n");
    for (const auto& [input, bytes] : before) EXPECT_EQ(read_file(dir.file(input)), bytes) << input;
    EXPECT_EQ(read_file(dir.file("out/a.tga")), single({}, "a.tga", "a.tga"));

    // Into the folder of the inputs themselves.
    const ExeResult same = run_gleamix({"-o", dir.file("in"), dir.file("in/a.tga")});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, dir.file("in/a.tga") + ": Output " + dir.file("in/a.tga") + " would replace the input " +
                            dir.file("in/a.tga") + ".\n1 of 1 pictures failed.\n");
    // Cuts off the two lines of settings, as in the first test, and expects the failed line to be
    // all that follows.
    EXPECT_EQ(same.out.substr(same.out.find('\n', same.out.find('\n') + 1) + 1), dir.file("in/a.tga") + ": failed\n");
    // picture gives the same image for the same seed, so encoding it again yields the input as
    // SetUp wrote it.
    EXPECT_EQ(read_file(dir.file("in/a.tga")), gleamix::encode_tga(picture(1)));
}

// Neither the folder nor its two parents exist beforehand, so the run has to make all three.
TEST_F(Batch, MakesItsDirectoryAndItsParentsAndRefusesStandardInput) {
    const std::string deep = dir.file("made/for/it");
    const ExeResult r = run_gleamix({"-o", deep, dir.file("in/a.tga")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(deep + "/a.tga"), single({}, "a.tga", "a.tga"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("made").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 for a moment and put back on the
    // next line. The program started by the test inherits this mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode must be the ordinary one for a new directory: with a mask of 022 it is 0755.
    // Comparing under 07777 also rules out extra bits such as the sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);

    // "-" has no name to write under: refused before anything is read.
    for (const auto& inputs : {std::vector<std::string>{"-"}, std::vector<std::string>{dir.file("in/a.tga"), "-"}}) {
        std::vector<std::string> args = {"-o", dir.file("stdin")};
        args.insert(args.end(), inputs.begin(), inputs.end());
        // failure_of only parses, so the refusal must come from the command line itself. That
        // holds even when a good input stands before the "-".
        EXPECT_EQ(failure_of(args), "Standard input (-) has no name to write under in " + dir.file("stdin") +
                                        "; flare it alone, as gleamix - OUTFILE.\n");
        const ExeResult refused = run_gleamix(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
    }
    // The output folder must not have been made either, by the parsing or by the full runs.
    EXPECT_FALSE(file_exists(dir.file("stdin")));
}

// ---- Pictures made at once -------------------------------------------------------

TEST_F(Batch, AtOnceTheReportAndEveryByteAreThoseOfOneAfterAnother) {
    // The first picture takes longest, so that those after it finish first;
    // among them one that fails when read, one refused before any work, one
    // whose output cannot be made, and one whose extension names no format.
    Random random{11};
    // 350000 pixels against the 2040 of picture(1), with about one in twenty bright, so this one
    // is likely still being drawn when the later ones are done.
    write_file(dir.file("in/slow.tga"), gleamix::encode_tga(make_image(700, 500, [&](std::uint32_t, std::uint32_t) {
                   const std::uint8_t v = random.uniform() < 0.05 ? 250 : static_cast<std::uint8_t>(random.below(40));
                   return Pixel{v, v, static_cast<std::uint8_t>(v / 2 + 3)};
               })));
    write_file(dir.file("in/blocked.tga"), gleamix::encode_tga(picture(6)));
    write_file(dir.file("in/odd.jgp"), gleamix::encode_tga(picture(7)));
    std::filesystem::create_directory(dir.file("in/again"));
    write_file(dir.file("in/again/a.tga"), gleamix::encode_tga(picture(8)));
    // Of these nine, four fail: broken.tga, again/a.tga, missing.tga and blocked.tga. The other
    // five are written, odd.jgp among them although its extension names no format.
    const std::vector<std::string> names = {"slow.tga", "a.tga", "broken.tga", "b.png", "again/a.tga", "missing.tga",
                                            "blocked.tga", "c.jpg", "odd.jgp"};
    // Into the same directory each time, which the messages name.
    const std::string out = dir.file("at_once");
    auto batch = [&](unsigned threads, std::map<std::string, std::vector<std::uint8_t>>& made) {
        // Starting from an empty folder each time keeps an earlier round's files from passing as
        // this round's outputs.
        std::filesystem::remove_all(out);
        // Makes the output folder and, inside it, a directory in the place of blocked.tga, so that
        // this output cannot be written.
        std::filesystem::create_directories(out + "/blocked.tga");
        std::vector<std::string> args = {"-t", "0.03", "-l", "25", "-o", out};
        for (const std::string& name : names) args.push_back(dir.file("in/" + name));
        const InProcess r = run_in_process(args, threads);
        for (const std::string& name : names_in(out)) {
            // blocked.tga is a directory here and not an output, so it is not read.
            if (name != "blocked.tga") made[name] = read_file(out + "/" + name);
        }
        return r;
    };
    std::map<std::string, std::vector<std::uint8_t>> in_turn;
    const InProcess one = batch(1, in_turn);
    // The run on one thread is the standard for the rest, so the test stops here if it did not
    // fail in the expected way. Otherwise the later runs could agree with a useless result.
    ASSERT_NE(one.error.find("4 of 9 pictures failed.\n"), std::string::npos) << one.error;
    EXPECT_EQ(in_turn.size(), 5u);
    // 16 is more than the nine pictures, so there are also threads for which no picture is left.
    for (const unsigned threads : {2u, 3u, 5u, 16u}) {
        std::map<std::string, std::vector<std::uint8_t>> at_once;
        const InProcess r = batch(threads, at_once);
        EXPECT_EQ(r.report, one.report) << threads << " threads";
        EXPECT_EQ(r.error, one.error) << threads << " threads";
        // The maps are compared inside EXPECT_TRUE, so a mismatch reports the thread count without
        // printing whole files.
        EXPECT_TRUE(at_once == in_turn) << threads << " threads";
    }
}

TEST(BatchOutputs, WrittenAtOnceEachGetsTheModeTheUmaskGives) {
    // Outputs created on several threads at once: none may see a umask that
    // another has set for a moment.
    TempDir dir;
    // The mask belongs to the whole process, so it is set before any writer starts. With 027 a new
    // file of mode 0666 comes out as 0640, the value tested below.
    const mode_t old_mask = ::umask(027);
    std::vector<std::thread> writers;
    // Counted by all the writers at once, hence atomic, and looked at only after they have been
    // joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // taken by reference and outlives them, since they are joined before the test ends.
        writers.emplace_back([&, t] {
            for (int k = 0; k < 1000; ++k) {
                // The mode is set when the output is opened; left uncommitted,
                // it costs no sync.
                const gleamix::AtomicOutput out(dir.file(std::to_string(t) + "-" + std::to_string(k)));
                struct stat st {};
                // A failed fstat counts as wrong too, so a descriptor that was never opened cannot
                // pass unnoticed.
                if (::fstat(out.descriptor(), &st) != 0 || (st.st_mode & 0777) != 0640) ++wrong;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    // Puts the old mask back and in the same call returns the one in force until now. It must come
    // after the joins, or writers still running would create files under the wrong mask.
    const mode_t mask_after = ::umask(old_mask);
    EXPECT_EQ(wrong, 0);
    // A writer that changed the mask and did not restore it would show here, even if every mode
    // came out right.
    EXPECT_EQ(mask_after, 027);
}
