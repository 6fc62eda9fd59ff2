// An output's way to the disk while it is written: which pages are started,
// that the early syncs go through a descriptor of their own, that a file
// ends complete and synced, and that nothing that fails on the way fails the
// output or hides a failure of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/parallel.h"
#include "base/test_hooks.h"
#include "file_size_limit.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/codecs.h"
#include "image/image.h"
#include "image/write_back.h"
#include "support.h"

namespace {

using namespace testing_support;

const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
constexpr std::uint64_t step = gleamix::WriteBack::default_step;

// What the stand-ins saw, and what they answer.
struct Seen {
    struct Start {
        int fd;
        std::uint64_t offset, length;
    };
    std::mutex lock;
    std::vector<Start> starts;
    std::vector<int> syncs;
    std::vector<dev_t> sync_devices;
    std::vector<ino_t> sync_inodes;
    // Whether the sync's descriptor shares the output's open file, its error
    // included (kcmp; -1 where the kernel cannot tell).
    int output_fd = -1;
    std::vector<long> shares_output;
    bool pass_starts = false;  // on to the real call, after noting
    int fail_with = 0;         // an errno that both fail with instead
};
Seen* seen = nullptr;

int start_stand_in(int fd, std::uint64_t offset, std::uint64_t length) {
    {
        std::lock_guard held(seen->lock);
        seen->starts.push_back({fd, offset, length});
    }
    if (seen->fail_with) return errno = seen->fail_with, -1;
    return seen->pass_starts ? gleamix::detail::start_write_back_now(fd, offset, length) : 0;
}

int sync_stand_in(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    {
        std::lock_guard held(seen->lock);
        seen->syncs.push_back(fd);
        seen->sync_devices.push_back(st.st_dev);
        seen->sync_inodes.push_back(st.st_ino);
        const long differ = ::syscall(SYS_kcmp, ::getpid(), ::getpid(), KCMP_FILE, fd, seen->output_fd);
        seen->shares_output.push_back(differ < 0 ? -1 : differ == 0);
    }
    if (seen->fail_with) return errno = seen->fail_with, -1;
    return 0;
}

// The stand-ins in place for a scope.
struct StandIns : Seen {
    StandIns() {
        seen = this;
        gleamix::detail::start_write_back = start_stand_in;
        gleamix::detail::sync_early = sync_stand_in;
    }
    ~StandIns() {
        gleamix::detail::start_write_back = gleamix::detail::start_write_back_now;
        gleamix::detail::sync_early = gleamix::detail::sync_early_now;
        seen = nullptr;
    }
    std::size_t syncs_seen() {
        std::lock_guard held(lock);
        return syncs.size();
    }
};

// ---- Which pages are started ------------------------------------------------------------

struct Write {
    std::uint64_t offset, length;
};

std::vector<Write> sequential(std::uint64_t piece, std::uint64_t total) {
    std::vector<Write> w;
    for (std::uint64_t at = 0; at < total; at += piece) w.push_back({at, std::min(piece, total - at)});
    return w;
}

// A TGA's header, then runs of one to 40 rows of `width` pixels.
std::vector<Write> header_and_row_runs(std::uint32_t width, std::uint32_t height, Random& rnd) {
    std::vector<Write> w = {{0, 18}};
    const std::uint64_t row = 3 * std::uint64_t{width};
    for (std::uint32_t y = 0; y < height;) {
        const std::uint32_t n = std::min<std::uint32_t>(height - y, 1 + rnd.below(40));
        w.push_back({18 + y * row, n * row});
        y += n;
    }
    return w;
}

void shuffle(std::vector<Write>& w, Random& rnd, std::size_t from = 0) {
    for (std::size_t k = w.size(); k > from + 1; --k) {
        std::swap(w[k - 1], w[from + rnd.below(static_cast<std::uint32_t>(k - from))]);
    }
}

TEST(WriteBack, StartsOnlyWholePagesAlreadyWrittenAndLeavesNoneBehind) {
    Random rnd{29};
    struct Case {
        const char* name;
        std::vector<Write> writes;
        bool none_behind = true;  // every whole page started once written
    };
    std::vector<Case> cases;
    cases.push_back({"one stream of small writes", sequential(1000, 300000)});
    cases.push_back({"one stream of writes larger than a step", sequential((1 << 20) + 5, 3 << 20)});
    auto rows = header_and_row_runs(1001, 400, rnd);
    cases.push_back({"a header, then rows in order", rows});
    std::reverse(rows.begin() + 1, rows.end());
    cases.push_back({"a header, then rows from the last", rows});
    rows = header_and_row_runs(4100, 300, rnd);
    shuffle(rows, rnd);
    cases.push_back({"runs of rows in any order", rows});
    // Every other piece first: more gaps than runs are kept.
    std::vector<Write> gaps;
    for (int parity : {1, 0}) {
        for (std::uint64_t k = parity; k < 300; k += 2) gaps.push_back({k * 5000, 5000});
    }
    // A piece that finds no room is started alone: the pages it shares with
    // its neighbours are left to the final sync.
    cases.push_back({"more gaps at once than runs are kept", gaps, false});
    // Pieces within pages, with a byte between each two: no page is ever whole.
    std::vector<Write> within;
    for (std::uint64_t at = 0; at < 20 * page; at += 700) within.push_back({at, 699});
    shuffle(within, rnd);
    cases.push_back({"pieces that never make a page whole", within});

    for (const std::uint64_t every : {std::uint64_t{1}, std::uint64_t{64} << 10, std::uint64_t{1} << 20}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + ", a start every " + std::to_string(every) + " bytes";
            std::uint64_t size = 0;
            for (const Write& w : c.writes) size = std::max(size, w.offset + w.length);
            // Which write wrote each byte, and after which write each page was
            // last asked for.
            std::vector<std::uint32_t> writer(size, UINT32_MAX);
            std::vector<std::uint32_t> started((size + page - 1) / page, UINT32_MAX);
            StandIns stand_ins;
            gleamix::WriteBack write_back(1000, -1, every);
            std::uint32_t last_start = UINT32_MAX;
            std::size_t bad = 0;
            for (std::uint32_t k = 0; k < c.writes.size(); ++k) {
                const Write& w = c.writes[k];
                std::fill(writer.begin() + w.offset, writer.begin() + w.offset + w.length, k);
                stand_ins.starts.clear();
                write_back.written(w.offset, w.length);
                for (const auto& s : stand_ins.starts) {
                    last_start = k;
                    const bool whole = s.fd == 1000 && s.length > 0 && s.offset % page == 0 && s.length % page == 0 &&
                                       s.offset + s.length <= size;
                    if (!whole || std::count(writer.begin() + s.offset, writer.begin() + s.offset + s.length, UINT32_MAX)) {
                        if (bad++ == 0) ADD_FAILURE() << what << ": started " << s.offset << " + " << s.length;
                        continue;
                    }
                    for (std::uint64_t p = s.offset / page; p < (s.offset + s.length) / page; ++p) started[p] = k;
                }
            }
            // A whole page that was never started was made whole after the
            // last start: what the final sync is left with.
            for (std::uint64_t p = 0; p < size / page; ++p) {
                const auto from = writer.begin() + p * page, to = from + page;
                if (started[p] != UINT32_MAX || std::count(from, to, UINT32_MAX)) continue;
                const std::uint32_t made_whole = *std::max_element(from, to);
                if (!c.none_behind || last_start == UINT32_MAX || made_whole > last_start) continue;
                if (bad++ == 0) ADD_FAILURE() << what << ": page " << p << " was whole and never started";
            }
            if (every == 1 && size >= 2 * page && c.writes.size() > 1 && std::string(c.name).find("never") == std::string::npos) {
                EXPECT_NE(last_start, UINT32_MAX) << what;
            }
        }
    }
}

