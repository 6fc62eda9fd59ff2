#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "external_tools.h"
#include "image/decoders.h"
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
    const PlanarImage base = noise(w, 5, 9);
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) { return pixel_at(base, x, y % 5); });
}

PlanarImage gradient(std::uint32_t w, std::uint32_t h) {
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u)),
                     static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u)), static_cast<std::uint8_t>((x + y) / 4)};
    });
}

// A night sky of a camera: a faint glow, grain, and stars; the top half
// smooth, so that a file holds both noisy and smooth blocks.
PlanarImage sky(std::uint32_t w, std::uint32_t h) {
    Random r{3};
    PlanarImage image = make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
        const double glow = 40 * std::exp(-std::pow((x - 0.4 * w) / (0.5 * w), 2) - std::pow((y - 0.6 * h) / (0.4 * h), 2));
        const int grain = y < h / 2 ? 0 : static_cast<int>(r.below(12));
        const auto level = [&](double k) { return static_cast<std::uint8_t>(std::min(255.0, 6 + k * glow + grain)); };
        return Pixel{level(1.0), level(0.8), level(1.2)};
    });
    for (int s = 0; s < 300; ++s) {
        const std::uint32_t cx = r.below(w), cy = r.below(h), v = 80 + r.below(176);
        for (std::uint32_t y = cy > 2 ? cy - 2 : 0; y < std::min(h, cy + 3); ++y) {
            for (std::uint32_t x = cx > 2 ? cx - 2 : 0; x < std::min(w, cx + 3); ++x) {
                const std::size_t i = std::size_t{y} * w + x;
                image.red[i] = image.green[i] = image.blue[i] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return image;
}

struct Picture {
    const char* what;
    PlanarImage image;
};

std::vector<Picture> pictures() {
    return {
        {"one pixel", noise(1, 1, 1)},
        {"one column", gradient(1, 3000)},
        {"one row at the widest", noise(65535, 1, 2)},
        {"wide rows, two to a block", noise(65535, 5, 3)},
        {"noise over many blocks", noise(700, 400, 4)},
        {"repeating rows over many blocks", repeating_rows(900, 700)},
        {"gradient over many blocks", gradient(1000, 1200)},
        {"smooth and noisy blocks", sky(1200, 800)},
    };
}

TEST(PngWriter, EveryThreadCountWritesTheSameBytesWhichReadBackExactly) {
    for (const Picture& p : pictures()) {
        const Bytes one = gleamix::encode_image(p.image, FileFormat::png, {}, 1);
        for (unsigned threads : {0u, 2u, 3u, 8u, 15u, 64u}) {
            EXPECT_EQ(gleamix::encode_image(p.image, FileFormat::png, {}, threads), one)
                << p.what << ", " << threads << " threads";
        }
        EXPECT_EQ(first_difference(p.image, gleamix::decode_image(one, "p.png")), "") << p.what;
    }
}

TEST(PngWriter, ThreadsThatCannotStartChangeNoByte) {
    const PlanarImage picture = sky(1200, 800);
    const Bytes alone = gleamix::encode_image(picture, FileFormat::png, {}, 1);
    for (unsigned left : {0u, 1u, 3u}) {
        gleamix::detail::threads_left_to_start = left;
        const Bytes got = gleamix::encode_image(picture, FileFormat::png, {}, 8);
        gleamix::detail::threads_left_to_start = UINT_MAX;
        EXPECT_EQ(got, alone) << left << " threads could start";
    }
}

// Pillow's own inflate and pngcheck's view of the chunks, on the same files.
TEST(PngWriter, PillowReadsThePixelsAndPngcheckPassesTheFile) {
    TempDir dir;
    std::string names;
    for (const Picture& p : pictures()) {
        const std::string stem = dir.file(std::to_string(names.size()));
        gleamix::write_image(p.image, stem + ".png", 4);
        gleamix::write_image(p.image, stem + ".tga");
        const ToolResult check = run_tool("pngcheck -q '" + stem + ".png'");
        EXPECT_EQ(check.status, 0) << p.what << ": " << check.output;
        names += " '" + stem + "'";
    }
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
extern "C" void libpng_writer_no_flush(png_structp) {}

// What libpng writes with its defaults: the size users know.
Bytes libpng_default(const PlanarImage& image) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, libpng_writer_append, libpng_writer_no_flush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    Bytes row(std::size_t{image.width} * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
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
        {{"sky", sky(1200, 800)}, 0},
        {{"gradient", gradient(1000, 1200)}, 0},
        {{"noise", noise(700, 400, 4)}, 0},
        {{"repeating rows", repeating_rows(900, 700)}, 2},
    };
    for (const auto& c : cases) {
        const double ours = static_cast<double>(gleamix::encode_image(c.picture.image, FileFormat::png, {}, 4).size());
        const double theirs = static_cast<double>(libpng_default(c.picture.image).size());
        const double starts = c.blocks > 1 ? static_cast<double>(c.blocks - 1) * 32768 : 0;
        EXPECT_LE(ours, 1.05 * theirs + starts) << c.picture.what;
    }
}

}  // namespace
