// Runs work items 0 .. count - 1 on up to `threads` threads, each item once.
// Which thread takes which item varies from run to run, so items must write
// disjoint data.  The first exception thrown by an item is rethrown here.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace gleamix {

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
        pool.reserve(n - 1);
        for (unsigned id = 1; id < n; ++id) pool.emplace_back(worker, id);
        worker(0);
        for (auto& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace gleamix
