// TIFF, WebP and PNM read and written; known formats that are neither, refused
// by name.  Fixtures are made here with libtiff, libwebp or by hand; Pillow
// is the reference decoder where it reads the file.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/memory_limits.h"
#include "image/image.h"
#include "pillow.h"
#include "support.h"

namespace {

using namespace testing_support;

// Gives the text of the gleamix::Error that decoding throws; an exception of another type passes
// through to the calling test. The decoded picture is thrown away.
std::string error_of(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    try {
        gleamix::decode_image(bytes, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

std::string truncated(const std::string& name) { return "Read error, " + name + " file appears truncated.\n"; }

// A picture with every channel different and bright points for the flares.
PlanarImage test_picture(std::uint32_t w = 37, std::uint32_t h = 19) {
    // About one pixel in 23 is a bright point, (0, 0) among them. Products past 255 wrap in the
    // casts, so wide pictures still have defined bytes: x * 6 at x = 43 is 258 and becomes 2.
    return make_image(w, h, [](std::uint32_t x, std::uint32_t y) {
        if ((x * 7 + y * 3) % 23 == 0) return Pixel{255, 250, static_cast<std::uint8_t>(x * 6)};
        return Pixel{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(y * 11 + 3),
                     static_cast<std::uint8_t>((x * y) % 61)};
    });
}

// ---- TIFF files made with libtiff ------------------------------------------

struct TiffCase {
    // Members after `samples` default to an uncompressed, contiguous, striped, upright picture of
    // integer samples, so a case is written out only up to the last member it changes.
    const char* name;
    std::uint16_t photometric, bits, samples;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    bool real = false;  // 32-bit float samples
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
};

// In 16 x 16 tiles this makes 3 x 2 tiles, the last column 5 pixels wide and the last row 3 high;
// strips of 5 rows leave a last one of 4.
constexpr std::uint32_t tw = 37, th = 19;  // not a whole number of tiles or strips

// Sample s of pixel (x, y) as stored, in 0 .. 2^bits - 1.
std::uint32_t stored(std::uint32_t x, std::uint32_t y, int s, int bits) {
    // Shifting by 32 would be undefined, and max + 1 would wrap to 0 in 32 bits, hence the special
    // case and the 64-bit modulus. At 8 bits the low byte of the sum remains: pixel (1, 0), sample
    // 0, gives 0x9E3779B1 % 256 = 177.
    const std::uint32_t max = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    return (x * 2654435761u + y * 40503u + s * 977u + x * y * 13u) % (std::uint64_t{max} + 1);
}
// A float sample, some of them outside 0..1 to be clamped.
float stored_real(std::uint32_t x, std::uint32_t y, int s) {
    // The remainder runs from 0 to 139, so values run from -0.2 to 1.19 in steps of 0.01.
    return static_cast<float>(((x * 31 + y * 17 + s * 7) % 140) / 100.0 - 0.2);
}
// The channels lie 20000 apart, so a reader that mixes them up gets other colours: entry 1 holds
// 2039, 22039 and 42039.
std::uint16_t palette_entry(unsigned i, int channel) {
    return static_cast<std::uint16_t>((i * 2039u + channel * 20000u) % 65536);
}

std::uint8_t level_of(std::uint32_t v, int bits) {
    // Rounds to the nearest level, with the largest sample giving 255: a 4-bit 7 gives 7 * 255 /
    // 15 = 119. `bits` must be below 32 for the shift; the 32-bit cases are floats and take
    // level_of_real().
    return static_cast<std::uint8_t>(std::lround(v * 255.0 / ((1u << bits) - 1)));
}
std::uint8_t level_of_real(float f) {
    // Clamping comes before scaling, so -0.2 gives 0 and 1.19 gives 255 instead of wrapping; 0.5
    // gives floor(128.0) = 128.
    return static_cast<std::uint8_t>(std::floor(std::clamp(static_cast<double>(f), 0.0, 1.0) * 255 + 0.5));
}

// The picture as stored, before its orientation is applied.
PlanarImage tiff_expected_as_stored(const TiffCase& c) {
    return make_image(tw, th, [&](std::uint32_t x, std::uint32_t y) {
        auto level = [&](int s) {
            return c.real ? level_of_real(stored_real(x, y, s)) : level_of(stored(x, y, s, c.bits), c.bits);
        };
        switch (c.photometric) {
            case PHOTOMETRIC_RGB: return Pixel{level(0), level(1), level(2)};
            case PHOTOMETRIC_PALETTE: {
                // The index is the raw sample, not a level: only the 16-bit map entry it selects
                // is scaled to 0..255.
                const unsigned i = stored(x, y, 0, c.bits);
                auto l = [&](int ch) { return level_of(palette_entry(i, ch), 16); };
                return Pixel{l(0), l(1), l(2)};
            }
            case PHOTOMETRIC_MINISWHITE: {
                const std::uint8_t g = static_cast<std::uint8_t>(255 - level(0));
                return Pixel{g, g, g};
            }
            // Grey takes sample 0 alone, so an alpha in sample 1 must leave the result unchanged,
            // as sample 3 must for RGB.
            default: return Pixel{level(0), level(0), level(0)};
        }
    });
}

// Display pixel (x, y) of an oriented picture comes from the stored (sx, sy).
PlanarImage orient_expected(const PlanarImage& s, int orientation) {
    const std::uint32_t w = s.width, h = s.height;
    // Orientations 5 to 8 exchange the axes: 37 x 19 as stored is shown as 19 x 37.
    const bool swap = orientation >= 5;
    return make_image(swap ? h : w, swap ? w : h, [&](std::uint32_t x, std::uint32_t y) {
        std::uint32_t sx = x, sy = y;
        // Orientation 1 matches no case and keeps (x, y). With 6, display (0, 0) comes from stored
        // (0, 18), as sy = 19 - 1 - 0. Where the axes are exchanged, x stays below h and y below
        // w, so the unsigned differences do not wrap.
        switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
        }
        return pixel_at(s, sx, sy);
    });
}

// `i` counts samples, not bytes. The row must start as zeros and v must fit in `bits`: narrow
// samples are ORed in, and a larger v would spill into its neighbour.
void put_sample(std::vector<std::uint8_t>& row, std::size_t i, std::uint32_t v, int bits) {
    switch (bits) {
        case 8: row[i] = static_cast<std::uint8_t>(v); break;
        case 16: {
            const std::uint16_t w = static_cast<std::uint16_t>(v);
            // Wide samples go in the machine's own byte order, which is what libtiff's writer
            // takes.
            std::memcpy(&row[2 * i], &w, 2);
            break;
        }
        default: {
            const unsigned per_byte = 8 / bits;
            // The first sample takes the highest bits. At 4 bits, samples 0 and 1 shift by 4 and
            // 0; at 1 bit, sample 9 lands in byte 1 shifted by 6.
            row[i / per_byte] |= static_cast<std::uint8_t>(v << (8 - bits * (1 + i % per_byte)));
        }
    }
}

// One chunk-row of samples: pixels [x0, x0 + n) of row y, all samples or one plane.
std::vector<std::uint8_t> chunk_row(const TiffCase& c, std::uint32_t x0, std::uint32_t n, std::uint32_t y, int plane,
                                    std::size_t bytes) {
    std::vector<std::uint8_t> row(bytes, 0);
    const bool separate = c.planar == PLANARCONFIG_SEPARATE;
    const int per = separate ? 1 : c.samples;
    for (std::uint32_t i = 0; i < n; ++i) {
        for (int k = 0; k < per; ++k) {
            const int s = separate ? plane : k;
            // Position among the samples of the row: green of pixel 2 in contiguous RGB is 2 * 3 +
            // 1 = 7. With separate planes `per` is 1 and this is just i.
            const std::size_t at = std::size_t{i} * per + k;
            // Edge tiles reach past the picture, over columns 37 to 47 and rows 19 to 31. Those
            // samples stay zero, since libtiff takes whole tiles.
            if (x0 + i >= tw || y >= th) continue;
            if (c.real) {
                const float f = stored_real(x0 + i, y, s);
                std::memcpy(&row[4 * at], &f, 4);
            } else {
                put_sample(row, at, stored(x0 + i, y, s, c.bits), c.bits);
            }
        }
    }
    return row;
}

// Must run before any row or tile is written: libtiff works out the row and tile sizes from these
// tags.
void set_tiff_tags(TIFF* t, const TiffCase& c) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, th);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, c.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(t, TIFFTAG_ORIENTATION, c.orientation);
    // Without this tag libtiff takes the 32-bit samples for unsigned integers.
    if (c.real) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    const int colours = c.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // RGBA leaves 4 - 3 = 1 extra sample, grey with alpha 2 - 1 = 1, declared as alpha that is not
    // multiplied into the colours. Any photometric but RGB counts as one colour here, so a picture
    // of more colours needs its own tags.
    if (c.samples > colours) {
        std::vector<std::uint16_t> extra(c.samples - colours, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map[3];
        for (int ch = 0; ch < 3; ++ch) {
            // libtiff expects 2^bits entries in each channel, 16 for a 4-bit palette and 256 for
            // an 8-bit one. It copies the arrays, so these locals may end with the block.
            for (unsigned i = 0; i < (1u << c.bits); ++i) map[ch].push_back(palette_entry(i, ch));
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (c.tiled) {
        // TIFF asks for tile sides that are multiples of 16; this is the smallest.
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
    }
}

void write_tiff_page(TIFF* t, const TiffCase& c) {
    set_tiff_tags(t, c);
    const int planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
    // Separate planes follow one another, each complete before the next. Rows rise within a plane
    // because libtiff cannot write compressed strips in random order. A contiguous picture takes
    // one pass, in which chunk_row() ignores the plane.
    for (int p = 0; p < planes; ++p) {
        if (c.tiled) {
            const std::size_t tile_row = static_cast<std::size_t>(TIFFTileRowSize(t));
            for (std::uint32_t y0 = 0; y0 < th; y0 += 16) {
                for (std::uint32_t x0 = 0; x0 < tw; x0 += 16) {
                    std::vector<std::uint8_t> tile;
                    for (std::uint32_t r = 0; r < 16; ++r) {
                        const auto row = chunk_row(c, x0, 16, y0 + r, p, tile_row);
                        tile.insert(tile.end(), row.begin(), row.end());
                    }
                    TIFFWriteTile(t, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(p));
                }
            }
        } else {
            const std::size_t row_bytes = static_cast<std::size_t>(TIFFScanlineSize(t));
            for (std::uint32_t y = 0; y < th; ++y) {
                auto row = chunk_row(c, 0, tw, y, p, row_bytes);
                TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p));
            }
        }
    }
    // Writes this page's directory and starts a fresh one, so a second call sets the tags of a new
    // page instead of changing those of the first.
    TIFFWriteDirectory(t);
}

void write_tiff(const std::string& path, const TiffCase& c, bool second_page = false) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // A fatal failure leaves only this function, which has to return void for it; the calling test
    // goes on.
    ASSERT_NE(t, nullptr);
    write_tiff_page(t, c);
    if (second_page) {
        // The second page keeps the size but is 8-bit grey, so taking it for the first shows in
        // the pixels.
        TiffCase other = c;
        other.photometric = PHOTOMETRIC_MINISBLACK;
        other.samples = 1;
        other.bits = 8;
        write_tiff_page(t, other);
    }
    TIFFClose(t);
}

// Between them the cases cover each sample depth, both plane layouts, strips and tiles, and
// several codecs, though not every combination. Group 4 codes bilevel pictures only, hence its 1
// bit. The closing booleans are `tiled`, then `real`. Both the computed pictures and Pillow's are
// compared against this table, so a new row is tested twice.
const TiffCase tiff_cases[] = {
    {"grey 8", PHOTOMETRIC_MINISBLACK, 8, 1},
    {"grey 16 deflate", PHOTOMETRIC_MINISBLACK, 16, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE},
    {"grey 1 packbits", PHOTOMETRIC_MINISBLACK, 1, 1, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS},
    {"white-is-zero 1 group 4", PHOTOMETRIC_MINISWHITE, 1, 1, PLANARCONFIG_CONTIG, COMPRESSION_CCITTFAX4},
    {"grey 4 LZW", PHOTOMETRIC_MINISBLACK, 4, 1, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
    {"grey 8 with alpha, tiled", PHOTOMETRIC_MINISBLACK, 8, 2, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true},
    {"RGB 8 LZW", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
    {"RGB 8 separate planes, deflate", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE},
    {"RGB 16", PHOTOMETRIC_RGB, 16, 3},
    {"RGBA 8, alpha not applied", PHOTOMETRIC_RGB, 8, 4, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS},
    {"RGBA 16 separate planes, tiled", PHOTOMETRIC_RGB, 16, 4, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, true},
    {"RGB 8 tiled zstd", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_ZSTD, true},
    {"palette 8, tiled, deflate", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, true},
    {"palette 4", PHOTOMETRIC_PALETTE, 4, 1},
    {"grey float", PHOTOMETRIC_MINISBLACK, 32, 1, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false, true},
    {"RGB float, tiled", PHOTOMETRIC_RGB, 32, 3, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true, true},
};

TEST(TiffRead, EveryKindReadsAsStored) {
    TempDir dir;
    for (const TiffCase& c : tiff_cases) {
        SCOPED_TRACE(c.name);
        // A libtiff built without a codec, zstd for instance, can neither write nor read the case,
        // so it is passed over instead of failing.
        if (c.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(c.compression)) continue;
        const std::string path = dir.file("k.tif");
        write_tiff(path, c);
        EXPECT_EQ(first_difference(tiff_expected_as_stored(c), gleamix::read_image(path)), "");
    }
}

TEST(TiffRead, OrientationTurnsThePictureUpright) {
    TempDir dir;
    for (std::uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        // The picture is not square and its three channels differ, so an exchange of axes that is
        // missed changes the size, and a wrong mirroring changes the pixels.
        TiffCase c{"RGB 8", PHOTOMETRIC_RGB, 8, 3};
        c.orientation = o;
        write_tiff(dir.file("o.tif"), c);
        EXPECT_EQ(first_difference(orient_expected(tiff_expected_as_stored(c), o), gleamix::read_image(dir.file("o.tif"))),
                  "");
    }
}

TEST(TiffRead, PillowDecodesTheSameWithinOneLevel) {
    if (!pillow_available()) GTEST_SKIP() << "Pillow or numpy missing from /usr/bin/python3";
    TempDir dir;
    std::vector<TiffCase> cases(std::begin(tiff_cases), std::end(tiff_cases));
    // The two 1s are PLANARCONFIG_CONTIG and COMPRESSION_NONE. Orientations 3, 6 and 8 are the
    // plain rotations, by 180 degrees and by a quarter turn each way.
    for (std::uint16_t o : {3, 6, 8}) cases.push_back({"oriented", PHOTOMETRIC_RGB, 8, 3, 1, 1, false, false, o});
    cases.push_back({"YCbCr JPEG", PHOTOMETRIC_YCBCR, 8, 3, PLANARCONFIG_CONTIG, COMPRESSION_JPEG});
    for (const TiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p.tif");
        if (c.photometric == PHOTOMETRIC_YCBCR) {
            // libtiff's JPEG codec takes RGB in and stores YCbCr.
            TiffCase rgb = c;
            // set_tiff_tags() must see RGB: for YCbCr it would count one colour and declare the
            // other two samples as alpha.
            rgb.photometric = PHOTOMETRIC_RGB;
            TIFF* t = TIFFOpen(path.c_str(), "w");
            set_tiff_tags(t, rgb);
            // These calls override tags just set. JPEG strips must hold whole blocks, 16 rows with
            // libtiff's default 2 x 2 subsampling, so the 5 rows used elsewhere will not do. The
            // colour mode belongs to the JPEG codec and exists only once the compression has been
            // set.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            for (std::uint32_t y = 0; y < th; ++y) {
                auto row = chunk_row(rgb, 0, tw, y, 0, tw * 3);
                TIFFWriteScanline(t, row.data(), y, 0);
            }
            TIFFClose(t);
        } else {
            write_tiff(path, c);
        }
        const auto reference = pillow_decode(path);
        if (!reference) continue;  // a kind Pillow does not read
        // Pillow's picture is the reference because JPEG loses detail: the computed one would not
        // match.
        EXPECT_EQ(difference_beyond(*reference, gleamix::read_image(path), 1), "");
    }
}

// Kinds that are not unpacked here go through libtiff's RGBA conversion,
// which for CMYK gives each channel (255 - ink) * (255 - black) / 255; they
// are turned upright like the others.
TEST(TiffRead, CmykGoesThroughLibtiffsConversion) {
    TempDir dir;
    for (std::uint16_t orientation : {1, 3, 6, 7}) {
        SCOPED_TRACE(orientation);
        const std::string path = dir.file("cmyk.tif");
        // The tags are set by hand because set_tiff_tags() would declare three of the four inks as
        // alpha.
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, tw);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, th);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
        for (std::uint32_t y = 0; y < th; ++y) {
            std::vector<std::uint8_t> row;
            for (std::uint32_t x = 0; x < tw; ++x) {
                for (int s = 0; s < 4; ++s) row.push_back(static_cast<std::uint8_t>(stored(x, y, s, 8)));
            }
            TIFFWriteScanline(t, row.data(), y, 0);
        }
        TIFFClose(t);
        const PlanarImage expected = make_image(tw, th, [](std::uint32_t x, std::uint32_t y) {
            const unsigned k = 255 - stored(x, y, 3, 8);
            // Integer division drops the fraction, and the comparison below is exact. With ink 100
            // and black 55, k is 200 and the level is 200 * 155 / 255 = 121, not 122.
            auto level = [&](int s) { return static_cast<std::uint8_t>(k * (255 - stored(x, y, s, 8)) / 255); };
            return Pixel{level(0), level(1), level(2)};
        });
        EXPECT_EQ(first_difference(orient_expected(expected, orientation), gleamix::read_image(path)), "");
    }
}

