#include "image/atomic_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

#include "image/decoders.h"

namespace gleamix {

namespace {

// The temporary file of the write under way, for remove_pending_output().
std::atomic<const char*> pending_temp{nullptr};

std::string directory_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

mode_t new_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void remove_pending_output() noexcept {
    const char* temp = pending_temp.exchange(nullptr);
    if (temp) ::unlink(temp);
}

AtomicOutput::AtomicOutput(const std::string& path) : path_(path), target_(path) {
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a FIFO or the like: there is nothing to replace.
        stream_ = std::fopen(path.c_str(), "wb");
        if (!stream_) throw_cannot_open(path_);
        return;
    }
    mode_t mode = new_file_mode();
    if (exists) {
        // A file this process may not write stays as it is, as it would
        // if it were opened for writing in place.
        if (::access(path.c_str(), W_OK) != 0) throw_cannot_open(path_);
        mode = st.st_mode & 07777;
        // Replace the file a symbolic link points at, not the link.
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
            if (real) target_ = real.get();
        }
    }
    temp_ = directory_of(target_) + "/.gleamix-XXXXXX";
    // The temporary file is registered for removal before a signal can end
    // the process with it in place.
    sigset_t stopping, previous;
    sigemptyset(&stopping);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, sig);
    ::pthread_sigmask(SIG_BLOCK, &stopping, &previous);
    const int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd >= 0) pending_temp.store(temp_.c_str());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        temp_.clear();
        throw_cannot_open(path_);
    }
    if (::fchmod(fd, mode) != 0 || !(stream_ = ::fdopen(fd, "wb"))) {
        if (!stream_) ::close(fd);
        discard();
        throw_cannot_open(path_);
    }
    std::setvbuf(stream_, nullptr, _IOFBF, std::size_t{1} << 20);
}

AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::discard() noexcept {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        pending_temp.store(nullptr);
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

void AtomicOutput::fail() {
    discard();
    throw Error(format_message("Write error, %s file could not be written.\n", path_.c_str()));
}

void AtomicOutput::write(const void* data, std::size_t n) {
    if (n && std::fwrite(data, 1, n, stream_) != n) fail();
}

void AtomicOutput::commit() {
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    ok = std::fclose(stream_) == 0 && ok;
    stream_ = nullptr;
    if (!ok) fail();
    if (!temp_.empty()) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) fail();
        pending_temp.store(nullptr);
        temp_.clear();
    }
}

}  // namespace gleamix
