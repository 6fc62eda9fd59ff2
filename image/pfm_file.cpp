// Float anymaps: "PF" (RGB) or "Pf" (grey), the width, the height and a scale
// as text, each after white space, then one blank and the samples as 32-bit
// floats, rows bottom-up, little-endian when the scale is negative and
// big-endian otherwise.  The scale's size is not applied: the samples are
// read as stored.  Written little-endian with the scale -1.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/sample_level.h"

namespace gleamix {

namespace {

[[noreturn]] void throw_bad_pfm(const std::string& name, const char* why) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why));
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct PfmHeader {
    int channels = 3;
    std::uint32_t width = 0, height = 0;
    bool little = true;
};

// The next word of the header after white space, at most 64 characters.
std::string header_word(ByteReader& in, const std::string& name) {
    std::string word;
    for (;;) {
        std::uint8_t c;
        if (!in.read(&c, 1)) throw_truncated(name);
        if (is_blank(c)) {
            if (word.empty()) continue;
            return word;
        }
        if (word.size() == 64) throw_bad_pfm(name, "malformed PFM header");
        word += static_cast<char>(c);
    }
}

std::uint32_t header_size(ByteReader& in, const std::string& name) {
    const std::string word = header_word(in, name);
    std::uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') throw_bad_pfm(name, "malformed PFM header");
        if (v <= 65536) v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) throw_bad_pfm(name, "width or height above 65535");
    return static_cast<std::uint32_t>(v);
}

// The scale ends the header with the one blank after it.
PfmHeader read_header(ByteReader& in, const std::string& name) {
    std::uint8_t magic[2];
    if (!in.read(magic, 2)) throw_truncated(name);
    PfmHeader h;
    h.channels = magic[1] == 'f' ? 1 : 3;
    h.width = header_size(in, name);
    h.height = header_size(in, name);
    const std::string scale = header_word(in, name);
    double s = 0;
    const auto [end, error] = std::from_chars(scale.data(), scale.data() + scale.size(), s);
    if (error != std::errc() || end != scale.data() + scale.size() || !std::isfinite(s) || s == 0) {
        throw_bad_pfm(name, "malformed PFM header");
    }
    h.little = s < 0;
    if (h.width == 0 || h.height == 0) throw_bad_pfm(name, "a picture of no pixels");
    return h;
}

// One plane's samples of a row of the file into the picture's row, as bits
// in the machine's order: copied rather than passed as floats, so that a
// NaN keeps its payload.
void place_samples(const std::uint8_t* from, std::size_t step, std::uint32_t count, bool swap, std::uint8_t* to) {
    for (std::uint32_t x = 0; x < count; ++x, from += step, to += 4) {
        std::uint32_t bits;
        std::memcpy(&bits, from, 4);
        if (swap) bits = __builtin_bswap32(bits);
        std::memcpy(to, &bits, 4);
    }
}

}  // namespace

bool looks_like_pfm(std::span<const std::uint8_t> first) {
    return first.size() >= 3 && first[0] == 'P' && (first[1] == 'F' || first[1] == 'f') && is_blank(first[2]);
}

namespace {

constexpr std::size_t batch_bytes = 1 << 20;

// Rows r .. r + count - 1 of the file, bottom-up, from `raw` into the planes.
void place_rows(const std::uint8_t* raw, std::uint32_t r, std::uint32_t count, const PfmHeader& h,
                PlanarImage& image) {
    const std::size_t row_bytes = std::size_t{h.width} * h.channels * 4;
    std::uint8_t* planes[3] = {image.red.data(), image.green.data(), image.blue.data()};
    const bool swap = h.little != (std::endian::native == std::endian::little);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* row = raw + k * row_bytes;
        const std::size_t base = std::size_t{h.height - 1 - (r + k)} * h.width;
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t* from = row + 4 * (h.channels == 3 ? c : 0);
            place_samples(from, 4 * std::size_t(h.channels), h.width, swap, planes[c] + 4 * base);
        }
    }
}

