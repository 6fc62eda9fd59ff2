// How far the drawing has come, on a terminal: one line redrawn in place
// after a carriage return and blanked at the end.  Internal to the command
// driver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/progress.h"

namespace gleamix {

// "42%, about 3 s left"; without the time while nothing is done yet.
std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds);

// Blanks the line a ProgressLine has drawn, leaving its prefix, for a
// signal handler that is about to end the process: async-signal-safe, and
// no line is drawn after it.
void clear_progress_line_on_signal() noexcept;

class ProgressLine {
public:
    // Nothing is ever written when `terminal` is null.  Otherwise, once
    // `delay` has passed, the line is drawn after `prefix` (the text already
    // standing on the terminal's line, which the carriage return would
    // otherwise wipe) until finish() or the destructor clears it; while
    // `shown` is false (the report of a picture whose turn has not come),
    // it is not drawn.
    ProgressLine(std::FILE* terminal, std::string prefix,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(500),
                 const std::atomic<bool>* shown = nullptr);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // What the work fills; the line reads it.
    Progress* progress() { return &progress_; }
    void finish();

private:
    void show();
    void draw(std::chrono::steady_clock::time_point now);

    std::FILE* terminal_;
    std::string prefix_;
    std::chrono::milliseconds delay_;
    const std::atomic<bool>* shown_;
    Progress progress_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::size_t drawn_width_ = 0;  // the widest text drawn after the prefix
    std::thread thread_;
};

}  // namespace gleamix