// ---- Whole outputs --------------------------------------------------------------------

// Whether `path` lives in memory (a tmpfs, as /tmp is on many systems),
// where there is nothing to sync.
bool in_memory(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// Pages of the file that are not yet on the disk (dirty or being written);
// -1 where the kernel cannot tell (cachestat came with Linux 6.5) or the file
// lives in memory, where every page counts as dirty.
long unsynced_pages(const std::string& path) {
    if (in_memory(path)) return -1;
    struct Range {
        std::uint64_t offset, length;
    } range{0, 0};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } counts{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    constexpr long cachestat = 451;  // the same number on every architecture
    const long r = ::syscall(cachestat, fd, &range, &counts, 0);
    ::close(fd);
    return r == 0 ? static_cast<long>(counts.dirty + counts.writeback) : -1;
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

// How a test writes its picture through an AtomicOutput.
enum class Path { rows, tga_stream, png_stream };
const char* name_of(Path p) { return p == Path::rows ? "rows as drawn" : p == Path::tga_stream ? "TGA" : "PNG"; }

// Writes `picture` to `out` as the command does, the rows in runs from four
// threads; `halfway` runs once half of them are written.
void write_through(const PlanarImage& picture, gleamix::AtomicOutput& out, Path path,
                   const std::function<void()>& halfway = {}) {
    if (path != Path::rows) {
        gleamix::write_image(picture, out, path == Path::png_stream ? gleamix::FileFormat::png : gleamix::FileFormat::tga,
                             {}, 4);
        return;
    }
    bool complete = false;
    {
        gleamix::TgaRowsWriter rows(picture, out);
        const std::uint32_t half = picture.height / 2;
        auto write = [&](std::uint32_t from, std::uint32_t to) {
            std::vector<std::thread> threads;
            for (std::uint32_t t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (std::uint32_t y = from + 8 * t; y < to; y += 32) rows.write_rows(y, std::min(8u, to - y));
                });
            }
            for (auto& t : threads) t.join();
        };
        write(0, half);
        if (halfway) halfway();
        write(half, picture.height);
        complete = rows.complete();
    }
    if (!complete) out.fail();
    out.commit();
}

