#include "app/progress_line.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "gleamix/error.h"

namespace gleamix {

namespace {

// What a signal handler writes to blank the line drawn, kept up to date by
// every drawing.  A drawing marks itself under way, then looks whether a
// signal has come; the handler marks the signal, then waits for a drawing
// under way: so no line is drawn once the handler has blanked it.
struct LineOnTerminal {
    std::atomic<int> fd{-1};
    std::atomic<bool> drawing{false};
    std::atomic<bool> signalled{false};
    std::atomic<std::size_t> size{0};
    char blank[1024];
};
LineOnTerminal shown;

}  // namespace

void clear_progress_line_on_signal() noexcept {
    shown.signalled.store(true);
    // Drawing happens on a thread that never takes these signals: a drawing
    // under way ends soon.  A terminal that does not read may block it for
    // good, so the wait is bounded.
    for (long spins = 0; shown.drawing.load() && spins < 100000000L; ++spins) {
    }
    const int fd = shown.fd.load();
    const std::size_t size = shown.size.load();
    if (fd >= 0 && size > 0) (void)!::write(fd, shown.blank, size);
}

std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds) {
    if (total == 0) return "0%";
    // Without this clamp the unsigned total - done below would wrap to a huge number.
    if (done > total) done = total;
    const unsigned percent = static_cast<unsigned>(done * 100.0 / static_cast<double>(total));
    if (done == 0) return format_message("%u%%", percent);
    // Assumes the rest goes at the average pace so far: 25 of 100 done in 10 s leaves 10 * 75 / 25
    // = 30 s.
    const double left = elapsed_seconds * static_cast<double>(total - done) / static_cast<double>(done);
    // Capped before the cast, since converting a double that does not fit a long is undefined.
    const long seconds = left < 1e9 ? static_cast<long>(left + 0.5) : 999999999L;
    if (seconds == 0) return format_message("%u%%, under 1 s left", percent);
    if (seconds < 60) return format_message("%u%%, about %ld s left", percent, seconds);
    return format_message("%u%%, about %ld min %02ld s left", percent, seconds / 60, seconds % 60);
}

ProgressLine::ProgressLine(std::FILE* terminal, std::string prefix, std::chrono::milliseconds delay,
                           const std::atomic<bool>* may_draw)
    : terminal_(terminal),
      prefix_(std::move(prefix)),
      delay_(delay),
      shown_(may_draw),
      start_(std::chrono::steady_clock::now()) {
    if (!terminal_) return;
    try {
        thread_ = std::thread([this] { show(); });
    } catch (const std::system_error&) {
        // Without a thread to draw it the run simply shows no progress.
        terminal_ = nullptr;
    }
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (drawn_) {
        // Only the line drawn is the signal handler's to blank: lines of
        // pictures whose turn has not come draw nothing.
        shown.size.store(0);
        // Blanks rather than an erase sequence, which not every terminal knows.
        std::fprintf(terminal_, "\r%s%s\r%s", prefix_.c_str(), std::string(drawn_width_, ' ').c_str(), prefix_.c_str());
        std::fflush(terminal_);
    }
}

void ProgressLine::show() {
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, sig);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    constexpr auto redraw = std::chrono::milliseconds(200);
    std::unique_lock lock(mutex_);
    auto next = start_ + delay_;
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        const auto now = std::chrono::steady_clock::now();
        draw(now);
        next = now + redraw;
    }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point now) {
    const std::uint64_t total = progress_.total.load();
    if (total == 0) return;  // the work has not been estimated yet
    if (shown_ && !shown_->load()) return;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string text(prefix_.empty() ? 0 : 1, ' ');
    text += progress_text(progress_.done.load(), total, elapsed);
    // Blanks over what a longer line before left standing.
    const std::string blanks(drawn_width_ > text.size() ? drawn_width_ - text.size() : 0, ' ');
    shown.drawing.store(true);
    if (!shown.signalled.load()) {
        std::fprintf(terminal_, "\r%s%s%s", prefix_.c_str(), text.c_str(), blanks.c_str());
        std::fflush(terminal_);
        drawn_ = true;
        drawn_width_ = std::max(drawn_width_, text.size());
        const std::string blank = "\r" + prefix_ + std::string(drawn_width_, ' ') + "\r" + prefix_;
        if (blank.size() <= sizeof shown.blank) {
            std::memcpy(shown.blank, blank.data(), blank.size());
            shown.fd.store(::fileno(terminal_));
            shown.size.store(blank.size());
        }
    }
    shown.drawing.store(false);
}

}  // namespace gleamix
