#include "base/parallel.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <vector>

#include "base/threads.h"

namespace gleamix::detail {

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
};

// Never destroyed: its threads sleep on through the process's exit, and a
// destroyed list could be touched by one that was finishing a job.
struct Pool {
    std::mutex lock;
    std::vector<Worker*> idle;
    // Workers of the parent process after a fork, kept so that they count as
    // reachable: their threads do not exist in the child.
    std::vector<Worker*> forsaken;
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
        const auto run = w->run;
        void* const context = w->context;
        const unsigned id = w->id;
        Lent* const lent = w->lent;
        held.unlock();
        run(context, id);  // never throws: parallel_for's worker catches everything
        {
            std::lock_guard clear(w->lock);
            w->run = nullptr;
        }
        {
            std::lock_guard back(pool().lock);
            pool().idle.push_back(w);
        }
        // The last touch of `lent`, which lives in the caller's frame.
        std::lock_guard done(lent->lock);
        if (--lent->running == 0) lent->finished.notify_all();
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

}  // namespace

unsigned lend_threads(unsigned wanted, void (*run)(void*, unsigned), void* context, Lent& lent) {
    unsigned lent_out = 0;
    for (unsigned id = 1; id <= wanted; ++id) {
        if (!may_start_thread()) break;
        Worker* w = nullptr;
        try {
            w = idle_or_new_worker();
        } catch (const std::bad_alloc&) {
        }
        if (!w) break;
        {
            std::lock_guard held(lent.lock);
            ++lent.running;
        }
        {
            std::lock_guard held(w->lock);
            w->run = run;
            w->context = context;
            w->id = id;
            w->lent = &lent;
        }
        w->given.notify_one();
        ++lent_out;
    }
    return lent_out;
}

void wait_for_lent(Lent& lent) {
    std::unique_lock held(lent.lock);
    lent.finished.wait(held, [&] { return lent.running == 0; });
}

}  // namespace gleamix::detail

namespace gleamix {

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
