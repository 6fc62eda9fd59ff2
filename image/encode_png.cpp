// PNG written here rather than through libpng, so that the rows can be
// filtered and deflated on every core.
//
// The rows are cut into blocks of a size fixed by the picture's width alone.
// Each block is deflated on its own by libdeflate, which packs as tightly as
// zlib's default level in about a third of the time; its last deflate block
// is then told that the stream goes on, and an empty stored block ends it on
// a byte, as a sync flush does, so that the blocks join into one zlib
// stream.  Filters are chosen row by row from that row and the one above.
// Nothing depends on the number of threads or on which thread did what: the
// bytes are the same for every count, and on every machine for one version of
// libdeflate.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "base/parallel.h"
#include "image/codecs.h"
#include "image/exif.h"
#include "image/icc_profile.h"
#include "image/xmp.h"

namespace gleamix {

namespace {

// libdeflate's level 4 writes a flared night sky within 1 % of libpng's
// default size (level 6 of zlib, which took three times as long) and smooth
// pictures smaller than it.
constexpr int deflate_level = 4;
// Each block starts from an empty window, which costs little more than a
// window's worth of matches in a block this large (0.2 % on a night sky,
// against 1.5 % for blocks of 256 KiB), and still gives a large picture
// many blocks for every thread.
constexpr std::size_t block_target = 1 << 20;  // filtered bytes a block aims at
constexpr std::size_t finder_scratch = 64 << 10;
constexpr std::uint32_t max_chunk = 0x7fffffff;

// ---- Filtering --------------------------------------------------------------

// libpng's measure of how well a filtered row will compress: the sum of its
// bytes taken as signed.
// A row has at most 6 x 65535 bytes of at most 128: the sum fits 32 bits.
std::uint32_t row_cost(const std::uint8_t* f, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(f[i])));
    return sum;
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = b - c, q = a - c;
    const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Scratch for the four filters that change bytes.
struct FilterScratch {
    std::vector<std::uint8_t> sub, up, average, paeth;
    explicit FilterScratch(std::size_t n) : sub(n), up(n), average(n), paeth(n) {}
};

// Writes the filter byte and the filtered row `cur` (n bytes of pixels of
// `pixel_bytes` each; `prev` is the row above, zeros for the first) to
// out[0 .. n].  The filter is the one of least cost, the first of them on a
// tie, as libpng's adaptive choice does.
template <std::size_t pixel_bytes>
std::uint64_t filter_row(const std::uint8_t* prev, const std::uint8_t* cur, std::size_t n, FilterScratch& s,
                         std::uint8_t* out) {
    std::uint8_t *sub = s.sub.data(), *up = s.up.data(), *avg = s.average.data(), *pae = s.paeth.data();
    for (std::size_t i = 0; i < pixel_bytes && i < n; ++i) {
        sub[i] = cur[i];
        up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        pae[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // Paeth of (0, up, 0) is up
    }
    // Separate loops, each simple enough for the compiler to vectorise.
    for (std::size_t i = pixel_bytes; i < n; ++i) {
        const int a = cur[i - pixel_bytes], b = prev[i];
        sub[i] = static_cast<std::uint8_t>(cur[i] - a);
        up[i] = static_cast<std::uint8_t>(cur[i] - b);
        avg[i] = static_cast<std::uint8_t>(cur[i] - ((a + b) >> 1));
    }
    for (std::size_t i = pixel_bytes; i < n; ++i) {
        pae[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - pixel_bytes], prev[i], prev[i - pixel_bytes]));
    }
    const std::uint8_t* candidates[5] = {cur, sub, up, avg, pae};
    int best = 0;
    std::uint32_t best_cost = row_cost(cur, n);
    for (int f = 1; f < 5; ++f) {
        const std::uint32_t c = row_cost(candidates[f], n);
        if (c < best_cost) best = f, best_cost = c;
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, candidates[best], n);
    return best_cost;
}

// ---- Rows as stored --------------------------------------------------------------

