// PNG pixels are inflated and unfiltered by gleamix itself, the chunks
// around them by libpng: files laid out chunk by chunk, read as libpng
// reads them.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/codecs.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::FileFormat;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_chunk(Bytes& out, const std::string& type, const Bytes& data, std::uint32_t spoil = 0) {
    Bytes body = bytes_of(type);
    body.insert(body.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))) ^ spoil;
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    out.insert(out.end(), body.begin(), body.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A PNG file taken apart: its signature and IHDR, and the zlib stream of
// its pixels.
struct PngParts {
    Bytes head;
    Bytes stream;
};

PngParts parts_of(const Bytes& png) {
    PngParts p{Bytes(png.begin(), png.begin() + 33), {}};
    for (std::size_t at = 33; at + 12 <= png.size();) {
        const std::uint32_t n = be32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            p.stream.insert(p.stream.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
        }
        at += 12 + n;
    }
    return p;
}

struct Layout {
    std::vector<std::size_t> idat_sizes;  // cut the stream so, the rest in a last chunk
    std::vector<std::pair<std::string, Bytes>> after;  // chunks between the pixels and IEND
    bool empty_idats = false;                           // an empty IDAT after each
    std::uint32_t spoil_idat = 0;                       // spoils the first IDAT's check
};

Bytes png_of(const PngParts& p, const Layout& l) {
    Bytes out = p.head;
    std::size_t at = 0;
    auto idat = [&](std::size_t n, std::uint32_t spoil) {
        put_chunk(out, "IDAT", Bytes(p.stream.begin() + at, p.stream.begin() + at + n), spoil);
        at += n;
        if (l.empty_idats) put_chunk(out, "IDAT", {});
    };
    std::uint32_t spoil = l.spoil_idat;
    for (const std::size_t n : l.idat_sizes) {
        for (std::size_t k = 0; at + n < p.stream.size(); ++k) {
            idat(n, spoil);
            spoil = 0;
        }
    }
    idat(p.stream.size() - at, spoil);
    for (const auto& [type, data] : l.after) put_chunk(out, type, data);
    put_chunk(out, "IEND", {});
    return out;
}

// libpng's own reading of an 8-bit RGB file: the pixels, or none.
std::optional<Bytes> libpng_pixels(const Bytes& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    png_image_free(&image);
    if (!ok) return std::nullopt;
    return pixels;
}

Bytes rgb_of(const PlanarImage& p) {
    Bytes rgb;
    for (std::size_t i = 0; i < p.red.size(); ++i) rgb.insert(rgb.end(), {p.red[i], p.green[i], p.blue[i]});
    return rgb;
}

// Noise above, a gradient below: rows of every filter.
PlanarImage picture() {
    Random r{7};
    return make_image(97, 60, [&](std::uint32_t x, std::uint32_t y) {
        if (y < 30) return Pixel{static_cast<std::uint8_t>(r.below(256)), static_cast<std::uint8_t>(r.below(256)), 9};
        return Pixel{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 4), static_cast<std::uint8_t>(x + y)};
    });
}

TEST(PngRead, IdatChunksAreReadAsLibpngReadsThem) {
    const PlanarImage stored = picture();
    const PngParts parts = parts_of(gleamix::encode_image(stored, FileFormat::png));
    PngParts short_stream = parts;  // a row short of the picture
    {
        Bytes rows(std::size_t{stored.height - 1} * (3 * stored.width + 1));
        uLongf n = compressBound(static_cast<uLong>(rows.size()));
        short_stream.stream.resize(n);
        compress(short_stream.stream.data(), &n, rows.data(), static_cast<uLong>(rows.size()));
        short_stream.stream.resize(n);
    }
    PngParts bad_filter = parts;  // the first row's filter 5
    {
        Bytes rows(std::size_t{stored.height} * (3 * stored.width + 1));
        rows[0] = 5;
        uLongf n = compressBound(static_cast<uLong>(rows.size()));
        bad_filter.stream.resize(n);
        compress(bad_filter.stream.data(), &n, rows.data(), static_cast<uLong>(rows.size()));
        bad_filter.stream.resize(n);
    }
    PngParts spoilt = parts;  // the deflate data spoilt, its chunk's check right
    for (std::size_t i = 20; i < 30; ++i) spoilt.stream[i] ^= 0x5A;
    PngParts extra = parts;  // bytes after the stream's end
    extra.stream.insert(extra.stream.end(), {1, 2, 3, 4, 5});
    const struct {
        const char* what;
        const PngParts& parts;
        Layout layout;
    } cases[] = {
        {"one IDAT", parts, {}},
        {"IDATs of a byte", parts, {{1}}},
        {"IDATs of 7 bytes, empty ones between", parts, {{7}, {}, true}},
        {"IDATs of 1000 bytes then of 3", parts, {{1000, 3}}},
        {"a spoilt IDAT check", parts, {{100}, {}, false, 1}},
        {"spoilt deflate data", spoilt, {{50}}},
        {"a row short", short_stream, {}},
        {"an unknown filter", bad_filter, {}},
        {"bytes after the stream", extra, {{64}}},
    };
    for (const auto& c : cases) {
        const Bytes png = png_of(c.parts, c.layout);
        const std::optional<Bytes> theirs = libpng_pixels(png);
        try {
            const PlanarImage ours = gleamix::decode_image(png, "p.png");
            ASSERT_TRUE(theirs) << c.what << ": read, where libpng refuses it";
            EXPECT_TRUE(rgb_of(ours) == *theirs) << c.what;
        } catch (const gleamix::Error& e) {
            EXPECT_FALSE(theirs) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Unsupported image file p.png: ", 0), 0u) << e.what();
        }
    }
}

