// Where an output goes and what stays behind: links followed, standard output
// kept clean, nothing left by SIGKILL, owners kept, one registration per
// output, and no work done for an output that cannot be created.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "base/test_hooks.h"
#include "image/atomic_output.h"
#include "image/image.h"
#include "image/temporary_names.h"
#include "support.h"

namespace {

using namespace testing_support;

PlanarImage small_picture() {
    return make_image(5, 4, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(60 * y), 200};
    });
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A shell command's status, standard output and standard error.
ExeResult shell(const std::string& command) {
    TempDir capture;
    const std::string full = "(" + command + ") >" + capture.file("out") + " 2>" + capture.file("err");
    const int raw = std::system(full.c_str());
    ExeResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const auto out = read_file(capture.file("out")), err = read_file(capture.file("err"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

const std::string exe = quoted(GLEAMIX_EXE);

// ---- Symbolic links -------------------------------------------------------------

struct LinkCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, target, made in order
    std::string output;                                      // the name written
    std::string lands;                                       // the file that gets the picture
};

TEST(OutputLinks, AreFollowedToTheNameTheyDesignateAndNeverReplaced) {
    const std::vector<LinkCase> cases = {
        {"dangling", {{"d.tga", "target.tga"}}, "d.tga", "target.tga"},
        {"chain of relative links", {{"a.tga", "b.tga"}, {"b.tga", "sub/c.tga"}, {"sub/c.tga", "../end.tga"}},
         "a.tga", "end.tga"},
        {"link to an existing file", {{"e.tga", "old.tga"}}, "e.tga", "old.tga"},
        {"link into a linked directory", {{"dir", "sub"}, {"f.tga", "dir/g.tga"}}, "f.tga", "sub/g.tga"},
    };
    for (const LinkCase& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir.file("sub"));
        write_file(dir.file("old.tga"), {1, 2, 3});
        for (const auto& [name, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
        ASSERT_EQ(write_error(small_picture(), dir.file(c.output)), "") << c.what;
        EXPECT_EQ(read_file(dir.file(c.lands)), gleamix::encode_tga(small_picture())) << c.what;
        for (const auto& link : c.links) EXPECT_TRUE(is_link(dir.file(link.first))) << c.what << ": " << link.first;
        for (const auto& name : names_in(dir.path)) EXPECT_NE(name.rfind(".gleamix-", 0), 0u) << c.what;
    }
}

TEST(OutputLinks, ThatCannotBeCreatedGiveTheOpenMessageAndChangeNothing) {
    TempDir dir;
    const int closed = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(closed, 0);
    ::close(closed);
    struct Case {
        std::string name, target, reason;
    };
    const Case cases[] = {
        {"closed.tga", gleamix::format_message("/proc/self/fd/%d", closed), "No such file or directory"},
        {"nowhere.tga", "no/such/dir/x.tga", "No such file or directory"},
        {"loop1.tga", "loop2.tga", "Too many levels of symbolic links"},
        {"loop2.tga", "loop1.tga", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) ASSERT_EQ(::symlink(c.target.c_str(), dir.file(c.name).c_str()), 0);
    const auto before = names_in(dir.path);
    for (const auto& [name, target, reason] : cases) {
        EXPECT_EQ(write_error(small_picture(), dir.file(name)),
                  "Trouble opening TGA file " + dir.file(name) + "\n" + reason + "\n")
            << name;
        EXPECT_TRUE(is_link(dir.file(name))) << name;
    }
    EXPECT_EQ(names_in(dir.path), before);
}

TEST(OutputLinks, ADescriptorOfADeletedFileNamesNothingToCreate) {
    TempDir dir;
    const int fd = ::open(dir.file("gone.tga").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::unlink(dir.file("gone.tga").c_str());
    const std::string name = gleamix::format_message("/proc/self/fd/%d", fd);
    EXPECT_EQ(write_error(small_picture(), name), "Trouble opening TGA file " + name + "\nNo such file or directory\n");
    ::close(fd);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});
}

TEST(OutputLinks, AClosedStandardOutputBehindALinkIsAnOpenError) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(small_picture()));
    ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("out").c_str()), 0);
    const auto r = shell(exe + " " + dir.file("in.tga") + " " + dir.file("out") + " >&-");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Trouble opening TGA file " + dir.file("out") + "\nNo such file or directory\n");
    EXPECT_TRUE(is_link(dir.file("out")));
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out"}));
}

// ---- Standard input and output ------------------------------------------------------

