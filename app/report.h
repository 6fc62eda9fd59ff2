// The report of a run, or nothing of it with --quiet.  Internal to the
// command driver.
#pragma once

#include <cstdio>
#include <string>

namespace gleamix {

class Report {
public:
    explicit Report(std::FILE* stream) : stream_(stream) {}

    void put(const std::string& text) {
        if (!stream_ || text.empty()) return;
        std::fputs(text.c_str(), stream_);
        line_open_ = text.back() != '\n';
    }
    void flush() {
        if (stream_) std::fflush(stream_);
    }
    // Null with --quiet.
    std::FILE* stream() const { return stream_; }
    // Whether the last text printed left its line unfinished ("working...").
    bool line_open() const { return line_open_; }

private:
    std::FILE* stream_;
    bool line_open_ = false;
};

}  // namespace gleamix
