/*
 * Encodes a fixed set of synthetic pictures as PNG and holds the result to three standards:
 * identical bytes at different thread counts, pixels that read back exactly, and a size close to
 * libpng's. The single-threaded encoding is the reference, so other encodings are compared with it
 * byte for byte. The same pictures then go through outside tools, so that correctness does not
 * rest on the project's own decoder. The thread limit is global state, which a test that lowers it
 * puts back.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "external_tools.h"
#include "image/codecs.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::FileFormat;
using Bytes = std::vector<std::uint8_t>;

PlanarImage noise(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
    Random r{seed};
    return make_image(w, h, [&](std::uint32_t, std::uint32_t) {
        return Pixel{static_cast<std::uint8_t>(r.below(256)), static_cast<std::uint8_t>(r.below(256)),
                     static_cast<std::uint8_t>(r.below(256))};
    });
}

// Random rows, each repeated five rows further down: deflate finds matches
// that reach back across block boundaries, so a block whose window was primed
// with the wrong bytes decodes wrongly.
PlanarImage repeating_rows(std::uint32_t w, std::uint32_t h) {
    // At 900 pixels a filtered row is 2701 bytes, its filter byte included, so the repeat lies 5 *
    // 2701 = 13505 bytes back, within deflate's 32 KiB window.
    const PlanarImage base = noise(w, 5, 9);
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) { return pixel_at(base, x, y % 5); });
}

PlanarImage gradient(std::uint32_t w, std::uint32_t h) {
    // The divisor is at least 1, so a picture one pixel wide or high does not divide by zero. Blue
    // wraps round in its byte: at x = 999, y = 1199 the quotient is 549, stored as 37.
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u)),
                     static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u)), static_cast<std::uint8_t>((x + y) / 4)};
    });
}

struct Picture {
    const char* what;
    PlanarImage image;
};

// Sizes fall on both sides of a block: one row of 65535 pixels is 196606 filtered bytes, while the
// gradient of 1000 by 1200 is 3601200 and spans several.
std::vector<Picture> pictures() {
    return {
        {"one pixel", noise(1, 1, 1)},
        {"one column", gradient(1, 3000)},
        {"one row at the widest", noise(65535, 1, 2)},
        {"wide rows, two to a block", noise(65535, 5, 3)},
        {"noise over many blocks", noise(700, 400, 4)},
        {"repeating rows over many blocks", repeating_rows(900, 700)},
        {"gradient over many blocks", gradient(1000, 1200)},
        {"smooth and noisy blocks", sky(1200, 800, 3200, 3)},
    };
}

TEST(PngWriter, EveryThreadCountWritesTheSameBytesWhichReadBackExactly) {
    for (const Picture& p : pictures()) {
        const Bytes one = gleamix::encode_image(p.image, FileFormat::png, {}, 1);
        for (unsigned threads : {0u, 2u, 3u, 8u, 15u, 64u}) {
            EXPECT_EQ(gleamix::encode_image(p.image, FileFormat::png, {}, threads), one)
                << p.what << ", " << threads << " threads";
        }
        // One decoding is enough, since the other encodings were compared with these same bytes.
        EXPECT_EQ(first_difference(p.image, gleamix::decode_image(one, "p.png")), "") << p.what;
    }
}

TEST(PngWriter, ThreadsThatCannotStartChangeNoByte) {
    const PlanarImage picture = sky(1200, 800, 3200, 3);
    const Bytes alone = gleamix::encode_image(picture, FileFormat::png, {}, 1);
    for (unsigned left : {0u, 1u, 3u}) {
        gleamix::test_hooks::threads_left_to_start = left;
        const Bytes got = gleamix::encode_image(picture, FileFormat::png, {}, 8);
        // Put back before the comparison, as the limit would otherwise hold for whatever runs next
        // in this process.
        gleamix::test_hooks::threads_left_to_start = UINT_MAX;
        EXPECT_EQ(got, alone) << left << " threads could start";
    }
}

// Pillow's own inflate and pngcheck's view of the chunks, on the same files.
TEST(PngWriter, PillowReadsThePixelsAndPngcheckPassesTheFile) {
    TempDir dir;
    std::string names;
    for (const Picture& p : pictures()) {
        // The list of names grows with each picture, so its length gives a stem not used before;
        // the first is 0.
        const std::string stem = dir.file(std::to_string(names.size()));
        gleamix::write_image(p.image, stem + ".png", 4);
        // The TGA carries the same pixels without PNG's compression, as the reference for Pillow.
        gleamix::write_image(p.image, stem + ".tga");
        const ToolResult check = run_tool("pngcheck -q '" + stem + ".png'");
        EXPECT_EQ(check.status, 0) << p.what << ": " << check.output;
        names += " '" + stem + "'";
    }
    // A failed assertion ends Python with a nonzero status and puts the stem in the output shown
    // below.
    const ToolResult r = run_python(dir, R"PY(
import sys
from PIL import Image
for stem in sys.argv[1:]:
    a, b = Image.open(stem + ".png"), Image.open(stem + ".tga")
    assert a.mode == "RGB" and a.tobytes() == b.convert("RGB").tobytes(), stem
)PY", names);
    EXPECT_EQ(r.status, 0) << r.output;
}

extern "C" void libpng_writer_append(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Given a null flush function, libpng would fall back on its own, which takes the io pointer for a
// FILE*; here it is a byte vector.
extern "C" void libpng_writer_no_flush(png_structp) {}

// What libpng writes with its defaults: the size users know.
Bytes libpng_default(const PlanarImage& image) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error inside libpng jumps back here with a nonzero value, so this must come before the
    // calls that write.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, libpng_writer_append, libpng_writer_no_flush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    Bytes row(std::size_t{image.width} * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // One buffer serves all rows, because libpng copies the row before it filters it.
        gleamix::rgb_row_of(image, y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Within 5 % of what libpng writes with its defaults.  Each block of about a
// megabyte of filtered rows starts from an empty window: a picture whose rows
// repeat at a short period pays for that, at most a window of 32 KiB a block.
TEST(PngWriter, FilesAreWithinFivePercentOfLibpngsDefaultSize) {
    const struct {
        Picture picture;
        std::size_t blocks;  // of filtered rows, a megabyte each
    } cases[] = {
        {{"sky", sky(1200, 800, 3200, 3)}, 0},
        {{"gradient", gradient(1000, 1200)}, 0},
        {{"noise", noise(700, 400, 4)}, 0},
        {{"repeating rows", repeating_rows(900, 700)}, 2},
    };
    for (const auto& c : cases) {
        const double ours = static_cast<double>(gleamix::encode_image(c.picture.image, FileFormat::png, {}, 4).size());
        const double theirs = static_cast<double>(libpng_default(c.picture.image).size());
        // The repeating rows make 700 * 2701 = 1890700 bytes, two blocks, so one start is allowed
        // 32768 bytes. The test for more than one block also keeps the unsigned 0 - 1 from
        // wrapping; pictures with 0 get the five percent alone.
        const double starts = c.blocks > 1 ? static_cast<double>(c.blocks - 1) * 32768 : 0;
        EXPECT_LE(ours, 1.05 * theirs + starts) << c.picture.what;
    }
}

}  // namespace
