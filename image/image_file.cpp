/*
 * Turns files, standard input and bytes in memory into pictures, and pictures back into files or
 * bytes, by way of the table of formats. Reads other than read_tga's meet in decode_any: a
 * ByteReader is first given its depth cap, and the run's shape if there is one, then the reader
 * picked by the opening bytes decodes it, and a picture still deeper than the cap is converted.
 * Writes pass check_writable before encode_any runs the format's writer on a stdio stream, which
 * belongs either to an AtomicOutput or to a vector that grows.
 */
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

#include "base/run_memory.h"
#include "image/atomic_output.h"
#include "gleamix/gleamix.h"
#include "image/codecs.h"
#include "image/file_formats.h"

namespace gleamix {

// A known format without a reader is skipped here and so comes back as TGA; a caller that must
// tell the two apart also asks unread_format_of_content.
FileFormat format_of_content(std::span<const std::uint8_t> first) {
    for (const FormatInfo& f : file_formats()) {
        if (f.opens_as && f.read && f.opens_as(first)) return f.format;
    }
    return FileFormat::tga;
}

const char* unread_format_of_content(std::span<const std::uint8_t> first) {
    for (const FormatInfo& f : file_formats()) {
        if (f.opens_as && !f.read && f.opens_as(first)) return f.title;
    }
    return nullptr;
}

namespace {

std::string lower_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "out.d/picture" gives "", while
    // "a/B.TGA" gives "tga".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

FileFormat format_of_name(const std::string& path) {
    const FormatInfo* f = format_of_extension(lower_extension(path));
    if (!f) return FileFormat::tga;
    if (!f->write) {
        throw Error(format_message("Unsupported output file %s: %s files are not written.\n", path.c_str(), f->title));
    }
    return f->format;
}

Depth deepest_depth(FileFormat format) {
    const unsigned depths = format_info(format).depths;
    // The deepest kind is tested first, so a format with both bits gives f32; one with neither
    // counts as 8-bit.
    return (depths & float_samples) ? Depth::f32 : (depths & sixteen_bit) ? Depth::u16 : Depth::u8;
}

bool every_pixel_grey(const PlanarImage& image) {
    // The sizes are compared first because std::equal, given three iterators, reads as many
    // samples from the second plane as the first one holds.
    return image.red.size() == image.green.size() && image.red.size() == image.blue.size() &&
           std::equal(image.red.begin(), image.red.end(), image.green.begin()) &&
           std::equal(image.red.begin(), image.red.end(), image.blue.begin());
}

void check_writable(const PlanarImage& image, FileFormat format, const std::string& path) {
    const FormatInfo& f = format_info(format);
    auto refuse = [&](const char* what) {
        throw Error(format_message("Unsupported output file %s: %s files cannot hold %s.\n", path.c_str(), f.title, what));
    };
    if (image.pixel_count() == 0 && !f.holds_no_pixels) refuse("a picture of no pixels");
    // Relies on Depth's enumerators running from shallow to deep. Nothing is deeper than f32 and
    // u8 is never too deep, so two wordings cover every refusal.
    if (image.depth > deepest_depth(format)) refuse(image.depth == Depth::u16 ? "16-bit samples" : "float samples");
    if (f.grey_only && !every_pixel_grey(image)) refuse("a colour picture");
}

std::vector<std::uint8_t> read_rest(ByteReader& in, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    try {
        if (const auto left = in.remaining()) {
            bytes.resize(static_cast<std::size_t>(*left));
            bytes.resize(in.read_some(bytes.data(), bytes.size()));
        } else {
            // Without a known length the buffer grows by 1 MiB a turn and is cut back to what
            // arrived. Reads of 1048576, 300000 and 0 bytes leave got at 1348576, and the zero
            // ends the loop with the vector cut to that size.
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

// The first format whose signature the file opens with, in the table's
// order; TGA, which has none, takes the rest.
PlanarImage decode_format(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told) {
    const auto first = in.peek(512);
    for (const FormatInfo& f : file_formats()) {
        if (f.opens_as && f.read && f.opens_as(first)) return f.read(in, name, threads, told);
    }
    // Asked before the fallback, since TGA has no signature and its reader would be handed these
    // files too.
    if (const char* format = unread_format_of_content(first)) {
        throw Error(format_message("Unsupported image file %s: %s files are not read.\n", name.c_str(), format));
    }
    return format_info(FileFormat::tga).read(in, name, threads, told);
}

// Readers that have no lowering of their own leave it to convert_depth.
PlanarImage decode_any(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told = nullptr) {
    PlanarImage image = decode_format(in, name, threads, told);
    // Depth is only ever lowered: a u8 picture under a cap of f32 is returned as it is.
    if (image.depth <= in.depth_cap()) return image;
    try {
        return convert_depth(image, in.depth_cap(), threads);
    } catch (const std::bad_alloc&) {
        // Gives the planes back before the message is built, which itself takes memory.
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
        // The 3 is the lowest number the copy may get, so it cannot land on 0, 1 or 2 even when
        // one of those is closed.
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) file.reset(::fdopen(fd, "rb"));
        if (fd >= 0 && !file) {
            // A failed fdopen leaves the descriptor open and ours to close; close may change
            // errno, which the message below needs.
            const int error = errno;
            ::close(fd);
            errno = error;
        }
    } else {
        file.reset(std::fopen(path.c_str(), "rb"));
    }
    if (!file) throw_cannot_open(path, errno);
    struct stat st {};
    // Opening a directory for reading can succeed, with only the reads failing later, so it is
    // refused here, also when it comes as standard input.
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) throw_cannot_open(path, EISDIR);
    return file;
}

}  // namespace

namespace {

RunShape studio_run(unsigned threads) {
    RunShape run;
    run.kind = RunShape::Kind::studio;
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
    // The temporary shape lives until the call returns, so the address given to the reader holds
    // throughout the decoding.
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
    return format_info(format).write(image, out, options, threads);
}

// A stream that writes into a vector, and remembers when the vector could
// not grow: a stream into memory fails for want of memory alone, which its
// writer (libjpeg's "Output file write error", a short fwrite) cannot tell.
struct MemoryStream {
    std::vector<std::uint8_t> bytes;
    bool out_of_memory = false;
    std::FILE* file = nullptr;
    ~MemoryStream() {
        // Reached with an open file only when the encoder threw. The close may flush into bytes,
        // which still exists because members are destroyed after this body.
        if (file) std::fclose(file);
    }
};

extern "C" ssize_t memory_stream_write(void* cookie, const char* data, std::size_t n) {
    auto* m = static_cast<MemoryStream*>(cookie);
    try {
        m->bytes.insert(m->bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        // The exception must not cross the C library's frames; returning 0 reports the failed
        // write to stdio instead.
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
    // The stream can neither read nor seek, so writers must produce their bytes in order. It holds
    // the address of m, which must stay in place until the close.
    m.file = ::fopencookie(&m, "wb", cookie_io_functions_t{nullptr, memory_stream_write, nullptr, nullptr});
    if (!m.file) throw std::bad_alloc();
    const bool ok = encode_any(image, format, m.file, options, threads);
    // Closing flushes stdio's buffer, so neither the bytes nor out_of_memory are final before it.
    // The pointer is then cleared, or the destructor would close the file twice.
    const bool closed = std::fclose(m.file) == 0;
    m.file = nullptr;
    // Tested before the general failure, because a vector that could not grow usually makes the
    // writer or the close fail as well.
    if (m.out_of_memory) throw std::bad_alloc();
    if (!ok || !closed) throw Error(format_message("Write error, %s file could not be written.\n", name.c_str()));
    // A member is not moved on return by itself; without std::move the whole encoded file would be
    // copied.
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
    // Done before the AtomicOutput exists, so a refused picture does not touch the disk. The
    // overload called below checks again, as it can also be called directly.
    check_writable(image, format, path);
    AtomicOutput out(path);
    write_image(image, out, format, options, threads);
}

}  // namespace gleamix