TEST(StandardStreams, ThePictureOnStandardOutputIsThePictureAlone) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(120, 90)));
    const auto file = run_gleamix({dir.file("in.tga"), dir.file("file.tga")});
    ASSERT_EQ(file.status, 0) << file.err;
    const auto picture = read_file(dir.file("file.tga"));
    ASSERT_EQ(::symlink("/proc/self/fd/1", dir.file("my-stdout").c_str()), 0);

    const std::string in = dir.file("in.tga");
    // To a pipe and to a file, by "-" and by names of the open file.
    for (const std::string& out : {std::string("-"), std::string("/dev/stdout"), dir.file("my-stdout")}) {
        for (const std::string& tail : {std::string(" | cat"), std::string("")}) {
            const auto r = shell(exe + " " + in + " " + out + tail);
            EXPECT_EQ(r.status, 0) << out << tail;
            EXPECT_EQ(r.out, std::string(picture.begin(), picture.end())) << out << tail;
            EXPECT_EQ(r.err, file.out) << out << tail;
        }
    }
    EXPECT_TRUE(is_link(dir.file("my-stdout")));
}

TEST(StandardStreams, APictureOnStandardOutputFollowsWhatTheFileHeldBefore) {
    // Large enough to be written in chunks in place, where the output
    // allows it; a file opened for appending or already holding bytes gets
    // the picture after them.
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(900, 700)));
    const auto file = run_gleamix({"0.001", dir.file("in.tga"), dir.file("file.tga")});
    ASSERT_EQ(file.status, 0) << file.err;
    const auto picture = read_file(dir.file("file.tga"));
    const std::string run = exe + " -q 0.001 " + dir.file("in.tga") + " -";
    const std::string out = dir.file("out");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ printf before; " + run + "; } > " + out, "before"},
        {"printf old > " + out + "; " + run + " >> " + out, "old"},
        {"printf old > " + out + "; " + run + " 1<> " + out, ""},
    };
    for (const auto& [command, prefix] : cases) {
        const auto r = shell(command);
        EXPECT_EQ(r.status, 0) << command << r.err;
        std::vector<std::uint8_t> expected(prefix.begin(), prefix.end());
        expected.insert(expected.end(), picture.begin(), picture.end());
        EXPECT_EQ(read_file(out), expected) << command;
    }
}

TEST(StandardStreams, DashReadsStandardInputWhateverTheFormat) {
    TempDir dir;
    const PlanarImage picture = sky(64, 48);
    write_file(dir.file("in.tga"), gleamix::encode_tga(picture));
    gleamix::write_image(picture, dir.file("in.png"));
    const auto expected = run_gleamix({"0.01", dir.file("in.tga"), dir.file("expected.tga")});
    ASSERT_EQ(expected.status, 0);
    std::string report = expected.out;
    report.replace(report.find(dir.file("in.tga")), dir.file("in.tga").size(), "-");
    for (const std::string& input : {std::string("in.tga"), std::string("in.png")}) {
        for (const std::string& how : {std::string("cat ") + dir.file(input) + " | ", std::string("<") + dir.file(input) + " "}) {
            const auto r = shell(how + exe + " 0.01 - " + dir.file("out.tga"));
            EXPECT_EQ(r.status, 0) << how << r.err;
            EXPECT_EQ(r.out, report) << how;
            EXPECT_EQ(read_file(dir.file("out.tga")), read_file(dir.file("expected.tga"))) << how;
        }
    }
}

// ---- Uncatchable ends ------------------------------------------------------------------