// 8-bit pictures are stored RGB; deeper ones 16-bit, grey when every pixel
// is, unless an RGB profile must be kept, which a grey file cannot carry.
// With an alpha of the largest channel asked for, RGBA at either depth.
struct PngForm {
    std::uint8_t bit_depth;
    std::uint8_t colour_type;  // 0 grey, 2 RGB, 6 RGBA
    std::size_t pixel_bytes;
};

PngForm form_of(const PlanarImage& image, bool alpha) {
    if (alpha) return image.depth == Depth::u8 ? PngForm{8, 6, 4} : PngForm{16, 6, 8};
    if (image.depth == Depth::u8) return {8, 2, 3};
    if (every_pixel_grey(image) && !icc_profile_fits_rgb(image.metadata.icc)) return {16, 0, 2};
    return {16, 2, 6};
}

template <class Sample>
void interleaved_row(const PlanarImage& image, const PngForm& form, std::uint32_t y, std::uint8_t* out) {
    const std::size_t base = std::size_t{y} * image.width;
    const Sample* planes[3] = {image.samples<Sample>(image.red).data() + base,
                               image.samples<Sample>(image.green).data() + base,
                               image.samples<Sample>(image.blue).data() + base};
    const int channels = form.colour_type == 0 ? 1 : 3;
    auto put = [&out](unsigned v) {
        if constexpr (sizeof(Sample) == 2) *out++ = static_cast<std::uint8_t>(v >> 8);
        *out++ = static_cast<std::uint8_t>(v);
    };
    for (std::uint32_t x = 0; x < image.width; ++x) {
        for (int c = 0; c < channels; ++c) put(planes[c][x]);
        if (form.colour_type == 6) put(std::max({planes[0][x], planes[1][x], planes[2][x]}));
    }
}

// Row y as the file stores it: samples interleaved, 16-bit ones big-endian.
void stored_row(const PlanarImage& image, const PngForm& form, std::uint32_t y, std::uint8_t* out) {
    if (form.bit_depth == 8 && form.colour_type == 2) return rgb_row_of(image, y, out);
    if (form.bit_depth == 8) return interleaved_row<std::uint8_t>(image, form, y, out);
    interleaved_row<std::uint16_t>(image, form, y, out);
}

// ---- Blocks -------------------------------------------------------------------

struct Layout {
    PngForm form;
    std::uint32_t height;
    std::size_t row_bytes;        // without the filter byte
    std::uint32_t rows_per_block;
    std::size_t blocks;
};

Layout layout_of(const PlanarImage& image, bool alpha) {
    Layout l;
    l.form = form_of(image, alpha);
    l.height = image.height;
    l.row_bytes = std::size_t{image.width} * l.form.pixel_bytes;
    const std::size_t line = l.row_bytes + 1;
    l.rows_per_block = static_cast<std::uint32_t>(std::max<std::size_t>(1, block_target / line));
    l.blocks = (std::size_t{image.height} + l.rows_per_block - 1) / l.rows_per_block;
    return l;
}

// One block's share of the IDAT chunks: "IDAT", the zlib header on the first,
// the deflated rows; and what the writer needs to finish the stream.
struct Block {
    std::vector<std::uint8_t> chunk;
    std::uint32_t crc = 0;    // of `chunk`
    std::uint32_t adler = 1;  // of the block's filtered bytes
    std::size_t length = 0;   // filtered bytes
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// An inflater of raw deflate streams, which finds where their blocks start.
class BlockFinder {
public:
    BlockFinder() {
        const int made = inflateInit2(&z_, -15);
        if (made == Z_MEM_ERROR) throw std::bad_alloc();
        ready_ = made == Z_OK;
    }
    ~BlockFinder() {
        if (ready_) inflateEnd(&z_);
    }
    BlockFinder(const BlockFinder&) = delete;
    BlockFinder& operator=(const BlockFinder&) = delete;

