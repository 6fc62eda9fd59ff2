// Batches of rows that go through one step on a pool thread while the
// calling thread does its own work on the others: a JPEG writer's RGB rows
// laid out ahead of the encoder, a JPEG reader's decoded rows placed in the
// planes behind it.  Each batch has one of two slots, k % 2.  Internal to
// the image library.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/parallel.h"

namespace gleamix {

class BatchHandoff {
public:
    // step(context, k) for batches 0 .. count - 1, which must not throw.
    // A pool thread, where `threads` allows one beside the calling thread,
    // takes them in order as they are allowed; where none could be had, or
    // it is behind, the calling thread runs them itself as it waits for
    // them.  The bytes never depend on which thread ran what.
    BatchHandoff(std::size_t count, void (*step)(void*, std::size_t), void* context, unsigned threads);
    ~BatchHandoff();
    BatchHandoff(const BatchHandoff&) = delete;
    BatchHandoff& operator=(const BatchHandoff&) = delete;

    // Batches below `end` may go through the step.
    void allow(std::size_t end);
    // Returns once batch k has gone through the step.  Batch k + 2, which
    // takes its slot, must not be allowed before.
    void wait_for(std::size_t k);

private:
    void help();
    void run(std::size_t k, std::unique_lock<std::mutex>& lock);

    const std::size_t count_;
    void (*const step_)(void*, std::size_t);
    void* const context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0, allowed_ = 0;
    std::ptrdiff_t done_[2] = {-1, -1};  // the last batch of each slot through the step
    bool stop_ = false;
    detail::Lent lent_;
};

}  // namespace gleamix
