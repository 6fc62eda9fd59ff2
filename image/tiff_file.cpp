// TIFF through libtiff, over the whole file in memory (libtiff seeks freely,
// and the input may be a pipe).  The first page is read.  Grey, RGB and
// palette pictures of 1 to 16 bits and of 32-bit floats are unpacked here, so
// that colours stay as stored and samples round as for PNG; every other kind
// libtiff knows (CMYK, YCbCr without JPEG, Lab, ...) goes through libtiff's
// own RGBA conversion.

#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <new>

#include "base/parallel.h"
#include "image/decoders.h"
#include "image/exif.h"
#include "image/icc_profile.h"
#include "image/tiff_exif.h"

namespace gleamix {

namespace {

// A file in memory for libtiff's client interface: read from `data`, or
// written into `out`.
struct MemoryTiff {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::vector<std::uint8_t>* out = nullptr;
    std::uint64_t position = 0;
    bool out_of_memory = false;  // a write that could not grow `out`
    char message[256] = {};
};

extern "C" tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemoryTiff*>(h);
    if (n < 0 || m->position >= m->size) return 0;
    const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->size - m->position);
    std::memcpy(buf, m->data + m->position, take);
    m->position += take;
    return static_cast<tmsize_t>(take);
}

extern "C" tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemoryTiff*>(h);
    if (!m->out || n < 0) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    std::vector<std::uint8_t>& out = *m->out;
    try {
        if (out.size() < m->position + n) out.resize(m->position + n);
    } catch (const std::bad_alloc&) {
        m->out_of_memory = true;
        return -1;
    }
    std::memcpy(out.data() + m->position, bytes, static_cast<std::size_t>(n));
    m->position += static_cast<std::uint64_t>(n);
    m->data = out.data();
    m->size = out.size();
    return n;
}

extern "C" toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<MemoryTiff*>(h);
    const std::uint64_t size = m->out ? m->out->size() : m->size;
    std::uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? size : 0;
    m->position = base + offset;
    return m->position;
}

extern "C" int tiff_close(thandle_t) { return 0; }
extern "C" toff_t tiff_size(thandle_t h) {
    auto* m = static_cast<MemoryTiff*>(h);
    return m->out ? m->out->size() : m->size;
}
extern "C" int tiff_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void tiff_unmap(thandle_t, void*, toff_t) {}

extern "C" int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* m = static_cast<MemoryTiff*>(user);
    if (m->message[0] == 0) std::vsnprintf(m->message, sizeof m->message, fmt, ap);
    return 1;
}
extern "C" int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle open_tiff(MemoryTiff& m, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, &m);
    TIFF* t = TIFFClientOpenExt("tiff", mode, &m, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(t);
}

[[noreturn]] void throw_tiff_message(const std::string& name, const char* message) {
    // libtiff's messages start with the name given to TIFFClientOpen and
    // some end with a full stop; the message here has its own of both.
    std::string why = message;
    if (why.rfind("tiff: ", 0) == 0) why.erase(0, 6);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why.c_str()));
}

[[noreturn]] void tiff_failed(const MemoryTiff& m, const std::string& name, const char* fallback) {
    throw_tiff_message(name, m.message[0] ? m.message : fallback);
}

// Whether the first directory, or a value it points to, lies beyond the end
// of the file, as in a cut-off copy of a file whose writer put them last.
bool directory_cut_off(const std::vector<std::uint8_t>& f) {
    if (f.size() < 8) return true;
    const bool little = f[0] == 'I';
    auto get = [&](std::uint64_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{f[at + (little ? i : n - 1 - i)]} << (8 * i);
        return v;
    };
    const bool big = get(2, 2) == 43;
    if (big && f.size() < 16) return true;
    const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, inline_bytes = big ? 8 : 4;
    const std::uint64_t at = big ? get(8, 8) : get(4, 4);
    if (at >= f.size() || f.size() - at < static_cast<std::uint64_t>(count_bytes)) return true;
    const std::uint64_t entries = get(at, count_bytes);
    if ((f.size() - at - count_bytes) / entry_bytes < entries) return true;
    static constexpr int type_bytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t e = at + count_bytes + k * entry_bytes;
        const std::uint64_t type = get(e + 2, 2), count = get(e + 4, big ? 8 : 4);
        if (type >= 19 || count > (std::uint64_t{1} << 40)) continue;
        const std::uint64_t bytes = count * type_bytes[type];
        if (bytes <= static_cast<std::uint64_t>(inline_bytes)) continue;
        const std::uint64_t where = get(e + 4 + (big ? 8 : 4), inline_bytes);
        if (where > f.size() || f.size() - where < bytes) return true;
    }
    return false;
}

