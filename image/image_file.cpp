#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include "base/run_memory.h"
#include "image/atomic_output.h"
#include "gleamix/gleamix.h"
#include "image/decoders.h"
#include "image/fits_file.h"

namespace gleamix {

using namespace std::string_view_literals;

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && std::equal(text.begin(), text.end(), bytes.begin() + at,
                                                          [](char c, std::uint8_t b) { return std::uint8_t(c) == b; });
}

bool contains(std::span<const std::uint8_t> bytes, std::string_view text) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return std::string_view(begin, bytes.size()).find(text) != std::string_view::npos;
}

// The name of a format recognised by the brands of an ISO media "ftyp" box.
const char* media_brand(std::span<const std::uint8_t> first) {
    if (!starts_with(first, 4, "ftyp"sv)) return nullptr;
    const auto box = first.subspan(0, std::min<std::size_t>(first.size(), 64));
    if (contains(box, "avif") || contains(box, "avis")) return "AVIF";
    for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
        if (contains(box, brand)) return "HEIF";
    }
    return nullptr;
}

}  // namespace

FileFormat format_of_content(std::span<const std::uint8_t> first) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (first.size() >= 8 && std::equal(png_signature, png_signature + 8, first.begin())) return FileFormat::png;
    if (first.size() >= 3 && first[0] == 0xFF && first[1] == 0xD8 && first[2] == 0xFF) return FileFormat::jpeg;
    if (starts_with(first, 0, "II*\0"sv) || starts_with(first, 0, "MM\0*"sv) || starts_with(first, 0, "II+\0"sv) ||
        starts_with(first, 0, "MM\0+"sv)) {
        return FileFormat::tiff;
    }
    if (starts_with(first, 0, "RIFF"sv) && starts_with(first, 8, "WEBP"sv)) return FileFormat::webp;
    if (looks_like_pnm(first)) return FileFormat::pnm;
    if (looks_like_pfm(first)) return FileFormat::pfm;
    if (looks_like_fits(first)) return FileFormat::fits;
    return FileFormat::tga;
}

const char* unread_format_of_content(std::span<const std::uint8_t> first) {
    if (starts_with(first, 0, "BM"sv)) return "BMP";
    if (starts_with(first, 0, "GIF87a"sv) || starts_with(first, 0, "GIF89a"sv)) return "GIF";
    if (const char* brand = media_brand(first)) return brand;
    if (starts_with(first, 0, "\xFF\x0A"sv) || starts_with(first, 0, "\0\0\0\x0CJXL \x0D\x0A\x87\x0A"sv)) {
        return "JPEG XL";
    }
    if (starts_with(first, 0, "\0\0\0\x0CjP  \x0D\x0A\x87\x0A"sv) || starts_with(first, 0, "\xFF\x4F\xFF\x51"sv)) {
        return "JPEG 2000";
    }
    if (starts_with(first, 0, "8BPS"sv)) return "PSD";
    if (starts_with(first, 0, "\x76\x2F\x31\x01"sv)) return "OpenEXR";
    if (looks_like_xisf(first)) return "XISF";
    if (starts_with(first, 0, "%PDF-"sv)) return "PDF";
    std::span<const std::uint8_t> text = first;
    if (starts_with(text, 0, "\xEF\xBB\xBF"sv)) text = text.subspan(3);
    if (starts_with(text, 0, "<svg"sv) || (starts_with(text, 0, "<?xml"sv) && contains(text, "<svg"))) return "SVG";
    return nullptr;
}

namespace {

std::string lower_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Extensions of image formats that are not written, with the format's name.
const char* unwritten_format_of_extension(const std::string& ext) {
    static const std::pair<const char*, const char*> table[] = {
        {"bmp", "BMP"},       {"dib", "BMP"},       {"gif", "GIF"},        {"exr", "OpenEXR"},
        {"hdr", "Radiance HDR"}, {"avif", "AVIF"},  {"heic", "HEIF"},      {"heif", "HEIF"},
        {"jxl", "JPEG XL"},   {"jp2", "JPEG 2000"}, {"j2k", "JPEG 2000"},  {"jpx", "JPEG 2000"},
        {"jpf", "JPEG 2000"}, {"j2c", "JPEG 2000"}, {"psd", "PSD"},        {"psb", "PSD"},
        {"xisf", "XISF"},     {"pdf", "PDF"},
        {"svg", "SVG"},       {"svgz", "SVG"},      {"ico", "ICO"},        {"pcx", "PCX"},
        {"xcf", "XCF"},       {"dds", "DDS"},       {"pbm", "PBM"},
    };
    for (const auto& [e, format] : table) {
        if (ext == e) return format;
    }
    return nullptr;
}

}  // namespace