    // Makes the whole raw stream data[0 .. size) one that goes on: its last
    // block's final bit cleared, then an empty stored block, which ends the
    // stream's bits on a byte.  `data` has room for 5 bytes more.  Returns
    // the new size, or 0 when the stream does not inflate to `expected`
    // bytes.
    std::size_t go_on(std::uint8_t* data, std::size_t size, std::size_t expected) {
        if (!ready_ || inflateReset(&z_) != Z_OK) return 0;
        z_.next_in = data;
        z_.avail_in = static_cast<uInt>(size);
        z_.avail_out = 0;
        std::uint64_t last_block = 0;  // the bit its header starts at
        int unused = 0;
        for (;;) {
            if (z_.avail_out == 0) {
                // Only where the blocks start counts: the bytes are let go.
                z_.next_out = scratch_;
                z_.avail_out = sizeof scratch_;
            }
            const uInt before = z_.avail_in + z_.avail_out;
            const int r = inflate(&z_, Z_BLOCK);
            if (r == Z_STREAM_END) break;
            if (r != Z_OK || z_.avail_in + z_.avail_out == before) return 0;
            // Stopped at the end of a block but the last (64: the block was
            // the last): the next one's header follows the bits of the last
            // byte taken that are still unused.
            if ((z_.data_type & (128 | 64)) == 128) {
                last_block = std::uint64_t{size - z_.avail_in} * 8 - (z_.data_type & 7);
            }
            // At the end of the last block, before its bits are dropped to
            // the byte: those left are the stream's last byte's unused ones.
            if ((z_.data_type & (128 | 64)) == (128 | 64)) unused = z_.data_type & 7;
        }
        if (z_.avail_in != 0 || z_.total_out != expected) return 0;
        data[last_block / 8] = static_cast<std::uint8_t>(data[last_block / 8] & ~(1u << (last_block % 8)));
        // The stored block's three header bits fit in the unused bits of the
        // last byte, or spill into one more; its length and their check come
        // on the next byte boundary.
        if (unused < 3) data[size++] = 0;
        static constexpr std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(data + size, empty_stored, 4);
        return size + 4;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    std::uint8_t scratch_[finder_scratch];
};

// Each thread's own buffers, compressor and finder, kept from block to block.
struct Worker {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{libdeflate_alloc_compressor(deflate_level)};
    std::unique_ptr<BlockFinder> finder = std::make_unique<BlockFinder>();
    std::vector<std::uint8_t> filtered, rgb_above, rgb;
    FilterScratch scratch;

    explicit Worker(const Layout& l) : rgb_above(l.row_bytes, 0), rgb(l.row_bytes), scratch(l.row_bytes) {
        if (!compressor) throw std::bad_alloc();
    }
};

// Filters the rows of block k into w.filtered.
void filter_block(const PlanarImage& image, const Layout& l, std::size_t k, Worker& w) {
    const std::uint32_t first = static_cast<std::uint32_t>(k * l.rows_per_block);
    const std::uint32_t end = std::min<std::uint32_t>(l.height, first + l.rows_per_block);
    const std::size_t line = l.row_bytes + 1;
    w.filtered.resize((end - first) * line);
    if (first == 0) std::fill(w.rgb_above.begin(), w.rgb_above.end(), 0);
    else stored_row(image, l.form, first - 1, w.rgb_above.data());
    const std::size_t n = l.form.pixel_bytes;
    const auto filter = n == 3 ? filter_row<3> : n == 6 ? filter_row<6> : n == 4 ? filter_row<4> : n == 8 ? filter_row<8> : filter_row<2>;
    for (std::uint32_t y = first; y < end; ++y) {
        stored_row(image, l.form, y, w.rgb.data());
        filter(w.rgb_above.data(), w.rgb.data(), l.row_bytes, w.scratch, w.filtered.data() + (y - first) * line);
        std::swap(w.rgb_above, w.rgb);
    }
}

bool deflate_block(const PlanarImage& image, const Layout& l, std::size_t k, Worker& w, Block& b) {
    filter_block(image, l, k, w);
    b.length = w.filtered.size();
    b.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, w.filtered.data(), b.length));
    static constexpr std::uint8_t idat[4] = {'I', 'D', 'A', 'T'};
    // 0x78 0x9C: deflate with a 32 KiB window at the default level.
    static constexpr std::uint8_t zlib_header[2] = {0x78, 0x9C};
    b.chunk.assign(idat, idat + 4);
    if (k == 0) b.chunk.insert(b.chunk.end(), zlib_header, zlib_header + 2);
    const std::size_t head = b.chunk.size();
    const std::size_t bound = libdeflate_deflate_compress_bound(w.compressor.get(), b.length);
    b.chunk.resize(head + bound + 5);
    std::size_t packed =
        libdeflate_deflate_compress(w.compressor.get(), w.filtered.data(), b.length, b.chunk.data() + head, bound);
    if (packed == 0) return false;
    if (k + 1 < l.blocks) {
        packed = w.finder->go_on(b.chunk.data() + head, packed, b.length);
        if (packed == 0) return false;
    }
    b.chunk.resize(head + packed);
    b.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, b.chunk.data(), b.chunk.size()));
    return true;
}

