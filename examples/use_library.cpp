// gleamix as a library: read a picture, find its bright pixels, draw their
// flares and write the result.
//   use_library IN OUT
#include <cstdio>

#include "analysis/analysis.h"
#include "flare/flare.h"
#include "image/image.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        const unsigned threads = gleamix::available_threads();
        const gleamix::PlanarImage picture = gleamix::read_image(argv[1], threads);
        const gleamix::LightnessMap map = gleamix::make_lightness_map(picture, threads);
        const double level = gleamix::percentile_level(map, picture.width, picture.height, 0.002).level;

        gleamix::Settings settings;  // length 20, intensity 0.5, 6 spikes at 15 degrees
        settings.spikes = 4;
        gleamix::PlanarImage out = gleamix::allocate_output(picture);
        gleamix::add_flares(picture, out, map, level, settings, threads);
        gleamix::write_image(out, argv[2], threads);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
