// Runs work items 0 .. count - 1 on up to `threads` threads, each item once.
// Which thread takes which item varies from run to run, so items must write
// disjoint data.  The first exception thrown by an item is rethrown here.
//
// The threads beside the calling one come from a pool kept for the life of
// the process: starting and ending them anew took a third of a millisecond
// a call, and a run makes a dozen calls.  Calls from several threads at once,
// and calls from inside an item, each take their own pool threads.
//
// Threads are only a speed-up: when the system cannot start one (too many
// processes, no address space for its stack), the items are shared among the
// threads that did start, down to the calling thread alone.  `id` stays
// below `threads` either way.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gleamix {

namespace detail {
// How many more threads may be set to work, started or taken from the pool,
// for tests that show what happens when the system refuses one.  Unlimited
// unless a test lowers it.
inline std::atomic<unsigned> threads_left_to_start{UINT_MAX};

// Takes one thread from that limit; false when none is left.
inline bool may_start_thread() {
    unsigned left = threads_left_to_start.load(std::memory_order_relaxed);
    while (left != UINT_MAX && !threads_left_to_start.compare_exchange_weak(left, left ? left - 1 : 0)) {}
    return left != 0;
}

// The pool threads lent to one call, counted down as they finish.
struct Lent {
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = 0;
};

// Sets up to `wanted` pool threads running run(context, id) for id 1, 2, ...,
// starting threads where the pool has none idle; returns how many it set
// going, fewer when no more could be had.
unsigned lend_threads(unsigned wanted, void (*run)(void*, unsigned), void* context, Lent& lent);
// Returns once every thread lent to `lent` has finished.
void wait_for_lent(Lent& lent);
}  // namespace detail

// The pool threads idle now: a call takes them before it starts any.
unsigned idle_threads();

// Lets the idle pool threads end; a later call starts new ones.  For a
// process that is done with its parallel work: its exit waits for every
// thread to wake and end, on a virtual machine's idle cores 2 to 4 ms for
// fourteen of them, which then overlaps with its last serial steps.
void end_idle_threads();

template <class Work>
void parallel_for(unsigned threads, std::size_t count, Work&& work) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto worker = [&](unsigned id) {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i, id);
        } catch (...) {
            std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    if (n <= 1) {
        worker(0);
    } else {
        detail::Lent lent;
        auto run = [](void* context, unsigned id) { (*static_cast<decltype(worker)*>(context))(id); };
        detail::lend_threads(n - 1, run, &worker, lent);
        worker(0);
        detail::wait_for_lent(lent);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace gleamix
