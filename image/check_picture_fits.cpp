#include <algorithm>

#include "base/memory_limits.h"
#include "image/decoders.h"

namespace gleamix {

void check_picture_fits(const ByteReader& in, std::uint32_t width, std::uint32_t height, Depth depth,
                        std::uint64_t decoder_bytes) {
    const std::uint64_t samples = std::uint64_t{width} * height * 3;
    const Depth kept = std::min(depth, in.depth_cap());
    // The planes read, and the lowered copy made of them while they last.
    std::uint64_t planes = samples * sample_bytes(depth);
    if (kept != depth) planes += samples * sample_bytes(kept);
    // The decoder's buffers are given up before the run's own are taken.
    std::uint64_t needed = decoder_bytes > UINT64_MAX - planes ? UINT64_MAX : decoder_bytes + planes;
    if (in.for_run()) needed = std::max(needed, run_bytes(width, height, kept));
    // Small pictures cost nothing to try; reading the system's figures does.
    if (needed < (std::uint64_t{16} << 20)) return;
    if (needed > bytes_available(read_memory_figures())) {
        throw Error(format_message("Could not allocate %llu bytes for image.\n",
                                   static_cast<unsigned long long>(needed)));
    }
}

}  // namespace gleamix
