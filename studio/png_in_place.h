// A render's PNG made into room taken for it at the start, so that making
// it holds the file itself and the encoder's scratch, not a stream that
// grows by copies (three times the file at its worst).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gleamix/picture.h"

namespace gleamix::studio {

// Bytes the command line's PNG file of `picture` has at most, and what
// making it takes besides on `threads` threads.
std::uint64_t png_bound(const PlanarImage& picture);
std::uint64_t png_scratch(unsigned threads);

// The command line's PNG file of `picture` (`name` for its messages), the
// bytes encode_image gives; only what is written of its room is ever
// touched.  Throws as encode_image does.
std::vector<std::uint8_t> png_in_place(const PlanarImage& picture, unsigned threads, const std::string& name);

}  // namespace gleamix::studio
