// Sending an output file's bytes to the disk while the rest of it is still
// being made, so that the sync before its rename finds little left to do.
// Internal to the image library.
//
// Two things cost that sync its time: writing the pages, and the disk's own
// flush of its cache, which takes as long as the bytes written since the
// last one.  So every few MiB written, whole pages that hold their final
// bytes are started on their way (sync_file_range: the writes themselves
// never wait for the disk), and a thread of its own syncs what has come so
// far, one sync after another while bytes keep coming, through a second
// descriptor of the file: a sync takes the file's pending write error for
// the descriptor it is made through, and the output's own fsync at the end,
// which decides, still finds every error.  Nothing done here fails the
// output.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace gleamix {

namespace detail {
// Starts the write of [offset, offset + length) of `fd` to the disk, without
// waiting for it; 0, or -1 with errno.  sync_file_range where the system has
// it, nothing elsewhere.
using StartWriteBack = int (*)(int fd, std::uint64_t offset, std::uint64_t length);
int start_write_back_now(int fd, std::uint64_t offset, std::uint64_t length) noexcept;
// Syncs the file open at `fd`, waiting for it: fdatasync.
using SyncEarly = int (*)(int fd);
int sync_early_now(int fd) noexcept;
// The tests put stand-ins here to see what is asked for, or to make it fail.
inline std::atomic<StartWriteBack> start_write_back{start_write_back_now};
inline std::atomic<SyncEarly> sync_early{sync_early_now};
}  // namespace detail

class WriteBack {
public:
    // How many bytes are written between two starts, and at least between
    // two syncs: small enough that a megapixel's output is on its way while
    // it is drawn.
    static constexpr std::uint64_t default_step = std::uint64_t{1} << 20;

    // For the file open at `fd`, which the caller keeps open while this
    // lives; `sync_fd`, which this owns and closes, another descriptor of
    // the same file for the early syncs (none where -1).
    explicit WriteBack(int fd, int sync_fd = -1, std::uint64_t step = default_step) noexcept;
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;
    // Waits for a sync under way.
    ~WriteBack();

    // Bytes [offset, offset + n) of the file have been written and keep what
    // they hold.  Ranges may come in any order and from several threads;
    // each byte once.
    void written(std::uint64_t offset, std::uint64_t n) noexcept;
    // No more syncs are begun: the caller's own comes next.
    void stop() noexcept;

private:
    // The written bytes as disjoint runs, sorted, each with the end of the
    // pages already started from its beginning.
    struct Run {
        std::uint64_t begin, end, started;
    };
    void add(std::uint64_t begin, std::uint64_t end) noexcept;
    void start(std::uint64_t from, std::uint64_t to) noexcept;
    void ask_for_sync() noexcept;
    static void* sync_while_asked(void* self) noexcept;
    std::uint64_t page_down(std::uint64_t at) const noexcept { return at / page_ * page_; }
    std::uint64_t page_up(std::uint64_t at) const noexcept { return page_down(at + page_ - 1); }

    int fd_;
    std::uint64_t step_, page_;
    std::mutex lock_;
    std::uint64_t waiting_ = 0;  // bytes written since the last start
    // Rows written out of order leave gaps that close as the rest come: a
    // few dozen at a time.  A range that finds no room is started alone.
    std::array<Run, 64> runs_{};
    std::size_t count_ = 0;

    int sync_fd_;
    std::mutex sync_lock_;
    std::condition_variable asked_;
    bool sync_asked_ = false, stopping_ = false;
    // Started at the first step, if a thread can be had, with the pool's
    // small stack.
    pthread_t syncing_{};
    bool syncing_started_ = false;
};

}  // namespace gleamix
