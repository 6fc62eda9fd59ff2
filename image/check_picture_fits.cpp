#include <algorithm>

#include "base/run_memory.h"
#include "image/codecs.h"

namespace gleamix {

namespace {

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void check_picture_fits(const ByteReader& in, std::uint32_t width, std::uint32_t height, Depth depth,
                        std::uint64_t decoder_bytes, unsigned reader_threads) {
    const std::uint64_t samples = std::uint64_t{width} * height * 3;
    const Depth kept = std::min(depth, in.depth_cap());
    // The planes read, and the lowered copy made of them while they last.
    std::uint64_t planes = samples * sample_bytes(depth);
    if (kept != depth) planes += samples * sample_bytes(kept);
    if (in.run()) {
        // The run holds the picture at least as deep as it is kept; what the
        // reader holds beyond the run's own planes is its own.  Checked
        // whatever the picture's size, since the run's own buffers and
        // threads can be most of what it takes.
        RunShape run = *in.run();
        run.sample_bytes = std::max(run.sample_bytes, sample_bytes(kept));
        const std::uint64_t run_planes = samples * run.sample_bytes;
        const std::uint64_t beyond = planes > run_planes ? planes - run_planes : 0;
        return check_run_start(run, width, height, saturated_sum(decoder_bytes, beyond), reader_threads);
    }
    const MemoryNeed need{saturated_sum(decoder_bytes, planes)};
    // Small pictures cost nothing to try, and reading the system's figures
    // does.
    if (need.bytes < (std::uint64_t{16} << 20)) return;
    if (const std::uint64_t refused = refused_bytes(read_memory_figures(), need)) refuse_memory(refused);
}

}  // namespace gleamix
