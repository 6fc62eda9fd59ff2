// Runs stopped part of the way: by a file-size limit, by SIGINT and SIGTERM.
// Whatever the moment, the old output (or the input, when it is also the
// output) is intact or wholly replaced, and no temporary file is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>

#include "support.h"

namespace {

using namespace testing_support;

TEST(Interrupted, AFileSizeLimitIsAWriteErrorThatCostsNoFile) {
    TempDir dir;
    const auto input = gleamix::encode_tga(sky(1600, 1200, 997));
    write_file(dir.file("in.tga"), input);
    const std::vector<std::uint8_t> old = {1, 2, 3};
    write_file(dir.file("out.tga"), old);
    // ulimit -f counts blocks of 1024 bytes: 1 MB, far short of the 5.8 MB picture.
    const auto r = run_gleamix({dir.file("in.tga"), dir.file("out.tga")}, "ulimit -f 1000;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Write error, " + dir.file("out.tga") + " file could not be written.\n");
    EXPECT_EQ(read_file(dir.file("out.tga")), old);
    const auto same = run_gleamix({dir.file("in.tga"), dir.file("in.tga")}, "ulimit -f 1000;");
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(read_file(dir.file("in.tga")), input);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out.tga"}));
}

TEST(Interrupted, SignalsAtAnyMomentLeaveTheOldFileOrTheNewOne) {
    TempDir dir;
    const auto input = gleamix::encode_tga(sky(1600, 1200, 997));
    write_file(dir.file("in.tga"), input);
    // The complete output, for comparison.
    ASSERT_EQ(run_gleamix({"0.01", dir.file("in.tga"), dir.file("full.tga")}).status, 0);
    const auto full = read_file(dir.file("full.tga"));
    std::filesystem::remove(dir.file("full.tga"));
    const std::vector<std::uint8_t> old = {9, 9, 9, 9};

    for (int sig : {SIGINT, SIGTERM}) {
        for (int delay_ms = 0; delay_ms <= 300; delay_ms += 30) {
            write_file(dir.file("out.tga"), old);
            const pid_t pid = spawn_quietly({GLEAMIX_EXE, "0.01", dir.file("in.tga"), dir.file("out.tga")});
            ASSERT_NE(pid, -1);
            const timespec pause{0, delay_ms * 1000000L};
            nanosleep(&pause, nullptr);
            kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            const auto now = read_file(dir.file("out.tga"));
            if (now != full) {
                EXPECT_EQ(now, old) << "signal " << sig << " after " << delay_ms << " ms";
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
            }
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out.tga"}))
                << "signal " << sig << " after " << delay_ms << " ms";
        }
    }
}

}  // namespace
