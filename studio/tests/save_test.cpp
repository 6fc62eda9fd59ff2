// Save writes only beneath its folder, through the command line's writer.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "image/atomic_output.h"
#include "running_server.h"

namespace gleamix::studio {
namespace {

using namespace studio_support;

// Asks a running studio server to save under chosen names, then reads the disk to see where the
// bytes went. SaveFolder starts the server, stores one picture and plants links that lead out of
// the save folder or stay in it; its save() sends the request and leads_outside() builds the
// refusal expected. The tests then look at the target's bytes, owner and mode, and
// temporaries_in() finds unfinished output. The last test drives OutputDirectory, resolve_beneath
// and AtomicOutput without a server. Working directory, no_openat2 and file size limit belong to
// the whole process, so these tests cannot run side by side in it.
std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".gleamix-", 0) == 0) left.push_back(e.path());
    }
    return left;
}

// The order of members matters: r has bound its port before c is made from it, and c goes away
// before the server stops.
struct SaveFolder {
    Running r;
    TempDir outside;
    std::string folder;
    httplib::Client c = r.client();
    SaveFolder() {
        r.add("sky.png", sky(20, 20, 80, 3));
        // Refusals name the folder with its links resolved, so the expected text must too, in case
        // the temporary directory is itself reached through a link.
        folder = std::filesystem::canonical(r.dir.path).string();
        std::filesystem::create_directories(r.dir.file("sub/deeper"));
        write_file(outside.file("victim"), bytes_of("KEEP"));
        // ASSERT_EQ returns from the function it stands in and so needs one that returns void; a
        // constructor will not do. A failure leaves this lambda, not the constructor.
        const auto link = [&](const std::string& target, const std::string& name) {
            ASSERT_EQ(::symlink(target.c_str(), r.dir.file(name).c_str()), 0) << name;
        };
        link(outside.file("victim"), "absolute");
        link("../" + std::filesystem::path(outside.path).filename().string() + "/victim", "climbing");
        // Two directories down and three up: the first two ".." stay inside and the last one
        // leaves, so a check of the first steps alone would let it pass.
        link("sub/deeper/../../../x.png", "climbs_late");
        link("/proc/self/fd/1", "descriptor");
        link("sub/inner.png", "inside");
        link("inside", "chain");
        link("sub", "linked_dir");
        link(outside.path, "outside_dir");
        link("loop_b", "loop_a");
        link("loop_a", "loop_b");
        ::mkfifo(r.dir.file("fifo").c_str(), 0600);
    }
    std::string leads_outside(const std::string& name) const { return refusal(name + " leads outside " + folder + ".\n"); }
    httplib::Result save(const std::string& name) { return c.Post("/save?spikes=3&overwrite=1&name=" + name, "", "text/plain"); }
};

// With openat2 and through the walk that stands in for it on older kernels.
TEST(Save, StaysInsideItsFolderAfterLinks) {
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "openat2");
        detail::no_openat2 = walk;
        SaveFolder f;
        for (const std::string name : {"absolute", "climbing", "climbs_late", "descriptor", "outside_dir/victim",
                                       "../victim", "sub/../../victim", "/tmp/x.png", "loop_a"}) {
            const auto res = f.save(name);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, name == "loop_a" ? 400 : 403) << name;
            if (name != "loop_a") {
                EXPECT_EQ(res->body, f.leads_outside(name)) << name;
            }
        }
        EXPECT_EQ(text_of(read_file(f.outside.file("victim"))), "KEEP");
        EXPECT_FALSE(file_exists(f.r.dir.path + "/../x.png"));
        EXPECT_EQ(f.save("fifo")->body, refusal("fifo exists and is not a regular file.\n"));
        // Links that stay inside are followed and left as they are.
        for (const std::string name : {"inside", "chain"}) {
            ASSERT_EQ(f.save(name)->status, 200) << name;
            EXPECT_TRUE(file_exists(f.r.dir.file("sub/inner.png")));
            EXPECT_TRUE(std::filesystem::is_symlink(f.r.dir.file(name)));
            // Without this, the file made through "inside" would still be there when "chain" is
            // tried, and the check for it would prove nothing.
            std::filesystem::remove(f.r.dir.file("sub/inner.png"));
        }
        // A linked directory inside: openat2 follows it, the walk takes no link.
        const auto through = f.save("linked_dir/t.png");
        EXPECT_EQ(through->status, walk ? 403 : 200) << through->body;
        EXPECT_EQ(file_exists(f.r.dir.file("sub/t.png")), !walk);
        EXPECT_TRUE(temporaries_in(f.r.dir.path).empty());
        detail::no_openat2 = false;
    }
}

