// Writes a picture of noise with little memory to spare:
// `write_in_little_room FORMAT ROOM PATH` makes the 1500 x 1000 picture,
// limits its own address space to what it then holds and ROOM bytes more,
// and writes it to PATH, or into memory when PATH is "-".  It prints on
// standard error what became of it: "written", "memory" (std::bad_alloc or
// an allocation message), or the message of any other failure.  A process of its own, so
// that no memory that another test freed is at hand.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "base/memory_limits.h"
#include "gleamix/error.h"
#include "image/image.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string format = argv[1], path = argv[3];
    const gleamix::FileFormat f = format == "png"    ? gleamix::FileFormat::png
                                  : format == "jpeg" ? gleamix::FileFormat::jpeg
                                  : format == "tiff" ? gleamix::FileFormat::tiff
                                  : format == "webp" ? gleamix::FileFormat::webp
                                                     : gleamix::FileFormat::tga;
    gleamix::PlanarImage picture;
    gleamix::allocate_planes(picture, 1500, 1000);
    std::uint64_t state = 11;
    for (gleamix::Plane* plane : {&picture.red, &picture.green, &picture.blue}) {
        for (std::uint8_t& v : *plane) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            v = static_cast<std::uint8_t>(state >> 56);
        }
    }
    std::ifstream status("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    const std::uint64_t limit = gleamix::kilobyte_field(text, "VmSize") + std::strtoull(argv[2], nullptr, 10);
    const struct rlimit r {limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    std::string outcome = "written";
    try {
        if (path == "-") {
            gleamix::encode_image(picture, f, {}, 1);
        } else {
            gleamix::write_image(picture, path, 1);
        }
    } catch (const std::bad_alloc&) {
        outcome = "memory";
    } catch (const gleamix::Error& e) {
        outcome = std::string(e.what()).rfind("Could not allocate", 0) == 0 ? "memory" : e.what();
    }
    std::fprintf(stderr, "%s\n", outcome.c_str());
    return 0;
}
