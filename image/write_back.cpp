#include "image/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/parallel.h"
#include "base/threads.h"

namespace gleamix {

int detail::start_write_back_now(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
    // The write alone, never SYNC_FILE_RANGE_WAIT_*: a wait takes the file's
    // pending write error for itself, and the fsync at the end, through the
    // same descriptor, would then find none.
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
    errno = ENOSYS;
    return -1;
#endif
}

int detail::sync_early_now(int fd) noexcept { return ::fdatasync(fd); }

WriteBack::WriteBack(int fd, int sync_fd, std::uint64_t step) noexcept
    : fd_(fd), step_(std::max<std::uint64_t>(step, 1)), sync_fd_(sync_fd) {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

WriteBack::~WriteBack() {
    stop();
    if (syncing_started_) ::pthread_join(syncing_, nullptr);
    if (sync_fd_ >= 0) ::close(sync_fd_);
}

void WriteBack::written(std::uint64_t offset, std::uint64_t n) noexcept {
    if (fd_ < 0 || n == 0) return;
    std::lock_guard held(lock_);
    add(offset, offset + n);
    waiting_ += n;
    if (waiting_ < step_) return;
    waiting_ = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Run& run = runs_[i];
        const std::uint64_t to = page_down(run.end);
        if (to > run.started) start(run.started, to);
        run.started = std::max(run.started, to);
    }
    ask_for_sync();
}

void WriteBack::add(std::uint64_t begin, std::uint64_t end) noexcept {
    // The runs that [begin, end) meets or touches, first .. last - 1.
    std::size_t first = 0;
    while (first < count_ && runs_[first].end < begin) ++first;
    std::size_t last = first;
    while (last < count_ && runs_[last].begin <= end) ++last;
    if (first == last) {
        if (count_ == runs_.size()) {
            start(page_up(begin), page_down(end));
            return;
        }
        std::move_backward(runs_.begin() + first, runs_.begin() + count_, runs_.begin() + count_ + 1);
        runs_[first] = {begin, end, page_up(begin)};
        ++count_;
        return;
    }
    Run merged = runs_[first];
    // The pages started from the first run's beginning stay started; those
    // of the runs it now joins may be asked for again, which costs nothing
    // for pages already on their way.
    if (begin < merged.begin) merged = {begin, merged.end, page_up(begin)};
    merged.end = std::max(end, runs_[last - 1].end);
    runs_[first] = merged;
    std::move(runs_.begin() + last, runs_.begin() + count_, runs_.begin() + first + 1);
    count_ -= last - first - 1;
}

void WriteBack::start(std::uint64_t from, std::uint64_t to) noexcept {
    if (to <= from) return;
    const int saved = errno;
    (void)detail::start_write_back.load()(fd_, from, to - from);
    errno = saved;
}

void WriteBack::ask_for_sync() noexcept {
    if (sync_fd_ < 0) return;
    {
        std::lock_guard held(sync_lock_);
        if (stopping_) return;
        sync_asked_ = true;
    }
    if (!syncing_started_) {
        pthread_attr_t attr;
        syncing_started_ = detail::may_start_thread() && ::pthread_attr_init(&attr) == 0;
        if (syncing_started_) {
            syncing_started_ = ::pthread_attr_setstacksize(&attr, thread_stack_bytes) == 0 &&
                               ::pthread_create(&syncing_, &attr, sync_while_asked, this) == 0;
            ::pthread_attr_destroy(&attr);
        }
        // Without one, the final sync does it all, as it would without.
        if (!syncing_started_) ::close(std::exchange(sync_fd_, -1));
        return;
    }
    asked_.notify_one();
}

// One sync after another while more bytes come: each covers all that came
// during the last, so that on a slow disk they are fewer and longer.
void* WriteBack::sync_while_asked(void* self) noexcept {
    auto& w = *static_cast<WriteBack*>(self);
    std::unique_lock held(w.sync_lock_);
    for (;;) {
        w.asked_.wait(held, [&] { return w.sync_asked_ || w.stopping_; });
        if (w.stopping_) return nullptr;
        w.sync_asked_ = false;
        held.unlock();
        (void)detail::sync_early.load()(w.sync_fd_);
        held.lock();
    }
}

void WriteBack::stop() noexcept {
    {
        std::lock_guard held(sync_lock_);
        stopping_ = true;
    }
    asked_.notify_one();
}

}  // namespace gleamix