// ---- Chunks -------------------------------------------------------------------

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes a chunk whose type and data are `body`, `tail` appended to its data.
void write_chunk(std::FILE* out, std::span<const std::uint8_t> body, std::uint32_t crc,
                 std::span<const std::uint8_t> tail = {}) {
    std::uint8_t length[4], check[4];
    put_u32(length, static_cast<std::uint32_t>(body.size() - 4 + tail.size()));
    if (!tail.empty()) crc = static_cast<std::uint32_t>(crc32(crc, tail.data(), static_cast<uInt>(tail.size())));
    put_u32(check, crc);
    std::fwrite(length, 1, 4, out);
    std::fwrite(body.data(), 1, body.size(), out);
    if (!tail.empty()) std::fwrite(tail.data(), 1, tail.size(), out);
    std::fwrite(check, 1, 4, out);
}

void write_chunk(std::FILE* out, const char* type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    write_chunk(out, body, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

void write_header(std::FILE* out, const PlanarImage& image, const PngForm& form) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::fwrite(signature, 1, 8, out);
    std::uint8_t ihdr[13] = {};
    put_u32(ihdr, image.width);
    put_u32(ihdr + 4, image.height);
    ihdr[8] = form.bit_depth;
    ihdr[9] = form.colour_type;  // compression, filter method and interlace stay 0
    write_chunk(out, "IHDR", ihdr);
}

// The metadata chunks, before the pixels where every reader looks.  What a
// chunk cannot hold, or what would mislead a reader, is left out.
void write_metadata(std::FILE* out, const Metadata& m, const PngForm& form) {
    if (form.colour_type != 0 && icc_profile_fits_rgb(m.icc)) {
        static constexpr char name[] = "ICC profile";  // with its NUL; then compression method 0
        std::vector<std::uint8_t> data(name, name + sizeof name);
        data.push_back(0);
        uLongf packed = compressBound(static_cast<uLong>(m.icc.size()));
        data.resize(data.size() + packed);
        const int deflated = compress2(data.data() + sizeof name + 1, &packed, m.icc.data(),
                                       static_cast<uLong>(m.icc.size()), Z_BEST_COMPRESSION);
        // A profile dropped for want of memory would change the colours unseen.
        if (deflated == Z_MEM_ERROR) throw std::bad_alloc();
        if (deflated == Z_OK) {
            data.resize(sizeof name + 1 + packed);
            if (data.size() <= max_chunk) write_chunk(out, "iCCP", data);
        }
    }
    const std::vector<std::uint8_t> exif = exif_upright(m.exif);
    if (!exif.empty() && exif.size() <= max_chunk) write_chunk(out, "eXIf", exif);
    if (!m.xmp.empty()) {
        // Keyword, then no compression (method 0), and empty language and
        // translated keyword: the uncompressed form XMP readers scan for.
        static constexpr char head[] = "XML:com.adobe.xmp\0\0\0\0";
        std::vector<std::uint8_t> data(head, head + sizeof head);
        const std::vector<std::uint8_t> xmp = xmp_upright(m.xmp);
        data.insert(data.end(), xmp.begin(), xmp.end());
        if (data.size() <= max_chunk) write_chunk(out, "iTXt", data);
    }
}

}  // namespace

