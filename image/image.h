// Pictures in memory and in files.
//
// The picture type itself is public: gleamix/picture.h.
//
// Reading: the format is chosen by content, by the signatures of the
// formats' table (image/file_formats.h); TGA has none and takes everything
// else, except files that open like another known format, which are refused
// naming it.  Writing: by the output name's extension, as the table gives
// them (no extension, .tga or one of no image format: TGA).  Every failure
// throws gleamix::Error carrying the exact message the program prints.
//
// Depth: a picture is read at the depth of its file's samples (u8 for at
// most 8 bits a sample, u16 for 9 to 16, f32 for floats), or at `cap` where
// that is less.  At a cap of u8 every reader gives the levels it has always
// given: 16-bit samples v become (v * 255 + 32767) / 65535, other whole
// samples v of largest value m (v * 255 + m / 2) / m, TIFF floats
// floor(min(max(f, 0), 1) * 255 + 0.5), and PFM floats their convert_depth.
// Read at u16, whole samples of another range are scaled by v * 65535 / m,
// rounded to nearest; float samples read at u16 are convert_depth's.  Float
// samples read at f32 are the file's values, NaN and infinities included
// (counted in non_finite), float_scale set to the largest finite value where
// it exceeds 1.  TGA, JPEG and WebP files are 8-bit.  FITS files are read
// as image/fits_file.h says, their floats lowered as convert_depth does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gleamix/error.h"
#include "gleamix/picture.h"

namespace gleamix {

// Allocates the planes of a width x height picture of `depth`, their bytes
// unset.  Throws std::bad_alloc; each caller turns that into its own message.
void allocate_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height, Depth depth = Depth::u8);

// ---- TGA ------------------------------------------------------------------
// Accepted: image types 2 and 10 (true colour, raw and RLE) at 15, 16, 24 or
// 32 bits per pixel, 3 and 11 (greyscale) at 8 bits or 16 with alpha, 1 and 9
// (colour-mapped) at 8 bits with a 15-, 16-, 24- or 32-bit colour map.  A
// 5-bit level v becomes v * 255 / 31 rounded to nearest.  The image descriptor's origin bits are
// honoured; alpha is ignored; bytes after the last pixel are ignored.
//
// `name` is the file name used in messages.
PlanarImage decode_tga(std::span<const std::uint8_t> bytes, const std::string& name);
// `threads` changes only the speed.
PlanarImage read_tga(const std::string& path, unsigned threads = 1);

// The 18-byte top-left header of image type 2 followed by the B, G, R pixels.
std::vector<std::uint8_t> encode_tga(const PlanarImage& image);

// ---- Any supported format --------------------------------------------------
// The format read from a file that starts with `first_bytes` (512 of them
// are enough).
FileFormat format_of_content(std::span<const std::uint8_t> first_bytes);
// The name of a known format that is not read ("GIF", "JPEG 2000", ...) when
// the file opens like one, else null.
const char* unread_format_of_content(std::span<const std::uint8_t> first_bytes);
// The format written to `path`.  Throws the message naming the format when
// the extension belongs to one that is not written (.gif, .bmp, .exr, ...):
// call it before any work to refuse such a name early.
FileFormat format_of_name(const std::string& path);

// Refuses, with its message naming `path`, a picture the format cannot hold:
// one of no pixels (a width or height of 0) for every format but TGA, one
// deeper than deepest_depth(format), a colour one for PGM.  The writers
// below call it before they create anything.
void check_writable(const PlanarImage& image, FileFormat format, const std::string& path);

// Whether red, green and blue hold the same bits at every pixel.
bool every_pixel_grey(const PlanarImage& image);

// What a picture is read for.  A picture for a whole run is refused as soon
// as its size shows that the run cannot fit in memory (see
// base/run_memory.h); otherwise only when the picture itself cannot.
// ReadFor::run is a render in memory on `threads` threads with the default
// settings, its result encoded as PNG in memory beside the source and its
// lightness map (the studio's); a RunShape says what the run is.
enum class ReadFor { picture, run };
struct RunShape;
PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name,
                         ReadFor purpose = ReadFor::picture, Depth cap = Depth::u8);
PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name, const RunShape& run,
                         Depth cap = Depth::u8);
// Told of a picture's rows as its reader places them, on the reader's threads
// at once (`thread` below their number): rows first .. first + count - 1
// then hold their final bytes.  Only the readers that place rows on several
// threads tell it (uncompressed TGA); the others tell it nothing.
class RowsRead {
public:
    virtual void rows(const PlanarImage& image, std::uint32_t first, std::uint32_t count, unsigned thread) = 0;

protected:
    ~RowsRead() = default;
};

// `path` "-" reads standard input.
PlanarImage read_image(const std::string& path, unsigned threads = 1, ReadFor purpose = ReadFor::picture,
                       RowsRead* told = nullptr, Depth cap = Depth::u8);
// On run.threads threads.
PlanarImage read_image(const std::string& path, const RunShape& run, RowsRead* told = nullptr,
                       Depth cap = Depth::u8);

// The whole file a write would store, in memory.  Throws Error with
// `name` in the write message when the encoder fails.
std::vector<std::uint8_t> encode_image(const PlanarImage& image, FileFormat format, const WriteOptions& options = {},
                                       unsigned threads = 1, const std::string& name = "memory");

// Writes `path` safely (see AtomicOutput), in the format its name picks.
void write_image(const PlanarImage& image, const std::string& path, unsigned threads = 1,
                 const WriteOptions& options = {});

// The same onto an output opened beforehand, in `format`; commits it.
class AtomicOutput;
void write_image(const PlanarImage& image, AtomicOutput& out, FileFormat format, const WriteOptions& options = {},
                 unsigned threads = 1);

// ---- Safe output -----------------------------------------------------------
// Removes the temporary file of a write that is under way, if there is one.
// Async-signal-safe: meant for a signal handler that ends the process.
void remove_pending_output() noexcept;

}  // namespace gleamix
