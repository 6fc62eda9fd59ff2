// Readers that read on several threads: the same picture, warnings and
// failures for every thread count.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deep_pictures.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::FileFormat;
using Bytes = std::vector<std::uint8_t>;

struct Case {
    std::string what;
    FileFormat format;
    PlanarImage picture;
};

std::vector<Case> cases() {
    Random rnd{11};
    std::vector<Case> all;
    // Tall enough for many strips, PNG batches and bands; wide rows and a
    // single row too.
    for (const FileFormat format : {FileFormat::png, FileFormat::tiff, FileFormat::pnm}) {
        const char* name = format == FileFormat::png ? "PNG" : format == FileFormat::tiff ? "TIFF" : "PNM";
        all.push_back({std::string(name) + " 8-bit", format, noise_image(301, 1200, rnd)});
        all.push_back({std::string(name) + " 16-bit", format, deep_noise(257, 700, Depth::u16, false, rnd)});
        all.push_back({std::string(name) + " 16-bit grey", format, deep_noise(200, 900, Depth::u16, true, rnd)});
        all.push_back({std::string(name) + " one row", format, noise_image(5000, 1, rnd)});
    }
    all.push_back({"TIFF float", FileFormat::tiff, deep_noise(123, 800, Depth::f32, false, rnd)});
    return all;
}

TEST(ThreadedRead, EveryThreadCountReadsThePictureAsOneThreadDoes) {
    TempDir dir;
    for (const Case& c : cases()) {
        const std::string path = dir.file("p");
        write_file(path, gleamix::encode_image(c.picture, c.format, {}, 4));
        const PlanarImage alone = gleamix::read_image(path, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        EXPECT_EQ(first_difference(c.picture, alone), "") << c.what;
        for (const unsigned threads : {2u, 3u, 8u, 64u}) {
            const PlanarImage got = gleamix::read_image(path, threads, gleamix::ReadFor::picture, nullptr, Depth::f32);
            EXPECT_EQ(first_difference(alone, got), "") << c.what << " on " << threads << " threads";
            EXPECT_EQ(got.depth, alone.depth) << c.what;
        }
    }
}

// The offsets of a TIFF file's strips and its rows a strip, as libtiff reads them.
std::vector<std::uint64_t> strip_offsets(const std::string& path, std::uint32_t& rows_per_strip) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    std::vector<std::uint64_t> offsets;
    std::uint64_t* at = nullptr;
    if (t && TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &at)) offsets.assign(at, at + TIFFNumberOfStrips(t));
    if (t) TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (t) TIFFClose(t);
    return offsets;
}

std::string failure_of(const std::string& path, unsigned threads) {
    try {
        (void)gleamix::read_image(path, threads);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

// Two broken strips: the message names the first one's rows, whichever
// thread met its strip first.
TEST(ThreadedRead, ATiffFailsAtItsFirstBrokenStripOnEveryThreadCount) {
    TempDir dir;
    Random rnd{5};
    const std::string path = dir.file("broken.tif");
    write_file(path, gleamix::encode_image(noise_image(400, 600, rnd), FileFormat::tiff));
    std::uint32_t rows = 0;
    const std::vector<std::uint64_t> offsets = strip_offsets(path, rows);
    ASSERT_GT(offsets.size(), 10u);
    Bytes bytes = read_file(path);
    for (const std::size_t strip : {3u, 9u}) {
        for (std::size_t i = 2; i < 40; ++i) bytes[offsets[strip] + i] = 0xFF;
    }
    write_file(path, bytes);
    const std::string alone = failure_of(path, 1);
    EXPECT_NE(alone.find("Decoding error at scanline " + std::to_string(3 * rows) + "."), std::string::npos) << alone;
    for (const unsigned threads : {2u, 8u, 15u}) {
        for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(failure_of(path, threads), alone) << threads << " threads";
    }
}

}  // namespace
