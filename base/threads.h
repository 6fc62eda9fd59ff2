// How many threads a run may use, and what each one costs the process.
#pragma once

#include <cstddef>

namespace gleamix {

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_threads();

// The stack of every thread the pool starts.  Its deepest work (the flare
// tracer, a deflated block or strip) stays within a few KiB: a whole run of
// every format passes on 16 KiB.  The C library's default, 8 MiB, is address
// space that a limit on it (ulimit -v) counts for every thread, 120 MiB on
// fifteen cores; and how many of the pool's threads a run has started when
// it takes most varies with their timing, by as much as their stacks.
// Sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GLEAMIX_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define GLEAMIX_SANITIZED_FRAMES 1
#endif
#endif
#if defined(GLEAMIX_SANITIZED_FRAMES)
inline constexpr std::size_t thread_stack_bytes = std::size_t{2} << 20;
#else
inline constexpr std::size_t thread_stack_bytes = std::size_t{128} << 10;
#endif

// For a program of gleamix's own (the command, the studio), called first
// thing in main: every thread the process starts from then on, not only the
// pool's, gets a stack of thread_stack_bytes, and under an address-space
// limit the C library keeps all threads' allocations in one arena, where it
// would reserve 64 MiB of address space for each new thread (on fifteen
// cores more than a run of a 16-megapixel picture needs).  Neither changes a
// byte of any output.  A library in someone else's process leaves both
// alone: the memory check then counts them.
void keep_threads_small();

// The address space the process takes for each thread it starts from now on:
// its stack and guard page, and the allocator's arena it may reserve.
struct ThreadCost {
    std::size_t pool_stack = 0;   // a pool thread's, guard page included
    std::size_t other_stack = 0;  // any other thread's (the C library's default)
    std::size_t arena = 0;        // reserved, not taken: only an address-space limit counts it
};
ThreadCost thread_cost();

}  // namespace gleamix
