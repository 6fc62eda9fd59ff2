#include "image/decoders.h"

namespace gleamix {
PlanarImage decode_png(ByteReader&, const std::string& name) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), "PNG support is not built"));
}
PlanarImage decode_png(std::span<const std::uint8_t> bytes, const std::string& name) {
    ByteReader in(bytes);
    return decode_png(in, name);
}
void write_png(const PlanarImage& image, const std::string& path) { write_tga(image, path, 1); }
}  // namespace gleamix
