// gleamix: adds star-shaped diffraction spikes to the bright points of a picture.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/run.h"
#include "flare/flare.h"
#include "image/image.h"

namespace {

// An interrupted run leaves no temporary file behind and keeps the files it
// would have replaced; then the signal ends the process as it would have.
extern "C" void on_signal(int sig) {
    gleamix::remove_pending_output();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
    // Past a file-size limit a write fails (and is reported) instead of
    // killing the process with the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        const gleamix::Console console{.out = stdout, .err = stderr, .err_is_terminal = ::isatty(2) == 1};
        gleamix::run(args, console, gleamix::available_threads());
    } catch (const gleamix::Error& e) {
        std::fflush(stdout);
        std::fputs(e.what(), stderr);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("Could not allocate memory.\n", stderr);
        return 1;
    }
    return 0;
}
