// Writes a picture at 8 bits, 16 bits or floats (deep_copy's, from an 8-bit
// file), in the format the output's name picks.
//   deep_picture IN 8|16|float OUT

#include <cstdio>
#include <string>

#include "deep_copy.h"
#include "gleamix/gleamix.h"

int main(int argc, char** argv) {
    const std::string depth = argc == 4 ? argv[2] : "";
    if (depth != "8" && depth != "16" && depth != "float") {
        std::fprintf(stderr, "usage: deep_picture IN 8|16|float OUT\n");
        return 2;
    }
    try {
        const gleamix::Depth d = depth == "8" ? gleamix::Depth::u8 : depth == "16" ? gleamix::Depth::u16 : gleamix::Depth::f32;
        const gleamix::PlanarImage eight = gleamix::read_picture(argv[1], 0, gleamix::Depth::u8);
        gleamix::write_picture(gleamix_bench::deep_copy(eight, d), argv[3]);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
}
