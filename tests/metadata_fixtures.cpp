/*
 * Builds an ICC profile and an Exif block byte by byte. Each call returns its own vector, so a
 * test can damage one without touching another.
 */
#include "metadata_fixtures.h"

#include <cstring>

namespace testing_support {

namespace {

void put_big_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

}  // namespace

std::vector<std::uint8_t> rgb_profile(std::size_t size, const char* colour_space) {
    std::vector<std::uint8_t> p(size);
    // The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0, but byte
    // 256 is 1792 + 1, stored as 1.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::memset(p.data(), 0, 132);
    put_big_u32(p, 0, static_cast<std::uint32_t>(size));
    put_big_u32(p, 8, 0x02100000);  // version 2.1
    std::memcpy(p.data() + 12, "mntr", 4);
    std::memcpy(p.data() + 16, colour_space, 4);
    std::memcpy(p.data() + 20, "XYZ ", 4);
    std::memcpy(p.data() + 36, "acsp", 4);
    put_big_u32(p, 68, 0x0000F6D6);  // the D50 illuminant
    put_big_u32(p, 72, 0x00010000);
    put_big_u32(p, 76, 0x0000D32D);
    put_big_u32(p, 128, 1);
    std::memcpy(p.data() + 132, "desc", 4);
    put_big_u32(p, 136, 144);
    // The one tag starts at 144, after the count at 128 and a 12-byte entry, so a smaller size
    // would wrap here.
    put_big_u32(p, 140, static_cast<std::uint32_t>(size - 144));
    return p;
}

std::vector<std::uint8_t> exif_with(unsigned orientation, std::size_t padding) {
    std::vector<std::uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                                   0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0,
                                   0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
                                   0, 0, 0, 0};
    t.resize(t.size() + padding, 0xEE);
    return t;
}

}  // namespace testing_support
