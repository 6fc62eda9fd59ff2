/*
 * Turns a mask picture into its size and lightness map, and holds that size against a picture's in
 * a separate step, since reading alone does not compare them.
 */
#include "run/mask.h"

#include "gleamix/error.h"

namespace gleamix {

Mask read_mask(const std::string& path, unsigned threads) {
    Mask mask;
    mask.name = path;
    try {
        const PlanarImage picture = read_image(path, threads, ReadFor::picture, nullptr, Depth::f32);
        mask.width = picture.width;
        mask.height = picture.height;
        mask.map = make_lightness_map(picture, threads);
    } catch (const Error& e) {
        // Only Error gets the option's name in front; other exceptions, such as std::bad_alloc,
        // pass through unchanged.
        throw Error("Option --mask: " + std::string(e.what()));
    }
    return mask;
}

void check_mask_size(const Mask& mask, const PlanarImage& picture) {
    if (mask.width == picture.width && mask.height == picture.height) return;
    throw Error(format_message("Option --mask: %s is %u x %u pixels, not the picture's %u x %u.\n", mask.name.c_str(),
                               mask.width, mask.height, picture.width, picture.height));
}

}  // namespace gleamix
