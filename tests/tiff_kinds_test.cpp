// TIFF files read as libtiff reads them: every depth, signed and half-float
// samples, the odd layouts and fax files of the codec test suites, files
// without the tags writers forget; and Exif written as libtiff reads it.
// Fixtures are made here with libtiff or byte by byte; libtiff's own RGBA
// reading, which goes on past a damaged strip as its tools do, is the
// reference where it reads the kind.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <functional>
#include <cstdarg>
#include <cstring>

#include "image/image.h"
#include "pillow.h"
#include "support.h"
#include "tiff_maker.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

std::string error_of(const Bytes& bytes, const std::string& name = "t.tif") {
    try {
        gleamix::decode_image(bytes, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

std::uint8_t rounded(double v) { return static_cast<std::uint8_t>(std::floor(v + 0.5)); }

// libtiff's RGBA reading of the file, top row first, not stopping at errors.
PlanarImage libtiff_reading(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(std::size_t{w} * h, 0);
    TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(t);
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t p = raster[std::size_t{y} * w + x];
        return Pixel{static_cast<std::uint8_t>(TIFFGetR(p)), static_cast<std::uint8_t>(TIFFGetG(p)),
                     static_cast<std::uint8_t>(TIFFGetB(p))};
    });
}

// ---- Depths, signs and reals ---------------------------------------------------

constexpr std::uint32_t w = 13, h = 5;  // rows of an odd number of bits

// Sample s of pixel (x, y), `bits` wide.
std::uint32_t stored(std::uint32_t x, std::uint32_t y, int s, int bits) {
    return (x * 2654435761u + y * 40503u + s * 977u) % (1u << bits);
}

// Rows packed first bit highest, 16 bits in the machine's order for libtiff.
Bytes packed_row(std::uint32_t y, int samples, int bits, const std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)>& v) {
    Bytes row((std::size_t{w} * samples * bits + 7) / 8, 0);
    for (std::uint32_t x = 0; x < w; ++x) {
        for (int s = 0; s < samples; ++s) {
            const std::uint32_t value = v(x, y, s);
            if (bits == 16) {
                const auto u = static_cast<std::uint16_t>(value);
                std::memcpy(&row[2 * (x * samples + s)], &u, 2);
                continue;
            }
            for (int b = 0; b < bits; ++b) {
                const std::size_t bit = (std::size_t{x} * samples + s) * bits + b;
                if (value >> (bits - 1 - b) & 1) row[bit / 8] |= static_cast<std::uint8_t>(0x80 >> bit % 8);
            }
        }
    }
    return row;
}

struct Kind {
    std::uint16_t photometric, samples, bits, format, compression;
};

void write_kind(const std::string& path, const Kind& k,
                const std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)>& v, const char* mode = "w") {
    TIFF* t = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, k.format);
    TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    const int colours = k.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (k.samples > colours) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        Bytes row = packed_row(y, k.samples, k.bits, v);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
}

// Whole samples of every depth: v x 255 / max, rounded, as for every format.
TEST(TiffDepths, EveryDepthFromOneToSixteenIsScaledAsThePngAndPnmReadersScale) {
    TempDir dir;
    const std::string path = dir.file("d.tif");
    for (std::uint16_t bits = 1; bits <= 16; ++bits) {
        const Kind kinds[] = {{PHOTOMETRIC_MINISBLACK, 1, bits, SAMPLEFORMAT_UINT, COMPRESSION_NONE},
                              {PHOTOMETRIC_MINISWHITE, 1, bits, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
                              {PHOTOMETRIC_RGB, 3, bits, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE},
                              {PHOTOMETRIC_RGB, 4, bits, SAMPLEFORMAT_UINT, COMPRESSION_NONE}};
        for (const Kind& k : kinds) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << k.samples << " samples, photometric "
                                            << k.photometric);
            write_kind(path, k, [&](std::uint32_t x, std::uint32_t y, int s) { return stored(x, y, s, bits); });
            const double max = (1u << bits) - 1;
            const PlanarImage expected = make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
                auto level = [&](int s) { return rounded(stored(x, y, s, bits) * 255 / max); };
                if (k.photometric == PHOTOMETRIC_MINISWHITE) {
                    const auto g = static_cast<std::uint8_t>(255 - level(0));
                    return Pixel{g, g, g};
                }
                return k.samples >= 3 ? Pixel{level(0), level(1), level(2)} : Pixel{level(0), level(0), level(0)};
            });
            EXPECT_EQ(first_difference(expected, gleamix::read_image(path)), "");
        }
    }
}

