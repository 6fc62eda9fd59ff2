// A deep picture's rows into a canvas of levels and back.

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/entered_value.h"
#include "flare/deep_canvas.h"
#include "flare/deep_light.h"

namespace gleamix {

namespace {

// Moves rows between a picture's three separate channel planes and a canvas of interleaved
// four-level pixels. Loading and storing both walk the canvas's rows and choose a 16-bit or a
// float routine by the picture's depth. 16-bit samples are their own levels and are copied; float
// samples are turned into integer levels and divided back. Since that rounding loses bits, storing
// a float picture works out each source sample's level again and keeps the sample itself where the
// level is unchanged. The source must therefore hold the samples and float_scale that the canvas
// was loaded with.
constexpr double float_top = DeepLevels<Depth::f32>::top;

// round(e(s) * M): e(s) * M is below 2^24, where adding one half is exact,
// and not negative, where rounding half away from zero is flooring it.
inline std::uint32_t float_level(float s, double scale) {
    return static_cast<std::uint32_t>(entered_value(s, scale) * float_top + 0.5);
}

// `from` counts samples, not bytes, from the start of each plane.
void join_u16(const PlanarImage& image, std::size_t from, std::uint16_t* p, std::size_t w) {
    const auto r = image.samples<std::uint16_t>(image.red).data() + from;
    const auto g = image.samples<std::uint16_t>(image.green).data() + from;
    const auto b = image.samples<std::uint16_t>(image.blue).data() + from;
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        p[0] = r[x];
        p[1] = g[x];
        p[2] = b[x];
        // The fourth level carries no channel, but is written so that loads of whole pixels read a
        // defined value.
        p[3] = 0;
    }
}

// Needs no source picture, unlike the float split: an untouched 16-bit level is already the
// original sample. The fourth level is dropped.
void split_u16(const std::uint16_t* p, PlanarImage& image, std::size_t to, std::size_t w) {
    const auto r = image.samples<std::uint16_t>(image.red).data() + to;
    const auto g = image.samples<std::uint16_t>(image.green).data() + to;
    const auto b = image.samples<std::uint16_t>(image.blue).data() + to;
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        r[x] = p[0];
        g[x] = p[1];
        b[x] = p[2];
    }
}

#if defined(__SSE2__)
// Two float samples' levels, as float_level() gives them, in the low lanes.
inline __m128i float_levels(const float* s, double scale) {
    const __m128d e = entered_pd(_mm_cvtps_pd(load_two(s)), scale);
    // Truncation is the floor here, as the sums are not negative. The conversion also zeroes the
    // two high lanes.
    return _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(float_top)), _mm_set1_pd(0.5)));
}
#endif

