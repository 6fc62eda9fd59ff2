#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "image/decoders.h"
#include "base/parallel.h"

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

void interleave(const PlanarImage& image, std::size_t from, std::size_t count, std::uint8_t* out) {
    const std::uint8_t* r = image.red.data() + from;
    const std::uint8_t* g = image.green.data() + from;
    const std::uint8_t* b = image.blue.data() + from;
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = b[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = r[i];
    }
}

// Writes all n bytes at `offset`; false on any failure.
bool write_at(int fd, const std::uint8_t* data, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, data, n, offset);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

// Where the stream is a regular file (not appended to), its chunks are
// interleaved and written in place by every thread at once: copying the
// bytes into the file is as much work as making them.  Returns false when
// the stream is something else; `ok` then tells nothing.
bool write_in_place(const PlanarImage& image, std::FILE* out, unsigned threads, bool& ok) {
    constexpr std::uint64_t chunk = std::uint64_t{1} << 18;
    const std::uint64_t pixels = image.pixel_count();
    const std::uint64_t chunks = (pixels + chunk - 1) / chunk;
    if (threads < 2 || chunks < 2) return false;
    const int fd = ::fileno(out);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND)) return false;
    ok = false;
    if (std::fflush(out) != 0) return true;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return true;
    std::vector<std::vector<std::uint8_t>> buffers(std::min<std::uint64_t>(threads, chunks));
    std::atomic<bool> failed{false};
    parallel_for(threads, chunks, [&](std::size_t k, unsigned id) {
        if (failed.load(std::memory_order_relaxed)) return;
        const std::uint64_t at = k * chunk;
        const std::size_t n = static_cast<std::size_t>(std::min(chunk, pixels - at));
        std::vector<std::uint8_t>& buffer = buffers[id];
        buffer.resize(3 * n);
        interleave(image, static_cast<std::size_t>(at), n, buffer.data());
        if (!write_at(fd, buffer.data(), buffer.size(), start + static_cast<off_t>(3 * at))) failed = true;
    });
    // The stream goes on after the pixels, as if it had written them.
    ok = !failed && std::fseek(out, start + static_cast<off_t>(3 * pixels), SEEK_SET) == 0;
    return true;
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
    if (bool ok = true; write_in_place(image, out, threads, ok)) return ok;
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

}  // namespace gleamix
