// TIFF through libtiff, which seeks freely: over a file read at its
// offsets, or over the whole of a pipe's bytes in memory.  The first page is
// read, libtiff seeing only the entries of its directory that decide the
// pixels.  Grey, RGB and palette pictures are unpacked here
// (tiff_unpack.cpp); every other kind libtiff knows (CMYK, YCbCr without
// JPEG, Lab, ...) goes through libtiff's own RGBA conversion.

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "base/memory_limits.h"
#include "base/parallel.h"
#include "image/codecs.h"
#include "image/exif.h"
#include "image/icc_profile.h"
#include "image/tiff_directory.h"
#include "image/tiff_exif.h"
#include "image/tiff_reading.h"

namespace gleamix {

namespace {

extern "C" tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemoryTiff*>(h);
    if (n < 0 || m->position >= m->size) return 0;
    const std::uint64_t from = m->position;
    const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->size - from);
    auto* to = static_cast<std::uint8_t*>(buf);
    if (!m->file) {
        std::memcpy(to, m->data + from, take);
    } else if (!m->file->read_at(m->origin + from, to, static_cast<std::size_t>(take))) {
        return 0;
    }
    // The kept directory, wherever the read meets it.
    const std::uint64_t patch_end = m->patch_at + m->patch.size();
    if (from < patch_end && m->patch_at < from + take) {
        const std::uint64_t begin = std::max(from, m->patch_at), end = std::min(from + take, patch_end);
        std::memcpy(to + (begin - from), m->patch.data() + (begin - m->patch_at), end - begin);
    }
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
    // The offset is unsigned, so a step back arrives as a huge number and the sum wraps to the
    // right place: 100 plus a wrapped -20 is 80. Positions past the end are allowed.
    m->position = base + offset;
    return m->position;
}

// Nothing to release, as the memory belongs to the caller.
extern "C" int tiff_close(thandle_t) { return 0; }
extern "C" toff_t tiff_size(thandle_t h) {
    auto* m = static_cast<MemoryTiff*>(h);
    return m->out ? m->out->size() : m->size;
}
// Returning 0 declines the mapping, which sends libtiff through tiff_read.
extern "C" int tiff_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void tiff_unmap(thandle_t, void*, toff_t) {}

extern "C" int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* m = static_cast<MemoryTiff*>(user);
    if (m->message[0] == 0) std::vsnprintf(m->message, sizeof m->message, fmt, ap);
    return 1;
}
extern "C" int tiff_on_warning(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* m = static_cast<MemoryTiff*>(user);
    if (m->warning[0] == 0) std::vsnprintf(m->warning, sizeof m->warning, fmt, ap);
    return 1;
}

// `largest` caps every single allocation libtiff makes for the file.
TiffHandle open_tiff(MemoryTiff& m, const char* mode, std::uint64_t largest = 0) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, &m);
    if (largest != 0) {
        const auto cap = std::min<std::uint64_t>(largest, std::numeric_limits<tmsize_t>::max());
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(cap));
    }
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

// Whether the first directory, or a value it points to, lies beyond the end
// of the file, as in a cut-off copy of a file whose writer put them last.
bool directory_cut_off(const std::optional<TiffBytes>& t) {
    if (!t) return true;
    const auto entries = t->entries(t->first_directory(), std::numeric_limits<std::uint64_t>::max());
    if (!entries) return true;
    for (const TiffEntry& e : *entries) {
        if (e.value_bytes == 0 || e.value_inline || e.count > (std::uint64_t{1} << 40)) continue;
        if (!t->has(e.value_at, e.value_bytes)) return true;
    }
    return false;
}

// Photometric as libtiff's RGBA conversion takes it when the file has none:
// three colour channels are RGB, one is white-is-zero for a fax and
// black-is-zero otherwise.  (libtiff has by then taken every sample but the
// first for an extra one, unless the file says how many there are.)
std::uint16_t guessed_photometric(TIFF* t, std::uint16_t samples, std::uint16_t compression) {
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    if (samples - extra == 3) return PHOTOMETRIC_RGB;
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
                     compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    return fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
}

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
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &k.photometric)) {
        k.photometric = guessed_photometric(t, k.samples, k.compression);
    }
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

