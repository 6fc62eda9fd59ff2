#include <sys/mman.h>

#include <cstdint>

#include "image/image.h"

namespace gleamix {

namespace {

// Large planes are backed by huge pages where the system offers them on
// request: a 14-megapixel picture's six planes otherwise take twenty
// thousand page faults, most of them while the reader's threads queue on
// the kernel's locks.
void prefer_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

void allocate_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height, Depth depth) {
    const std::uint64_t n = std::uint64_t{width} * height * sample_bytes(depth);
    image.depth = depth;
    image.red.resize(n);
    image.green.resize(n);
    image.blue.resize(n);
    image.width = width;
    image.height = height;
    for (auto* plane : {&image.red, &image.green, &image.blue}) prefer_huge_pages(plane->data(), plane->size());
}

}  // namespace gleamix
