#include <algorithm>

#include "image/atomic_output.h"
#include "image/image.h"

namespace gleamix {

namespace {

void put_header(std::uint8_t* h, const PlanarImage& image) {
    std::fill(h, h + 18, 0);
    h[2] = 2;
    h[12] = image.width & 0xff;
    h[13] = (image.width >> 8) & 0xff;
    h[14] = image.height & 0xff;
    h[15] = (image.height >> 8) & 0xff;
    h[16] = 24;
    h[17] = 32;
}

void interleave(const PlanarImage& image, std::size_t from, std::size_t count, std::uint8_t* out) {
    const std::uint8_t* r = image.red.data() + from;
    const std::uint8_t* g = image.green.data() + from;
    const std::uint8_t* b = image.blue.data() + from;
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = b[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = r[i];
    }
}

}  // namespace

std::vector<std::uint8_t> encode_tga(const PlanarImage& image) {
    std::vector<std::uint8_t> bytes(18 + 3 * image.pixel_count());
    put_header(bytes.data(), image);
    interleave(image, 0, image.pixel_count(), bytes.data() + 18);
    return bytes;
}

void write_tga(const PlanarImage& image, const std::string& path) {
    AtomicOutput out(path);
    std::uint8_t header[18];
    put_header(header, image);
    out.write(header, sizeof header);
    // Bulk writes of about a megabyte, never the whole picture at once.
    constexpr std::size_t chunk = std::size_t{1} << 18;
    std::vector<std::uint8_t> buffer(3 * std::min<std::uint64_t>(chunk, image.pixel_count()));
    for (std::uint64_t at = 0; at < image.pixel_count(); at += chunk) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, image.pixel_count() - at));
        interleave(image, at, n, buffer.data());
        out.write(buffer.data(), 3 * n);
    }
    out.commit();
}

}  // namespace gleamix
