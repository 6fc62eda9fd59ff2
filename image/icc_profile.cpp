/*
 * Decides whether an ICC profile can go with an RGB picture, testing the fixed header fields first
 * and then walking the tag table within the size already checked.
 */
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
    // Colours are connected through XYZ or Lab; abstract, device-link and
    // named-colour profiles describe no picture's colours.
    if (std::memcmp(p + 20, "XYZ ", 4) != 0 && std::memcmp(p + 20, "Lab ", 4) != 0) return false;
    for (const char* c : {"abst", "link", "nmcl"}) {
        if (std::memcmp(p + 12, c, 4) == 0) return false;
    }
    if (big_u32(p + 64) >= 0xffff) return false;  // rendering intent
    const std::uint64_t tags = big_u32(p + header);
    // Dividing the room left counts whole 12-byte entries: a 160-byte profile has 28 bytes after
    // the tag count, room for 2, so a count of 3 is refused.
    if (tags == 0 || (profile.size() - header - 4) / 12 < tags) return false;
    for (std::uint64_t k = 0; k < tags; ++k) {
        const std::uint8_t* tag = p + header + 4 + 12 * k;
        // Held in 64 bits so that offset + size cannot wrap: in 32 bits 0xffffffff + 2 would give
        // 1 and pass.
        const std::uint64_t offset = big_u32(tag + 4), size = big_u32(tag + 8);
        if (offset < header || offset + size > profile.size()) return false;
    }
    return true;
}

}  // namespace gleamix
