// The samples of grey, RGB and palette TIFFs unpacked here rather than through
// libtiff's RGBA conversion, so that colours stay as stored and samples round
// as every other format's: whole samples of 1 to 16 bits, signed ones of 2 to
// 16, and reals of 16, 32 and 64 bits, as 8-bit levels or at their depth.

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <limits>
#include <type_traits>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/sample_level.h"
#include "image/tiff_reading.h"

namespace gleamix {

bool unpacked_here(const TiffKind& k) {
    const bool whole = (k.format == SAMPLEFORMAT_UINT || k.format == SAMPLEFORMAT_VOID) && k.bits >= 1 && k.bits <= 16;
    const bool signed_whole = k.format == SAMPLEFORMAT_INT && k.bits >= 2 && k.bits <= 16;
    const bool real = k.format == SAMPLEFORMAT_IEEEFP && (k.bits == 16 || k.bits == 32 || k.bits == 64);
    switch (k.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: return (whole || signed_whole || real) && k.samples >= 1;
        case PHOTOMETRIC_RGB: return (whole || signed_whole || real) && k.samples >= 3;
        case PHOTOMETRIC_PALETTE: return whole && k.samples >= 1;
        default: return false;
    }
}

namespace {

// A half-precision float as a double, exactly.
double half_value(std::uint16_t h) {
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    double v;
    if (exponent == 0) {
        v = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        v = mantissa ? NAN : INFINITY;
    } else {
        v = std::ldexp(1024 + mantissa, exponent - 25);
    }
    return h & 0x8000 ? -v : v;
}

// Sample values of one chunk of a row: levels 0..255 or 0..65535 as the
// picture's depth says, palette indices, or floats as stored.  libtiff hands
// 16-, 32- and 64-bit samples over in the machine's byte order; narrower
// ones stay packed, first bit highest.
struct Unpacker {
    const TiffKind& k;
    bool indices;
    Depth depth;

    // Sample i of `row` as stored, its bits the low `k.bits` of the result.
    std::uint32_t raw(const std::uint8_t* row, std::size_t i) const {
        if (k.bits == 8) return row[i];
        if (k.bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            return v;
        }
        // At most 16 bits from any bit of a byte on lie in three bytes;
        // the chunk has three bytes to spare past its last row.
        const std::size_t bit = i * k.bits;
        const std::uint8_t* p = row + bit / 8;
        const std::uint32_t window = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        return window >> (24 - k.bits - bit % 8) & ((1u << k.bits) - 1);
    }
    double real(const std::uint8_t* row, std::size_t i) const {
        if (k.bits == 16) {
            std::uint16_t h;
            std::memcpy(&h, row + 2 * i, 2);
            return half_value(h);
        }
        if (k.bits == 32) {
            float f;
            std::memcpy(&f, row + 4 * i, 4);
            return f;
        }
        double d;
        std::memcpy(&d, row + 8 * i, 8);
        return d;
    }
    std::uint16_t level(std::uint32_t v, std::uint32_t max) const {
        return depth == Depth::u16 ? deep_level_of_sample(v, max) : level_of_sample(v, max);
    }
    std::uint16_t value(const std::uint8_t* row, std::size_t i) const {
        if (k.format == SAMPLEFORMAT_IEEEFP) return level_of_real(real(row, i));
        const std::uint32_t v = raw(row, i);
        if (indices) return static_cast<std::uint16_t>(v);
        if (k.format != SAMPLEFORMAT_INT) return level(v, (1u << k.bits) - 1);
        // Two's complement: 0 is black as for reals, the largest value white,
        // and the negative values lie below black.
        const std::uint32_t sign = 1u << (k.bits - 1);
        return v & sign ? 0 : level(v, sign - 1);
    }
    // `count` samples from `row` into every `stride`-th slot of `out`.
    void unpack(const std::uint8_t* row, std::size_t count, std::uint16_t* out, std::size_t stride) const {
        const bool whole = k.format == SAMPLEFORMAT_UINT || k.format == SAMPLEFORMAT_VOID;
        if (k.bits == 8 && whole) {
            // Bytes are their own levels and indices: the common case, kept quick.
            for (std::size_t i = 0; i < count; ++i) out[i * stride] = row[i];
            return;
        }
        if (k.bits == 16 && whole && depth == Depth::u16) {
            // And 16-bit samples their own 16-bit levels.
            for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * stride, row + 2 * i, 2);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) out[i * stride] = value(row, i);
    }
    // Floats kept: singles bit for bit (a NaN's payload too, which a trip
    // through a double may change), halves exactly, doubles rounded to the
    // nearest float; NaN halves and doubles as float's quiet NaN.
    void unpack(const std::uint8_t* row, std::size_t count, float* out, std::size_t stride) const {
        if (k.bits == 32) {
            for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * stride, row + 4 * i, 4);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double v = real(row, i);
            out[i * stride] = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
        }
    }
};

