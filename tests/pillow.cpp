/*
 * Decodes pictures by writing a Python script into a temporary directory and running it once over
 * pairs of source and target paths. The script writes a size line and raw RGB bytes for a picture
 * it can decode, and these are read back into planar images. A target that is missing or has the
 * wrong length becomes an empty optional, so one bad picture does not spoil the others. A separate
 * comparison reports the first pixel that differs by more than a tolerance.
 */
#include "pillow.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support.h"

namespace testing_support {

namespace {

// The target is opened only after decoding and conversion have succeeded, so a picture that fails
// leaves no file, and the swallowed exception lets the loop go on. Alpha is dropped, not blended.
// A 16-bit 32768 becomes floor(127.502 + 0.5) = 128.
const char* const script = R"(
import sys
import numpy as np
from PIL import Image, ImageOps

def decode(source, target):
    im = Image.open(source)
    im.seek(0)
    if im.format == 'TIFF':
        im.load()  # Pillow turns a TIFF upright by its own tag as it loads it
    else:
        im = ImageOps.exif_transpose(im)
    if im.mode in ('I', 'I;16', 'I;16B', 'I;16L', 'I;16N'):
        a = np.clip(np.floor(np.asarray(im).astype(np.float64) * 255 / 65535 + 0.5), 0, 255).astype(np.uint8)
        im = Image.fromarray(a, 'L')
    elif im.mode == 'F':
        a = np.nan_to_num(np.asarray(im).astype(np.float64))
        im = Image.fromarray(np.floor(np.clip(a, 0, 1) * 255 + 0.5).astype(np.uint8), 'L')
    if im.mode in ('RGBA', 'LA', 'PA'):
        im = im.convert(im.mode[:-1])
    im = im.convert('RGB')
    with open(target, 'wb') as f:
        f.write(b'%d %d\n' % im.size)
        f.write(im.tobytes())

for source, target in zip(sys.argv[1::2], sys.argv[2::2]):
    try:
        decode(source, target)
    except Exception:
        pass
)";

// Single quotes stop the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The static runs Python once per process, and later calls reuse the answer.
bool pillow_available() {
    static const bool available = shell("/usr/bin/python3 -c 'import PIL, numpy' >/dev/null 2>&1");
    return available;
}

namespace {

std::optional<gleamix::PlanarImage> picture_of(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t w = 0, h = 0;
    std::istringstream header(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 32)));
    header >> w >> h;
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    ++at;
    // A 2x1 picture is "2 1", a newline and 6 bytes, 10 in total. Without a newline, `at` ends
    // past the size, so empty input is refused here too.
    if (bytes.size() != at + std::size_t{w} * h * 3) return std::nullopt;
    const std::uint8_t* rgb = bytes.data() + at;
    return make_image(w, h, [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = rgb + (std::size_t{y} * w + x) * 3;
        return Pixel{p[0], p[1], p[2]};
    });
}

}  // namespace

std::vector<std::optional<gleamix::PlanarImage>> pillow_decode_all(const std::vector<std::string>& paths) {
    TempDir dir;
    write_file(dir.file("decode.py"), std::vector<std::uint8_t>(script, script + std::char_traits<char>::length(script)));
    std::string command = "/usr/bin/python3 " + quoted(dir.file("decode.py"));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        command.append(" ").append(quoted(paths[i]));
        command.append(" ").append(quoted(dir.file(std::to_string(i))));
    }
    std::vector<std::optional<gleamix::PlanarImage>> pictures(paths.size());
    // The script ends with status 0 even when single pictures fail, so a nonzero status means that
    // Python itself failed, and every entry stays empty.
    if (!shell(command + " 2>/dev/null")) return pictures;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (file_exists(dir.file(std::to_string(i)))) pictures[i] = picture_of(read_file(dir.file(std::to_string(i))));
    }
    return pictures;
}

std::optional<gleamix::PlanarImage> pillow_decode(const std::string& path) { return pillow_decode_all({path})[0]; }

std::string difference_beyond(const gleamix::PlanarImage& expected, const gleamix::PlanarImage& actual,
                              int tolerance) {
    if (expected.width != actual.width || expected.height != actual.height) {
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
               std::to_string(expected.width) + "x" + std::to_string(expected.height);
    }
    for (std::uint32_t y = 0; y < expected.height; ++y) {
        for (std::uint32_t x = 0; x < expected.width; ++x) {
            const Pixel e = pixel_at(expected, x, y), a = pixel_at(actual, x, y);
            // Each channel must be within the tolerance by itself; a difference equal to it
            // passes.
            if (std::abs(e.r - a.r) > tolerance || std::abs(e.g - a.g) > tolerance || std::abs(e.b - a.b) > tolerance) {
                std::ostringstream s;
                s << "at (" << x << ", " << y << "): " << int(a.r) << " " << int(a.g) << " " << int(a.b)
                  << ", expected " << int(e.r) << " " << int(e.g) << " " << int(e.b);
                return s.str();
            }
        }
    }
    return "";
}

}  // namespace testing_support