void join_f32(const PlanarImage& image, std::size_t from, std::uint32_t* p, std::size_t w) {
    const auto r = image.samples<float>(image.red).data() + from;
    const auto g = image.samples<float>(image.green).data() + from;
    const auto b = image.samples<float>(image.blue).data() + from;
    const double scale = image.float_scale;
    // Declared outside the SSE2 block because the scalar loop carries on from it: at w = 5 the
    // pairs cover 0 to 3 and the scalar loop does pixel 4.
    std::size_t x = 0;
#if defined(__SSE2__)
    // Two pixels at a time, their channels' lanes interleaved.
    for (; x + 2 <= w; x += 2, p += 8) {
        // Gives r0 g0 r1 g1; with b0 0 b1 0 below, the low halves make pixel 0 and the high halves
        // pixel 1.
        const __m128i rg = _mm_unpacklo_epi32(float_levels(r + x, scale), float_levels(g + x, scale));
        const __m128i b0 = _mm_unpacklo_epi32(float_levels(b + x, scale), _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi64(rg, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi64(rg, b0));
    }
#endif
    for (; x < w; ++x, p += 4) {
        p[0] = float_level(r[x], scale);
        p[1] = float_level(g[x], scale);
        p[2] = float_level(b[x], scale);
        p[3] = 0;
    }
}

// A channel's samples back from its levels: the source's sample where the
// level is the one it started at, its bits and all.
void split_channel(const std::uint32_t* p, const float* in, float* out, std::size_t w, double scale) {
    for (std::size_t x = 0; x < w; ++x, p += 4) {
        const float s = in[x];
        // Divides before scaling, so a changed level equal to float_top comes back as exactly the
        // scale.
        out[x] = *p == float_level(s, scale) ? s : static_cast<float>(*p / float_top * scale);
    }
}

#if defined(__SSE2__)
// Two pixels' channel back from its levels (the low lanes of `levels`), as
// split_channel() does.
inline void split_pair(__m128i levels, const float* in, float* out, double scale) {
    const __m128 source = load_two(in);
    // The high lanes may hold another channel or zeros; whatever they compare to is never stored.
    const __m128i same = _mm_cmpeq_epi32(levels, float_levels(in, scale));
    // The same order of operations as the scalar code, in double and narrowed once, so a pixel's
    // result does not depend on which loop handles it.
    const __m128 changed =
        _mm_cvtpd_ps(_mm_mul_pd(_mm_div_pd(_mm_cvtepi32_pd(levels), _mm_set1_pd(float_top)), _mm_set1_pd(scale)));
    const __m128 kept = _mm_castsi128_ps(same);
    const __m128 both = _mm_or_ps(_mm_and_ps(kept, source), _mm_andnot_ps(kept, changed));
    store_two(out, both);
}
#endif

// The scale is the source's; the float_scale of `image` is not read.
void split_f32(const std::uint32_t* p, const PlanarImage& source, PlanarImage& image, std::size_t at, std::size_t w) {
    const double scale = source.float_scale;
#if defined(__SSE2__)
    // Two pixels at a time: (r0 r1 g0 g1) and (b0 b1 . .).
    std::size_t x = 0;
    const float *r = source.samples<float>(source.red).data() + at, *g = source.samples<float>(source.green).data() + at,
                *b = source.samples<float>(source.blue).data() + at;
    float *to_r = image.samples<float>(image.red).data() + at, *to_g = image.samples<float>(image.green).data() + at,
          *to_b = image.samples<float>(image.blue).data() + at;
    for (; x + 2 <= w; x += 2, p += 8) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        const __m128i rg = _mm_unpacklo_epi32(p0, p1), b0 = _mm_unpackhi_epi32(p0, p1);
        split_pair(rg, r + x, to_r + x, scale);
        // Shifting by 8 bytes brings g0 g1 down to the low lanes, which split_pair() reads.
        split_pair(_mm_srli_si128(rg, 8), g + x, to_g + x, scale);
        split_pair(b0, b + x, to_b + x, scale);
    }
    // `p` has already moved with the loop, but split_channel() counts from 0, so the plane offset
    // and width must be moved on too: w = 5 leaves one pixel at `at` + 4.
    at += x;
    w -= x;
#endif
    split_channel(p, source.samples<float>(source.red).data() + at, image.samples<float>(image.red).data() + at, w,
                  scale);
    split_channel(p + 1, source.samples<float>(source.green).data() + at,
                  image.samples<float>(image.green).data() + at, w, scale);
    split_channel(p + 2, source.samples<float>(source.blue).data() + at, image.samples<float>(image.blue).data() + at,
                  w, scale);
}

}  // namespace

// The canvas's rows must lie within the picture, and its stride must be at least the picture's
// width.
void load_deep_rows(const PlanarImage& image, const Canvas& canvas) {
    const std::size_t w = image.width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        // Widened before the sum and product, so that a 64-bit size_t holds large offsets: row
        // 70000 at width 70000 starts at sample 4900000000, past 32 bits.
        const std::size_t from = (std::size_t{canvas.row0} + y) * w;
        // The stride counts pixels, so it is scaled to bytes; picture rows, by contrast, follow
        // each other with no gap.
        std::uint8_t* row = canvas.pixels + std::size_t{y} * canvas.stride * canvas_pixel_bytes(image.depth);
        if (image.depth == Depth::u16)
            join_u16(image, from, reinterpret_cast<std::uint16_t*>(row), w);
        else
            join_f32(image, from, reinterpret_cast<std::uint32_t*>(row), w);
    }
}

// Writes only the rows the canvas covers, leaving the others in `image` as they were. `image` must
// already have its planes, at the canvas's width and depth; `source` is read for float pictures
// only.
void store_deep_rows(const Canvas& canvas, PlanarImage& image, const PlanarImage& source) {
    const std::size_t w = canvas.image_width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t to = (std::size_t{canvas.row0} + y) * w;
        const std::uint8_t* row = canvas.pixels + std::size_t{y} * canvas.stride * canvas_pixel_bytes(image.depth);
        if (image.depth == Depth::u16)
            split_u16(reinterpret_cast<const std::uint16_t*>(row), image, to, w);
        else
            split_f32(reinterpret_cast<const std::uint32_t*>(row), source, image, to, w);
    }
}

}  // namespace gleamix
