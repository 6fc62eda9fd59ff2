// How many threads a run may use.
#pragma once

namespace gleamix {

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_threads();

}  // namespace gleamix
