// PNG through libpng, but for the pixels of files that are not interlaced and
// not palettes, which are read from their IDAT chunks here (png_rows.h).
// libpng reports errors by longjmp, so every call into it happens in small
// functions holding nothing with a destructor; the pictures and buffers live
// in their callers.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <span>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/exif.h"
#include "image/icc_profile.h"
#include "image/png_rows.h"
#include "image/sample_level.h"
#include "image/xmp.h"

namespace gleamix {

namespace {

struct PngContext {
    ByteReader* in = nullptr;
    bool truncated = false;
    char message[256] = {};
    // The signature and the IHDR chunk, as the first 33 bytes read.
    std::uint8_t start[33] = {};
    std::size_t start_read = 0;
    std::uint8_t last_header[8] = {};  // of the last chunk begun
    // Bytes given before those of `in`.
    const std::uint8_t* prefix = nullptr;
    std::size_t prefix_left = 0;
};

extern "C" void png_on_error(png_structp png, png_const_charp message) {
    auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "%s", message);
    png_longjmp(png, 1);
}

extern "C" void png_on_warning(png_structp, png_const_charp) {}

// The most an ancillary chunk may hold when the file's size is unknown,
// which is what libpng keeps of one at most (png_set_chunk_malloc_max).
constexpr png_uint_32 max_unsized_chunk = png_uint_32{16} << 20;

// A chunk's declared length, read with its header before libpng allocates
// anything for the chunk: one that claims more than the file has left is
// cut off, and in a stream of unknown size an ancillary one past
// max_unsized_chunk is refused.
void check_chunk_length(png_structp png, PngContext& ctx, const png_byte header[8]) {
    const png_uint_32 length = png_get_uint_32(header);
    const bool ancillary = header[4] & 0x20;
    if (const auto left = ctx.in->remaining()) {
        if (std::uint64_t{length} + 4 > *left) {
            ctx.truncated = true;
            png_error(png, "file ends early");
        }
    } else if (ancillary && length > max_unsized_chunk) {
        png_error(png, "chunk data is too large");
    }
}

extern "C" void png_read_bytes(png_structp png, png_bytep data, std::size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    const std::size_t given = std::min(length, ctx->prefix_left);
    if (given) {
        std::memcpy(data, ctx->prefix, given);
        ctx->prefix += given;
        ctx->prefix_left -= given;
    }
    if (!ctx->in->read(data + given, length - given)) {
        ctx->truncated = true;
        png_error(png, "file ends early");
    }
    if (ctx->start_read < sizeof ctx->start) {
        const std::size_t take = std::min(length, sizeof ctx->start - ctx->start_read);
        std::memcpy(ctx->start + ctx->start_read, data, take);
        ctx->start_read += take;
    }
    if (length == 8 && png_get_io_state(png) == (PNG_IO_READING | PNG_IO_CHUNK_HDR)) {
        std::memcpy(ctx->last_header, data, 8);
        check_chunk_length(png, *ctx, data);
    }
}

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int channels = 0;
    int bit_depth = 0;
    int file_bits_per_pixel = 0;  // as stored, before the transforms
    bool interlaced = false;
    bool palette = false;
    int file_bit_depth = 0;
};

// Reads the header and sets up the transforms: palette to RGB, low-depth grey
// to 8 bits.  16-bit samples stay 16-bit, kept or scaled here.  No gamma or
// colour-profile conversion is asked for.
bool png_start(png_structp png, png_infop info, PngHeader& h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    int colour_type = 0, interlace = 0;
    png_get_IHDR(png, info, &h.width, &h.height, &h.bit_depth, &colour_type, &interlace, nullptr, nullptr);
    h.file_bits_per_pixel = h.bit_depth * png_get_channels(png, info);
    h.file_bit_depth = h.bit_depth;
    h.palette = colour_type == PNG_COLOR_TYPE_PALETTE;
    if (h.palette) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    h.interlaced = interlace != PNG_INTERLACE_NONE;
    if (h.interlaced) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    h.channels = png_get_channels(png, info);
    h.bit_depth = png_get_bit_depth(png, info);
    return true;
}

