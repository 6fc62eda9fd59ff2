// The progress line: its text, its drawing on a terminal, and that nothing
// of it appears anywhere but on a terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/progress_line.h"
#include "cli_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ProgressText, ShareDoneAndTimeLeft) {
    struct Case {
        std::uint64_t done, total;
        double elapsed;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 3, "0%"},
        {0, 100, 5, "0%"},
        {50, 100, 10, "50%, about 10 s left"},
        {1, 3, 1, "33%, about 2 s left"},
        {99, 100, 0.2, "99%, under 1 s left"},
        {10, 100, 10, "10%, about 1 min 30 s left"},
        {1, 1000, 59.9, "0%, about 997 min 20 s left"},
        {150, 100, 4, "100%, under 1 s left"},
        {1, 1ull << 62, 1e6, "0%, about 16666666 min 39 s left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gleamix::progress_text(c.done, c.total, c.elapsed), c.text) << c.done << "/" << c.total;
    }
}

// Both sides of a new pseudo-terminal; the line is written to `side`.
struct Pty {
    int master = -1, slave = -1;
    std::FILE* side = nullptr;
    Pty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        side = ::fdopen(slave, "w");
    }
    ~Pty() {
        if (side) std::fclose(side);
        if (master >= 0) ::close(master);
    }
    // Reads what has arrived until `wanted` is among it, or nothing more
    // comes for `patience`.
    std::string read_until(const std::string& wanted, std::chrono::milliseconds patience = 20s) {
        pollfd p{master, POLLIN, 0};
        while (received.find(wanted) == std::string::npos && ::poll(&p, 1, static_cast<int>(patience.count())) > 0) {
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    std::string received;
};

TEST(ProgressLine, DrawnInPlaceAfterItsPrefixAndClearedAtTheEnd) {
    for (const std::string prefix : {"working...", ""}) {
        Pty pty;
        ASSERT_NE(pty.side, nullptr);
        gleamix::ProgressLine line(pty.side, prefix, 0ms);
        line.progress()->total = 400;
        line.progress()->done = 100;
        const std::string wanted = "\r" + prefix + (prefix.empty() ? "" : " ") + "25%, ";
        EXPECT_NE(pty.read_until(wanted).find(wanted), std::string::npos) << prefix;
        line.progress()->done = 300;
        EXPECT_NE(pty.read_until("75%").find("75%"), std::string::npos) << prefix;
        // A shorter line blanks what the longer one before it left.
        line.progress()->done = 0;
        const std::string shorter = prefix + (prefix.empty() ? "" : " ") + "0%";
        EXPECT_EQ(visible_line(pty.read_until("\r" + shorter + " ")), shorter);
        line.finish();
        const std::string all = pty.read_until("\r" + prefix + std::string(20, ' '), 2s);
        EXPECT_EQ(all.substr(all.size() - prefix.size() - 1), "\r" + prefix) << prefix;
        EXPECT_EQ(visible_line(all), prefix);
        EXPECT_EQ(all.find_first_of("\n\033"), std::string::npos);
    }
}

TEST(ProgressLine, NothingBeforeTheDelayNorBeforeTheWorkIsEstimated) {
    Pty pty;
    ASSERT_NE(pty.side, nullptr);
    {
        gleamix::ProgressLine late(pty.side, "working...", 1h);
        late.progress()->total = 10;
    }
    {
        gleamix::ProgressLine unestimated(pty.side, "working...", 0ms);
        pty.read_until("%", 500ms);
    }
    EXPECT_EQ(pty.read_until("%", 200ms), "");
}

TEST(ProgressLine, NotDrawnBeforeItsTurn) {
    // A picture of a batch whose report waits for those before it.
    Pty pty;
    ASSERT_NE(pty.side, nullptr);
    std::atomic<bool> turn{false};
    gleamix::ProgressLine line(pty.side, "working...", 0ms, &turn);
    line.progress()->total = 4;
    line.progress()->done = 1;
    EXPECT_EQ(pty.read_until("%", 500ms), "");
    turn = true;
    EXPECT_NE(pty.read_until("25%").find("\rworking... 25%"), std::string::npos);
}

// A run long enough on one core that the line must appear.
class ProgressOfARun : public ::testing::Test {
protected:
    void SetUp() override {
        Random random{5};
        write_file(dir.file("in.tga"), gleamix::encode_tga(make_image(1000, 800, [&](std::uint32_t, std::uint32_t) {
                       const std::uint8_t v = random.uniform() < 0.02 ? 255 : 10;
                       return Pixel{v, static_cast<std::uint8_t>(v / 2 + 5), v};
                   })));
        // One of the CPUs this process may use, so that the run takes long
        // enough wherever the tests run.  The last of them: the SIGKILL test
        // times its runs on CPU 0, and these runs beside them there would
        // upset its measure.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        int cpu = CPU_SETSIZE - 1;
        while (cpu >= 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
        const std::string probe = "taskset -c " + std::to_string(cpu) + " true >/dev/null 2>&1";
        if (cpu >= 0 && std::system(probe.c_str()) == 0) one_core = {"taskset", "-c", std::to_string(cpu)};
    }
    std::vector<std::string> args(std::vector<std::string> options = {}) const {
        options.insert(options.end(), {"-t", "0.05", "-l", "40", dir.file("in.tga"), dir.file("out.tga")});
        return options;
    }
    TempDir dir;
    std::vector<std::string> one_core;
};

// What the terminal shows on the line the report ended, which it must have
// ended: a shell's prompt goes on the next.
std::string last_line_ended(const std::string& terminal) {
    if (!terminal.ends_with("\r\n")) return "not ended: " + terminal;
    return visible_line(terminal.substr(0, terminal.size() - 2));
}

TEST_F(ProgressOfARun, AppearsOnATerminalAndLeavesTheReportAsItWas) {
    const PtyResult r = run_on_pty(args(), "", one_core);
    ASSERT_EQ(r.status, 0) << r.terminal;
    EXPECT_NE(r.terminal.find("\rworking... "), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find(" s left"), std::string::npos) << r.terminal;
    EXPECT_EQ(last_line_ended(r.terminal), "working...");
    // The report is otherwise today's, its lines ended as a terminal ends them.
    const ExeResult plain = run_gleamix(args());
    std::string report;
    for (char c : plain.out) report += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(r.terminal.substr(0, report.size()), report);
    EXPECT_EQ(plain.out.back(), '.');
}

TEST_F(ProgressOfARun, AbsentWhenStandardErrorIsNotATerminal) {
    const PtyResult r = run_on_pty(args(), dir.file("err"), one_core);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("err")), std::vector<std::uint8_t>{});
    EXPECT_EQ(r.terminal.find('%'), std::string::npos) << r.terminal;
    EXPECT_EQ(last_line_ended(r.terminal), "working...");
}

