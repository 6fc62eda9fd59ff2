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

constexpr double float_top = top_level(Depth::f32);

// A float layer's sample back into its level: the pass stores a level L as
// float(L / M) at the layer's scale of 1, and every level has a float of its
// own, nearer to it than to any other level's.
std::uint32_t float_layer_level(float s) { return static_cast<std::uint32_t>(s * float_top + 0.5); }

}  // namespace

void start_layer(PlanarImage& layer, const Settings& settings, unsigned threads) {
    const bool down = darkens(settings);
    switch (layer.depth) {
        case Depth::u8:
            return start_planes<std::uint8_t>(layer, down ? 255 : 0, threads);
        case Depth::u16:
            return start_planes<std::uint16_t>(layer, down ? 65535 : 0, threads);
        case Depth::f32:
            // Light on black at the scale of 1, whatever the source's: its
            // samples are its levels / M, which add to the source's levels.
            layer.float_scale = 1.0;
            layer.non_finite = 0;
            return start_planes<float>(layer, down ? 1.0f : 0.0f, threads);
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
            // Turned over on its levels, each stored as the pass stores one.
            return each_plane_chunk<float>(layer, threads, [](std::span<float> s) {
                for (float& v : s) v = static_cast<float>((float_top - float_layer_level(v)) / float_top * 1.0);
            });
    }
}

void add_flares_and_layer(const PlanarImage& source, PlanarImage& output, PlanarImage& layer, double level,
                          const Settings& settings, unsigned threads, Progress* progress) {
    add_flares_tuned(source, output, {}, level, settings, threads, progress, {}, {}, &layer);
}

}  // namespace gleamix