TEST(TiffRead, TheFirstPageOfSeveralIsRead) {
    TempDir dir;
    const TiffCase c{"RGB 8", PHOTOMETRIC_RGB, 8, 3};
    write_tiff(dir.file("pages.tif"), c, true);
    EXPECT_EQ(first_difference(tiff_expected_as_stored(c), gleamix::read_image(dir.file("pages.tif"))), "");
}

TEST(TiffRead, BrokenAndShortFilesAreReported) {
    TempDir dir;
    const TiffCase c{"RGB 8", PHOTOMETRIC_RGB, 8, 3};
    write_tiff(dir.file("t.tif"), c);
    std::vector<std::uint8_t> bytes = read_file(dir.file("t.tif"));
    std::vector<std::uint8_t> cut = bytes;
    // Only the header is left, and the directory offset it holds now points past the end.
    cut.resize(8);
    EXPECT_EQ(error_of(cut, "t.tif"), truncated("t.tif"));
    // libtiff writes the directory last: a copy cut short loses it.
    cut.assign(bytes.begin(), bytes.end() - 20);
    EXPECT_EQ(error_of(cut, "t.tif"), truncated("t.tif"));
    // A directory of no entries within the file.
    std::vector<std::uint8_t> empty = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string message = error_of(empty, "t.tif");
    // Only the start of the message is fixed, and that it has no two full stops in a row; the
    // reason given in between is left open.
    EXPECT_EQ(message.rfind("Unsupported image file t.tif: ", 0), 0u) << message;
    EXPECT_EQ(message.find(".."), std::string::npos) << message;
}

