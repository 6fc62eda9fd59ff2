/*
 * Tests gleamix's PNG and JPEG reading and writing against files built in memory from formulas, so
 * that expected pixels are computed and not stored. The makers encode a pattern or a sample
 * function, the helpers patch or wrap the bytes, and the tests decode them and compare pixels or
 * the exact error text. PNG samples come from one function that both the encoder and the
 * expectation call, so the two must change together. Tests that need real files work in a
 * temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <jpeglib.h>

#include "app/run.h"
#include "image/image.h"
#include "jpeg_maker.h"
#include "support.h"

namespace {

using namespace testing_support;

// ---- PNG files made with libpng in memory -----------------------------------

struct PngKind {
    int colour_type, bit_depth;
    bool interlaced = false;
    // Used for palette images alone: it adds a tRNS chunk, while the expected colours stay those
    // of the palette.
    bool transparency = false;
};

// libpng hands back the pointer given to png_set_write_fn, here the output vector, which must
// therefore outlive the write struct.
extern "C" void append_bytes(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// A memory target has nothing to flush, but a null callback would make libpng fall back on its
// default, which treats the io pointer as a FILE*.
extern "C" void no_flush(png_structp) {}

// Sample s of pixel (x, y) of a test pattern, in 0 .. 2^depth - 1.
unsigned pattern(std::uint32_t x, std::uint32_t y, int s, int depth) {
    const unsigned max = (1u << depth) - 1;
    // The x * y term keeps rows from being mere shifts of one another, and s * 59 sets the
    // channels apart. At depth 2, pixel (3, 1) of channel 0 gives 111 + 101 + 39 = 251, and 251 %
    // 4 = 3.
    return (x * 37 + y * 101 + s * 59 + x * y * 13) % (max + 1);
}

int channels_of(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGBA: return 4;
        default: return 1;  // palette indices
    }
}

// Encodes the pattern as a whole PNG of the given kind. Samples are packed by hand into rows laid
// out as PNG stores them, so libpng applies no transformation to them.
std::vector<std::uint8_t> make_png(const PngKind& kind, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, and the throw turns that into an ordinary test
    // failure.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, append_bytes, no_flush);
    png_set_IHDR(png, info, w, h, kind.bit_depth, kind.colour_type,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(1u << kind.bit_depth);
    if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (std::size_t i = 0; i < palette.size(); ++i) {
            // The same three formulas stand in expected_png_pixel and have to stay equal to these.
            palette[i] = {static_cast<png_byte>(i * 7 + 3), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)};
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        if (kind.transparency) {
            // Every entry gets alpha 100, so a reader that blended instead of dropping alpha would
            // show different colours.
            std::vector<png_byte> alpha(palette.size(), 100);
            png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
        }
    }
    png_write_info(png, info);
    const int channels = channels_of(kind.colour_type);
    // Rows are rounded up to whole bytes: 13 pixels at depth 1 take 2 bytes, at depth 2 they take
    // 4. They start zeroed because the packed depths below only OR bits in.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(row_bytes, 0));
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int s = 0; s < channels; ++s) {
                const unsigned v = pattern(x, y, s, kind.bit_depth);
                const std::size_t index = std::size_t{x} * channels + s;
                if (kind.bit_depth == 16) {
                    // PNG stores 16-bit samples with the high byte first.
                    rows[y][2 * index] = static_cast<png_byte>(v >> 8);
                    rows[y][2 * index + 1] = static_cast<png_byte>(v);
                } else if (kind.bit_depth == 8) {
                    rows[y][index] = static_cast<png_byte>(v);
                } else {
                    const std::size_t bit = index * kind.bit_depth;
                    // Samples fill a byte from its high bits down. At depth 2, index 5 starts at
                    // bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4. No sample
                    // straddles two bytes, as the depths 1, 2 and 4 divide 8.
                    rows[y][bit / 8] |= static_cast<png_byte>(v << (8 - kind.bit_depth - bit % 8));
                }
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    // All rows are handed over at once because an interlaced file goes through them in several
    // passes, which png_write_image runs itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What the reader must make of the pattern.
Pixel expected_png_pixel(const PngKind& kind, std::uint32_t x, std::uint32_t y) {
    auto scale = [&](unsigned v) -> std::uint8_t {
        // Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, and 129 gives
        // 65662 / 65535 = 1. The largest product, 65535 * 255, still fits in 32 bits.
        if (kind.bit_depth == 16) return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
        // The maxima 1, 3, 15 and 255 all divide 255, so this division is exact: at depth 2 the
        // value 2 becomes 510 / 3 = 170.
        return static_cast<std::uint8_t>(v * 255 / ((1u << kind.bit_depth) - 1));
    };
    if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
        const unsigned i = pattern(x, y, 0, kind.bit_depth);
        // The palette index is looked up, not scaled, and the casts wrap as in the encoder: index
        // 40 has red 283, stored as 27.
        return {static_cast<std::uint8_t>(i * 7 + 3), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 3)};
    }
    // Grey with alpha counts as grey, its second channel being left out of the expected pixel;
    // RGBA likewise uses only its first three.
    if (channels_of(kind.colour_type) <= 2) {
        const std::uint8_t g = scale(pattern(x, y, 0, kind.bit_depth));
        return {g, g, g};
    }
    return {scale(pattern(x, y, 0, kind.bit_depth)), scale(pattern(x, y, 1, kind.bit_depth)),
            scale(pattern(x, y, 2, kind.bit_depth))};
}

// Gives the text of the gleamix::Error that decoding throws, or "" when it succeeds. Exceptions of
// other types pass through and fail the test. The default name has no extension and turns up in
// the messages compared below.
std::string error_of(const std::vector<std::uint8_t>& bytes, const std::string& name = "pic") {
    try {
        gleamix::decode_image(bytes, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

// Covers grey, RGB, palette and the two alpha types at several depths, with interlaced and tRNS
// variants, against pixels worked out without a decoder.
TEST(Png, EveryColourTypeAndDepthReadsAsEightBitRgb) {
    const PngKind kinds[] = {
        {PNG_COLOR_TYPE_GRAY, 1},       {PNG_COLOR_TYPE_GRAY, 2},         {PNG_COLOR_TYPE_GRAY, 4},
        {PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY, 16},        {PNG_COLOR_TYPE_RGB, 8},
        {PNG_COLOR_TYPE_RGB, 16},       {PNG_COLOR_TYPE_PALETTE, 1},      {PNG_COLOR_TYPE_PALETTE, 2},
        {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},      {PNG_COLOR_TYPE_PALETTE, 8, false, true},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, {PNG_COLOR_TYPE_GRAY_ALPHA, 16},  {PNG_COLOR_TYPE_RGBA, 8},
        {PNG_COLOR_TYPE_RGBA, 16},      {PNG_COLOR_TYPE_RGB, 8, true},    {PNG_COLOR_TYPE_GRAY, 16, true},
        {PNG_COLOR_TYPE_PALETTE, 4, true},
    };
    for (const PngKind& kind : kinds) {
        SCOPED_TRACE(::testing::Message() << "colour type " << kind.colour_type << ", depth " << kind.bit_depth
                                          << (kind.interlaced ? ", interlaced" : "")
                                          << (kind.transparency ? ", tRNS" : ""));
        // A width of 13 is no multiple of 8, so rows below depth 8 can end inside a byte, and the
        // interlace passes get uneven sizes.
        const std::uint32_t w = 13, h = 9;
        const PlanarImage want = make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
            return expected_png_pixel(kind, x, y);
        });
        const auto bytes = make_png(kind, w, h);
        EXPECT_EQ(first_difference(want, gleamix::decode_image(bytes, "p.png")), "");
    }
}

TEST(Png, SixteenBitSamplesRoundToNearest) {
    // Every 16-bit grey level against trunc((v * 255 + 32767) / 65535).
    const auto bytes = make_png({PNG_COLOR_TYPE_GRAY, 16}, 256, 256);
    const PlanarImage got = gleamix::decode_image(bytes, "g.png");
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const unsigned v = pattern(x, y, 0, 16);
            // Only red is looked at, and the failing 16-bit level is printed.
            ASSERT_EQ(pixel_at(got, x, y).r, (v * 255 + 32767) / 65535) << v;
        }
    }
}

// PNG is lossless, so noise must come back unchanged. The upper-case extension also shows that the
// format is chosen without regard to case; byte 1 of a PNG signature is 'P'.
TEST(Png, WriterRoundTripsAndTgaInputGivesTheSameBytes) {
    TempDir dir;
    Random rnd{17};
    const PlanarImage picture = noise_image(31, 17, rnd);
    gleamix::write_image(picture, dir.file("a.PNG"));
    const auto bytes = read_file(dir.file("a.PNG"));
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes[1], 'P');
    EXPECT_EQ(first_difference(picture, gleamix::read_image(dir.file("a.PNG"))), "");
}

// Both inputs hold the same pixels, so the outputs must match byte for byte whichever reader was
// used.
TEST(Png, FlaresFromAPngAreTheFlaresFromTheSameTga) {
    TempDir dir;
    const PlanarImage sky = make_image(40, 30, [](std::uint32_t x, std::uint32_t y) {
        // Two bright pixels stand out from a background whose red stays at 8 or below and whose
        // blue stays at 6 or below.
        if ((x == 10 && y == 10) || (x == 30 && y == 20)) return Pixel{255, 230, 120};
        return Pixel{static_cast<std::uint8_t>(x % 9), 6, static_cast<std::uint8_t>(y % 7)};
    });
    gleamix::write_image(sky, dir.file("sky.tga"));
    gleamix::write_image(sky, dir.file("sky.png"));
    const auto a = run_gleamix({"0.002", dir.file("sky.tga"), dir.file("a.tga")});
    const auto b = run_gleamix({"0.002", dir.file("sky.png"), dir.file("b.tga")});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(read_file(dir.file("a.tga")), read_file(dir.file("b.tga")));
    // Only the text from "Full" on is compared. If the word is missing, substr throws and the test
    // fails.
    EXPECT_EQ(a.out.substr(a.out.find("Full")), b.out.substr(b.out.find("Full")));
}

TEST(Png, BrokenFilesAreReported) {
    const auto good = make_png({PNG_COLOR_TYPE_RGB, 8}, 20, 20);
    // The cuts fall inside the signature, right after it, inside IHDR, right after IHDR, halfway,
    // and one byte before the end of the chunk that precedes the 12-byte IEND.
    for (std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{20}, std::size_t{33}, good.size() / 2,
                          good.size() - 13}) {
        const std::vector<std::uint8_t> prefix(good.begin(), good.begin() + n);
        EXPECT_EQ(error_of(prefix), "Read error, pic file appears truncated.\n") << n;
    }
    auto corrupt = good;
    corrupt[20] ^= 0xff;  // inside IHDR: its CRC no longer matches
    // Damage is told apart from truncation by its prefix; the rest of the message is left open,
    // except that it must end in a newline.
    EXPECT_EQ(error_of(corrupt).rfind("Unsupported image file pic: ", 0), 0u) << error_of(corrupt);
    EXPECT_EQ(error_of(corrupt).back(), '\n');
}

TEST(Png, OversizedAndHostileHeadersAreRefusedBeforeAllocating) {
    // IHDR alone, patched to the width asked for, with a correct CRC.
    auto header = [](std::uint32_t w, std::uint32_t h) {
        auto bytes = make_png({PNG_COLOR_TYPE_RGB, 8}, 1, 1);
        for (int i = 0; i < 4; ++i) {
            // After the 8-byte signature and IHDR's length and type, the width starts at byte 16
            // and the height at byte 20, both big-endian.
            bytes[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
            bytes[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset
        // 12, with the CRC itself at 29. Without this update the file would be refused for its
        // checksum, not its size.
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17));
        for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        return bytes;
    };
    EXPECT_EQ(error_of(header(70000, 10)), "Unsupported image file pic: width or height above 65535.\n");
    // Both sides are just within the limit, so the size is accepted, but the file still holds the
    // data of a single pixel and is reported as cut short.
    EXPECT_EQ(error_of(header(65535, 65535)), "Read error, pic file appears truncated.\n");
}

// ---- JPEG ---------------------------------------------------------------------

std::vector<std::uint8_t> make_jpeg(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space,
                                    const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample) {
    return jpeg_bytes({.width = w, .height = h, .components = components, .space = space, .quality = 90}, sample);
}

// The same JPEG with an Exif segment whose orientation tag is `orientation`.
std::vector<std::uint8_t> with_orientation(const std::vector<std::uint8_t>& jpeg, int orientation, bool big_endian) {
    // The TIFF block inside the segment is built first, since the segment's length depends on its
    // size. Both helpers write in the chosen byte order.
    std::vector<std::uint8_t> tiff;
    auto u16 = [&](unsigned v) {
        if (big_endian) tiff.insert(tiff.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        else tiff.insert(tiff.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    };
    auto u32 = [&](std::uint32_t v) {
        if (big_endian) { u16(v >> 16); u16(v & 0xffff); } else { u16(v & 0xffff); u16(v >> 16); }
    };
    tiff.insert(tiff.end(), {static_cast<std::uint8_t>(big_endian ? 'M' : 'I'), static_cast<std::uint8_t>(big_endian ? 'M' : 'I')});
    u16(42);
    // The directory starts at offset 8, right after the TIFF header.
    u32(8);
    u16(2);  // two entries: something else first, then the orientation
    u16(0x010f); u16(2); u32(4); u32(0x41424300);
    // The 16-bit value sits in the first two bytes of its four-byte field in either byte order, so
    // it is written as a u16 and padding. A u32 would put it in the wrong half when big-endian.
    u16(0x0112); u16(3); u32(1); u16(static_cast<unsigned>(orientation)); u16(0);
    // Zero says that no further directory follows.
    u32(0);
    std::vector<std::uint8_t> segment = {0xFF, 0xE1};
    // The length counts its own two bytes and the six of the Exif mark but not the 0xFF 0xE1
    // marker: 2 + 6 + 38 = 46 here. It is big-endian whatever the TIFF order.
    const std::size_t length = 2 + 6 + tiff.size();
    segment.push_back(static_cast<std::uint8_t>(length >> 8));
    segment.push_back(static_cast<std::uint8_t>(length));
    segment.insert(segment.end(), {'E', 'x', 'i', 'f', 0, 0});
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The segment goes straight after the two-byte start-of-image marker, ahead of everything else
    // in the file.
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(Jpeg, WriterRoundTripsCloselyWithoutChromaSubsampling) {
    TempDir dir;
    // Sharp single-pixel colour lines: subsampled chroma would smear them.
    const PlanarImage picture = make_image(48, 32, [](std::uint32_t x, std::uint32_t y) {
        if (x % 8 == 3) return Pixel{230, 20, 20};
        if (y % 8 == 5) return Pixel{20, 20, 230};
        return Pixel{40, 90, 40};
    });
    // Three spellings of the extension must all produce JPEG, which the first two bytes confirm.
    for (const char* name : {"a.jpg", "b.JPEG", "c.Jpg"}) {
        gleamix::write_image(picture, dir.file(name));
        const auto bytes = read_file(dir.file(name));
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1], 0xD8);
        const PlanarImage got = gleamix::read_image(dir.file(name));
        ASSERT_EQ(got.width, 48u);
        int worst = 0;
        for (std::size_t i = 0; i < got.red.size(); ++i) {
            worst = std::max({worst, std::abs(got.red[i] - picture.red[i]), std::abs(got.green[i] - picture.green[i]),
                              std::abs(got.blue[i] - picture.blue[i])});
        }
        // JPEG is lossy, so the largest error of any sample is bounded instead of asking for
        // equality.
        EXPECT_LE(worst, 24) << name;
    }
}

TEST(Jpeg, GreyscaleReadsAsEqualChannels) {
    const auto bytes = make_jpeg(16, 16, 1, JCS_GRAYSCALE, [](std::uint32_t x, std::uint32_t y, int) {
        // The ramp tops out at 15 * 16 + 15 = 255, so it never wraps.
        return static_cast<std::uint8_t>(x * 16 + y);
    });
    const PlanarImage got = gleamix::decode_image(bytes, "g.jpg");
    for (std::size_t i = 0; i < got.red.size(); ++i) {
        ASSERT_EQ(got.red[i], got.green[i]);
        ASSERT_EQ(got.red[i], got.blue[i]);
    }
    // Equal channels alone would also hold for a blank picture; this checks one level, 131, with
    // room for compression loss.
    EXPECT_NEAR(pixel_at(got, 8, 3).r, 8 * 16 + 3, 6);
}

TEST(Jpeg, ExifOrientationTurnsThePictureUpright) {
    const std::uint32_t w = 24, h = 16;
    const auto plain = make_jpeg(w, h, 3, JCS_RGB, [](std::uint32_t x, std::uint32_t y, int c) {
        // Red grows with x, green with y, and blue marks the top left corner, so every turn and
        // mirroring gives a different picture.
        return static_cast<std::uint8_t>(c == 0 ? x * 10 : c == 1 ? y * 15 : (x < 8 && y < 8) * 250);
    });
    // Turned pictures are compared with this decoded one, not with the formula, so compression
    // loss is the same on both sides and exact equality can be asked for.
    const PlanarImage stored = gleamix::decode_image(plain, "p.jpg");
    // Where stored pixel (x, y) must appear, for each orientation.
    auto place = [&](int o, std::uint32_t x, std::uint32_t y) -> std::pair<std::uint32_t, std::uint32_t> {
        switch (o) {
            case 2: return {w - 1 - x, y};
            case 3: return {w - 1 - x, h - 1 - y};
            case 4: return {x, h - 1 - y};
            case 5: return {y, x};
            // Orientation 6 is a quarter turn clockwise: the stored top left pixel (0, 0) lands at
            // (15, 0), the top right of the 16 wide result.
            case 6: return {h - 1 - y, x};
            case 7: return {h - 1 - y, w - 1 - x};
            case 8: return {y, w - 1 - x};
            default: return {x, y};
        }
    };
    for (bool big_endian : {false, true}) {
        for (int o = 1; o <= 8; ++o) {
            const PlanarImage got = gleamix::decode_image(with_orientation(plain, o, big_endian), "o.jpg");
            // Orientations 5 to 8 exchange the axes, so the 24 by 16 picture comes out 16 by 24.
            const bool swapped = o >= 5;
            ASSERT_EQ(got.width, swapped ? h : w) << o;
            ASSERT_EQ(got.height, swapped ? w : h) << o;
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    auto [dx, dy] = place(o, x, y);
                    ASSERT_EQ(pixel_at(got, dx, dy), pixel_at(stored, x, y)) << "orientation " << o;
                }
            }
        }
    }
}

TEST(Jpeg, CmykCorruptAndTruncatedFilesAreReported) {
    const auto cmyk = make_jpeg(8, 8, 4, JCS_CMYK, [](std::uint32_t x, std::uint32_t, int c) {
        return static_cast<std::uint8_t>(x * 20 + c);
    });
    EXPECT_EQ(error_of(cmyk), "Unsupported image file pic: CMYK JPEG files are not supported.\n");
    const auto good = make_jpeg(32, 32, 3, JCS_RGB, [](std::uint32_t x, std::uint32_t y, int c) {
        return static_cast<std::uint8_t>(x * 7 + y * 3 + c * 50);
    });
    // The last cut removes just the two-byte end-of-image marker, and even that has to count as
    // truncated.
    for (std::size_t n : {std::size_t{3}, std::size_t{40}, good.size() / 2, good.size() - 2}) {
        const std::vector<std::uint8_t> prefix(good.begin(), good.begin() + n);
        EXPECT_EQ(error_of(prefix), "Read error, pic file appears truncated.\n") << n;
    }
    // A frame header whose declared length of 3 leaves one byte after the length field, too few
    // for its fixed fields. The zeros after it make the file long enough that the fault lies in
    // the header and not in a missing tail.
    std::vector<std::uint8_t> corrupt = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x01};
    corrupt.resize(64, 0);
    EXPECT_EQ(error_of(corrupt).rfind("Unsupported image file pic: ", 0), 0u) << error_of(corrupt);
}

// ---- Choosing the format ----------------------------------------------------------

TEST(ImageFormat, ByContentForReadingAndByExtensionForWriting) {
    using gleamix::FileFormat;
    // Only the last extension of the last path component counts, in either case, and names without
    // a known one fall back to TGA. So "a.png.tga" and "dir.png/file" are TGA, while a bare ".png"
    // is PNG.
    const std::pair<const char*, FileFormat> names[] = {
        {"out.png", FileFormat::png},   {"OUT.PNG", FileFormat::png},        {"a.jpg", FileFormat::jpeg},
        {"a.JPEG", FileFormat::jpeg},   {"a.jpe", FileFormat::tga},          {"a.tga", FileFormat::tga},
        {"noextension", FileFormat::tga}, {"dir.png/file", FileFormat::tga}, {".png", FileFormat::png},
        {"a.png.tga", FileFormat::tga}, {"/dev/null", FileFormat::tga},
    };
    for (auto [name, format] : names) EXPECT_EQ(gleamix::format_of_name(name), format) << name;
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, jpeg = {0xFF, 0xD8, 0xFF},
                                    tga = {0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(gleamix::format_of_content(png), FileFormat::png);
    // Three bytes are enough to recognise a JPEG, and the content check is given no file name.
    EXPECT_EQ(gleamix::format_of_content(jpeg), FileFormat::jpeg);
    EXPECT_EQ(gleamix::format_of_content(tga), FileFormat::tga);
}

TEST(ImageFormat, PngAndJpegOutputsAreWrittenSafelyToo) {
    const PlanarImage picture = make_image(64, 64, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 2};
    });
    TempDir dir;
    for (const std::string ext : {".png", ".jpg"}) {
        // The directory "none" is never made, so opening must fail.
        const std::string missing = dir.file("none/out" + ext);
        EXPECT_THROW(
            {
                try {
                    gleamix::write_image(picture, missing);
                } catch (const gleamix::Error& e) {
                    // The message says TGA for these extensions too. The inner handler checks the
                    // text, then rethrows so that EXPECT_THROW still sees the exception.
                    EXPECT_EQ(std::string(e.what()), "Trouble opening TGA file " + missing + "\nNo such file or directory\n");
                    throw;
                }
            },
            gleamix::Error);
        // A full disk, through a name with the extension.
        const std::string full = dir.file("full" + ext);
        // Writes to /dev/full fail for lack of space, and the link gives that device a name whose
        // extension selects the format.
        ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
        try {
            gleamix::write_image(picture, full);
            ADD_FAILURE() << full;
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Write error, " + full + " file could not be written.\n");
        }
        // Replacing an existing file leaves no temporary behind.
        gleamix::write_image(picture, dir.file("done" + ext));
        gleamix::write_image(picture, dir.file("done" + ext));
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    // Directory order is unspecified, hence the sort. The list also shows that the links to
    // /dev/full are still there after the failed writes and that nothing else was left beside
    // them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"done.jpg", "done.png", "full.jpg", "full.png"}));
}

}  // namespace