// The directory libtiff is shown is read from the file in either byte
// order, classic or BigTIFF.
TEST(TiffDepths, BigTiffAndBothByteOrders) {
    TempDir dir;
    const std::string path = dir.file("b.tif");
    for (const char* mode : {"w8", "wb", "w8b", "wl"}) {
        for (std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{12}, std::uint16_t{16}}) {
            SCOPED_TRACE(testing::Message() << mode << ", " << bits << " bits");
            write_kind(path, {PHOTOMETRIC_RGB, 3, bits, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
                       [&](std::uint32_t x, std::uint32_t y, int s) { return stored(x, y, s, bits); }, mode);
            const double max = (1u << bits) - 1;
            const PlanarImage expected = make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
                auto level = [&](int s) { return rounded(stored(x, y, s, bits) * 255 / max); };
                return Pixel{level(0), level(1), level(2)};
            });
            EXPECT_EQ(first_difference(expected, gleamix::read_image(path)), "");
        }
    }
}

// Palettes of every depth up to 8 bits index their 16-bit entries.
TEST(TiffDepths, PalettesOfEveryDepthUpToEight) {
    TempDir dir;
    const std::string path = dir.file("p.tif");
    for (std::uint16_t bits = 1; bits <= 8; ++bits) {
        SCOPED_TRACE(bits);
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        std::vector<std::uint16_t> map[3];
        for (int c = 0; c < 3; ++c) {
            for (unsigned i = 0; i < (1u << bits); ++i) map[c].push_back(static_cast<std::uint16_t>(i * 4099 + c * 20000));
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        for (std::uint32_t y = 0; y < h; ++y) {
            Bytes row = packed_row(y, 1, bits, [&](std::uint32_t x, std::uint32_t yy, int) { return stored(x, yy, 0, bits); });
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
        const PlanarImage expected = make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t i = stored(x, y, 0, bits);
            auto level = [&](int c) { return rounded(map[c][i] * 255 / 65535.0); };
            return Pixel{level(0), level(1), level(2)};
        });
        EXPECT_EQ(first_difference(expected, gleamix::read_image(path)), "");
    }
}

// Signed samples: 0 black, the largest value white, negative ones below
// black; half floats as single ones, 0..1 clamped.
TEST(TiffDepths, SignedAndHalfFloatSamplesAreReadByTheirFormat) {
    TempDir dir;
    const std::string path = dir.file("s.tif");
    struct Case {
        const char* what;
        Kind kind;
        std::vector<std::uint32_t> stored;  // the first pixels' samples, as stored
        std::vector<std::uint8_t> levels;   // what they become
    };
    const Case cases[] = {
        {"signed 8 grey", {PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_INT, COMPRESSION_NONE},
         {0x00, 0x7f, 0xff, 0x80, 0x40}, {0, 255, 0, 0, 129}},
        {"signed 16 RGB", {PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_INT, COMPRESSION_LZW},
         {0x7fff, 0x4000, 0xffff, 0x8000, 0x0000, 0x0080}, {255, 128, 0, 0, 0, 1}},
        {"signed 12 grey", {PHOTOMETRIC_MINISBLACK, 1, 12, SAMPLEFORMAT_INT, COMPRESSION_NONE},
         {0x7ff, 0x800, 0xfff, 0x400}, {255, 0, 0, 128}},
        // 0.5, 1, -1, 0.25, 2, NaN, infinity, the smallest subnormal
        {"half grey", {PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE},
         {0x3800, 0x3c00, 0xbc00, 0x3400, 0x4000, 0x7e00, 0x7c00, 0x0001}, {128, 255, 0, 64, 255, 0, 255, 0}},
        {"half RGB", {PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE},
         {0x3800, 0xbc00, 0x3c00, 0x2e66}, {128, 0, 255, 25}},  // 0.0999755859375
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_kind(path, c.kind, [&](std::uint32_t x, std::uint32_t y, int s) {
            const std::size_t i = (std::size_t{y} * w + x) * c.kind.samples + s;
            return i < c.stored.size() ? c.stored[i] : 0;
        });
        const PlanarImage image = gleamix::read_image(path);
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            const std::size_t pixel = i / c.kind.samples;
            const Pixel p = pixel_at(image, static_cast<std::uint32_t>(pixel % w), static_cast<std::uint32_t>(pixel / w));
            const std::uint8_t got = c.kind.samples == 1 ? p.r : i % 3 == 0 ? p.r : i % 3 == 1 ? p.g : p.b;
            EXPECT_EQ(int{got}, int{c.levels[i]}) << "sample " << i;
        }
    }
}

