// The pixel rows of a PNG file that is not interlaced and not a palette,
// read here from its IDAT chunks rather than through libpng: ISA-L inflates
// them in about half the time zlib takes.  libpng reads the chunks before
// them and those after.  Internal to the image library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/byte_reader.h"

struct inflate_state;

namespace gleamix {

// What goes wrong in the rows: the file ends early, or `message` says why
// they cannot be read.
struct PngRowsFailure {
    bool truncated = false;
    const char* message = nullptr;
};

class PngRows {
public:
    // `in` stands just after the header of the first IDAT chunk, whose data
    // are `length` bytes.  Each row holds `row_bytes` bytes of pixels of
    // `pixel_bytes` each.
    PngRows(ByteReader& in, std::uint32_t length, std::size_t row_bytes, std::size_t pixel_bytes);
    ~PngRows();
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    // The next row, its filter undone; it stays until the next call.
    // Throws PngRowsFailure.
    const std::uint8_t* next();
    // Reads to the end of the IDAT chunks, their data no longer looked at,
    // and returns the header of the chunk after them, which `in` has read
    // already; false when the file ends first.
    bool skip_to_next_chunk(std::uint8_t header[8]);

    // What reading holds besides the picture, for rows of `row_bytes`.
    static std::uint64_t bytes_held(std::size_t row_bytes);

private:
    bool refill();
    void next_chunk();

    ByteReader& in_;
    std::uint32_t left_;  // of the current chunk's data
    std::uint32_t crc_;   // of its type and the data read so far
    bool chunks_over_ = false;
    std::uint8_t following_[8] = {};
    std::size_t row_bytes_, pixel_bytes_;
    std::vector<std::uint8_t> input_, rows_;
    std::uint8_t* previous_;
    std::uint8_t* current_;
    std::unique_ptr<inflate_state> inflater_;
};

}  // namespace gleamix
