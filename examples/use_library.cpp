// gleamix as a library: read a picture, give its bright pixels their flares,
// write the result, and print the lightness range and the level the way the
// command line reports them.
//
//   use_library IN OUT [THRESHOLD [SPIKES]]
//
// Build it against an installed gleamix with examples/CMakeLists.txt, or with
//   c++ use_library.cpp $(pkg-config --cflags --libs gleamix)
#include <gleamix/gleamix.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fputs("usage: use_library IN OUT [THRESHOLD [SPIKES]]\n", stderr);
        return 2;
    }
    gleamix::Settings settings;  // threshold 0.001, length 20, intensity 0.5, 6 spikes at 15 degrees
    if (argc > 3) settings.threshold = std::strtod(argv[3], nullptr);
    if (argc > 4) settings.spikes = static_cast<std::int32_t>(std::strtol(argv[4], nullptr, 10));
    try {
        const gleamix::PlanarImage picture = gleamix::read_picture(argv[1]);
        const gleamix::Result result = gleamix::render(picture, settings);
        gleamix::write_picture(result.picture, argv[2]);
        std::printf("Full luminosity range is %1.2e .. %1.2e\n", result.darkest, result.brightest);
        std::printf("%1.4f percentile intensity level = %1.3f\n", settings.threshold, result.level);
        std::printf("%llu flares\n", static_cast<unsigned long long>(result.flares));
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
