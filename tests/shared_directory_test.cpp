// Outputs in sticky directories that others may write into (/tmp): links
// planted there by another user, and other users' files, are treated as the
// kernel's fs.protected_symlinks and fs.protected_regular treat an open by
// the same user.  Planting as another user takes root.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_support.h"
#include "gleamix/gleamix.h"
#include "image/sticky_directory_rules.h"

namespace {

using namespace testing_support;

constexpr uid_t nobody = 65534;

// The steps 40 * x and 50 * y reach at most 200 in a 6 by 5 picture, so the casts lose nothing.
PlanarImage small_picture() {
    return make_image(6, 5, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(50 * y), 255};
    });
}

// Runs `what` in a child process as `uid`; whether it returned true.
bool as_user(uid_t uid, const std::function<bool()>& what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: dropping the groups and changing the group id both need root, which
        // setresuid gives up for good. Exit status 2 marks a failed change of user; like any
        // status but 0 it reads as false in the parent. _exit keeps the child from running the
        // exit handlers and flushing the buffers it inherited from the test program.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        ::_exit(what() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The settings of both rules for the length of a test, in place of the
// kernel's, which this machine may have off.
struct Rules {
    // These are variables of this process, so they reach code called directly or through
    // run_in_process but no separately started program.
    Rules(int symlinks, int regular) {
        gleamix::detail::protected_symlinks_setting = symlinks;
        gleamix::detail::protected_regular_setting = regular;
    }
    // Both go back to -1, not to what they held before, so two Rules must not overlap: the end of
    // the inner one would cancel the outer.
    ~Rules() {
        gleamix::detail::protected_symlinks_setting = -1;
        gleamix::detail::protected_regular_setting = -1;
    }
};

bool is_link(const std::string& path) {
    // lstat looks at the link itself; stat would follow it and report on its target.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const std::vector<std::uint8_t> secret_bytes = {1, 2, 3};

// A root-owned 0640 file beside a shared directory, as in /tmp beside /etc.
struct SharedDirectory : ::testing::Test {
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "planting a link as another user takes root";
        // Another user must be able to pass through the base directory to reach the shared one
        // inside it.
        ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        write_file(secret, secret_bytes);
        // The test runs as root, whom mode 0640 would not stop, so only the rule can keep these
        // bytes from being overwritten.
        ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
    }
    // The shared directory's owner and mode.
    void share(uid_t owner, mode_t mode) {
        ASSERT_EQ(::chown(shared.c_str(), owner, owner), 0);
        // chmod sets the mode exactly, where the mode given to mkdir is cut down by the umask.
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    }
    // A link belongs to the user who makes it, hence the child process. The owner needs write
    // access to the shared directory at that moment. The target is stored as plain text and
    // resolved from the link's own directory, so "../secret.tga" in the shared directory means the
    // file beside it.
    void plant(uid_t owner, const std::string& target, const std::string& name) {
        const std::string link = shared + "/" + name;
        ASSERT_TRUE(as_user(owner, [&] { return ::symlink(target.c_str(), link.c_str()) == 0; })) << name;
    }
    std::string denied(const std::string& name) const {
        return "Trouble opening TGA file " + name + "\nPermission denied\n";
    }
    // Declared before the two paths, because their initialisers call it and members are
    // initialised in order of declaration.
    TempDir base;
    const std::string shared = base.file("shared");
    const std::string secret = base.file("secret.tga");
};

TEST_F(SharedDirectory, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt) {
    struct Case {
        const char* what;
        uid_t directory_owner;
        mode_t mode;
        uid_t link_owner;
        int rule;
        bool followed;
    };
    // The first row is refused because everything needed for a refusal is present: rule on,
    // directory sticky and writable by anyone, link owned by neither the writer nor the
    // directory's owner. Each later row changes one field of it, and that alone lets the link be
    // followed.
    const Case cases[] = {
        {"another user's link in a sticky directory anyone may write", 0, 01777, nobody, 1, false},
        {"the same with the rule off", 0, 01777, nobody, 0, true},
        {"the directory's owner's link", nobody, 01777, nobody, 1, true},
        {"the writer's own link", 0, 01777, 0, 1, true},
        {"another user's link in a directory that is not sticky", 0, 0777, nobody, 1, true},
        {"another user's link in a sticky directory only its group may write", 0, 01775, nobody, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opened to anyone first, since the case before may have left a mode such as 01775, under
        // which nobody could not plant the link. The case's own owner and mode are set once the
        // link is there.
        share(0, 01777);
        std::filesystem::remove(shared + "/out.tga");
        plant(c.link_owner, "../secret.tga", "out.tga");
        share(c.directory_owner, c.mode);
        // A case that followed the link left the picture in this file, so its bytes are put back.
        write_file(secret, secret_bytes);
        Rules rules(c.rule, 0);
        const std::string link = shared + "/out.tga";
        EXPECT_EQ(write_error(small_picture(), link), c.followed ? "" : denied(link));
        EXPECT_EQ(read_file(secret), c.followed ? gleamix::encode_tga(small_picture()) : secret_bytes);
        // Holds for both outcomes: a followed link is written through, not replaced by a regular
        // file.
        EXPECT_TRUE(is_link(link));
    }
}

TEST_F(SharedDirectory, EveryWriterRefusesAPlantedLinkAnywhereInAChain) {
    share(0, 01777);
    // A dangling link would have the picture created where it points.
    plant(nobody, "../made.tga", "new.tga");
    plant(nobody, "../secret.tga", "out.tga");
    plant(nobody, "../secret.tga", "in.tga");
    // The first link is root's own, in a directory that is not sticky, so it may be followed. The
    // refusal has to come from the second, shared/out.tga, yet the message names the path that was
    // asked for.
    ASSERT_EQ(::symlink("shared/out.tga", base.file("chain.tga").c_str()), 0);
    write_file(base.file("in.tga"), gleamix::encode_tga(small_picture()));
    Rules rules(1, 0);
    const std::string chain = base.file("chain.tga"), dangling = shared + "/new.tga";
    EXPECT_EQ(write_error(small_picture(), chain), denied(chain));
    EXPECT_EQ(write_error(small_picture(), dangling), denied(dangling));
    try {
        gleamix::write_picture(small_picture(), chain);
        ADD_FAILURE() << "written through the library";
    } catch (const gleamix::Error& e) {
        EXPECT_EQ(std::string(e.what()), denied(chain));
    }
    // The command line, and its output-directory mode.
    const InProcess single = run_in_process({base.file("in.tga"), chain});
    EXPECT_EQ(single.error, denied(chain));
    // With -o the output takes the input's name, so in.tga leads to the link planted as
    // shared/in.tga.
    const InProcess batch = run_in_process({"-o", shared, base.file("in.tga")});
    EXPECT_EQ(batch.error, base.file("in.tga") + ": " + denied(shared + "/in.tga") + "1 of 1 pictures failed.\n");

    EXPECT_EQ(read_file(secret), secret_bytes);
    EXPECT_FALSE(file_exists(base.file("made.tga")));
    EXPECT_TRUE(is_link(shared + "/out.tga"));
}

TEST_F(SharedDirectory, AnotherUsersFileIsReplacedOnlyWhereTheKernelWouldOpenIt) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t file_owner;
        int rule;
        bool replaced;
    };
    // Setting 1 covers sticky directories that anyone may write, and setting 2 adds those that
    // their group may write. So mode 01770 with the file owned by nobody is replaced at 1 and
    // refused at 2.
    const Case cases[] = {
        {"another user's file in a sticky directory anyone may write", 01777, nobody, 1, false},
        {"the same with the rule off", 01777, nobody, 0, true},
        {"the directory owner's file", 01777, 0, 1, true},
        {"in a sticky directory its group may write, at setting 1", 01770, nobody, 1, true},
        {"in a sticky directory its group may write, at setting 2", 01770, nobody, 2, false},
        {"in a directory that is not sticky", 0777, nobody, 1, true},
    };
    const std::vector<std::uint8_t> old_bytes = {9, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        share(0, c.mode);
        const std::string file = shared + "/theirs.tga";
        write_file(file, old_bytes);
        ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
        // Writable by everyone, so that a refusal cannot come from the file's own permission bits.
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        // The link rule is off here, leaving the rule for regular files to decide alone.
        Rules rules(0, c.rule);
        EXPECT_EQ(write_error(small_picture(), file), c.replaced ? "" : denied(file));
        EXPECT_EQ(read_file(file), c.replaced ? gleamix::encode_tga(small_picture()) : old_bytes);
        // Lets the next case start from a new file that root creates, not from one that nobody
        // owns.
        std::filesystem::remove(file);
    }
}