std::vector<std::uint8_t> encoded(const PlanarImage& picture, Path path) {
    return gleamix::encode_image(picture, path == Path::png_stream ? gleamix::FileFormat::png : gleamix::FileFormat::tga);
}

// Noise, which no codec shrinks: more than two steps in every format.
const PlanarImage& large_picture() {
    static const PlanarImage picture = [] {
        Random rnd{30};
        return noise_image(2000, 1600, rnd);
    }();
    return picture;
}

TEST(WriteBack, ALargeOutputGoesToTheDiskAsItIsWrittenAndEndsCompleteAndSynced) {
    for (const Path path : {Path::rows, Path::tga_stream, Path::png_stream}) {
        const std::string what = name_of(path);
        TempDir dir;
        // A new file: ext4 would write out one that replaces another as it
        // is renamed, sync or not.
        const std::string target = dir.file("out");
        const std::size_t descriptors = open_descriptors();
        // The early syncs are only noted: the last pages reach the disk
        // through the output's own sync, or not at all.
        StandIns seen;
        seen.pass_starts = true;
        int fd = -1;
        struct stat file {};
        {
            gleamix::AtomicOutput out(target);
            fd = seen.output_fd = out.descriptor();
            ASSERT_EQ(::fstat(fd, &file), 0);
            // Halfway through the rows, the early syncs are under way: the
            // second half waits for one, as long as a loaded machine may take.
            write_through(large_picture(), out, path, [&] {
                if (in_memory(dir.path)) return;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (seen.syncs_seen() == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_GT(seen.syncs_seen(), 0u) << what << ": no sync while the rows were written";
            });
        }
        EXPECT_EQ(read_file(target), encoded(large_picture(), path)) << what;
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out"}) << what;
        // Every descriptor the output took, its syncs' included, is closed.
        EXPECT_EQ(open_descriptors(), descriptors) << what;
        const long unsynced = unsynced_pages(target);
        if (unsynced >= 0) {
            EXPECT_EQ(unsynced, 0) << what << ": pages not on the disk after the commit";
        }

        // The pages are started at the output's descriptor, step by step;
        // the syncs go through another descriptor of the same file, whose
        // taking of a write error leaves it for the output's own fsync.
        ASSERT_GE(seen.starts.size(), 2u) << what;
        if (in_memory(dir.path)) {
            EXPECT_TRUE(seen.syncs.empty()) << what << ": syncs of a file in memory";
        }
        for (const auto& s : seen.starts) EXPECT_EQ(s.fd, fd) << what;
        for (std::size_t k = 0; k < seen.syncs.size(); ++k) {
            EXPECT_TRUE(seen.sync_devices[k] == file.st_dev && seen.sync_inodes[k] == file.st_ino) << what;
            EXPECT_NE(seen.shares_output[k], 1) << what << ": the early syncs would take the output's write error";
        }
    }
}

TEST(WriteBack, ASmallOutputTakesNoThreadAndNoEarlySync) {
    TempDir dir;
    StandIns seen;
    Random rnd{31};
    const PlanarImage picture = noise_image(500, 400, rnd);  // 600 KB
    for (const Path path : {Path::rows, Path::tga_stream}) {
        gleamix::AtomicOutput out(dir.file("small.tga"));
        write_through(picture, out, path);
        EXPECT_TRUE(seen.starts.empty() && seen.syncs.empty()) << name_of(path);
        EXPECT_EQ(read_file(dir.file("small.tga")), gleamix::encode_tga(picture)) << name_of(path);
    }
}

TEST(WriteBack, WhatFailsOnTheWayEarlyFailsNoOutput) {
    struct Case {
        const char* name;
        int fail_with;           // of both stand-ins
        unsigned threads_left;   // threads that may still start
        bool abandon;            // destroyed before its commit
    };
    const Case cases[] = {
        {"the starts and the syncs fail", EIO, UINT_MAX, false},
        {"the disk is full for them", ENOSPC, UINT_MAX, false},
        {"no thread can be had for the syncs", 0, 0, false},
        {"the output is given up", 0, UINT_MAX, true},
    };
    for (const Case& c : cases) {
        for (const Path path : {Path::rows, Path::tga_stream}) {
            const std::string what = std::string(c.name) + ", " + name_of(path);
            TempDir dir;
            const std::string target = dir.file("out.tga");
            write_file(target, {4, 5, 6});
            const std::size_t descriptors = open_descriptors();
            StandIns seen;
            seen.fail_with = c.fail_with;
            {
                gleamix::AtomicOutput out(target);
                gleamix::test_hooks::threads_left_to_start = c.threads_left;
                if (c.abandon) {
                    for (const auto* plane : {&large_picture().red, &large_picture().green, &large_picture().blue}) {
                        out.write(plane->data(), plane->size());
                    }
                } else {
                    write_through(large_picture(), out, path);
                }
                gleamix::test_hooks::threads_left_to_start = UINT_MAX;
            }
            EXPECT_FALSE(seen.starts.empty()) << what;
            if (c.threads_left == 0) {
                EXPECT_TRUE(seen.syncs.empty()) << what;
            }
            const auto expected = c.abandon ? std::vector<std::uint8_t>{4, 5, 6} : encoded(large_picture(), path);
            EXPECT_EQ(read_file(target), expected) << what;
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.tga"}) << what;
            EXPECT_EQ(open_descriptors(), descriptors) << what;
        }
    }
}

TEST(WriteBack, AWriteCutShortAnywhereIsAWriteErrorThatKeepsTheOldFile) {
    // Just past the header, within a step, at a step's end, just past it and
    // past a page beyond the second: what is written by then has been
    // started, and some of it synced.
    const std::uint64_t limits[] = {20, 100000, step, step + 1, 2 * step + page + 1};
    for (const Path path : {Path::rows, Path::tga_stream, Path::png_stream}) {
        for (const std::uint64_t limit : limits) {
            const std::string what = std::string(name_of(path)) + " cut at " + std::to_string(limit);
            TempDir dir;
            const std::string target = dir.file("keep");
            write_file(target, {9, 8, 7});
            std::string error;
            {
                gleamix::AtomicOutput out(target);
                FileSizeLimit cut(limit);
                try {
                    write_through(large_picture(), out, path);
                } catch (const gleamix::Error& e) {
                    error = e.what();
                }
            }
            EXPECT_EQ(error, "Write error, " + target + " file could not be written.\n") << what;
            EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{9, 8, 7})) << what;
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"keep"}) << what;
        }
    }
}

}  // namespace
