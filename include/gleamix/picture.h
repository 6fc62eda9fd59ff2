// A picture in memory.
//
// PlanarImage holds a picture as three planes of samples of one depth: 8-bit
// or 16-bit levels, or 32-bit floats.  The sample of column x and row y lies
// at index y * width + x of each plane; row 0 is the top row and column 0 the
// left column, whatever order the file stored them in.  Width and height are at most 65535, so every plane index fits in 32
// bits, but products of the two are formed in 64 bits throughout.  The planes
// belong to the picture; copying it copies them.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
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
    // A FITS file's header cards, 80 characters each as the file has them,
    // but for those that describe the data's layout (SIMPLE, BITPIX, NAXIS*,
    // EXTEND, BZERO, BSCALE, END, the checksums); only FITS outputs store them.
    std::vector<std::string> fits_cards;
};

// The samples' kind.  u8 and u16 samples are levels from 0 to top_level
// (255 or 65535).  f32 samples are a file's values as it stored them, NaN and
// infinities included: a run takes min(max(s / float_scale, 0), 1) of each,
// NaN as 0, and works on levels up to 2^24 - 1.
enum class Depth : std::uint8_t { u8, u16, f32 };

constexpr unsigned sample_bytes(Depth d) { return d == Depth::u8 ? 1 : d == Depth::u16 ? 2 : 4; }
constexpr std::uint32_t top_level(Depth d) {
    return d == Depth::u8 ? 255u : d == Depth::u16 ? 65535u : 16777215u;
}

template <class T>
constexpr bool holds_depth(Depth d) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, std::uint8_t>) return d == Depth::u8;
    if constexpr (std::is_same_v<std::remove_const_t<T>, std::uint16_t>) return d == Depth::u16;
    if constexpr (std::is_same_v<std::remove_const_t<T>, float>) return d == Depth::f32;
    return false;
}

struct PlanarImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Depth depth = Depth::u8;
    // Each plane holds pixel_count() samples of sample_bytes(depth) bytes, in
    // the machine's byte order.
    Plane red;
    Plane green;
    Plane blue;
    Metadata metadata;
    // f32 only: the run's 1 is this value of a sample.  A reader of float
    // data whose largest finite value exceeds 1 sets it to that value.
    double float_scale = 1.0;
    // Float samples that are NaN or infinite, which a run takes as 0, in all
    // three planes; kept as the reader counted them when the picture is
    // lowered to levels.
    std::uint64_t non_finite = 0;
    // What the reader forgave in the file, each a sentence without its full
    // stop ("Premature EOL at line 31 of strip 0 (got 0, expected 64)"), as
    // its codec library decoded it nonetheless; empty for a sound file.
    std::vector<std::string> warnings;

    std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }

    // A plane's samples as T: std::uint8_t, std::uint16_t or float, as `depth` says.
    template <class T>
    std::span<T> samples(Plane& plane) {
        assert(holds_depth<T>(depth));
        return {reinterpret_cast<T*>(plane.data()), plane.size() / sizeof(T)};
    }
    template <class T>
    std::span<const T> samples(const Plane& plane) const {
        assert(holds_depth<T>(depth));
        return {reinterpret_cast<const T*>(plane.data()), plane.size() / sizeof(T)};
    }
};

// pnm is read for every portable anymap kind (P1..P7) and written binary
// (P6, or P5 for a grey picture of 16-bit levels); pam is written as P7 and
// pgm as P5, and neither is ever the result of reading.  pfm is the float
// anymap ("PF" colour, "Pf" grey).  fits is the primary image of a FITS file.
enum class FileFormat { tga, png, jpeg, tiff, webp, pnm, pam, pgm, pfm, fits };

// The deepest samples each format holds: what a writer refuses beyond.
// TGA, JPEG, WebP: u8.  PNG, PNM, PAM, PGM: u16.  TIFF, FITS: f32.  PFM
// holds floats alone, and stores a picture of levels as s / top_level floats.
Depth deepest_depth(FileFormat format);

// How a picture is stored, by its depth.  A picture of 16-bit levels or of
// floats whose every pixel is grey (red, green and blue the same bits) is
// written grey where the format has a grey form (PNG, TIFF, PNM as P5, PFM),
// unless it carries an RGB colour profile, which a grey file could not keep;
// 8-bit pictures into PNG, TIFF and PNM are written RGB whatever their
// pixels, into PFM and FITS grey when every pixel is.  PNG: 8- or 16-bit.  JPEG: `quality`, no chroma subsampling.
// TIFF: 8- or 16-bit levels with the horizontal predictor, or 32-bit floats
// with the floating-point predictor, Deflate.  WebP: lossy at `quality`.
// PNM and PAM: binary, maxval 255 or 65535 (samples big-endian).  PGM: P5,
// of grey pictures only.  PFM: little-endian 32-bit floats, rows bottom-up.
// FITS: BITPIX 8, 16 (BZERO 32768) or -32 by the depth, NAXIS 2 when every
// pixel is grey, rows bottom-up, the picture's header cards and a HISTORY
// card.  TGA: 24-bit uncompressed, top-left origin.
struct WriteOptions {
    int quality = 95;  // JPEG and WebP, 1..100
    // FITS: what the HISTORY card says after "gleamix VERSION" (the run's
    // settings); nothing when empty.
    std::string history;
    // PNG and TIFF: an alpha channel after the colours, each pixel's largest
    // channel, for a layer of light that tools screen or add (the colours
    // stay as they are, not premultiplied).  Other formats ignore it.
    bool alpha_of_largest = false;
};

}  // namespace gleamix
