// Every float u in [0, 1] through detail::gauss_factor_ps, against the
// double-precision exp(-u / 2): prints the largest relative error, the bound
// the quick weights rest on.  Too slow for the test suite, which checks the
// upper binades in full and a sample of the rest.
//
//   gauss_factor_check [threads]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "flare/held_footprint.h"

int main(int argc, char** argv) {
    const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1;
    if (threads < 1 || threads > 64) {
        std::fprintf(stderr, "usage: gauss_factor_check [threads 1-64]\n");
        return 2;
    }
    constexpr std::uint32_t last = 0x3f800000;  // 1.0f
    struct Worst {
        double error = 0;
        float at = 0;
    };
    std::vector<Worst> worst(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Worst w;
            // Blocks of four floats, dealt out in turn.
            for (std::uint64_t from = 4 * std::uint64_t{t}; from <= last; from += 4 * std::uint64_t{threads}) {
                alignas(16) std::uint32_t in[4];
                for (std::uint32_t k = 0; k < 4; ++k) in[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(from + k, last));
                alignas(16) float out[4];
                _mm_store_ps(out, gleamix::detail::gauss_factor_ps(_mm_load_ps(reinterpret_cast<const float*>(in))));
                for (int k = 0; k < 4; ++k) {
                    float u;
                    std::memcpy(&u, &in[k], 4);
                    const double error = std::fabs(out[k] / std::exp(-0.5 * u) - 1);
                    if (!(error <= w.error)) w = {error, u};
                }
            }
            worst[t] = w;
        });
    }
    for (auto& p : pool) p.join();
    const Worst w = *std::max_element(worst.begin(), worst.end(), [](const Worst& a, const Worst& b) { return a.error < b.error; });
    std::printf("largest relative error %.4g = 2^%.3f at u = %a\n", w.error, std::log2(w.error), w.at);
    return 0;
}
