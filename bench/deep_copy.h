// A deep picture made from an 8-bit one for the benchmarks: raised as
// convert_depth raises it (s * 257, s / 255), with a little noise in the low
// bits so that it compresses as a deep photograph does rather than as a
// raised one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "gleamix/gleamix.h"

namespace gleamix_bench {

inline gleamix::PlanarImage deep_copy(const gleamix::PlanarImage& eight, gleamix::Depth depth, unsigned threads = 0) {
    gleamix::PlanarImage p = gleamix::convert_depth(eight, depth, threads);
    if (depth == gleamix::Depth::u8) return p;
    std::uint64_t state = 27;
    for (gleamix::Plane* plane : {&p.red, &p.green, &p.blue}) {
        if (depth == gleamix::Depth::u16) {
            for (auto& s : p.samples<std::uint16_t>(*plane)) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                s = static_cast<std::uint16_t>(std::min<unsigned>(65535, s + (state >> 60)));
            }
        } else {
            for (auto& s : p.samples<float>(*plane)) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                s += static_cast<float>(state >> 40) * 0x1p-40f;
            }
        }
    }
    return p;
}

}  // namespace gleamix_bench
