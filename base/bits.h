// Bit counting without a call.  The default build assumes no POPCNT
// instruction, and std::popcount then calls the C runtime's routine, which
// the flare pass reached for every flare it looked up.
#pragma once

#include <cstdint>

namespace gleamix {

inline int count_ones(std::uint64_t v) {
#if defined(__POPCNT__)
    return __builtin_popcountll(v);
#else
    v = v - (v >> 1 & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + (v >> 2 & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
#endif
}

}  // namespace gleamix