bool png_rows(png_structp png, png_bytepp rows, png_uint_32 count) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_rows(png, rows, nullptr, count);
    return true;
}

bool png_image(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

struct PngReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::uint8_t sample(const std::uint8_t* p, int bit_depth) {
    if (bit_depth == 8) return *p;
    return level_of_sample(unsigned{p[0]} << 8 | p[1], 65535);
}

void place_row(PlanarImage& image, std::uint32_t y, const std::uint8_t* row, const PngHeader& h) {
    if (h.bit_depth == 8 && h.channels == 3) return set_rgb_row(image, y, row);
    const std::size_t step = std::size_t(h.bit_depth / 8);
    const std::size_t pixel = step * h.channels;
    const std::size_t base = std::size_t{y} * image.width;
    const bool colour = h.channels >= 3;
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = row + x * pixel;
        const std::uint8_t r = sample(p, h.bit_depth);
        image.red[base + x] = r;
        image.green[base + x] = colour ? sample(p + step, h.bit_depth) : r;
        image.blue[base + x] = colour ? sample(p + 2 * step, h.bit_depth) : r;
    }
}

// 16-bit samples kept, from the file's big-endian pairs.
void place_deep_row(PlanarImage& image, std::uint32_t y, const std::uint8_t* row, const PngHeader& h) {
    const std::size_t pixel = std::size_t{2} * h.channels;
    const std::size_t base = std::size_t{y} * image.width;
    const bool colour = h.channels >= 3;
    auto red = image.samples<std::uint16_t>(image.red), green = image.samples<std::uint16_t>(image.green),
         blue = image.samples<std::uint16_t>(image.blue);
    auto at = [](const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); };
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const std::uint8_t* p = row + x * pixel;
        const std::uint16_t r = at(p);
        red[base + x] = r;
        green[base + x] = colour ? at(p + 2) : r;
        blue[base + x] = colour ? at(p + 4) : r;
    }
}

bool png_end(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, info);
    return true;
}

constexpr char xmp_keyword[] = "XML:com.adobe.xmp";

int exif_orientation_before_pixels(png_structp png, png_infop info) {
    png_bytep exif = nullptr;
    png_uint_32 size = 0;
    return png_get_eXIf_1(png, info, &size, &exif) && exif ? exif_orientation({exif, size}) : 1;
}

// One reader's chunks, and the chunks after the pixels where a second
// reader read them (see later_chunks): null when the first read them all.
struct PngChunks {
    png_structp png;
    png_infop info;
    png_structp later_png = nullptr;
    png_infop later_info = nullptr;
};

// The first Exif chunk, before the pixels or after them.
std::span<const std::uint8_t> exif_chunk(const PngChunks& c) {
    png_bytep exif = nullptr;
    png_uint_32 size = 0;
    if (png_get_eXIf_1(c.png, c.info, &size, &exif) && exif) return {exif, size};
    if (c.later_png && png_get_eXIf_1(c.later_png, c.later_info, &size, &exif) && exif) return {exif, size};
    return {};
}

// The first XMP packet among one reader's texts.
std::optional<std::vector<std::uint8_t>> xmp_text(png_structp png, png_infop info) {
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int k = 0; k < count; ++k) {
        if (!text[k].key || std::strcmp(text[k].key, xmp_keyword) != 0 || !text[k].text) continue;
        const std::size_t size = text[k].compression >= PNG_ITXT_COMPRESSION_NONE ? text[k].itxt_length
                                                                                   : text[k].text_length;
        return xmp_upright({reinterpret_cast<const std::uint8_t*>(text[k].text), size});
    }
    return std::nullopt;
}