// Where the file can be read at any offset, each thread reads a megabyte of
// rows at a time itself, visit(raw, first row, rows) each batch, so that the
// copying is shared out too; a failure is the first batch's.
template <class Visit>
void visit_batches_at(ByteReader& in, const PfmHeader& h, const std::string& name, unsigned threads,
                      std::uint32_t most, Visit&& visit) {
    const std::size_t row_bytes = std::size_t{h.width} * h.channels * 4;
    const std::size_t batches = (h.height + most - 1) / most;
    std::vector<std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>> raw(std::max(threads, 1u));
    std::vector<std::exception_ptr> failures(batches);
    const std::uint64_t start = in.position();
    parallel_for(threads, batches, [&](std::size_t b, unsigned id) {
        try {
            const auto first = static_cast<std::uint32_t>(b * most);
            const std::uint32_t count = std::min(most, h.height - first);
            raw[id].resize(std::size_t{most} * row_bytes);
            if (!in.read_at(start + std::uint64_t{first} * row_bytes, raw[id].data(), count * row_bytes)) {
                throw_truncated(name);
            }
            visit(raw[id].data(), first, count);
        } catch (...) {
            failures[b] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Otherwise the batches are read in turn and placed on every thread.
void read_rows(ByteReader& in, const PfmHeader& h, PlanarImage& image, const std::string& name, unsigned threads,
               std::uint32_t most) {
    const std::size_t row_bytes = std::size_t{h.width} * h.channels * 4;
    if (threads > 1 && in.random_access()) {
        visit_batches_at(in, h, name, threads, most, [&](const std::uint8_t* raw, std::uint32_t first,
                                                         std::uint32_t count) { place_rows(raw, first, count, h, image); });
        in.skip(std::uint64_t{h.height} * row_bytes);
        return;
    }
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> batch(std::size_t{most} * row_bytes);
    for (std::uint32_t first = 0; first < h.height; first += most) {
        const std::uint32_t count = std::min(most, h.height - first);
        if (!in.read(batch.data(), count * row_bytes)) throw_truncated(name);
        const std::uint32_t share = (count + std::max(threads, 1u) - 1) / std::max(threads, 1u);
        parallel_for(threads, (count + share - 1) / share, [&](std::size_t k, unsigned) {
            const auto at = static_cast<std::uint32_t>(k * share);
            place_rows(batch.data() + at * row_bytes, first + at, std::min(share, count - at), h, image);
        });
    }
}

float sample_at(const std::uint8_t* p, bool swap) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    return std::bit_cast<float>(swap ? __builtin_bswap32(bits) : bits);
}

// A file read for a depth below its floats', where it can be read at any
// offset, is read twice: once to measure its samples, once to lower them
// straight into the planes, rather than held as floats and lowered after
// (the same levels as convert_depth's, and the same count of samples that
// are not finite, a grey file's once for each plane).
template <class To>
PlanarImage read_lowered(ByteReader& in, const PfmHeader& h, const std::string& name, unsigned threads,
                         std::uint32_t most, Depth depth) {
    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name, depth);
    const bool swap = h.little != (std::endian::native == std::endian::little);
    const std::size_t samples = std::size_t{h.width} * h.channels;
    std::vector<std::uint64_t> non_finite((h.height + most - 1) / most);
    std::vector<float> largest(non_finite.size(), 1);
    visit_batches_at(in, h, name, threads, most, [&](const std::uint8_t* raw, std::uint32_t first, std::uint32_t count) {
        std::uint64_t bad = 0;
        float top = 1;
        for (std::size_t i = 0; i < count * samples; ++i) {
            const float s = sample_at(raw + 4 * i, swap);
            if (!std::isfinite(s)) ++bad;
            else top = std::max(top, s);
        }
        non_finite[first / most] = bad;
        largest[first / most] = top;
    });
    double scale = 1;
    for (std::size_t b = 0; b < non_finite.size(); ++b) {
        image.non_finite += non_finite[b] * (h.channels == 1 ? 3 : 1);
        scale = std::max<double>(scale, largest[b]);
    }
    const double top = top_level(depth);
    To* planes[3] = {image.samples<To>(image.red).data(), image.samples<To>(image.green).data(),
                     image.samples<To>(image.blue).data()};
    visit_batches_at(in, h, name, threads, most, [&](const std::uint8_t* raw, std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k, raw += samples * 4) {
            const std::size_t base = std::size_t{h.height - 1 - (first + k)} * h.width;
            for (int c = 0; c < 3; ++c) {
                const std::uint8_t* from = raw + 4 * (h.channels == 3 ? c : 0);
                for (std::uint32_t x = 0; x < h.width; ++x, from += 4 * h.channels) {
                    planes[c][base + x] = static_cast<To>(lowered_level(sample_at(from, swap), scale, top));
                }
            }
        }
    });
    in.skip(std::uint64_t{h.height} * samples * 4);
    return image;
}

}  // namespace

