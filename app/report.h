// The report of a run, or nothing of it with --quiet.  Internal to the
// command driver.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace gleamix {

// Where the reports of pictures made at once go, each picture's part in the
// place of its input among theirs (app/batch.cpp).
class ReportParts {
public:
    virtual void put(std::size_t part, std::FILE* to, const std::string& text) = 0;
    virtual void flush(std::size_t part, std::FILE* to) = 0;

protected:
    ~ReportParts() = default;
};

class Report {
public:
    explicit Report(std::FILE* stream) : stream_(stream) {}
    // Part `part` of `parts`, whose text goes to `stream` in its turn.
    Report(std::FILE* stream, ReportParts& parts, std::size_t part) : stream_(stream), parts_(&parts), part_(part) {}

    void put(const std::string& text) {
        if (!stream_ || text.empty()) return;
        print(stream_, text);
        line_open_ = text.back() != '\n';
    }
    // Text on another stream (standard error), in its place among the
    // report's.
    void put_on(std::FILE* to, const std::string& text) {
        if (to && !text.empty()) print(to, text);
    }
    void flush() {
        if (!stream_) return;
        if (parts_) {
            parts_->flush(part_, stream_);
        } else {
            std::fflush(stream_);
        }
    }
    // Null with --quiet.
    std::FILE* stream() const { return stream_; }
    // Whether the last text printed left its line unfinished ("working...").
    bool line_open() const { return line_open_; }

private:
    void print(std::FILE* to, const std::string& text) {
        if (parts_) {
            parts_->put(part_, to, text);
        } else {
            std::fputs(text.c_str(), to);
        }
    }

    std::FILE* stream_;
    ReportParts* parts_ = nullptr;
    std::size_t part_ = 0;
    bool line_open_ = false;
};

}  // namespace gleamix