// What libpng kept of the metadata chunks.  It has already dropped those it
// found broken (a bad CRC, a profile that does not match the colour type or
// its own length): warnings, not errors, for ancillary chunks.  A profile
// counts only before the pixels; of the rest, the first chunk counts, as
// libpng keeps the first of a file's Exif chunks and lists its texts in order.
Metadata png_metadata(const PngChunks& c, int& orientation) {
    Metadata m;
    png_charp icc_name = nullptr;
    int compression = 0;
    png_bytep icc = nullptr;
    png_uint_32 icc_size = 0;
    if (png_get_iCCP(c.png, c.info, &icc_name, &compression, &icc, &icc_size) && icc &&
        icc_profile_fits_rgb({icc, icc_size})) {
        m.icc.assign(icc, icc + icc_size);
    }
    if (const auto exif = exif_chunk(c); !exif.empty()) {
        orientation = exif_orientation(exif);
        m.exif = exif_upright(exif);
    }
    auto xmp = xmp_text(c.png, c.info);
    if (!xmp && c.later_png) xmp = xmp_text(c.later_png, c.later_info);
    if (xmp) m.xmp = std::move(*xmp);
    return m;
}

[[noreturn]] void png_failed(const PngContext& ctx, const std::string& name) {
    if (ctx.truncated) throw_truncated(name);
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), ctx.message));
}

}  // namespace

namespace {

bool make_reader(PngReadGuard& guard, PngContext& ctx) {
    guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_error, png_on_warning);
    if (!guard.png || !(guard.info = png_create_info_struct(guard.png))) return false;
    png_set_read_fn(guard.png, &ctx, png_read_bytes);
    // The size check gives the message for large pictures; chunks outside
    // the pixels are bounded so that a small file cannot take long.
    png_set_user_limits(guard.png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_cache_max(guard.png, 1000);
    png_set_chunk_malloc_max(guard.png, max_unsized_chunk);
    return true;
}

bool png_info(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    return true;
}

// Whether the pixels are read here rather than by libpng.
bool rows_read_here(const PngHeader& h) { return !h.interlaced && !h.palette && h.file_bit_depth >= 8; }

// The rows go through three stages a batch at a time: inflated (one
// stream, so on one thread), their filters undone (each row needs the one
// above, so in order, on one thread), and placed in the planes (on the
// other threads, which also share out the first touch of the planes'
// pages).  The stages work at once on three batches in a row.
constexpr std::size_t batch_bytes = 1 << 20;
constexpr std::size_t batches_held = 3;

std::size_t batch_rows(std::size_t row_bytes) { return std::max<std::size_t>(1, batch_bytes / row_bytes); }

// The batches in flight, each row as stored: its filter byte, then its
// bytes.  A batch's filters are undone in place, while the batch before it,
// whose last row they need, is still held.
struct RowBatches {
    std::size_t line;  // a row's bytes and its filter byte
    std::uint32_t most, height;
    std::vector<std::uint8_t> rows, zeros;

    RowBatches(std::size_t row_bytes, std::uint32_t height)
        : line(row_bytes + 1), most(static_cast<std::uint32_t>(std::min<std::size_t>(batch_rows(row_bytes), height))),
          height(height), rows(batches_held * most * line), zeros(row_bytes, 0) {}
    std::size_t count() const { return (std::size_t{height} + most - 1) / most; }
    std::uint32_t first(std::size_t b) const { return static_cast<std::uint32_t>(b * most); }
    std::uint32_t rows_in(std::size_t b) const { return std::min(most, height - first(b)); }
    std::uint8_t* row(std::size_t b, std::uint32_t r) { return rows.data() + ((b % batches_held) * most + r) * line; }
    const std::uint8_t* above(std::size_t b, std::uint32_t r) {
        if (r > 0) return row(b, r - 1) + 1;
        return b > 0 ? row(b - 1, most - 1) + 1 : zeros.data();
    }
};

// Undoes the filters of batch b's first `rows` rows.
void unfilter_batch(RowBatches& batches, std::size_t b, std::uint32_t rows, std::size_t pixel) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = batches.row(b, r);
        unfilter_png_row(row[0], row + 1, batches.above(b, r), batches.line - 1, pixel);
    }
}

