#include "image/image.h"

namespace gleamix {

void allocate_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height) {
    std::uint64_t n = std::uint64_t{width} * height;
    image.red.resize(n);
    image.green.resize(n);
    image.blue.resize(n);
    image.width = width;
    image.height = height;
}

}  // namespace gleamix