// Reads bands of rows (one strip or one row of tiles tall) and hands each
// row's samples, interleaved, to the picture: levels or indices as S =
// std::uint16_t, floats as S = float.
template <class S>
class BandReader {
public:
    BandReader(TIFF* t, const TiffKind& k, MemoryTiff& m, const std::string& name)
        : t_(t), k_(k), m_(m), name_(name),
          planes_(k.planar == PLANARCONFIG_SEPARATE ? k.samples : 1), per_chunk_(planes_ == 1 ? k.samples : 1) {
        const tmsize_t chunk = k.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
        if (chunk <= 0 || k.band_rows == 0) throw_failed();
        chunk_.resize(static_cast<std::size_t>(chunk) + 3);
        band_.resize(std::size_t{k.width} * k.samples * std::min(k.band_rows, std::max(k.height, 1u)));
    }

    // Samples of rows first .. first + rows - 1, k.samples a pixel.
    std::uint32_t read_band(std::uint32_t first, const Unpacker& u) {
        warning_.clear();
        const std::uint32_t rows = std::min(k_.band_rows, k_.height - first);
        for (std::uint16_t p = 0; p < planes_; ++p) {
            if (k_.tiled) {
                read_tiles(first, rows, p, u);
            } else {
                read_strip(first, rows, p, u);
            }
        }
        return rows;
    }
    const S* row(std::uint32_t r) const { return band_.data() + std::size_t{r} * k_.width * k_.samples; }
    // The first warning of a chunk the last band kept in part; empty if none.
    const std::string& warning() const { return warning_; }

private:
    [[noreturn]] void throw_failed() const { tiff_failed(m_, name_, "unreadable TIFF data"); }
    std::size_t chunk_row_bytes(std::uint32_t width) const {
        return (std::size_t{width} * per_chunk_ * k_.bits + 7) / 8;
    }
    bool forgiven() const {
        const bool fax = k_.compression == COMPRESSION_CCITTRLE || k_.compression == COMPRESSION_CCITTRLEW ||
                         k_.compression == COMPRESSION_CCITTFAX3 || k_.compression == COMPRESSION_CCITTFAX4;
        return fax && m_.message[0] == 0 && m_.warning[0] != 0;
    }
    // Each chunk's read starts with no message, so that what libtiff says
    // is about that chunk.
    void clear() {
        std::fill(chunk_.begin(), chunk_.end(), 0);
        m_.message[0] = m_.warning[0] = 0;
    }
    // The chunk decoded, or as much of it as a fax codec could.
    void decoded(tmsize_t got) {
        if (got >= 0) return;
        if (!forgiven()) throw_failed();
        if (warning_.empty()) warning_ = m_.warning;
    }
    void read_strip(std::uint32_t first, std::uint32_t rows, std::uint16_t plane, const Unpacker& u) {
        const tstrip_t s = TIFFComputeStrip(t_, first, plane);
        clear();
        decoded(TIFFReadEncodedStrip(t_, s, chunk_.data(), static_cast<tmsize_t>(chunk_.size() - 3)));
        const std::size_t stride = chunk_row_bytes(k_.width);
        if (stride * rows > chunk_.size() - 3) throw_failed();
        for (std::uint32_t r = 0; r < rows; ++r) {
            S* out = band_.data() + std::size_t{r} * k_.width * k_.samples + plane;
            u.unpack(chunk_.data() + r * stride, std::size_t{k_.width} * per_chunk_, out, planes_);
        }
    }
    void read_tiles(std::uint32_t first, std::uint32_t rows, std::uint16_t plane, const Unpacker& u) {
        const std::size_t stride = chunk_row_bytes(k_.tile_width);
        if (stride * rows > chunk_.size() - 3) throw_failed();
        for (std::uint32_t x0 = 0; x0 < k_.width; x0 += k_.tile_width) {
            const ttile_t tile = TIFFComputeTile(t_, x0, first, 0, plane);
            clear();
            decoded(TIFFReadEncodedTile(t_, tile, chunk_.data(), static_cast<tmsize_t>(chunk_.size() - 3)));
            const std::uint32_t cols = std::min(k_.tile_width, k_.width - x0);
            for (std::uint32_t r = 0; r < rows; ++r) {
                S* out = band_.data() + (std::size_t{r} * k_.width + x0) * k_.samples + plane;
                u.unpack(chunk_.data() + r * stride, std::size_t{cols} * per_chunk_, out, planes_);
            }
        }
    }

