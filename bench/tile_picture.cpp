// Writes a picture tiled, mirrored at every seam, to a larger size, as a
// stand-in for a large photograph.
//   tile_picture IN WIDTH HEIGHT OUT

#include <cstdio>
#include <cstdlib>

#include "image/image.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tile_picture IN WIDTH HEIGHT OUT\n");
        return 2;
    }
    try {
        const gleamix::PlanarImage in = gleamix::read_image(argv[1]);
        const std::uint32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]);
        // An empty input has to leave here, since the loops below divide by its width and height.
        if (in.width == 0 || in.height == 0) return 1;
        gleamix::PlanarImage out;
        gleamix::allocate_planes(out, w, h);
        for (std::uint32_t y = 0; y < h; ++y) {
            // Even tiles run forwards and odd ones backwards. With an input height of 4, rows 0 to
            // 8 read source rows 0 1 2 3 3 2 1 0 0: the edge row comes twice, so both sides of a
            // seam match.
            const std::uint32_t ty = y / in.height, sy = ty % 2 ? in.height - 1 - y % in.height : y % in.height;
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t tx = x / in.width, sx = tx % 2 ? in.width - 1 - x % in.width : x % in.width;
                // Each index uses its own picture's width as the row length, widened first so that
                // large pictures do not overflow 32 bits.
                const std::size_t from = std::size_t{sy} * in.width + sx, to = std::size_t{y} * w + x;
                out.red[to] = in.red[from];
                out.green[to] = in.green[from];
                out.blue[to] = in.blue[from];
            }
        }
        gleamix::write_image(out, argv[4]);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
