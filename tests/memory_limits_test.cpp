// The memory a run needs, the room the system's limits leave it, and runs
// under those limits: refused at once where they cannot fit, made where they
// can, never killed nor failed late.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/memory_limits.h"
#include "base/parallel.h"
#include "base/run_memory.h"
#include "flare/flare_plan.h"
#include "gleamix/gleamix.h"
#include "support.h"

using namespace testing_support;

namespace {

using gleamix::MemoryFigures;
using gleamix::MemoryNeed;
using gleamix::unlimited_bytes;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// ---- The room and the need ------------------------------------------------------

TEST(MemoryLimits, TheTightestLimitLeavesTheRoom) {
    struct Case {
        const char* what;
        MemoryFigures figures;
        std::uint64_t room;
    };
    const std::vector<Case> cases = {
        {"nothing known", {}, unlimited_bytes},
        {"address space less what is mapped", {.address_limit = 1000, .address_used = 300}, 700},
        {"address space used up", {.address_limit = 1000, .address_used = 1200}, 0},
        {"data limit", {.data_limit = 5000, .data_used = 1000}, 4000},
        {"control group", {.cgroup_free = 2500}, 2500},
        {"machine", {.machine_free = 9000}, 9000},
        {"the least of all",
         {.address_limit = 10000, .address_used = 1000, .data_limit = 8000, .data_used = 500, .cgroup_free = 7000,
          .machine_free = 7600},
         7000},
    };
    for (const Case& c : cases) EXPECT_EQ(gleamix::bytes_available(c.figures), c.room) << c.what;
}

TEST(MemoryLimits, EachLimitCountsTheThreadsAsItSeesThem) {
    // A new thread's stack and arena are address space; only its stack is
    // data; neither is much of the memory a control group counts.
    const gleamix::ThreadCost cost{.pool_stack = 100, .other_stack = 1000, .arena = 10000};
    struct Case {
        const char* what;
        MemoryFigures figures;
        MemoryNeed need;
        std::uint64_t refused;
    };
    const std::vector<Case> cases = {
        {"fits everywhere", {.address_limit = 100000, .thread = cost}, {5000, 2, 1}, 0},
        {"arenas and stacks past the address space",
         {.address_limit = 30000, .thread = cost},
         {5000, 2, 1},
         5000 + 2 * 100 + 1000 + 3 * 10000},
        {"stacks past the data limit", {.data_limit = 6000, .thread = cost}, {5000, 2, 1}, 5000 + 2 * 100 + 1000},
        {"buffers past a control group", {.cgroup_free = 4000, .thread = cost}, {5000, 0, 0}, 5000},
        {"threads already idle cost nothing", {.address_limit = 5000, .thread = cost}, {5000, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(gleamix::refused_bytes(c.figures, c.need), c.refused) << c.what;
    // What is left is the least any limit leaves, as each counts the need.
    const MemoryFigures two{.address_limit = 100000, .data_limit = 9000, .thread = cost};
    EXPECT_EQ(gleamix::bytes_spare(two, {5000, 2, 1}), 9000u - (5000 + 2 * 100 + 1000));
    EXPECT_EQ(gleamix::bytes_spare(two, {9000, 0, 0}), 0u);
    EXPECT_EQ(gleamix::bytes_spare(two, {9001, 0, 0}), 0u);
    const MemoryFigures idle{.idle_threads = 5};
    EXPECT_EQ(gleamix::threads_to_start(15, idle), 9u);
    EXPECT_EQ(gleamix::threads_to_start(4, idle), 0u);
    EXPECT_EQ(gleamix::threads_to_start(1, {}), 0u);
}

TEST(MemoryLimits, FiguresAreReadFromTheSystemsText) {
    const std::string status = "Name:\tgleamix\nVmPeak:\t  20000 kB\nVmSize:\t   12345 kB\nVmData:\t 678 kB\n";
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmSize"), 12345u * 1024);
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmData"), 678u * 1024);
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmSwap"), 0u);
    EXPECT_EQ(gleamix::kilobyte_field("MemAvailableX: 5 kB\nMemAvailable:   18945744 kB\n", "MemAvailable"),
              18945744ull * 1024);
    EXPECT_EQ(gleamix::stat_field("active_file 10\ntotal_active_file 300\ninactive_file 7\n", "total_active_file"),
              300u);

    const std::vector<std::pair<std::string, std::uint64_t>> limits = {
        {"max\n", unlimited_bytes},
        {"4294967296\n", 4294967296ull},
        {"9223372036854771712\n", unlimited_bytes},  // version 1's "no limit"
        {"", unlimited_bytes},
    };
    for (const auto& [text, limit] : limits) EXPECT_EQ(gleamix::cgroup_limit(text), limit) << text;
}

TEST(MemoryLimits, TheProcesssOwnControlGroupsAreFoundThroughTheMounts) {
    using Dirs = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string cgroup, mountinfo;
        Dirs dirs;  // "2:" marks a version 2 directory
    };
    const std::string v1_mount = "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    const std::string v2_mount = "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::vector<Case> cases = {
        {"version 1, a group of its own, up to the hierarchy's root",
         "9:name=systemd:/\n4:memory:/jobs/a1\n0::/\n", v1_mount,
         {"/sys/fs/cgroup/memory/jobs/a1", "/sys/fs/cgroup/memory/jobs", "/sys/fs/cgroup/memory"}},
        {"version 1 with other controllers on the same hierarchy",
         "3:cpu,memory:/x\n", "30 1 0:30 / /cg rw - cgroup cgroup rw,cpu,memory\n", {"/cg/x", "/cg"}},
        {"other controllers only", "3:cpu,cpuacct:/x\n", "30 1 0:30 / /cg rw - cgroup cgroup rw,cpu,cpuacct\n", {}},
        {"version 2, and the v1 hierarchy beside it",
         "4:memory:/\n0::/user/job\n", v1_mount + v2_mount,
         {"/sys/fs/cgroup/memory", "2:/sys/fs/cgroup/unified/user/job", "2:/sys/fs/cgroup/unified/user",
          "2:/sys/fs/cgroup/unified"}},
        {"a container's mount whose root is the group itself",
         "0::/machine/c7\n", "50 1 0:50 /machine/c7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {"2:/sys/fs/cgroup"}},
        {"a mount that does not reach the group", "0::/other\n",
         "50 1 0:50 /machine/c7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {}},
        {"a mount point with a space", "0::/g\n", "50 1 0:50 / /mnt/c\\040g rw shared:5 - cgroup2 none rw\n",
         {"2:/mnt/c g/g", "2:/mnt/c g"}},
        {"no memory hierarchy mounted", "4:memory:/a\n", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", {}},
    };
    for (const Case& c : cases) {
        Dirs got;
        for (const auto& d : gleamix::memory_cgroups(c.cgroup, c.mountinfo)) got.push_back((d.v2 ? "2:" : "") + d.path);
        EXPECT_EQ(got, c.dirs) << c.what;
    }
}

// Reads the real figures of the machine, so it fails where 16 MiB or less is left.
TEST(MemoryLimits, ThisProcessHasRoom) {
    // A test process is far from every limit: the room is real, not zero.
    EXPECT_GT(gleamix::bytes_available(gleamix::read_memory_figures()), std::uint64_t{16} << 20);
}

// ---- The estimate ------------------------------------------------------------------

TEST(RunMemory, TheEstimateCountsTheFlarePassesBuffersAsTheyAre) {
    // The estimate mirrors the pass's budgets and sizes; a change there must
    // change it too.
    const gleamix::FlareTuning tuning;
    const gleamix::PassBudgets budgets;
    EXPECT_EQ(budgets.canvas_bytes, tuning.canvas_bytes);
    EXPECT_EQ(budgets.memo_bytes, tuning.memo_bytes);
    EXPECT_EQ(budgets.weight_memo_bytes, tuning.weight_memo_bytes);
    EXPECT_EQ(budgets.weight_budget, tuning.weight_budget);
    EXPECT_EQ(tuning.min_band_rows, gleamix::detail::estimate_sizes.min_band_rows);
    EXPECT_EQ(tuning.listed_steps, gleamix::detail::estimate_sizes.listed_steps);
    EXPECT_EQ(sizeof(gleamix::ValueFlares), gleamix::detail::estimate_sizes.value_entry);
    EXPECT_EQ(sizeof(gleamix::FlarePlan::Flare), gleamix::detail::estimate_sizes.flare);
    EXPECT_EQ(sizeof(gleamix::SampleLight) + sizeof(std::uint32_t), gleamix::detail::estimate_sizes.sample);
    EXPECT_EQ(sizeof(gleamix::DeepLight<gleamix::Depth::u16>) + sizeof(std::uint32_t),
              gleamix::detail::estimate_sizes.sample);
    EXPECT_EQ(sizeof(gleamix::DeepLight<gleamix::Depth::f32>) + sizeof(std::uint32_t),
              gleamix::detail::estimate_sizes.wide_sample);
    EXPECT_EQ(sizeof(gleamix::Rgb), gleamix::detail::estimate_sizes.deep_colour);
    EXPECT_EQ(sizeof(gleamix::Step), gleamix::detail::estimate_sizes.step);
}

TEST(RunMemory, StagesGrowWithThePictureItsSamplesAndTheRunsKind) {
    gleamix::RunShape run;
    run.output = gleamix::FileFormat::tga;
    const auto big = gleamix::run_stages(run, 4000, 3000, 0), small = gleamix::run_stages(run, 400, 300, 0);
    EXPECT_GE(big.flare, 3 * 4000ull * 3000);
    EXPECT_GT(big.flare, small.flare);
    // Deeper samples: the planes, the canvases and the writer's buffers grow.
    gleamix::RunShape deep = run;
    deep.sample_bytes = 4;
    const auto d = gleamix::run_stages(deep, 4000, 3000, 0);
    EXPECT_GE(d.flare - big.flare, 9 * 4000ull * 3000);
    EXPECT_GE(d.read - big.read, 9 * 4000ull * 3000);
    // The library's render holds a second picture beside the source, the
    // studio its map as well.
    gleamix::RunShape render = run, studio = run;
    render.kind = gleamix::RunShape::Kind::render;
    studio.kind = gleamix::RunShape::Kind::studio;
    EXPECT_EQ(gleamix::run_stages(render, 4000, 3000, 0).flare - big.flare, 3 * 4000ull * 3000);
    EXPECT_EQ(gleamix::run_stages(studio, 4000, 3000, 0).flare - big.flare, 5 * 4000ull * 3000);
    // The level, once known, counts the values that can flare.
    EXPECT_LT(gleamix::run_stages(run, 4000, 3000, 0, 0.9).flare, gleamix::run_stages(run, 4000, 3000, 0, 0.1).flare);
    EXPECT_GT(gleamix::run_stages(run, 4000, 3000, 0, 0.9).flare, big.flare);
    // The reader's own buffers count while it reads.
    EXPECT_EQ(gleamix::run_stages(run, 4000, 3000, 12345).read - big.read, 12345u);
}

TEST(RunMemory, TheCachesTakeWhatIsLeftAndNoMore) {
    gleamix::RunShape run;
    run.threads = 8;
    const gleamix::PassBudgets full;
    const auto all = gleamix::pass_budgets(run, 3000, 2000, unlimited_bytes);
    EXPECT_EQ(all.canvas_bytes, full.canvas_bytes);
    EXPECT_EQ(all.memo_bytes, full.memo_bytes);
    const auto none = gleamix::pass_budgets(run, 3000, 2000, 0);
    EXPECT_EQ(none.canvas_bytes + none.memo_bytes + none.weight_memo_bytes + none.weight_budget, 0u);
    std::size_t last = 0;
    for (std::uint64_t spare : {MiB, 4 * MiB, 16 * MiB, 30 * MiB}) {
        const auto b = gleamix::pass_budgets(run, 3000, 2000, spare);
        EXPECT_LE(b.memo_bytes + b.weight_memo_bytes + 8 * b.weight_budget, spare) << spare;
        EXPECT_GE(b.memo_bytes, last) << spare;
        last = b.memo_bytes;
    }
}

// ---- Runs under limits ----------------------------------------------------------------

// A run of a program under a limit, and the address space it took at most.
struct Limited {
    int status = -1;         // exit status; minus the signal that ended it
    std::string err;         // its standard error
    std::uint64_t peak = 0;  // VmPeak as it exits
};

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv[0] with its address space limited to `address_limit` bytes
// (none when 0) and, when `cgroup` names one, in that control group.  With
// `peak` it is traced, only to read its peak at its exit, the one moment the
// kernel still has it and nothing more is taken.
Limited run_limited(const std::vector<std::string>& argv, std::uint64_t address_limit, const std::string& cgroup = "",
                    bool peak = true) {
    TempDir dir;
    const std::string err = dir.file("err");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string procs = cgroup.empty() ? "" : cgroup + "/cgroup.procs";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!procs.empty()) {
            // Joins the group before anything of the run is taken.
            char digits[24];
            int n = 0;
            for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
            char line[24];
            for (int i = 0; i < n; ++i) line[i] = digits[n - 1 - i];
            const int fd = ::open(procs.c_str(), O_WRONLY);
            if (fd < 0 || ::write(fd, line, static_cast<std::size_t>(n)) != n) ::_exit(126);
            ::close(fd);
        }
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(e, 2);
        if (address_limit > 0) {
            const struct rlimit r {address_limit, address_limit};
            ::setrlimit(RLIMIT_AS, &r);
        }
        if (peak) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    Limited got;
    int status = 0;
    if (peak) {
        ::waitpid(pid, &status, 0);  // stopped at its exec
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    for (;;) {
        if (::waitpid(pid, &status, 0) < 0) break;
        if (WIFEXITED(status)) {
            got.status = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) {
            got.status = -WTERMSIG(status);
            break;
        }
        int pass = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            got.peak = gleamix::kilobyte_field(text_of("/proc/" + std::to_string(pid) + "/status"), "VmPeak");
        } else if (WSTOPSIG(status) != SIGTRAP) {
            pass = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
    got.err = text_of(err);
    return got;
}

// "Could not allocate N bytes for image.\n", alone.
bool refused_up_front(const std::string& err) {
    const std::string head = "Could not allocate ", tail = " bytes for image.\n";
    if (err.size() <= head.size() + tail.size() || err.rfind(head, 0) != 0) return false;
    if (err.compare(err.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string n = err.substr(head.size(), err.size() - head.size() - tail.size());
    return n.find_first_not_of("0123456789") == std::string::npos;
}

PlanarImage generated_sky(std::uint32_t width, std::uint32_t height) {
    Random random{7};
    return make_image(width, height, [&](std::uint32_t, std::uint32_t) {
        if (random.below(60) == 0) {
            const auto v = static_cast<std::uint8_t>(120 + random.below(136));
            return Pixel{v, static_cast<std::uint8_t>(v - random.below(100)), static_cast<std::uint8_t>(255 - random.below(60))};
        }
        const auto v = static_cast<std::uint8_t>(random.below(40));
        return Pixel{v, v, static_cast<std::uint8_t>(v + random.below(10))};
    });
}

// A run, its limit in bytes of address space, and the output it leaves.
struct Attempt {
    Limited run;
    bool wrote = false;
    std::vector<std::uint8_t> bytes;
};

Attempt attempt(const std::vector<std::string>& args, const std::string& output, std::uint64_t limit) {
    std::remove(output.c_str());
    Attempt a;
    a.run = run_limited(args, limit);
    a.wrote = file_exists(output);
    if (a.wrote) a.bytes = read_file(output);
    return a;
}

TEST(MemoryRuns, AnAddressSpaceLimitGivesThePictureOrRefusesItAtOnce) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    const std::string sample = std::string(GLEAMIX_SOURCE_DIR) + "/examples/deep_field.tga";
    const std::string sky = dir.file("sky.png");
    write_file(sky, gleamix::encode_image(generated_sky(2000, 1500), gleamix::FileFormat::png));
    const std::string all = std::to_string(gleamix::available_threads());
    struct Case {
        std::string input;
        std::string threads;  // "" runs the command itself on every CPU it may use
        const char* output;
    };
    const std::vector<Case> cases = {
        {sample, "1", "out.tga"},  {sample, "15", "out.tga"}, {sample, "15", "out.png"}, {sample, "", "out.tga"},
        {sky, "1", "out.tga"},     {sky, "15", "out.tga"},    {sky, "1", "out.png"},     {sky, "15", "out.png"},
        {sky, "15", "out.tif"},    {sky, "1", "out.jpg"},
    };
    for (const Case& c : cases) {
        const std::string output = dir.file(c.output);
        std::vector<std::string> args = {GLEAMIX_LIMITED_RUN, c.threads, "-q", c.input, output};
        if (c.threads.empty()) args.erase(args.begin(), args.begin() + 2), args.insert(args.begin(), GLEAMIX_EXE);
        const std::string what = c.input + " to " + c.output + " on " + (c.threads.empty() ? all : c.threads) + " threads";
        // Its real need: the peak of a run that no limit gets near.
        const Attempt free = attempt(args, output, 64ull << 30);
        ASSERT_EQ(free.run.status, 0) << what << ": " << free.run.err;
        ASSERT_TRUE(free.wrote) << what;
        // A tenth more gives the picture, byte for byte.
        const Attempt roomy = attempt(args, output, free.run.peak / 10 * 11);
        EXPECT_EQ(roomy.run.status, 0) << what << ": " << roomy.run.err;
        EXPECT_TRUE(roomy.bytes == free.bytes) << what;
        // The least limit that gives it, to a two-hundredth ...
        std::uint64_t gives = free.run.peak / 10 * 11, refuses = free.run.peak / 10 * 8;
        ASSERT_NE(attempt(args, output, refuses).run.status, 0) << what;
        while (gives - refuses > gives / 200) {
            const std::uint64_t mid = refuses + (gives - refuses) / 2;
            (attempt(args, output, mid).run.status == 0 ? gives : refuses) = mid;
        }
        // ... and just below it, and halfway down to what the program takes
        // to start, a refusal before anything is written: never a failure
        // that comes late.
        const std::uint64_t start = run_limited({args[0], args.size() > 5 ? "1" : "--version", "--version"}, 0).peak;
        for (const std::uint64_t limit : {refuses, start + (refuses - start) / 2}) {
            const Attempt below = attempt(args, output, limit);
            EXPECT_EQ(below.run.status, 1) << what << " at " << limit;
            EXPECT_TRUE(refused_up_front(below.run.err)) << what << " at " << limit << ": " << below.run.err;
            EXPECT_FALSE(below.wrote) << what << " at " << limit;
        }
    }
}

TEST(MemoryRuns, ABatchsPicturesWaitForRoomBesideEachOtherAndOnlyOneThatCannotFitAloneIsRefused) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    // Pictures whose planes are most of what a run takes.
    const std::vector<std::uint8_t> sky = gleamix::encode_tga(generated_sky(3000, 2000));
    const std::vector<std::string> skies = {dir.file("sky1.tga"), dir.file("sky2.tga"), dir.file("sky3.tga")};
    for (const std::string& name : skies) write_file(name, sky);
    write_file(dir.file("large.tga"), gleamix::encode_tga(make_image(5000, 4000, [](std::uint32_t x, std::uint32_t) {
                   return x == 7 ? Pixel{255, 255, 255} : Pixel{9, 9, 9};
               })));
    // Room for one picture at a time: half as much again as one alone takes
    // beyond what the program takes to start.
    const std::string out = dir.file("out");
    const Attempt alone = attempt({GLEAMIX_LIMITED_RUN, "2", "-q", "-o", out, skies[0]}, out + "/sky1.tga", 64ull << 30);
    ASSERT_EQ(alone.run.status, 0) << alone.run.err;
    const std::uint64_t start = run_limited({GLEAMIX_LIMITED_RUN, "1", "--version"}, 0).peak;
    ASSERT_LT(start, alone.run.peak);
    // On two threads, two pictures at once.
    const std::vector<std::string> batch = {GLEAMIX_LIMITED_RUN, "2", "-q", "-o", out, skies[0], dir.file("large.tga"),
                                            skies[1], skies[2]};
    std::filesystem::remove_all(out);
    const Limited r = run_limited(batch, start + (alone.run.peak - start) / 2 * 3, "", false);
    EXPECT_EQ(r.status, 1);
    const std::string head = dir.file("large.tga") + ": ", tail = "1 of 4 pictures failed.\n";
    ASSERT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
    EXPECT_TRUE(refused_up_front(r.err.substr(head.size(), r.err.size() - head.size() - tail.size()))) << r.err;
    for (const char* name : {"sky1.tga", "sky2.tga", "sky3.tga"}) {
        EXPECT_TRUE(read_file(out + "/" + std::string(name)) == alone.bytes) << name;
    }
}

// ---- Control groups ----------------------------------------------------------------

// A memory group of the test's own under the process's v1 group, removed
// at the end, once the runs in it have ended.
struct Cgroup {
    std::string path;
    Cgroup() = default;
    Cgroup(const Cgroup&) = delete;
    ~Cgroup() {
        if (!path.empty()) ::rmdir(path.c_str());
    }
};

bool write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

// A picture that compresses to almost nothing and holds a few stars.
std::vector<std::uint8_t> flat_png(std::uint32_t width, std::uint32_t height) {
    return gleamix::encode_image(make_image(width, height, [](std::uint32_t x, std::uint32_t y) {
                                     return x % 997 == 3 && y % 991 == 5 ? Pixel{250, 240, 255} : Pixel{12, 12, 14};
                                 }),
                                 gleamix::FileFormat::png);
}

TEST(MemoryRuns, AControlGroupsLimitRefusesWhatCannotFitInsteadOfBeingKilled) {
    std::string parent;
    for (const auto& d : gleamix::memory_cgroups(text_of("/proc/self/cgroup"), text_of("/proc/self/mountinfo"))) {
        if (!d.v2) {
            parent = d.path;  // the first is the process's own
            break;
        }
    }
    if (parent.empty()) GTEST_SKIP() << "no version 1 memory controller holds this process";
    Cgroup group;
    group.path = parent + "/gleamix-test-" + std::to_string(::getpid());
    if (::mkdir(group.path.c_str(), 0755) != 0) {
        const int error = errno;
        group.path.clear();
        GTEST_SKIP() << "no memory group can be made under " << parent << ": " << std::strerror(error);
    }
    constexpr std::uint64_t limit = 128 * MiB;
    ASSERT_TRUE(write_text(group.path + "/memory.limit_in_bytes", std::to_string(limit)));
    ASSERT_EQ(gleamix::cgroup_limit(text_of(group.path + "/memory.limit_in_bytes")), limit);
    TempDir dir;
    write_file(dir.file("fits.png"), flat_png(2500, 2000));   // 15 MB of planes
    write_file(dir.file("large.png"), flat_png(7000, 7000));  // 147 MB
    // The sanitizer's quarantine keeps what is freed resident: only a run
    // without it has the room of the one that fits.
    if (!GLEAMIX_TEST_ADDRESS_SANITIZER) {
        const Limited fits = run_limited({GLEAMIX_EXE, "-q", dir.file("fits.png"), "/dev/null"}, 0, group.path, false);
        EXPECT_EQ(fits.status, 0) << fits.err;
    }
    // Killed by the kernel, the run would end with SIGKILL.
    const Limited large =
        run_limited({GLEAMIX_EXE, "-q", dir.file("large.png"), "/dev/null"}, 0, group.path, false);
    EXPECT_EQ(large.status, 1);
    EXPECT_TRUE(refused_up_front(large.err)) << large.err;
    // Python's flare_file, in the same group, the same way.
    const std::string module = std::string(GLEAMIX_EXE).substr(0, std::string(GLEAMIX_EXE).rfind('/')) + "/python";
    struct stat st {};
    if (GLEAMIX_TEST_ADDRESS_SANITIZER || ::stat(module.c_str(), &st) != 0) return;
    const Limited python = run_limited(
        {"/usr/bin/env", "PYTHONPATH=" + module, "python3", "-c",
         "import sys, gleamix\n"
         "try:\n    gleamix.flare_file(sys.argv[1], '/dev/null')\n"
         "except gleamix.Error as e:\n    sys.stderr.write(str(e).rstrip() + '\\n')\n",
         dir.file("large.png")},
        0, group.path, false);
    EXPECT_EQ(python.status, 0);
    EXPECT_TRUE(refused_up_front(python.err)) << python.err;
}

// ---- Threads and writers that cannot get memory ------------------------------------

// The exit status of `body` run in a child process whose address space
// is limited to what it holds now and `room` bytes more.
template <class Body>
int with_room(std::uint64_t room, Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        const std::uint64_t used = gleamix::kilobyte_field(text_of("/proc/self/status"), "VmSize");
        const struct rlimit r {used + room, used + room};
        ::setrlimit(RLIMIT_AS, &r);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(MemoryLimits, PoolThreadsTakeLittleAddressSpace) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    // Fifteen threads at once within 8 MiB of address space: the C
    // library's default stacks would not let even one start.
    const int started = with_room(8 * MiB, [] {
        std::set<unsigned> ids;
        std::mutex lock;
        std::atomic<unsigned> arrived{0};
        // Each item waits for the others, so that no thread takes two; a
        // thread that never started leaves the rest to wait out the time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        gleamix::parallel_for(15, 15, [&](std::size_t, unsigned id) {
            {
                std::lock_guard held(lock);
                ids.insert(id);
            }
            ++arrived;
            while (arrived < 15 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        });
        return static_cast<int>(ids.size());
    });
    EXPECT_EQ(started, 15);
}

TEST(MemoryLimits, AWriterOutOfMemorySaysSoAndNotThatTheWriteFailed) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    struct Case {
        const char* format;
        const char* name;
        std::uint64_t room;  // enough for gleamix's own buffers, not for the codec's
    };
    const std::vector<Case> cases = {
        {"png", "out.png", 192 << 10},  // deflate's state
        {"jpeg", "out.jpg", 64 << 10},  // libjpeg's pools
        {"tiff", "out.tif", 1 * MiB},   // the file in memory
        {"webp", "out.webp", 5 * MiB},  // the encoder's picture, beside the RGB copy
        {"tga", "out.tga", 512 << 10},  // the writer's chunks
    };
    for (const Case& c : cases) {
        for (const bool in_memory : {false, true}) {
            const std::string path = dir.file(c.name);
            const Limited r = run_limited(
                {GLEAMIX_WRITE_IN_LITTLE_ROOM, c.format, std::to_string(c.room), in_memory ? "-" : path}, 0, "", false);
            EXPECT_EQ(r.err, "memory\n") << c.name << (in_memory ? " in memory" : " to a file");
            EXPECT_FALSE(file_exists(path)) << c.name;
        }
    }
}

}  // namespace
