/*
 * Walks the markers of a JPEG byte stream and collects its scan headers without decoding samples.
 * later_jpeg_scans searches for 0xFF through Stream, passes over codes that carry no length, and
 * skips other segments by theirs; read_scan_header takes over at a scan. They share the Stream's
 * one position, which only moves forward. When the data ends or a length is impossible, the scans
 * found so far are returned.
 */
#include "image/jpeg_scans.h"

#include <cstring>

namespace gleamix {

namespace {

// The bytes handed over, a buffer at a time.
class Stream {
public:
    explicit Stream(const std::function<std::size_t(std::uint8_t*, std::size_t)>& more)
        : more_(more), buffer_(std::size_t{1} << 16) {}

    // The next byte, or -1 at the end.
    int next() {
        if (at_ == end_ && !fill()) return -1;
        return buffer_[at_++];
    }
    bool skip(std::size_t n) {
        while (n > 0) {
            if (at_ == end_ && !fill()) return false;
            const std::size_t take = std::min(n, end_ - at_);
            at_ += take;
            n -= take;
        }
        return true;
    }
    // Past the next 0xFF byte; false at the end.
    bool past_marker_byte() {
        for (;;) {
            if (at_ == end_ && !fill()) return false;
            const void* ff = std::memchr(buffer_.data() + at_, 0xFF, end_ - at_);
            if (ff) {
                // One past the 0xFF, so that next() gives the marker's code.
                at_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - buffer_.data()) + 1;
                return true;
            }
            at_ = end_;
        }
    }

private:
    bool fill() {
        at_ = 0;
        end_ = more_(buffer_.data(), buffer_.size());
        return end_ > 0;
    }

    // A reference, so the function must outlive the Stream.
    const std::function<std::size_t(std::uint8_t*, std::size_t)>& more_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

// The rest of a scan header after its length: false when the data ends.
bool read_scan_header(Stream& s, int length, JpegScanHeader& h) {
    const int n = s.next();
    if (n < 0) return false;
    h.components = n;
    // The length counts its own two bytes and the component count: with 3 components and length
    // 12, left is 9, and three pairs leave 3.
    int left = length - 3;
    for (int c = 0; c < n && left >= 2; ++c, left -= 2) {
        const int id = s.next();
        if (id < 0 || s.next() < 0) return false;
        if (c < 4) h.ids[c] = static_cast<std::uint8_t>(id);
    }
    // Too short for the last three bytes: ss, se and ah stay 0, and the scan still counts.
    if (left < 3) return s.skip(static_cast<std::size_t>(left > 0 ? left : 0));
    h.ss = s.next();
    h.se = s.next();
    const int a = s.next();
    if (a < 0) return false;
    h.ah = a >> 4;
    return s.skip(static_cast<std::size_t>(left - 3));
}

}  // namespace

std::vector<JpegScanHeader> later_jpeg_scans(const std::function<std::size_t(std::uint8_t*, std::size_t)>& more,
                                             std::size_t most) {
    std::vector<JpegScanHeader> scans;
    Stream s(more);
    while (scans.size() <= most && s.past_marker_byte()) {
        int marker = s.next();
        while (marker == 0xFF) marker = s.next();  // fill bytes
        // Stuffed zeros and restart markers lie inside entropy-coded data.
        if (marker < 0 || marker == 0xD9) break;
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
        const int high = s.next(), low = s.next();
        if (low < 0) break;
        const int length = high << 8 | low;
        // The length includes its own two bytes; a smaller one would make length - 2 wrap to a
        // huge skip.
        if (length < 2) break;
        if (marker == 0xDA) {
            JpegScanHeader h;
            if (!read_scan_header(s, length, h)) break;
            scans.push_back(h);
        } else if (!s.skip(static_cast<std::size_t>(length - 2))) {
            break;
        }
    }
    return scans;
}

}  // namespace gleamix
