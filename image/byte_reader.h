// A forward-only source of bytes, from memory or from an open file, shared by
// every decoder so that a file and the same bytes in memory take one code path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "gleamix/picture.h"

namespace gleamix {
struct RunShape;
}

namespace gleamix {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes);
    // The file stays open and owned by the caller.  Its size is known when it
    // is a regular file.
    explicit ByteReader(std::FILE* file);

    // Total size from the start, when known.
    std::optional<std::uint64_t> size() const { return size_; }
    std::uint64_t position() const { return position_; }
    // Bytes known to be left, when the size is known.
    std::optional<std::uint64_t> remaining() const;

    // Copies up to n bytes; fewer only at the end of the data.
    std::size_t read_some(std::uint8_t* dst, std::size_t n);
    bool read(std::uint8_t* dst, std::size_t n) { return read_some(dst, n) == n; }
    bool skip(std::uint64_t n);
    // Up to n bytes from the current position, not consumed.
    std::span<const std::uint8_t> peek(std::size_t n);

    // Reading at any offset from the start, without moving the position:
    // possible when the size is known.  Safe to call from several threads.
    bool random_access() const { return size_.has_value(); }
    bool read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) const;

    // The whole run the picture is read for, which holds more than the
    // picture (see base/run_memory.h): decoders count it when they check
    // memory.  Null for a picture read on its own.
    void set_run(const RunShape* run) { run_ = run; }
    const RunShape* run() const { return run_; }
    bool for_run() const { return run_ != nullptr; }
    // The deepest samples the picture is read at (see read_image).
    void set_depth_cap(Depth cap) { depth_cap_ = cap; }
    Depth depth_cap() const { return depth_cap_; }

private:
    bool refill(std::size_t wanted);

    std::span<const std::uint8_t> memory_;
    std::FILE* file_ = nullptr;
    // Not cleared: only the bytes read into it are ever looked at.
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> buffer_;
    std::size_t next_read_ = std::size_t{64} << 10;  // bytes the next refill asks for
    std::size_t begin_ = 0;  // window of unread bytes in buffer_ (file mode)
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> size_;
    const RunShape* run_ = nullptr;
    Depth depth_cap_ = Depth::u8;
};

}  // namespace gleamix
