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
//
// Within a CoreShare a call gets only the threads that cores are free for,
// and more as cores come free while it runs (see CoreShare).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gleamix {

namespace detail {
// Whether one more thread may be set to work, started or taken from the
// pool; false only where a test has said that the system refuses it.
bool may_start_thread();

// The pool threads lent to one call, counted down as they finish.
struct Lent {
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = 0;
    // Within a CoreShare, what a thread that comes late runs, and the ids
    // still to give (next_id .. last_id), while the call waits for cores.
    void (*run)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned next_id = 0, last_id = 0;
    bool waiting_for_cores = false;
};

// Sets up to `wanted` pool threads running run(context, id) for id 1, 2, ...,
// starting threads where the pool has none idle; returns how many it set
// going, fewer when no more could be had.  Within a CoreShare, threads for
// the ids it could not give now come as cores come free, until
// wait_for_lent: `run` must let a thread that comes once the work is done
// return at once.
unsigned lend_threads(unsigned wanted, void (*run)(void*, unsigned), void* context, Lent& lent);
// Lends no more threads to `lent`, and returns once every thread lent to it
// has finished.  Within a CoreShare, the calling thread's core is lent to
// other work while it waits.
void wait_for_lent(Lent& lent);
}  // namespace detail

// While it lives, the process's parallel work shares `cores` (at least 1):
// the pool lends a thread only for a core that no other thread of the work
// holds, and a call that got fewer threads than it asked for gets more, up
// to them, as cores come free, until its last item has been taken.  For a
// process that does several jobs at once, each on a thread of its own (a
// batch's pictures in flight), so that each gets the cores the others leave
// and none is left idle while work waits.  The thread that makes it holds
// one of the cores, and each thread lent to its work holds one; a thread
// that waits for the threads lent to it gives its core to other work
// meanwhile.  Only one at a time; nothing changes the bytes any work makes.
class CoreShare {
public:
    explicit CoreShare(unsigned cores);
    ~CoreShare();
    CoreShare(const CoreShare&) = delete;
    CoreShare& operator=(const CoreShare&) = delete;
};

// While it lives, the calling thread's core (if it holds one of a
// CoreShare's) is other work's, for a thread that waits for something that
// other threads of the work must first do; it is taken back at the end even
// if every core is busy then.
class CoreSetAside {
public:
    CoreSetAside();
    ~CoreSetAside();
    CoreSetAside(const CoreSetAside&) = delete;
    CoreSetAside& operator=(const CoreSetAside&) = delete;

private:
    bool set_aside_ = false;
};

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
