/*
 * Copies a band of a picture's three colour planes into one canvas of four-level pixels and back,
 * and gives the inline deposit code its out-of-line entry points and exp tables. A caller loads a
 * band, deposits samples on the canvas, then stores it; the planes keep their old levels until the
 * store. 8-bit bands pass through join_row and split_row, deeper ones through load_deep_rows and
 * store_deep_rows.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "flare/deep_canvas.h"
#include "flare/deep_light.h"
#include "flare/deposit_light.h"
#include "flare/held_footprint.h"

namespace gleamix {

namespace {

// One row of the planes into RGBA pixels, and back: sixteen pixels at a time
// where the build has SSE2.
void join_row(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, std::uint8_t* p, std::size_t w) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16, p += 64) {
        const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        // Interleaving bytes gives r g pairs and b 0 pairs; interleaving those as 16-bit units
        // then gives r g b 0 for each pixel, in order.
        const __m128i rg_lo = _mm_unpacklo_epi8(vr, vg), rg_hi = _mm_unpackhi_epi8(vr, vg);
        const __m128i b0_lo = _mm_unpacklo_epi8(vb, zero), b0_hi = _mm_unpackhi_epi8(vb, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(rg_lo, b0_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(rg_lo, b0_lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_unpacklo_epi16(rg_hi, b0_hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_unpackhi_epi16(rg_hi, b0_hi));
    }
#endif
    // Takes what the blocks of sixteen left, 3 pixels of a width of 35, or the whole row without
    // SSE2.
    for (; x < w; ++x, p += 4) {
        p[0] = r[x];
        p[1] = g[x];
        p[2] = b[x];
        p[3] = 0;
    }
}

void split_row(const std::uint8_t* p, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b, std::size_t w) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xff);
    // The bytes at `shift` of sixteen pixels, each at most 255, packed.
    auto channel = [&](const __m128i v[4], int shift) {
        // Without the mask the saturating packs would spoil the level: bytes 10, 20, 30, 0 shifted
        // by 8 leave 7700, which packs to 255 and not 20.
        const __m128i a = _mm_and_si128(_mm_srli_epi32(v[0], shift), low), b_ = _mm_and_si128(_mm_srli_epi32(v[1], shift), low);
        const __m128i c = _mm_and_si128(_mm_srli_epi32(v[2], shift), low), d = _mm_and_si128(_mm_srli_epi32(v[3], shift), low);
        return _mm_packus_epi16(_mm_packs_epi32(a, b_), _mm_packs_epi32(c, d));
    };
    for (; x + 16 <= w; x += 16, p += 64) {
        const __m128i v[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))};
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), channel(v, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), channel(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), channel(v, 16));
    }
#endif
    for (; x < w; ++x, p += 4) {
        r[x] = p[0];
        g[x] = p[1];
        b[x] = p[2];
    }
}

}  // namespace

// The canvas points into `packed`, so the vector must outlive it and not be resized meanwhile.
// Rows row0 to row0 + rows - 1 must exist in the planes, as the copy checks no bounds.
Canvas load_canvas(const PlanarImage& image, std::uint32_t row0, std::uint32_t rows,
                   std::vector<std::uint8_t>& packed) {
    const std::size_t w = image.width, stride = w + 2, pixel = canvas_pixel_bytes(image.depth);
    // The border's contents never matter, only that they are defined: what
    // an earlier band left there, or the zeros of growing, serves, and the
    // whole canvas is not cleared for each band.
    packed.resize((std::size_t{rows} + 2) * stride * pixel);
    // Skips the border row above and one border pixel on the left. With w = 4 at 8 bits the stride
    // is 6 pixels, so the first picture pixel is 7 pixels, or 28 bytes, in.
    std::uint8_t* first = packed.data() + (stride + 1) * pixel;
    if (image.depth != Depth::u8) {
        const Canvas canvas{image.width, image.height, row0, rows, first, stride, image.depth};
        load_deep_rows(image, canvas);
        return canvas;
    }
    for (std::uint32_t y = 0; y < rows; ++y) {
        // Widened before the sum and product, so that a large picture's offset does not wrap at 32
        // bits.
        const std::size_t from = (std::size_t{row0} + y) * w;
        join_row(image.red.data() + from, image.green.data() + from, image.blue.data() + from,
                 first + std::size_t{y} * stride * 4, w);
    }
    return {image.width, image.height, row0, rows, first, stride};
}

// An 8-bit canvas ignores `source`; for a deeper one, null stands for `image` itself. The 8-bit
// path writes only the band's own rows, into planes that must already have their full size.
void store_canvas(const Canvas& canvas, PlanarImage& image, const PlanarImage* source) {
    if (canvas.depth != Depth::u8) {
        store_deep_rows(canvas, image, source ? *source : image);
        return;
    }
    const std::size_t w = canvas.image_width;
    for (std::uint32_t y = 0; y < canvas.rows; ++y) {
        const std::size_t to = (std::size_t{canvas.row0} + y) * w;
        split_row(canvas.pixels + std::size_t{y} * canvas.stride * 4, image.red.data() + to, image.green.data() + to,
                  image.blue.data() + to, w);
    }
}

SampleLight make_sample_light(const Rgb& c) { return sample_light(c); }

// The canvas must be 8-bit, since its depth is not looked at here. In a build without SSE2,
// Kernel::sse2 does the scalar arithmetic.
void deposit_sample(Canvas& canvas, double x, double y, const SampleLight& light, Kernel kernel) {
    if (kernel == Kernel::sse2)
        deposit_light<Kernel::sse2>(canvas, x, y, light, canvas_row_end(canvas));
    else
        deposit_light<Kernel::scalar>(canvas, x, y, light, canvas_row_end(canvas));
}

namespace detail {

// Covers z from 0 down to -4, both ends included: z = -4 scales to 256.5 and so takes entry 256.
// It is filled during static initialisation, so a deposit made from another file's static
// initialiser could still read zeros.
const std::array<double, 257> exp_steps = [] {
    std::array<double, 257> t{};
    for (int j = 0; j < 257; ++j) t[j] = std::exp(-j / 64.0);
    return t;
}();

// The same range in steps of 1/16, each entry computed in double and rounded once to float.
const std::array<float, 65> exp_steps_float = [] {
    std::array<float, 65> t{};
    for (int j = 0; j < 65; ++j) t[j] = static_cast<float>(std::exp(-j / 16.0));
    return t;
}();

}  // namespace detail

// Without the qualifier this would call itself.
double quick_exp(double z) { return detail::quick_exp(z); }

}  // namespace gleamix
