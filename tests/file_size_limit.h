// A limit on the size of the files this process writes (RLIMIT_FSIZE), for
// a scope: a write past it fails with EFBIG, its SIGXFSZ ignored meanwhile.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace testing_support {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }

private:
    struct rlimit saved_ {};
    void (*handler_)(int) = nullptr;
};

}  // namespace testing_support
