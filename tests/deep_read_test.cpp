// Files of more than 8 bits a sample read at their depth, or at a cap below
// it: 16-bit PNG, whole TIFF samples of 9 to 16 bits, TIFF floats, PNM of
// every maxval above 255, PFM; and the memory check at each depth.

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "analysis/analysis.h"
#include "base/run_memory.h"
#include "deep_pictures.h"
#include "gleamix/gleamix.h"
#include "metadata_fixtures.h"
#include "reference/literal_render.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using Bytes = std::vector<std::uint8_t>;

// Passed as the cap, float is the deepest depth, so it lowers nothing: a 16-bit file still reads
// as u16 and an 8-bit file as u8.
constexpr Depth native = Depth::f32;

// Reads from memory, with no run described, so only the reading itself is counted against the
// memory cap. `name` matters for the messages: the tests of bad files look for it in the error
// text.
PlanarImage decode_at(const Bytes& bytes, Depth cap, const std::string& name = "in") {
    return gleamix::decode_image(bytes, name, gleamix::ReadFor::picture, cap);
}

// An empty result means the bytes were read without error. Only gleamix::Error is caught, so an
// exception of another type passes through and fails the test instead of being taken for a
// message.
std::string error_of(const Bytes& bytes, Depth cap = native, const std::string& name = "in") {
    try {
        decode_at(bytes, cap, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// round(v * 65535 / max), halves up, in whole numbers.
std::uint16_t scaled16(std::uint32_t v, std::uint32_t max) {
    // Adding half the divisor before dividing rounds to nearest. For 128 of 256: (2 * 128 * 65535
    // + 256) / 512 = 16777216 / 512 = 32768, up from 32767.5. The 2ull makes the product 64 bits
    // wide, since 2 * 65535 * 65535 does not fit in 32.
    return static_cast<std::uint16_t>((2ull * v * 65535 + max) / (2ull * max));
}

// ---- PNG ---------------------------------------------------------------------

extern "C" void append_deep_png(png_structp png, png_bytep data, std::size_t n) {
    // The io pointer is the `out` vector that png16 handed to png_set_write_fn. libpng calls this
    // many times for one file, so each piece is added at the end.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// There is nothing to flush in a vector, yet the function has to exist: given a null one, libpng
// falls back on its own, which treats the io pointer as a FILE.
extern "C" void flush_deep_png(png_structp) {}

// A 16-bit PNG of `channels` samples a pixel (1 grey, 2 grey and alpha, 3
// RGB, 4 RGBA), sample s of (x, y) being value(x, y, s).
Bytes png16(std::uint32_t w, std::uint32_t h, int channels, bool interlaced,
            const std::function<std::uint16_t(std::uint32_t, std::uint32_t, int)>& value, const Bytes& exif = {}) {
    // Indexed by the channel count itself, 1 to 4; slot 0 is only there to make that work.
    static constexpr int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGBA};
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, append_deep_png, flush_deep_png);
    png_set_IHDR(png, info, w, h, 16, types[channels], interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to come before png_write_info, which writes out the chunks that `info` holds by then. An
    // empty `exif` leaves the chunk out, so the file carries no orientation.
    if (!exif.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
    png_write_info(png, info);
    // The whole picture is laid out first because png_write_image takes all rows at once and goes
    // over them seven times for an interlaced file. `rows` gets its full size here, so the
    // pointers taken into it below stay valid.
    std::vector<Bytes> rows(h, Bytes(std::size_t{w} * channels * 2));
    std::vector<png_bytep> pointers;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int s = 0; s < channels; ++s) {
                const std::uint16_t v = value(x, y, s);
                // PNG stores 16-bit samples high byte first. Sample 2 of pixel 1 in an RGB row is
                // sample 5 of the row, so it lands in bytes 10 and 11.
                rows[y][(std::size_t{x} * channels + s) * 2] = static_cast<std::uint8_t>(v >> 8);
                rows[y][(std::size_t{x} * channels + s) * 2 + 1] = static_cast<std::uint8_t>(v);
            }
        }
        pointers.push_back(rows[y].data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::uint16_t pattern16(std::uint32_t x, std::uint32_t y, int s) {
    // The sum wraps in 32 bits and keeps its low 16. Neighbouring pixels and the samples of one
    // pixel get different values, and high and low bytes differ too: (1, 0) gives 40503, or
    // 0x9e37, so swapped bytes, a lost low byte or mixed-up channels would show.
    return static_cast<std::uint16_t>(x * 40503u + y * 2654435761u + s * 977u);
}

TEST(DeepRead, SixteenBitPngKeepsItsSamples) {
    struct Case {
        const char* what;
        int channels;
        bool interlaced;
    };
    const Case cases[] = {{"grey", 1, false}, {"grey and alpha", 2, false}, {"RGB", 3, false},
                          {"RGBA", 4, false}, {"RGB interlaced", 3, true}};
    const std::uint32_t w = 23, h = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = png16(w, h, c.channels, c.interlaced, pattern16);
        const PlanarImage want = make_levels(w, h, [&](std::uint32_t x, std::uint32_t y) {
            // With one or two channels only sample 0 is colour and fills all three planes. Sample
            // 1 of a two-channel file is alpha, as is sample 3 of RGBA, and neither may leave a
            // trace in the picture read.
            if (c.channels <= 2) return Levels{pattern16(x, y, 0), pattern16(x, y, 0), pattern16(x, y, 0)};
            return Levels{pattern16(x, y, 0), pattern16(x, y, 1), pattern16(x, y, 2)};
        });
        EXPECT_EQ(deep_difference(want, decode_at(file, native)), "");
        EXPECT_EQ(deep_difference(want, decode_at(file, Depth::u16)), "");
        // At 8 bits, as it always read: (v * 255 + 32767) / 65535.
        EXPECT_EQ(deep_difference(gleamix::convert_depth(want, Depth::u8), decode_at(file, Depth::u8)), "");
    }
    // Turned upright by its Exif orientation at depth too; 90 degrees clockwise.
    const Bytes turned = png16(w, h, 3, false, pattern16, exif_with(6));
    // Width and height change places. Pixel (x, y) of the upright picture is the stored pixel (y,
    // h - 1 - x), so its top left corner comes from stored (0, 10), the bottom left one of the 11
    // rows.
    const PlanarImage want = make_levels(h, w, [&](std::uint32_t x, std::uint32_t y) {
        return Levels{pattern16(y, h - 1 - x, 0), pattern16(y, h - 1 - x, 1), pattern16(y, h - 1 - x, 2)};
    });
    EXPECT_EQ(deep_difference(want, decode_at(turned, native)), "");
    // 8-bit files stay 8-bit, whatever the cap.
    const PlanarImage eight = make_image(5, 3, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 50), static_cast<std::uint8_t>(y * 80), 7};
    });
    // deep_difference compares depths as well as samples, so a reader that widened these levels to
    // 16 bits would fail here even with matching values.
    EXPECT_EQ(deep_difference(eight, decode_at(gleamix::encode_image(eight, gleamix::FileFormat::png), native)), "");
}

