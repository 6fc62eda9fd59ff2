#include <cmath>

#include "image/codecs.h"

namespace gleamix {

void measure_float_samples(PlanarImage& image) {
    std::uint64_t non_finite = 0;
    float largest = 1;
    for (const Plane* plane : {&image.red, &image.green, &image.blue}) {
        for (const float s : image.samples<float>(*plane)) {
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
