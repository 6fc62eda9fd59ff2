// The bodies of the fuzz targets, shared by the libFuzzer executables and the
// test suite, which replays the corpus and every regression fixture through
// them.  Each returns false when an invariant is broken.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gleamix_fuzz {

// Any bytes as a picture file: a clean picture or a clean error.
bool read_image(const std::uint8_t* data, std::size_t size);

// Any bytes as a FITS file, read at its own depth and under each cap: a
// clean picture or a clean error; a picture written back as FITS reads
// back as it was.
bool read_fits(const std::uint8_t* data, std::size_t size);

// Settings, threads and the pass's tuning drawn from the first bytes (one
// or two a setting, in the order of the settings' table, then two), a small
// picture file from the rest: the renderer with 1 and up to 4 threads must
// match the literal rendering.  The depth setting's 16 and float run the
// picture at 16 bits or as floats, shaped by the bits of its byte above the
// word (levels off the multiples of 257, a float scale, odd samples).
// Where the stars setting is on, or its byte's second bit asks for a mask,
// the run is star mode's, or pixel mode's under a mask, each matched to the
// literal star mode's list of flares and its drawing.
bool whole_run(const std::uint8_t* data, std::size_t size);

}  // namespace gleamix_fuzz
