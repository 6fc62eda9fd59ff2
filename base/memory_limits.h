// How much memory a run will take, and how much this process may still take,
// so that a picture too large for the machine is refused as soon as its size
// is known instead of after gigabytes have been taken.
//
// Every figure is in bytes.  "Unlimited" is UINT64_MAX.
#pragma once

#include <cstdint>
#include <string_view>

#include "gleamix/picture.h"

namespace gleamix {

inline constexpr std::uint64_t unlimited_bytes = UINT64_MAX;

// The bytes a whole run over a width x height picture of `depth` is sure to
// hold at once: the source and output planes (the output's levels as wide as
// the source's samples) and the lightness map.  The renderer's own buffers
// are left out (some runs take none, and some vary with the thread count),
// so that the estimate never exceeds what a run needs and the same picture
// is judged alike on every machine.
std::uint64_t run_bytes(std::uint32_t width, std::uint32_t height, Depth depth = Depth::u8);

// A cap below the system's limits on what reading one picture, or a run over
// it, may take; unlimited unless set.  For a program that reads files it
// does not trust within a budget of its own (a service, a fuzzer).
void set_memory_cap(std::uint64_t bytes);

// The limits the process runs under, as read from the system.
struct MemoryFigures {
    std::uint64_t cap = unlimited_bytes;            // set_memory_cap
    std::uint64_t address_limit = unlimited_bytes;  // RLIMIT_AS
    std::uint64_t address_used = 0;                 // VmSize
    std::uint64_t data_limit = unlimited_bytes;     // RLIMIT_DATA
    std::uint64_t data_used = 0;                    // VmData
    std::uint64_t cgroup_free = unlimited_bytes;    // the tightest control group's limit less its use
    std::uint64_t machine_free = unlimited_bytes;   // MemAvailable and free swap
};

// The least of the room every limit leaves.
std::uint64_t bytes_available(const MemoryFigures& figures);

// Reads the figures of this process now, and the cap.  A figure that cannot be read is
// left unlimited: the check must never refuse a picture for want of a file.
MemoryFigures read_memory_figures();

// The parsers behind read_memory_figures, over the files' text.
// A "Name:   123 kB" line of /proc/self/status or /proc/meminfo, in bytes.
std::uint64_t kilobyte_field(std::string_view text, std::string_view name);
// A control group v2 memory.max ("max" or a number), v1 limit_in_bytes.
std::uint64_t cgroup_limit(std::string_view text);

}  // namespace gleamix