// ---- PNM ---------------------------------------------------------------------

template <std::size_t n>
std::string lit(const char (&s)[n]) {
    // The array length counts the closing NUL, hence n - 1. Building the string from a plain
    // pointer would stop at the first \x00, which in several of these files is the first byte of
    // the samples.
    return std::string(s, n - 1);
}

// Samples of maxval above 255 scaled to 16 bits, rounded to nearest; files
// of at most 8 bits stay 8-bit.
TEST(DeepRead, PnmOfEveryMaxvalAbove255IsScaledToSixteenBits) {
    struct Case {
        const char* what;
        std::string file;
        std::uint32_t maxval;
        std::vector<std::uint32_t> samples;  // as stored, one row, grey unless three a pixel
        bool colour;
    };
    // Binary samples above 255 take two bytes, high byte first: 01 ff is 511. In the RGB_ALPHA
    // file the last pair is alpha, which `samples` leaves out because it must not reach the
    // picture.
    const Case cases[] = {
        {"P5 maxval 1023", lit("P5 6 1 1023\n\x00\x00\x00\x01\x01\xff\x02\x00\x03\xfe\x03\xff"), 1023,
         {0, 1, 511, 512, 1022, 1023}, false},
        // Halves round up: 128 of 256 is 32767.5.
        {"P5 maxval 256", lit("P5 3 1 256\n\x00\x01\x00\x80\x01\x00"), 256, {1, 128, 256}, false},
        {"P6 maxval 300", lit("P6 1 1 300\n\x01\x2c\x00\x96\x00\x01"), 300, {300, 150, 1}, true},
        {"P3 maxval 1000", "P3 2 1 1000\n1000 0 500 1 999 333\n", 1000, {1000, 0, 500, 1, 999, 333}, true},
        {"P5 maxval 65535", lit("P5 2 1 65535\n\x12\x34\xff\xfe"), 65535, {0x1234, 0xfffe}, false},
        {"P7 RGB_ALPHA maxval 4095",
         lit("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 4095\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x0f\xff\x08\x00\x00\x07\x00\x00"),
         4095, {4095, 2048, 7}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The width follows from the list: six samples make a grey row of 6 pixels, but a colour
        // row of 2.
        const std::size_t per = c.colour ? 3 : 1;
        const auto w = static_cast<std::uint32_t>(c.samples.size() / per);
        const PlanarImage want = make_levels(w, 1, [&](std::uint32_t x, std::uint32_t) {
            // A grey pixel gives its one sample to every plane; a colour pixel picks its k-th. In
            // the P3 file blue of pixel 1 is samples[5], 333 of 1000, which scales to 21823.
            auto s = [&](std::size_t k) { return scaled16(c.samples[x * per + (c.colour ? k : 0)], c.maxval); };
            return Levels{s(0), s(1), s(2)};
        });
        EXPECT_EQ(deep_difference(want, decode_at(bytes_of(c.file), native)), "");
        EXPECT_EQ(decode_at(bytes_of(c.file), Depth::u8).depth, Depth::u8);
    }
    // Maxvals of 7 and 255 and a bitmap: even with the cap at float these have to come back as u8.
    for (const char* eight : {"P2 2 1 7\n0 7\n", "P5 1 1 255\n\x07", "P1 2 1\n01\n"}) {
        SCOPED_TRACE(eight);
        EXPECT_EQ(decode_at(bytes_of(eight), native).depth, Depth::u8);
    }
}

// ---- TIFF --------------------------------------------------------------------

struct TiffKind {
    // The tests fill this struct by position, so the order of the fields is part of its use.
    // `samples` counts alpha too: 4 with PHOTOMETRIC_RGB means RGBA.
    std::uint16_t photometric, samples, bits, format;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint32_t tile = 0;  // tile side; 0 for strips of 2 rows
    std::uint16_t predictor = PREDICTOR_NONE;
};

// Raw sample bits as stored: whole samples packed first bit highest, 16 bits
// and wider in the machine's order, as libtiff takes them.
void put_sample(Bytes& row, std::size_t index, int bits, std::uint64_t value) {
    if (bits % 8 == 0) {
        // With the low byte first in memory, copying the leading bits / 8 bytes of the 64-bit
        // value takes exactly its low `bits` bits.
        std::memcpy(&row[index * (bits / 8)], &value, bits / 8);  // little-endian machine
        return;
    }
    for (int b = 0; b < bits; ++b) {
        const std::size_t bit = index * bits + b;
        // Bits are only ever set, so the row must start out zeroed. Sample 1 at 12 bits starts at
        // bit 12 of the row, that is byte 1 under mask 0x08, and its highest bit goes there first.
        if (value >> (bits - 1 - b) & 1) row[bit / 8] |= static_cast<std::uint8_t>(0x80 >> bit % 8);
    }
}

// A TIFF of w x h whose sample s of (x, y) has the bits raw(x, y, s).
Bytes make_tiff(const TiffKind& k, std::uint32_t w, std::uint32_t h,
                const std::function<std::uint64_t(std::uint32_t, std::uint32_t, int)>& raw) {
    TempDir dir;
    const std::string path = dir.file("t.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // If the file cannot be created the result is empty, and the caller's decoding then fails on
    // no bytes.
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, k.format);
    TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, k.planar);
    // Set after the compression, because libtiff knows the predictor tag only once a codec that
    // uses it has been chosen.
    if (k.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, k.predictor);
    // Samples beyond the colours have to be declared as extra ones. The count of 1 below allows
    // for a single alpha sample and no more.
    const int colours = k.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (k.samples > colours) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    const bool separate = k.planar == PLANARCONFIG_SEPARATE;
    // With separate planes each strip or tile holds one sample a pixel, and `plane` says which;
    // otherwise a pixel's samples lie side by side.
    const int per_chunk = separate ? 1 : k.samples;
    auto row_of = [&](std::uint32_t x0, std::uint32_t width, std::uint32_t y, int plane) {
        // The row's bits are rounded up to whole bytes: 13 RGB pixels of 9 bits are 351 bits, so
        // 44 bytes. The 8 bytes after that are spare room which no sample reaches.
        Bytes row((std::size_t{width} * per_chunk * k.bits + 7) / 8 + 8, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int s = 0; s < per_chunk; ++s) {
                // Tiles reach past the right and bottom edges of the picture. The samples out
                // there are written as 0 and `raw` is not asked for them.
                const bool inside = x0 + x < w && y < h;
                put_sample(row, std::size_t{x} * per_chunk + s, k.bits, inside ? raw(x0 + x, y, separate ? plane : s) : 0);
            }
        }
        return row;
    };
    // TIFF tiles are stored whole and their sides are multiples of 16, so the 13 x 7 picture
    // becomes a single 16 x 16 tile with 3 columns and 9 rows of padding.
    if (k.tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, k.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, k.tile);
        for (int p = 0; p < (separate ? k.samples : 1); ++p) {
            for (std::uint32_t y0 = 0; y0 < h; y0 += k.tile) {
                for (std::uint32_t x0 = 0; x0 < w; x0 += k.tile) {
                    Bytes tile;
                    for (std::uint32_t r = 0; r < k.tile; ++r) {
                        Bytes row = row_of(x0, k.tile, y0 + r, p);
                        // Drops the spare bytes of row_of. The rows of a tile follow one another
                        // without gaps, so anything left over would shift each row after the
                        // first.
                        row.resize((std::size_t{k.tile} * per_chunk * k.bits + 7) / 8);
                        tile.insert(tile.end(), row.begin(), row.end());
                    }
                    TIFFWriteTile(t, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(p));
                }
            }
        }
    } else {
        // Two rows a strip split a picture of 7 rows into four strips, the last with one row only,
        // so the reader meets a short strip as well.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        for (int p = 0; p < (separate ? k.samples : 1); ++p) {
            // Rows go out from top to bottom within a plane, since a compressed strip can only be
            // written in order.
            for (std::uint32_t y = 0; y < h; ++y) {
                Bytes row = row_of(0, w, y, p);
                TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p));
            }
        }
    }
    // Closing writes the directory and whatever is still buffered, so the file is complete only
    // after this and can be read back then.
    TIFFClose(t);
    return read_file(path);
}

