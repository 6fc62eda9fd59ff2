// The FITS reader and writer alone, for the Python test that holds them to
// astropy.
//
//   fits_tool dump IN OUT        OUT: a line "depth width height float_scale
//                                non_finite cards", the cards a line each,
//                                then the red, green and blue planes
//   fits_tool copy IN OUT TEXT   IN read and written to OUT, TEXT the settings

#include <cstdio>
#include <cstring>
#include <string>

#include "gleamix/error.h"
#include "image/byte_reader.h"
#include "image/fits_file.h"

namespace {

gleamix::PlanarImage read_fits(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) throw gleamix::Error(std::string("cannot open ") + path + "\n");
    gleamix::ByteReader in(f);
    try {
        gleamix::PlanarImage image = gleamix::decode_fits(in, path);
        std::fclose(f);
        return image;
    } catch (...) {
        std::fclose(f);
        throw;
    }
}

void dump(const gleamix::PlanarImage& image, std::FILE* out) {
    const char* depth = image.depth == gleamix::Depth::u8 ? "u8" : image.depth == gleamix::Depth::u16 ? "u16" : "f32";
    std::fprintf(out, "%s %u %u %.17g %llu %zu\n", depth, image.width, image.height, image.float_scale,
                 static_cast<unsigned long long>(image.non_finite), image.metadata.fits_cards.size());
    for (const std::string& card : image.metadata.fits_cards) std::fprintf(out, "%s\n", card.c_str());
    for (const auto* plane : {&image.red, &image.green, &image.blue}) std::fwrite(plane->data(), 1, plane->size(), out);
}

}  // namespace

int main(int argc, char** argv) {
    const bool copy = argc == 5 && std::strcmp(argv[1], "copy") == 0;
    if (!copy && !(argc == 4 && std::strcmp(argv[1], "dump") == 0)) {
        std::fputs("usage: fits_tool dump IN OUT | copy IN OUT SETTINGS\n", stderr);
        return 2;
    }
    try {
        const gleamix::PlanarImage image = read_fits(argv[2]);
        std::FILE* out = std::fopen(argv[3], "wb");
        if (!out) throw gleamix::Error(std::string("cannot write ") + argv[3] + "\n");
        bool ok = true;
        if (copy) {
            ok = gleamix::encode_fits(image, out, argv[4]);
        } else {
            dump(image, out);
        }
        ok = std::fclose(out) == 0 && ok;
        return ok ? 0 : 1;
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
}