// The most one byte of a compressed strip or tile can unpack to: a file too
// short for the picture it claims is refused before the planes exist.
std::uint64_t expansion(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        // A two-byte run stands for at most 128 bytes.
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        // Deflate's longest match, 258 bytes, can take as little as two bits, so one byte gives at
        // most 4 * 258 = 1032.
        case COMPRESSION_DEFLATE: return 1032;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: return std::uint64_t{1} << 20;
        default: return std::uint64_t{1} << 16;
    }
}

// The threads that read bands, each with a band of its own: no more than
// there are bands.
unsigned band_readers(const TiffKind& k, unsigned threads) {
    const std::uint64_t bands = k.band_rows == 0 ? 1 : (std::uint64_t{k.height} + k.band_rows - 1) / k.band_rows;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(bands, 1, std::max(threads, 1u)));
}

// What reading holds besides the planes of `depth`: a strip or tile and a
// band of samples for each of `readers` (or libtiff's RGBA picture), and the
// turned copy.
std::uint64_t decoder_bytes(TIFF* t, const TiffKind& k, Depth depth, unsigned readers) {
    const std::uint64_t pixels = std::uint64_t{k.width} * k.height;
    std::uint64_t bytes = 4 * pixels;
    if (unpacked_here(k)) {
        const tmsize_t chunk = k.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
        bytes = chunk > 0 ? static_cast<std::uint64_t>(chunk) : 0;
        const unsigned band_sample = depth == Depth::f32 ? 4 : 2;
        bytes += band_sample * std::uint64_t{k.width} * k.samples * std::min(k.band_rows, k.height);
        bytes *= readers;
    }
    if (k.orientation != ORIENTATION_TOPLEFT) bytes += std::uint64_t{3} * sample_bytes(depth) * pixels;
    return bytes;
}

// The depth the planes are read at: the samples' own, or 8-bit levels, which
// floats reach by their legacy rounding rather than convert_depth's.  Floats
// read for a u16 cap are lowered after reading.
Depth depth_read(const ByteReader& in, const TiffKind& k) {
    if (!unpacked_here(k) || in.depth_cap() == Depth::u8) return Depth::u8;
    return unpacked_depth(k);
}

[[noreturn]] void throw_bad_tiff(const std::string& name, const char* why) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why));
}

// A tile may reach past the picture to a whole number of 16-pixel blocks, or
// be one of the fixed sizes writers use for every picture, up to 1024 on a
// side; a strip holds at most the picture's rows.  Larger, a tile would be
// decoded whole for the few pixels the picture takes of it.
void check_chunks(TIFF* t, const TiffKind& k, const TiffDirectoryPatch& patch, const std::string& name) {
    if (k.tiled) {
        if (k.tile_width == 0 || k.band_rows == 0) {
            throw_bad_tiff(name, "TIFF tiles of odd size");
        }
        auto fits = [](std::uint32_t tile, std::uint32_t side) {
            return tile <= std::max(1024u, (side + 15) / 16 * 16);
        };
        if (!fits(k.tile_width, k.width) || !fits(k.band_rows, k.height)) {
            throw_bad_tiff(name, "TIFF tiles larger than the picture");
        }
    }
    // Fewer offsets or counts than the layout (rows per strip, planes) needs
    // would leave strips, or whole planes, where libtiff finds none and reads
    // the file's first bytes or zeros.  libtiff makes up what a file lacks
    // altogether (byte counts; a strip for an old-style JPEG), and cuts one
    // large uncompressed strip into many of its own: the file's rows per
    // strip count.
    std::uint64_t chunks = 0;
    if (k.tiled) {
        chunks = TIFFNumberOfTiles(t);
    } else {
        const std::uint64_t rows =
            patch.rows_per_strip == 0 ? k.height : std::min<std::uint64_t>(patch.rows_per_strip, k.height);
        chunks = (k.height + rows - 1) / std::max<std::uint64_t>(rows, 1) *
                 (k.planar == PLANARCONFIG_SEPARATE ? k.samples : 1);
    }
    if ((patch.offsets != 0 && patch.offsets < chunks) || (patch.byte_counts != 0 && patch.byte_counts < chunks)) {
        throw_bad_tiff(name, k.tiled ? "TIFF tiles missing from the directory"
                                     : "TIFF strips missing from the directory");
    }
}