std::uint32_t stored_bits(std::uint32_t x, std::uint32_t y, int s, int bits) {
    // The remainder keeps the low `bits` bits of a sum that wraps in 32 bits. `bits` has to stay
    // below 32 for the shift; the tests use 4 to 16.
    return (x * 2654435761u + y * 40503u + s * 977u) % (1u << bits);
}

// Whole samples of 9 to 16 bits become 16-bit levels, v * 65535 / max
// rounded, in every layout; 8-bit kinds and palettes stay 8-bit.
TEST(DeepRead, TiffWholeSamplesOfNineToSixteenBitsBecomeSixteenBitLevels) {
    // Sizes that are no multiple of 8 make rows of odd-width samples end inside a byte: 13 grey
    // samples of 9 bits take 117 bits, and the next row has to start on a fresh byte.
    const std::uint32_t w = 13, h = 7;
    struct Case {
        const char* what;
        TiffKind kind;
    };
    std::vector<Case> cases;
    for (std::uint16_t bits : {9, 10, 12, 14, 16}) {
        cases.push_back({"grey", {PHOTOMETRIC_MINISBLACK, 1, bits, SAMPLEFORMAT_UINT}});
        cases.push_back({"white is zero", {PHOTOMETRIC_MINISWHITE, 1, bits, SAMPLEFORMAT_UINT, COMPRESSION_LZW}});
        cases.push_back({"RGB", {PHOTOMETRIC_RGB, 3, bits, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE}});
        cases.push_back({"RGBA", {PHOTOMETRIC_RGB, 4, bits, SAMPLEFORMAT_UINT}});
        cases.push_back({"signed grey", {PHOTOMETRIC_MINISBLACK, 1, bits, SAMPLEFORMAT_INT}});
    }
    cases.push_back({"RGB planes", {PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, PLANARCONFIG_SEPARATE}});
    cases.push_back({"RGB tiles", {PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
                                   PLANARCONFIG_CONTIG, 16, PREDICTOR_HORIZONTAL}});
    for (const Case& c : cases) {
        const TiffKind& k = c.kind;
        SCOPED_TRACE(testing::Message() << c.what << ", " << k.bits << " bits");
        const Bytes file = make_tiff(k, w, h, [&](std::uint32_t x, std::uint32_t y, int s) { return stored_bits(x, y, s, k.bits); });
        const PlanarImage want = make_levels(w, h, [&](std::uint32_t x, std::uint32_t y) {
            auto level = [&](int s) -> std::uint16_t {
                // Grey kinds use sample 0 for all three planes. For RGBA only samples 0 to 2 are
                // asked for, so alpha is expected to have no effect.
                const std::uint32_t v = stored_bits(x, y, k.photometric == PHOTOMETRIC_RGB ? s : 0, k.bits);
                if (k.format == SAMPLEFORMAT_INT) {
                    const std::uint32_t sign = 1u << (k.bits - 1);
                    // Signed samples below zero become 0, and the positive ones are scaled by the
                    // largest positive value. At 9 bits the sign bit is 256, so a stored 300 is
                    // negative and gives 0, while 255 gives 65535.
                    return v & sign ? 0 : scaled16(v, sign - 1);
                }
                const std::uint16_t l = scaled16(v, (1u << k.bits) - 1);
                // Where white is zero the scaled level is turned round: a stored 0 gives 65535 and
                // the largest stored value gives 0.
                return k.photometric == PHOTOMETRIC_MINISWHITE ? static_cast<std::uint16_t>(65535 - l) : l;
            };
            return Levels{level(0), level(1), level(2)};
        });
        EXPECT_EQ(deep_difference(want, decode_at(file, native)), "");
        // Only the depth is checked under the 8-bit cap; the levels themselves are compared for
        // the files in tests/deep_fixtures.
        EXPECT_EQ(decode_at(file, Depth::u8).depth, Depth::u8);
    }
    for (std::uint16_t bits : {4, 8}) {
        SCOPED_TRACE(bits);
        const Bytes file = make_tiff({PHOTOMETRIC_RGB, 3, bits, SAMPLEFORMAT_UINT}, w, h,
                                     [&](std::uint32_t x, std::uint32_t y, int s) { return stored_bits(x, y, s, bits); });
        EXPECT_EQ(decode_at(file, native).depth, Depth::u8);
    }
}