// A link another user planted in a sticky folder all may write is not
// followed, as the kernel's fs.protected_symlinks has it.
TEST(Save, FollowsNoLinkAnotherUserPlantedInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a link to another user";
    SaveFolder f;
    ::chmod(f.r.dir.path.c_str(), 01777);
    ::symlink("sub/planted.png", f.r.dir.file("planted").c_str());
    ASSERT_EQ(::lchown(f.r.dir.file("planted").c_str(), 65534, 65534), 0);
    EXPECT_EQ(f.save("planted")->body, f.leads_outside("planted"));
    EXPECT_FALSE(file_exists(f.r.dir.file("sub/planted.png")));
    // The same link, given back to root, is followed, so its owner was the reason for the refusal
    // above.
    ASSERT_EQ(::lchown(f.r.dir.file("planted").c_str(), 0, 0), 0);
    EXPECT_EQ(f.save("planted")->status, 200);
}

TEST(Save, KeepsTheOwnerAndClearsSetuidOfWhatItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    SaveFolder f;
    const std::string file = f.r.dir.file("sub/owned.png");
    write_file(file, bytes_of("old"));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // After chown, since Linux clears the setuid bit of an executable file when its owner changes.
    ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
    ASSERT_EQ(f.save("sub/owned.png")->status, 200);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(file), command_line_output(Settings{0.001, 20, 0.5, 3, 15}, f.r.dir.file("sky.png")));
}

// A full disk, as a file size limit gives it: the old file stays, whole,
// and nothing is left beside it.
TEST(Save, ThatCannotBeWrittenWholeLeavesTheOldFile) {
    SaveFolder f;
    const std::string file = f.r.dir.file("kept.tga");
    write_file(file, bytes_of("old"));
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
    // fails with an error that the server can answer. Limit and signal are the process's, so they
    // reach the server's threads.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The soft limit alone is lowered; an ordinary user could not raise a lowered hard limit
    // again.
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto res = f.save("kept.tga");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // Checked after the limit and signal are back, so that an early return cannot leave them
    // changed for later tests.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, refusal("Write error, kept.tga file could not be written.\n"));
    EXPECT_EQ(text_of(read_file(file)), "old");
    EXPECT_TRUE(temporaries_in(f.r.dir.path).empty());
}

// The folder is the one opened at the start, wherever it has been moved to
// since and whatever now has its name.
TEST(Save, WritesIntoTheFolderItOpenedEvenOnceRenamed) {
    TempDir parent;
    const std::string first = parent.file("first"), moved = parent.file("moved");
    std::filesystem::create_directory(first);
    OutputDirectory dir(first);
    std::filesystem::rename(first, moved);
    // An empty folder now has the old name, so a writer that looked the path up again would
    // succeed, in the wrong place.
    std::filesystem::create_directory(first);
    AtomicOutput out(resolve_beneath(dir, "o.tga"), "o.tga");
    write_image(sky(4, 4, 16, 1), out, FileFormat::tga);
    EXPECT_TRUE(file_exists(moved + "/o.tga"));
    EXPECT_FALSE(file_exists(first + "/o.tga"));
}

}  // namespace
}  // namespace gleamix::studio