void check_claimed_size(TIFF* t, const TiffKind& k, std::uint64_t file_size, const std::string& name) {
    // The samples as stored, subsampled chroma counted as such.
    std::uint64_t raw = TIFFVStripSize64(t, k.height);
    if (k.planar == PLANARCONFIG_SEPARATE) raw *= k.samples;
    if (file_size * expansion(k.compression) < raw) throw_truncated(name);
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
    // Equal values in both fields leave libtiff nothing to flip.
    rgba_image.orientation = ORIENTATION_TOPLEFT;
    rgba_image.req_orientation = ORIENTATION_TOPLEFT;
    std::vector<std::uint32_t> rgba;
    bool ok = false;
    try {
        rgba.resize(std::size_t{k.width} * k.height);
        ok = TIFFRGBAImageGet(&rgba_image, rgba.data(), k.width, k.height) != 0;
    } catch (...) {
        // What TIFFRGBAImageBegin set up is not freed by a destructor, so it is released here as
        // well before the exception goes on.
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
    // The pixels have become RGB whatever the file held, so a profile for another colour model
    // would no longer describe them and is left out.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &data) && data &&
        icc_profile_fits_rgb({static_cast<const std::uint8_t*>(data), n})) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Copied, because the data belongs to libtiff and is gone once the handle closes.
        metadata.icc.assign(p, p + n);
    }
    n = 0;
    data = nullptr;
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &n, &data) && data) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        metadata.xmp.assign(p, p + n);
    }
}

// The file opened by libtiff on its kept directory, its kind checked before
// anything is allocated for its pixels.
// The file as libtiff and the directory readers see it.  One that can be
// read at any offset is read where they ask, a strip or tile at a time on
// each thread, and never held whole; a pipe's is held whole.
struct TiffSource {
    const ByteReader* in = nullptr;
    std::uint64_t origin = 0, size = 0;
    std::vector<std::uint8_t> whole;

    static TiffSource of(ByteReader& in, const std::string& name) {
        TiffSource s;
        if (in.random_access()) {
            s.in = &in;
            s.origin = in.position();
            s.size = *in.remaining();
        } else {
            s.whole = read_rest(in, name);
            s.size = s.whole.size();
        }
        return s;
    }
    std::optional<TiffBytes> bytes() const {
        if (!in) return TiffBytes::of(whole);
        return TiffBytes::of(size, [this](std::uint64_t at, std::uint8_t* to, std::size_t n) {
            return in->read_at(origin + at, to, n);
        });
    }
    void give(MemoryTiff& m) const {
        m.data = whole.data();
        m.file = in;
        m.origin = origin;
        m.size = size;
    }
};

TiffHandle open_checked(const TiffSource& file, MemoryTiff& m, const TiffDirectoryPatch& patch,
                        const std::string& name) {
    file.give(m);
    m.patch_at = patch.at;
    m.patch = patch.bytes;
    // Nothing libtiff allocates at once is larger than what the memory check allows.
    TiffHandle t = open_tiff(m, "rm", std::max<std::uint64_t>(1, bytes_available(read_memory_figures())));
    if (!t) {
        if (directory_cut_off(file.bytes())) throw_truncated(name);
        tiff_failed(m, name, "unreadable TIFF header");
    }
    return t;
}

}  // namespace

void tiff_failed(const MemoryTiff& m, const std::string& name, const char* fallback) {
    throw_tiff_message(name, m.message[0] ? m.message : fallback);
}