TEST(Killed, SigkillDuringAWriteLeavesNoFileThatAWriteAfterItDoesNotRemove) {
    TempDir dir;
    Random rnd{8};
    // Noise compresses badly, so the PNG takes a while to write.
    const PlanarImage noise = noise_image(1500, 1000, rnd);
    write_file(dir.file("in.tga"), gleamix::encode_tga(noise));
    const auto full = [&] {
        EXPECT_EQ(run_gleamix({"0", "1", "0", "0", dir.file("in.tga"), dir.file("full.png")}, "taskset -c 0").status, 0);
        return read_file(dir.file("full.png"));
    }();
    const std::vector<std::uint8_t> old = {7, 7, 7};
    int leftovers = 0, complete = 0, kills = 0;
    std::set<std::string> seen;
    // How long a whole run takes here spreads the kills over all of it: the
    // quickest of three, on one CPU, so that the PNG writer's share of the
    // run is long enough to be hit.  Other tests share the machine, and a run
    // timed while they crowd that CPU can be twice as slow as the runs killed
    // once they are done, most of which then complete: the sweep is timed
    // and made again, up to three times, until most kills cut a run short.
    for (int sweep = 0; sweep < 3 && (sweep == 0 || complete * 2 >= kills); ++sweep) {
        long run_ms = LONG_MAX;
        for (int k = 0; k < 3; ++k) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(run_gleamix({"0", "1", "0", "0", dir.file("in.tga"), dir.file("timed.png")}, "taskset -c 0").status,
                      0);
            run_ms = std::min<long>(run_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start).count());
        }
        complete = 0;
        kills = 0;
        for (long delay_ms = 0; delay_ms < run_ms * 5 / 4 + 25; delay_ms += std::max(1L, run_ms / 20)) {
            write_file(dir.file("out.png"), old);
            const pid_t pid = spawn_quietly(
                {"taskset", "-c", "0", GLEAMIX_EXE, "0", "1", "0", "0", dir.file("in.tga"), dir.file("out.png")});
            ASSERT_NE(pid, -1);
            const timespec pause{delay_ms / 1000, delay_ms % 1000 * 1000000L};
            nanosleep(&pause, nullptr);
            kill(pid, SIGKILL);
            ++kills;
            int status = 0;
            waitpid(pid, &status, 0);
            const auto now = read_file(dir.file("out.png"));
            if (now == full) {
                // The runs now go faster than the timed ones: the sweep ends
                // a little past where this one had finished.
                ++complete;
                run_ms = std::min(run_ms, delay_ms);
            } else {
                EXPECT_EQ(now, old) << delay_ms << " ms";
            }
            // A kill between naming the new file and renaming it leaves it
            // behind, under a name that says it is the killed run's; the
            // next write into the directory removes it.
            for (const auto& name : names_in(dir.path)) {
                if (name.rfind(".gleamix-", 0) != 0 || !seen.insert(name).second) continue;
                ++leftovers;
                const auto run = gleamix::run_of_temporary(name);
                EXPECT_TRUE(run && run->pid == pid && run->uid == ::geteuid()) << name << " of " << pid;
            }
        }
    }
    ASSERT_EQ(run_gleamix({"0", "1", "0", "0", dir.file("in.tga"), dir.file("out.png")}).status, 0);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"full.png", "in.tga", "out.png", "timed.png"}))
        << leftovers << " left by killed runs";
    // The sweep is not idle: a good share of the kills cut a run short.  A
    // loose share, because how fast the runs go depends on what else the
    // machine is doing.
    EXPECT_LT(complete * 3, kills * 2) << complete << " of " << kills << " runs completed";
}

// ---- Owners and modes -----------------------------------------------------------------

TEST(ReplacedFiles, KeepTheirOwnerAndTheirModeWithoutSetId) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    const std::string path = dir.file("theirs.tga");
    write_file(path, {1, 2, 3});
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 06640), 0);
    ASSERT_EQ(write_error(small_picture(), path), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(path), gleamix::encode_tga(small_picture()));
}

// The descriptors of this process that hold a file deleted from `dir`.
std::vector<std::string> deleted_files_held(const std::string& dir) {
    std::vector<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(e.path(), ignored);
        if (target.starts_with(dir + "/") && target.ends_with(" (deleted)")) held.push_back(target);
    }
    return held;
}

TEST(ReplacedFiles, AreLetGoOfByTheTimeTheOutputIsDestroyed) {
    // The replaced file is held through the rename and closed by a thread
    // of its own, or here when no thread can be had.
    for (unsigned threads_allowed : {UINT_MAX, 0u}) {
        TempDir dir;
        const std::string path = dir.file("out.tga");
        write_file(path, std::vector<std::uint8_t>(1 << 20, 7));
        {
            gleamix::AtomicOutput out(path);
            out.write("new", 3);
            gleamix::test_hooks::threads_left_to_start = threads_allowed;
            out.commit();
            gleamix::test_hooks::threads_left_to_start = UINT_MAX;
            EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
        }
        EXPECT_EQ(deleted_files_held(dir.path), std::vector<std::string>{}) << threads_allowed;
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.tga"});
    }
}

// The children of this process, from /proc.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        targets.push_back(std::filesystem::read_symlink(e.path(), ignored));
    }
    return targets;
}