// Moves the exponent from a bias of 127 to one of 15 and keeps the top 10 of the 23 fraction bits.
// 2.5 is 0x40200000, exponent 128, which becomes 16, giving 0x4100. The lower 13 bits are cut off,
// not rounded, so `f` must be exact as a half, with a rebiased exponent from 1 to 30.
std::uint16_t half_of(float f) {
    // Exact for the values used here: halves of normal, finite range, or the specials.
    if (std::isnan(f)) return 0x7e00;
    if (std::isinf(f)) return f > 0 ? 0x7c00 : 0xfc00;
    const auto bits = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = bits >> 16 & 0x8000;
    // Zero has to be caught first, as its exponent field of 0 would become -112. The sign is kept,
    // so -0 gives 0x8000.
    if ((bits & 0x7fffffff) == 0) return static_cast<std::uint16_t>(sign);
    const int exponent = static_cast<int>(bits >> 23 & 0xff) - 127 + 15;
    return static_cast<std::uint16_t>(sign | exponent << 10 | (bits >> 13 & 0x3ff));
}

// Floats of every width read as they are stored, NaN and infinities
// counted, the largest finite value the picture's scale where above 1.
TEST(DeepRead, TiffFloatsAreKeptAsStored) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The finite ones are all exact as halves, as half_of needs: 0.0999755859375 is 819 / 8192 and
    // stands in for 0.1, which is not. The list repeats after 12 samples.
    const std::vector<double> values = {0.5, -1, nan, inf, -inf, 2.5, 0.0999755859375, 1, 0, -0.0, 0.75, 6};
    struct Case {
        const char* what;
        TiffKind kind;
    };
    const Case cases[] = {
        {"half grey", {PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_IEEEFP}},
        {"single RGB", {PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE}},
        {"single RGB, predictor 3", {PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE,
                                     PLANARCONFIG_CONTIG, 0, 3}},
        {"single RGBA tiles", {PHOTOMETRIC_RGB, 4, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, PLANARCONFIG_CONTIG, 16}},
        {"double grey, and one too large for a float", {PHOTOMETRIC_MINISBLACK, 1, 64, SAMPLEFORMAT_IEEEFP}},
        {"single white is zero", {PHOTOMETRIC_MINISWHITE, 1, 32, SAMPLEFORMAT_IEEEFP}},
    };
    const std::uint32_t w = 5, h = 3;
    for (const Case& c : cases) {
        const TiffKind& k = c.kind;
        SCOPED_TRACE(c.what);
        const bool doubles = k.bits == 64;
        const int channels = k.photometric == PHOTOMETRIC_RGB ? 3 : 1;
        auto value = [&](std::uint32_t x, std::uint32_t y, int s) {
            // Samples are numbered in picture order. The clamp gives a grey pixel the same value
            // for every s, and gives alpha, s = 3, the value of blue; an infinity in alpha must
            // therefore not add to the count.
            const std::size_t i = (std::size_t{y} * w + x) * channels + std::min(s, channels - 1);
            // Sample 14 is the last of the 5 x 3 grey picture. As a float 1e300 is infinite, so it
            // is expected among the samples not finite.
            return doubles && i == 14 ? 1e300 : values[i % values.size()];
        };
        const Bytes file = make_tiff(k, w, h, [&](std::uint32_t x, std::uint32_t y, int s) -> std::uint64_t {
            const double v = value(x, y, s);
            if (k.bits == 16) return half_of(static_cast<float>(v));
            if (k.bits == 32) return std::bit_cast<std::uint32_t>(static_cast<float>(v));
            return std::bit_cast<std::uint64_t>(v);
        });
        // The samples not finite, in all three planes, and the largest finite one.
        std::uint64_t non_finite = 0;
        // Starting at 1 keeps the scale from falling below 1: a picture with no sample above white
        // is not stretched.
        float largest = 1;
        // `non_finite` and `largest` are filled in while make_floats asks for the pixels, so they
        // may be used only after this call.
        PlanarImage want = make_floats(w, h, [&](std::uint32_t x, std::uint32_t y) {
            auto f = [&](int s) {
                const float v = static_cast<float>(value(x, y, s));
                // The turn happens in float, after any narrowing. Here -1 becomes 2, the largest
                // of this case, while 6 becomes -5; infinities change sign and stay counted.
                return k.photometric == PHOTOMETRIC_MINISWHITE ? 1.0f - v : v;
            };
            const Floats p{f(0), f(1), f(2)};
            for (float v : p) {
                // Counted for each plane, so a grey sample counts three times: samples 2, 3, 4 and
                // 14 of a grey case are not finite, which makes 12.
                non_finite += !std::isfinite(v);
                if (std::isfinite(v)) largest = std::max(largest, v);
            }
            return p;
        });
        // convert_depth below needs the scale to bring the floats into 0..1, and make_floats does
        // not know the largest value.
        want.float_scale = largest;
        const PlanarImage got = decode_at(file, native);
        EXPECT_EQ(deep_difference(want, got), "");
        EXPECT_EQ(got.non_finite, non_finite);
        EXPECT_EQ(got.float_scale, largest);
        // Makes sure that each case really has a sample above 1, without which the scale would go
        // untested.
        EXPECT_GT(largest, 1.0f);
        // Below float, a cap takes the run's value of each sample: s / scale in 0..1.
        EXPECT_EQ(deep_difference(gleamix::convert_depth(want, Depth::u16), decode_at(file, Depth::u16)), "");
        EXPECT_EQ(decode_at(file, Depth::u16).non_finite, non_finite);
    }
}

