/*
 * Decodes a TGA picture into separate 8-bit red, green and blue planes. The 18-byte header is
 * turned into a pixel layout, and the size it claims is checked against the source and the memory
 * before the planes are allocated. The id field and colour map are then consumed in file order,
 * which leaves the reader at the first pixel. Uncompressed pixels of a source with random access
 * are read in blocks on several threads, the others row by row. Both paths turn each row into B,
 * G, R with convert_row and store it through RowPlacer, which applies the picture's orientation.
 */
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "base/cpu.h"
#include "base/parallel.h"
#include "image/codecs.h"
#include "image/sample_level.h"

namespace gleamix {

namespace {

// The header's values as the file gives them; nothing is checked until layout_of.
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

// `h` must hold all 18 bytes. Two-byte values are little-endian: 0x80 0x07 at offset 12 is a width
// of 1920. Bytes 8 to 11, the picture's place on a screen, are not used.
TgaHeader parse_header(const std::uint8_t* h) {
    auto u16 = [h](int at) { return unsigned{h[at]} | unsigned{h[at + 1]} << 8; };
    return {h[0], h[1], h[2], u16(3), u16(5), h[7], u16(12), u16(14), h[16], h[17]};
}

// How the file's pixel bytes become B, G, R.
enum class PixelKind { bgr, bgra, bgr555, grey, grey_alpha, indexed };

// What the header says about the pixel data, once it is known to be readable.
struct TgaLayout {
    PixelKind kind;
    // Of a pixel as stored in the file, so 1 for an indexed picture whatever the size of its map
    // entries.
    unsigned bytes_per_pixel;
    bool rle;
};

[[noreturn]] void throw_unsupported_type(const TgaHeader& h, const std::string& name) {
    throw Error(format_message("Unsupported TGA file %s (image type %d, %d bits per pixel).\n", name.c_str(),
                               static_cast<int>(h.image_type), static_cast<int>(h.depth)));
}

// Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, so 10 is handled as 2 with rle set.
// Whatever passes here has pixels and map entries of at most 4 bytes, which the fixed buffers of
// read_palette and RleRows rely on.
TgaLayout layout_of(const TgaHeader& h, const std::string& name) {
    const unsigned type = h.image_type;
    if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) throw_unsupported_type(h, name);
    const bool rle = type >= 9;
    const unsigned base_type = rle ? type - 8 : type;
    if (base_type == 2) {
        switch (h.depth) {
            case 15:
            case 16: return {PixelKind::bgr555, 2, rle};
            case 24: return {PixelKind::bgr, 3, rle};
            case 32: return {PixelKind::bgra, 4, rle};
            default: throw_unsupported_type(h, name);
        }
    }
    if (base_type == 3) {
        if (h.depth == 8) return {PixelKind::grey, 1, rle};
        if (h.depth == 16) return {PixelKind::grey_alpha, 2, rle};
        throw_unsupported_type(h, name);
    }
    // Only base type 1, the indexed pictures, gets this far.
    if (h.depth != 8 || h.colour_map_type != 1) throw_unsupported_type(h, name);
    const unsigned e = h.map_entry_bits;
    if (e != 15 && e != 16 && e != 24 && e != 32) {
        throw Error(format_message("Unsupported TGA file %s (image type %d, colour map entries of %d bits).\n",
                                   name.c_str(), static_cast<int>(type), static_cast<int>(e)));
    }
    return {PixelKind::indexed, 1, rle};
}

// A 5-bit level to 8 bits, rounded to nearest.
constexpr std::uint8_t widen5(unsigned v) { return level_of_sample(v, 31); }

// Two little-endian bytes of 1-5-5-5 (attribute, red, green, blue) to B, G, R.
void bgr_of_555(const std::uint8_t* p, std::uint8_t* bgr) {
    // Blue is in the low five bits and the attribute bit at the top is ignored: 0x7C00 gives blue
    // 0, green 0 and red 31 before widening.
    const unsigned v = unsigned{p[0]} | unsigned{p[1]} << 8;
    bgr[0] = widen5(v & 31);
    bgr[1] = widen5((v >> 5) & 31);
    bgr[2] = widen5((v >> 10) & 31);
}

using Palette = std::array<std::uint8_t, 256 * 3>;

// Lookup from an index byte to B, G, R; indices outside the map are black.
void read_palette(ByteReader& in, const TgaHeader& h, Palette& palette, const std::string& name) {
    // Rounded up to whole bytes: 15 and 16 bits take 2, 24 bits 3 and 32 bits 4.
    const unsigned entry_bytes = (h.map_entry_bits + 7) / 8;
    std::uint8_t entry[4];
    for (unsigned i = 0; i < h.map_length; ++i) {
        if (!in.read(entry, entry_bytes)) throw_truncated(name);
        const unsigned index = h.map_first + i;
        // The loop goes on rather than stopping, since the entries left must still be read for the
        // reader to end at the first pixel.
        if (index >= 256) continue;
        if (entry_bytes == 2) {
            bgr_of_555(entry, &palette[index * 3]);
        } else {
            // A 32-bit entry's fourth byte is dropped.
            std::memcpy(&palette[index * 3], entry, 3);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen B, G, R pixels at a time into the planes, where the processor has
// SSSE3's byte shuffle: the byte-at-a-time loop was most of a large picture's
// read.  Returns how many pixels it placed, a multiple of sixteen.
__attribute__((target("ssse3"))) std::size_t split_sixteens(const std::uint8_t* bgr, std::uint8_t* b, std::uint8_t* g,
                                                           std::uint8_t* r, std::size_t w) {
    // take[c][k]: where the sixteen bytes of channel c lie in the k-th
    // sixteen bytes of the pixels, -1 where they do not.
    alignas(16) static constexpr auto take = [] {
        std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> t{};
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 16; ++j) {
                    // Byte 3 * j + c of the 48 is channel c of pixel j. For green (c = 1) of pixel
                    // 5 that is byte 16, so the entry is -1 for k = 0 and 0 for k = 1.
                    const int at = 3 * j + c - 16 * k;
                    t[c][k][j] = static_cast<std::int8_t>(at >= 0 && at < 16 ? at : -1);
                }
        return t;
    }();
    // The aligned load is allowed because the table is aligned to 16 and each mask in it is 16
    // bytes long.
    auto mask = [](const std::array<std::int8_t, 16>& m) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(m.data()));
    };
    std::uint8_t* out[3] = {b, g, r};
    std::size_t x = 0;
    // Each turn reads exactly the 48 bytes of sixteen whole pixels, so it never reads past the
    // row; the caller places the up to fifteen pixels left.
    for (; x + 16 <= w; x += 16, bgr += 48) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 32));
        for (int c = 0; c < 3; ++c) {
            // The shuffle writes zero where the mask is -1, and each output byte comes from just
            // one of the three sources, so OR joins them.
            const __m128i plane = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(v0, mask(take[c][0])), _mm_shuffle_epi8(v1, mask(take[c][1]))),
                _mm_shuffle_epi8(v2, mask(take[c][2])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + x), plane);
        }
    }
    return x;
}
#endif

