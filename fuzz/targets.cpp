#include "targets.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "analysis/analysis.h"
#include "base/memory_limits.h"
#include "flare/flare.h"
#include "flare/flare_plan.h"
#include "image/byte_reader.h"
#include "image/fits_file.h"
#include "image/image.h"
#include "analysis/stars.h"
#include "reference/literal_render.h"
#include "reference/literal_stars.h"

namespace gleamix_fuzz {

namespace {

// A few bytes may claim a picture of gigabytes, which the machine running
// the fuzzer might well hold; a budget of its own keeps each input quick.
void keep_within_budget() { gleamix::set_memory_cap(std::uint64_t{256} << 20); }

bool well_formed(const gleamix::PlanarImage& image) {
    const std::uint64_t n = image.pixel_count() * gleamix::sample_bytes(image.depth);
    return image.width <= 65535 && image.height <= 65535 && image.red.size() == n && image.green.size() == n &&
           image.blue.size() == n;
}

// A setting from two bytes: mostly ordinary values, sometimes odd ones.
double setting(std::uint8_t kind, std::uint8_t value, double scale) {
    const double inf = std::numeric_limits<double>::infinity();
    static const double odd[] = {0.0, -1.0, 1e300, -1e300, inf, -inf, 1e-300, 0.5};
    if (kind < 32) return odd[kind % 8] * (kind < 16 ? 1 : scale);
    return (value - 64) / 64.0 * scale;
}

// Each setting takes its bytes of the header in the table's order: one of
// words a byte, choosing one; a whole one a byte, within its usual span above its least value; one bounded on
// both sides a byte across its range; any other two, for setting().
constexpr bool bounded(const gleamix::SettingInfo& info) {
    return info.min > -gleamix::unbounded && info.max < gleamix::unbounded;
}
constexpr std::size_t setting_bytes(const gleamix::SettingInfo& info) { return info.whole || bounded(info) ? 1 : 2; }
constexpr std::size_t settings_bytes() {
    std::size_t n = 0;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) n += setting_bytes(*info);
    return n;
}

gleamix::Settings settings_of(const std::uint8_t* data) {
    gleamix::Settings s;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) {
        double v = 0;
        if (!info->words.empty()) {
            v = info->words[data[0] % info->words.size()].value;
        } else if (info->whole) {
            v = info->min + data[0] % static_cast<unsigned>(info->usual_span + 1);
        } else if (bounded(*info)) {
            v = info->min + data[0] / 255.0 * (info->max - info->min);
        } else {
            v = setting(data[0], data[1], info->usual_span);
        }
        info->set(s, v);
        data += setting_bytes(*info);
    }
    return s;
}

bool same_metadata(const gleamix::Metadata& m, const gleamix::Metadata& n) {
    return n.icc == m.icc && n.exif == m.exif && n.xmp == m.xmp;
}

// A small picture written as PNG on 1 and 3 threads gives the same bytes,
// which read back as the same pixels and the same metadata: what the readers
// keep, the PNG writer writes, and libpng accepts.  A JPEG keeps the same
// metadata too, where it fits in JPEG segments.
bool round_trips(const gleamix::PlanarImage& image) {
    if (image.pixel_count() == 0 || image.pixel_count() > 4096) return true;
    const auto one = gleamix::encode_image(image, gleamix::FileFormat::png, {}, 1);
    if (gleamix::encode_image(image, gleamix::FileFormat::png, {}, 3) != one) return false;
    const gleamix::PlanarImage back = gleamix::decode_image(one, "fuzz.png");
    if (back.width != image.width || back.red != image.red || back.green != image.green || back.blue != image.blue ||
        !same_metadata(image.metadata, back.metadata)) {
        return false;
    }
    const gleamix::Metadata& m = image.metadata;
    if (m.exif.size() > 65527 || m.xmp.size() > 65504) return true;
    const auto jpeg = gleamix::encode_image(image, gleamix::FileFormat::jpeg);
    return same_metadata(m, gleamix::decode_image(jpeg, "fuzz.jpg").metadata);
}

