// Times the PNG writer against libpng's default row-by-row writing (what
// gleamix used before), and the JPEG writer and the PNG and JPEG readers, on
// one picture; prints seconds and sizes.  Everything in memory, best of 3.
//   png_write PICTURE THREADS...

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "image/codecs.h"
#include "image/image.h"

namespace {

using namespace gleamix;

// Runs the work three times and keeps the shortest time in seconds, so that a disturbance from
// other processes in one run does not count. The work must be repeatable: callers assign their
// result to a captured variable, which holds the last run's bytes afterwards.
double best_of_3(const std::function<void()>& work) {
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The write callback: libpng hands over each piece of its output here, and the io pointer is the
// vector that libpng_default registered with png_set_write_fn. C linkage, since libpng calls it
// through a C function pointer.
extern "C" void append(png_structp png, png_bytep data, std::size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Output in memory has nothing to flush. It is still passed explicitly, because a null flush
// function makes libpng fall back on its stdio one, which would take the vector for a FILE.
extern "C" void no_flush(png_structp) {}

// libpng with its defaults: adaptive filters, level 6, one thread.
std::vector<std::uint8_t> libpng_default(const PlanarImage& image) {
    std::vector<std::uint8_t> out;
    // Half of the raw 3 bytes a pixel, so that growing the vector takes little part in the
    // measured time.
    out.reserve(image.pixel_count() * 3 / 2);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, append, no_flush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One interleaved RGB row, refilled from the separate colour planes for every row written.
    std::vector<std::uint8_t> row(std::size_t{image.width} * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rgb_row_of(image, y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: png_write PICTURE THREADS...\n");
        return 2;
    }
    try {
        const PlanarImage image = read_image(argv[1], 4);
        std::printf("picture: %u x %u\n", image.width, image.height);
        std::vector<std::uint8_t> reference;
        const double t_libpng = best_of_3([&] { reference = libpng_default(image); });
        std::printf("libpng default, 1 thread:  %7.3f s  %10zu bytes\n", t_libpng, reference.size());
        std::vector<std::uint8_t> png, first;
        // Each thread count is timed and compared with the single libpng run above. A size of 900
        // bytes against libpng's 1000 prints as -10.00 %.
        for (int a = 2; a < argc; ++a) {
            const unsigned threads = static_cast<unsigned>(std::atoi(argv[a]));
            const double t = best_of_3([&] { png = encode_image(image, FileFormat::png, {}, threads); });
            std::printf("gleamix PNG, %2u threads:  %7.3f s  %10zu bytes (%+.2f %% against libpng; %.1f times faster)\n",
                        threads, t, png.size(), 100.0 * (double(png.size()) / reference.size() - 1), t_libpng / t);
            // The first count's bytes are the reference for the later ones: the encoding must not
            // depend on the number of threads.
            if (first.empty()) first = png;
            if (png != first) std::printf("  DIFFERENT BYTES from the first thread count\n");
        }
        std::vector<std::uint8_t> jpeg;
        const double t_jpeg = best_of_3([&] { jpeg = encode_image(image, FileFormat::jpeg); });
        std::printf("JPEG write:                %7.3f s  %10zu bytes\n", t_jpeg, jpeg.size());
        // Reads the bytes that the last thread count left in png; argc >= 3 ensures that the loop
        // ran at least once.
        const double t_read_png = best_of_3([&] { (void)decode_image(png, "png"); });
        std::printf("PNG read:                  %7.3f s\n", t_read_png);
        const double t_read_jpeg = best_of_3([&] { (void)decode_image(jpeg, "jpeg"); });
        std::printf("JPEG read:                 %7.3f s\n", t_read_jpeg);
        if (decode_image(png, "png").red != image.red) std::printf("PNG DOES NOT READ BACK EXACTLY\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