// ---- PFM ---------------------------------------------------------------------

Bytes floats_in(std::string header, std::initializer_list<float> values, bool little) {
    Bytes b = bytes_of(header);
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // Writes the four bytes by shifting, whatever the machine's order: 1.0f, 0x3f800000, goes
        // out as 00 00 80 3f when `little`, else as 3f 80 00 00.
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(bits >> (little ? 8 * k : 24 - 8 * k)));
    }
    return b;
}

TEST(DeepRead, PfmInEitherByteOrderBottomRowFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Two rows of two pixels, the file's first row the picture's last.
    const PlanarImage colour = make_floats(2, 2, [](std::uint32_t x, std::uint32_t y) {
        return y == 0 ? Floats{x ? 7.5f : 0.5f, -1, 0.25f} : Floats{x ? 1.0f : 0.0f, 2, 3};
    });
    // The first six values are the row y == 1 and the last six the row y == 0, since a PFM file
    // starts with the bottom row.
    const std::initializer_list<float> colour_file = {0, 2, 3, 1, 2, 3, 0.5f, -1, 0.25f, 7.5f, -1, 0.25f};
    const PlanarImage grey = make_floats(3, 1, [&](std::uint32_t x, std::uint32_t) {
        const float v = x == 0 ? nan : x == 1 ? -inf : 0.125f;
        return Floats{v, v, v};
    });
    const PlanarImage colour_specials = make_floats(1, 1, [&](std::uint32_t, std::uint32_t) { return Floats{nan, inf, 5}; });
    struct Case {
        const char* what;
        Bytes file;
        const PlanarImage& want;
        std::uint64_t non_finite;
        double scale;
    };
    // The sign of the header's third number gives the byte order, negative for little-endian. Its
    // size is not applied: -0.004 reads to the same samples as -1.0. The last column is the
    // largest finite sample, 7.5 or 5, but 1 for the grey file, whose 0.125 is below white. That
    // file counts 6 samples not finite, two pixels in three planes.
    const Case cases[] = {
        {"PF little-endian", floats_in("PF\n2 2\n-1.0\n", colour_file, true), colour, 0, 7.5},
        {"PF big-endian", floats_in("PF\n2 2\n1.0\n", colour_file, false), colour, 0, 7.5},
        {"PF, blanks of every kind", floats_in("PF\n\n 2\t2\r\n-0.004\n", colour_file, true), colour, 0, 7.5},
        {"Pf grey, NaN and infinity", floats_in("Pf 3 1 -1 ", {nan, -inf, 0.125f}, true), grey, 6, 1},
        {"PF, NaN and infinity", floats_in("PF 1 1 -1 ", {nan, inf, 5}, true), colour_specials, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanarImage got = decode_at(c.file, native, "in.pfm");
        EXPECT_EQ(deep_difference(c.want, got), "");
        EXPECT_EQ(got.non_finite, c.non_finite);
        EXPECT_EQ(got.float_scale, c.scale);
        for (Depth cap : {Depth::u8, Depth::u16}) {
            // No .pfm name is given here, so the format has to be told from the bytes. Lowering
            // while reading must match reading the floats and converting them.
            EXPECT_EQ(deep_difference(gleamix::convert_depth(got, cap), decode_at(c.file, cap)), "");
        }
    }
}

// NaN payloads, a signalling NaN's among them, are the file's bits: kept
// through reading and writing as every other float is.
TEST(DeepRead, NanPayloadsAreKeptBitForBit) {
    // The first two have the quiet bit, 0x00400000, clear and so are signalling. Arithmetic on
    // such a NaN would set that bit, which a comparison of bits shows.
    const std::uint32_t payloads[] = {0xff9a0000u, 0x7fa00001u, 0x7fc00000u, 0xffc12345u};
    const PlanarImage nans = make_floats(4, 1, [&](std::uint32_t x, std::uint32_t) {
        const float v = std::bit_cast<float>(payloads[x]);
        return Floats{v, v, 0.5f};
    });
    const Bytes tiff = make_tiff({PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP}, 4, 1,
                                 [&](std::uint32_t x, std::uint32_t, int s) -> std::uint64_t {
                                     return s < 2 ? payloads[x] : std::bit_cast<std::uint32_t>(0.5f);
                                 });
    EXPECT_EQ(deep_difference(nans, decode_at(tiff, native)), "");
    Bytes pfm = bytes_of("PF 4 1 -1\n");
    for (std::uint32_t bits : payloads) {
        // Written straight from the bits, low byte first to suit the negative scale. With a single
        // row the bottom-up order plays no part.
        for (std::uint32_t b : {bits, bits, std::bit_cast<std::uint32_t>(0.5f)}) {
            for (int k = 0; k < 4; ++k) pfm.push_back(static_cast<std::uint8_t>(b >> (8 * k)));
        }
    }
    EXPECT_EQ(deep_difference(nans, decode_at(pfm, native)), "");
    // The round trip covers the writers too: a payload altered either in encoding or in decoding
    // shows up as a difference.
    for (gleamix::FileFormat f : {gleamix::FileFormat::tiff, gleamix::FileFormat::pfm}) {
        EXPECT_EQ(deep_difference(nans, decode_at(gleamix::encode_image(nans, f), native)), "") << int(f);
    }
}

TEST(DeepRead, BadAndShortPfmFilesAreReported) {
    const std::string bad = "Unsupported image file b.pfm: ";
    const std::string truncated = "Read error, b.pfm file appears truncated.\n";
    // A header or samples that end too soon are reported as truncated, a field that is there but
    // wrong as malformed. The first file has 11 floats where 2 x 2 x 3 = 12 are needed. A scale of
    // 0 or -0.0 is refused, as are numbers too large to hold: 1e999 and the width of 100 digits.
    const std::pair<Bytes, std::string> cases[] = {
        {floats_in("PF\n2 2\n-1\n", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true), truncated},
        {bytes_of("PF\n2 2"), truncated},
        {bytes_of("Pf\n"), truncated},
        {bytes_of("PF\n2 2\n0\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 2\n-0.0\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 2\nabc\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 2\ninf\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 2\n1e999\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 2\n-1x\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n-2 2\n-1\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n2 x\n-1\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n" + std::string(100, '1') + " 2\n-1\n"), bad + "malformed PFM header.\n"},
        {bytes_of("PF\n70000 2\n-1\n"), bad + "width or height above 65535.\n"},
        {bytes_of("PF\n0 2\n-1\n"), bad + "a picture of no pixels.\n"},
        // A huge claim in a small file is refused before anything is allocated.
        {bytes_of("PF\n65535 65535\n-1\n"), truncated},
    };
    for (const auto& [file, message] : cases) {
        // Some of these files are shorter than 20 bytes, so the end is clamped to the file's size.
        SCOPED_TRACE(std::string(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 20)));
        EXPECT_EQ(error_of(file, native, "b.pfm"), message);
    }
}

