// gleamix as a library: read a picture, give its brightest pixels their
// diffraction spikes, write it.  This is the one header to include.
//
//   #include <gleamix/gleamix.h>
//
//   const gleamix::PlanarImage picture = gleamix::read_picture("in.jpg");
//   gleamix::Settings settings;           // the command line's defaults
//   settings.threshold = 0.002;
//   const gleamix::Result result = gleamix::render(picture, settings);
//   gleamix::write_picture(result.picture, "out.png");
//
// Pictures: PlanarImage (gleamix/picture.h), three planes of 8-bit or 16-bit
// levels or of floats, row 0 at the top, at most 65535 x 65535 pixels.  Every function takes its
// pictures by const reference, keeps no reference to them, and returns new
// ones that belong to the caller.
//
// Settings: Settings and their names, defaults and ranges (gleamix/settings.h).
//
// Threads: `threads` is how many threads a call may use, 0 meaning every CPU
// this process may run on.  It changes only the speed, never a byte of a
// result.  Every function may be called from several threads at once on
// different pictures.
//
// Errors: every failure throws gleamix::Error (gleamix/error.h) whose what()
// is the message the command line prints for the same failure, line end
// included; running out of memory may also throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gleamix/error.h"
#include "gleamix/picture.h"
#include "gleamix/progress.h"
#include "gleamix/settings.h"

