// Portable anymaps: a short text header and raw or decimal samples.  Read:
// P1..P6 and P7 (with depth 1 to 4), any maxval up to 65535, the first picture
// of a stream; a maxval above 255 gives 16-bit levels.  Written: binary, P6,
// P7 for .pam and P5 for .pgm; 8-bit pictures with maxval 255, RGB but for
// .pgm, 16-bit ones with maxval 65535, grey (P5, or P7 GRAYSCALE) when every
// pixel is.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/sample_level.h"

namespace gleamix {

namespace {

[[noreturn]] void throw_bad_pnm(const std::string& name, const char* why) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why));
}

// As netpbm refuses it: the picture such a sample belongs to is unknown.
[[noreturn]] void throw_above_maxval(const std::string& name) { throw_bad_pnm(name, "PNM sample above its maxval"); }

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One byte at a time over the reader, with one byte of look-ahead.
struct PnmText {
    ByteReader& in;
    const std::string& name;

    int next() {
        std::uint8_t c;
        return in.read(&c, 1) ? c : -1;
    }
    int peek() {
        auto p = in.peek(1);
        return p.empty() ? -1 : p[0];
    }
    // Skips white space and comments, which run from '#' to the line's end.
    void skip_blanks() {
        for (int c = peek(); c != -1; c = peek()) {
            if (c == '#') {
                while (c != -1 && c != '\n' && c != '\r') c = next();
            } else if (is_blank(c)) {
                next();
            } else {
                return;
            }
        }
    }
    // A decimal number after blanks; -1 at the end of the data.
    long number(const char* malformed = "malformed PNM header") {
        skip_blanks();
        int c = peek();
        if (c == -1) return -1;
        if (c < '0' || c > '9') throw_bad_pnm(name, malformed);
        long v = 0;
        while (c >= '0' && c <= '9') {
            if (v <= 1'000'000) v = v * 10 + (c - '0');
            next();
            c = peek();
        }
        return v;
    }
    std::string word() {
        std::string w;
        for (int c = peek(); c != -1 && !is_blank(c); c = peek()) w += static_cast<char>(next());
        return w;
    }
};

struct PnmHeader {
    int kind = 0;  // the digit after 'P'
    long width = 0, height = 0, maxval = 1;
    int depth = 1;  // samples per pixel
    bool plain = false;
    bool bits = false;  // P4: one bit a pixel, 1 is black
};

void read_classic_header(PnmText& t, PnmHeader& h) {
    h.depth = h.kind == 3 || h.kind == 6 ? 3 : 1;
    h.plain = h.kind <= 3;
    h.bits = h.kind == 4;
    h.width = t.number();
    h.height = t.number();
    if (h.kind != 1 && h.kind != 4) h.maxval = t.number();
    if (h.width < 0 || h.height < 0 || h.maxval < 0) throw_truncated(t.name);
    // Exactly one blank separates the header from binary samples, or a
    // comment, which ends with its line.
    if (h.plain) return;
    const int c = t.next();
    if (c == '#') {
        for (int d = t.next(); d != '\n' && d != '\r'; d = t.next()) {
            if (d == -1) throw_truncated(t.name);
        }
    } else if (!is_blank(c)) {
        throw_bad_pnm(t.name, "malformed PNM header");
    }
}

void read_pam_header(PnmText& t, PnmHeader& h) {
    h.width = h.height = h.maxval = -1;
    h.depth = -1;
    for (;;) {
        t.skip_blanks();
        const std::string key = t.word();
        if (key.empty()) throw_truncated(t.name);
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            while (t.peek() == ' ' || t.peek() == '\t') t.next();
            // The samples' meaning follows from DEPTH.
            while (t.peek() != -1 && t.peek() != '\n') t.next();
            continue;
        }
        const long v = t.number();
        if (v < 0) throw_truncated(t.name);
        if (key == "WIDTH") h.width = v;
        else if (key == "HEIGHT") h.height = v;
        else if (key == "DEPTH") h.depth = static_cast<int>(std::min(v, 1000L));
        else if (key == "MAXVAL") h.maxval = v;
        else throw_bad_pnm(t.name, "malformed PNM header");
    }
    // The header's last line ends right after ENDHDR.
    int c = t.next();
    if (c == '\r' && t.peek() == '\n') c = t.next();
    if (c != '\n') throw_bad_pnm(t.name, "malformed PNM header");
    if (h.width < 0 || h.height < 0 || h.maxval < 0 || h.depth < 0) throw_bad_pnm(t.name, "malformed PNM header");
    if (h.depth < 1 || h.depth > 4) throw_bad_pnm(t.name, "PAM depth other than 1 to 4");
}