bool same_samples(const gleamix::PlanarImage& a, const gleamix::PlanarImage& b) {
    return a.width == b.width && a.height == b.height && a.depth == b.depth && a.red == b.red &&
           a.green == b.green && a.blue == b.blue;
}

// A picture read at its own depth is written back at it, bit for bit, by the
// formats that hold it: PNG for 16-bit levels, TIFF and PFM for floats.
bool deep_round_trips(const gleamix::PlanarImage& image) {
    if (image.depth == gleamix::Depth::u8 || image.pixel_count() == 0 || image.pixel_count() > 4096) return true;
    const gleamix::Depth native = gleamix::Depth::f32;
    using gleamix::FileFormat;
    for (FileFormat f : {FileFormat::png, FileFormat::tiff, FileFormat::pfm}) {
        if (f == FileFormat::png && image.depth != gleamix::Depth::u16) continue;
        if (f != FileFormat::png && image.depth != gleamix::Depth::f32) continue;
        const auto bytes = gleamix::encode_image(image, f, {}, 2);
        if (!same_samples(image, gleamix::decode_image(bytes, "fuzz", gleamix::ReadFor::picture, native))) return false;
    }
    return true;
}

}  // namespace

// Each file is read at its own depth and, when that is deeper, at 8 bits as
// the command reads it; a file of 8-bit samples reads alike at every cap.
bool read_image(const std::uint8_t* data, std::size_t size) {
    keep_within_budget();
    gleamix::PlanarImage deep, image;
    try {
        deep = gleamix::decode_image({data, size}, "fuzz", gleamix::ReadFor::picture, gleamix::Depth::f32);
        if (!well_formed(deep) || !deep_round_trips(deep)) return false;
    } catch (const gleamix::Error& e) {
        // Perhaps beyond the budget at depth: the 8-bit reading may still fit.
        if (std::strlen(e.what()) == 0) return false;
    }
    if (deep.depth == gleamix::Depth::u8 && deep.pixel_count() > 0) {
        image = std::move(deep);
    } else {
        try {
            image = gleamix::decode_image({data, size}, "fuzz");
        } catch (const gleamix::Error& e) {
            return std::strlen(e.what()) > 0;
        }
        if (deep.pixel_count() > 0 && (deep.width != image.width || deep.height != image.height)) return false;
    }
    return well_formed(image) && round_trips(image);
}

namespace {

gleamix::PlanarImage fits_of(std::span<const std::uint8_t> bytes, gleamix::Depth cap) {
    gleamix::ByteReader in(bytes);
    return gleamix::decode_fits(in, "fuzz.fits", cap);
}

// Written as FITS, the picture reads back with the same samples, scale and
// count, its cards followed by the HISTORY card.
bool fits_round_trips(const gleamix::PlanarImage& image) {
    if (image.pixel_count() > 4096) return true;
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&data, &size);
    if (!out) return true;
    const bool written = gleamix::encode_fits(image, out, "fuzz");
    std::fclose(out);
    const std::vector<std::uint8_t> bytes(data, data + size);
    std::free(data);
    if (!written) return false;
    const gleamix::PlanarImage back = fits_of(bytes, gleamix::Depth::f32);
    const auto& cards = back.metadata.fits_cards;
    return back.depth == image.depth && back.width == image.width && back.red == image.red &&
           back.green == image.green && back.blue == image.blue && back.float_scale == image.float_scale &&
           back.non_finite == image.non_finite && !cards.empty() && cards.back().rfind("HISTORY gleamix", 0) == 0 &&
           cards.size() <= image.metadata.fits_cards.size() + 3;
}

}  // namespace