TEST(TiffRead, StripsPastTheEndOfTheFileAreTruncated) {
    TempDir dir;
        // A header, one strip of 37 x 19 bytes claimed, 10 present.
    std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](unsigned v) { b.push_back(v & 0xff), b.push_back(v >> 8); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
        // Each entry has a count of 1 and takes 12 bytes. A SHORT sits in the first half of the
        // 4-byte value field, little-endian like the header, and two zero bytes fill the rest.
        put16(tag), put16(type), put32(1);
        if (type == 3) put16(value), put16(0); else put32(value);
    };
    const unsigned entries = 8;
    put16(entries);
    // 8 + 2 + 96 + 4 = 110, where the strip begins. `entries` must match the number of entry()
    // calls below, or this offset and the directory's own count go wrong.
    const std::uint32_t data_at = 8 + 2 + entries * 12 + 4;
    // Entries go in rising tag order, as TIFF requires. There is no 277 (SamplesPerPixel), whose
    // default is 1.
    entry(256, 3, tw), entry(257, 3, th), entry(258, 3, 8), entry(259, 3, 1), entry(262, 3, 1);
    entry(273, 4, data_at), entry(278, 3, th), entry(279, 4, tw * th);
    put32(0);
    b.resize(b.size() + 10, 7);
    EXPECT_EQ(error_of(b, "cut.tif"), truncated("cut.tif"));
    // With the 37 * 19 = 703 bytes present the file is 813 long and the header's claim holds, so
    // the same directory must now be accepted.
    b.resize(data_at + tw * th, 7);
    EXPECT_EQ(error_of(b, "cut.tif"), "");
}

