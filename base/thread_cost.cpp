#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>

#include "base/threads.h"

namespace gleamix {

namespace {

std::atomic<bool> arenas_kept_to_one{false};

std::size_t page_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

void keep_threads_small() {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        if (::pthread_attr_setstacksize(&attr, thread_stack_bytes) == 0) ::pthread_setattr_default_np(&attr);
        ::pthread_attr_destroy(&attr);
    }
    // Only under an address-space limit, which alone counts what an arena
    // reserves: one arena for all threads makes a small picture's run on
    // fifteen cores a millisecond or two slower, where their allocations
    // wait for each other.  Binds the allocator while the process has few
    // arenas yet (first thing in main it has only the main one).
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    if (::mallopt(M_ARENA_MAX, 1) == 1) arenas_kept_to_one.store(true);
#endif
}

ThreadCost thread_cost() {
    ThreadCost cost;
    const std::size_t guard = page_bytes();
    cost.pool_stack = thread_stack_bytes + guard;
    cost.other_stack = cost.pool_stack;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) cost.other_stack = size + guard;
        ::pthread_attr_destroy(&attr);
    }
    // Each thread's own arena, as the C library reserves it on 64-bit
    // systems (twice its largest mapping threshold, 32 MiB).
    if (!arenas_kept_to_one.load()) cost.arena = sizeof(void*) == 8 ? std::size_t{64} << 20 : std::size_t{1} << 20;
#endif
    return cost;
}

}  // namespace gleamix
