// The memory a run needs and the room the system's limits leave it.

#include <gtest/gtest.h>

#include "base/memory_limits.h"

namespace {

using gleamix::MemoryFigures;
using gleamix::unlimited_bytes;

// The address space and data limits count less what is already used, and an overdrawn address
// space leaves 0 rather than wrapping round; the other two figures are free bytes already. In the
// last case 9000, 7500, 7000 and 7600 compete, so 7000 is the room.
TEST(MemoryLimits, TheTightestLimitLeavesTheRoom) {
    struct Case {
        const char* what;
        MemoryFigures figures;
        std::uint64_t room;
    };
    const std::vector<Case> cases = {
        {"nothing known", {}, unlimited_bytes},
        {"address space less what is mapped", {.address_limit = 1000, .address_used = 300}, 700},
        {"address space used up", {.address_limit = 1000, .address_used = 1200}, 0},
        {"data limit", {.data_limit = 5000, .data_used = 1000}, 4000},
        {"control group", {.cgroup_free = 2500}, 2500},
        {"machine", {.machine_free = 9000}, 9000},
        {"the least of all",
         {.address_limit = 10000, .address_used = 1000, .data_limit = 8000, .data_used = 500, .cgroup_free = 7000,
          .machine_free = 7600},
         7000},
    };
    for (const Case& c : cases) EXPECT_EQ(gleamix::bytes_available(c.figures), c.room) << c.what;
}

// Fields given in kB come back as bytes. An absent field reads as 0, while an absent limit below
// reads as unlimited.
TEST(MemoryLimits, FiguresAreReadFromTheSystemsText) {
    const std::string status = "Name:\tgleamix\nVmPeak:\t  20000 kB\nVmSize:\t   12345 kB\nVmData:\t 678 kB\n";
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmSize"), 12345u * 1024);
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmData"), 678u * 1024);
    EXPECT_EQ(gleamix::kilobyte_field(status, "VmSwap"), 0u);
    // The longer name comes first, so matching a mere prefix would return 5 * 1024.
    EXPECT_EQ(gleamix::kilobyte_field("MemAvailableX: 5 kB\nMemAvailable:   18945744 kB\n", "MemAvailable"),
              18945744ull * 1024);

    // The third text is 2^63 less 4096, so a huge number has to count as unlimited as well as the
    // word "max".
    const std::vector<std::pair<std::string, std::uint64_t>> limits = {
        {"max\n", unlimited_bytes},
        {"4294967296\n", 4294967296ull},
        {"9223372036854771712\n", unlimited_bytes},  // version 1's "no limit"
        {"", unlimited_bytes},
    };
    for (const auto& [text, limit] : limits) EXPECT_EQ(gleamix::cgroup_limit(text), limit) << text;
}

// Reads the real figures of the machine, so it fails where 16 MiB or less is left.
TEST(MemoryLimits, ThisProcessHasRoom) {
    // A test process is far from every limit: the room is real, not zero.
    EXPECT_GT(gleamix::bytes_available(gleamix::read_memory_figures()), std::uint64_t{16} << 20);
}

}  // namespace
