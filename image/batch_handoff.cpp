/*
 * Runs numbered steps on one lent helper thread or on the thread that waits for them, so that they
 * overlap the caller's other work. allow() raises the bound below which steps may start, next_
 * hands each out once under the mutex, and wait_for() returns once its step is done.
 */
#include "image/batch_handoff.h"

#include <algorithm>

namespace gleamix {

BatchHandoff::BatchHandoff(std::size_t count, void (*step)(void*, std::size_t), void* context, unsigned threads)
    : count_(count), step_(step), context_(context) {
    // wait_for() then runs the steps itself, so they must be waited for in order, none skipped.
    if (threads < 2 || count < 2) return;  // nothing to overlap
    auto body = [](void* self, unsigned) { static_cast<BatchHandoff*>(self)->help(); };
    detail::lend_threads(1, body, this, lent_);
}

BatchHandoff::~BatchHandoff() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    detail::wait_for_lent(lent_);
}

void BatchHandoff::allow(std::size_t end) {
    {
        std::lock_guard lock(mutex_);
        allowed_ = std::max(allowed_, std::min(end, count_));
    }
    changed_.notify_all();
}

void BatchHandoff::wait_for(std::size_t k) {
    std::unique_lock lock(mutex_);
    // Two slots hold the finished numbers: step 5 overwrites step 3 in slot 1, so the wait for 3
    // must return before allow(6).
    while (done_[k % 2] != static_cast<std::ptrdiff_t>(k)) {
        if (next_ == k && k < allowed_) {
            ++next_;
            run(k, lock);
        } else {
            changed_.wait(lock);
        }
    }
}

// A thread lent late, once the work is done or given up, returns at once.
void BatchHandoff::help() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < allowed_; });
        if (stop_ || next_ >= count_) return;
        run(next_++, lock);
    }
}

void BatchHandoff::run(std::size_t k, std::unique_lock<std::mutex>& lock) {
    // Unlocked, so that the other thread can claim step k + 1 meanwhile; next_ has already moved
    // past k.
    lock.unlock();
    step_(context_, k);
    lock.lock();
    done_[k % 2] = static_cast<std::ptrdiff_t>(k);
    changed_.notify_all();
}

}  // namespace gleamix