// What the stages of one step found wrong, kept so that the failure of the
// earliest row is the one told, whichever stage met its failure first.
struct StepFailures {
    std::optional<PngRowsFailure> inflating, unfiltering;
    std::uint32_t inflated = 0;  // rows of the batch inflated before the failure
};

void rows_step(PngRows& rows, RowBatches& batches, std::size_t step, PlanarImage& image, const PngHeader& h,
               unsigned threads) {
    const auto place = image.depth == Depth::u16 ? place_deep_row : place_row;
    const std::size_t pixel = std::size_t(h.file_bits_per_pixel / 8), count = batches.count();
    StepFailures failed;
    parallel_for(std::min(threads, 3u), 3, [&](std::size_t stage, unsigned) {
        if (stage == 0 && step < count) {
            try {
                for (; failed.inflated < batches.rows_in(step); ++failed.inflated) {
                    rows.next(batches.row(step, failed.inflated));
                }
            } catch (const PngRowsFailure& failure) {
                failed.inflating = failure;
            }
        } else if (stage == 1 && step >= 1 && step - 1 < count) {
            try {
                unfilter_batch(batches, step - 1, batches.rows_in(step - 1), pixel);
            } catch (const PngRowsFailure& failure) {
                failed.unfiltering = failure;
            }
        } else if (stage == 2 && step >= 2) {
            const std::size_t b = step - 2;
            parallel_for(threads > 2 ? threads - 2 : 1, batches.rows_in(b), [&](std::size_t r, unsigned) {
                const auto y = static_cast<std::uint32_t>(r);
                place(image, batches.first(b) + y, batches.row(b, y) + 1, h);
            });
        }
    });
    if (failed.unfiltering) throw *failed.unfiltering;
    if (failed.inflating) {
        unfilter_batch(batches, step, failed.inflated, pixel);
        throw *failed.inflating;
    }
}

std::unique_ptr<PngRows> read_rows_here(ByteReader& in, const PngContext& ctx, const PngHeader& h,
                                        std::size_t row_bytes, PlanarImage& image, const std::string& name,
                                        unsigned threads) {
    try {
        auto rows = std::make_unique<PngRows>(in, png_get_uint_32(ctx.last_header), row_bytes);
        RowBatches batches(row_bytes, h.height);
        for (std::size_t step = 0; step < batches.count() + 2; ++step) rows_step(*rows, batches, step, image, h, threads);
        return rows;
    } catch (const PngRowsFailure& failure) {
        if (failure.truncated) throw_truncated(name);
        throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), failure.message));
    }
}

void read_rows_through_libpng(png_structp png, const PngContext& ctx, const PngHeader& h, std::size_t row_bytes,
                              PlanarImage& image, const std::string& name) {
    const auto place = image.depth == Depth::u16 ? place_deep_row : place_row;
    if (!h.interlaced) {
        std::vector<std::uint8_t> row(row_bytes);
        png_bytep rows[1] = {row.data()};
        for (std::uint32_t y = 0; y < h.height; ++y) {
            if (!png_rows(png, rows, 1)) png_failed(ctx, name);
            place(image, y, row.data(), h);
        }
    } else {
        // Interlaced passes fill the picture in several sweeps: all rows at once.
        std::vector<std::uint8_t> all(row_bytes * h.height);
        std::vector<png_bytep> rows(h.height);
        for (std::uint32_t y = 0; y < h.height; ++y) rows[y] = all.data() + y * row_bytes;
        if (!png_image(png, rows.data())) png_failed(ctx, name);
        for (std::uint32_t y = 0; y < h.height; ++y) place(image, y, rows[y], h);
    }
}

