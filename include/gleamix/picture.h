// A picture in memory.
//
// PlanarImage holds a picture as three planes of 8-bit samples.  The sample of
// column x and row y lies at index y * width + x of each plane; row 0 is the
// top row and column 0 the left column, whatever order the file stored them
// in.  Width and height are at most 65535, so every plane index fits in 32
// bits, but products of the two are formed in 64 bits throughout.  The planes
// belong to the picture; copying it copies them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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

// What a file says about its pixels besides the pixels, carried from the
// input to the output so that a colour-managed picture keeps its colours.
// Each part is empty when the file had none, or had one that was broken.
// PNG, JPEG, TIFF and WebP inputs give it; PNG, JPEG, TIFF and WebP outputs
// store what they can hold and readers can trust: an RGB profile with a
// sound header, Exif with a readable first IFD (its orientation and
// thumbnail link cleared), XMP.  PNM and TGA files hold none of it.
struct Metadata {
    std::vector<std::uint8_t> icc;   // ICC profile
    std::vector<std::uint8_t> exif;  // Exif, from its TIFF header on ("II*\0" or "MM\0*"), orientation 1
    std::vector<std::uint8_t> xmp;   // XMP packet, UTF-8
};

struct PlanarImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Plane red;
    Plane green;
    Plane blue;
    Metadata metadata;

    std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }
};

// pnm is read for every portable anymap kind (P1..P7) and written as binary
// RGB (P6); pam is written as P7 RGB and is never the result of reading.
enum class FileFormat { tga, png, jpeg, tiff, webp, pnm, pam };

// How a picture is stored.  PNG: 8-bit RGB.  JPEG: `quality`, no chroma
// subsampling.  TIFF: 8-bit RGB, Deflate with the horizontal predictor.
// WebP: lossy at `quality`.  PNM: binary 8-bit RGB.  TGA: 24-bit
// uncompressed, top-left origin.
struct WriteOptions {
    int quality = 95;  // JPEG and WebP, 1..100
};

}  // namespace gleamix
