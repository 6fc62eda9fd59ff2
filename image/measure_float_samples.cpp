/*
 * Finds a picture's count of non-finite samples and its largest finite sample, at least 1, and
 * stores both in the image. Bands of each plane are measured in parallel, then merged on the
 * calling thread.
 */
#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "image/codecs.h"

namespace gleamix {

namespace {

constexpr std::size_t band_samples = std::size_t{1} << 18;

struct Measure {
    std::uint64_t non_finite = 0;
    float largest = 1;
};

}  // namespace

// A count and a maximum, which come out the same in whatever order the
// bands are taken.
void measure_float_samples(PlanarImage& image, unsigned threads) {
    const std::size_t n = static_cast<std::size_t>(image.pixel_count());
    const std::size_t bands = (n + band_samples - 1) / band_samples;
    const Plane* planes[3] = {&image.red, &image.green, &image.blue};
    std::vector<Measure> measures(3 * bands);
    parallel_for(threads, 3 * bands, [&](std::size_t k, unsigned) {
        // Tasks go round the planes band by band: k = 7 is green's band 2, from sample 524288.
        const std::span<const float> all = image.samples<float>(*planes[k % 3]);
        const std::size_t begin = k / 3 * band_samples, end = std::min(n, begin + band_samples);
        // Each task writes only its own element, so no lock is needed.
        Measure& m = measures[k];
        for (std::size_t i = begin; i < end; ++i) {
            const float s = all[i];
            // Kept out of the maximum, which an infinity would otherwise become.
            if (!std::isfinite(s)) {
                ++m.non_finite;
            } else if (s > m.largest) {
                m.largest = s;
            }
        }
    });
    Measure total;
    for (const Measure& m : measures) {
        total.non_finite += m.non_finite;
        total.largest = std::max(total.largest, m.largest);
    }
    image.non_finite = total.non_finite;
    image.float_scale = total.largest;
}

}  // namespace gleamix
