// Runs work items 0 .. count - 1 on up to `threads` threads, each item once.
// Which thread takes which item varies from run to run, so items must write
// disjoint data.  The first exception thrown by an item is rethrown here.
//
// Threads are only a speed-up: when the system cannot start one (too many
// processes, no address space for its stack), the items are shared among the
// threads that did start, down to the calling thread alone.  `id` stays
// below `threads` either way.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace gleamix {

namespace detail {
// How many more threads may start, for tests that show what happens when the
// system refuses one.  Unlimited unless a test lowers it.
inline std::atomic<unsigned> threads_left_to_start{UINT_MAX};

inline void start_thread(std::vector<std::thread>& pool, auto&& body, unsigned id) {
    unsigned left = threads_left_to_start.load(std::memory_order_relaxed);
    while (left != UINT_MAX && !threads_left_to_start.compare_exchange_weak(left, left ? left - 1 : 0)) {}
    if (left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    pool.emplace_back(body, id);
}
}  // namespace detail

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
        std::vector<std::thread> pool;
        try {
            pool.reserve(n - 1);
            for (unsigned id = 1; id < n; ++id) detail::start_thread(pool, worker, id);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        worker(0);
        for (auto& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace gleamix