// ---- The 8-bit reading -------------------------------------------------------

// Deep files read at a cap of 8 bits give the levels they always gave (kept
// beside them in tests/deep_fixtures, see make_fixtures.py there), and read
// at their own depth something deeper.
TEST(DeepRead, AtEightBitsDeepFilesGiveTheLevelsTheyAlwaysGave) {
    const std::pair<const char*, Depth> fixtures[] = {
        {"sky16.png", Depth::u16}, {"grey16.png", Depth::u16}, {"sky1023.pnm", Depth::u16},
        {"sky16.tif", Depth::u16}, {"grey12.tif", Depth::u16}, {"skyfloat.tif", Depth::f32},
    };
    for (const auto& [name, depth] : fixtures) {
        SCOPED_TRACE(name);
        const std::string path = std::string(GLEAMIX_SOURCE_DIR "/tests/deep_fixtures/") + name;
        const PlanarImage eight = gleamix::read_image(path, 2, gleamix::ReadFor::picture, nullptr, Depth::u8);
        // Compared as whole TGA files, byte for byte, so a change in encode_tga would show here as
        // well as one in the readers.
        EXPECT_EQ(gleamix::encode_tga(eight), read_file(path + ".8bit.tga"));
        EXPECT_EQ(gleamix::read_image(path, 2, gleamix::ReadFor::picture, nullptr, native).depth, depth);
    }
}

