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

// Undoes filter `filter` of the row `cur` (n bytes of pixels of `pixel`
// bytes each, 1 to 8), `prev` being the row above with its filter undone,
// zeros for the first.  Rows depend on the rows above, so they are undone
// in order; inflating the next ones can go on meanwhile.  Throws
// PngRowsFailure for a filter that does not exist.
void unfilter_png_row(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                      std::size_t pixel);

class PngRows {
public:
    // `in` stands just after the header of the first IDAT chunk, whose data
    // are `length` bytes.  Each row holds `row_bytes` bytes of pixels.
    PngRows(ByteReader& in, std::uint32_t length, std::size_t row_bytes);
    ~PngRows();
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    // Inflates the next row as stored, its filter byte first, into
    // out[0 .. row_bytes]; unfilter_png_row undoes the filter.  Throws
    // PngRowsFailure.
    void next(std::uint8_t* out);
    // Reads to the end of the IDAT chunks, their data no longer looked at,
    // and returns the header of the chunk after them, which `in` has read
    // already; false when the file ends first.
    bool skip_to_next_chunk(std::uint8_t header[8]);

    // What the inflater holds.
    static std::uint64_t bytes_held();

private:
    bool refill();
    void next_chunk();

    ByteReader& in_;
    std::uint32_t left_;  // of the current chunk's data
    std::uint32_t crc_;   // of its type and the data read so far
    bool chunks_over_ = false;
    std::uint8_t following_[8] = {};
    std::size_t row_bytes_;
    std::vector<std::uint8_t> input_;
    std::unique_ptr<inflate_state> inflater_;
};

}  // namespace gleamix
