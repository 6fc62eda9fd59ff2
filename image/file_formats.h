// Every file format gleamix knows, read, written or neither, in one table:
// its names, the extensions its files are given, the signature its files
// open with, its reader and writer, and what its files hold.  Reading by
// content, writing by name, --format, the help and the usage text, the
// completions, the Python module and the studio all take their lists from
// it.  A new output format is a row here, its writer, and a FileFormat.
// Internal to the image library and its callers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/byte_reader.h"
#include "image/image.h"

namespace gleamix {

// Bits per sample a file can hold, as a set.
enum SampleDepths : unsigned { eight_bit = 1, sixteen_bit = 2, float_samples = 4 };

struct FormatInfo {
    // --format's word for a written format, lower case ("jpeg"); its
    // extensions are its other words.  Null for a format not written.
    const char* name;
    const char* title;  // in messages and the help ("JPEG")
    // Lower case, without the dot; a written file gets the first.
    std::span<const std::string_view> extensions;
    // Whether a file opens as one of this format (512 first bytes are
    // enough); null for a format with no signature of its own (TGA, whose
    // reader takes what no other claims).
    bool (*opens_as)(std::span<const std::uint8_t> first);
    // Null for a format that has no reader of its own.
    PlanarImage (*read)(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told);
    // Its files are read: by its own reader, or by the one whose signature
    // they share (PAM, PBM and PGM files by PNM's).
    bool files_read;
    // Null for a format not written; false when the codec library fails.
    bool (*write)(const PlanarImage& image, std::FILE* out, const WriteOptions& options, unsigned threads);
    FileFormat format;        // the written format's value; meaningless for the others
    unsigned depths;          // SampleDepths its files hold
    bool metadata;            // its files carry a colour profile, Exif and XMP
    bool holds_no_pixels;     // a file of it can hold a picture of width or height 0
    bool grey_only = false;   // it holds no colour picture
};

// In the order of the lists made from it: the written formats first, TGA,
// the one that takes every other name, leading.
std::span<const FormatInfo> file_formats();

// The row of a written format.
const FormatInfo& format_info(FileFormat format);
// The row whose extensions hold `extension` (lower case, no dot), or null.
const FormatInfo* format_of_extension(std::string_view extension);

// "TGA, PNG, JPEG, TIFF, WebP" + `last` + "PNM": the titles of the formats
// read, in the table's order.
std::string read_titles(const char* last);
// "tga, png, jpeg, tiff, webp, pnm, pam": --format's words of the formats
// written, each its own name.
std::string written_names();
// ".png, .jpg, .tif, .webp, .ppm, .pam": the extensions a written file is
// given, TGA's, the one for every other name, left out.
std::string written_extensions();
// ".tga,.png,.jpg,.jpeg,...": every extension of the files read.
std::string read_extensions();

}  // namespace gleamix
