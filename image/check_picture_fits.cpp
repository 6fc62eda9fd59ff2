#include "base/run_memory.h"
#include "image/codecs.h"

namespace gleamix {

void check_picture_fits(const ByteReader& in, std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes,
                        unsigned reader_threads) {
    const std::uint64_t planes = std::uint64_t{width} * height * 3;
    MemoryNeed need{decoder_bytes > UINT64_MAX - planes ? UINT64_MAX : decoder_bytes + planes};
    // Small pictures cost nothing to try, and reading the system's figures
    // does; a run over one is checked all the same, since its own buffers
    // and threads can be most of what it takes.
    if (!in.run() && need.bytes < (std::uint64_t{16} << 20)) return;
    const MemoryFigures figures = read_memory_figures();
    if (in.run()) need = run_need(*in.run(), width, height, decoder_bytes, reader_threads, figures);
    if (const std::uint64_t refused = refused_bytes(figures, need)) refuse_memory(refused);
}

}  // namespace gleamix
