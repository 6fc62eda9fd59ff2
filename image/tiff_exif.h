// Exif data in and out of TIFF files.  A TIFF file holds its Exif data as
// sub-directories of its own first directory, pointed to by tags 34665 (Exif)
// and 34853 (GPS), beside descriptive tags such as Make and Model in the first
// directory itself.  Elsewhere Exif travels as one block in TIFF form (see
// image/exif.h).  These functions copy directories between the two, entry by
// entry, with every value that lies outside its entry moved along.  Internal
// to the image library.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace gleamix {

class TiffBytes;

// The Exif block of a whole TIFF (or BigTIFF) file, in the file's byte
// order, orientation 1; empty when the file has no Exif or GPS directory or
// they cannot be read, or when their values add up to more than
// max_tiff_exif_bytes.  Only the entries that are kept are read.
inline constexpr std::uint64_t max_tiff_exif_bytes = std::uint64_t{4} << 20;
std::vector<std::uint8_t> exif_of_tiff_file(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> exif_of_tiff_file(const TiffBytes& file);

// Tag and text of the descriptive ASCII entries (Make, Model, ...) of an Exif
// block's first directory, for a TIFF writer to set as its own tags.
struct ExifText {
    std::uint32_t tag;
    std::vector<char> text;  // ends in a zero byte
};
std::vector<ExifText> exif_text_tags(std::span<const std::uint8_t> exif);

// The type an entry of tag `tag` and type `type` is to be written with in an
// Exif (`gps` false) or GPS directory: `type` itself where readers take it or
// know no type for the tag, else the tag's standard type.
using ExifEntryType = std::function<std::uint16_t(bool gps, std::uint16_t tag, std::uint16_t type)>;

// The end of a classic little-endian TIFF file being written: its bytes
// from `origin` on (those before have gone to the output already), the first
// directory among them at `first_directory`, an offset in the whole file.
struct TiffTail {
    std::vector<std::uint8_t>& bytes;
    std::uint64_t origin = 0;
    std::uint64_t first_directory = 0;
};

// Appends the Exif and GPS directories of `exif` to `tail`, whose first
// directory has entries for tags 34665 and 34853 (any value), and points
// those entries at them, with offsets in the whole file.  An entry whose
// directory `exif` lacks is pointed at an empty directory.  Each entry is
// written with the type `type_of` gives it, its values converted; one whose
// values that type cannot hold is left out.  False when the first directory
// does not lie whole in the bytes held.
bool append_exif_directories(const TiffTail& tail, std::span<const std::uint8_t> exif, const ExifEntryType& type_of);

// Which of the two sub-directories `exif` has: bit 0 Exif, bit 1 GPS.
unsigned exif_directories(std::span<const std::uint8_t> exif);

}  // namespace gleamix