// ---- What reading takes ------------------------------------------------------

// The planes a reader allocates are counted at their depth, and a copy
// lowered to the cap while the read ones last; a run's share at the depth
// it will take.
TEST(DeepRead, TheMemoryCheckCountsTheBytesOfEachDepth) {
    // Lifts the cap again when the block ends, also when a failed ASSERT leaves the test early;
    // otherwise later tests would run under it. It goes back to no cap, not to the one before, so
    // these objects must not be nested.
    struct Cap {
        explicit Cap(std::uint64_t bytes) { gleamix::set_memory_cap(bytes); }
        ~Cap() { gleamix::set_memory_cap(UINT64_MAX); }
    };
    // 2000 x 2000 grey, 16-bit: 12 MB of planes at 8 bits, 24 MB at 16.
    Bytes pgm = bytes_of("P5 2000 2000 65535\n");
    // The samples are all zero, as only their number matters: 2000 x 2000 of two bytes each, 8 MB
    // of file.
    pgm.resize(pgm.size() + 2000 * 2000 * 2, 0);
    // 1500 x 1500 grey floats: 27 MB of float planes, and 13.5 MB at 16 bits.
    Bytes pfm = bytes_of("Pf 1500 1500 -1\n");
    pfm.resize(pfm.size() + 1500 * 1500 * 4, 0);
    const std::string refused = "Could not allocate ";
    {
        // 20 MB lies between the 12 MB of planes at 8 bits and the 24 MB at 16, so the same file
        // passes at one depth and is refused at the other.
        const Cap cap(20'000'000);
        EXPECT_EQ(error_of(pgm, Depth::u8), "");
        // The planes and the reader's megabyte of rows, with one row of values.
        EXPECT_EQ(error_of(pgm, Depth::u16), refused + std::to_string(24'000'000 + (1 << 20) + 2000 * 4) +
                                                 " bytes for image.\n");
    }
    {
        // Read for a run, which holds the picture at the depth it is read at:
        // a cap between the needs of the run at 8 bits and at 16.
        gleamix::RunShape run;
        run.kind = gleamix::RunShape::Kind::render;
        run.output = gleamix::FileFormat::png;
        run.output_in_memory = true;
        const gleamix::MemoryFigures figures = gleamix::read_memory_figures();
        // Both needs are worked out from the one set of figures read above, so that they differ by
        // the depth alone.
        const std::uint64_t eight = gleamix::run_need(run, 2000, 2000, 0, 1, figures).bytes;
        gleamix::RunShape deep_run = run;
        deep_run.sample_bytes = 2;
        const std::uint64_t sixteen = gleamix::run_need(deep_run, 2000, 2000, 0, 1, figures).bytes;
        // A second byte for each of the 2000 x 2000 x 3 samples is 12 MB. The run at 16 bits has
        // to need more than that on top, which leaves the cap halfway between at least 6 MB clear
        // of either need.
        ASSERT_GT(sixteen, eight + 12'000'000);
        const Cap cap((eight + sixteen) / 2);
        // Like error_of, but decodes for the run described above, so the check counts the run's
        // share as well as the reader's.
        auto run_error = [&](Depth depth) {
            try {
                gleamix::decode_image(pgm, "in", run, depth);
            } catch (const gleamix::Error& e) {
                return std::string(e.what());
            }
            return std::string();
        };
        EXPECT_EQ(run_error(Depth::u8), "");
        // Only the start of the message is compared, because the number of bytes in it depends on
        // the run.
        EXPECT_EQ(run_error(Depth::u16).rfind(refused, 0), 0u) << run_error(Depth::u16);
    }
    {
        // Read for 16 bits, a PFM file that can be read at any offset is
        // lowered as it is read, without holding the floats.
        const Cap cap(35'000'000);
        EXPECT_EQ(error_of(pfm, Depth::f32), "");
        EXPECT_EQ(error_of(pfm, Depth::u16), "");
    }
}

