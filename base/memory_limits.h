// How much memory this process may still take, so that work too large for
// the machine is refused before it starts instead of failing, or being
// killed, after gigabytes have been taken.
//
// Every figure is in bytes.  "Unlimited" is UINT64_MAX.  Figures are read
// anew at each call, so a long-running process (the studio, a Python
// session) asks "what may this process still take" now, with whatever it
// already holds counted by the system itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/threads.h"

namespace gleamix {

inline constexpr std::uint64_t unlimited_bytes = UINT64_MAX;

// A cap below the system's limits on what reading one picture, or a run over
// it, may take; unlimited unless set.  For a program that reads files it
// does not trust within a budget of its own (a service, a fuzzer).
void set_memory_cap(std::uint64_t bytes);

// The limits the process runs under, as read from the system, and what each
// new thread costs it.
struct MemoryFigures {
    std::uint64_t cap = unlimited_bytes;            // set_memory_cap
    std::uint64_t address_limit = unlimited_bytes;  // RLIMIT_AS
    std::uint64_t address_used = 0;                 // VmSize
    std::uint64_t data_limit = unlimited_bytes;     // RLIMIT_DATA
    std::uint64_t data_used = 0;                    // VmData
    std::uint64_t cgroup_free = unlimited_bytes;    // the tightest control group's limit less its use
    std::uint64_t machine_free = unlimited_bytes;   // MemAvailable and free swap
    ThreadCost thread;                              // each new thread's stack and arena
    unsigned idle_threads = 0;                      // the pool's, already counted in what is used
};

// What a piece of work takes beside what the process holds now: buffers,
// and the threads it starts (those the pool has idle cost nothing more).
struct MemoryNeed {
    std::uint64_t bytes = 0;
    unsigned pool_threads = 0;   // with the pool's small stack
    unsigned other_threads = 0;  // with the C library's default stack
};

// The pool threads that a call on `threads` threads starts beyond the idle
// ones.
unsigned threads_to_start(unsigned threads, const MemoryFigures& figures);

// The least of the room every limit leaves for buffers.
std::uint64_t bytes_available(const MemoryFigures& figures);

// The room every limit leaves once `need` is taken, the least of them; 0
// when it does not fit.
std::uint64_t bytes_spare(const MemoryFigures& figures, const MemoryNeed& need);

// 0 when `need` fits every limit; otherwise the bytes it takes as the limit
// it does not fit counts them (a thread's reserved stack and arena count
// against address space, only what it touches against the memory a control
// group or the machine has).
std::uint64_t refused_bytes(const MemoryFigures& figures, const MemoryNeed& need);

// The figures as they will stand once `taken` has been taken too (what other
// work under way may still take): counted as each limit counts it, added to
// what is used and taken from what is free.  The cap, on one piece of work
// alone, stays.
MemoryFigures after_taking(const MemoryFigures& figures, const MemoryNeed& taken);

// Throws Error "Could not allocate N bytes for image.\n" unless `need` fits
// what this process may take now; refuse_memory throws it for N bytes.
void check_memory(const MemoryNeed& need);
[[noreturn]] void refuse_memory(std::uint64_t bytes);

// Reads the figures of this process now, and the cap.  A figure that cannot
// be read is left unlimited: the check must never refuse a picture for want
// of a file.
MemoryFigures read_memory_figures();

// ---- The parsers behind read_memory_figures, over the files' text ------------
// A "Name:   123 kB" line of /proc/self/status or /proc/meminfo, in bytes.
std::uint64_t kilobyte_field(std::string_view text, std::string_view name);
// A "name value" line of a control group's memory.stat.
std::uint64_t stat_field(std::string_view text, std::string_view name);
// A control group v2 memory.max ("max" or a number), v1 limit_in_bytes.
std::uint64_t cgroup_limit(std::string_view text);

// The memory controller's directories that hold this process, from its own
// group up to the root of each hierarchy that is mounted, read from
// /proc/self/cgroup and /proc/self/mountinfo.
struct CgroupDirectory {
    std::string path;
    bool v2 = false;
};
std::vector<CgroupDirectory> memory_cgroups(std::string_view proc_cgroup, std::string_view mountinfo);

}  // namespace gleamix
