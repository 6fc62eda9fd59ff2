// A picture's samples at another depth.  Raising is exact and loses nothing
// (a level s becomes s * 257, or the float s / M); lowering rounds the run's
// value of each sample to the nearest level, halves away from zero.

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "gleamix/gleamix.h"
#include "image/image.h"
#include "image/sample_level.h"

namespace gleamix {

namespace {

// Samples one task converts: large enough that handing out tasks costs little beside the work,
// small enough to split a plane between threads.
constexpr std::size_t band_samples = std::size_t{1} << 16;

// Task k takes plane k % 3 and band k / 3 of it, so no two tasks write the same sample. With
// 100000 samples a plane has 2 bands and there are 6 tasks; task 4 converts samples 65536 to 99999
// of green. `out` must already have its planes, of the same size and of type To.
template <class From, class To, class Convert>
void convert_planes(const PlanarImage& in, PlanarImage& out, unsigned threads, Convert&& convert) {
    const Plane* from[3] = {&in.red, &in.green, &in.blue};
    Plane* to[3] = {&out.red, &out.green, &out.blue};
    const std::size_t n = static_cast<std::size_t>(in.pixel_count());
    const std::size_t bands = (n + band_samples - 1) / band_samples;
    parallel_for(threads, 3 * bands, [&](std::size_t k, unsigned) {
        const std::span<const From> src = in.samples<From>(*from[k % 3]);
        const std::span<To> dst = out.samples<To>(*to[k % 3]);
        const std::size_t begin = k / 3 * band_samples, end = std::min(n, begin + band_samples);
        for (std::size_t i = begin; i < end; ++i) dst[i] = convert(src[i]);
    });
}

template <class From>
void raise_to_float(const PlanarImage& in, PlanarImage& out, unsigned threads) {
    // Both are exact floats, and one IEEE division rounds their quotient once.
    const float top = static_cast<float>(top_level(in.depth));
    convert_planes<From, float>(in, out, threads, [top](From s) { return static_cast<float>(s) / top; });
}

// The top level comes from out.depth, so the planes must be allocated at the new depth before this
// is called.
template <class To>
void lower_float(const PlanarImage& in, PlanarImage& out, unsigned threads) {
    const double top = top_level(out.depth), scale = in.float_scale;
    convert_planes<float, To>(in, out, threads,
                              [top, scale](float s) { return static_cast<To>(lowered_level(s, scale, top)); });
}

}  // namespace

// Returns a plain copy when the depth is already right. `threads` of 0 means as many as are
// available.
PlanarImage convert_depth(const PlanarImage& picture, Depth depth, unsigned threads) {
    if (picture.depth == depth) return picture;
    if (threads == 0) threads = available_threads();
    PlanarImage out;
    allocate_planes(out, picture.width, picture.height, depth);
    // float_scale is not carried over: lowering has already handed it to lowered_level, and raised
    // samples do not exceed 1.
    out.metadata = picture.metadata;
    out.warnings = picture.warnings;
    out.non_finite = picture.non_finite;
    using u8 = std::uint8_t;
    using u16 = std::uint16_t;
    // Equal depths have returned above, so each else below stands for the one depth left.
    switch (picture.depth) {
        case Depth::u8:
            if (depth == Depth::u16) {
                // 257 is 65535 / 255, so 255 becomes 65535 and 128 becomes 32896.
                convert_planes<u8, u16>(picture, out, threads, [](u8 s) { return static_cast<u16>(s * 257); });
            } else {
                raise_to_float<u8>(picture, out, threads);
            }
            break;
        case Depth::u16:
            // The largest product, 65535 * 255 plus 32767, fits in 32 bits. 385 gives 1 and 386
            // gives 2, and a level raised by * 257 comes back unchanged.
            if (depth == Depth::u8) {
                // round(s * 255 / 65535): s / 257 is never a half.
                convert_planes<u16, u8>(picture, out, threads,
                                        [](u16 s) { return static_cast<u8>((s * 255u + 32767u) / 65535u); });
            } else {
                raise_to_float<u16>(picture, out, threads);
            }
            break;
        case Depth::f32:
            if (depth == Depth::u8) {
                lower_float<u8>(picture, out, threads);
            } else {
                lower_float<u16>(picture, out, threads);
            }
            break;
    }
    return out;
}

}  // namespace gleamix