TEST(TiffWrite, DeflateWithPredictorThatCheckersAndPillowRead) {
    TempDir dir;
    const PlanarImage source = test_picture(300, 200);
    for (const char* name : {"out.tif", "OUT.TIFF"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        gleamix::write_image(source, path);
        EXPECT_EQ(first_difference(source, gleamix::read_image(path)), "");
        // The file is opened with libtiff as well, since reading the pixels back does not tell how
        // they were stored.
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        // Zero matches none of the values expected below, so a tag that is missing and leaves its
        // variable alone fails the test.
        std::uint16_t compression = 0, predictor = 0, bits = 0, samples = 0, photometric = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(t, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFClose(t);
        EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(samples, 3);
        EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
        // tiffinfo is optional on the machine; its -D option makes it decompress the image data,
        // not just list the tags.
        if (shell("command -v tiffinfo >/dev/null")) {
            EXPECT_TRUE(shell("tiffinfo -D '" + path + "' >/dev/null 2>&1"));
        }
        if (pillow_available()) {
            const auto reference = pillow_decode(path);
            ASSERT_TRUE(reference);
            EXPECT_EQ(first_difference(source, *reference), "");
        }
    }
}

TEST(TiffWrite, TheSameBytesOnAnyNumberOfThreads) {
    // Strips of about 64 KB: many groups of them for one thread, few for seven.
    const PlanarImage source = test_picture(300, 2000);
    // The last argument is the number of threads. The picture holds 300 * 3 * 2000 = 1.8 MB of
    // samples, enough strips to share out. Equal bytes alone could be equally wrong, so one result
    // is decoded too.
    const auto one = gleamix::encode_image(source, gleamix::FileFormat::tiff, {}, 1);
    EXPECT_EQ(gleamix::encode_image(source, gleamix::FileFormat::tiff, {}, 7), one);
    EXPECT_EQ(first_difference(source, gleamix::decode_image(one, "t.tif")), "");
}

// ---- WebP ------------------------------------------------------------------

std::vector<std::uint8_t> rgb_bytes(const PlanarImage& image) {
    // Rows go top first without padding, 3 * width bytes each: the stride given to the WebP
    // encoders, and the layout of a P6 or RGB P7 body.
    std::vector<std::uint8_t> rgb;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Pixel p = pixel_at(image, x, y);
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
    }
    return rgb;
}

std::vector<std::uint8_t> webp_lossless(const PlanarImage& image, bool alpha) {
    std::vector<std::uint8_t> rgb = rgb_bytes(image), rgba;
    // Alpha is 90 throughout: a reader that applied it would change the colours. It must not be 0,
    // because libwebp's simple lossless calls may alter the colours of fully transparent pixels.
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 90});
    // Stays null if encoding fails; n is then 0 and the result an empty vector.
    std::uint8_t* out = nullptr;
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    const std::size_t n = alpha ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out)
                                : WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    // libwebp allocated the buffer, so WebPFree must release it, after the copy above.
    WebPFree(out);
    return bytes;
}

std::vector<std::uint8_t> webp_animation(const PlanarImage& image) {
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    std::vector<std::uint8_t> rgb = rgb_bytes(image);
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = w, picture.height = h, picture.use_argb = 1;
        // Allocates the picture's pixels, which WebPPictureFree releases in the same turn.
        WebPPictureImportRGB(&picture, rgb.data(), w * 3);
        WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config);
        WebPPictureFree(&picture);
        // The second frame shows the inverted colours. Equal frames could be merged by the
        // encoder, which would leave no animation to refuse.
        for (auto& v : rgb) v = static_cast<std::uint8_t>(255 - v);
    }
    // A null picture ends the animation. The frames start at 0 and 100 ms, so 200 gives the second
    // 100 ms as well.
    WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    // The bytes are copied out before WebPDataClear frees them.
    std::vector<std::uint8_t> bytes(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return bytes;
}

// Mean over all samples of the three planes. Both pictures must have the same size, since b is
// indexed by a's length, and at least one pixel, or the division is zero by zero.
double mean_difference(const PlanarImage& a, const PlanarImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.red.size(); ++i) {
        sum += std::abs(a.red[i] - b.red[i]) + std::abs(a.green[i] - b.green[i]) + std::abs(a.blue[i] - b.blue[i]);
    }
    return sum / (3.0 * a.red.size());
}