PlanarImage decode_tiff(ByteReader& in, const std::string& name, unsigned threads) {
    const TiffSource file = TiffSource::of(in, name);
    const std::optional<TiffBytes> bytes = file.bytes();
    const auto patch = bytes ? kept_first_directory(*bytes) : std::nullopt;
    if (!patch) {
        if (directory_cut_off(bytes)) throw_truncated(name);
        throw_bad_tiff(name, "unreadable TIFF header");
    }
    if (patch->no_pixels) throw_bad_tiff(name, "a picture of no pixels");
    MemoryTiff m;
    TiffHandle t = open_checked(file, m, *patch, name);
    TiffKind k = kind_of(t.get());
    if (k.width == 0 || k.height == 0) throw_bad_tiff(name, "a picture of no pixels");
    if (k.width > 65535 || k.height > 65535) throw_bad_tiff(name, "width or height above 65535");
    if (k.photometric == PHOTOMETRIC_YCBCR && k.compression == COMPRESSION_JPEG) {
        // The JPEG codec turns YCbCr into RGB itself, subsampling undone.
        TIFFSetField(t.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        k.photometric = PHOTOMETRIC_RGB;
    }
    check_chunks(t.get(), k, *patch, name);
    check_claimed_size(t.get(), k, file.size, name);
    const Depth depth = depth_read(in, k);
    const unsigned readers = unpacked_here(k) ? band_readers(k, threads) : 1;
    check_picture_fits(in, k.width, k.height, depth, decoder_bytes(t.get(), k, depth, readers), readers);

    PlanarImage image;
    allocate_read_planes(image, k.width, k.height, name, depth);
    try {
        if (unpacked_here(k)) {
            const bool rgb_from_jpeg = k.compression == COMPRESSION_JPEG && k.photometric == PHOTOMETRIC_RGB;
            const OpenTiffCopy open_copy = [&]() {
                auto copy = std::make_unique<TiffCopy>();
                copy->t = open_checked(file, copy->m, *patch, name);
                if (rgb_from_jpeg) TIFFSetField(copy->t.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                return copy;
            };
            read_unpacked(t.get(), k, image, m, name, readers, open_copy);
        } else {
            read_through_rgba(t.get(), k, image, name);
        }
        image = turned_upright(std::move(image), k.orientation);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
    read_metadata(t.get(), image.metadata);
    image.metadata.exif = bytes ? exif_of_tiff_file(*bytes) : std::vector<std::uint8_t>{};
    return image;
}

namespace {

// Exif's descriptive tags become the file's own; its sub-directories are
// appended once the file is complete (see append_exif_directories), pointed
// to by entries whose values are filled in then.
void set_exif_tags(TIFF* t, const Metadata& md) {
    // The text can be passed as a C string because exif_text_tags ends each one with a zero byte.
    for (const ExifText& e : exif_text_tags(md.exif)) TIFFSetField(t, e.tag, e.text.data());
    const unsigned directories = exif_directories(md.exif);
    // The entry must exist before the directory is written, as append_exif_directories fills in
    // entries but cannot add one. The value is passed as 64 bits because TIFFSetField is variadic
    // and reads that width for this tag.
    if (directories & 1) TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});
    if (directories & 2) TIFFSetField(t, TIFFTAG_GPSIFD, std::uint64_t{0});
}

// How the samples are stored: 8-bit pictures as 8-bit RGB; deeper ones at
// their depth, grey when every pixel is, unless an RGB profile must be kept,
// which a grey file cannot carry.
// With an alpha of the largest channel asked for, RGBA at any depth.
struct TiffForm {
    Depth depth;
    std::uint16_t channels;  // 1, 3, or 4 with alpha

    std::size_t row_bytes(std::uint32_t width) const {
        return std::size_t{width} * channels * sample_bytes(depth);
    }
};

TiffForm form_of(const PlanarImage& image, bool alpha) {
    if (alpha) return {image.depth, 4};
    const bool grey = image.depth != Depth::u8 && every_pixel_grey(image) && !icc_profile_fits_rgb(image.metadata.icc);
    return {image.depth, static_cast<std::uint16_t>(grey ? 1 : 3)};
}

// Sample c of pixel x, the alpha (c = 3) being the largest channel's.
template <class Sample>
Sample sample_of(const Sample* const (&planes)[3], std::uint16_t c, std::uint32_t x) {
    return c < 3 ? planes[c][x] : std::max({planes[0][x], planes[1][x], planes[2][x]});
}

template <class Sample>
void rows_planes(const PlanarImage& image, std::uint32_t y, const Sample* (&planes)[3]) {
    const std::size_t base = std::size_t{y} * image.width;
    planes[0] = image.samples<Sample>(image.red).data() + base;
    planes[1] = image.samples<Sample>(image.green).data() + base;
    planes[2] = image.samples<Sample>(image.blue).data() + base;
}

// Row y with the horizontal predictor (each sample less the same channel's
// one pixel to the left), 16-bit samples little-endian.
void predicted_row(const PlanarImage& image, const TiffForm& f, std::uint32_t y, std::uint8_t* row) {
    if (f.depth == Depth::u8 && f.channels == 3) {
        const std::size_t n = std::size_t{image.width} * 3;
        rgb_row_of(image, y, row);
        for (std::size_t i = n; i-- > 3;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - 3]);
        return;
    }
    if (f.depth == Depth::u8) {
        const std::uint8_t* planes[3];
        rows_planes(image, y, planes);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            for (std::uint16_t c = 0; c < f.channels; ++c) {
                *row++ = static_cast<std::uint8_t>(sample_of(planes, c, x) - (x > 0 ? sample_of(planes, c, x - 1) : 0));
            }
        }
        return;
    }
    const std::uint16_t* planes[3];
    rows_planes(image, y, planes);
    for (std::uint32_t x = 0; x < image.width; ++x) {
        for (std::uint16_t c = 0; c < f.channels; ++c, row += 2) {
            const auto v = static_cast<std::uint16_t>(sample_of(planes, c, x) - (x > 0 ? sample_of(planes, c, x - 1) : 0));
            row[0] = static_cast<std::uint8_t>(v);
            row[1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
}

// Row y with the floating-point predictor: the samples' bytes gathered into
// four runs, most significant bytes first, then each byte less the one a
// pixel before it across the whole row.
void float_predicted_row(const PlanarImage& image, const TiffForm& f, std::uint32_t y, std::uint8_t* row) {
    const float* planes[3];
    rows_planes(image, y, planes);
    const std::size_t n = std::size_t{image.width} * f.channels;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint16_t>(i % f.channels);
        const auto x = static_cast<std::uint32_t>(i / f.channels);
        const auto bits = std::bit_cast<std::uint32_t>(f.channels == 4 ? sample_of(planes, c, x) : planes[c][x]);
        for (int b = 0; b < 4; ++b) row[b * n + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * b));
    }
    for (std::size_t i = 4 * n; i-- > f.channels;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - f.channels]);
}