// Places converted rows into the planes, honouring the origin bits.
struct RowPlacer {
    // A reference, so copies of the placer all write into the same picture.
    PlanarImage& image;
    bool bottom_up;
    bool right_to_left;

    // `bgr` holds a full row of 3 * width bytes, and file_row must be below the height. In a
    // bottom-up picture of 100 rows, file row 0 goes to row 99.
    void place(std::uint32_t file_row, const std::uint8_t* bgr) {
        std::uint32_t w = image.width;
        std::uint32_t row = bottom_up ? image.height - 1 - file_row : file_row;
        std::size_t base = std::size_t{row} * w;
        std::uint8_t* r = image.red.data() + base;
        std::uint8_t* g = image.green.data() + base;
        std::uint8_t* b = image.blue.data() + base;
        if (!right_to_left) {
            std::uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
            // Asked at run time, as the processor may lack the instructions. Of 100 pixels this
            // places 96, and the loop below the last 4.
            if (has_ssse3()) {
                x = static_cast<std::uint32_t>(split_sixteens(bgr, b, g, r, w));
                bgr += 3 * std::size_t{x};
            }
#endif
            for (; x < w; ++x, bgr += 3) {
                b[x] = bgr[0];
                g[x] = bgr[1];
                r[x] = bgr[2];
            }
        } else {
            // The source is read forwards while x runs down from w - 1, which mirrors the row.
            for (std::uint32_t x = w; x-- > 0; bgr += 3) {
                b[x] = bgr[0];
                g[x] = bgr[1];
                r[x] = bgr[2];
            }
        }
    }
};

