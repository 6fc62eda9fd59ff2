// The messages of the image files, each written in one place.

#include <cstdarg>
#include <new>

#include "image/decoders.h"

namespace gleamix {

std::string format_message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

void throw_cannot_open(const std::string& name) {
    throw Error(format_message("Trouble opening TGA file %s\n", name.c_str()));
}

void throw_truncated(const std::string& name) {
    throw Error(format_message("Read error, %s file appears truncated.\n", name.c_str()));
}

void throw_no_memory(const std::string& name) {
    throw Error(format_message("Could not allocate memory for %s.\n", name.c_str()));
}

void allocate_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height) {
    std::uint64_t n = std::uint64_t{width} * height;
    image.red.resize(n);
    image.green.resize(n);
    image.blue.resize(n);
    image.width = width;
    image.height = height;
}

void allocate_read_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height,
                          const std::string& name) {
    try {
        allocate_planes(image, width, height);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
}

}  // namespace gleamix
