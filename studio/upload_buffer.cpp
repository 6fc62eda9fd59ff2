/*
 * Appends bytes into one anonymous mapping that stays at the same address until destruction.
 */
#include "upload_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace gleamix::studio {

// mmap refuses a length of zero, so at least one byte is asked for.
UploadBuffer::UploadBuffer(std::size_t most) : reserved_(most == 0 ? 1 : most) {
    void* p = ::mmap(nullptr, reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
}

UploadBuffer::~UploadBuffer() { ::munmap(data_, reserved_); }

bool UploadBuffer::append(const char* data, std::size_t n) {
    // size_ never exceeds reserved_, so this subtraction cannot wrap, as size_ + n could.
    if (n > reserved_ - size_) return false;
    std::memcpy(data_ + size_, data, n);
    size_ += n;
    return true;
}

void UploadBuffer::release() {
    ::madvise(data_, reserved_, MADV_DONTNEED);
    size_ = 0;
}

}  // namespace gleamix::studio
