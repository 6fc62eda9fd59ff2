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

// The limit applies to a run that must fail while writing, once with a separate output and once
// with the input as its own output. Both must leave the old bytes in place.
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
    // Here the input is also the output, so a writer that truncated its target first would destroy
    // the only copy of the picture.
    const auto same = run_gleamix({dir.file("in.tga"), dir.file("in.tga")}, "ulimit -f 1000;");
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(read_file(dir.file("in.tga")), input);
    // A temporary file left by either failed run would show up as a third name.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out.tga"}));
}

TEST(Interrupted, SignalsAtAnyMomentLeaveTheOldFileOrTheNewOne) {
    TempDir dir;
    const auto input = gleamix::encode_tga(sky(1600, 1200, 997));
    write_file(dir.file("in.tga"), input);
    // The complete output, for comparison.
    ASSERT_EQ(run_gleamix({"0.01", dir.file("in.tga"), dir.file("full.tga")}).status, 0);
    const auto full = read_file(dir.file("full.tga"));
    // Removed so that the directory checks in the loop expect just the input and the output.
    std::filesystem::remove(dir.file("full.tga"));
    const std::vector<std::uint8_t> old = {9, 9, 9, 9};

    for (int sig : {SIGINT, SIGTERM}) {
        // Eleven moments for each signal, 0 to 300 ms in steps of 30.
        for (int delay_ms = 0; delay_ms <= 300; delay_ms += 30) {
            // Put back each round, since the round before may have finished and replaced it.
            write_file(dir.file("out.tga"), old);
            const pid_t pid = spawn_quietly({GLEAMIX_EXE, "0.01", dir.file("in.tga"), dir.file("out.tga")});
            ASSERT_NE(pid, -1);
            const timespec pause{0, delay_ms * 1000000L};
            nanosleep(&pause, nullptr);
            // The child has not been waited for yet, so its pid cannot have been reused, even if
            // it has already exited.
            kill(pid, sig);
            int status = 0;
            // Waiting comes before reading, so the child can no longer change what is compared.
            waitpid(pid, &status, 0);
            const auto now = read_file(dir.file("out.tga"));
            // With the new file in place the exit status is left open, as the signal may come
            // after the replacement or after the exit. Otherwise the old bytes must remain and the
            // signal itself must have ended the process.
            if (now != full) {
                EXPECT_EQ(now, old) << "signal " << sig << " after " << delay_ms << " ms";
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
            }
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"in.tga", "out.tga"}))
                << "signal " << sig << " after " << delay_ms << " ms";
        }
    }
}

TEST(Interrupted, ABatchSignalledWithPicturesInFlightLeavesEachOldFileOrItsNewOne) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("out"));
    std::vector<std::string> args = {GLEAMIX_EXE, "-q", "-t", "0.01", "-o", dir.file("out")};
    std::vector<std::string> names;
    for (int k = 0; k < 6; ++k) {
        names.push_back("p" + std::to_string(k) + ".tga");
        write_file(dir.file(names.back()), gleamix::encode_tga(sky(700, 500, 31 + k)));
        args.push_back(dir.file(names.back()));
    }
    std::vector<std::string> full_args = args;
    // Element 5 is the directory after -o; this uninterrupted run supplies the reference pictures,
    // outside the directory that is checked for leftovers.
    full_args[5] = dir.file("full");
    ASSERT_EQ(run_gleamix(std::vector<std::string>(full_args.begin() + 1, full_args.end())).status, 0);
    const std::vector<std::uint8_t> old = {7, 7, 7};
    for (int delay_ms = 0; delay_ms <= 150; delay_ms += 30) {
        for (const std::string& name : names) write_file(dir.file("out/" + name), old);
        const pid_t pid = spawn_quietly(args);
        ASSERT_NE(pid, -1);
        const timespec pause{0, delay_ms * 1000000L};
        nanosleep(&pause, nullptr);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // Each picture is judged alone: after one signal some may be new and others still old, but
        // none may be a mixture.
        for (const std::string& name : names) {
            const auto now = read_file(dir.file("out/" + name));
            if (now != old) {
                EXPECT_EQ(now, read_file(dir.file("full/" + name))) << name << " after " << delay_ms << " ms";
            }
        }
        EXPECT_EQ(names_in(dir.file("out")), names) << "after " << delay_ms << " ms";
    }
}

}  // namespace