std::string pipe_name(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

TEST(ReplacedFiles, AreLetGoOfAfterTheProcessEndsByAChildHoldingNothingElse) {
    TempDir dir;
    const std::string path = dir.file("out.tga");
    write_file(path, std::vector<std::uint8_t>(1 << 20, 7));
    // A pipe whose reader would wait for the child too, were it kept there.
    int callers[2], waits[2];
    ASSERT_EQ(::pipe(callers), 0);
    ASSERT_EQ(::pipe(waits), 0);
    gleamix::detail::release_waits_on = waits[0];
    {
        gleamix::AtomicOutput out(path);
        out.let_replaced_go_after_exit();
        out.write("new", 3);
        out.commit();
        gleamix::detail::release_waits_on = -1;
        EXPECT_EQ(deleted_files_held(dir.path), std::vector<std::string>{}) << "the old file is still held here";
    }
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    const std::vector<pid_t> child = children();
    ASSERT_EQ(child.size(), 1u);
    // It lets go of the rest as soon as it runs: waited for as long as a
    // loaded machine may take to give it its turn.
    std::vector<std::string> held = descriptors_of(child[0]);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         held.size() > 3 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = descriptors_of(child[0]);
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), path + " (deleted)"), 1) << "the child does not hold the old file";
    EXPECT_EQ(std::count(held.begin(), held.end(), pipe_name(callers[1])), 0) << "the child holds the caller's pipe";
    EXPECT_EQ(held.size(), 3u) << "the old file, what the child waits on and the test's pipe";
    // A Ctrl-C to the process group does not stop it before it lets go.
    ::kill(child[0], SIGINT);
    ASSERT_EQ(::write(waits[1], "", 1), 1);
    int status = 0;
    pid_t ended = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         ended == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = ::waitpid(child[0], &status, WNOHANG);
    }
    if (ended == 0) {
        ::kill(child[0], SIGKILL);
        ::waitpid(child[0], &status, 0);
    }
    EXPECT_EQ(ended, child[0]) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {callers[0], callers[1], waits[0], waits[1]}) ::close(fd);

    // A file that keeps another name is let go here, as always: it frees nothing.
    ASSERT_EQ(::link(path.c_str(), dir.file("kept.tga").c_str()), 0);
    {
        gleamix::AtomicOutput out(path);
        out.let_replaced_go_after_exit();
        out.write("newer", 5);
        out.commit();
    }
    EXPECT_EQ(children(), std::vector<pid_t>{});
    EXPECT_EQ(read_file(dir.file("kept.tga")), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

// ---- Several outputs at once -----------------------------------------------------------

// Named temporaries, as where the filesystem has no unnamed files.
struct NamedTemporaries {
    NamedTemporaries() { gleamix::detail::no_unnamed_files = true; }
    ~NamedTemporaries() { gleamix::detail::no_unnamed_files = false; }
};

TEST(PendingOutputs, EveryOutputUnderWayIsRemovedNotJustTheLast) {
    TempDir dir;
    NamedTemporaries named;
    std::vector<std::unique_ptr<gleamix::AtomicOutput>> outputs;
    for (int i = 0; i < 5; ++i) {
        outputs.push_back(std::make_unique<gleamix::AtomicOutput>(dir.file(gleamix::format_message("out%d.tga", i))));
        outputs.back()->write("abc", 3);
    }
    EXPECT_EQ(names_in(dir.path).size(), 5u);
    // A committed output is no longer pending; the others all are.
    outputs[2]->commit();
    // What a signal handler does before the process ends.
    gleamix::remove_pending_output();
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out2.tga"});
    EXPECT_EQ(read_file(dir.file("out2.tga")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(PendingOutputs, WritersOnManyThreadsEachGetTheirWholePicture) {
    TempDir dir;
    NamedTemporaries named;
    std::vector<std::thread> writers;
    std::vector<std::string> errors(12);
    for (int i = 0; i < 12; ++i) {
        writers.emplace_back([&, i] {
            const PlanarImage p = sky(40 + i, 30);
            errors[i] = write_error(p, dir.file(gleamix::format_message("w%d.tga", i)));
        });
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(read_file(dir.file(gleamix::format_message("w%d.tga", i))), gleamix::encode_tga(sky(40 + i, 30)));
    }
    EXPECT_EQ(names_in(dir.path).size(), 12u);
}

// ---- An output that cannot be created ----------------------------------------------------

TEST(UnwritableOutput, IsFoundBeforeAnyDrawing) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(1000, 1000)));
    const auto done = run_gleamix({"0.5", "2", dir.file("in.tga"), dir.file("cheap.tga")});
    ASSERT_EQ(done.status, 0);
    // Spikes a thousand times as long would take minutes of processor time;
    // the limit kills a run that starts drawing them.
    const std::string out = dir.file("no/dir/x.tga");
    const auto r = run_gleamix({"0.5", "2000", dir.file("in.tga"), out}, "ulimit -t 10;");
    std::string report = done.out;
    report.replace(report.find("length = 2.000"), 14, "length = 2000.000");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "Trouble opening TGA file " + out + "\nNo such file or directory\n");
}

}  // namespace
