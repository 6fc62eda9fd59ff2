#include "image/decoders.h"

namespace gleamix {
PlanarImage decode_jpeg(ByteReader&, const std::string& name) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), "JPEG support is not built"));
}
PlanarImage decode_jpeg(std::span<const std::uint8_t> bytes, const std::string& name) {
    ByteReader in(bytes);
    return decode_jpeg(in, name);
}
void write_jpeg(const PlanarImage& image, const std::string& path) { write_tga(image, path, 1); }
}  // namespace gleamix