PlanarImage decode_pfm(ByteReader& in, const std::string& name, unsigned threads) {
    const PfmHeader h = read_header(in, name);
    const std::size_t row_bytes = std::size_t{h.width} * h.channels * 4;
    if (in.remaining() && *in.remaining() < std::uint64_t{row_bytes} * h.height) throw_truncated(name);
    const auto most = static_cast<std::uint32_t>(std::clamp<std::size_t>(batch_bytes / row_bytes, 1, h.height));
    const bool each_its_own = threads > 1 && in.random_access();
    const std::uint64_t batch = std::uint64_t{most} * row_bytes;
    const std::uint64_t batches = each_its_own ? threads * batch : batch;
    const Depth depth = in.depth_cap();
    if (depth < Depth::f32 && in.random_access()) {
        check_picture_fits(in, h.width, h.height, depth, batches, std::max(threads, 1u));
        if (depth == Depth::u8) return read_lowered<std::uint8_t>(in, h, name, threads, most, depth);
        return read_lowered<std::uint16_t>(in, h, name, threads, most, depth);
    }
    check_picture_fits(in, h.width, h.height, Depth::f32, batches, std::max(threads, 1u));

    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name, Depth::f32);
    read_rows(in, h, image, name, threads, most);
    measure_float_samples(image, threads);
    return image;
}

namespace {

// One plane's samples of a picture's row as little-endian floats, every
// `step` bytes of `to`: levels s as s / M, one division rounded once, as
// convert_depth raises them; floats copied, so that a NaN keeps its payload.
template <class T>
void put_samples(const T* from, std::uint32_t count, std::size_t step, std::uint8_t* to) {
    for (std::uint32_t x = 0; x < count; ++x, to += step) {
        std::uint32_t bits;
        if constexpr (std::is_same_v<T, float>) {
            std::memcpy(&bits, from + x, 4);
        } else {
            constexpr float top = std::is_same_v<T, std::uint8_t> ? 255.0f : 65535.0f;
            bits = std::bit_cast<std::uint32_t>(static_cast<float>(from[x]) / top);
        }
        if constexpr (std::endian::native != std::endian::little) bits = __builtin_bswap32(bits);
        std::memcpy(to, &bits, 4);
    }
}

template <class T>
void put_row(const PlanarImage& image, std::uint32_t y, int channels, std::uint8_t* row) {
    const Plane* planes[3] = {&image.red, &image.green, &image.blue};
    for (int c = 0; c < channels; ++c) {
        const T* from = image.samples<T>(*planes[c]).data() + std::size_t{y} * image.width;
        put_samples(from, image.width, 4 * std::size_t(channels), row + 4 * c);
    }
}

}  // namespace

bool encode_pfm(const PlanarImage& image, std::FILE* out) {
    const int channels = every_pixel_grey(image) ? 1 : 3;
    std::fprintf(out, "%s\n%u %u\n-1.0\n", channels == 1 ? "Pf" : "PF", image.width, image.height);
    const auto put = image.depth == Depth::u8 ? put_row<std::uint8_t>
                     : image.depth == Depth::u16 ? put_row<std::uint16_t> : put_row<float>;
    std::vector<std::uint8_t> row(std::size_t{image.width} * channels * 4);
    for (std::uint32_t r = 0; r < image.height; ++r) {
        put(image, image.height - 1 - r, channels, row.data());
        // A failed write is left in the stream's error flag.
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) break;
    }
    return true;
}

}  // namespace gleamix