// Rows y .. y + rows - 1 as the form stores them, predicted, as one zlib stream.
bool deflate_strip(const PlanarImage& image, const TiffForm& f, std::uint32_t y, std::uint32_t rows,
                   std::vector<std::uint8_t>& out) {
    const std::size_t row_bytes = f.row_bytes(image.width);
    std::vector<std::uint8_t> raw(row_bytes * rows);
    const auto predict = f.depth == Depth::f32 ? float_predicted_row : predicted_row;
    for (std::uint32_t r = 0; r < rows; ++r) predict(image, f, y + r, raw.data() + r * row_bytes);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out.resize(size);
    // The low bytes of float mantissas are noise that deflate's longer
    // searches seldom shorten: its quickest level writes them in little more
    // than half the time for 3 % more bytes.
    const int level = f.depth == Depth::f32 ? 1 : Z_DEFAULT_COMPRESSION;
    const int deflated = compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level);
    if (deflated == Z_MEM_ERROR) throw std::bad_alloc();
    if (deflated != Z_OK) return false;
    out.resize(size);
    return true;
}

void set_layout_tags(TIFF* t, const PlanarImage& image, const TiffForm& f, std::uint32_t rows_per_strip) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8 * sample_bytes(f.depth));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.channels);
    if (f.depth == Depth::f32) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (f.channels == 4) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, f.depth == Depth::f32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
}

