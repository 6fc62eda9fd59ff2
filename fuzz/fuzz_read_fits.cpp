/*
 * Runs read_fits on each libFuzzer input; a false result traps, which libFuzzer reports as a
 * crash.
 */
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!gleamix_fuzz::read_fits(data, size)) __builtin_trap();
    return 0;
}
