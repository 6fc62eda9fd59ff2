// Pictures in memory and in files.
//
// PlanarImage holds a picture as three planes of 8-bit samples.  The sample of
// column x and row y lies at index y * width + x of each plane; row 0 is the
// top row and column 0 the left column, whatever order the file stored them
// in.  Width and height are at most 65535, so every plane index fits in 32
// bits, but products of the two are formed in 64 bits throughout.
//
// Reading: the format is chosen by content (PNG signature, JPEG SOI marker,
// otherwise TGA).  Writing: by the output name's extension (.png, .jpg/.jpeg,
// anything else TGA).  Every failure throws gleamix::Error carrying the exact
// message the program prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gleamix/error.h"

namespace gleamix {

// Plane bytes are not zeroed when allocated: every reader and the renderer
// write each byte before anything reads it, and zeroing large planes costs.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using Plane = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct PlanarImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Plane red;
    Plane green;
    Plane blue;

    std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }
};

// Allocates the planes of a width x height picture, their bytes unset.
// Throws std::bad_alloc; each caller turns that into its own message.
void allocate_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height);

// ---- TGA ------------------------------------------------------------------
// Accepted: image types 2 and 10 (true colour, raw and RLE) at 24 or 32 bits
// per pixel, 3 and 11 (greyscale) at 8 bits, 1 and 9 (colour-mapped) at 8 bits
// with a 24- or 32-bit colour map.  The image descriptor's origin bits are
// honoured; alpha is ignored; bytes after the last pixel are ignored.
//
// `name` is the file name used in messages.
PlanarImage decode_tga(std::span<const std::uint8_t> bytes, const std::string& name);
// `threads` changes only the speed.
PlanarImage read_tga(const std::string& path, unsigned threads = 1);

// The 18-byte top-left header of image type 2 followed by the B, G, R pixels.
std::vector<std::uint8_t> encode_tga(const PlanarImage& image);

// ---- Any supported format --------------------------------------------------
enum class FileFormat { tga, png, jpeg };

FileFormat format_of_content(std::span<const std::uint8_t> first_bytes);
FileFormat format_of_name(const std::string& path);

// How a picture is stored.  PNG: 8-bit RGB.  JPEG: `quality`, no chroma
// subsampling.  TGA: 24-bit uncompressed, top-left origin.
struct WriteOptions {
    int quality = 95;  // JPEG, 1..100
};

PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name);
PlanarImage read_image(const std::string& path, unsigned threads = 1);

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
