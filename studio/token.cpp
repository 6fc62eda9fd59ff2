/*
 * Draws a run's token from the kernel's random source and writes it as hexadecimal text, checks
 * the form of a token given by the user, and compares a request's token with the expected one.
 */
#include "token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "gleamix/error.h"

namespace gleamix::studio {

namespace {

// Fills all n bytes or returns false. Both loops go on after a short read and retry when a signal
// interrupts the call.
bool random_bytes(unsigned char* to, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(to + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got == n) return true;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The device fills the buffer from its start again, over anything getrandom left there.
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

}  // namespace

std::string make_token() {
    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes)) throw Error("Could not read the system's random source for a token.\n");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f becomes "3f".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool is_token_text(std::string_view text) {
    if (text.size() < 16 || text.size() > 256) return false;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (!plain) return false;
    }
    return true;
}

bool same_token(std::string_view given, std::string_view token) {
    // Every byte of the token is compared, whatever was given.
    unsigned difference = given.size() != token.size();
    for (std::size_t i = 0; i < token.size(); ++i) {
        // Past the end of a shorter text 0 stands in, which keeps the read in bounds; the
        // differing sizes have already made the result false.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= g ^ static_cast<unsigned char>(token[i]);
    }
    return difference == 0;
}

}  // namespace gleamix::studio