// ---- Layouts ---------------------------------------------------------------------

// Without Photometric, libtiff reads a fax as white-is-zero (and Pillow
// through it), any other one-channel picture as black-is-zero, and three
// samples as grey and two extra samples.
TEST(TiffLayouts, AMissingPhotometricIsGuessedAsLibtiffGuessesIt) {
    TempDir dir;
    struct Case {
        const char* what;
        std::uint16_t samples, bits, compression;
    };
    const Case cases[] = {{"group 4, 1 bit", 1, 1, COMPRESSION_CCITTFAX4},
                          {"grey 8", 1, 8, COMPRESSION_NONE},
                          {"RGB 8", 3, 8, COMPRESSION_NONE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written with libtiff, then the Photometric entry renamed to a tag
        // no reader knows.
        const std::string path = dir.file("n.tif");
        write_kind(path, {c.samples == 3 ? std::uint16_t{PHOTOMETRIC_RGB} : std::uint16_t{PHOTOMETRIC_MINISBLACK},
                          c.samples, c.bits, SAMPLEFORMAT_UINT, c.compression},
                   [&](std::uint32_t x, std::uint32_t y, int s) { return stored(x, y, s, c.bits); });
        Bytes bytes = read_file(path);
        const std::uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
        const unsigned n = bytes[ifd] | bytes[ifd + 1] << 8;
        for (unsigned k = 0; k < n; ++k) {
            std::uint8_t* e = &bytes[ifd + 2 + 12 * k];
            if ((e[0] | e[1] << 8) == TIFFTAG_PHOTOMETRIC) e[0] = 0x10, e[1] = 0xfe;
        }
        write_file(path, bytes);
        EXPECT_EQ(first_difference(libtiff_reading(path), gleamix::read_image(path)), "");
        if (c.compression == COMPRESSION_CCITTFAX4 && pillow_available()) {
            const auto reference = pillow_decode(path);
            ASSERT_TRUE(reference);
            EXPECT_EQ(first_difference(*reference, gleamix::read_image(path)), "");
        }
    }
}

// Subsampled YCbCr as it is stored uncompressed: a block of luma samples,
// then one Cb and one Cr for the block.
TEST(TiffLayouts, UncompressedSubsampledYcbcrIsReadAsLibtiffReadsIt) {
    TempDir dir;
    for (auto [across, down] : {std::pair{2, 2}, std::pair{2, 1}, std::pair{4, 2}}) {
        SCOPED_TRACE(testing::Message() << across << " x " << down);
        // Large enough that the file is shorter than the picture without
        // its subsampling.
        const std::uint32_t pw = 64, ph = 32;
        Bytes data;
        for (std::uint32_t by = 0; by < ph; by += down) {
            for (std::uint32_t bx = 0; bx < pw; bx += across) {
                for (int k = 0; k < across * down; ++k) data.push_back(static_cast<std::uint8_t>(40 + 3 * (bx + by) + 5 * k));
                data.push_back(static_cast<std::uint8_t>(100 + bx));
                data.push_back(static_cast<std::uint8_t>(160 - 2 * by));
            }
        }
        RawTiff t;
        const std::uint32_t at = t.add(data);
        picture_entries(t, pw, ph, 3, 8, PHOTOMETRIC_YCBCR, at, static_cast<std::uint32_t>(data.size()));
        t.entry(530, 3, {static_cast<std::uint32_t>(across), static_cast<std::uint32_t>(down)});
        write_file(dir.file("y.tif"), t.bytes());
        EXPECT_EQ(first_difference(libtiff_reading(dir.file("y.tif")), gleamix::read_image(dir.file("y.tif"))), "");
    }
}

std::uint32_t u32(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24; }

// Where the entry of `tag` lies in a little-endian file's first directory.
std::size_t entry_of(const Bytes& b, std::uint16_t tag) {
    const std::uint32_t ifd = u32(b, 4);
    for (unsigned k = 0; k < static_cast<unsigned>(b[ifd] | b[ifd + 1] << 8); ++k) {
        if ((b[ifd + 2 + 12 * k] | b[ifd + 3 + 12 * k] << 8) == tag) return ifd + 2 + 12 * k;
    }
    return 0;
}

// Planes of 4 x 3 samples, 10 * plane + i, after the header.
Bytes planes() {
    Bytes data;
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 12; ++i) data.push_back(static_cast<std::uint8_t>(10 * p + i));
    }
    return data;
}

