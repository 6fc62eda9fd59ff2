// gleamix: adds star-shaped diffraction spikes to the bright points of a picture.

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "app/progress_line.h"
#include "app/run.h"
#include "base/threads.h"
#include "flare/flare.h"
#include "image/image.h"

namespace {

// An interrupted run leaves no temporary file behind and keeps the files it
// would have replaced, and no progress standing on the terminal; then the
// signal ends the process as it would have.
extern "C" void on_signal(int sig) {
    gleamix::remove_pending_output();
    gleamix::clear_progress_line_on_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A signal ignored by whoever started the process (nohup, a shell's
// background job) stays ignored.
void handle_unless_ignored(int sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

// The last resort, should an exception ever escape where it cannot be caught:
// the same end as any failure, with no temporary file and no core dump.
[[noreturn]] void on_terminate() {
    gleamix::remove_pending_output();
    static const char message[] = "Unexpected internal failure.\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(1);
}

int fail(const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_terminate);
#if defined(__GLIBC__)
    // A fixed threshold keeps every large buffer in its own mapping, given
    // back when it is freed.  Left to itself the C library raises the
    // threshold after the first such free, and the reader's blocks then stay
    // resident through the flare pass, a megabyte or so for every thread.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
    gleamix::keep_threads_small();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) handle_unless_ignored(sig);
    // Past a file-size limit a write fails (and is reported) instead of
    // killing the process with the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const gleamix::Console console{.out = stdout, .err = stderr, .err_is_terminal = ::isatty(2) == 1};
        gleamix::run(args, console, gleamix::available_threads());
    } catch (const gleamix::Error& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("Could not allocate memory.\n");
    } catch (const std::exception& e) {
        return fail(("Unexpected failure: " + std::string(e.what()) + ".\n").c_str());
    } catch (...) {
        return fail("Unexpected internal failure.\n");
    }
    return 0;
}