// A file of rows as stored, filter bytes and all, deflated whole.
Bytes png_of_rows(std::uint32_t w, std::uint32_t h, int bit_depth, int colour_type, const Bytes& rows) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (const std::uint32_t v : {w, h}) {
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    }
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(bit_depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    uLongf n = compressBound(static_cast<uLong>(rows.size()));
    Bytes stream(n);
    compress(stream.data(), &n, rows.data(), static_cast<uLong>(rows.size()));
    stream.resize(n);
    put_chunk(out, "IDAT", stream);
    put_chunk(out, "IEND", {});
    return out;
}

extern "C" void read_from_bytes(png_structp png, png_bytep data, std::size_t n) {
    auto* at = static_cast<const std::uint8_t**>(png_get_io_ptr(png));
    std::memcpy(data, *at, n);
    *at += n;
}

// libpng's rows of a well-formed file, samples as stored, 16-bit ones
// big-endian.
Bytes libpng_rows(const Bytes& png) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    const std::uint8_t* at = png.data();
    Bytes rows;
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return {};
    }
    png_set_read_fn(p, &at, read_from_bytes);
    png_read_info(p, info);
    const std::size_t line = png_get_rowbytes(p, info);
    rows.resize(line * png_get_image_height(p, info));
    for (std::size_t y = 0; y < png_get_image_height(p, info); ++y) png_read_row(p, rows.data() + y * line, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    return rows;
}

// Our samples in the file's order, big-endian at 16 bits, grey as one.
Bytes stored_samples(const PlanarImage& p, int channels) {
    Bytes out;
    for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i) {
        for (int c = 0; c < channels; ++c) {
            const auto& plane = c == 0 ? p.red : c == 1 ? p.green : p.blue;
            if (p.depth == gleamix::Depth::u16) {
                const std::uint16_t v = p.samples<std::uint16_t>(plane)[i];
                out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
            } else {
                out.push_back(plane[i]);
            }
        }
    }
    return out;
}

PlanarImage read_png_on(const Bytes& png, unsigned threads) {
    gleamix::ByteReader in(png);
    in.set_depth_cap(gleamix::Depth::u16);
    return gleamix::decode_png(in, "p.png", threads);
}

// Rows of noise under filters 0 to 4 in turn, `rows_made` of them; `bad_row`
// gets filter 5.
Bytes noisy_rows(std::size_t line, std::uint32_t rows_made, std::uint32_t bad_row = UINT32_MAX) {
    Random r{11};
    Bytes rows(line * rows_made);
    for (std::uint32_t y = 0; y < rows_made; ++y) {
        rows[y * line] = static_cast<std::uint8_t>(y == bad_row ? 5 : y % 5);
        for (std::size_t i = 1; i < line; ++i) rows[y * line + i] = static_cast<std::uint8_t>(r.below(256));
    }
    return rows;
}

// The rows are read a megabyte at a time, inflating, unfiltering and placing
// different batches at once: rows near the batches' edges need the row
// above from the batch before.
TEST(PngRead, RowsOverManyBatchesReadAsLibpngReadsThem) {
    const struct {
        const char* what;
        std::uint32_t width, height;
        int bit_depth, colour_type, channels;
    } cases[] = {
        {"8-bit RGB", 1500, 700, 8, 2, 3},
        {"16-bit RGB", 1000, 700, 16, 2, 3},
        {"16-bit grey", 3001, 500, 16, 0, 1},
    };
    for (const auto& c : cases) {
        const std::size_t line = 1 + std::size_t{c.width} * c.channels * c.bit_depth / 8;
        const Bytes png = png_of_rows(c.width, c.height, c.bit_depth, c.colour_type, noisy_rows(line, c.height));
        const Bytes theirs = libpng_rows(png);
        ASSERT_FALSE(theirs.empty()) << c.what;
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            EXPECT_TRUE(stored_samples(read_png_on(png, threads), c.channels) == theirs) << c.what << ", " << threads;
        }
    }
}