struct TiffKind {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    std::uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    bool tiled = false;
    std::uint32_t band_rows = 0;   // rows per strip, or tile length
    std::uint32_t tile_width = 0;
};

TiffKind kind_of(TIFF* t) {
    TiffKind k;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &k.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &k.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &k.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &k.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &k.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &k.format);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &k.orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &k.compression);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &k.photometric)) k.photometric = PHOTOMETRIC_MINISBLACK;
    k.tiled = TIFFIsTiled(t);
    if (k.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &k.tile_width);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &k.band_rows);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &k.band_rows);
    }
    if (k.orientation < 1 || k.orientation > 8) k.orientation = ORIENTATION_TOPLEFT;
    return k;
}

// The kinds unpacked here; the rest go through libtiff's RGBA conversion.
bool unpacked_here(const TiffKind& k) {
    const bool whole = k.format == SAMPLEFORMAT_UINT || k.format == SAMPLEFORMAT_VOID;
    const bool small = whole && (k.bits == 1 || k.bits == 2 || k.bits == 4 || k.bits == 8 || k.bits == 16);
    const bool real = k.format == SAMPLEFORMAT_IEEEFP && k.bits == 32;
    switch (k.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: return (small || real) && k.samples >= 1;
        case PHOTOMETRIC_RGB: return (k.bits == 8 || k.bits == 16 || real) && k.samples >= 3;
        case PHOTOMETRIC_PALETTE: return small && k.samples >= 1;
        default: return false;
    }
}

// The most one byte of a compressed strip or tile can unpack to: a file too
// short for the picture it claims is refused before the planes exist.
std::uint64_t expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1032;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return std::uint64_t{1} << 20;
        default: return std::uint64_t{1} << 16;
    }
}

// What reading holds besides the planes: a strip or tile, a band of samples
// (or libtiff's RGBA picture) and the turned copy.
std::uint64_t decoder_bytes(TIFF* t, const TiffKind& k) {
    const std::uint64_t pixels = std::uint64_t{k.width} * k.height;
    std::uint64_t bytes = 4 * pixels;
    if (unpacked_here(k)) {
        const tmsize_t chunk = k.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
        bytes = chunk > 0 ? static_cast<std::uint64_t>(chunk) : 0;
        bytes += 2 * std::uint64_t{k.width} * k.samples * std::min(k.band_rows, k.height);
    }
    if (k.orientation != ORIENTATION_TOPLEFT) bytes += 3 * pixels;
    return bytes;
}

void check_claimed_size(const TiffKind& k, std::uint64_t file_size, const std::string& name) {
    const std::uint64_t bits = std::uint64_t{k.width} * k.samples * k.bits;
    const std::uint64_t raw = (bits + 7) / 8 * k.height;
    if (file_size * expansion(k.compression) < raw) throw_truncated(name);
}

// Sample values of one chunk of a row: levels 0..255, or palette indices.
struct Unpacker {
    const TiffKind& k;
    bool indices;

    std::uint16_t value(const std::uint8_t* row, std::size_t i) const {
        switch (k.bits) {
            case 8: return row[i];
            case 16: {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * i, 2);
                return indices ? v : static_cast<std::uint16_t>((v * 255u + 32767) / 65535);
            }
            case 32: {
                float f;
                std::memcpy(&f, row + 4 * i, 4);
                const double c = f > 0 ? (f < 1 ? f : 1) : 0;  // NaN becomes 0
                return static_cast<std::uint16_t>(std::floor(c * 255.0 + 0.5));
            }
            default: {
                const unsigned per_byte = 8 / k.bits, max = (1u << k.bits) - 1;
                const unsigned shift = 8 - k.bits * (1 + i % per_byte);
                const unsigned v = (row[i / per_byte] >> shift) & max;
                return static_cast<std::uint16_t>(indices ? v : v * 255 / max);
            }
        }
    }
    // `count` samples from `row` into every `stride`-th slot of `out`.
    void unpack(const std::uint8_t* row, std::size_t count, std::uint16_t* out, std::size_t stride) const {
        for (std::size_t i = 0; i < count; ++i) out[i * stride] = value(row, i);
    }
};

