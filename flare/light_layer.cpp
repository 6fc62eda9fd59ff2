#include <algorithm>
#include <cstring>

#include "base/parallel.h"
#include "flare/flare_plan.h"

namespace gleamix {

namespace {

// Darkening light is drawn down from full.
bool darkens(const Settings& settings) { return settings.intensity < 0; }

template <class Sample, class Each>
void each_plane_chunk(PlanarImage& layer, unsigned threads, Each&& each) {
    constexpr std::size_t chunk = std::size_t{1} << 18;
    const std::size_t n = layer.pixel_count();
    const std::size_t chunks = (n + chunk - 1) / chunk;
    Plane* planes[3] = {&layer.red, &layer.green, &layer.blue};
    parallel_for(threads, chunks * 3, [&](std::size_t k, unsigned) {
        const std::size_t from = k / 3 * chunk, count = std::min(chunk, n - from);
        each(layer.samples<Sample>(*planes[k % 3]).subspan(from, count));
    });
}

template <class Sample>
void start_planes(PlanarImage& layer, Sample start, unsigned threads) {
    each_plane_chunk<Sample>(layer, threads, [start](std::span<Sample> s) { std::fill(s.begin(), s.end(), start); });
}

template <class Sample>
void turn_over(PlanarImage& layer, Sample full, unsigned threads) {
    each_plane_chunk<Sample>(layer, threads, [full](std::span<Sample> s) {
        for (Sample& v : s) v = static_cast<Sample>(full - v);
    });
}

void refuse_float_layer() {
    throw Error("The light alone is drawn at 8 and 16 bits a sample; this run has float samples.\n");
}

}  // namespace

void start_layer(PlanarImage& layer, const Settings& settings, unsigned threads) {
    const bool down = darkens(settings);
    switch (layer.depth) {
        case Depth::u8:
            return start_planes<std::uint8_t>(layer, down ? 255 : 0, threads);
        case Depth::u16:
            return start_planes<std::uint16_t>(layer, down ? 65535 : 0, threads);
        case Depth::f32:
            refuse_float_layer();
    }
}

void finish_layer(PlanarImage& layer, const Settings& settings, unsigned threads) {
    if (!darkens(settings)) return;
    switch (layer.depth) {
        case Depth::u8:
            return turn_over<std::uint8_t>(layer, 255, threads);
        case Depth::u16:
            return turn_over<std::uint16_t>(layer, 65535, threads);
        case Depth::f32:
            refuse_float_layer();
    }
}

void add_flares_and_layer(const PlanarImage& source, PlanarImage& output, PlanarImage& layer, double level,
                          const Settings& settings, unsigned threads, Progress* progress) {
    add_flares_tuned(source, output, {}, level, settings, threads, progress, {}, {}, &layer);
}

}  // namespace gleamix