PlanarImage planes_picture() {
    return make_image(4, 3, [](std::uint32_t x, std::uint32_t y) {
        const auto i = static_cast<std::uint8_t>(4 * y + x);
        return Pixel{i, static_cast<std::uint8_t>(10 + i), static_cast<std::uint8_t>(20 + i)};
    });
}

// A strip a plane however large RowsPerStrip; a directory with fewer strips
// than its rows per strip and planes need would have libtiff read the
// missing ones from the file's start, or as zeros.
TEST(TiffLayouts, RowsPerStripIsCheckedAgainstTheStripsThereAre) {
    struct Case {
        const char* what;
        std::uint32_t rows_per_strip;
        std::uint16_t planar;
        std::vector<std::uint32_t> offsets;
        bool read;
    };
    const Case cases[] = {
        {"planar, 2^31 + 1 rows a strip", 0x80000001u, 2, {8, 20, 32}, true},
        {"planar, 2^32 - 1 rows a strip", 0xffffffffu, 2, {8, 20, 32}, true},
        {"planar, 1 row a strip, a strip a plane", 1, 2, {8, 20, 32}, false},
        {"contiguous, 1 row a strip, one strip", 1, 1, {8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawTiff t;
        const Bytes data = c.planar == 2 ? planes() : [] {
            Bytes b;
            const PlanarImage p = planes_picture();
            for (std::size_t i = 0; i < 12; ++i) b.insert(b.end(), {p.red[i], p.green[i], p.blue[i]});
            return b;
        }();
        t.add(data);
        t.entry(256, 4, {4});
        t.entry(257, 4, {3});
        t.entry(258, 3, {8, 8, 8});
        t.entry(259, 3, {1});
        t.entry(262, 3, {2});
        t.entry(273, 4, c.offsets);
        t.entry(277, 3, {3});
        t.entry(278, 4, {c.rows_per_strip});
        t.entry(279, 4, std::vector<std::uint32_t>(c.offsets.size(), 36 / static_cast<std::uint32_t>(c.offsets.size())));
        t.entry(284, 3, {c.planar});
        const Bytes bytes = t.bytes();
        if (c.read) {
            EXPECT_EQ(first_difference(planes_picture(), gleamix::decode_image(bytes, "t.tif")), "");
        } else {
            EXPECT_EQ(error_of(bytes), "Unsupported image file t.tif: TIFF strips missing from the directory.\n");
        }
    }
}

// One uncompressed strip of the whole picture, as many writers make it,
// which libtiff cuts into strips of its own: no strips missing there.
TEST(TiffLayouts, OneLargeStripIsRead) {
    const PlanarImage picture = make_image(200, 100, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y)};
    });
    Bytes data;
    for (std::size_t i = 0; i < picture.red.size(); ++i) data.insert(data.end(), {picture.red[i], picture.green[i], picture.blue[i]});
    for (std::uint32_t rows_per_strip : {100u, 1000u, 0xffffffffu}) {
        SCOPED_TRACE(rows_per_strip);
        RawTiff t;
        const std::uint32_t at = t.add(data);
        picture_entries(t, 200, 100, 3, 8, PHOTOMETRIC_RGB, at, static_cast<std::uint32_t>(data.size()));
        Bytes bytes = t.bytes();
        const std::size_t rows = entry_of(bytes, 278);
        for (int i = 0; i < 4; ++i) bytes[rows + 8 + i] = static_cast<std::uint8_t>(rows_per_strip >> (8 * i));
        EXPECT_EQ(first_difference(picture, gleamix::decode_image(bytes, "t.tif")), "");
    }
}