namespace {

// Writes the block's IDAT chunk; the last one also carries the check of the
// whole stream, `adler` so far combined with the block's.
void write_block(std::FILE* out, const Block& b, std::uint32_t& adler, bool last) {
    adler = static_cast<std::uint32_t>(adler32_combine(adler, b.adler, static_cast<z_off_t>(b.length)));
    std::uint8_t trailer[4];
    put_u32(trailer, adler);
    write_chunk(out, b.chunk, b.crc, last ? std::span<const std::uint8_t>(trailer) : std::span<const std::uint8_t>());
}

// Writes the blocks in order as the threads finish them.  At most two blocks
// more than there are threads are deflated ahead of the writing, so a large
// picture costs a few megabytes a thread here whatever its size.
class BlockPipeline {
public:
    BlockPipeline(const PlanarImage& image, const Layout& l, unsigned threads)
        : image_(image), layout_(l), threads_(threads), slots_(std::size_t{threads} + 2), ready_(slots_.size()) {}

    // False when the writing failed; no thread set going at all is left to
    // the caller, in `started`.  The deflating threads are the pool's: the
    // same threads as the rest of the run, with their stacks and arenas.
    bool run(std::FILE* out, bool& started) {
        detail::Lent lent;
        auto body = [](void* self, unsigned) { static_cast<BlockPipeline*>(self)->work(); };
        started = detail::lend_threads(threads_, body, this, lent) > 0;
        const bool ok = started && write_all(out);
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        detail::wait_for_lent(lent);
        if (failure_) std::rethrow_exception(failure_);
        return ok && !failed_;
    }

private:
    void work() {
        try {
            Worker w(layout_);
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || next_ >= layout_.blocks || next_ < written_ + slots_.size(); });
                    if (stop_ || next_ >= layout_.blocks) return;
                    k = next_++;
                }
                Block& b = slots_[k % slots_.size()];
                const bool ok = deflate_block(image_, layout_, k, w, b);
                {
                    std::lock_guard lock(mutex_);
                    if (!ok) failed_ = true;
                    ready_[k % slots_.size()] = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            failed_ = true;
            changed_.notify_all();
        }
    }

    bool write_all(std::FILE* out) {
        std::uint32_t adler = 1;
        for (std::size_t k = 0; k < layout_.blocks; ++k) {
            const std::size_t slot = k % slots_.size();
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failed_ || ready_[slot]; });
                if (failed_) return false;
            }
            write_block(out, slots_[slot], adler, k + 1 == layout_.blocks);
            {
                std::lock_guard lock(mutex_);
                ready_[slot] = false;
                ++written_;
            }
            changed_.notify_all();
        }
        return true;
    }

    const PlanarImage& image_;
    const Layout& layout_;
    const unsigned threads_;
    std::vector<Block> slots_;
    std::vector<bool> ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0, written_ = 0;
    bool stop_ = false, failed_ = false;
    std::exception_ptr failure_;
};

bool write_serially(const PlanarImage& image, const Layout& l, std::FILE* out) {
    Worker w(l);
    Block b;
    std::uint32_t adler = 1;
    for (std::size_t k = 0; k < l.blocks; ++k) {
        if (!deflate_block(image, l, k, w, b)) return false;
        write_block(out, b, adler, k + 1 == l.blocks);
    }
    return true;
}

// Threads only make it faster: when none can be started, the calling thread
// writes every block itself, to the same bytes.
bool write_pixels(const PlanarImage& image, const Layout& l, std::FILE* out, unsigned threads) {
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), l.blocks));
    if (threads > 1) {
        bool started = false;
        const bool ok = BlockPipeline(image, l, threads).run(out, started);
        if (started) return ok;
    }
    return write_serially(image, l, out);
}

}  // namespace

bool encode_png(const PlanarImage& image, std::FILE* out, const WriteOptions& options, unsigned threads) {
    if (image.width == 0 || image.height == 0 || image.depth == Depth::f32) return false;
    const Layout l = layout_of(image, options.alpha_of_largest);
    write_header(out, image, l.form);
    write_metadata(out, image.metadata, l.form);
    if (!write_pixels(image, l, out, threads)) return false;
    write_chunk(out, "IEND", {});
    return true;
}

}  // namespace gleamix