// The library reads a file at its own depth unless told a cap, and renders
// it at that depth.
TEST(DeepRead, TheLibraryReadsAtTheFilesDepth) {
    TempDir dir;
    write_file(dir.file("deep.png"), png16(4, 3, 3, false, pattern16));
    const PlanarImage deep = gleamix::read_picture(dir.file("deep.png"));
    EXPECT_EQ(deep.depth, Depth::u16);
    // The cap is an optional last argument both here and in decode_picture; the calls without it
    // show that leaving it out keeps the file's depth.
    EXPECT_EQ(gleamix::read_picture(dir.file("deep.png"), 1, Depth::u8).depth, Depth::u8);
    EXPECT_EQ(gleamix::decode_picture(read_file(dir.file("deep.png"))).depth, Depth::u16);
    EXPECT_EQ(gleamix::decode_picture(read_file(dir.file("deep.png")), "m", Depth::u8).depth, Depth::u8);
    // The library's run keeps the depth it was given.
    const gleamix::Settings s{.threshold = 0.3};
    const PlanarImage flared = gleamix::render(deep, s).picture;
    EXPECT_EQ(flared.depth, Depth::u16);
    // The expected picture is built in the order a run needs: lightness map, then the level at the
    // threshold, then the reference rendering. The level has to come from the deep picture's own
    // map.
    const auto map = gleamix::make_lightness_map(deep);
    const double level = gleamix::percentile_level(map, deep.width, deep.height, s.threshold).level;
    EXPECT_EQ(deep_difference(literal::add_flares(deep, map, level, s), flared), "");
    gleamix::write_picture(deep, dir.file("again.png"));
    // No depth is named when writing, so a PNG written from a 16-bit picture has to hold 16 bits
    // for the samples to come back unchanged.
    EXPECT_EQ(deep_difference(deep, gleamix::read_picture(dir.file("again.png"))), "");
}

}  // namespace