PnmHeader read_header(PnmText& t) {
    PnmHeader h;
    std::uint8_t magic[2];
    if (!t.in.read(magic, 2)) throw_truncated(t.name);
    h.kind = magic[1] - '0';
    if (h.kind == 7) {
        read_pam_header(t, h);
    } else {
        read_classic_header(t, h);
    }
    if (h.width > 65535 || h.height > 65535) throw_bad_pnm(t.name, "width or height above 65535");
    if (h.maxval == 0 || h.maxval > 65535) throw_bad_pnm(t.name, "maxval 0 or above 65535");
    if (h.width == 0 || h.height == 0) throw_bad_pnm(t.name, "a picture of no pixels");
    return h;
}

// Samples of one row of bits, one value a sample.
void read_bit_row(ByteReader& in, const PnmHeader& h, std::vector<std::uint8_t>& raw, std::vector<unsigned>& row,
                  const std::string& name) {
    const std::size_t samples = std::size_t(h.width) * h.depth;
    raw.resize((h.width + 7) / 8);
    if (!in.read(raw.data(), raw.size())) throw_truncated(name);
    for (std::size_t x = 0; x < samples; ++x) row[x] = ((raw[x / 8] >> (7 - x % 8)) & 1) ? 0 : 1;
}

// The samples of one row of bytes (pairs of them above maxval 255), one
// value a sample, each in 0..maxval.
void unpack_binary_row(const std::uint8_t* raw, const PnmHeader& h, std::vector<unsigned>& row,
                       const std::string& name) {
    const std::size_t samples = std::size_t(h.width) * h.depth;
    const bool wide = h.maxval > 255;
    unsigned largest = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        row[i] = wide ? unsigned{raw[2 * i]} << 8 | raw[2 * i + 1] : raw[i];
        largest = std::max(largest, row[i]);
    }
    if (largest > static_cast<unsigned>(h.maxval)) throw_above_maxval(name);
}

void read_plain_row(PnmText& t, const PnmHeader& h, std::vector<unsigned>& row) {
    const std::size_t samples = std::size_t(h.width) * h.depth;
    for (std::size_t i = 0; i < samples; ++i) {
        if (h.kind == 1) {
            // Bits need no separator: "0110" is four pixels.
            t.skip_blanks();
            const int c = t.next();
            if (c == -1) throw_truncated(t.name);
            if (c != '0' && c != '1') throw_bad_pnm(t.name, "malformed PNM samples");
            row[i] = c == '1' ? 0 : 1;
        } else {
            const long v = t.number("malformed PNM samples");
            if (v < 0) throw_truncated(t.name);
            if (v > h.maxval) throw_above_maxval(t.name);
            row[i] = static_cast<unsigned>(v);
        }
    }
}

template <class T, T level(std::uint32_t, std::uint32_t)>
void place_samples(PlanarImage& image, std::uint32_t y, const std::vector<unsigned>& row, const PnmHeader& h) {
    const std::size_t base = std::size_t{y} * image.width;
    const unsigned maxval = static_cast<unsigned>(h.maxval);
    const bool colour = h.depth >= 3;
    auto red = image.samples<T>(image.red), green = image.samples<T>(image.green), blue = image.samples<T>(image.blue);
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const unsigned* p = &row[std::size_t{x} * h.depth];
        const T r = level(p[0], maxval);
        red[base + x] = r;
        green[base + x] = colour ? level(p[1], maxval) : r;
        blue[base + x] = colour ? level(p[2], maxval) : r;
    }
}

void place_row(PlanarImage& image, std::uint32_t y, const std::vector<unsigned>& row, const PnmHeader& h) {
    if (image.depth == Depth::u16) return place_samples<std::uint16_t, deep_level_of_sample>(image, y, row, h);
    place_samples<std::uint8_t, level_of_sample>(image, y, row, h);
}