// A tile may round the picture up to 16-pixel blocks or be a fixed size up
// to 1024 on a side, as writers make them for small pictures; no larger.
TEST(TiffLayouts, TilesUpToTheWritersFixedSizesAreRead) {
    struct Case {
        std::uint32_t width, height, tile_width, tile_length;
        const char* error;
    };
    const Case cases[] = {
        {16, 16, 256, 256, nullptr},    {16, 16, 1024, 16, nullptr}, {1030, 20, 1040, 32, nullptr},
        {16, 16, 2048, 16, "TIFF tiles larger than the picture"}, {16, 16, 16, 1040, "TIFF tiles larger than the picture"},
        {16, 16, 24, 16, nullptr},  // not a multiple of 16, as libtiff reads them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " in tiles of " << c.tile_width << " x "
                                        << c.tile_length);
        const std::uint32_t across = c.tile_width ? (c.width + c.tile_width - 1) / c.tile_width : 1;
        const std::uint32_t down = (c.height + c.tile_length - 1) / c.tile_length;
        RawTiff t;
        const std::uint32_t bytes = std::max(1u, c.tile_width) * c.tile_length;
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t k = 0; k < across * down; ++k) offsets.push_back(t.add(Bytes(bytes, static_cast<std::uint8_t>(60 + k))));
        for (auto [tag, v] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
                 {256, c.width}, {257, c.height}, {258, 8}, {259, 1}, {262, 1}, {277, 1}, {322, c.tile_width},
                 {323, c.tile_length}}) {
            t.entry(tag, 4, {v});
        }
        t.entry(324, 4, offsets);
        t.entry(325, 4, std::vector<std::uint32_t>(offsets.size(), bytes));
        const Bytes file = t.bytes();
        if (!c.error) {
            const PlanarImage image = gleamix::decode_image(file, "t.tif");
            EXPECT_EQ(pixel_at(image, c.width - 1, c.height - 1).r, 60 + across * down - 1);
        } else {
            EXPECT_EQ(error_of(file), std::string("Unsupported image file t.tif: ") + c.error + ".\n");
        }
    }
}

TEST(TiffLayouts, APictureOfNoPixelsIsRefused) {
    for (auto [width, height] : {std::pair{0u, 3u}, std::pair{3u, 0u}}) {
        RawTiff t;
        const std::uint32_t at = t.add(Bytes(8, 0));
        picture_entries(t, width, height, 1, 8, 1, at, 8);
        EXPECT_EQ(error_of(t.bytes()), "Unsupported image file t.tif: a picture of no pixels.\n");
    }
}

// ---- Fax files libtiff decodes with a warning ---------------------------------------------

// A 64 x 32 bilevel picture as `compression` stores it, one strip.
Bytes fax_file(const std::string& path, std::uint16_t compression) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 32);
    for (std::uint32_t y = 0; y < 32; ++y) {
        Bytes row(8);
        for (int i = 0; i < 8; ++i) row[i] = static_cast<std::uint8_t>((y * 7 + i * 13) % 5 ? 0x0F << (y % 4) : 0);
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    return read_file(path);
}

TEST(TiffFax, FilesLibtiffDecodesWithAWarningAreReadWithItInTheReport) {
    TempDir dir;
    // Group 3 with its first end of line missing: its bits shifted 12 left.
    Bytes no_eol = fax_file(dir.file("g3.tif"), COMPRESSION_CCITTFAX3);
    {
        const std::uint32_t at = u32(no_eol, entry_of(no_eol, 273) + 8), n = u32(no_eol, entry_of(no_eol, 279) + 8);
        ASSERT_EQ(no_eol[at], 0x00);
        ASSERT_EQ(no_eol[at + 1] >> 4, 0x1);  // 0000 0000 0001: the end of line
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned next = i + 1 < n ? no_eol[at + i + 1] : 0, after = i + 2 < n ? no_eol[at + i + 2] : 0;
            no_eol[at + i] = static_cast<std::uint8_t>((next << 4 | after >> 4) & 0xff);
        }
    }
    // Modified Huffman data labelled as Group 3.
    Bytes mislabelled = fax_file(dir.file("rle.tif"), COMPRESSION_CCITTRLE);
    mislabelled[entry_of(mislabelled, 259) + 8] = COMPRESSION_CCITTFAX3;
    const std::pair<const char*, Bytes> files[] = {{"noeol.tif", no_eol}, {"mislabelled.tif", mislabelled}};
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        write_file(path, bytes);
        const PlanarImage image = gleamix::read_image(path);
        EXPECT_EQ(first_difference(libtiff_reading(path), image), "");
        // libtiff's words: "Premature EOL at line 31 of strip 0 (got 0, expected 64)".
        ASSERT_EQ(image.warnings.size(), 1u);
        EXPECT_NE(image.warnings[0].find(" at line "), std::string::npos) << image.warnings[0];
        const ExeResult r = run_gleamix({path, dir.file("out.tga")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("] \nWarning, " + path + ": " + image.warnings[0] + ".\n"), std::string::npos) << r.out;
    }
    // A sound fax file has nothing to say.
    const ExeResult sound = run_gleamix({dir.file("g3.tif"), dir.file("out.tga")});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out.find("Warning"), std::string::npos) << sound.out;
}