bool read_fits(const std::uint8_t* data, std::size_t size) {
    keep_within_budget();
    gleamix::PlanarImage image;
    try {
        image = fits_of({data, size}, gleamix::Depth::f32);
    } catch (const gleamix::Error& e) {
        return std::strlen(e.what()) > 0;
    }
    if (!well_formed(image) || !fits_round_trips(image)) return false;
    for (gleamix::Depth cap : {gleamix::Depth::u8, gleamix::Depth::u16}) {
        const gleamix::PlanarImage capped = fits_of({data, size}, cap);
        if (!well_formed(capped) || capped.depth > cap || capped.width != image.width ||
            capped.non_finite != image.non_finite) {
            return false;
        }
    }
    return true;
}

namespace {

// The offset of a setting's byte in the header: the bits above the depth's
// word shape a deep picture's samples, the stars byte's second bit asks for
// a mask.
constexpr std::size_t setting_byte(const gleamix::SettingInfo& setting) {
    std::size_t n = 0;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) {
        if (info == &setting) return n;
        n += setting_bytes(*info);
    }
    return n;
}

// Star mode, or pixel mode under a mask, where the settings say: the list of
// flares the literal star mode makes, drawn by the pass with 1 and
// `threads` threads, against the literal drawing.  The mask is the
// picture's own lightness mirrored left to right, black and white and grey
// among its values.
bool listed_run(const gleamix::PlanarImage& source, std::span<const std::uint16_t> map, double level,
                const gleamix::Settings& s, bool masked, unsigned threads, const gleamix::FlareTuning& tuning) {
    const std::uint32_t w = source.width;
    std::vector<std::uint16_t> mask;
    if (masked) {
        mask.resize(map.size());
        for (std::size_t i = 0; i < map.size(); ++i) mask[i] = map[i - i % w + (w - 1 - i % w)];
    }
    double top = 1.0;
    if (s.relative) {
        top = 0.0;
        for (const std::uint16_t v : map) top = std::max(top, v / 65535.0);
    }
    const gleamix::StarField want_field =
        s.stars ? literal::star_flares(source, map, level, s.length, s.intensity, s.max_stars, mask)
                : literal::masked_pixel_flares(source, map, level, s.length, s.intensity, mask, top);
    const gleamix::PlanarImage want =
        literal::add_star_flares(source, want_field, static_cast<std::uint32_t>(s.spikes), s.angle);
    const gleamix::StarChoice choice{s.length, s.intensity, s.max_stars, mask};
    for (unsigned n : {1u, threads}) {
        const gleamix::StarField field = s.stars ? gleamix::star_flares(source, map, level, choice, n)
                                                 : gleamix::masked_pixel_flares(source, map, level, top, choice, n);
        if (field.stars != want_field.stars || field.flares != want_field.flares) return false;
        gleamix::FlarePlan plan = gleamix::make_star_flare_plan(source, field.flares, s, n, tuning);
        gleamix::PlanarImage got = gleamix::allocate_output(source);
        gleamix::draw_flares(plan, source, got, n, nullptr, {}, tuning);
        if (got.red != want.red || got.green != want.green || got.blue != want.blue) return false;
    }
    return true;
}

// The 8-bit picture at the depth the settings name: as it is for input and
// 8, levels s * 257 for 16, s / 255 for float.  `shape`: bit 0 16-bit levels
// that are not multiples of 257, bits 1-2 a float scale (1, 2.5, 1/3, 1),
// bit 3 some float samples NaN, infinite, negative or beyond the scale.
gleamix::PlanarImage at_depth(const gleamix::PlanarImage& p, gleamix::RunDepth run, std::uint8_t shape) {
    if (run != gleamix::RunDepth::u16 && run != gleamix::RunDepth::f32) return p;
    const gleamix::Depth depth = run == gleamix::RunDepth::u16 ? gleamix::Depth::u16 : gleamix::Depth::f32;
    static const double scales[] = {1.0, 2.5, 1.0 / 3, 1.0};
    const double scale = scales[shape >> 1 & 3];
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), -0.5f, static_cast<float>(1.5 * scale), -0.0f,
                         std::bit_cast<float>(0x7fc0beefu)};
    gleamix::PlanarImage out;
    gleamix::allocate_planes(out, p.width, p.height, depth);
    out.float_scale = depth == gleamix::Depth::f32 ? scale : 1.0;
    const gleamix::Plane* from[] = {&p.red, &p.green, &p.blue};
    gleamix::Plane* to[] = {&out.red, &out.green, &out.blue};
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < p.pixel_count(); ++i) {
            const unsigned s = (*from[k])[i];
            if (depth == gleamix::Depth::u16) {
                const unsigned jitter = shape & 1 ? (i * 131 + k * 17) % 257 : 0;
                out.samples<std::uint16_t>(*to[k])[i] = static_cast<std::uint16_t>(std::min(65535u, s * 257 + jitter));
            } else {
                const bool planted = shape & 8 && (i * 3 + k) % 7 == 0;
                out.samples<float>(*to[k])[i] =
                    planted ? odd[(i + k) % std::size(odd)] : static_cast<float>(s / 255.0 * scale);
            }
        }
    }
    return out;
}

}  // namespace