namespace gleamix {

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_threads();

// A cap, in bytes, on what reading one picture or rendering it may take, below
// the system's own limits; UINT64_MAX, the default, for none.  A picture
// whose size alone shows that it would need more is refused as soon as that
// size is known, with the command line's allocation message.  For a program
// that reads files it does not trust within a budget of its own.  Applies to
// the whole process.
void set_memory_cap(std::uint64_t bytes);

// What this process may still take, in bytes, now: the least of the room its
// address-space and data limits, its control groups (version 1 or 2), the
// machine's available memory and set_memory_cap leave, with all the process
// holds already counted.  Read anew at each call, so that a long-running
// program asks it before each piece of work.
std::uint64_t memory_available();

// Throws Error with the command line's allocation message ("Could not
// allocate N bytes for image.") unless render of a width x height picture
// not yet made, of `depth`, on `threads` threads, and `beside` bytes more
// fit what this process may take now.  render and render_file check for
// themselves; this is for a caller that would first build the picture, or
// buffers for the result, of its own.
void check_render_fits(std::uint32_t width, std::uint32_t height, const Settings& settings = {},
                       unsigned threads = 0, std::uint64_t beside = 0, Depth depth = Depth::u8);

// ---- Reading -----------------------------------------------------------------
// The format is recognised by content: PNG, JPEG, TIFF, WebP, PNM (P1 to P6
// and PAM), PFM, FITS or TGA.  The picture's colour profile, Exif and XMP come with
// it in PlanarImage::metadata.  The file name, or `name` for bytes in memory,
// appears in the messages; the path "-" reads standard input.
//
// The picture has its file's depth: u8 for samples of at most 8 bits, u16
// for 9 to 16 (other ranges than 0..65535 scaled to it, rounded), f32 for
// float samples (TIFF, PFM, FITS but BITPIX 8 and unsigned 16), which are
// the file's values as they are (FITS: after BSCALE and BZERO), NaN,
// infinities and values beyond 0..1 included, with float_scale and
// non_finite set (see PlanarImage).  TGA, JPEG and WebP are 8-bit.  A `cap`
// below the file's depth reads at the cap: u8 gives each format's 8-bit
// levels as the command line has always read them, and float samples read at
// u16 or below are convert_depth's.  The default reads every file at its own
// depth.
PlanarImage read_picture(const std::string& path, unsigned threads = 0, Depth cap = Depth::f32);
PlanarImage decode_picture(std::span<const std::uint8_t> bytes, const std::string& name = "memory",
                           Depth cap = Depth::f32);

// The picture at another depth, with its metadata.  Raising is exact: a
// level s becomes s * 257 (u8 to u16), or the float s / 255 or s / 65535
// with float_scale 1.  Lowering takes each sample's value v in 0..1 (s / M
// for levels; for floats min(max(s / float_scale, 0), 1), NaN as 0) to the
// level round(v * M) of the new top level M, halves away from zero; a
// picture lowered from floats keeps their non_finite, its float_scale is 1.
PlanarImage convert_depth(const PlanarImage& picture, Depth depth, unsigned threads = 0);

// ---- Writing -----------------------------------------------------------------
// The format a file name asks for, by its extension in any case: .png, .jpg
// or .jpeg, .tif or .tiff, .webp, .ppm or .pnm, .pam, .pgm, .pfm, .fits,
// .fit or .fts, and TGA for anything else.  Throws Error for the extension of a format that is not
// written (.gif, .bmp, ...).
FileFormat format_of_name(const std::string& path);

// Writes the file safely: a temporary file beside it replaces `path` only
// once complete, so a failure never leaves a half-written picture; "-" writes
// standard output.  The picture's metadata is stored where the format can
// hold it; a broken profile or Exif, or more than the format has room for,
// is left out.  The format is the one `path` asks for, or `format`.
// WriteOptions::quality must lie in 1..100.  The samples are stored at the
// picture's depth (see WriteOptions); a picture deeper than the format holds
// (deepest_depth), or a colour one for PGM, is refused with Error, never cut.
void write_picture(const PlanarImage& picture, const std::string& path, const WriteOptions& options = {},
                   unsigned threads = 0);
void write_picture(const PlanarImage& picture, const std::string& path, FileFormat format,
                   const WriteOptions& options = {}, unsigned threads = 0);
// The bytes of the file write_picture would store.
std::vector<std::uint8_t> encode_picture(const PlanarImage& picture, FileFormat format,
                                         const WriteOptions& options = {}, unsigned threads = 0);

// ---- Pixels held by other libraries --------------------------------------------
// Most image libraries and numpy hold a picture interleaved: the red sample of
// column x and row y at data[y * row_step + x * pixel_step], green one
// channel_step further, blue two.  Steps are in bytes, need not keep a
// sample aligned, and may be negative (a bottom-up picture, BGR order).  The
// data is only read, during the call.  The picture's depth is the samples':
// 8-bit levels (0..255), 16-bit levels (0..65535), or floats as they are
// (0..1 for the run; NaN and infinities counted in non_finite and taken as 0,
// float_scale the largest finite value where it exceeds 1).  Throws Error for
// a picture larger than 65535 x 65535.
PlanarImage from_interleaved(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                             std::ptrdiff_t row_step, std::ptrdiff_t pixel_step = 3, std::ptrdiff_t channel_step = 1,
                             unsigned threads = 0);
PlanarImage from_interleaved(const std::uint16_t* data, std::uint32_t width, std::uint32_t height,
                             std::ptrdiff_t row_step, std::ptrdiff_t pixel_step = 6, std::ptrdiff_t channel_step = 2,
                             unsigned threads = 0);
PlanarImage from_interleaved(const float* data, std::uint32_t width, std::uint32_t height, std::ptrdiff_t row_step,
                             std::ptrdiff_t pixel_step = 12, std::ptrdiff_t channel_step = 4, unsigned threads = 0);
// Stores the picture into `out`, which holds width * height * 3 samples: R,
// G, B per pixel, row 0 first, of the picture's own depth (Error for
// another).
void to_interleaved(const PlanarImage& picture, std::uint8_t* out, unsigned threads = 0);
void to_interleaved(const PlanarImage& picture, std::uint16_t* out, unsigned threads = 0);
void to_interleaved(const PlanarImage& picture, float* out, unsigned threads = 0);

// ---- The run -----------------------------------------------------------------
struct Result {
    PlanarImage picture;      // the flared picture, with the source's metadata
    double level = 1.0;       // the percentile level, 0.001 .. 1.000: pixels above it got a flare
    double darkest = 0.0;     // the smallest lightness in the source, 0..1
    double brightest = 0.0;   // the largest lightness in the source, 0..1
    std::uint64_t flares = 0; // pixels that got a flare (0 when settings.spikes is 0); stars in star mode
    std::uint64_t stars = 0;  // star mode: the stars found
    // The light alone, from render_with_layer (no pixels otherwise).
    PlanarImage layer;
};

// Throws Error unless every setting is in_range of its SettingInfo.  The
// threshold and the spike count give the command line's messages.
void check_settings(const Settings& settings);

// The depth a render of a picture of `depth` works at, and its result has:
// settings.depth, or the picture's own.
Depth depth_of_run(const Settings& settings, Depth depth);

// What the command line does between reading and writing: the picture's
// lightness, the level that `settings.threshold` picks, and the flares, at
// depth_of_run (a picture of another depth is converted first, as
// convert_depth does).  The result's picture is byte for byte the file the
// command line would write for an output that holds that depth.
//
// Refused at once, with the command line's allocation message, when the
// render cannot fit in memory; its caches take what is left, which changes
// only its speed.
//
// `progress`, when given, is filled as the work goes (see gleamix/progress.h)
// and ends with done == total.  Setting its `cancel` from another thread makes
// render throw Cancelled soon after.
//
// `mask`, when given, is a picture of the same size, of any depth, read only
// during the call: its lightness at a flare's centre pixel, 0..1, scales
// the flare's strength (black: no flare), in star mode as in pixel mode; it
// never changes the level.  One of another size is refused before any work
// with Error "The mask is W x H pixels, not the picture's W x H.\n".
Result render(const PlanarImage& picture, const Settings& settings = {}, unsigned threads = 0,
              Progress* progress = nullptr, const PlanarImage* mask = nullptr);

// render(), and the flares' light alone in result.layer: the very deposits
// of the result's flares drawn over black, of the result's size and depth,
// with the source's metadata, for adding onto another picture (a starless
// one, say).  The source (at the result's depth) and the layer added
// channel by channel and clamped at full are result.picture, byte for byte;
// where the intensity is negative the layer holds the darkening as positive
// levels, and the source less the layer, clamped at 0, is the result.  A
// float layer is at the scale of 1, its samples levels / (2^24 - 1) that
// add to the levels the source's samples enter as (see README).  The
// flares are traced twice, once for each picture, and the layer's planes
// count in the memory check.
Result render_with_layer(const PlanarImage& picture, const Settings& settings = {}, unsigned threads = 0,
                         Progress* progress = nullptr, const PlanarImage* mask = nullptr);

// The command line's whole run, file to file: reads `source`, renders it and
// writes `target` (in `format`, or the one its name asks for) with the
// source's metadata.  As the command does, it refuses a picture as soon as its
// size shows the run cannot fit in memory, and opens `target` before drawing,
// so that an output that cannot be created costs no work.  The result's
// picture is what was written.  `mask` is render's.
Result render_file(const std::string& source, const std::string& target, const Settings& settings = {},
                   const WriteOptions& options = {}, unsigned threads = 0, Progress* progress = nullptr,
                   const PlanarImage* mask = nullptr);
Result render_file(const std::string& source, const std::string& target, FileFormat format,
                   const Settings& settings = {}, const WriteOptions& options = {}, unsigned threads = 0,
                   Progress* progress = nullptr, const PlanarImage* mask = nullptr);

// The render was cancelled through its Progress; there is no result.
class Cancelled : public Error {
public:
    Cancelled() : Error("Cancelled.\n") {}
};

}  // namespace gleamix