// Where libtiff's writes go.  Into an output that can seek they pass on as
// the strips come, all but the header, which libtiff fills in last, and the
// directories after the strips, held until the Exif ones are appended: the
// bytes before `held_at` have gone to `out`.  Into a pipe the whole file is
// held and written at the end.
struct TiffSink {
    std::FILE* out = nullptr;
    bool seeks = false;
    std::uint64_t origin = 0;  // where the file starts in `out`
    std::vector<std::uint8_t> held;
    std::uint64_t held_at = 0;
    std::uint64_t position = 0, end = 0;
    std::uint8_t header[8] = {};
    bool out_of_memory = false;
    MemoryTiff messages;  // libtiff's first error and warning

    // Passes the bytes held on, where the output can seek back to the header.
    void pass_on() {
        if (!seeks || held.empty()) return;
        // A failed write is left in the stream's error flag.
        std::fwrite(held.data(), 1, held.size(), out);
        held_at += held.size();
        held.clear();
    }
    bool patch(const std::uint8_t* bytes, std::uint64_t n) {
        const auto at = [&](std::uint64_t offset) { return static_cast<off_t>(origin + offset); };
        return seeks && position + n <= held_at && fseeko(out, at(position), SEEK_SET) == 0 &&
               std::fwrite(bytes, 1, n, out) == n && fseeko(out, at(held_at), SEEK_SET) == 0;
    }
    bool hold(const std::uint8_t* bytes, std::uint64_t n) {
        const std::uint64_t at = position - held_at;
        try {
            if (held.size() < at + n) held.resize(at + n);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return false;
        }
        std::memcpy(held.data() + at, bytes, n);
        return true;
    }
};

// Whether a write to `out` can go back to a place already written: a
// regular file written at its offset (not appended to, as by ">>"), or a
// stream of the program's own that seeks (a file that replaces the output).
bool seeks_back(std::FILE* out) {
    const int fd = fileno(out);
    if (fd < 0) return ftello(out) >= 0;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && ftello(out) >= 0;
}

extern "C" tmsize_t sink_write(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<TiffSink*>(h);
    if (n < 0) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    const auto count = static_cast<std::uint64_t>(n);
    for (std::uint64_t i = s->position; i < std::min<std::uint64_t>(s->position + count, 8); ++i) {
        s->header[i] = bytes[i - s->position];
    }
    if (!(s->position < s->held_at ? s->patch(bytes, count) : s->hold(bytes, count))) return -1;
    s->position += count;
    s->end = std::max(s->end, s->position);
    return n;
}
extern "C" tmsize_t sink_read(thandle_t, void*, tmsize_t) { return 0; }
extern "C" toff_t sink_seek(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<TiffSink*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->end : 0;
    s->position = base + offset;
    return s->position;
}
extern "C" toff_t sink_size(thandle_t h) { return static_cast<TiffSink*>(h)->end; }

TiffHandle open_sink(TiffSink& s, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, &s.messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, &s.messages);
    TIFF* t = TIFFClientOpenExt("tiff", mode, &s, sink_read, sink_write, sink_seek, tiff_close, sink_size, tiff_map,
                                tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(t);
}

