// Conversions between the planes and the interleaved pixels other libraries
// hold.  Both are a pass over every byte of a large picture, so they run on
// bands of rows in parallel.
#include "gleamix/gleamix.h"

#include <algorithm>

#include "base/parallel.h"
#include "image/image.h"

namespace gleamix {

namespace {

constexpr std::uint32_t band_rows = 64;

// Calls rows(first, end) for each half-open band of rows, on several threads at once, so `rows`
// may write only what belongs to its own band. A height of 130 gives 0..64, 64..128 and 128..130;
// a height of 0 gives no call. Zero threads means as many as are available.
template <class Rows>
void for_each_band(std::uint32_t height, unsigned threads, Rows&& rows) {
    if (threads == 0) threads = available_threads();
    const std::size_t bands = (std::size_t{height} + band_rows - 1) / band_rows;
    parallel_for(threads, bands, [&](std::size_t k, unsigned) {
        const auto first = static_cast<std::uint32_t>(k * band_rows);
        rows(first, std::min(height, first + band_rows));
    });
}

}  // namespace

// The steps are in bytes and signed, and `data` is the first component of the top left pixel. A
// picture stored bottom up is read with a negative row_step and `data` at its last stored row; BGR
// with a channel_step of -1 and `data` at the red byte.
PlanarImage from_interleaved(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                             std::ptrdiff_t row_step, std::ptrdiff_t pixel_step, std::ptrdiff_t channel_step,
                             unsigned threads) {
    if (width > 65535 || height > 65535) {
        throw Error(format_message("Picture of %u x %u pixels is larger than 65535 x 65535.\n", width, height));
    }
    PlanarImage p;
    allocate_planes(p, width, height);
    for_each_band(height, threads, [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* line = data + static_cast<std::ptrdiff_t>(y) * row_step;
            const std::size_t row = std::size_t{y} * width;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* px = line + static_cast<std::ptrdiff_t>(x) * pixel_step;
                p.red[row + x] = px[0];
                p.green[row + x] = px[channel_step];
                p.blue[row + x] = px[2 * channel_step];
            }
        }
    });
    return p;
}

void to_interleaved(const PlanarImage& p, std::uint8_t* out, unsigned threads) {
    const std::uint64_t n = p.pixel_count();
    // The loop below indexes the planes unchecked, so their sizes must agree with width and height
    // first. `out` needs room for 3 * n bytes, rows following each other without padding.
    if (p.red.size() != n || p.green.size() != n || p.blue.size() != n) {
        throw Error(format_message("Picture planes do not hold %u x %u samples.\n", p.width, p.height));
    }
    for_each_band(p.height, threads, [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::size_t i = std::size_t{y0} * p.width, end = std::size_t{y1} * p.width; i < end; ++i) {
            out[3 * i] = p.red[i];
            out[3 * i + 1] = p.green[i];
            out[3 * i + 2] = p.blue[i];
        }
    });
}

}  // namespace gleamix
