// The one error type of gleamix.
//
// A failure is thrown where it is met, as an Error whose message is the exact
// text the program prints on standard error, line end included.  Only the
// command's entry point prints it and turns it into exit status 1, so every
// failure path can be tested without ending the test process.
#pragma once

#include <stdexcept>
#include <string>

namespace gleamix {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// printf-style formatting of a message; the result is exactly what printf
// would print.
[[gnu::format(printf, 1, 2)]] std::string format_message(const char* format, ...);

}  // namespace gleamix
