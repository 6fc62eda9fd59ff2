// The TGA kinds of 15 and 16 bits: 1-5-5-5 true colour, grey with alpha, and
// colour maps of 1-5-5-5 entries.

#include <gtest/gtest.h>

#include <cmath>

#include "image/image.h"
#include "pillow.h"
#include "support.h"

namespace {

using namespace testing_support;

// The 8-bit level of a 5-bit one, worked out in floating point.
std::uint8_t level5(unsigned v) { return static_cast<std::uint8_t>(std::lround(v * 255.0 / 31.0)); }

struct Kind16 {
    const char* name;
    int image_type;
    int depth;          // bits per pixel
    int map_entry_bits; // 0 without a colour map
    bool pillow = true; // Pillow mistakes 15-bit map entries for another layout
};

const Kind16 kinds16[] = {
    {"16-bit true colour", 2, 16, 0},        {"15-bit true colour", 2, 15, 0},
    {"RLE 16-bit true colour", 10, 16, 0},   {"RLE 15-bit true colour", 10, 15, 0},
    {"16-bit grey with alpha", 3, 16, 0},    {"RLE 16-bit grey with alpha", 11, 16, 0},
    {"16-bit colour map", 1, 8, 16},         {"15-bit colour map", 1, 8, 15, false},
    {"RLE, 16-bit colour map", 9, 8, 16},
};

// Pixel (x, y) of the fixture as 5-bit levels (or a grey byte), every 5-bit
// value appearing in each channel; row 1 holds a run; the attribute bit is
// set on every other pixel, to be ignored.
struct Cell {
    unsigned r5, g5, b5, grey;
    bool attribute;
};
constexpr std::uint32_t width = 32, height = 3;
Cell cell(std::uint32_t x, std::uint32_t y) {
    if (y == 1 && x < 9) return {31, 0, 17, 201, true};
    return {x, (x * 7 + y) % 32, (31 - x + y * 3) % 32, (x * 8 + y * 3) & 255, (x + y) % 2 == 1};
}

std::uint16_t packed(const Cell& c) {
    return static_cast<std::uint16_t>((c.attribute ? 0x8000 : 0) | c.r5 << 10 | c.g5 << 5 | c.b5);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Runs of equal pixels as run packets, everything else as one-pixel raw packets.
std::vector<std::uint8_t> rle(const std::vector<std::vector<std::uint8_t>>& pixels) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < pixels.size();) {
        std::size_t run = 1;
        while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i]) ++run;
        out.push_back(static_cast<std::uint8_t>(run > 1 ? 0x80 | (run - 1) : 0));
        out.insert(out.end(), pixels[i].begin(), pixels[i].end());
        i += run;
    }
    return out;
}

// A top-left TGA of the fixture; mapped kinds get one map entry per pixel
// (after 3 unused entries, so that map_first is exercised).
std::vector<std::uint8_t> fixture(const Kind16& k) {
    const bool mapped = k.map_entry_bits != 0;
    const unsigned map_first = 3, map_length = width * height;
    std::vector<std::uint8_t> out = {0, static_cast<std::uint8_t>(mapped), static_cast<std::uint8_t>(k.image_type)};
    put16(out, mapped ? map_first : 0);
    put16(out, mapped ? map_length : 0);
    out.push_back(static_cast<std::uint8_t>(k.map_entry_bits));
    put16(out, 0);
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    out.push_back(static_cast<std::uint8_t>(k.depth));
    out.push_back(0x20);
    std::vector<std::vector<std::uint8_t>> pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Cell c = cell(x, y);
            const unsigned base = k.image_type > 8 ? k.image_type - 8 : k.image_type;
            if (mapped) {
                put16(out, packed(c));
                pixels.push_back({static_cast<std::uint8_t>(map_first + y * width + x)});
            } else if (base == 3) {
                pixels.push_back({static_cast<std::uint8_t>(c.grey), static_cast<std::uint8_t>(c.attribute ? 0 : 255)});
            } else {
                pixels.push_back({static_cast<std::uint8_t>(packed(c) & 0xff), static_cast<std::uint8_t>(packed(c) >> 8)});
            }
        }
    }
    if (k.image_type > 8) {
        const std::vector<std::uint8_t> packets = rle(pixels);
        out.insert(out.end(), packets.begin(), packets.end());
    } else {
        for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

PlanarImage expected(const Kind16& k) {
    const bool grey = k.image_type == 3 || k.image_type == 11;
    return make_image(width, height, [&](std::uint32_t x, std::uint32_t y) {
        const Cell c = cell(x, y);
        if (grey) return Pixel{std::uint8_t(c.grey), std::uint8_t(c.grey), std::uint8_t(c.grey)};
        return Pixel{level5(c.r5), level5(c.g5), level5(c.b5)};
    });
}

TEST(TgaKinds, SixteenBitKindsReadWithFiveBitLevelsRounded) {
    for (const Kind16& k : kinds16) {
        SCOPED_TRACE(k.name);
        const PlanarImage got = gleamix::decode_tga(fixture(k), "k.tga");
        EXPECT_EQ(first_difference(expected(k), got), "");
    }
}

TEST(TgaKinds, PillowDecodesTheSameWithinOneLevel) {
    if (!pillow_available()) GTEST_SKIP() << "Pillow or numpy missing from /usr/bin/python3";
    TempDir dir;
    int compared = 0;
    for (const Kind16& k : kinds16) {
        SCOPED_TRACE(k.name);
        const std::string path = dir.file("k.tga");
        write_file(path, fixture(k));
        const auto reference = pillow_decode(path);
        if (!k.pillow || !reference) continue;  // a kind Pillow does not read
        ++compared;
        // Pillow truncates 5-bit levels where gleamix rounds them.
        EXPECT_EQ(difference_beyond(*reference, gleamix::read_image(path), 1), "");
    }
    EXPECT_GT(compared, 0);
}

TEST(TgaKinds, ColourMapEntriesOfOtherSizesAreNamed) {
    for (int bits : {0, 8, 12, 20, 31}) {
        Kind16 k{"", 1, 8, 16};
        std::vector<std::uint8_t> b = fixture(k);
        b[7] = static_cast<std::uint8_t>(bits);
        std::string message;
        try {
            gleamix::decode_tga(b, "odd.tga");
        } catch (const gleamix::Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, gleamix::format_message(
                               "Unsupported TGA file odd.tga (image type 1, colour map entries of %d bits).\n", bits));
    }
}

TEST(TgaKinds, ShortSixteenBitFilesAreTruncated) {
    for (const Kind16& k : kinds16) {
        SCOPED_TRACE(k.name);
        std::vector<std::uint8_t> b = fixture(k);
        b.pop_back();
        std::string message;
        try {
            gleamix::decode_tga(b, "short.tga");
        } catch (const gleamix::Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Read error, short.tga file appears truncated.\n");
    }
}

}  // namespace
