#include "base/run_memory.h"
#include "image/codecs.h"

namespace gleamix {

void check_picture_fits(const ByteReader& in, std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes,
                        unsigned reader_threads) {
    if (in.run()) return check_run_start(*in.run(), width, height, decoder_bytes, reader_threads);
    const std::uint64_t planes = std::uint64_t{width} * height * 3;
    const MemoryNeed need{decoder_bytes > UINT64_MAX - planes ? UINT64_MAX : decoder_bytes + planes};
    // Small pictures cost nothing to try, and reading the system's figures
    // does; a run over one is checked all the same (above), since its own
    // buffers and threads can be most of what it takes.
    if (need.bytes < (std::uint64_t{16} << 20)) return;
    if (const std::uint64_t refused = refused_bytes(read_memory_figures(), need)) refuse_memory(refused);
}

}  // namespace gleamix