// Reads bands of rows (one strip or one row of tiles tall) and hands each
// row's samples, interleaved, to the picture.
class BandReader {
public:
    BandReader(TIFF* t, const TiffKind& k, const MemoryTiff& m, const std::string& name)
        : t_(t), k_(k), m_(m), name_(name), planes_(k.planar == PLANARCONFIG_SEPARATE ? k.samples : 1),
          per_chunk_(planes_ == 1 ? k.samples : 1) {
        const tmsize_t chunk = k.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
        if (chunk <= 0 || k.band_rows == 0) throw_failed();
        chunk_.resize(static_cast<std::size_t>(chunk));
        band_.resize(std::size_t{k.width} * k.samples * std::min(k.band_rows, std::max(k.height, 1u)));
    }

    // Samples of rows first .. first + rows - 1, k.samples a pixel.
    std::uint32_t read_band(std::uint32_t first, const Unpacker& u) {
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
    const std::uint16_t* row(std::uint32_t r) const { return band_.data() + std::size_t{r} * k_.width * k_.samples; }

private:
    [[noreturn]] void throw_failed() const { tiff_failed(m_, name_, "unreadable TIFF data"); }
    std::size_t chunk_row_bytes(std::uint32_t width) const {
        return (std::size_t{width} * per_chunk_ * k_.bits + 7) / 8;
    }
    void read_strip(std::uint32_t first, std::uint32_t rows, std::uint16_t plane, const Unpacker& u) {
        const tstrip_t s = TIFFComputeStrip(t_, first, plane);
        if (TIFFReadEncodedStrip(t_, s, chunk_.data(), static_cast<tmsize_t>(chunk_.size())) < 0) throw_failed();
        const std::size_t stride = chunk_row_bytes(k_.width);
        if (stride * rows > chunk_.size()) throw_failed();
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::uint16_t* out = band_.data() + std::size_t{r} * k_.width * k_.samples + plane;
            u.unpack(chunk_.data() + r * stride, std::size_t{k_.width} * per_chunk_, out, planes_);
        }
    }
    void read_tiles(std::uint32_t first, std::uint32_t rows, std::uint16_t plane, const Unpacker& u) {
        const std::size_t stride = chunk_row_bytes(k_.tile_width);
        if (stride * rows > chunk_.size()) throw_failed();
        for (std::uint32_t x0 = 0; x0 < k_.width; x0 += k_.tile_width) {
            const ttile_t tile = TIFFComputeTile(t_, x0, first, 0, plane);
            if (TIFFReadEncodedTile(t_, tile, chunk_.data(), static_cast<tmsize_t>(chunk_.size())) < 0) throw_failed();
            const std::uint32_t cols = std::min(k_.tile_width, k_.width - x0);
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::uint16_t* out =
                    band_.data() + (std::size_t{r} * k_.width + x0) * k_.samples + plane;
                u.unpack(chunk_.data() + r * stride, std::size_t{cols} * per_chunk_, out, planes_);
            }
        }
    }

    TIFF* t_;
    const TiffKind& k_;
    const MemoryTiff& m_;
    const std::string& name_;
    std::uint16_t planes_;
    std::uint16_t per_chunk_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint16_t> band_;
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
    auto level = [](std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767) / 65535); };
    for (std::size_t i = 0; i < n; ++i) {
        p.r[i] = level(r[i]);
        p.g[i] = level(g[i]);
        p.b[i] = level(b[i]);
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

void read_unpacked(TIFF* t, const TiffKind& k, PlanarImage& image, const MemoryTiff& m, const std::string& name) {
    const bool indices = k.photometric == PHOTOMETRIC_PALETTE;
    const TiffPalette palette = indices ? palette_of(t, k, name) : TiffPalette{};
    const Unpacker u{k, indices};
    BandReader bands(t, k, m, name);
    for (std::uint32_t first = 0; first < k.height;) {
        const std::uint32_t rows = bands.read_band(first, u);
        for (std::uint32_t r = 0; r < rows; ++r) place_pixels(image, first + r, bands.row(r), k, palette);
        first += rows;
    }
}

// Through libtiff's RGBA conversion, in the order the rows and columns are
// stored (turned upright afterwards, as the unpacked kinds are: libtiff itself
// would only flip, never transpose).
void read_through_rgba(TIFF* t, const TiffKind& k, PlanarImage& image, const std::string& name) {
    char message[1024] = {};  // the size libtiff writes its messages into
    TIFFRGBAImage rgba_image;
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&rgba_image, t, 0, message)) {
        throw_tiff_message(name, message[0] ? message : "unsupported TIFF kind");
    }
    rgba_image.orientation = ORIENTATION_TOPLEFT;
    rgba_image.req_orientation = ORIENTATION_TOPLEFT;
    std::vector<std::uint32_t> rgba;
    bool ok = false;
    try {
        rgba.resize(std::size_t{k.width} * k.height);
        ok = TIFFRGBAImageGet(&rgba_image, rgba.data(), k.width, k.height) != 0;
    } catch (...) {
        TIFFRGBAImageEnd(&rgba_image);
        throw;
    }
    TIFFRGBAImageEnd(&rgba_image);
    if (!ok) throw_tiff_message(name, "unreadable TIFF data");
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        image.red[i] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
        image.green[i] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
        image.blue[i] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
    }
}

