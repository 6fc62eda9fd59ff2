#include "image/exif.h"

namespace gleamix {

PlanarImage turned_upright(PlanarImage image, int orientation) {
    if (orientation == 1) return image;
    const std::uint32_t w = image.width, h = image.height;
    const bool swap = orientation >= 5;
    PlanarImage out;
    allocate_planes(out, swap ? h : w, swap ? w : h);
    out.metadata = std::move(image.metadata);
    out.warnings = std::move(image.warnings);
    for (std::uint32_t sy = 0; sy < h; ++sy) {
        for (std::uint32_t sx = 0; sx < w; ++sx) {
            std::uint32_t dx = sx, dy = sy;
            switch (orientation) {
                case 2: dx = w - 1 - sx; break;
                case 3: dx = w - 1 - sx; dy = h - 1 - sy; break;
                case 4: dy = h - 1 - sy; break;
                case 5: dx = sy; dy = sx; break;
                case 6: dx = h - 1 - sy; dy = sx; break;
                case 7: dx = h - 1 - sy; dy = w - 1 - sx; break;
                case 8: dx = sy; dy = w - 1 - sx; break;
            }
            const std::size_t from = std::size_t{sy} * w + sx, to = std::size_t{dy} * out.width + dx;
            out.red[to] = image.red[from];
            out.green[to] = image.green[from];
            out.blue[to] = image.blue[from];
        }
    }
    return out;
}

}  // namespace gleamix
