#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "image/atomic_output.h"
#include "image/decoders.h"

namespace gleamix {

FileFormat format_of_content(std::span<const std::uint8_t> first) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (first.size() >= 8 && std::equal(png_signature, png_signature + 8, first.begin())) return FileFormat::png;
    if (first.size() >= 3 && first[0] == 0xFF && first[1] == 0xD8 && first[2] == 0xFF) return FileFormat::jpeg;
    return FileFormat::tga;
}

FileFormat format_of_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return FileFormat::tga;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return FileFormat::png;
    if (ext == "jpg" || ext == "jpeg") return FileFormat::jpeg;
    return FileFormat::tga;
}

namespace {

PlanarImage decode_any(ByteReader& in, const std::string& name, unsigned threads) {
    switch (format_of_content(in.peek(8))) {
        case FileFormat::png:
            return decode_png(in, name);
        case FileFormat::jpeg:
            return decode_jpeg(in, name);
        case FileFormat::tga:
            break;
    }
    return decode_tga(in, name, threads);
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
        if (fd >= 0 && !file) ::close(fd);
    } else {
        file.reset(std::fopen(path.c_str(), "rb"));
    }
    struct stat st {};
    if (!file || (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode))) {
        throw_cannot_open(path);
    }
    return file;
}

}  // namespace

PlanarImage decode_image(std::span<const std::uint8_t> bytes, const std::string& name) {
    ByteReader in(bytes);
    return decode_any(in, name, 1);
}

PlanarImage read_image(const std::string& path, unsigned threads, ReadFor purpose) {
    OpenFile file = open_input(path);
    ByteReader in(file.get());
    in.set_for_run(purpose == ReadFor::run);
    return decode_any(in, path, threads);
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
            return encode_png(image, out, options);
        case FileFormat::jpeg:
            return encode_jpeg(image, out, options);
        case FileFormat::tga:
            break;
    }
    return encode_tga(image, out, threads);
}

struct MemoryStream {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = nullptr;
    ~MemoryStream() {
        if (file) std::fclose(file);
        std::free(data);
    }
};

}  // namespace

std::vector<std::uint8_t> encode_image(const PlanarImage& image, FileFormat format, const WriteOptions& options,
                                       unsigned threads, const std::string& name) {
    MemoryStream m;
    m.file = ::open_memstream(&m.data, &m.size);
    if (!m.file) throw std::bad_alloc();
    const bool ok = encode_any(image, format, m.file, options, threads);
    const bool closed = std::fclose(m.file) == 0;
    m.file = nullptr;
    if (!ok || !closed) throw Error(format_message("Write error, %s file could not be written.\n", name.c_str()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.data);
    return std::vector<std::uint8_t>(bytes, bytes + m.size);
}

void write_image(const PlanarImage& image, AtomicOutput& out, FileFormat format, const WriteOptions& options,
                 unsigned threads) {
    if (!encode_any(image, format, out.stream(), options, threads)) out.fail();
    out.commit();
}

void write_image(const PlanarImage& image, const std::string& path, unsigned threads, const WriteOptions& options) {
    AtomicOutput out(path);
    write_image(image, out, format_of_name(path), options, threads);
}

}  // namespace gleamix
