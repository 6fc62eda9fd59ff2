/*
 * Serves one stream of bytes from either of two backings: a span, when file_ is null, or a stdio
 * file read through a window of unread bytes. position_ counts the bytes handed out or skipped, so
 * in file mode the stream itself runs ahead of it by end_ - begin_. Consuming calls drain the
 * window before asking refill for more; read_at goes around both the window and the position.
 */
#include "image/byte_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gleamix {

namespace {
constexpr std::size_t buffer_size = std::size_t{1} << 20;
}

ByteReader::ByteReader(std::span<const std::uint8_t> bytes) : memory_(bytes), size_(bytes.size()) {}

ByteReader::ByteReader(std::FILE* file) : file_(file) {
    struct stat st {};
    // A pipe or a failed fstat leaves size_ empty, which also makes random_access() false and
    // read_at refuse.
    if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
}

std::optional<std::uint64_t> ByteReader::remaining() const {
    if (!size_) return std::nullopt;
    // Clamped because a file that grew after its size was taken can be read past *size_.
    return *size_ > position_ ? *size_ - position_ : 0;
}

bool ByteReader::refill(std::size_t wanted) {
    if (!file_) return false;
    if (buffer_.empty()) buffer_.resize(buffer_size);
    // Capped at the buffer, so a peek in file mode yields at most 1 MiB.
    wanted = std::min(wanted, buffer_.size());
    if (end_ - begin_ >= wanted) return true;
    // Moving the unread bytes to the front makes room for the request, and lets the loop below
    // compare end_ alone with wanted. It also overwrites what an earlier peek's span points at.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < wanted) {
        // The first reads are short, growing to the whole buffer: a decoder
        // that reads its pixels at their offsets needs little beyond the
        // header, and a whole buffer read for it cost a large picture's run
        // a millisecond before its first pixel.
        const std::size_t ask = std::min(buffer_.size() - end_, std::max(wanted - end_, next_read_));
        next_read_ = std::min(next_read_ * 2, buffer_size);
        std::size_t got = std::fread(buffer_.data() + end_, 1, ask, file_);
        // End of file and a read error look the same here: the window just stays short.
        if (got == 0) break;
        end_ += got;
    }
    return end_ - begin_ >= wanted;
}

std::size_t ByteReader::read_some(std::uint8_t* dst, std::size_t n) {
    if (!file_) {
        std::size_t left = memory_.size() - static_cast<std::size_t>(position_);
        std::size_t take = std::min(n, left);
        if (take) std::memcpy(dst, memory_.data() + position_, take);
        position_ += take;
        return take;
    }
    std::size_t done = 0;
    while (done < n) {
        if (begin_ == end_) {
            // Large reads go straight into the destination.
            if (n - done >= buffer_size) {
                std::size_t got = std::fread(dst + done, 1, n - done, file_);
                done += got;
                position_ += got;
                if (got == 0) break;
                continue;
            }
            if (!refill(1)) break;
        }
        std::size_t take = std::min(n - done, end_ - begin_);
        std::memcpy(dst + done, buffer_.data() + begin_, take);
        begin_ += take;
        done += take;
        position_ += take;
    }
    return done;
}

bool ByteReader::skip(std::uint64_t n) {
    if (!file_) {
        std::uint64_t left = memory_.size() - position_;
        if (n > left) {
            position_ = memory_.size();
            return false;
        }
        position_ += n;
        return true;
    }
    while (n > 0) {
        // Skipped bytes are read and dropped rather than seeked over, so this works on a pipe too.
        if (begin_ == end_ && !refill(1)) return false;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
        begin_ += take;
        position_ += take;
        n -= take;
    }
    return true;
}

bool ByteReader::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const {
    // The offset is tested first, so that the subtraction cannot wrap.
    if (!size_ || offset > *size_ || n > *size_ - offset) return false;
    if (!file_) {
        if (n) std::memcpy(dst, memory_.data() + offset, n);
        return true;
    }
    const int fd = ::fileno(file_);
    while (n > 0) {
        // pread leaves the descriptor's offset alone, so stdio's sequential reads are undisturbed.
        // It may return less than asked, hence the loop.
        const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        dst += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::span<const std::uint8_t> ByteReader::peek(std::size_t n) {
    if (!file_) {
        std::size_t left = memory_.size() - static_cast<std::size_t>(position_);
        return memory_.subspan(static_cast<std::size_t>(position_), std::min(n, left));
    }
    refill(n);
    return {buffer_.data() + begin_, std::min(n, end_ - begin_)};
}

}  // namespace gleamix
