#include "image/icc_profile.h"

#include <cstring>

namespace gleamix {

namespace {

std::uint32_t big_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

bool icc_profile_fits_rgb(std::span<const std::uint8_t> profile) {
    constexpr std::size_t header = 128;
    if (profile.size() < header + 4) return false;
    const std::uint8_t* p = profile.data();
    if (big_u32(p) != profile.size()) return false;
    if (std::memcmp(p + 36, "acsp", 4) != 0 || std::memcmp(p + 16, "RGB ", 4) != 0) return false;
    const std::uint64_t tags = big_u32(p + header);
    return tags > 0 && (profile.size() - header - 4) / 12 >= tags;
}

}  // namespace gleamix
