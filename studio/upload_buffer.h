// An upload's bytes as they arrive, in one run of memory reserved up front
// for the most an upload may be: pages are taken only as bytes are written
// and given back at once when the buffer goes, and nothing is ever copied
// to grow it (a growing string would hold twice the upload at its moves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gleamix::studio {

class UploadBuffer {
public:
    // Throws std::bad_alloc when the address space cannot be reserved.
    explicit UploadBuffer(std::size_t most);
    ~UploadBuffer();
    UploadBuffer(const UploadBuffer&) = delete;
    UploadBuffer& operator=(const UploadBuffer&) = delete;

    // False, and nothing kept, when the bytes would pass the most.
    bool append(const char* data, std::size_t n);
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // Gives the pages back; the buffer is empty after.
    void release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t reserved_ = 0, size_ = 0;
};

}  // namespace gleamix::studio