bool whole_run(const std::uint8_t* data, std::size_t size) {
    // The settings, the threads and the pass's tuning.
    constexpr std::size_t header = settings_bytes() + 2;
    if (size < header) return true;
    keep_within_budget();
    const gleamix::Settings s = settings_of(data);
    // At the input's own depth the picture is read as deep as it is.
    const gleamix::Depth cap = s.depth == gleamix::RunDepth::input ? gleamix::Depth::f32 : gleamix::Depth::u8;
    gleamix::PlanarImage source;
    try {
        source = gleamix::decode_image({data + header, size - header}, "fuzz", gleamix::ReadFor::picture, cap);
    } catch (const gleamix::Error&) {
        return true;
    }
    if (!well_formed(source)) return false;
    if (source.pixel_count() > 256) return true;  // keeps the literal rendering quick
    source = at_depth(source, s.depth, data[setting_byte(gleamix::depth_setting)] >> 2);
    const std::uint8_t* const after = data + settings_bytes();
    const unsigned threads = 1 + after[0] % 4;

    const auto map = gleamix::make_lightness_map(source, threads);
    const double level = gleamix::percentile_level(map, source.width, source.height, s.threshold).level;
    const bool masked = (data[setting_byte(gleamix::stars_setting)] & 2) != 0;
    // The pass's tuning changes no byte: the last header byte picks the
    // kernel, the weights, the band sizes and whether weights are kept; the
    // bits of the threads' byte above its count, the kept adds and spike
    // weights, the rounds, the canvases' budget and the tracer's AVX2 copy.
    const std::uint8_t t = after[1], u = after[0] >> 2;
    gleamix::FlareTuning tuning;
    if (t & 1) tuning.kernel = gleamix::Kernel::scalar;
    if (t & 2) tuning.quick_exp = false;
    if (t & 4) tuning.weight_budget = 0;
    if (t & 8) tuning.listed_steps = 0;
    if (t & 16) tuning.min_band_rows = tuning.max_band_rows = 1 + (t >> 5);
    if (u & 1) tuning.memo_bytes = u & 2 ? 0 : std::size_t{1} << 20;
    if (u & 4) tuning.weight_memo_bytes = u & 8 ? 0 : 4096;
    if (u & 16) tuning.weight_budget = 300 * (1 + (t >> 5));  // a few values a round
    if (u & 32) {
        tuning.avx2_tracer = false;
        tuning.canvas_bytes = 4096;
        if (!(t & 16)) tuning.min_band_rows = 1;
    }
    if (s.stars || masked) return listed_run(source, map, level, s, masked, threads, tuning);
    const gleamix::PlanarImage want = literal::add_flares(source, map, level, s);
    for (unsigned n : {1u, threads}) {
        gleamix::PlanarImage got = gleamix::allocate_output(source);
        gleamix::add_flares_tuned(source, got, map, level, s, n, nullptr, {}, tuning);
        if (got.red != want.red || got.green != want.green || got.blue != want.blue) return false;
    }
    return true;
}

}  // namespace gleamix_fuzz