// The ICC profile and XMP packet; Exif is read from the file's bytes.
void read_metadata(TIFF* t, Metadata& metadata) {
    std::uint32_t n = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &data) && data &&
        icc_profile_fits_rgb({static_cast<const std::uint8_t*>(data), n})) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        metadata.icc.assign(p, p + n);
    }
    n = 0;
    data = nullptr;
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &data) && data) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        metadata.xmp.assign(p, p + n);
    }
}

}  // namespace

PlanarImage decode_tiff(ByteReader& in, const std::string& name) {
    const std::vector<std::uint8_t> file = read_rest(in, name);
    MemoryTiff m;
    m.data = file.data();
    m.size = file.size();
    TiffHandle t = open_tiff(m, "rm");
    if (!t) {
        if (directory_cut_off(file)) throw_truncated(name);
        tiff_failed(m, name, "unreadable TIFF header");
    }
    TiffKind k = kind_of(t.get());
    if (k.width > 65535 || k.height > 65535) {
        throw Error(format_message("Unsupported image file %s: width or height above 65535.\n", name.c_str()));
    }
    if (k.photometric == PHOTOMETRIC_YCBCR && k.compression == COMPRESSION_JPEG) {
        // The JPEG codec turns YCbCr into RGB itself, subsampling undone.
        TIFFSetField(t.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        k.photometric = PHOTOMETRIC_RGB;
    }
    if (k.tiled && (k.tile_width == 0 || k.tile_width > 65536 || k.band_rows > 65536)) {
        tiff_failed(m, name, "TIFF tiles of odd size");
    }
    check_claimed_size(k, file.size(), name);
    check_picture_fits(in, k.width, k.height, decoder_bytes(t.get(), k));

    PlanarImage image;
    allocate_read_planes(image, k.width, k.height, name);
    if (image.pixel_count() == 0) return image;
    try {
        if (unpacked_here(k)) {
            read_unpacked(t.get(), k, image, m, name);
        } else {
            read_through_rgba(t.get(), k, image, name);
        }
        image = turned_upright(std::move(image), k.orientation);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
    read_metadata(t.get(), image.metadata);
    image.metadata.exif = exif_of_tiff_file(file);
    return image;
}

namespace {

// Exif's descriptive tags become the file's own; its sub-directories are
// appended once the file is complete (see append_exif_directories), pointed
// to by entries whose values are filled in then.
void set_exif_tags(TIFF* t, const Metadata& md) {
    for (const ExifText& e : exif_text_tags(md.exif)) TIFFSetField(t, e.tag, e.text.data());
    const unsigned directories = exif_directories(md.exif);
    if (directories & 1) TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});
    if (directories & 2) TIFFSetField(t, TIFFTAG_GPSIFD, std::uint64_t{0});
}

// Rows y .. y + rows - 1 as RGB with the horizontal predictor (each byte less
// the same channel's byte one pixel to the left), as one zlib stream.
bool deflate_strip(const PlanarImage& image, std::uint32_t y, std::uint32_t rows, std::vector<std::uint8_t>& out) {
    const std::size_t row_bytes = std::size_t{image.width} * 3;
    std::vector<std::uint8_t> raw(row_bytes * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = raw.data() + r * row_bytes;
        rgb_row_of(image, y + r, row);
        for (std::size_t i = row_bytes; i-- > 3;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - 3]);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out.resize(size);
    const int deflated = compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    if (deflated == Z_MEM_ERROR) throw std::bad_alloc();
    if (deflated != Z_OK) return false;
    out.resize(size);
    return true;
}

bool write_tiff_into(TIFF* t, const PlanarImage& image, bool with_exif, unsigned threads) {
    const std::uint32_t rows_per_strip =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::size_t{1} << 16) / (std::size_t{image.width} * 3 + 1)));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    const Metadata& md = image.metadata;
    if (icc_profile_fits_rgb(md.icc)) {
        TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(md.icc.size()), md.icc.data());
    }
    if (!md.xmp.empty()) TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(md.xmp.size()), md.xmp.data());
    if (with_exif) set_exif_tags(t, md);
    // Strips deflated on every thread, a group at a time, written in order.
    const std::uint32_t strips = (image.height + rows_per_strip - 1) / rows_per_strip;
    const std::uint32_t group = 4 * std::max(1u, threads);
    std::vector<std::vector<std::uint8_t>> packed(std::min(group, strips));
    for (std::uint32_t first = 0; first < strips; first += group) {
        const std::uint32_t count = std::min(group, strips - first);
        bool failed = false;
        parallel_for(threads, count, [&](std::size_t k, unsigned) {
            const std::uint32_t y = (first + static_cast<std::uint32_t>(k)) * rows_per_strip;
            if (!deflate_strip(image, y, std::min(rows_per_strip, image.height - y), packed[k])) failed = true;
        });
        if (failed) return false;
        for (std::uint32_t k = 0; k < count; ++k) {
            if (TIFFWriteRawStrip(t, first + k, packed[k].data(), static_cast<tmsize_t>(packed[k].size())) < 0) {
                return false;
            }
        }
    }
    return TIFFWriteDirectory(t) != 0;
}

}  // namespace