// Places rows first .. first + count - 1 from `raw`, on every thread.
void place_binary_rows(const std::uint8_t* raw, std::uint32_t first, std::uint32_t count, const PnmHeader& h,
                       PlanarImage& image, const std::string& name, unsigned threads,
                       std::vector<std::vector<unsigned>>& rows) {
    const std::size_t samples = std::size_t(h.width) * h.depth;
    const std::size_t row_bytes = samples * (h.maxval > 255 ? 2 : 1);
    const bool bytes_are_levels = h.maxval == 255 && h.depth == 3 && image.depth == Depth::u8;
    parallel_for(threads, count, [&](std::size_t r, unsigned id) {
        const std::uint8_t* from = raw + r * row_bytes;
        const std::uint32_t y = first + static_cast<std::uint32_t>(r);
        if (bytes_are_levels) return set_rgb_row(image, y, from);
        std::vector<unsigned>& row = rows[id];
        row.resize(samples);
        unpack_binary_row(from, h, row, name);
        place_row(image, y, row, h);
    });
}

constexpr std::size_t batch_bytes = 1 << 20;

// Where the file can be read at any offset, each thread reads a megabyte of
// rows at a time itself, so that the copying is shared out too; a failure is
// the first batch's.
void read_binary_rows_at(ByteReader& in, const PnmHeader& h, PlanarImage& image, const std::string& name,
                         unsigned threads) {
    const std::size_t samples = std::size_t(h.width) * h.depth;
    const std::size_t row_bytes = samples * (h.maxval > 255 ? 2 : 1);
    const std::size_t most = std::min<std::size_t>(std::max<std::size_t>(1, batch_bytes / row_bytes), image.height);
    const std::size_t batches = (image.height + most - 1) / most;
    std::vector<std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>> raw(threads);
    std::vector<std::vector<std::vector<unsigned>>> rows(threads, std::vector<std::vector<unsigned>>(1));
    std::vector<std::exception_ptr> failures(batches);
    const std::uint64_t start = in.position();
    parallel_for(threads, batches, [&](std::size_t b, unsigned id) {
        try {
            const auto first = static_cast<std::uint32_t>(b * most);
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(most, image.height - first));
            raw[id].resize(most * row_bytes);
            if (!in.read_at(start + std::uint64_t{first} * row_bytes, raw[id].data(), count * row_bytes)) {
                throw_truncated(name);
            }
            place_binary_rows(raw[id].data(), first, count, h, image, name, 1, rows[id]);
        } catch (...) {
            failures[b] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    in.skip(std::uint64_t{image.height} * row_bytes);
}

// Rows of bytes are read a megabyte at a time and placed on every thread.
// The rows a batch holds are placed before its end is found missing, so
// that a sample above maxval is told before a cut-off file, as row by row.
void read_binary_rows(ByteReader& in, const PnmHeader& h, PlanarImage& image, const std::string& name,
                      unsigned threads) {
    if (threads > 1 && in.random_access()) return read_binary_rows_at(in, h, image, name, threads);
    const std::size_t samples = std::size_t(h.width) * h.depth;
    const std::size_t row_bytes = samples * (h.maxval > 255 ? 2 : 1);
    const std::size_t most = std::min<std::size_t>(std::max<std::size_t>(1, batch_bytes / row_bytes), image.height);
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> batch(most * row_bytes);
    std::vector<std::vector<unsigned>> rows(std::max(threads, 1u));
    for (std::uint32_t first = 0; first < image.height;) {
        const std::size_t want = std::min<std::size_t>(most, image.height - first) * row_bytes;
        const std::size_t got = in.read_some(batch.data(), want);
        const auto count = static_cast<std::uint32_t>(got / row_bytes);
        place_binary_rows(batch.data(), first, count, h, image, name, threads, rows);
        if (got < want) throw_truncated(name);
        first += count;
    }
}

}  // namespace

bool looks_like_pnm(std::span<const std::uint8_t> first) {
    return first.size() >= 3 && first[0] == 'P' && first[1] >= '1' && first[1] <= '7' &&
           (is_blank(first[2]) || first[2] == '#');
}

PlanarImage decode_pnm(ByteReader& in, const std::string& name, unsigned threads) {
    PnmText text{in, name};
    const PnmHeader h = read_header(text);
    const std::uint64_t pixels = std::uint64_t(h.width) * std::uint64_t(h.height);
    // Each sample takes at least one byte (plain: a digit; P4: an eighth).
    const std::uint64_t least = h.bits ? std::uint64_t(h.height) * ((h.width + 7) / 8)
                                       : pixels * h.depth * (h.maxval > 255 && !h.plain ? 2 : 1);
    if (in.remaining() && *in.remaining() < least) throw_truncated(name);
    const Depth depth = read_depth(in, h.maxval > 255 ? Depth::u16 : Depth::u8);
    // Binary rows: a batch of a megabyte or a row, and each thread's row of values.
    const std::uint64_t row_values = std::uint64_t(h.width) * h.depth * sizeof(unsigned);
    const std::uint64_t row_bytes = std::uint64_t(h.width) * h.depth * (h.maxval > 255 ? 2 : 1);
    const bool batched = !h.plain && !h.bits;
    const std::uint64_t batch = std::max<std::uint64_t>(row_bytes, batch_bytes);
    const std::uint64_t reader_bytes =
        !batched ? row_values
        : threads > 1 && in.random_access() ? threads * (batch + row_values)
                                            : batch + std::max(threads, 1u) * row_values;
    check_picture_fits(in, static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), depth,
                       reader_bytes, batched ? threads : 1);

    PlanarImage image;
    allocate_read_planes(image, static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), name,
                         depth);
    if (!h.plain && !h.bits) {
        read_binary_rows(in, h, image, name, threads);
        return image;
    }
    std::vector<std::uint8_t> raw;
    std::vector<unsigned> row(std::size_t(h.width) * h.depth);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (h.plain) {
            read_plain_row(text, h, row);
        } else {
            read_bit_row(in, h, raw, row, name);
        }
        place_row(image, y, row, h);
    }
    return image;
}

