#include <array>
#include <cstring>

#include "image/decoders.h"
#include "base/parallel.h"

namespace gleamix {

namespace {

struct TgaHeader {
    unsigned id_length;
    unsigned colour_map_type;
    unsigned image_type;
    unsigned map_first;
    unsigned map_length;
    unsigned map_entry_bits;
    std::uint32_t width;
    std::uint32_t height;
    unsigned depth;
    unsigned descriptor;
};

TgaHeader parse_header(const std::uint8_t* h) {
    auto u16 = [h](int at) { return unsigned{h[at]} | unsigned{h[at + 1]} << 8; };
    return {h[0], h[1], h[2], u16(3), u16(5), h[7], u16(12), u16(14), h[16], h[17]};
}

// How the file's pixel bytes become B, G, R.
enum class PixelKind { bgr, bgra, grey, indexed };

// Places converted rows into the planes, honouring the origin bits.
struct RowPlacer {
    PlanarImage& image;
    bool bottom_up;
    bool right_to_left;

    void place(std::uint32_t file_row, const std::uint8_t* bgr) {
        std::uint32_t w = image.width;
        std::uint32_t row = bottom_up ? image.height - 1 - file_row : file_row;
        std::size_t base = std::size_t{row} * w;
        std::uint8_t* r = image.red.data() + base;
        std::uint8_t* g = image.green.data() + base;
        std::uint8_t* b = image.blue.data() + base;
        if (!right_to_left) {
            for (std::uint32_t x = 0; x < w; ++x, bgr += 3) {
                b[x] = bgr[0];
                g[x] = bgr[1];
                r[x] = bgr[2];
            }
        } else {
            for (std::uint32_t x = w; x-- > 0; bgr += 3) {
                b[x] = bgr[0];
                g[x] = bgr[1];
                r[x] = bgr[2];
            }
        }
    }
};

// Turns one row of file pixels into B, G, R and places it.
void convert_row(PixelKind kind, const std::uint8_t* src, std::vector<std::uint8_t>& bgr,
                 const std::array<std::uint8_t, 256 * 3>& palette, RowPlacer& placer, std::uint32_t file_row) {
    const std::size_t w = placer.image.width;
    if (kind == PixelKind::bgr) {
        placer.place(file_row, src);
        return;
    }
    bgr.resize(w * 3);
    switch (kind) {
        case PixelKind::bgra:
            for (std::size_t x = 0; x < w; ++x) std::memcpy(&bgr[x * 3], src + x * 4, 3);
            break;
        case PixelKind::grey:
            for (std::size_t x = 0; x < w; ++x) std::memset(&bgr[x * 3], src[x], 3);
            break;
        default:
            for (std::size_t x = 0; x < w; ++x) std::memcpy(&bgr[x * 3], &palette[src[x] * 3u], 3);
            break;
    }
    placer.place(file_row, bgr.data());
}

}  // namespace

PlanarImage decode_tga(ByteReader& in, const std::string& name, unsigned threads) {
    std::uint8_t raw_header[18];
    if (!in.read(raw_header, sizeof raw_header)) throw_truncated(name);
    const TgaHeader h = parse_header(raw_header);

    const unsigned type = h.image_type;
    const bool rle = type >= 9;
    const unsigned base_type = rle ? type - 8 : type;
    const bool has_map = h.colour_map_type == 1;
    PixelKind kind = PixelKind::bgr;
    unsigned bytes_per_pixel = (h.depth + 7) / 8;
    bool supported = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    if (supported && base_type == 2) {
        supported = h.depth == 24 || h.depth == 32;
        kind = h.depth == 24 ? PixelKind::bgr : PixelKind::bgra;
    } else if (supported && base_type == 3) {
        supported = h.depth == 8;
        kind = PixelKind::grey;
    } else {
        supported = supported && h.depth == 8 && has_map &&
                    (h.map_entry_bits == 24 || h.map_entry_bits == 32);
        kind = PixelKind::indexed;
    }
    if (!supported) {
        throw Error(format_message("Unsupported TGA file %s (image type %d, %d bits per pixel).\n",
                                   name.c_str(), static_cast<int>(h.image_type),
                                   static_cast<int>(h.depth)));
    }

    const std::uint64_t map_entry_bytes = (h.map_entry_bits + 7) / 8;
    const std::uint64_t map_bytes = has_map ? std::uint64_t{h.map_length} * map_entry_bytes : 0;
    const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
    const std::uint64_t least_pixel_bytes =
        rle ? (pixels + 127) / 128 * (1 + bytes_per_pixel) : pixels * bytes_per_pixel;
    const std::uint64_t least_size = 18 + std::uint64_t{h.id_length} + map_bytes + least_pixel_bytes;
    // A short file that claims a huge picture is refused before anything is
    // allocated for it.
    if (in.size() && *in.size() < least_size) throw_truncated(name);
    check_picture_fits(in, h.width, h.height);

    if (!in.skip(h.id_length)) throw_truncated(name);

    // Lookup from an index byte to B, G, R; indices outside the map are black.
    std::array<std::uint8_t, 256 * 3> palette{};
    if (kind == PixelKind::indexed) {
        std::uint8_t entry[4];
        for (unsigned i = 0; i < h.map_length; ++i) {
            if (!in.read(entry, map_entry_bytes)) throw_truncated(name);
            unsigned index = h.map_first + i;
            if (index < 256) std::memcpy(&palette[index * 3], entry, 3);
        }
    } else if (!in.skip(map_bytes)) {
        throw_truncated(name);
    }

    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name);
    if (pixels == 0) return image;

