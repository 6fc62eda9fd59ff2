// Small picture operations for docs/make_pictures.sh, through gleamix's own
// image files:
//   picture_tool crop IN OUT X Y WIDTH HEIGHT
//   picture_tool half IN OUT               (2 x 2 averages)
//   picture_tool row OUT IN...             (side by side, 6-pixel gaps)
//   picture_tool stretch IN OUT GAIN       (a linear picture of any depth
//                                           shown at 8 bits: min(1, v * GAIN)
//                                           to the power 1 / 2.2)
//   picture_tool ramp IN OUT               (IN's size, black at the left to white at the right)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image.h"

using gleamix::PlanarImage;

namespace {

// A grey picture of the given level, at the default depth of allocate_planes. The level shows
// wherever the caller draws nothing, as in the gaps of row.
PlanarImage blank(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    PlanarImage image;
    gleamix::allocate_planes(image, w, h);
    std::fill(image.red.begin(), image.red.end(), level);
    std::fill(image.green.begin(), image.green.end(), level);
    std::fill(image.blue.begin(), image.blue.end(), level);
    return image;
}

// Copies a w by h rectangle from (fx, fy) in one picture to (x0, y0) in the other. Nothing is
// checked here: the rectangle must lie inside both pictures, and both must hold one byte a sample,
// since the planes are indexed by pixel.
void copy_into(PlanarImage& to, const PlanarImage& from, std::uint32_t x0, std::uint32_t y0, std::uint32_t fx,
               std::uint32_t fy, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t a = std::size_t{y0 + y} * to.width + x0 + x, b = std::size_t{fy + y} * from.width + fx + x;
            to.red[a] = from.red[b];
            to.green[a] = from.green[b];
            to.blue[a] = from.blue[b];
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        // In each branch the argument count is tested first, so that a[0] and the later arguments
        // exist before they are read. A known operation with the wrong count falls through to the
        // usage text.
        if (a.size() == 7 && a[0] == "crop") {
            const PlanarImage in = gleamix::read_image(a[1]);
            const auto x = std::stoul(a[3]), y = std::stoul(a[4]), w = std::stoul(a[5]), h = std::stoul(a[6]);
            // copy_into relies on this test to stay inside the source.
            if (x + w > in.width || y + h > in.height) throw gleamix::Error("crop outside the picture\n");
            PlanarImage out = blank(w, h, 0);
            copy_into(out, in, 0, 0, x, y, w, h);
            gleamix::write_image(out, a[2]);
        } else if (a.size() == 3 && a[0] == "half") {
            const PlanarImage in = gleamix::read_image(a[1]);
            // Integer division drops the last column or row of an odd size, so the 2 x 2 block
            // read below always lies inside the source: 5 columns give 2, made from columns 0 to
            // 3.
            PlanarImage out = blank(in.width / 2, in.height / 2, 0);
            for (std::uint32_t y = 0; y < out.height; ++y) {
                for (std::uint32_t x = 0; x < out.width; ++x) {
                    // i is the block's upper left sample and j the one below it.
                    const std::size_t i = std::size_t{2 * y} * in.width + 2 * x, j = i + in.width;
                    const std::size_t o = std::size_t{y} * out.width + x;
                    auto avg = [&](const gleamix::Plane& p) {
                        // Adding 2 before dividing by 4 rounds to the nearest level: 10, 11, 11
                        // and 11 sum to 43, and 45 / 4 gives 11 where 43 / 4 would give 10.
                        return static_cast<std::uint8_t>((p[i] + p[i + 1] + p[j] + p[j + 1] + 2) / 4);
                    };
                    out.red[o] = avg(in.red);
                    out.green[o] = avg(in.green);
                    out.blue[o] = avg(in.blue);
                }
            }
            gleamix::write_image(out, a[2]);
        } else if (a.size() >= 3 && a[0] == "row") {
            // All the pictures are read before any is drawn, because the output's size depends on
            // every one of them.
            std::vector<PlanarImage> parts;
            std::uint32_t w = 0, h = 0;
            for (std::size_t k = 2; k < a.size(); ++k) {
                parts.push_back(gleamix::read_image(a[k]));
                // A gap comes before each picture except the first, which is a[2]. Widths of 100
                // and 50 make 156, and the second starts at x = 106, in step with the advance in
                // the drawing loop.
                w += parts.back().width + (k > 2 ? 6 : 0);
                h = std::max(h, parts.back().height);
            }
            // White, so that the gaps and the space below shorter pictures, which are aligned at
            // the top, come out white.
            PlanarImage out = blank(w, h, 255);
            std::uint32_t x = 0;
            for (const auto& p : parts) {
                copy_into(out, p, x, 0, 0, 0, p.width, p.height);
                x += p.width + 6;
            }
            gleamix::write_image(out, a[1]);
        } else if (a.size() == 4 && a[0] == "stretch") {
            const PlanarImage in = gleamix::read_image(a[1], 1, gleamix::ReadFor::picture, nullptr, gleamix::Depth::f32);
            const double gain = std::stod(a[3]);
            PlanarImage out = blank(in.width, in.height, 0);
            const gleamix::Plane* from[] = {&in.red, &in.green, &in.blue};
            gleamix::Plane* to[] = {&out.red, &out.green, &out.blue};
            for (int c = 0; c < 3; ++c) {
                for (std::size_t i = 0; i < in.pixel_count(); ++i) {
                    // Brings a sample of whichever depth the picture has to a common scale, where
                    // 1 is full level; a float sample is divided by the picture's own scale.
                    double v = 0;
                    if (in.depth == gleamix::Depth::u8) v = (*from[c])[i] / 255.0;
                    if (in.depth == gleamix::Depth::u16) v = in.samples<std::uint16_t>(*from[c])[i] / 65535.0;
                    if (in.depth == gleamix::Depth::f32) v = in.samples<float>(*from[c])[i] / in.float_scale;
                    // NaN and both infinities become black. The test has to come first, since
                    // clamp would pass a NaN on and its conversion to an integer has no defined
                    // result.
                    v = std::isfinite(v) ? std::clamp(v * gain, 0.0, 1.0) : 0.0;
                    (*to[c])[i] = static_cast<std::uint8_t>(std::lround(255 * std::pow(v, 1 / 2.2)));
                }
            }
            gleamix::write_image(out, a[2]);
        } else if (a.size() == 3 && a[0] == "ramp") {
            const PlanarImage in = gleamix::read_image(a[1]);
            PlanarImage out = blank(in.width, in.height, 0);
            for (std::size_t i = 0; i < out.pixel_count(); ++i) {
                // The product is formed before the division, so the integer arithmetic keeps its
                // steps: a width of 3 gives 0, 127 and 255. For a width of 1 the divisor is held
                // at 1, and the only column is black.
                const auto v = static_cast<std::uint8_t>(255 * (i % out.width) / std::max(1u, out.width - 1));
                out.red[i] = out.green[i] = out.blue[i] = v;
            }
            gleamix::write_image(out, a[2]);
        } else {
            std::fputs("usage: picture_tool crop IN OUT X Y W H | half IN OUT | row OUT IN... | stretch IN OUT GAIN"
                       " | ramp IN OUT\n",
                       stderr);
            return 2;
        }
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
