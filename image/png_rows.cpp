/*
 * Inflates PNG rows from the IDAT chunks through ISA-L, checking each finished chunk's CRC as it
 * moves to the next, and undoes row filters as a separate step. next() fills one row and calls
 * refill() when the inflater gives nothing and has no input left; refill() goes on to next_chunk()
 * once the current chunk is used up. The input must stand just past the first IDAT's header when a
 * PngRows is built. Rows come out in order, and skip_to_next_chunk() belongs after the last of
 * them. Failures are thrown as PngRowsFailure.
 */
#include "image/png_rows.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gleamix {

namespace {

constexpr std::size_t input_piece = 64 << 10;
constexpr std::uint8_t idat_type[4] = {'I', 'D', 'A', 'T'};

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] void fail(const char* message) { throw PngRowsFailure{false, message}; }
// The message is null here, so whoever catches this must test the flag before using the text.
[[noreturn]] void ends_early() { throw PngRowsFailure{true, nullptr}; }

const char* inflate_message(int result) {
    switch (result) {
        case ISAL_INVALID_LOOKBACK: return "IDAT: invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "IDAT: incorrect header check";
        case ISAL_UNSUPPORTED_METHOD: return "IDAT: unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "IDAT: incorrect data check";
        case ISAL_NEED_DICT: return "IDAT: missing dictionary";
        default: return "IDAT: invalid compressed data";
    }
}

// The estimate a + b - c lies |b - c| from a, |a - c| from b and |p + q| from c; the nearest wins,
// ties going to a, then b. For 10, 20, 15 the distances are 5, 5 and 0, so c is taken.
std::uint8_t paeth(int a, int b, int c) {
    const int p = b - c, q = a - c;
    const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filter of `cur` (n bytes of pixels of B bytes each), `prev`
// being the row above as it was stored, zeros for the first.
template <std::size_t B>
void unfilter(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    switch (filter) {
        case 0: return;
        case 1:
            // Runs forwards because cur[i - B] must already be undone; the first pixel has no left
            // neighbour and stays. Sums wrap at 256: 250 + 10 gives 4.
            for (std::size_t i = B; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - B]);
            return;
        case 2:
            for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            return;
        case 3:
            for (std::size_t i = 0; i < B && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
            // The sum is taken as int, keeping its carry: 200 and 100 average to 150.
            for (std::size_t i = B; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - B] + prev[i]) >> 1));
            return;
        case 4:
            // Paeth of (0, above, 0) is above.
            for (std::size_t i = 0; i < B && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            for (std::size_t i = B; i < n; ++i) {
                cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - B], prev[i], prev[i - B]));
            }
            return;
        default: fail("bad adaptive filter value");
    }
}

}  // namespace

void unfilter_png_row(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                      std::size_t pixel) {
    switch (pixel) {
        case 1: return unfilter<1>(filter, cur, prev, n);
        case 2: return unfilter<2>(filter, cur, prev, n);
        case 3: return unfilter<3>(filter, cur, prev, n);
        case 4: return unfilter<4>(filter, cur, prev, n);
        case 6: return unfilter<6>(filter, cur, prev, n);
        // Depths of 8 or 16 bits with one to four channels leave only 8 bytes for this case.
        default: return unfilter<8>(filter, cur, prev, n);
    }
}

// A chunk's CRC covers its type as well as its data, so it starts from the type already read.
PngRows::PngRows(ByteReader& in, std::uint32_t length, std::size_t row_bytes)
    : in_(in), left_(length), crc_(static_cast<std::uint32_t>(libdeflate_crc32(0, idat_type, 4))),
      row_bytes_(row_bytes), input_(input_piece), inflater_(std::make_unique<inflate_state>()) {
    isal_inflate_init(inflater_.get());
    inflater_->crc_flag = ISAL_ZLIB;
    inflater_->avail_in = 0;
}

PngRows::~PngRows() = default;

std::uint64_t PngRows::bytes_held() { return sizeof(inflate_state) + input_piece; }

// Ends the current chunk, its check compared, and reads the next header: an
// IDAT goes on with the pixels, anything else ends them.
void PngRows::next_chunk() {
    std::uint8_t check[4];
    if (!in_.read(check, 4)) ends_early();
    if (be32(check) != crc_) fail("IDAT: CRC error");
    if (!in_.read(following_, 8)) ends_early();
    const std::uint32_t length = be32(following_);
    if (length > 0x7fffffff) fail("PNG unsigned integer out of range");
    if (in_.remaining() && std::uint64_t{length} + 4 > *in_.remaining()) ends_early();
    // The header stays in following_ for skip_to_next_chunk() to hand on.
    if (std::memcmp(following_ + 4, idat_type, 4) != 0) {
        chunks_over_ = true;
        return;
    }
    left_ = length;
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(0, idat_type, 4));
}

bool PngRows::refill() {
    // A loop, since IDAT chunks may be empty.
    while (left_ == 0) {
        if (chunks_over_) return false;
        next_chunk();
        if (chunks_over_) return false;
    }
    // A chunk of 150000 bytes arrives as 65536, 65536 and 18928. Each piece overwrites the last,
    // so the inflater must have used up its input first.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(left_, input_.size()));
    if (!in_.read(input_.data(), n)) ends_early();
    crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, input_.data(), n));
    left_ -= n;
    inflater_->next_in = input_.data();
    inflater_->avail_in = n;
    return true;
}

void PngRows::next(std::uint8_t* out) {
    inflate_state& s = *inflater_;
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(row_bytes_ + 1);
    // ISA-L takes in all the input it is given and may keep decoded bytes
    // it had no room for: more is read only once a call gives nothing.
    for (;;) {
        const std::uint32_t room = s.avail_out;
        const int r = isal_inflate(&s);
        if (r < 0 || r == ISAL_NEED_DICT) fail(inflate_message(r));
        if (s.avail_out == 0) break;
        if (s.avail_out == room) {
            if (s.block_state == ISAL_BLOCK_FINISH) fail("Not enough image data");
            if (s.avail_in == 0 && !refill()) fail("Not enough image data");
        }
    }
}

bool PngRows::skip_to_next_chunk(std::uint8_t header[8]) {
    // If next_chunk() already met the following header, nothing is left to skip. Otherwise the
    // current chunk's remainder and any further IDATs are passed over with their CRCs unchecked.
    // On false, the caller's header is left unwritten.
    if (!chunks_over_) {
        if (!in_.skip(std::uint64_t{left_} + 4)) return false;
        for (;;) {
            if (!in_.read(following_, 8)) return false;
            if (std::memcmp(following_ + 4, idat_type, 4) != 0) break;
            if (!in_.skip(std::uint64_t{be32(following_)} + 4)) return false;
        }
    }
    std::memcpy(header, following_, 8);
    return true;
}

}  // namespace gleamix
