// Times one read or one write of a picture file by gleamix's library, as the
// command reads (8-bit levels, on every thread it may use) and writes (the
// output synced before it replaces the old file), for bench/codec_peers.sh;
// prints the seconds.
//   codec_time read FILE
//   codec_time write PICTURE OUT      (PICTURE is read first, untimed)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "gleamix/gleamix.h"
#include "image/image.h"

int main(int argc, char** argv) {
    const bool read = argc == 3 && std::strcmp(argv[1], "read") == 0;
    const bool write = argc == 4 && std::strcmp(argv[1], "write") == 0;
    if (!read && !write) {
        std::fprintf(stderr, "usage: codec_time read FILE | codec_time write PICTURE OUT\n");
        return 2;
    }
    try {
        const unsigned threads = gleamix::available_threads();
        const auto start = std::chrono::steady_clock::now();
        gleamix::PlanarImage picture = gleamix::read_image(argv[2], threads);
        auto end = std::chrono::steady_clock::now();
        if (write) {
            const auto begin = std::chrono::steady_clock::now();
            gleamix::write_image(picture, argv[3], threads);
            end = std::chrono::steady_clock::now();
            std::printf("%.3f\n", std::chrono::duration<double>(end - begin).count());
        } else {
            std::printf("%.3f\n", std::chrono::duration<double>(end - start).count());
        }
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
}
