#include <cmath>

#include "image/decoders.h"

namespace gleamix {

void measure_float_samples(PlanarImage& image, int channels) {
    std::uint64_t non_finite = 0;
    float largest = 1;
    const Plane* planes[3] = {&image.red, &image.green, &image.blue};
    for (int c = 0; c < channels; ++c) {
        for (const float s : image.samples<float>(*planes[c])) {
            if (!std::isfinite(s)) {
                ++non_finite;
            } else if (s > largest) {
                largest = s;
            }
        }
    }
    image.non_finite = non_finite;
    image.float_scale = largest;
}

}  // namespace gleamix
