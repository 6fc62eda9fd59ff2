// Readers that read on several threads: the same picture, warnings and
// failures for every thread count.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "deep_pictures.h"
#include "gleamix/gleamix.h"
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
    all.push_back({"PFM", FileFormat::pfm, deep_noise(457, 1300, Depth::f32, false, rnd)});
    all.push_back({"PFM grey", FileFormat::pfm, deep_noise(300, 1000, Depth::f32, true, rnd)});
    all.push_back({"PFM one row", FileFormat::pfm, deep_noise(9000, 1, Depth::f32, false, rnd)});
    all.push_back({"JPEG", FileFormat::jpeg, noise_image(333, 1100, rnd)});
    all.push_back({"JPEG one row", FileFormat::jpeg, noise_image(3000, 1, rnd)});
    return all;
}

TEST(ThreadedRead, EveryThreadCountReadsThePictureAsOneThreadDoes) {
    TempDir dir;
    for (const Case& c : cases()) {
        const std::string path = dir.file("p");
        write_file(path, gleamix::encode_image(c.picture, c.format, {}, 4));
        const PlanarImage alone = gleamix::read_image(path, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        if (c.format != FileFormat::jpeg) {
            EXPECT_EQ(first_difference(c.picture, alone), "") << c.what;
        }
        for (const unsigned threads : {2u, 3u, 8u, 64u}) {
            const PlanarImage got = gleamix::read_image(path, threads, gleamix::ReadFor::picture, nullptr, Depth::f32);
            EXPECT_EQ(first_difference(alone, got), "") << c.what << " on " << threads << " threads";
            EXPECT_EQ(got.depth, alone.depth) << c.what;
            EXPECT_EQ(got.float_scale, alone.float_scale) << c.what;
            EXPECT_EQ(got.non_finite, alone.non_finite) << c.what;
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

// Reads `bytes` through a pipe, whose size is not known beforehand (a
// file's is, and one too short for its picture is refused at once): the
// message of the failure, under the name `as`, or "" and the picture.
std::string read_through_pipe(const Bytes& bytes, unsigned threads, const std::string& as,
                              PlanarImage* picture = nullptr) {
    // A reader that stops early leaves the writer a pipe with no reader.
    const auto old_action = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    std::string got;
    try {
        PlanarImage read = gleamix::read_image(path, threads, gleamix::ReadFor::picture, nullptr, Depth::f32);
        if (picture) *picture = std::move(read);
    } catch (const gleamix::Error& e) {
        got = e.what();
    }
    ::close(fds[0]);
    writer.join();
    std::signal(SIGPIPE, old_action);
    const std::size_t at = got.find(path);
    if (at != std::string::npos) got.replace(at, path.size(), as);
    return got;
}

// A PNM file's rows are read a batch at a time: a sample above maxval still
// comes before a cut-off end, wherever the two lie, on every thread count.
TEST(ThreadedRead, APnmFileFailsAtItsFirstFaultOnEveryThreadCount) {
    const std::uint32_t width = 700, height = 900;  // a row of 2100 bytes: several batches
    auto file = [&](std::uint32_t above_row, std::uint32_t cut_row) {
        const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n200\n";
        Bytes bytes(head.begin(), head.end());
        const std::size_t row = 3 * width;
        for (std::uint32_t y = 0; y < std::min(cut_row, height); ++y) {
            for (std::size_t i = 0; i < row; ++i) bytes.push_back(static_cast<std::uint8_t>((y + i) % 200));
            if (y == above_row) bytes[bytes.size() - 7] = 201;
        }
        if (cut_row < height) bytes.resize(bytes.size() + row / 2, 0);
        return bytes;
    };
    const std::string above = "Unsupported image file p.ppm: PNM sample above its maxval.\n";
    const std::string truncated = "Read error, p.ppm file appears truncated.\n";
    const struct {
        std::uint32_t above_row, cut_row;
        std::string message;
    } cases[] = {
        {3, 10, above}, {600, 601, above}, {700, 650, truncated}, {height, 480, truncated}, {height, height, ""},
        {height - 1, height, above},
    };
    for (const auto& c : cases) {
        const Bytes bytes = file(c.above_row, c.cut_row);
        for (const unsigned threads : {1u, 4u, 15u}) {
            EXPECT_EQ(read_through_pipe(bytes, threads, "p.ppm"), c.message)
                << "above in row " << c.above_row << ", cut in row " << c.cut_row << ", " << threads << " threads";
        }
    }
}

// A PFM file read for 8 or 16 bits is lowered as it is read: the levels and
// the count of samples that are not finite are those of the floats read and
// lowered after, on every thread count.
TEST(ThreadedRead, APfmFileReadForLevelsIsTheFloatsLowered) {
    TempDir dir;
    Random rnd{21};
    for (const bool grey : {false, true}) {
        const PlanarImage floats = deep_noise(500, 900, Depth::f32, grey, rnd);
        const Bytes bytes = gleamix::encode_image(floats, FileFormat::pfm);
        const std::string path = dir.file("p.pfm");
        write_file(path, bytes);
        const PlanarImage read = gleamix::read_image(path, 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
        for (const Depth depth : {Depth::u8, Depth::u16}) {
            const PlanarImage want = gleamix::convert_depth(read, depth, 1);
            for (const unsigned threads : {1u, 3u, 8u}) {
                const std::string what = std::string(grey ? "grey" : "colour") + " at " +
                                         std::to_string(gleamix::sample_bytes(depth)) + " bytes on " +
                                         std::to_string(threads) + " threads";
                const PlanarImage got = gleamix::read_image(path, threads, gleamix::ReadFor::picture, nullptr, depth);
                EXPECT_EQ(deep_difference(want, got), "") << what;
                EXPECT_EQ(got.non_finite, want.non_finite) << what;
                EXPECT_GT(got.non_finite, 0u) << what;
                EXPECT_EQ(got.float_scale, want.float_scale) << what;
            }
        }
    }
}

// A PFM file through a pipe, whose rows are read a batch at a time, gives the
// file's picture, or the truncation wherever it is cut.
TEST(ThreadedRead, APfmFileThroughAPipeIsReadOrFoundCutOnEveryThreadCount) {
    Random rnd{8};
    const PlanarImage picture = deep_noise(600, 700, Depth::f32, false, rnd);  // 7200-byte rows: several batches
    const Bytes whole = gleamix::encode_image(picture, FileFormat::pfm);
    const std::string truncated = "Read error, p.pfm file appears truncated.\n";
    const std::size_t row = 600 * 12, header = whole.size() - 700 * row;
    for (const unsigned threads : {1u, 4u, 15u}) {
        PlanarImage got;
        EXPECT_EQ(read_through_pipe(whole, threads, "p.pfm", &got), "") << threads << " threads";
        EXPECT_EQ(first_difference(picture, got), "") << threads << " threads";
        for (const std::size_t cut : {header + 5, header + 300 * row + 11, whole.size() - 1}) {
            EXPECT_EQ(read_through_pipe(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), threads,
                                        "p.pfm"),
                      truncated)
                << "cut at " << cut << ", " << threads << " threads";
        }
    }
}


// `picture` as RGB tiles of 48 x 32 (the last column and row cut by the
// picture's edge), deflated, its samples at its depth.
Bytes tiled_tiff(const PlanarImage& picture, const std::string& path) {
    const unsigned bytes = gleamix::sample_bytes(picture.depth);
    const std::uint32_t tw = 48, th = 32;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8 * bytes);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, picture.depth == Depth::f32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, th);
    std::vector<std::uint8_t> tile(std::size_t{tw} * th * 3 * bytes);
    const gleamix::Plane* planes[3] = {&picture.red, &picture.green, &picture.blue};
    for (std::uint32_t y0 = 0; y0 < picture.height; y0 += th) {
        for (std::uint32_t x0 = 0; x0 < picture.width; x0 += tw) {
            std::fill(tile.begin(), tile.end(), 0);
            for (std::uint32_t y = y0; y < std::min(y0 + th, picture.height); ++y) {
                for (std::uint32_t x = x0; x < std::min(x0 + tw, picture.width); ++x) {
                    for (int c = 0; c < 3; ++c) {
                        const std::size_t from = (std::size_t{y} * picture.width + x) * bytes;
                        const std::size_t to = ((std::size_t{y - y0} * tw + (x - x0)) * 3 + c) * bytes;
                        std::copy_n(planes[c]->data() + from, bytes, tile.data() + to);
                    }
                }
            }
            TIFFWriteTile(t, tile.data(), x0, y0, 0, 0);
        }
    }
    TIFFClose(t);
    return read_file(path);
}

// What a read of the file at `path` came to: the failure's message (under
// the name `as`), or "" and the picture.
std::string read_from_file(const std::string& path, unsigned threads, const std::string& as, PlanarImage& picture) {
    try {
        picture = gleamix::read_image(path, threads, gleamix::ReadFor::picture, nullptr, Depth::f32);
        return "";
    } catch (const gleamix::Error& e) {
        std::string got = e.what();
        const std::size_t at = got.find(path);
        if (at != std::string::npos) got.replace(at, path.size(), as);
        return got;
    }
}

// A TIFF file is read where libtiff asks, a pipe's bytes whole: the two
// give the same planes, warnings and first failure, for every layout and
// depth, cut short or with a chunk of its data broken.
TEST(ThreadedRead, ATiffFileReadAtItsOffsetsIsReadAsThroughAPipe) {
    TempDir dir;
    Random rnd{31};
    const PlanarImage pictures[] = {noise_image(301, 260, rnd), deep_noise(257, 230, Depth::u16, false, rnd),
                                    deep_noise(190, 250, Depth::f32, false, rnd)};
    struct Damage {
        const char* what;
        double at;      // where in the file, as a share of its size
        bool cut;       // the file ends there, or 64 bytes from there are broken
    };
    const Damage damages[] = {{"whole", 1, false},       {"cut in its data", 0.6, true},
                              {"cut by a byte", -1, true}, {"broken early", 0.2, false},
                              {"broken late", 0.7, false}};
    for (const PlanarImage& picture : pictures) {
        for (const bool tiled : {false, true}) {
            const std::string path = dir.file("t.tif");
            const Bytes file = tiled ? tiled_tiff(picture, path) : gleamix::encode_image(picture, FileFormat::tiff);
            ASSERT_GT(file.size(), 4096u);
            for (const Damage& d : damages) {
                Bytes bytes = file;
                const auto at = d.at < 0 ? file.size() - 1 : static_cast<std::size_t>(d.at * file.size());
                if (d.cut) {
                    bytes.resize(at);
                } else {
                    for (std::size_t i = at; i < std::min(at + 64, bytes.size()); ++i) bytes[i] ^= 0x5A;
                }
                write_file(path, bytes);
                for (const unsigned threads : {1u, 4u}) {
                    const std::string what = std::to_string(gleamix::sample_bytes(picture.depth)) + "-byte " +
                                             (tiled ? "tiled, " : "stripped, ") + d.what + ", " +
                                             std::to_string(threads) + " threads";
                    PlanarImage from_file, from_pipe;
                    const std::string file_failure = read_from_file(path, threads, "t.tif", from_file);
                    const std::string pipe_failure = read_through_pipe(bytes, threads, "t.tif", &from_pipe);
                    EXPECT_EQ(file_failure, pipe_failure) << what;
                    if (d.at == 1) EXPECT_EQ(file_failure, "") << what;
                    if (d.cut) EXPECT_NE(file_failure, "") << what;
                    if (!file_failure.empty() || !pipe_failure.empty()) continue;
                    EXPECT_EQ(first_difference(from_pipe, from_file), "") << what;
                    EXPECT_EQ(from_file.depth, picture.depth) << what;
                    EXPECT_EQ(from_file.warnings, from_pipe.warnings) << what;
                    if (d.at == 1) EXPECT_EQ(first_difference(picture, from_file), "") << what;
                }
            }
        }
    }
}

}  // namespace