FileFormat format_of_name(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == "png") return FileFormat::png;
    if (ext == "jpg" || ext == "jpeg") return FileFormat::jpeg;
    if (ext == "tif" || ext == "tiff") return FileFormat::tiff;
    if (ext == "webp") return FileFormat::webp;
    if (ext == "ppm" || ext == "pnm") return FileFormat::pnm;
    if (ext == "pam") return FileFormat::pam;
    if (ext == "pgm") return FileFormat::pgm;
    if (ext == "pfm") return FileFormat::pfm;
    if (ext == "fits" || ext == "fit" || ext == "fts") return FileFormat::fits;
    if (const char* format = unwritten_format_of_extension(ext)) {
        throw Error(format_message("Unsupported output file %s: %s files are not written.\n", path.c_str(), format));
    }
    return FileFormat::tga;
}

Depth deepest_depth(FileFormat format) {
    switch (format) {
        case FileFormat::tga:
        case FileFormat::jpeg:
        case FileFormat::webp: return Depth::u8;
        case FileFormat::png:
        case FileFormat::pnm:
        case FileFormat::pam:
        case FileFormat::pgm: return Depth::u16;
        case FileFormat::tiff:
        case FileFormat::pfm:
        case FileFormat::fits: return Depth::f32;
    }
    return Depth::u8;
}

bool every_pixel_grey(const PlanarImage& image) {
    return image.red.size() == image.green.size() && image.red.size() == image.blue.size() &&
           std::equal(image.red.begin(), image.red.end(), image.green.begin()) &&
           std::equal(image.red.begin(), image.red.end(), image.blue.begin());
}

void check_writable(const PlanarImage& image, FileFormat format, const std::string& path) {
    static constexpr const char* names[] = {"TGA", "PNG", "JPEG", "TIFF", "WebP", "PNM", "PAM", "PGM", "PFM", "FITS"};
    const char* name = names[static_cast<int>(format)];
    auto refuse = [&](const char* what) {
        throw Error(format_message("Unsupported output file %s: %s files cannot hold %s.\n", path.c_str(), name, what));
    };
    if (image.pixel_count() == 0 && format != FileFormat::tga) refuse("a picture of no pixels");
    if (image.depth > deepest_depth(format)) refuse(image.depth == Depth::u16 ? "16-bit samples" : "float samples");
    if (format == FileFormat::pgm && !every_pixel_grey(image)) refuse("a colour picture");
}

