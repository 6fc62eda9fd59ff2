/*
 * Measures a job in a forked child, which resets its peak, notes its resident size, runs the work
 * and sends the growth back as eight bytes over a pipe. The order matters: a baseline read before
 * the fork or after the work would not match the peak it is subtracted from.
 */
#include "peak_memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace testing_support {

namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
    }
    return 0;
}

}  // namespace

std::optional<std::uint64_t> peak_bytes_of(const std::function<void()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        // Writing 5 sets the peak back to what the child holds now; without
        // it the peak would be the parent's.
        std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
        // Leaving by _exit keeps the child from running the exit handlers and flushing the stdio
        // buffers it inherited from the parent.
        if (!f || std::fputs("5", f) < 0 || std::fclose(f) != 0) ::_exit(2);
        const std::uint64_t before = status_bytes("VmRSS:");
        try {
            work();
        } catch (...) {
        }
        const std::uint64_t peak = status_bytes("VmHWM:");
        const std::uint64_t grown = peak > before ? peak - before : 0;
        const bool sent = ::write(fds[1], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::uint64_t grown = 0;
    // The parent has closed its own write end, so a child that dies early gives a short read here
    // instead of a hang.
    const bool got = ::read(fds[0], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return grown;
}

}  // namespace testing_support
