// How far a long piece of work has come, for a display on another thread,
// and a way to stop it.  The worker sets `total` once, before it starts, and
// adds to `done` as it goes, both in units of its own choosing; readers only
// compare the two.  Another thread may set `cancel`: the worker then stops at
// its next convenient point, and what it was making is incomplete.
#pragma once

#include <atomic>
#include <cstdint>

namespace gleamix {

struct Progress {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> cancel{false};
};

}  // namespace gleamix
