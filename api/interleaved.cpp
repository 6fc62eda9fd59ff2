// Conversions between the planes and the interleaved pixels other libraries
// hold.  Both are a pass over every byte of a large picture, so they run on
// bands of rows in parallel.
#include "gleamix/gleamix.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/image.h"

namespace gleamix {

namespace {

// A band is the unit of work handed to one thread; the last one is shorter when the height is no
// multiple of this.
constexpr std::uint32_t band_rows = 64;

template <class Rows>
void for_each_band(std::uint32_t height, unsigned threads, Rows&& rows) {
    if (threads == 0) threads = available_threads();
    // Rounds up, so that a remainder gets a band of its own: height 130 gives (130 + 63) / 64 = 3
    // bands, rows 0 to 63, 64 to 127, and 128 to 129. Height 0 gives no bands and `rows` is not
    // called.
    const std::size_t bands = (std::size_t{height} + band_rows - 1) / band_rows;
    parallel_for(threads, bands, [&](std::size_t k, unsigned) {
        const auto first = static_cast<std::uint32_t>(k * band_rows);
        rows(first, std::min(height, first + band_rows));
    });
}

// The steps count bytes, not samples, and may be negative: packed RGB floats have a pixel step of
// 12 and a channel step of 4. `data` points at the red sample of the top left pixel, so a
// bottom-up picture passes its last row in memory with a negative row step, and BGR order a
// channel step below zero.
template <class T>
PlanarImage from_samples(const T* data, std::uint32_t width, std::uint32_t height, std::ptrdiff_t row_step,
                         std::ptrdiff_t pixel_step, std::ptrdiff_t channel_step, unsigned threads) {
    // Refused before the planes are allocated or a sample is read.
    if (width > 65535 || height > 65535) {
        throw Error(format_message("Picture of %u x %u pixels is larger than 65535 x 65535.\n", width, height));
    }
    // Whatever is neither 8 nor 16 bits unsigned counts as float, so T has to be one of the three
    // types the public overloads pass.
    constexpr Depth depth = std::is_same_v<T, std::uint8_t> ? Depth::u8 : std::is_same_v<T, std::uint16_t> ? Depth::u16
                                                                                                       : Depth::f32;
    PlanarImage p;
    allocate_planes(p, width, height, depth);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // Taken once the planes have their final size, as resizing them would leave these pointers
    // dangling.
    T* planes[3] = {p.samples<T>(p.red).data(), p.samples<T>(p.green).data(), p.samples<T>(p.blue).data()};
    // Each band writes its own rows of the planes, so the threads need no lock.
    for_each_band(height, threads, [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y) {
            // The cast keeps the product signed, as a negative row step needs.
            const std::uint8_t* line = bytes + static_cast<std::ptrdiff_t>(y) * row_step;
            const std::size_t row = std::size_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* px = line + static_cast<std::ptrdiff_t>(x) * pixel_step;
                // Byte steps need not keep a wider sample aligned; floats
                // are copied as bits, NaN payloads and all.
                for (int c = 0; c < 3; ++c) std::memcpy(&planes[c][row + x], px + c * channel_step, sizeof(T));
            }
        }
    });
    // Reads the finished planes, so it has to follow the pass that fills them.
    if constexpr (depth == Depth::f32) measure_float_samples(p);
    return p;
}

// `out` must have room for 3 * width * height samples. They are written as red, green, blue with
// no padding between rows: pixel 2 goes to out[6], out[7] and out[8].
template <class T>
void to_samples(const PlanarImage& p, T* out, unsigned threads) {
    auto kind = [](Depth d) { return d == Depth::u8 ? "8-bit" : d == Depth::u16 ? "16-bit" : "float"; };
    constexpr Depth wanted = sizeof(T) == 1 ? Depth::u8 : sizeof(T) == 2 ? Depth::u16 : Depth::f32;
    if (p.depth != wanted) {
        throw Error(format_message("Picture of %s samples given where %s ones are wanted.\n", kind(p.depth),
                                   kind(wanted)));
    }
    // Plane sizes are in bytes: 10 x 10 pixels of 16 bits need 200 in each plane. The loop below
    // indexes by width and height alone, so a shorter plane would be read past its end.
    const std::uint64_t n = p.pixel_count() * sizeof(T);
    if (p.red.size() != n || p.green.size() != n || p.blue.size() != n) {
        throw Error(format_message("Picture planes do not hold %u x %u samples.\n", p.width, p.height));
    }
    const T* planes[3] = {p.samples<T>(p.red).data(), p.samples<T>(p.green).data(), p.samples<T>(p.blue).data()};
    for_each_band(p.height, threads, [&](std::uint32_t y0, std::uint32_t y1) {
        // Planes have no gaps between rows, so a band is one run of indices: rows 64 to 127 at
        // width 100 are 6400 to 12799.
        for (std::size_t i = std::size_t{y0} * p.width, end = std::size_t{y1} * p.width; i < end; ++i) {
            for (int c = 0; c < 3; ++c) std::memcpy(&out[3 * i + c], &planes[c][i], sizeof(T));
        }
    });
}

}  // namespace

PlanarImage from_interleaved(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                             std::ptrdiff_t row_step, std::ptrdiff_t pixel_step, std::ptrdiff_t channel_step,
                             unsigned threads) {
    return from_samples(data, width, height, row_step, pixel_step, channel_step, threads);
}
PlanarImage from_interleaved(const std::uint16_t* data, std::uint32_t width, std::uint32_t height,
                             std::ptrdiff_t row_step, std::ptrdiff_t pixel_step, std::ptrdiff_t channel_step,
                             unsigned threads) {
    return from_samples(data, width, height, row_step, pixel_step, channel_step, threads);
}
PlanarImage from_interleaved(const float* data, std::uint32_t width, std::uint32_t height, std::ptrdiff_t row_step,
                             std::ptrdiff_t pixel_step, std::ptrdiff_t channel_step, unsigned threads) {
    return from_samples(data, width, height, row_step, pixel_step, channel_step, threads);
}

void to_interleaved(const PlanarImage& p, std::uint8_t* out, unsigned threads) { to_samples(p, out, threads); }
void to_interleaved(const PlanarImage& p, std::uint16_t* out, unsigned threads) { to_samples(p, out, threads); }
void to_interleaved(const PlanarImage& p, float* out, unsigned threads) { to_samples(p, out, threads); }

}  // namespace gleamix
