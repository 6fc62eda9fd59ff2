#include "png_in_place.h"

#include <cstdio>
#include <new>

#include "gleamix/error.h"
#include "image/file_formats.h"
#include "image/image.h"

namespace gleamix::studio {

namespace {

struct Room {
    std::vector<std::uint8_t> bytes;
    bool out_of_memory = false;
};

extern "C" ssize_t write_into_room(void* cookie, const char* data, std::size_t n) {
    auto* room = static_cast<Room*>(cookie);
    try {
        room->bytes.insert(room->bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        room->out_of_memory = true;
        return 0;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

std::uint64_t png_bound(const PlanarImage& picture) {
    // Rows of filter byte and samples, deflated at worst into stored blocks
    // of a few bytes' overhead each, the chunks' own, and the metadata,
    // compressed or not.
    const std::uint64_t sample = picture.depth == Depth::u8 ? 1 : 2;
    const std::uint64_t rows = picture.height * (std::uint64_t{picture.width} * 3 * sample + 1);
    const Metadata& m = picture.metadata;
    const std::uint64_t metadata = m.icc.size() + m.exif.size() + m.xmp.size();
    return rows + rows / 256 + metadata + metadata / 256 + (std::uint64_t{64} << 10);
}

std::uint64_t png_scratch(unsigned threads) {
    // Two blocks in flight a thread, each deflated into room for its bound,
    // and the thread's deflate state.
    return std::uint64_t{threads ? threads : 1} * (std::uint64_t{2} << 20);
}

std::vector<std::uint8_t> png_in_place(const PlanarImage& picture, unsigned threads, const std::string& name) {
    check_writable(picture, FileFormat::png, name);
    Room room;
    room.bytes.reserve(png_bound(picture));
    std::FILE* file = ::fopencookie(&room, "wb", cookie_io_functions_t{nullptr, write_into_room, nullptr, nullptr});
    if (!file) throw std::bad_alloc();
    bool ok = false;
    try {
        ok = format_info(FileFormat::png).write(picture, file, {}, threads);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    const bool closed = std::fclose(file) == 0;
    if (room.out_of_memory) throw std::bad_alloc();
    if (!ok || !closed) throw Error(format_message("Write error, %s file could not be written.\n", name.c_str()));
    return std::move(room.bytes);
}

}  // namespace gleamix::studio