TEST_F(ProgressOfARun, IsClearedBySignalsThatEndTheRun) {
    // Spikes so long that the run is still drawing when its line first
    // shows, on any number of cores; it is cut short, so it costs no more.
    const std::vector<std::string> long_run = {"-t", "0.05", "-l", "1000", dir.file("in.tga"), dir.file("out.tga")};
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const PtyResult r = run_on_pty(long_run, "", one_core, sig);
        ASSERT_TRUE(r.signalled) << r.terminal;
        EXPECT_EQ(r.status, 128 + sig) << r.terminal;
        EXPECT_EQ(visible_line(r.terminal), "working...") << sig;
    }
    EXPECT_FALSE(file_exists(dir.file("out.tga")));
}

TEST_F(ProgressOfARun, AFailureAfterTheReportStartsItsMessageOnALineOfItsOwn) {
    const std::string out = dir.file("missing/out.tga");
    const PtyResult r = run_on_pty({dir.file("in.tga"), out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.terminal.ends_with("working...\r\nTrouble opening TGA file " + out + "\r\nNo such file or directory\r\n"))
        << r.terminal;
}

TEST_F(ProgressOfARun, AbsentWhenQuiet) {
    const PtyResult r = run_on_pty(args({"--quiet"}), "", one_core);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.terminal, "");
}

}  // namespace
