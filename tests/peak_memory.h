// How much memory a piece of work takes at its peak, measured in a child
// process of its own so that nothing else the tests hold is counted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace testing_support {

// The growth of the resident set over `work`, run in a forked child, at its
// highest (VmHWM, reset in the child before the work starts); null when the
// child could not be made, could not set its peak back (a kernel before
// Linux 4.0) or did not finish.  Whatever `work` throws is
// caught in the child: a refusal counts what was taken before it.
std::optional<std::uint64_t> peak_bytes_of(const std::function<void()>& work);

// The bound every adversarial file is held to: 20 times the decoded picture
// (three bytes a pixel) and 64 MiB.
constexpr std::uint64_t peak_bound(std::uint64_t pixels) { return 20 * 3 * pixels + (std::uint64_t{64} << 20); }

}  // namespace testing_support