std::vector<std::uint8_t> read_rest(ByteReader& in, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    try {
        if (const auto left = in.remaining()) {
            bytes.resize(static_cast<std::size_t>(*left));
            bytes.resize(in.read_some(bytes.data(), bytes.size()));
        } else {
            for (std::size_t got = 0;; bytes.resize(got)) {
                bytes.resize(got + (std::size_t{1} << 20));
                const std::size_t n = in.read_some(bytes.data() + got, std::size_t{1} << 20);
                got += n;
                if (n == 0) {
                    bytes.resize(got);
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
    return bytes;
}

namespace {

PlanarImage decode_format(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told) {
    const auto first = in.peek(512);
    switch (format_of_content(first)) {
        case FileFormat::png:
            return decode_png(in, name, threads);
        case FileFormat::jpeg:
            return decode_jpeg(in, name, threads);
        case FileFormat::tiff:
            return decode_tiff(in, name, threads);
        case FileFormat::webp:
            return decode_webp(in, name);
        case FileFormat::pnm:
        case FileFormat::pam:
        case FileFormat::pgm:
            return decode_pnm(in, name, threads);
        case FileFormat::pfm:
            return decode_pfm(in, name);
        case FileFormat::fits:
            return decode_fits(in, name, in.depth_cap());
        case FileFormat::tga:
            break;
    }
    if (const char* format = unread_format_of_content(first)) {
        throw Error(format_message("Unsupported image file %s: %s files are not read.\n", name.c_str(), format));
    }
    return decode_tga(in, name, threads, told);
}

// Readers that have no lowering of their own leave it to convert_depth.
PlanarImage decode_any(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told = nullptr) {
    PlanarImage image = decode_format(in, name, threads, told);
    if (image.depth <= in.depth_cap()) return image;
    try {
        return convert_depth(image, in.depth_cap(), threads);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

OpenFile open_input(const std::string& path) {
    // Standard input is read through a copy of its descriptor, so that the
    // closing of the file leaves the process's own stream alone.
    OpenFile file;
    if (path == "-") {
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) file.reset(::fdopen(fd, "rb"));
        if (fd >= 0 && !file) {
            const int error = errno;
            ::close(fd);
            errno = error;
        }
    } else {
        file.reset(std::fopen(path.c_str(), "rb"));
    }
    if (!file) throw_cannot_open(path, errno);
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) throw_cannot_open(path, EISDIR);
    return file;
}

}  // namespace

namespace {

RunShape studio_run(unsigned threads) {
    RunShape run;
    run.kind = RunShape::Kind::render;
    run.threads = threads;
    run.output = FileFormat::png;
    run.output_in_memory = true;
    return run;
}

}  // namespace

PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name, const RunShape& run,
                         Depth cap) {
    ByteReader in(bytes);
    in.set_run(&run);
    in.set_depth_cap(cap);
    return decode_any(in, name, 1);
}

PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name, ReadFor purpose, Depth cap) {
    if (purpose == ReadFor::run) return decode_image(bytes, name, studio_run(1), cap);
    ByteReader in(bytes);
    in.set_depth_cap(cap);
    return decode_any(in, name, 1);
}

PlanarImage read_image(const std::string& path, const RunShape& run, RowsRead* told, Depth cap) {
    OpenFile file = open_input(path);
    ByteReader in(file.get());
    in.set_run(&run);
    in.set_depth_cap(cap);
    return decode_any(in, path, run.threads, told);
}

PlanarImage read_image(const std::string& path, unsigned threads, ReadFor purpose, RowsRead* told, Depth cap) {
    if (purpose == ReadFor::run) return read_image(path, studio_run(threads), told, cap);
    OpenFile file = open_input(path);
    ByteReader in(file.get());
    in.set_depth_cap(cap);
    return decode_any(in, path, threads, told);
}

PlanarImage read_tga(const std::string& path, unsigned threads) {
    OpenFile file = open_input(path);
    ByteReader in(file.get());
    return decode_tga(in, path, threads);
}

namespace {

bool encode_any(const PlanarImage& image, FileFormat format, std::FILE* out, const WriteOptions& options,
                unsigned threads) {
    switch (format) {
        case FileFormat::png:
            return encode_png(image, out, options, threads);
        case FileFormat::jpeg:
            return encode_jpeg(image, out, options);
        case FileFormat::tiff:
            return encode_tiff(image, out, threads);
        case FileFormat::webp:
            return encode_webp(image, out, options);
        case FileFormat::pnm:
        case FileFormat::pam:
        case FileFormat::pgm:
            return encode_pnm(image, out, format, threads);
        case FileFormat::pfm:
            return encode_pfm(image, out);
        case FileFormat::fits:
            return encode_fits(image, out, options.history);
        case FileFormat::tga:
            break;
    }
    return encode_tga(image, out, threads);
}

// A stream that writes into a vector, and remembers when the vector could
// not grow: a stream into memory fails for want of memory alone, which its
// writer (libjpeg's "Output file write error", a short fwrite) cannot tell.
struct MemoryStream {
    std::vector<std::uint8_t> bytes;
    bool out_of_memory = false;
    std::FILE* file = nullptr;
    ~MemoryStream() {
        if (file) std::fclose(file);
    }
};

extern "C" ssize_t memory_stream_write(void* cookie, const char* data, std::size_t n) {
    auto* m = static_cast<MemoryStream*>(cookie);
    try {
        m->bytes.insert(m->bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        m->out_of_memory = true;
        return 0;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<std::uint8_t> encode_image(const PlanarImage& image, FileFormat format, const WriteOptions& options,
                                       unsigned threads, const std::string& name) {
    check_writable(image, format, name);
    MemoryStream m;
    m.file = ::fopencookie(&m, "wb", cookie_io_functions_t{nullptr, memory_stream_write, nullptr, nullptr});
    if (!m.file) throw std::bad_alloc();
    const bool ok = encode_any(image, format, m.file, options, threads);
    const bool closed = std::fclose(m.file) == 0;
    m.file = nullptr;
    if (m.out_of_memory) throw std::bad_alloc();
    if (!ok || !closed) throw Error(format_message("Write error, %s file could not be written.\n", name.c_str()));
    return std::move(m.bytes);
}

void write_image(const PlanarImage& image, AtomicOutput& out, FileFormat format, const WriteOptions& options,
                 unsigned threads) {
    check_writable(image, format, out.name());
    if (!encode_any(image, format, out.stream(), options, threads)) out.fail();
    out.commit();
}

void write_image(const PlanarImage& image, const std::string& path, unsigned threads, const WriteOptions& options) {
    const FileFormat format = format_of_name(path);
    check_writable(image, format, path);
    AtomicOutput out(path);
    write_image(image, out, format, options, threads);
}

}  // namespace gleamix