// ---- Exif written as libtiff reads it ---------------------------------------------------

std::string warnings_seen;
extern "C" void keep_warning(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    warnings_seen += std::string(module ? module : "") + ": " + text + "\n";
}

// An Exif block whose Exif directory holds `entries` (tag, type, count, value
// in the entry), little-endian.
Bytes exif_with(const std::vector<std::array<std::uint32_t, 4>>& entries) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0};
    b.push_back(static_cast<std::uint8_t>(entries.size()));
    b.push_back(0);
    for (const auto& e : entries) {
        b.insert(b.end(), {static_cast<std::uint8_t>(e[0]), static_cast<std::uint8_t>(e[0] >> 8),
                           static_cast<std::uint8_t>(e[1]), 0});
        for (std::uint32_t v : {e[2], e[3]}) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    b.resize(b.size() + 4, 0);
    return b;
}

TEST(TiffExifTypes, EntriesAreWrittenWithTheTypesLibtiffReadsThemAs) {
    TempDir dir;
    PlanarImage picture = make_image(8, 8, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 30), 7};
    });
    picture.metadata.exif = exif_with({
        {EXIFTAG_ISOSPEEDRATINGS, 4, 1, 400},      // SHORT, given as LONG
        {EXIFTAG_PIXELXDIMENSION, 3, 1, 8},        // LONG, given as SHORT
        {EXIFTAG_PIXELYDIMENSION, 4, 1, 8},        // as it should be
        {EXIFTAG_EXIFVERSION, 2, 4, 0x30333230},   // UNDEFINED "0230", given as ASCII
        {EXIFTAG_SUBJECTDISTANCERANGE, 4, 1, 70000},  // a SHORT that no SHORT holds: left out
    });
    const std::string path = dir.file("e.tif");
    gleamix::write_image(picture, path);

    warnings_seen.clear();
    const TIFFErrorHandler old = TIFFSetWarningHandler(keep_warning);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    toff_t exif_at = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif_at));
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif_at));
    std::uint16_t iso_count = 0;
    std::uint16_t* iso = nullptr;
    std::uint32_t x = 0, y = 0;
    void* version = nullptr;
    std::uint16_t range = 0;
    EXPECT_TRUE(TIFFGetField(t, EXIFTAG_ISOSPEEDRATINGS, &iso_count, &iso));
    EXPECT_TRUE(TIFFGetField(t, EXIFTAG_PIXELXDIMENSION, &x));
    EXPECT_TRUE(TIFFGetField(t, EXIFTAG_PIXELYDIMENSION, &y));
    EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXIFVERSION, &version));
    EXPECT_FALSE(TIFFGetField(t, EXIFTAG_SUBJECTDISTANCERANGE, &range));
    ASSERT_EQ(iso_count, 1);
    EXPECT_EQ(iso[0], 400);
    TIFFClose(t);
    TIFFSetWarningHandler(old);
    EXPECT_EQ(warnings_seen, "");
    EXPECT_EQ(x, 8u);
    EXPECT_EQ(y, 8u);
    if (shell("command -v tiffinfo >/dev/null")) {
        EXPECT_TRUE(shell("! tiffinfo -D '" + path + "' 2>&1 >/dev/null | grep -q .")) << "tiffinfo warns";
    }
}

}  // namespace
