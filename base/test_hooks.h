// Knobs that only the tests turn, to show what the product does when the
// system refuses it something it asks for.  No header of the product
// includes this one: the code that meets the refusal reads its knob, and the
// tests set it.
#pragma once

#include <atomic>

namespace gleamix::test_hooks {

// How many more threads may be set to work, started or taken from the pool;
// unlimited (UINT_MAX) unless a test lowers it.
extern std::atomic<unsigned> threads_left_to_start;

}  // namespace gleamix::test_hooks