bool encode_tiff(const PlanarImage& image, std::FILE* out, unsigned threads) {
    std::vector<std::uint8_t> bytes;
    // Room for the file at its largest, deflate's bound of every strip, made
    // once: growing it as the strips come would copy it again and again and
    // hold up to three times its size at once, as many bytes as the picture
    // compresses to, which no memory check can know beforehand.  Pages not
    // written are never touched.
    const std::uint64_t raw = image.pixel_count() * 3;
    bytes.reserve(static_cast<std::size_t>(raw + raw / 500 + (std::uint64_t{1} << 20)));
    MemoryTiff m;
    m.out = &bytes;
    const bool big = raw > (std::uint64_t{3} << 30);
    bool written = false;
    {
        // Little-endian on every machine, so that the bytes are the same;
        // BigTIFF only where 32-bit offsets could not reach the end.
        TiffHandle t = open_tiff(m, big ? "w8l" : "wl");
        written = t && write_tiff_into(t.get(), image, !big, threads);
    }
    if (m.out_of_memory) throw std::bad_alloc();
    if (!written) return false;
    if (!big && exif_directories(image.metadata.exif) != 0 &&
        !append_exif_directories(bytes, image.metadata.exif)) {
        return false;
    }
    // A failed write is left in the stream's error flag.
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    return true;
}

}  // namespace gleamix
