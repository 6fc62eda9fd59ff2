// The directories of a TIFF (or BigTIFF) file read from its bytes, without
// libtiff: where each entry's value lies, without copying it.  What the
// readers use to look at a hostile file before any library allocates for
// it.  Internal to the image library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace gleamix {

// Bytes of one element of TIFF type `type` (1..18); 0 for an unknown type.
int tiff_type_bytes(unsigned type);

struct TiffEntry {
    std::uint16_t tag, type;
    std::uint64_t count;
    std::uint64_t at;           // where the entry itself starts
    std::uint64_t value_at;     // where its value starts: in the entry or elsewhere
    std::uint64_t value_bytes;  // count times the type's size; 0 for an unknown type
    bool value_inline;          // the value fits in the entry
};

// A TIFF file's bytes, whole in memory or read where they are asked for
// (a file read at its offsets, never held whole).
class TiffBytes {
public:
    // Copies n bytes from offset `at` (which lie within the size given);
    // false if they cannot be read.  Called from one thread at a time.
    using ReadAt = std::function<bool(std::uint64_t at, std::uint8_t* to, std::size_t n)>;

    // Null unless `bytes` opens with a TIFF or BigTIFF header.
    static std::optional<TiffBytes> of(std::span<const std::uint8_t> bytes);
    static std::optional<TiffBytes> of(std::uint64_t size, ReadAt read_at);

    std::uint64_t size() const { return size_; }
    bool little() const { return little_; }
    bool big() const { return big_; }
    int count_bytes() const { return big_ ? 8 : 2; }
    int entry_bytes() const { return big_ ? 20 : 12; }
    int inline_bytes() const { return big_ ? 8 : 4; }

    bool has(std::uint64_t at, std::uint64_t n) const { return at <= size_ && size_ - at >= n; }
    // The n bytes at `at` (which has() n bytes); zeros for bytes of a file
    // that could not be read.
    void copy(std::uint64_t at, std::uint8_t* to, std::size_t n) const;
    // An n-byte number at `at` (which has() n bytes), in the file's byte order.
    std::uint64_t get(std::uint64_t at, int n) const;
    std::uint64_t first_directory() const { return big_ ? get(8, 8) : get(4, 4); }

    // The entries of the directory at `at`, values not looked at; null when
    // the directory does not lie whole in the file or has more than
    // `max_entries`.
    std::optional<std::vector<TiffEntry>> entries(std::uint64_t at, std::uint64_t max_entries = 65535) const;
    // Whether the value of `e` lies whole in the file.
    bool holds_value(const TiffEntry& e) const { return e.value_bytes > 0 && has(e.value_at, e.value_bytes); }

private:
    TiffBytes(std::span<const std::uint8_t> b, ReadAt read_at, std::uint64_t size)
        : b_(b), read_at_(std::move(read_at)), size_(size) {}
    static std::optional<TiffBytes> checked(TiffBytes t);
    std::span<const std::uint8_t> b_;
    ReadAt read_at_;  // set where the bytes are not in memory
    std::uint64_t size_;
    bool little_ = true, big_ = false;
};

// The first directory rewritten to hold only the entries that decide how the
// pixels are decoded and the ICC profile and XMP packet, each tag once, and
// no next directory: the bytes to lay over the file at `at` before libtiff
// reads it, so that it never reads, or allocates for, the rest (private tags
// by the thousand pointing at one large value, say).
struct TiffDirectoryPatch {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
    // The counts of StripOffsets and StripByteCounts, or of TileOffsets and
    // TileByteCounts, as the file has them (0 for a missing entry).
    std::uint64_t offsets = 0, byte_counts = 0;
    // RowsPerStrip as the file has it, before libtiff cuts one large strip
    // into many; 0 for a missing entry.
    std::uint64_t rows_per_strip = 0;
    // Whether the file states a width or a height of 0.
    bool no_pixels = false;
};
std::optional<TiffDirectoryPatch> kept_first_directory(const TiffBytes& file);

}  // namespace gleamix
