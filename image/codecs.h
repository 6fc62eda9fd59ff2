// The file formats' codecs: a decoder over a ByteReader and an encoder onto
// a stream for each (the formats' table, image/file_formats.h, picks them),
// the TGA writer of rows as they are drawn, and what the codecs share: the
// file messages, the check that a picture fits, the planes' allocation and
// the RGB rows.  Internal to the image library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "image/byte_reader.h"
#include "image/image.h"

namespace gleamix {

PlanarImage decode_tga(ByteReader& in, const std::string& name, unsigned threads = 1, RowsRead* told = nullptr);
// The readers that take `threads` place their rows on up to that many.
PlanarImage decode_png(ByteReader& in, const std::string& name, unsigned threads = 1);
PlanarImage decode_jpeg(ByteReader& in, const std::string& name, unsigned threads = 1);
PlanarImage decode_tiff(ByteReader& in, const std::string& name, unsigned threads = 1);
PlanarImage decode_webp(ByteReader& in, const std::string& name);
PlanarImage decode_pnm(ByteReader& in, const std::string& name, unsigned threads = 1);
PlanarImage decode_pfm(ByteReader& in, const std::string& name, unsigned threads = 1);

// Whether the first bytes open a portable anymap: "P1".."P7" and a blank.
bool looks_like_pnm(std::span<const std::uint8_t> first);
// Whether they open a float anymap: "PF" or "Pf" and a blank.
bool looks_like_pfm(std::span<const std::uint8_t> first);

// The depth a reader whose file holds samples of `native` depth reads at.
inline Depth read_depth(const ByteReader& in, Depth native) { return std::min(native, in.depth_cap()); }

// Counts the samples of a float picture that are not finite, in all three
// planes (a grey file's once for each), and sets its float_scale to the
// largest finite sample where that exceeds 1.
void measure_float_samples(PlanarImage& image, unsigned threads = 1);

// Everything left in `in`, for the libraries that need a whole file at once.
std::vector<std::uint8_t> read_rest(ByteReader& in, const std::string& name);

// The open message, and on the line after it why the system refused:
// `error` is the errno of the call that failed.
[[noreturn]] void throw_cannot_open(const std::string& name, int error);
// "No such file or directory": strerror's text in the C locale.
std::string system_reason(int error);
[[noreturn]] void throw_truncated(const std::string& name);
[[noreturn]] void throw_no_memory(const std::string& name);
// Refuses, with the allocation message naming the bytes needed, a picture of
// width x height that cannot fit in the memory this process may still take,
// its decoder holding `decoder_bytes` besides the planes of `depth` while it
// reads on `reader_threads` threads, and a copy lowered to the reader's cap
// when `depth` exceeds it; when it is read for a run, the whole run's need,
// the run holding the picture at least as deep as it is kept.  Called as
// soon as a decoder knows the size, before it allocates.
void check_picture_fits(const ByteReader& in, std::uint32_t width, std::uint32_t height, Depth depth,
                        std::uint64_t decoder_bytes = 0, unsigned reader_threads = 1);
// Allocates the planes of a picture read from `name`, with its message.
void allocate_read_planes(PlanarImage& image, std::uint32_t width, std::uint32_t height, const std::string& name,
                          Depth depth = Depth::u8);

// Encoders onto an open stream; false when the codec library fails.  Write
// errors of the stream itself are left in its error flag.
bool encode_tga(const PlanarImage& image, std::FILE* out, unsigned threads);
// The same bytes while the picture is still being drawn, written at their
// places in an output that replaces its file (AtomicOutput::replaces(),
// never a pipe), rows at a time, in any order and from several threads at
// once; each run of rows written starts on its way to the disk.  The header
// goes first, from the constructor, which alone may throw (std::bad_alloc):
// the first failure is kept, and no more is written after it.
class AtomicOutput;
class TgaRowsWriter {
public:
    TgaRowsWriter(const PlanarImage& image, AtomicOutput& out);
    TgaRowsWriter(const TgaRowsWriter&) = delete;
    TgaRowsWriter& operator=(const TgaRowsWriter&) = delete;
    // Rows first .. first + count - 1 of the image, which hold their final
    // bytes; each row once.
    void write_rows(std::uint32_t first, std::uint32_t count) noexcept;
    // Whether the header and every row were written, with no failure.
    bool complete() const noexcept;

private:
    struct Run {
        std::uint32_t first, count;
    };
    void write_run(Run run) noexcept;
    bool put(const std::uint8_t* data, std::size_t n, std::uint64_t offset) noexcept;

    const PlanarImage& image_;
    AtomicOutput& out_;
    int fd_;
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> rows_written_{0};
    // One thread writes at a time, whatever is queued: the others queue
    // their rows and go back to drawing, rather than spin on the file's lock
    // in the kernel.  Room for every row is made at the start, so that
    // queueing allocates nothing.
    std::mutex queue_lock_;
    std::vector<Run> queued_, taken_;
    std::mutex writing_;
    std::vector<std::uint8_t> buffer_;  // the writing thread's
};
// PNG: the rows are filtered and deflated on up to `threads` threads; the
// bytes are the same for every count.
bool encode_png(const PlanarImage& image, std::FILE* out, const WriteOptions& options, unsigned threads);
// JPEG: the rows laid out as RGB on up to `threads` threads.
bool encode_jpeg(const PlanarImage& image, std::FILE* out, const WriteOptions& options, unsigned threads = 1);
// The rows a JPEG reader or writer holds at once as RGB: a megabyte of them, or one.
inline std::uint32_t jpeg_batch_rows(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>((std::size_t{1} << 20) / (std::size_t{width} * 3 + 1), 1, std::max(height, 1u)));
}
// TIFF: strips deflated on up to `threads` threads; the bytes are the same
// for every count.  `alpha`: a fourth, unassociated alpha sample of each
// pixel's largest channel (WriteOptions::alpha_of_largest).
bool encode_tiff(const PlanarImage& image, std::FILE* out, unsigned threads, bool alpha = false);
bool encode_webp(const PlanarImage& image, std::FILE* out, const WriteOptions& options);
// Binary: P6 (or P5), P7 for pam, P5 for pgm.
bool encode_pnm(const PlanarImage& image, std::FILE* out, FileFormat format, unsigned threads = 1);
// The rows of `row_bytes` a PNM writer lays out at once: 2 MiB of them, or one.
inline std::uint32_t pnm_write_batch_rows(std::size_t row_bytes, std::uint32_t height) {
    return static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{2} << 20) / std::max<std::size_t>(row_bytes, 1), 1,
                                                              std::max(height, 1u)));
}
bool encode_pfm(const PlanarImage& image, std::FILE* out);

// Row y of the picture as R, G, B bytes, and back.
void rgb_row_of(const PlanarImage& image, std::uint32_t y, std::uint8_t* rgb);
void set_rgb_row(PlanarImage& image, std::uint32_t y, const std::uint8_t* rgb);

}  // namespace gleamix