TEST(WebpRead, LosslessPicturesReadExactlyAlphaIgnored) {
    const PlanarImage source = test_picture();
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha);
        EXPECT_EQ(first_difference(source, gleamix::decode_image(webp_lossless(source, alpha), "l.webp")), "");
    }
}

TEST(WebpRead, LossyPicturesReadAsPillowReadsThem) {
    if (!pillow_available()) GTEST_SKIP() << "Pillow or numpy missing from /usr/bin/python3";
    TempDir dir;
    const PlanarImage source = test_picture(64, 48);
    const std::string path = dir.file("lossy.webp");
    write_file(path, gleamix::encode_image(source, gleamix::FileFormat::webp, {80}));
    const auto reference = pillow_decode(path);
    ASSERT_TRUE(reference);
    // The reference is Pillow's decoding of the same file, not the source: what lossy coding loses
    // is lost to both, and only the decoders' rounding is left to differ.
    EXPECT_EQ(difference_beyond(*reference, gleamix::read_image(path), 1), "");
}

TEST(WebpRead, AnimatedBrokenAndShortFilesAreReported) {
    const PlanarImage source = test_picture();
    EXPECT_EQ(error_of(webp_animation(source), "anim.webp"),
              "Unsupported image file anim.webp: animated WebP files are not read.\n");
    std::vector<std::uint8_t> bytes = webp_lossless(source, false);
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
    EXPECT_EQ(error_of(cut, "cut.webp"), truncated("cut.webp"));
    // 20 bytes are the 12 of the RIFF header and the 8 of the first chunk's name and size, with no
    // picture data. The half file above is cut inside the data instead.
    cut.resize(20);
    EXPECT_EQ(error_of(cut, "cut.webp"), truncated("cut.webp"));
    std::vector<std::uint8_t> broken = bytes;
    std::fill(broken.begin() + 12, broken.begin() + 20, 'x');  // the first chunk's name and size
    // The length is unchanged here, so the file must be reported as unsupported, not as truncated.
    EXPECT_EQ(error_of(broken, "bad.webp").rfind("Unsupported image file bad.webp: ", 0), 0u);
}

TEST(WebpWrite, LossyAtTheQualityAskedThatCheckersAndPillowRead) {
    TempDir dir;
    // Smooth, as photographs are: lossy coding keeps it close.
    const PlanarImage source = make_image(160, 120, [](std::uint32_t x, std::uint32_t y) {
        // No cast wraps at this size: red reaches 199, green 238, and blue falls to 41. A wrap
        // would put a hard edge into the picture.
        return Pixel{static_cast<std::uint8_t>(x + 40), static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>(200 - x)};
    });
    const std::string path = dir.file("out.webp");
    gleamix::write_image(source, path);
    const std::vector<std::uint8_t> bytes = read_file(path);
    ASSERT_GE(bytes.size(), 16u);
    // The first chunk's name follows the 12-byte RIFF header. VP8L would mean lossless and VP8X an
    // extended file; the trailing space is part of the name.
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8 ");  // lossy, no extended header
    const PlanarImage back = gleamix::read_image(path);
    EXPECT_LT(mean_difference(source, back), 4.0);
    const auto q95 = gleamix::encode_image(source, gleamix::FileFormat::webp);
    // Neither call gives a quality, so writing by file name and encoding in memory must use the
    // same default and agree to the byte.
    EXPECT_EQ(q95, bytes);
    EXPECT_LT(gleamix::encode_image(source, gleamix::FileFormat::webp, {40}).size(), q95.size());
    if (shell("command -v dwebp >/dev/null")) {
        EXPECT_TRUE(shell("dwebp -quiet '" + path + "' -o /dev/null"));
    }
    if (pillow_available()) {
        const auto reference = pillow_decode(path);
        ASSERT_TRUE(reference);
        EXPECT_EQ(difference_beyond(*reference, back, 1), "");
    }
}

// ---- PNM -------------------------------------------------------------------

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A string literal with the zero bytes in it.
template <std::size_t n>
std::string lit(const char (&s)[n]) {
    // n counts the literal's closing zero, which is dropped: lit("ab") has n = 3 and gives 2
    // characters. A std::string made straight from the literal would end at the first zero byte.
    return std::string(s, n - 1);
}

struct PnmCase {
    const char* name;
    std::string file;
    std::vector<Pixel> pixels;  // 2 x 2 unless the file says otherwise: row by row
    std::uint32_t width = 2, height = 2;
};

Pixel grey(std::uint8_t g) { return {g, g, g}; }

