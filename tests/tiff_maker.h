// TIFF files laid out byte by byte, little-endian, for the tests of what
// libtiff's own writer would never make: a directory of thousands of
// entries, tiles larger than the picture, a missing tag.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

class RawTiff {
public:
    RawTiff();
    // Appends `data` after what is there, at an even offset; returns where.
    std::uint32_t add(const std::vector<std::uint8_t>& data);
    // An entry of SHORT (3) or LONG (4) values, or of bytes for the 1-byte
    // types, stored in the entry when they fit, else after the data.
    void entry(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint32_t>& values);
    // An entry whose value of `count` elements lies at `at`.
    void entry_at(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t at);
    // The file with its first directory last, its entries in the order given.
    std::vector<std::uint8_t> bytes() const;

private:
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<std::uint8_t> value;  // empty: `at` holds the offset
        std::uint32_t at;
    };
    std::vector<std::uint8_t> data_;
    std::vector<Entry> entries_;
};

// The entries of a picture of `width` x `height` in one strip at `at` of
// `bytes` bytes: grey (1) or RGB (2) samples of `bits`, uncompressed unless
// `compression` says otherwise, no Photometric entry when it is 0.
void picture_entries(RawTiff& t, std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                     std::uint16_t bits, std::uint16_t photometric, std::uint32_t at, std::uint32_t bytes,
                     std::uint16_t compression = 1);

}  // namespace testing_support