// Turns one row of file pixels into B, G, R and places it.
void convert_row(PixelKind kind, const std::uint8_t* src, std::vector<std::uint8_t>& bgr, const Palette& palette,
                 RowPlacer& placer, std::uint32_t file_row) {
    const std::size_t w = placer.image.width;
    // These pixels are already in the planes' input order, so they are placed straight from the
    // file's bytes without the scratch row.
    if (kind == PixelKind::bgr) {
        placer.place(file_row, src);
        return;
    }
    // `bgr` is scratch kept by the caller from row to row, so only the first resize allocates.
    // Threads must not share one.
    bgr.resize(w * 3);
    switch (kind) {
        case PixelKind::bgra:
            for (std::size_t x = 0; x < w; ++x) std::memcpy(&bgr[x * 3], src + x * 4, 3);
            break;
        case PixelKind::bgr555:
            for (std::size_t x = 0; x < w; ++x) bgr_of_555(src + x * 2, &bgr[x * 3]);
            break;
        case PixelKind::grey:
            for (std::size_t x = 0; x < w; ++x) std::memset(&bgr[x * 3], src[x], 3);
            break;
        case PixelKind::grey_alpha:
            // The second byte of each pixel, the alpha, is dropped.
            for (std::size_t x = 0; x < w; ++x) std::memset(&bgr[x * 3], src[x * 2], 3);
            break;
        // Indexed pixels. The palette has an entry for each of the 256 byte values, so the index
        // needs no check.
        default:
            for (std::size_t x = 0; x < w; ++x) std::memcpy(&bgr[x * 3], &palette[src[x] * 3u], 3);
            break;
    }
    placer.place(file_row, bgr.data());
}

// Rows of about 256 KiB of file pixels, read and converted as one block.
std::size_t block_rows_of(std::size_t row_bytes) { return std::max<std::size_t>(1, (std::size_t{1} << 18) / row_bytes); }

// What reading the pixels holds beside the planes, and on how many threads:
// uncompressed pixels at known places are read in blocks on every thread,
// each with a block and a row to convert them in; the others one row at a
// time.
struct TgaReading {
    std::uint64_t bytes;
    unsigned threads;
};
// Must agree with what read_raw_parallel and read_sequential allocate, since the memory check
// relies on it. For 1920 x 1080 at 3 bytes a pixel there are 24 blocks of up to 45 rows, so 32
// threads count as 24 readers, each with 259200 + 5760 bytes.
TgaReading reading_of(const TgaLayout& l, const TgaHeader& h, bool random_access, unsigned threads) {
    const std::size_t row_bytes = std::size_t{h.width} * l.bytes_per_pixel, bgr = 3 * std::size_t{h.width};
    // An empty row also leaves here, before block_rows_of would divide by it.
    if (l.rle || !random_access || row_bytes == 0) return {row_bytes + bgr, 1};
    const std::size_t block_rows = block_rows_of(row_bytes);
    const std::size_t blocks = (h.height + block_rows - 1) / block_rows;
    const auto readers = static_cast<unsigned>(std::clamp<std::size_t>(blocks, 1, std::max(threads, 1u)));
    return {readers * (block_rows * row_bytes + bgr), readers};
}

// Uncompressed pixels of a file whose size is known: blocks of rows read at
// their offsets and converted in parallel.
void read_raw_parallel(ByteReader& in, const TgaLayout& l, const Palette& palette, RowPlacer placer,
                       unsigned threads, const std::string& name, RowsRead* told) {
    const std::uint32_t height = placer.image.height;
    const std::size_t row_bytes = std::size_t{placer.image.width} * l.bytes_per_pixel;
    // Block offsets count from here; read_at does not move the position, so the threads can share
    // the reader.
    const std::uint64_t start = in.position();
    const std::size_t block_rows = block_rows_of(row_bytes);
    const std::size_t blocks = (height + block_rows - 1) / block_rows;
    const unsigned workers = std::max(1u, threads);
    // One of each per worker, picked by `id`, so no two threads share a buffer.
    std::vector<std::vector<std::uint8_t>> buffers(workers), bgr(workers);
    parallel_for(threads, blocks, [&](std::size_t b, unsigned id) {
        const std::uint32_t first = static_cast<std::uint32_t>(b * block_rows);
        const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(block_rows, height - first));
        std::vector<std::uint8_t>& buffer = buffers[id];
        buffer.resize(rows * row_bytes);
        if (!in.read_at(start + first * std::uint64_t{row_bytes}, buffer.data(), buffer.size())) {
            throw_truncated(name);
        }
        // The copy writes to the same picture, but blocks cover different rows, so the threads'
        // writes never meet.
        RowPlacer local = placer;
        for (std::uint32_t r = 0; r < rows; ++r)
            convert_row(l.kind, buffer.data() + r * row_bytes, bgr[id], palette, local, first + r);
        // Told in rows of the picture, not of the file. In a bottom-up picture of 100 rows, the
        // block of file rows 45 to 89 is picture rows 10 to 54.
        if (told) told->rows(placer.image, placer.bottom_up ? height - first - rows : first, rows, id);
    });
}

// Run-length packets; their state carries over from row to row.
struct RleRows {
    // Pixels of the current packet not yet placed; 0 means that a header byte comes next.
    std::size_t packet_left = 0;
    bool packet_is_run = false;
    std::uint8_t run_pixel[4] = {};

