#include "base/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <new>
#include <system_error>
#include <vector>

#include "base/test_hooks.h"
#include "base/threads.h"

namespace gleamix {

std::atomic<unsigned> test_hooks::threads_left_to_start{UINT_MAX};

}  // namespace gleamix

namespace gleamix::detail {

bool may_start_thread() {
    auto& left_to_start = test_hooks::threads_left_to_start;
    unsigned left = left_to_start.load(std::memory_order_relaxed);
    while (left != UINT_MAX && !left_to_start.compare_exchange_weak(left, left ? left - 1 : 0)) {}
    return left != 0;
}

namespace {

// One pool thread: it sleeps until it is given a job, runs it, goes back to
// the idle list and only then reports the job finished, so that the next
// call finds it idle.
struct Worker {
    std::mutex lock;
    std::condition_variable given;
    void (*run)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned id = 0;
    Lent* lent = nullptr;
    bool core = false;  // the job runs on a core of the share
};

// Never destroyed: its threads sleep on through the process's exit, and a
// destroyed list could be touched by one that was finishing a job.
struct Pool {
    std::mutex lock;
    std::vector<Worker*> idle;
    // Workers of the parent process after a fork, kept so that they count as
    // reachable: their threads do not exist in the child.
    std::vector<Worker*> forsaken;
    // While a CoreShare lives: the cores that no thread of its work holds,
    // below 0 while threads that took theirs back find them all busy (each
    // core that comes free then pays that back first), and the calls that
    // wait for cores, oldest first.
    bool shared = false;
    int free_cores = 0;
    std::deque<Lent*> waiting;
};

Pool& pool() {
    static Pool* const p = [] {
        auto* made = new Pool;
        // A child process has none of the parent's threads: it starts its own.
        ::pthread_atfork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); },
                         [] {
                             Pool& q = pool();
                             q.forsaken.insert(q.forsaken.end(), q.idle.begin(), q.idle.end());
                             q.idle.clear();
                             q.lock.unlock();
                         });
        return made;
    }();
    return *p;
}

// Whether this thread runs on a core of the share.
thread_local bool holds_core = false;

struct Job {
    void (*run)(void*, unsigned) = nullptr;
    void* context = nullptr;
    unsigned id = 0;
    Lent* lent = nullptr;
};

// The next id of the oldest call that waits for a core, counted as running
// so that the call waits for it.  Under the pool's lock.
bool next_waiting_job(Pool& q, Job& job) {
    if (q.waiting.empty()) return false;
    Lent* lent = q.waiting.front();
    job = {lent->run, lent->context, lent->next_id++, lent};
    if (lent->next_id > lent->last_id) {
        lent->waiting_for_cores = false;
        q.waiting.pop_front();
    }
    std::lock_guard held(lent->lock);
    ++lent->running;
    return true;
}

// The last touch of `lent`, which lives in the caller's frame.
void report_finished(Lent* lent) {
    std::lock_guard done(lent->lock);
    if (--lent->running == 0) lent->finished.notify_all();
}

// The job that ends a pool thread.
void stop_serving(void*, unsigned) {}

void serve(Worker* w) {
    for (;;) {
        std::unique_lock held(w->lock);
        w->given.wait(held, [w] { return w->run != nullptr; });
        if (w->run == stop_serving) {
            held.unlock();
            delete w;
            return;
        }
        Job job{w->run, w->context, w->id, w->lent};
        const bool core = w->core;
        held.unlock();
        for (bool more = true; more;) {
            holds_core = core;
            job.run(job.context, job.id);  // never throws: parallel_for's worker catches everything
            holds_core = false;
            {
                std::lock_guard clear(w->lock);
                w->run = nullptr;
            }
            Lent* const finished = job.lent;
            {
                std::lock_guard back(pool().lock);
                Pool& q = pool();
                // A core of the share goes to a call that waits for one,
                // unless it is owed to a thread that took its own back.
                more = core && q.shared && q.free_cores >= 0 && next_waiting_job(q, job);
                if (!more) {
                    if (core && q.shared) ++q.free_cores;
                    q.idle.push_back(w);
                }
            }
            report_finished(finished);
        }
    }
}

void* serve_thread(void* w) {
    serve(static_cast<Worker*>(w));
    return nullptr;
}

// A detached thread with the pool's small stack; false when the system
// refuses one.
bool start_worker(Worker* w) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    bool started = ::pthread_attr_setstacksize(&attr, thread_stack_bytes) == 0 &&
                   ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    pthread_t thread;
    started = started && ::pthread_create(&thread, &attr, serve_thread, w) == 0;
    ::pthread_attr_destroy(&attr);
    return started;
}

Worker* idle_or_new_worker() {
    {
        std::lock_guard held(pool().lock);
        if (!pool().idle.empty()) {
            Worker* w = pool().idle.back();
            pool().idle.pop_back();
            return w;
        }
    }
    auto* w = new Worker;
    if (!start_worker(w)) {
        delete w;
        return nullptr;
    }
    return w;
}