// Whichever stage meets its failure first, the one told is that of the
// earliest row, as when the rows are read one by one.
TEST(PngRead, TheFailureOfTheEarliestRowIsTold) {
    const std::uint32_t width = 1500, height = 700;  // 233 rows a batch
    const std::size_t line = 1 + 3 * width;
    const struct {
        std::uint32_t rows_made, bad_row;
        const char* message;
    } cases[] = {
        {height, 300, "bad adaptive filter value"},
        {320, 300, "bad adaptive filter value"},  // the stream ends in the same batch
        {500, 300, "bad adaptive filter value"},  // in the batch after
        {250, 300, "Not enough image data"},
        {height - 1, height, "Not enough image data"},
    };
    for (const auto& c : cases) {
        const Bytes png = png_of_rows(width, height, 8, 2, noisy_rows(line, c.rows_made, c.bad_row));
        for (const unsigned threads : {1u, 3u, 8u}) {
            try {
                (void)read_png_on(png, threads);
                ADD_FAILURE() << c.rows_made << " rows, row " << c.bad_row << " bad: read";
            } catch (const gleamix::Error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Unsupported image file p.png: ") + c.message + ".\n")
                    << c.rows_made << " rows, row " << c.bad_row << " bad, " << threads << " threads";
            }
        }
    }
}

TEST(PngRead, AFileCutInItsPixelsIsTruncated) {
    const Bytes png = png_of(parts_of(gleamix::encode_image(picture(), FileFormat::png)), {{300}});
    for (const std::size_t cut : {std::size_t{60}, std::size_t{400}, png.size() - 40}) {
        try {
            (void)gleamix::decode_image(Bytes(png.begin(), png.begin() + cut), "p.png");
            ADD_FAILURE() << "cut at " << cut << " read";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Read error, p.png file appears truncated.\n") << cut;
        }
    }
}

Bytes exif_of(int orientation) {
    // Little-endian TIFF, one entry: Orientation.
    Bytes e = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    e.insert(e.end(), {static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0});
    return e;
}

Bytes xmp_text(const std::string& packet) {
    return bytes_of(std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet);
}

// Chunks after the pixels count as libpng counts them: Exif and XMP there as
// well as before, the first of each kept, a profile only before.
TEST(PngRead, ChunksAfterThePixelsAreRead) {
    const PlanarImage stored = picture();
    const PngParts parts = parts_of(gleamix::encode_image(stored, FileFormat::png));
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    Layout broken;
    broken.after = {{"tEXt", bytes_of(std::string("Comment\0hi", 10))}, {"eXIf", exif_of(6)}};
    Bytes png = png_of(parts, broken);
    png[png.size() - 12 - 1] ^= 1;  // the eXIf chunk's check, before IEND's 12 bytes
    PngParts upright_before = parts;
    put_chunk(upright_before.head, "eXIf", exif_of(1));
    const struct {
        const char* what;
        Bytes png;
        bool turned;
        std::string xmp;
    } cases[] = {
        {"Exif and XMP after", png_of(parts, {{}, {{"eXIf", exif_of(6)}, {"iTXt", xmp_text(xmp)}}}), true, xmp},
        {"a text, then Exif after", png_of(parts, {{}, {{"tEXt", bytes_of(std::string("A\0b", 3))}, {"eXIf", exif_of(8)}}}),
         true, ""},
        {"a broken Exif after", png, false, ""},
        {"Exif before and after", png_of(upright_before, {{}, {{"eXIf", exif_of(6)}}}), false, ""},
        {"an unknown chunk after", png_of(parts, {{}, {{"quUx", Bytes(40, 7)}, {"iTXt", xmp_text(xmp)}}}), false, xmp},
    };
    for (const auto& c : cases) {
        const PlanarImage got = gleamix::decode_image(c.png, "p.png");
        EXPECT_EQ(got.width, c.turned ? stored.height : stored.width) << c.what;
        EXPECT_EQ(std::string(got.metadata.xmp.begin(), got.metadata.xmp.end()), c.xmp) << c.what;
        if (!c.turned) {
            EXPECT_EQ(first_difference(stored, got), "") << c.what;
        }
    }
}

}  // namespace
