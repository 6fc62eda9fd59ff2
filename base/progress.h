// How far a long piece of work has come, for a display on another thread.
// The worker sets `total` once, before it starts, and adds to `done` as it
// goes, both in units of its own choosing; readers only compare the two.
#pragma once

#include <atomic>
#include <cstdint>

namespace gleamix {

struct Progress {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> done{0};
};

}  // namespace gleamix
