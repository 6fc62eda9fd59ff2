// The run's arithmetic at one depth, for bench/depth_runs.sh: a picture read
// at 8 bits and taken to 16 bits (s * 257) or to floats (s / 255), then, as a
// run does, its threshold counted and its flares drawn over it on THREADS
// threads.  Prints the seconds that work took, the growth of the resident
// set over it at its peak (VmHWM, reset just before) in bytes, and a hash of
// the samples drawn, which every thread count must give alike.
//   depth_run 8|16|float THREADS IN [LUM_THR [LEN_SCALE]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "analysis/analysis.h"
#include "flare/flare.h"
#include "image/image.h"

namespace {

using namespace gleamix;

// The 8-bit picture at `depth`, each 8-bit plane given back once it is taken.
PlanarImage at_depth(PlanarImage p, Depth depth) {
    if (depth == Depth::u8) return p;
    PlanarImage out;
    allocate_planes(out, p.width, p.height, depth);
    Plane* from[] = {&p.red, &p.green, &p.blue};
    Plane* to[] = {&out.red, &out.green, &out.blue};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < p.pixel_count(); ++i) {
            if (depth == Depth::u16)
                out.samples<std::uint16_t>(*to[k])[i] = static_cast<std::uint16_t>((*from[k])[i] * 257);
            else
                out.samples<float>(*to[k])[i] = static_cast<float>((*from[k])[i] / 255.0);
        }
        *from[k] = {};
    }
    return out;
}

std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

std::uint64_t hash(const PlanarImage& p) {
    std::uint64_t h = 1469598103934665603ull;
    for (const Plane* plane : {&p.red, &p.green, &p.blue})
        for (std::uint8_t b : *plane) h = (h ^ b) * 1099511628211ull;
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: depth_run 8|16|float THREADS IN [LUM_THR [LEN_SCALE]]\n");
        return 2;
    }
    const std::string d = argv[1];
    const Depth depth = d == "16" ? Depth::u16 : d == "float" ? Depth::f32 : Depth::u8;
    const auto threads = static_cast<unsigned>(std::atoi(argv[2]));
    Settings settings;
    if (argc > 4) settings.threshold = std::atof(argv[4]);
    if (argc > 5) settings.length = std::atof(argv[5]);
    try {
        PlanarImage picture = at_depth(read_image(argv[3]), depth);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = status_kb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const double level = percentile_level(picture, settings.threshold, threads).level;
        add_flares(picture, picture, level, settings, threads);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t peak = status_kb("VmHWM:");
        std::printf("%.4f %llu %016llx\n", seconds, static_cast<unsigned long long>((peak - before) * 1024),
                    static_cast<unsigned long long>(hash(picture)));
    } catch (const Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