// Levels are sample * 255 / maxval, rounded: with maxval 7, 3 gives 109 and 4 gives 146; 500 of
// 1000 gives 128. In P1 and P4 a 1 is black. A P4 row of 10 pixels takes 2 bytes, the last 6 bits
// being padding. A maxval above 255 means two bytes a sample, high byte first, so \x01\x2c is 300.
// Alpha in P7 does not change the expected pixels.
const PnmCase pnm_cases[] = {
    {"P1 with comments, digits packed", "P1\n# a comment\n2 2\n01\n1 0\n", {grey(255), grey(0), grey(0), grey(255)}},
    {"P2 maxval 7", "P2 2 2 7\n0 7\n3 4\n", {grey(0), grey(255), grey(109), grey(146)}},
    {"P3 maxval 1000, comment between samples",
     "P3\n2 1\n1000\n1000 0 500 # note\n2 3 999\n",
     {{255, 0, 128}, {1, 1, 255}}, 2, 1},
    {"P4, rows padded to bytes", lit("P4\n10 2\n\xC0\x40\x00\x80"),
     {grey(0), grey(0), grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(0),
      grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(0), grey(255)},
     10, 2},
    {"P5 maxval 255", lit("P5\n2 2\n255\n\x00\x10\x80\xff"), {grey(0), grey(16), grey(128), grey(255)}},
    {"P5 maxval 65535", lit("P5 2 1 65535\n\x00\x80\xff\xff"), {grey(0), grey(255)}, 2, 1},
    {"P6 maxval 255", lit("P6\n1 1\n255\n\x01\x02\x03"), {{1, 2, 3}}, 1, 1},
    {"P6 maxval 300, two bytes a sample", lit("P6\n1 1\n300\n\x01\x2c\x00\x96\x00\x00"),
     {{255, 128, 0}}, 1, 1},
    {"P6 maxval 100", lit("P6\n1 1\n100\n\x64\x64\x32"), {{255, 255, 128}}, 1, 1},
    // Comments as netpbm takes them: wherever a blank may be, a number's end
    // included, and right after the magic number; one after the maxval
    // ends the header with its line.
    {"P6#comment", lit("P6#comment\n1 1 255\n\x01\x02\x03"), {{1, 2, 3}}, 1, 1},
    {"P5 comment after the maxval", lit("P5 1 1 255#c\n\x07"), {grey(7)}, 1, 1},
    {"P2 comments ending numbers", "P2 2#w\n1#h\n9#m\n9#a\n0#b\n", {grey(255), grey(0)}, 2, 1},
    {"P7 grey", lit("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x05\x06"),
     {grey(5), grey(6)}, 2, 1},
    {"P7 grey with alpha",
     lit("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 15\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x05\x00"),
     {grey(85)}, 1, 1},
    {"P7 RGB alpha, 16-bit",
     lit("P7\n# c\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                 "\xff\xff\x00\x00\x80\x00\x12\x34"),
     {{255, 0, 128}}, 1, 1},
    {"P7 black and white", lit("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01"),
     {grey(0), grey(255)}, 2, 1},
    {"the first picture of a stream", lit("P5 1 1 255\n\x07P5 1 1 255\n\x09"), {grey(7)}, 1, 1},
};

PlanarImage pnm_expected(const PnmCase& c) {
    return make_image(c.width, c.height, [&](std::uint32_t x, std::uint32_t y) { return c.pixels[y * c.width + x]; });
}

TEST(PnmRead, EveryKindAndMaxvalReads) {
    for (const PnmCase& c : pnm_cases) {
        SCOPED_TRACE(c.name);
        // pnm_expected() indexes `pixels` without a check, so a table row with too few must stop
        // the test first.
        ASSERT_EQ(c.pixels.size(), std::size_t{c.width} * c.height);
        EXPECT_EQ(first_difference(pnm_expected(c), gleamix::decode_image(bytes_of(c.file), "p.pnm")), "");
    }
}

TEST(PnmRead, PillowDecodesTheSameWithinOneLevel) {
    if (!pillow_available()) GTEST_SKIP() << "Pillow or numpy missing from /usr/bin/python3";
    TempDir dir;
    for (const PnmCase& c : pnm_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p.pnm");
        write_file(path, bytes_of(c.file));
        const auto reference = pillow_decode(path);
        if (!reference) continue;  // Pillow reads no P7
        // The table's own pixels play no part here: Pillow is an independent check on the reader.
        EXPECT_EQ(difference_beyond(*reference, gleamix::read_image(path), 1), "");
    }
}

TEST(PnmRead, BadAndShortFilesAreReported) {
    struct Bad {
        std::string file, message;
    };
    const std::string bad = "Unsupported image file b.pnm: ";
    // None of these files holds a zero byte, so plain literals do without lit(). The limits are
    // tried just past their edge: maxval 65536, width 65536, and \x03\xe9, which is 1001 with a
    // maxval of 1000. The last file claims 65535 * 65535 pixels of 6 bytes, over 25 GB.
    const Bad cases[] = {
        {"P6\n2 2\n255\n\x01\x02", truncated("b.pnm")},
        {"P3\n2 2\n255\n1 2 3\n", truncated("b.pnm")},
        {"P5\n2 2\n", truncated("b.pnm")},
        {"P6 1 1 0\n", bad + "maxval 0 or above 65535.\n"},
        {"P6 1 1 65536\n", bad + "maxval 0 or above 65535.\n"},
        {"P6 65536 1 255\n", bad + "width or height above 65535.\n"},
        {"P6 x 1 255\n", bad + "malformed PNM header.\n"},
        {"P2 2 1 255\n1a\n", bad + "malformed PNM samples.\n"},
        {"P1 1 1\n2\n", bad + "malformed PNM samples.\n"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", bad + "PAM depth other than 1 to 4.\n"},
        {"P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n1", bad + "malformed PNM header.\n"},
        {"P7\nWIDTH 1\nCOLOUR 1\nENDHDR\n", bad + "malformed PNM header.\n"},
        {"P7\nWIDTH 1\n", truncated("b.pnm")},
        // netpbm's refusals: no pixels, and samples past the maxval, whose
        // meaning is unknown.
        {"P6 0 0 255\n", bad + "a picture of no pixels.\n"},
        {"P5 0 2 255\n", bad + "a picture of no pixels.\n"},
        {"P1 3 0\n", bad + "a picture of no pixels.\n"},
        {"P7\nWIDTH 0\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", bad + "a picture of no pixels.\n"},
        {"P2 2 1 100\n100 101\n", bad + "PNM sample above its maxval.\n"},
        {"P6\n1 1\n100\n\xc8\x64\x32", bad + "PNM sample above its maxval.\n"},
        {"P5 1 1 1000\n\x03\xe9", bad + "PNM sample above its maxval.\n"},
        {"P6 1 1 255#c", truncated("b.pnm")},
        // A huge claim in a small file is refused before anything is allocated.
        {"P6 65535 65535 65535\n", truncated("b.pnm")},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(error_of(bytes_of(c.file), "b.pnm"), c.message);
    }
}

TEST(PnmWrite, BinaryRgbUnderEachName) {
    TempDir dir;
    const PlanarImage source = test_picture(3, 2);
    const std::vector<std::uint8_t> rgb = rgb_bytes(source);
    struct Name {
        const char* file;
        std::string header;
    };
    // The whole file is compared, so the headers are fixed to the byte. `.pnm` gives P6 like
    // `.ppm`, in capitals too; `.pam` gives P7. The body is the same in the three.
    const Name names[] = {{"a.ppm", "P6\n3 2\n255\n"},
                          {"a.PNM", "P6\n3 2\n255\n"},
                          {"a.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"}};
    for (const Name& n : names) {
        SCOPED_TRACE(n.file);
        gleamix::write_image(source, dir.file(n.file));
        std::vector<std::uint8_t> expected = bytes_of(n.header);
        expected.insert(expected.end(), rgb.begin(), rgb.end());
        EXPECT_EQ(read_file(dir.file(n.file)), expected);
        EXPECT_EQ(first_difference(source, gleamix::read_image(dir.file(n.file))), "");
    }
    if (pillow_available()) {
        const auto reference = pillow_decode(dir.file("a.ppm"));
        ASSERT_TRUE(reference);
        EXPECT_EQ(first_difference(source, *reference), "");
    }
}

// ---- Formats by content and by name ----------------------------------------

TEST(ImageFormats, KnownFormatsThatAreNotReadAreNamed) {
    struct Case {
        std::string first_bytes, format;
    };
    // Some literals are split after a hex escape because the f of "ftyp" is a hex digit and would
    // be read as part of it. In those files the listed brands count as well: mif1 with heic is
    // HEIF, mif1 with avif is AVIF. The last case has a byte order mark, a declaration and a
    // comment before its svg element.
    const Case cases[] = {
        {"BM\x36\x00\x0c\x00\x00\x00", "BMP"},
        {"GIF89a\x01\x00\x01\x00", "GIF"},
        {"GIF87a\x01\x00\x01\x00", "GIF"},
        {lit("\0\0\0\x1c" "ftypheic\0\0\0\0mif1heic"), "HEIF"},
        {lit("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1"), "AVIF"},
        {lit("\0\0\0\x1c" "ftypmif1\0\0\0\0mif1avif"), "AVIF"},
        {"\xff\x0a\xfa\x7f", "JPEG XL"},
        {lit("\0\0\0\x0cJXL \x0d\x0a\x87\x0a"), "JPEG XL"},
        {lit("\0\0\0\x0cjP  \x0d\x0a\x87\x0a"), "JPEG 2000"},
        {"\xff\x4f\xff\x51\x00\x2f", "JPEG 2000"},
        {"8BPS\x00\x01", "PSD"},
        {"\x76\x2f\x31\x01\x02\x00", "OpenEXR"},
        {"XISF0100\x10\0\0\0", "XISF"},
        {"%PDF-1.7\n", "PDF"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "SVG"},
        {"\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- x -->\n<svg/>", "SVG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::uint8_t> bytes = bytes_of(c.first_bytes);
        // Brings every file above 100 bytes, so that shortness does not decide which message
        // comes.
        bytes.resize(bytes.size() + 100, 0);
        EXPECT_EQ(error_of(bytes, "in.x"), "Unsupported image file in.x: " + c.format + " files are not read.\n");
    }
    // Other XML and media files have no known picture format: they are taken for TGA.
    for (std::string other : {std::string("<?xml version=\"1.0\"?><doc/>"), lit("\0\0\0\x18" "ftypmp42")}) {
        std::vector<std::uint8_t> bytes = bytes_of(other);
        bytes.resize(200, 0);
        // TGA has no magic number at its start, so it is what remains for bytes that no other
        // format claims.
        EXPECT_EQ(error_of(bytes, "in.x").rfind("Unsupported TGA file in.x", 0), 0u);
    }
}

TEST(ImageFormats, OutputNamesPickTheFormatOrAreRefusedNamingIt) {
    using gleamix::FileFormat;
    // Case does not matter. An unknown extension gives TGA, as does having none; the dot in
    // "gif.d/a" belongs to the directory and must not count.
    const std::pair<const char*, FileFormat> written[] = {
        {"a.tif", FileFormat::tiff}, {"a.TIFF", FileFormat::tiff}, {"a.webp", FileFormat::webp},
        {"a.ppm", FileFormat::pnm},  {"a.pnm", FileFormat::pnm},   {"a.Pam", FileFormat::pam},
        {"a.pgm", FileFormat::pgm},  {"a.PFM", FileFormat::pfm},   {"a.fits", FileFormat::fits},
        {"a.FIT", FileFormat::fits}, {"a.fts", FileFormat::fits},
        {"a.txt", FileFormat::tga},  {"a", FileFormat::tga},       {"gif.d/a", FileFormat::tga},
    };
    for (const auto& [name, format] : written) EXPECT_EQ(gleamix::format_of_name(name), format) << name;

    TempDir dir;
    write_file(dir.file("in.tga"), encode_tga(test_picture()));
    const std::pair<const char*, const char*> refused[] = {
        {"out.gif", "GIF"}, {"out.BMP", "BMP"},   {"out.exr", "OpenEXR"}, {"out.hdr", "Radiance HDR"},
        {"out.avif", "AVIF"}, {"out.heic", "HEIF"}, {"out.jxl", "JPEG XL"}, {"out.jp2", "JPEG 2000"},
        {"out.psd", "PSD"}, {"out.pbm", "PBM"},   {"out.xisf", "XISF"},
    };
    for (const auto& [name, format] : refused) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const std::string message =
            "Unsupported output file " + path + ": " + format + " files are not written.\n";
        try {
            gleamix::format_of_name(path);
            // Reached only when nothing was thrown. ADD_FAILURE marks the test as failed but lets
            // the loop go on to the other names.
            ADD_FAILURE() << "not refused";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The program must report the very same text and exit with 1, and must not leave an output
        // file behind.
        const ExeResult r = run_gleamix({dir.file("in.tga"), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(file_exists(path));
    }
}

// TGA alone holds a picture of no pixels (a header); every other writer
// refuses one by name rather than leave a file its readers cannot open.
TEST(ImageFormats, APictureOfNoPixelsIsWrittenOnlyAsTga) {
    using gleamix::FileFormat;
    const std::pair<FileFormat, const char*> formats[] = {{FileFormat::png, "PNG"},   {FileFormat::jpeg, "JPEG"},
                                                          {FileFormat::tiff, "TIFF"}, {FileFormat::webp, "WebP"},
                                                          {FileFormat::pnm, "PNM"},   {FileFormat::pam, "PAM"}};
    // One side of zero is enough to leave no pixels, so each side is tried.
    for (auto [width, height] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
        const PlanarImage empty = make_image(width, height, [](auto, auto) { return Pixel{}; });
        for (const auto& [format, name] : formats) {
            SCOPED_TRACE(name);
            try {
                // The fifth argument is the output name that appears in the message; nothing is
                // written to disk here.
                gleamix::encode_image(empty, format, {}, 1, "out");
                ADD_FAILURE() << "written";
            } catch (const gleamix::Error& e) {
                EXPECT_EQ(e.what(), std::string("Unsupported output file out: ") + name +
                                        " files cannot hold a picture of no pixels.\n");
            }
        }
        // 18 bytes are the TGA header and nothing more.
        EXPECT_EQ(gleamix::encode_image(empty, FileFormat::tga).size(), 18u);
    }
    TempDir dir;
    write_file(dir.file("empty.tga"), encode_tga(make_image(0, 3, [](auto, auto) { return Pixel{}; })));
    // The input is a TGA of no pixels, which the program can read: the second run turns it into a
    // TGA and succeeds. The refusal therefore comes from the output format.
    const ExeResult r = run_gleamix({dir.file("empty.tga"), dir.file("out.tif")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unsupported output file " + dir.file("out.tif") + ": TIFF files cannot hold a picture of no pixels.\n");
    EXPECT_FALSE(file_exists(dir.file("out.tif")));
    EXPECT_EQ(run_gleamix({dir.file("empty.tga"), dir.file("out.tga")}).status, 0);
    EXPECT_EQ(read_file(dir.file("out.tga")).size(), 18u);
}

// The flares depend on the pixels only, never on the format they came in.
TEST(ImageFormats, FlareBytesAreTheSameFromEveryInputFormat) {
    TempDir dir;
    const PlanarImage source = test_picture(90, 60);
    write_file(dir.file("in.tga"), encode_tga(source));
    // Both runs need the same two leading arguments, or the flares would differ for a reason other
    // than the input format.
    ASSERT_EQ(run_gleamix({"0.05", "12", dir.file("in.tga"), dir.file("from_tga.tga")}).status, 0);
    const std::vector<std::uint8_t> expected = read_file(dir.file("from_tga.tga"));
    // These encodings are lossless, so the program gets the same pixels each time; a lossy WebP
    // would alter them. The WebP also carries alpha, which must have no effect on the flares.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs = {
        {"in.tif", gleamix::encode_image(source, gleamix::FileFormat::tiff)},
        {"in.ppm", gleamix::encode_image(source, gleamix::FileFormat::pnm)},
        {"in.pam", gleamix::encode_image(source, gleamix::FileFormat::pam)},
        {"in.webp", webp_lossless(source, true)},
    };
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        write_file(dir.file(name), bytes);
        // The output is TGA as in the reference run, which lets the files be compared byte for
        // byte.
        const ExeResult r = run_gleamix({"0.05", "12", dir.file(name), dir.file("out.tga")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("out.tga")), expected);
    }
}

}  // namespace

namespace {

// Every seed of the reader's fuzz corpus that both decoders read: the same
// picture, to within the one level by which their scaling of wide samples
// may differ.
TEST(ImageFormats, CorpusFilesReadAsPillowReadsThem) {
    if (!pillow_available()) GTEST_SKIP() << "Pillow or numpy missing from /usr/bin/python3";
    const std::string corpus = std::string(GLEAMIX_SOURCE_DIR) + "/fuzz/corpus/read";
    std::vector<std::string> paths;
    std::vector<gleamix::PlanarImage> ours;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string path = entry.path().string();
        // Pillow mistakes 15-bit TGA map entries for another layout, and
        // reads some TIFFs otherwise than libtiff: 12-bit and signed samples
        // unscaled, subsampled YCbCr unconverted, an uncompressed picture
        // without Photometric as white-is-zero.
        bool differs = false;
        for (const char* kind : {"mapped15", "tiff_grey12", "tiff_int16", "tiff_ycbcr", "no_photometric"}) {
            differs = differs || path.find(kind) != std::string::npos;
        }
        if (differs) continue;
        try {
            // Reading comes before both push_backs: if it throws, neither vector grows, and index
            // i keeps meaning the same file in `paths`, `ours` and `reference`. Files that our
            // reader refuses are left out of the comparison.
            ours.push_back(gleamix::read_image(path));
            paths.push_back(path);
        } catch (const gleamix::Error&) {
        }
    }
    const auto reference = pillow_decode_all(paths);
    int compared = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (!reference[i]) continue;
        ++compared;
        EXPECT_EQ(difference_beyond(*reference[i], ours[i], 1), "");
    }
    // Without this the test would pass on an empty corpus, or if one of the decoders refused
    // nearly everything: at least 31 files must have been compared.
    EXPECT_GT(compared, 30);
}

}  // namespace

namespace {

// A picture too large for the memory the process may take is refused as soon
// as its size is known, with the bytes it needs, whatever its format.
TEST(ImageFormats, PicturesBeyondTheMemoryCapAreRefusedBeforeAllocating) {
    // The cap holds for the whole process, so the destructor lifts it even when an ASSERT leaves
    // the test early; later tests would fail under it. It is 67,108,864 bytes, below the
    // 108,000,000 that the three planes need.
    struct Cap {
        Cap() { gleamix::set_memory_cap(std::uint64_t{64} << 20); }
        ~Cap() { gleamix::set_memory_cap(gleamix::unlimited_bytes); }
    } cap;
    constexpr std::uint32_t side = 6000;  // 108 MB of planes
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;

    std::vector<std::uint8_t> pbm = bytes_of("P4\n6000 6000\n");
    // 6000 / 8 = 750 bytes a row, 4.5 MB in all. The file is complete, so it cannot be refused as
    // truncated.
    pbm.resize(pbm.size() + side / 8 * side, 0);
    files.emplace_back("big.pbm", pbm);

    TempDir dir;
    {
        TIFF* t = TIFFOpen(dir.file("big.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
        // Rows of zeros deflate to very little, so the file stays small though every row is really
        // there.
        std::vector<std::uint8_t> row(side, 0);
        for (std::uint32_t y = 0; y < side; ++y) TIFFWriteScanline(t, row.data(), y, 0);
        // Must come before read_file(): closing writes out the directory, without which the file
        // cannot be read.
        TIFFClose(t);
    }
    files.emplace_back("big.tif", read_file(dir.file("big.tif")));

    // A lossless WebP header: the size is known before any pixel.
    const std::uint32_t bits = (side - 1) | (side - 1) << 14;
    std::vector<std::uint8_t> webp = bytes_of(lit("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f"));
    for (int i = 0; i < 4; ++i) webp.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    // The chunk's 13 bytes are the signature 0x2f, the four above and eight zeros; the ninth zero
    // pads it to an even length. That makes the RIFF size 4 + 8 + 14 = 26, the 0x1a in the header.
    webp.resize(webp.size() + 9, 0);
    files.emplace_back("big.webp", webp);

    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        // Only the start of the message is compared. The streamed error_of() runs on failure
        // alone, to show the whole text.
        EXPECT_EQ(error_of(bytes, name).rfind("Could not allocate ", 0), 0u) << error_of(bytes, name);
    }
}

}  // namespace
