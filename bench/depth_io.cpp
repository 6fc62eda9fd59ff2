// Times writing and reading a picture at each depth in each format that
// holds it, in memory, best of 3; prints seconds, sizes and the ratios to
// the 8-bit picture of the same format.  The deep pictures are deep_copy's.
//   depth_io PICTURE THREADS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "deep_copy.h"
#include "gleamix/gleamix.h"
#include "image/image.h"

namespace {

using namespace gleamix;

// Runs the work three times and returns the shortest time in seconds: other load on the machine
// can only lengthen a run, so times of 0.52, 0.48 and 0.50 give 0.48. The work must be repeatable,
// and what its last run leaves behind is what the caller sees.
double best_of_3(const std::function<void()>& work) {
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

using gleamix_bench::deep_copy;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: depth_io PICTURE THREADS\n");
        return 2;
    }
    try {
        const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
        const PlanarImage eight = read_image(argv[1], threads);
        // The 8-bit picture stays at index 0, in step with depth_names: the loops below take index
        // 0 as the baseline and 1 and 2 as the deep ones.
        const PlanarImage pictures[3] = {eight, deep_copy(eight, Depth::u16), deep_copy(eight, Depth::f32)};
        const char* depth_names[3] = {"8-bit", "16-bit", "float"};
        std::printf("%u x %u, %u threads\n", eight.width, eight.height, threads);
        const std::pair<FileFormat, const char*> formats[] = {
            {FileFormat::png, "PNG"}, {FileFormat::tiff, "TIFF"}, {FileFormat::pnm, "PNM"}, {FileFormat::pfm, "PFM"}};
        for (const auto& [format, name] : formats) {
            double write8 = 0, read8 = 0;
            for (int d = 0; d < 3; ++d) {
                const PlanarImage& p = pictures[d];
                // A format that cannot hold this depth gets no line for it.
                if (p.depth > deepest_depth(format)) continue;
                std::vector<std::uint8_t> bytes;
                // Each repeat replaces the bytes, so the last encoding is left for the read below
                // and for the size printed.
                const double write = best_of_3([&] { bytes = encode_image(p, format, {}, threads); });
                // The decoded picture is dropped inside the timed call, so freeing it counts too.
                const double read = best_of_3([&] { (void)decode_image(bytes, "m", ReadFor::picture, Depth::f32); });
                // Set before the ratios are printed, which divide by them: the 8-bit line shows
                // 1.00x, and a deep write of 0.6 s against 0.2 s shows 3.00x.
                if (d == 0) write8 = write, read8 = read;
                std::printf("%-5s %-7s write %7.3f s (%5.2fx)  read %7.3f s (%5.2fx)  %6.1f MB\n", name, depth_names[d],
                            write, write / write8, read, read / read8, bytes.size() / 1e6);
            }
        }
        for (int d = 1; d < 3; ++d) {
            const double raise = best_of_3([&] { (void)convert_depth(eight, pictures[d].depth, threads); });
            // Lowers the noisy deep copy, not the result of the raise timed above.
            const double lower = best_of_3([&] { (void)convert_depth(pictures[d], Depth::u8, threads); });
            std::printf("convert_depth 8-bit to %-6s %7.3f s, back %7.3f s\n", depth_names[d], raise, lower);
        }
    } catch (const Error& e) {
        // No newline is added, as the library's messages end in their own.
        std::fputs(e.what(), stderr);
        return 1;
    }
}
