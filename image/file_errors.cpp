// The messages of the image files, each written in one place.

#include <cstring>
#include <new>

#include "image/codecs.h"

namespace gleamix {

std::string system_reason(int error) {
    // The description alone, the same in every locale, as scripts may read it.
    const char* text = error > 0 ? ::strerrordesc_np(error) : nullptr;
    return text ? text : format_message("Unknown error %d", error);
}

void throw_cannot_open(const std::string& name, int error) {
    throw Error(format_message("Trouble opening TGA file %s\n%s\n", name.c_str(), system_reason(error).c_str()));
}

void throw_truncated(const std::string& name) {
    throw Error(format_message("Read error, %s file appears truncated.\n", name.c_str()));
}

void throw_no_memory(const std::string& name) {
    throw Error(format_message("Could not allocate memory for %s.\n", name.c_str()));
}

void allocate_read_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height, const std::string& name,
                          Depth depth) {
    try {
        allocate_planes(image, width, height, depth);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
}

}  // namespace gleamix