    TIFF* t_;
    const TiffKind& k_;
    MemoryTiff& m_;
    const std::string& name_;
    std::string warning_;
    std::uint16_t planes_;
    std::uint16_t per_chunk_;
    std::vector<std::uint8_t> chunk_;
    std::vector<S> band_;
};

// A palette's 16-bit entries to 8-bit levels.
struct TiffPalette {
    std::vector<std::uint8_t> r, g, b;
};

TiffPalette palette_of(TIFF* t, const TiffKind& k, const std::string& name) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) {
        throw Error(format_message("Unsupported image file %s: TIFF palette missing.\n", name.c_str()));
    }
    const std::size_t n = std::size_t{1} << k.bits;
    TiffPalette p{std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        p.r[i] = level_of_sample(r[i], 65535);
        p.g[i] = level_of_sample(g[i], 65535);
        p.b[i] = level_of_sample(b[i], 65535);
    }
    return p;
}

void place_pixels(PlanarImage& image, std::uint32_t y, const std::uint16_t* s, const TiffKind& k,
                  const TiffPalette& palette) {
    const std::size_t base = std::size_t{y} * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x, s += k.samples) {
        std::uint8_t r, g, b;
        switch (k.photometric) {
            case PHOTOMETRIC_RGB: r = static_cast<std::uint8_t>(s[0]), g = static_cast<std::uint8_t>(s[1]),
                                  b = static_cast<std::uint8_t>(s[2]); break;
            case PHOTOMETRIC_PALETTE: r = palette.r[s[0]], g = palette.g[s[0]], b = palette.b[s[0]]; break;
            case PHOTOMETRIC_MINISWHITE: r = g = b = static_cast<std::uint8_t>(255 - s[0]); break;
            default: r = g = b = static_cast<std::uint8_t>(s[0]); break;
        }
        image.red[base + x] = r;
        image.green[base + x] = g;
        image.blue[base + x] = b;
    }
}

