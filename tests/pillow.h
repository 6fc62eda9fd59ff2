// Pillow, run through Debian's python3, as the reference decoder that
// gleamix's readers are held to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

namespace testing_support {

// Whether /usr/bin/python3 imports PIL and numpy; the tests that need it
// skip, saying so, when it does not.
bool pillow_available();

// The file as Pillow decodes it: the first frame, turned upright by its
// orientation, as 8-bit RGB.  16-bit and integer samples are scaled from
// 0..65535 and floats from 0..1, rounded to nearest.  nullopt when Pillow
// cannot open the file.
std::optional<gleamix::PlanarImage> pillow_decode(const std::string& path);
// The same for many files with one start of Python.
std::vector<std::optional<gleamix::PlanarImage>> pillow_decode_all(const std::vector<std::string>& paths);

// "" when the pictures have one size and no samples further apart than
// `tolerance`, else where they first do.
std::string difference_beyond(const gleamix::PlanarImage& expected, const gleamix::PlanarImage& actual,
                              int tolerance);

// Runs a shell command; true when it ends with status 0.
bool shell(const std::string& command);

}  // namespace testing_support