bool write_tiff_into(TIFF* t, const PlanarImage& image, const TiffForm& f, bool with_exif, unsigned threads,
                     TiffSink& sink) {
    const std::uint32_t rows_per_strip =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::size_t{1} << 16) / (f.row_bytes(image.width) + 1)));
    set_layout_tags(t, image, f, rows_per_strip);
    const Metadata& md = image.metadata;
    if (f.channels >= 3 && icc_profile_fits_rgb(md.icc)) {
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
            if (!deflate_strip(image, f, y, std::min(rows_per_strip, image.height - y), packed[k])) failed = true;
        });
        if (failed) return false;
        for (std::uint32_t k = 0; k < count; ++k) {
            if (TIFFWriteRawStrip(t, first + k, packed[k].data(), static_cast<tmsize_t>(packed[k].size())) < 0) {
                return false;
            }
        }
        sink.pass_on();
    }
    return TIFFWriteDirectory(t) != 0;
}

// The types libtiff reads Exif and GPS entries as, asked of two directories
// of each kind made for the purpose.
class ExifFieldTypes {
public:
    ExifFieldTypes() {
        exif_.m.out = &exif_.sink;
        gps_.m.out = &gps_.sink;
        exif_.t = open_tiff(exif_.m, "wl");
        gps_.t = open_tiff(gps_.m, "wl");
        if (exif_.t) TIFFCreateEXIFDirectory(exif_.t.get());
        if (gps_.t) TIFFCreateGPSDirectory(gps_.t.get());
    }
    std::uint16_t operator()(bool gps, std::uint16_t tag, std::uint16_t type) const {
        TIFF* t = (gps ? gps_ : exif_).t.get();
        if (!t || TIFFFindField(t, tag, static_cast<TIFFDataType>(type))) return type;
        const TIFFField* field = TIFFFindField(t, tag, TIFF_ANY);
        const TIFFDataType standard = field ? TIFFFieldDataType(field) : TIFF_NOTYPE;
        return standard == TIFF_NOTYPE ? type : static_cast<std::uint16_t>(standard);
    }

private:
    struct Scratch {
        std::vector<std::uint8_t> sink;
        MemoryTiff m;
        TiffHandle t;
    };
    Scratch exif_, gps_;
};

}  // namespace

bool encode_tiff(const PlanarImage& image, std::FILE* out, unsigned threads, bool alpha) {
    const TiffForm form = form_of(image, alpha);
    const std::uint64_t raw = image.pixel_count() * form.row_bytes(1);
    TiffSink sink;
    sink.out = out;
    sink.seeks = seeks_back(out);
    if (sink.seeks) {
        sink.origin = static_cast<std::uint64_t>(ftello(out));
    } else {
        // Room for the whole file at its largest, deflate's bound of every
        // strip, made once: growing it as the strips come would copy it
        // again and again and hold up to three times its size at once, as
        // many bytes as the picture compresses to, which no memory check can
        // know beforehand.  Pages not written are never touched.
        sink.held.reserve(static_cast<std::size_t>(raw + raw / 500 + (std::uint64_t{1} << 20)));
    }
    const bool big = raw > (std::uint64_t{3} << 30);
    bool written = false;
    {
        // Little-endian on every machine, so that the bytes are the same;
        // BigTIFF only where 32-bit offsets could not reach the end.
        TiffHandle t = open_sink(sink, big ? "w8l" : "wl");
        written = t && write_tiff_into(t.get(), image, form, !big, threads, sink);
    }
    if (sink.out_of_memory) throw std::bad_alloc();
    if (!written) return false;
    if (!big && exif_directories(image.metadata.exif) != 0) {
        const ExifFieldTypes types;
        const std::uint64_t first = std::uint64_t{sink.header[4]} | std::uint64_t{sink.header[5]} << 8 |
                                    std::uint64_t{sink.header[6]} << 16 | std::uint64_t{sink.header[7]} << 24;
        if (!append_exif_directories({sink.held, sink.held_at, first}, image.metadata.exif, std::cref(types))) {
            return false;
        }
    }
    // A failed write is left in the stream's error flag.
    std::fwrite(sink.held.data(), 1, sink.held.size(), out);
    return true;
}

}  // namespace gleamix