// ---- The kernel's own rules, switched on ------------------------------------------

// Sets a sysctl of fs/ for the test's length, and restores it.
class KernelSetting {
public:
    // The value holds for the whole machine while the object lives, not just for this process.
    KernelSetting(const std::string& name, const std::string& value) : path_("/proc/sys/fs/" + name) {
        std::ifstream in(path_);
        std::getline(in, old_);
        std::ofstream out(path_);
        out << value << '\n';
        // The stream buffers the text, so a write the kernel refuses shows only after the flush.
        // An empty old value means the setting could not be read.
        ok_ = !old_.empty() && static_cast<bool>(out.flush());
    }
    ~KernelSetting() {
        // Nothing was read, so there is nothing to put back.
        if (old_.empty()) return;
        std::ofstream out(path_);
        out << old_ << '\n';
    }
    bool ok() const { return ok_; }

private:
    std::string path_, old_;
    bool ok_ = false;
};

TEST_F(SharedDirectory, TheProgramStopsWhereTheShellsOwnRedirectionIsStopped) {
    share(0, 01777);
    plant(nobody, "../secret.tga", "out.png");
    write_file(base.file("in.tga"), gleamix::encode_tga(small_picture()));
    const std::string link = shared + "/out.png";
    KernelSetting symlinks("protected_symlinks", "1");
    // Skipped, not failed, because even root may lack write access to /proc/sys, as in many
    // containers.
    if (!symlinks.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    // The kernel's refusal, as the shell meets it.
    EXPECT_NE(std::system(("sh -c 'echo x > " + link + "' 2>/dev/null").c_str()), 0);
    // A separate process, beyond the reach of Rules, which is why this test switches the kernel's
    // own settings.
    const ExeResult r = run_gleamix({base.file("in.tga"), link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, denied(link));
    EXPECT_EQ(read_file(secret), secret_bytes);
    EXPECT_TRUE(is_link(link));

    const std::string theirs = shared + "/theirs.png";
    write_file(theirs, secret_bytes);
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    // Set only after the file has been written and handed to nobody, so that the preparation does
    // not run under the rule.
    KernelSetting regular("protected_regular", "1");
    ASSERT_TRUE(regular.ok());
    // The shell runs as root here and is still stopped, as this rule makes no exception for root.
    // That gives the result the program is held to next.
    EXPECT_NE(std::system(("sh -c 'echo x > " + theirs + "' 2>/dev/null").c_str()), 0);
    const ExeResult file = run_gleamix({base.file("in.tga"), theirs});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, denied(theirs));
    EXPECT_EQ(read_file(theirs), secret_bytes);
}

}  // namespace
