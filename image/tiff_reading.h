// Reading a TIFF file's pixels through libtiff: what the reader knows of the
// file, shared by its parts.  Internal to the image library.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"

namespace gleamix {

class ByteReader;

// A file for libtiff's client interface: read from `data`, or from `file` at
// `origin` onwards where it is read at its offsets, with `patch` laid over
// it at `patch_at`, or written into `out`.  libtiff's first error and first
// warning are kept.
struct MemoryTiff {
    const std::uint8_t* data = nullptr;
    const ByteReader* file = nullptr;
    std::uint64_t origin = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t>* out = nullptr;
    std::uint64_t position = 0;
    std::uint64_t patch_at = 0;
    std::vector<std::uint8_t> patch;
    bool out_of_memory = false;  // a write that could not grow `out`
    char message[256] = {};
    char warning[256] = {};
};

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Another handle on the same file, set up as the first, for a thread of its
// own: libtiff's handles each keep a position and a codec's state.
struct TiffCopy {
    MemoryTiff m;
    TiffHandle t;
};
using OpenTiffCopy = std::function<std::unique_ptr<TiffCopy>()>;

// Refuses the file with libtiff's first error, or `fallback` when it gave none.
[[noreturn]] void tiff_failed(const MemoryTiff& m, const std::string& name, const char* fallback);

struct TiffKind {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    std::uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    bool tiled = false;
    std::uint32_t band_rows = 0;   // rows per strip, or tile length
    std::uint32_t tile_width = 0;
};

// The kinds whose samples are unpacked here (grey, RGB and palette of whole,
// signed and real samples); the rest go through libtiff's RGBA conversion.
bool unpacked_here(const TiffKind& k);

// The depth of an unpacked kind's samples: f32 for reals, u16 for whole
// samples of 9 to 16 bits but palette indices, u8 for the rest.
Depth unpacked_depth(const TiffKind& k);

// Reads the samples of an unpacked kind into the picture's planes, at their
// depth (the planes': u8, unpacked_depth(k), or f32 for reals), band by
// band.  A strip or tile that a fax codec decodes only in part, with a
// warning and no error (a line cut short, a missing end of line), keeps
// what it decoded, the rest zeros, as libtiff's own tools do, and the first
// such warning becomes the picture's.  Bands are read on up to `threads`
// threads, each but the caller's through a handle of its own from
// `open_copy`; a failure is the first band's that fails, whichever thread
// met it first.
void read_unpacked(TIFF* t, const TiffKind& k, PlanarImage& image, MemoryTiff& m, const std::string& name,
                   unsigned threads = 1, const OpenTiffCopy& open_copy = {});

}  // namespace gleamix