// The chunks after pixels read here, by a second reader that is given the
// file's signature and header and then the chunks that follow the pixels,
// as though they came before them: it stops at the end (which it finds out
// of place) or at the first failure, having kept what it read.
struct LaterChunks {
    PngContext ctx;
    PngReadGuard guard;
    std::uint8_t prefix[33 + 8];
};

void read_later_chunks(ByteReader& in, const PngContext& first, PngRows& rows, LaterChunks& later) {
    std::memcpy(later.prefix, first.start, 33);
    if (!rows.skip_to_next_chunk(later.prefix + 33)) return;
    later.ctx.in = &in;
    later.ctx.prefix = later.prefix;
    later.ctx.prefix_left = sizeof later.prefix;
    if (!make_reader(later.guard, later.ctx)) throw std::bad_alloc();
    png_info(later.guard.png, later.guard.info);
}

}  // namespace

PlanarImage decode_png(ByteReader& in, const std::string& name, unsigned threads) {
    PngContext ctx;
    ctx.in = &in;
    PngReadGuard guard;
    if (!make_reader(guard, ctx)) throw_no_memory(name);

    PngHeader h;
    if (!png_start(guard.png, guard.info, h)) png_failed(ctx, name);
    if (h.width > 65535 || h.height > 65535) {
        std::snprintf(ctx.message, sizeof ctx.message, "width or height above 65535");
        png_failed(ctx, name);
    }
    // The compressed pixels are the rows as stored, packed at the file's own
    // depth with a filter byte each, and deflate packs at most 1032 bytes
    // into one: a file shorter than that share must end early, and is
    // refused before anything is allocated for it.
    const std::uint64_t bits = std::uint64_t(h.file_bits_per_pixel);
    const std::uint64_t packed = h.interlaced
                                     ? (std::uint64_t{h.width} * h.height * bits + 7) / 8
                                     : std::uint64_t{h.height} * (1 + (std::uint64_t{h.width} * bits + 7) / 8);
    if (in.remaining() && *in.remaining() < packed / 1032) throw_truncated(name);
    const Depth depth = read_depth(in, h.bit_depth == 16 ? Depth::u16 : Depth::u8);
    const std::size_t row_bytes = png_get_rowbytes(guard.png, guard.info);
    const bool here = rows_read_here(h);
    std::uint64_t decoder_bytes = std::uint64_t{row_bytes} * (h.interlaced ? h.height : 1);
    if (here) decoder_bytes += PngRows::bytes_held() + batches_held * batch_rows(row_bytes) * (row_bytes + 1);
    if (exif_orientation_before_pixels(guard.png, guard.info) != 1) {
        decoder_bytes += std::uint64_t{3} * sample_bytes(depth) * h.width * h.height;  // the turned copy
    }
    check_picture_fits(in, h.width, h.height, depth, decoder_bytes, here ? threads : 1);

    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name, depth);
    PngChunks chunks{guard.png, guard.info};
    LaterChunks later;
    try {
        if (here) {
            const std::unique_ptr<PngRows> rows = read_rows_here(in, ctx, h, row_bytes, image, name, threads);
            // Chunks after the pixels may hold metadata too.  A file that
            // breaks off or goes wrong there has given every pixel already:
            // it is read as it is, with what metadata came before.
            read_later_chunks(in, ctx, *rows, later);
            chunks.later_png = later.guard.png;
            chunks.later_info = later.guard.info;
        } else {
            read_rows_through_libpng(guard.png, ctx, h, row_bytes, image, name);
            png_end(guard.png, guard.info);
        }
        // Viewers turn a PNG by its Exif orientation as they do a JPEG.
        int orientation = 1;
        Metadata metadata = png_metadata(chunks, orientation);
        image = turned_upright(std::move(image), orientation);
        image.metadata = std::move(metadata);
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
    return image;
}

}  // namespace gleamix