// 16-bit levels, or floats (white-is-zero ones as 1 - s), kept at depth.
template <class S>
void place_deep_pixels(PlanarImage& image, std::uint32_t y, const S* s, const TiffKind& k, const TiffPalette&) {
    const std::size_t base = std::size_t{y} * image.width;
    auto red = image.samples<S>(image.red), green = image.samples<S>(image.green), blue = image.samples<S>(image.blue);
    const S white = std::is_same_v<S, float> ? S(1) : S(65535);
    for (std::uint32_t x = 0; x < image.width; ++x, s += k.samples) {
        S r, g, b;
        switch (k.photometric) {
            case PHOTOMETRIC_RGB: r = s[0], g = s[1], b = s[2]; break;
            case PHOTOMETRIC_MINISWHITE: r = g = b = static_cast<S>(white - s[0]); break;
            default: r = g = b = s[0]; break;
        }
        red[base + x] = r;
        green[base + x] = g;
        blue[base + x] = b;
    }
}

// What each band came to: a failure, or the warning it kept.
struct BandOutcome {
    std::exception_ptr failure;
    std::string warning;
};

template <class S, class Place>
void read_bands(TIFF* t, const TiffKind& k, PlanarImage& image, MemoryTiff& m, const std::string& name,
                const Unpacker& u, const TiffPalette& palette, Place&& place, unsigned threads,
                const OpenTiffCopy& open_copy) {
    // No rows a band: the first reader made refuses the file.
    const std::size_t bands = k.band_rows == 0 ? 1 : (std::size_t{k.height} + k.band_rows - 1) / k.band_rows;
    if (!open_copy) threads = 1;
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), bands));
    std::vector<BandOutcome> outcomes(bands);
    // Thread 0 is the caller's, on the file's own handle.
    std::vector<std::unique_ptr<TiffCopy>> copies(threads);
    std::vector<std::unique_ptr<BandReader<S>>> readers(threads);
    parallel_for(threads, bands, [&](std::size_t b, unsigned id) {
        try {
            if (!readers[id]) {
                if (id > 0) copies[id] = open_copy();
                TIFF* handle = id > 0 ? copies[id]->t.get() : t;
                readers[id] = std::make_unique<BandReader<S>>(handle, k, id > 0 ? copies[id]->m : m, name);
            }
            BandReader<S>& reader = *readers[id];
            const auto first = static_cast<std::uint32_t>(b * k.band_rows);
            const std::uint32_t rows = reader.read_band(first, u);
            for (std::uint32_t r = 0; r < rows; ++r) place(image, first + r, reader.row(r), k, palette);
            outcomes[b].warning = reader.warning();
        } catch (...) {
            outcomes[b].failure = std::current_exception();
        }
    });
    for (const BandOutcome& o : outcomes) {
        if (o.failure) std::rethrow_exception(o.failure);
        if (!o.warning.empty() && image.warnings.empty()) image.warnings.push_back(o.warning);
    }
}

}  // namespace

Depth unpacked_depth(const TiffKind& k) {
    if (k.format == SAMPLEFORMAT_IEEEFP) return Depth::f32;
    if (k.photometric == PHOTOMETRIC_PALETTE || k.bits <= 8) return Depth::u8;
    return Depth::u16;
}

void read_unpacked(TIFF* t, const TiffKind& k, PlanarImage& image, MemoryTiff& m, const std::string& name,
                   unsigned threads, const OpenTiffCopy& open_copy) {
    const bool indices = k.photometric == PHOTOMETRIC_PALETTE;
    const TiffPalette palette = indices ? palette_of(t, k, name) : TiffPalette{};
    const Unpacker u{k, indices, image.depth};
    switch (image.depth) {
        case Depth::u8:
            return read_bands<std::uint16_t>(t, k, image, m, name, u, palette, place_pixels, threads, open_copy);
        case Depth::u16:
            return read_bands<std::uint16_t>(t, k, image, m, name, u, palette, place_deep_pixels<std::uint16_t>,
                                             threads, open_copy);
        case Depth::f32:
            read_bands<float>(t, k, image, m, name, u, palette, place_deep_pixels<float>, threads, open_copy);
            measure_float_samples(image, threads);
            return;
    }
}

}  // namespace gleamix