    RowPlacer placer{image, (h.descriptor & 0x20) == 0, (h.descriptor & 0x10) != 0};
    const std::size_t w = h.width;
    const std::size_t row_bytes = w * bytes_per_pixel;

    if (!rle && in.random_access()) {
        // Blocks of rows read at their offsets and converted in parallel.
        const std::uint64_t start = in.position();
        const std::size_t block_rows = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
        const std::size_t blocks = (h.height + block_rows - 1) / block_rows;
        const unsigned workers = std::max(1u, threads);
        std::vector<std::vector<std::uint8_t>> buffers(workers), bgr(workers);
        parallel_for(threads, blocks, [&](std::size_t b, unsigned id) {
            const std::uint32_t first = static_cast<std::uint32_t>(b * block_rows);
            const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(block_rows, h.height - first));
            std::vector<std::uint8_t>& buffer = buffers[id];
            buffer.resize(rows * row_bytes);
            if (!in.read_at(start + first * std::uint64_t{row_bytes}, buffer.data(), buffer.size())) {
                throw_truncated(name);
            }
            RowPlacer local = placer;
            for (std::uint32_t r = 0; r < rows; ++r)
                convert_row(kind, buffer.data() + r * row_bytes, bgr[id], palette, local, first + r);
        });
        return image;
    }

    std::vector<std::uint8_t> file_row(row_bytes);
    std::vector<std::uint8_t> bgr_row;

    // RLE packet state carries over from row to row.
    std::size_t packet_left = 0;
    bool packet_is_run = false;
    std::uint8_t run_pixel[4] = {};

    for (std::uint32_t fy = 0; fy < h.height; ++fy) {
        if (!rle) {
            if (!in.read(file_row.data(), file_row.size())) throw_truncated(name);
        } else {
            std::size_t x = 0;
            while (x < w) {
                if (packet_left == 0) {
                    std::uint8_t head;
                    if (!in.read(&head, 1)) throw_truncated(name);
                    packet_is_run = (head & 0x80) != 0;
                    packet_left = (head & 0x7f) + 1u;
                    if (packet_is_run && !in.read(run_pixel, bytes_per_pixel)) throw_truncated(name);
                }
                std::size_t take = std::min(packet_left, w - x);
                std::uint8_t* dst = file_row.data() + x * bytes_per_pixel;
                if (packet_is_run) {
                    for (std::size_t i = 0; i < take; ++i)
                        std::memcpy(dst + i * bytes_per_pixel, run_pixel, bytes_per_pixel);
                } else if (!in.read(dst, take * bytes_per_pixel)) {
                    throw_truncated(name);
                }
                x += take;
                packet_left -= take;
            }
        }
        convert_row(kind, file_row.data(), bgr_row, palette, placer, fy);
    }
    return image;
}

PlanarImage decode_tga(std::span<const std::uint8_t> bytes, const std::string& name) {
    ByteReader in(bytes);
    return decode_tga(in, name);
}

}  // namespace gleamix