// An idle or new pool thread; null when none can be had.
Worker* worker_if_allowed() {
    if (!may_start_thread()) return nullptr;
    try {
        return idle_or_new_worker();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void give(Worker* w, const Job& job, bool core) {
    {
        std::lock_guard held(w->lock);
        w->run = job.run;
        w->context = job.context;
        w->id = job.id;
        w->lent = job.lent;
        w->core = core;
    }
    w->given.notify_one();
}

// Sets pool threads going on the cores that are free, for the calls that
// wait for them.
void hand_out_free_cores() {
    Pool& q = pool();
    for (;;) {
        Job job;
        {
            std::lock_guard held(q.lock);
            if (!q.shared || q.free_cores <= 0 || !next_waiting_job(q, job)) return;
            --q.free_cores;
        }
        Worker* w = worker_if_allowed();
        if (!w) {
            {
                std::lock_guard held(q.lock);
                ++q.free_cores;
            }
            report_finished(job.lent);
            return;
        }
        give(w, job, true);
    }
}

// Gives the calling thread's core to the share's other work; false when it
// holds none.
bool set_core_aside() {
    if (!holds_core) return false;
    {
        std::lock_guard held(pool().lock);
        if (!pool().shared) return false;
        ++pool().free_cores;
    }
    holds_core = false;
    hand_out_free_cores();
    return true;
}

void take_core_back() {
    std::lock_guard held(pool().lock);
    if (!pool().shared) return;
    --pool().free_cores;
    holds_core = true;
}

}  // namespace

unsigned lend_threads(unsigned wanted, void (*run)(void*, unsigned), void* context, Lent& lent) {
    Pool& q = pool();
    bool shared = false;
    unsigned cores = wanted;
    {
        std::lock_guard held(q.lock);
        shared = q.shared;
        if (shared) cores = std::min<unsigned>(wanted, static_cast<unsigned>(std::max(q.free_cores, 0)));
        q.free_cores -= static_cast<int>(shared ? cores : 0);
    }
    unsigned lent_out = 0;
    for (unsigned id = 1; id <= cores; ++id) {
        Worker* w = worker_if_allowed();
        if (!w) break;
        {
            std::lock_guard held(lent.lock);
            ++lent.running;
        }
        give(w, {run, context, id, &lent}, shared);
        ++lent_out;
    }
    if (shared) {
        std::lock_guard held(q.lock);
        q.free_cores += static_cast<int>(cores - lent_out);
        if (lent_out < wanted && q.shared) {
            lent.run = run;
            lent.context = context;
            lent.next_id = lent_out + 1;
            lent.last_id = wanted;
            lent.waiting_for_cores = true;
            q.waiting.push_back(&lent);
        }
    }
    return lent_out;
}

void wait_for_lent(Lent& lent) {
    // Set by lend_threads on this thread; whether the call still waits for
    // cores, only under the pool's lock.
    if (lent.last_id != 0) {
        std::lock_guard held(pool().lock);
        if (lent.waiting_for_cores) {
            auto& waiting = pool().waiting;
            waiting.erase(std::find(waiting.begin(), waiting.end(), &lent));
            lent.waiting_for_cores = false;
        }
    }
    bool waits;
    {
        std::lock_guard held(lent.lock);
        waits = lent.running > 0;
    }
    const bool set_aside = waits && set_core_aside();
    {
        std::unique_lock held(lent.lock);
        lent.finished.wait(held, [&] { return lent.running == 0; });
    }
    if (set_aside) take_core_back();
}

}  // namespace gleamix::detail

namespace gleamix {

CoreShare::CoreShare(unsigned cores) {
    std::lock_guard held(detail::pool().lock);
    detail::pool().shared = true;
    detail::pool().free_cores = static_cast<int>(std::max(cores, 1u)) - 1;
    detail::holds_core = true;
}

CoreShare::~CoreShare() {
    std::lock_guard held(detail::pool().lock);
    detail::pool().shared = false;
    detail::pool().free_cores = 0;
    detail::holds_core = false;
}

CoreSetAside::CoreSetAside() : set_aside_(detail::set_core_aside()) {}

CoreSetAside::~CoreSetAside() {
    if (set_aside_) detail::take_core_back();
}

unsigned idle_threads() {
    std::lock_guard held(detail::pool().lock);
    return static_cast<unsigned>(detail::pool().idle.size());
}

void end_idle_threads() {
    std::vector<detail::Worker*> idle;
    {
        std::lock_guard held(detail::pool().lock);
        idle.swap(detail::pool().idle);
    }
    for (detail::Worker* w : idle) {
        {
            std::lock_guard held(w->lock);
            w->run = detail::stop_serving;
        }
        w->given.notify_one();
    }
}

}  // namespace gleamix
