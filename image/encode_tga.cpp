#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "base/cpu.h"
#include "base/parallel.h"
#include "image/atomic_output.h"
#include "image/codecs.h"

namespace gleamix {

namespace {

void put_header(std::uint8_t* h, const PlanarImage& image) {
    std::fill(h, h + 18, 0);
    h[2] = 2;
    h[12] = image.width & 0xff;
    h[13] = (image.width >> 8) & 0xff;
    h[14] = image.height & 0xff;
    h[15] = (image.height >> 8) & 0xff;
    h[16] = 24;
    h[17] = 32;
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time from the planes into B, G, R, where the processor
// has SSSE3's byte shuffle; returns how many it wrote, a multiple of sixteen.
__attribute__((target("ssse3"))) std::size_t join_sixteens(const std::uint8_t* b, const std::uint8_t* g,
                                                          const std::uint8_t* r, std::size_t count, std::uint8_t* out) {
    // put[k][c]: which byte of channel c's sixteen goes to each byte of the
    // k-th sixteen bytes out, -1 for the bytes of the other channels.
    alignas(16) static constexpr auto put = [] {
        std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> t{};
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 16; ++j) {
                    const int at = 16 * k + j;
                    t[k][c][j] = static_cast<std::int8_t>(at % 3 == c ? at / 3 : -1);
                }
        return t;
    }();
    auto mask = [](const std::array<std::int8_t, 16>& m) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(m.data()));
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, out += 48) {
        const __m128i planes[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i))};
        for (int k = 0; k < 3; ++k) {
            const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], mask(put[k][0])),
                                                            _mm_shuffle_epi8(planes[1], mask(put[k][1]))),
                                               _mm_shuffle_epi8(planes[2], mask(put[k][2])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), bytes);
        }
    }
    return i;
}
#endif

void interleave(const PlanarImage& image, std::size_t from, std::size_t count, std::uint8_t* out) {
    const std::uint8_t* r = image.red.data() + from;
    const std::uint8_t* g = image.green.data() + from;
    const std::uint8_t* b = image.blue.data() + from;
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (has_ssse3()) i = join_sixteens(b, g, r, count, out);
#endif
    for (; i < count; ++i) {
        out[3 * i] = b[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = r[i];
    }
}

}  // namespace

std::vector<std::uint8_t> encode_tga(const PlanarImage& image) {
    std::vector<std::uint8_t> bytes(18 + 3 * image.pixel_count());
    put_header(bytes.data(), image);
    interleave(image, 0, image.pixel_count(), bytes.data() + 18);
    return bytes;
}

bool encode_tga(const PlanarImage& image, std::FILE* out, unsigned threads) {
    std::uint8_t header[18];
    put_header(header, image);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) return true;  // the stream's error flag tells
    // Chunks of about 768 KB, a group of them interleaved in parallel and then
    // written in order: never the whole picture in memory twice.
    constexpr std::uint64_t chunk = std::uint64_t{1} << 18;
    const std::uint64_t pixels = image.pixel_count();
    const std::uint64_t chunks = (pixels + chunk - 1) / chunk;
    const unsigned group = std::max(1u, threads);
    std::vector<std::vector<std::uint8_t>> buffers(std::min<std::uint64_t>(group, chunks));
    for (std::uint64_t first = 0; first < chunks; first += group) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(group, chunks - first));
        parallel_for(threads, count, [&](std::size_t k, unsigned) {
            const std::uint64_t at = (first + k) * chunk;
            const std::size_t n = static_cast<std::size_t>(std::min(chunk, pixels - at));
            buffers[k].resize(3 * n);
            interleave(image, static_cast<std::size_t>(at), n, buffers[k].data());
        });
        for (std::size_t k = 0; k < count; ++k) {
            if (std::fwrite(buffers[k].data(), 1, buffers[k].size(), out) != buffers[k].size()) return true;
        }
    }
    return true;
}

TgaRowsWriter::TgaRowsWriter(const PlanarImage& image, AtomicOutput& out)
    : image_(image), out_(out), fd_(out.descriptor()) {
    queued_.reserve(image.height);
    taken_.reserve(image.height);
    // Below the allocator's mapping threshold, so that it is not mapped and
    // faulted in anew for every picture.
    buffer_.resize(3 * std::max<std::size_t>(std::size_t{1} << 15, image.width));
    std::uint8_t header[18];
    put_header(header, image);
    if (!put(header, sizeof header, 0)) failed_.store(true);
}

bool TgaRowsWriter::put(const std::uint8_t* data, std::size_t n, std::uint64_t offset) noexcept {
    while (n > 0) {
        const ssize_t done = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        out_.written(offset, static_cast<std::uint64_t>(done));
        data += done;
        n -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
    return true;
}

void TgaRowsWriter::write_rows(std::uint32_t first, std::uint32_t count) noexcept {
    if (count == 0) return;
    {
        std::lock_guard held(queue_lock_);
        queued_.push_back({first, count});  // within the room reserved: each row comes once
    }
    // Whoever holds the writing looks at the queue again after letting go,
    // so that rows queued while it wrote are never left behind.
    while (writing_.try_lock()) {
        {
            std::lock_guard held(queue_lock_);
            std::swap(queued_, taken_);
        }
        for (const Run run : taken_) write_run(run);
        taken_.clear();
        writing_.unlock();
        std::lock_guard held(queue_lock_);
        if (queued_.empty()) return;
    }
}

void TgaRowsWriter::write_run(Run run) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    const std::size_t width = image_.width;
    const std::size_t chunk_rows = width ? buffer_.size() / (3 * width) : 1;
    for (std::size_t row = run.first; width && row < std::size_t{run.first} + run.count;) {
        const std::size_t rows = std::min(chunk_rows, std::size_t{run.first} + run.count - row);
        const std::size_t n = rows * width;
        interleave(image_, row * width, n, buffer_.data());
        if (!put(buffer_.data(), 3 * n, 18 + 3 * std::uint64_t{row} * width)) {
            failed_.store(true);
            return;
        }
        row += rows;
    }
    rows_written_.fetch_add(run.count);
}

bool TgaRowsWriter::complete() const noexcept {
    return !failed_.load() && rows_written_.load() == image_.height;
}

}  // namespace gleamix
