// The process under hostile conditions: signals its parent ignored, threads
// the system will not start.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/run.h"
#include "base/parallel.h"
#include "base/test_hooks.h"
#include "support.h"

namespace {

using namespace testing_support;

// The hexadecimal signal mask of one line of /proc/PID/status.
std::uint64_t signal_mask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return 0;
}

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

TEST(Signals, ThoseIgnoredAtStartStayIgnoredTheOthersAreHandled) {
    TempDir dir;
    const auto input = gleamix::encode_tga(sky(300, 200));
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    const std::string out = dir.file("out.tga");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // As nohup starts a command.
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        ::dup2(feed[0], 0);
        ::close(feed[0]);
        ::close(feed[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(GLEAMIX_EXE, GLEAMIX_EXE, "-", out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(feed[0]);
    // Waiting on its input, the process has set up its signals once SIGINT is caught.
    for (int i = 0; i < 2000 && !(signal_mask(pid, "SigCgt") & bit(SIGINT)); ++i) {
        const timespec pause{0, 5000000L};
        nanosleep(&pause, nullptr);
    }
    EXPECT_TRUE(signal_mask(pid, "SigCgt") & bit(SIGTERM));
    EXPECT_TRUE(signal_mask(pid, "SigIgn") & bit(SIGHUP));
    ::kill(pid, SIGHUP);
    // A process that died of the signal has closed its end of the pipe.
    const auto old_pipe_handler = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(feed[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::signal(SIGPIPE, old_pipe_handler);
    ::close(feed[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(file_exists(out));
}

// ---- Threads that cannot be started ------------------------------------------------

struct ThreadsLeft {
    explicit ThreadsLeft(unsigned n) { gleamix::test_hooks::threads_left_to_start = n; }
    ~ThreadsLeft() { gleamix::test_hooks::threads_left_to_start = UINT_MAX; }
};

// Every item of every call once, and each thread's id below the call's count.
void expect_each_item_once(unsigned threads, std::size_t count) {
    std::vector<std::atomic<int>> done(count);
    std::atomic<bool> ids_fit{true};
    gleamix::parallel_for(threads, count, [&](std::size_t i, unsigned id) {
        ++done[i];
        if (id >= threads) ids_fit = false;
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(done[i], 1) << "item " << i << " of " << count;
    EXPECT_TRUE(ids_fit);
}

TEST(Threads, ThatCannotStartLeaveTheirWorkToThoseThatDid) {
    // Threads idle in the pool are held to the limit as well.
    expect_each_item_once(8, 64);
    for (unsigned left : {0u, 1u, 3u}) {
        ThreadsLeft limit(left);
        std::vector<std::atomic<int>> done(5000);
        std::vector<std::atomic<int>> by_thread(8);
        gleamix::parallel_for(8, done.size(), [&](std::size_t i, unsigned id) {
            ++done[i];
            ++by_thread.at(id);
        });
        for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], 1) << "item " << i << ", " << left << " left";
        unsigned used = 0;
        for (auto& n : by_thread) used += n > 0;
        EXPECT_LE(used, left + 1);
    }
}

TEST(Threads, CallsAtOnceAndCallsFromInsideAnItemEachGetTheirOwn) {
    std::vector<std::thread> callers;
    std::atomic<int> inner{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                gleamix::parallel_for(5, 6, [&](std::size_t, unsigned) {
                    gleamix::parallel_for(3, 10, [&](std::size_t, unsigned) { ++inner; });
                });
                expect_each_item_once(7, 300);
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(inner, 4 * 20 * 6 * 10);
}

TEST(Threads, AShareOfCoresRunsNoMoreAtOnceAndGivesTheCoresThatComeFreeToCallsUnderWay) {
    // Four jobs on four cores: the first's own call gets no thread at first,
    // then those of the jobs that end, and never more than the four run.
    const gleamix::CoreShare share(4);
    std::atomic<int> running{0}, most{0};
    auto busy = [&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
    };
    std::vector<std::atomic<int>> done(600);
    std::vector<std::atomic<int>> by_id(8);
    gleamix::parallel_for(4, 4, [&](std::size_t job, unsigned) {
        if (job != 0) return busy();
        gleamix::parallel_for(8, done.size(), [&](std::size_t i, unsigned id) {
            ++done[i];
            ++by_id.at(id);
            busy();
        });
    });
    for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], 1) << "item " << i;
    EXPECT_LE(most, 4);
    unsigned ids = 0;
    for (auto& n : by_id) ids += n > 0;
    EXPECT_GT(ids, 1u);

    // A job that waits for another sets its core aside for that one's call.
    std::atomic<bool> finished{false};
    std::vector<std::atomic<int>> second_ids(4);
    {
        const gleamix::CoreShare two(2);
        gleamix::parallel_for(2, 2, [&](std::size_t job, unsigned) {
            if (job == 0) {
                const gleamix::CoreSetAside aside;
                while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            gleamix::parallel_for(4, 400, [&](std::size_t, unsigned id) {
                ++second_ids.at(id);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            finished = true;
        });
    }
    ids = 0;
    for (auto& n : second_ids) ids += n > 0;
    EXPECT_GT(ids, 1u);
}

TEST(Threads, EndedIdleThreadsAreStartedAgainWhenNeeded) {
    // Idle threads are let go again and again while calls come from several
    // threads: every item still runs once, and no call waits on a thread
    // that has ended.
    std::atomic<bool> calling{true};
    std::thread ender([&] {
        while (calling) {
            gleamix::end_idle_threads();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 30; ++round) expect_each_item_once(6, 200);
        });
    }
    for (auto& t : callers) t.join();
    calling = false;
    ender.join();
    gleamix::end_idle_threads();
    expect_each_item_once(8, 64);
}

TEST(Threads, AForkedChildSetsItsOwnThreadsToWork) {
    // The parent's pool threads do not exist in the child: handed work, they
    // would leave it waiting for ever, which the alarm cuts short.
    expect_each_item_once(8, 64);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        std::vector<std::atomic<int>> done(1000);
        gleamix::parallel_for(8, done.size(), [&](std::size_t i, unsigned) { ++done[i]; });
        for (auto& d : done)
            if (d != 1) ::_exit(2);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_each_item_once(8, 64);
}

TEST(Threads, ThatCannotStartChangeNoByteOfTheRun) {
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(300, 200)));
    auto run_with = [&](unsigned threads, unsigned left, const std::string& name) {
        ThreadsLeft limit(left);
        std::FILE* report = std::tmpfile();
        gleamix::run(std::vector<std::string>{"0.01", "30", dir.file("in.tga"), dir.file(name)}, report, threads);
        std::fclose(report);
        return read_file(dir.file(name));
    };
    const auto alone = run_with(1, UINT_MAX, "one.tga");
    EXPECT_EQ(run_with(8, 0, "none.tga"), alone);
    EXPECT_EQ(run_with(8, 2, "some.tga"), alone);
}

TEST(Threads, AProcessThatCannotStartThemStillFinishesTheRun) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    write_file(dir.file("in.tga"), gleamix::encode_tga(sky(300, 200)));
    ASSERT_EQ(run_gleamix({dir.file("in.tga"), dir.file("free.tga")}).status, 0);
    // Each thread's stack takes a gigabyte of address space, which holds one.
    const auto r = run_gleamix({dir.file("in.tga"), dir.file("tight.tga")}, "ulimit -s 1000000; ulimit -v 1500000;");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("tight.tga")), read_file(dir.file("free.tga")));
}

}  // namespace