    void read_row(ByteReader& in, std::uint8_t* row, std::size_t w, unsigned bpp, const std::string& name) {
        std::size_t x = 0;
        while (x < w) {
            if (packet_left == 0) {
                std::uint8_t head;
                if (!in.read(&head, 1)) throw_truncated(name);
                packet_is_run = (head & 0x80) != 0;
                // The low seven bits hold the count less one, so a packet has 1 to 128 pixels:
                // 0x83 is a run of 4, 0x03 is 4 pixels stored one by one.
                packet_left = (head & 0x7f) + 1u;
                if (packet_is_run && !in.read(run_pixel, bpp)) throw_truncated(name);
            }
            // A packet may cross the end of a row: with 10 pixels left in it and 4 in the row, 4
            // are taken now and 6 stay for the next call.
            const std::size_t take = std::min(packet_left, w - x);
            std::uint8_t* dst = row + x * bpp;
            if (packet_is_run) {
                for (std::size_t i = 0; i < take; ++i) std::memcpy(dst + i * bpp, run_pixel, bpp);
            } else if (!in.read(dst, take * bpp)) {
                throw_truncated(name);
            }
            x += take;
            packet_left -= take;
        }
    }
};

void read_sequential(ByteReader& in, const TgaLayout& l, const Palette& palette, RowPlacer placer,
                     const std::string& name) {
    const std::size_t w = placer.image.width;
    std::vector<std::uint8_t> file_row(w * l.bytes_per_pixel);
    std::vector<std::uint8_t> bgr_row;
    // Outside the loop, because a packet begun in one row may end in a later one.
    RleRows packets;
    for (std::uint32_t fy = 0; fy < placer.image.height; ++fy) {
        if (l.rle) {
            packets.read_row(in, file_row.data(), w, l.bytes_per_pixel, name);
        } else if (!in.read(file_row.data(), file_row.size())) {
            throw_truncated(name);
        }
        convert_row(l.kind, file_row.data(), bgr_row, palette, placer, fy);
    }
}

}  // namespace

// Reads from the reader's current position, which must be the start of the TGA data. Data that
// ends early and unsupported layouts throw.
PlanarImage decode_tga(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told) {
    std::uint8_t raw_header[18];
    if (!in.read(raw_header, sizeof raw_header)) throw_truncated(name);
    const TgaHeader h = parse_header(raw_header);
    const TgaLayout l = layout_of(h, name);

    const bool has_map = h.colour_map_type == 1;
    // Counted for any picture that has a map, even one whose pixels do not use it, since its bytes
    // still lie before the pixels.
    const std::uint64_t map_bytes = has_map ? std::uint64_t{h.map_length} * ((h.map_entry_bits + 7) / 8) : 0;
    const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
    // Run-length data is smallest when every packet is a run of 128. A 1920 x 1080 picture at 3
    // bytes a pixel needs at least 16200 packets of 4 bytes, 64800 in all.
    const std::uint64_t least_pixel_bytes =
        l.rle ? (pixels + 127) / 128 * (1 + l.bytes_per_pixel) : pixels * l.bytes_per_pixel;
    const std::uint64_t least_size = 18 + std::uint64_t{h.id_length} + map_bytes + least_pixel_bytes;
    // A short file that claims a huge picture is refused before anything is
    // allocated for it.
    if (in.size() && *in.size() < least_size) throw_truncated(name);
    const TgaReading reading = reading_of(l, h, in.random_access(), threads);
    check_picture_fits(in, h.width, h.height, Depth::u8, reading.bytes, reading.threads);

    if (!in.skip(h.id_length)) throw_truncated(name);
    // Starts as zeros, which is what makes indices outside the map black.
    Palette palette{};
    if (l.kind == PixelKind::indexed) {
        read_palette(in, h, palette, name);
    } else if (!in.skip(map_bytes)) {
        throw_truncated(name);
    }

    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name);
    // Needed before the block reader, which would otherwise divide by a row of 0 bytes.
    if (pixels == 0) return image;

    // Bit 0x20 set means that the top row comes first, and bit 0x10 that rows run from right to
    // left.
    const RowPlacer placer{image, (h.descriptor & 0x20) == 0, (h.descriptor & 0x10) != 0};
    // The same choice as in reading_of; if the two differed, the memory checked would not be the
    // memory used.
    if (!l.rle && in.random_access()) {
        read_raw_parallel(in, l, palette, placer, threads, name, told);
    } else {
        read_sequential(in, l, palette, placer, name);
    }
    return image;
}

PlanarImage decode_tga(std::span<const std::uint8_t> bytes, const std::string& name) {
    ByteReader in(bytes);
    return decode_tga(in, name);
}

}  // namespace gleamix