namespace {

// A 16-bit sample as the file stores it, big-endian.
inline std::uint8_t* put_big_endian(std::uint16_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}

// Row y's samples, interleaved, big-endian when two bytes each.
void stored_row(const PlanarImage& image, std::uint32_t y, int channels, std::uint8_t* out) {
    if (image.depth == Depth::u8 && channels == 3) return rgb_row_of(image, y, out);
    const std::size_t base = std::size_t{y} * image.width;
    if (image.depth == Depth::u8) {
        const std::uint8_t* grey = image.red.data() + base;
        std::copy(grey, grey + image.width, out);
        return;
    }
    const std::uint16_t* r = image.samples<std::uint16_t>(image.red).data() + base;
    if (channels == 1) {
        for (std::uint32_t x = 0; x < image.width; ++x) out = put_big_endian(r[x], out);
        return;
    }
    const std::uint16_t* g = image.samples<std::uint16_t>(image.green).data() + base;
    const std::uint16_t* b = image.samples<std::uint16_t>(image.blue).data() + base;
    for (std::uint32_t x = 0; x < image.width; ++x) {
        out = put_big_endian(b[x], put_big_endian(g[x], put_big_endian(r[x], out)));
    }
}

}  // namespace

bool encode_pnm(const PlanarImage& image, std::FILE* out, FileFormat format, unsigned threads) {
    if (image.depth == Depth::f32) return false;
    const bool deep = image.depth == Depth::u16;
    const int maxval = deep ? 65535 : 255;
    const bool grey = format == FileFormat::pgm || (deep && every_pixel_grey(image));
    const int channels = grey ? 1 : 3;
    if (format == FileFormat::pam) {
        std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", image.width,
                     image.height, channels, maxval, grey ? "GRAYSCALE" : "RGB");
    } else {
        std::fprintf(out, "P%d\n%u %u\n%d\n", grey ? 5 : 6, image.width, image.height, maxval);
    }
    // A batch of rows at a time, laid out on every thread.
    const std::size_t row_bytes = std::size_t{image.width} * channels * sample_bytes(image.depth);
    const std::uint32_t most = pnm_write_batch_rows(row_bytes, image.height);
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> batch(std::size_t{most} * row_bytes);
    for (std::uint32_t first = 0; first < image.height; first += most) {
        const std::uint32_t count = std::min(most, image.height - first);
        parallel_for(threads, count, [&](std::size_t r, unsigned) {
            stored_row(image, first + static_cast<std::uint32_t>(r), channels, batch.data() + r * row_bytes);
        });
        // A failed write is left in the stream's error flag.
        if (std::fwrite(batch.data(), 1, count * row_bytes, out) != count * row_bytes) break;
    }
    return true;
}

}  // namespace gleamix
