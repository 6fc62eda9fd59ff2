// gleamix-studio: a web page on this machine for choosing gleamix's settings
// by looking at the result.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "image/image.h"
#include "server.h"

namespace {

const char* const usage =
    "Usage: gleamix-studio [PICTURE] [--port N] [--host ADDRESS]\n"
    "\n"
    "  Serves a page for choosing gleamix's settings by looking, on 127.0.0.1\n"
    "  and a free port unless told otherwise, and prints its address.\n"
    "  PICTURE  a picture to open: TGA, PNG, JPEG, TIFF, WebP or PNM (or drop\n"
    "           one onto the page)\n"
    "  --port N  listen on port N (1..65535)\n"
    "  --host ADDRESS  listen on ADDRESS instead of loopback (Save is then off)\n";

// An empty picture means that none was given.
struct Arguments {
    std::string picture;
    gleamix::studio::ServerOptions options;
};

// Does not return, and parse relies on that: the code after a refused argument may assume the
// check has passed.
[[noreturn]] void refuse(const std::string& why) {
    std::fputs(why.c_str(), stderr);
    std::fputs(usage, stderr);
    std::exit(1);
}

Arguments parse(const std::vector<std::string>& args) {
    Arguments a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--port" || arg == "--host") {
            if (i + 1 == args.size()) refuse(arg + " needs a value.\n");
            // The next argument is taken as the value whatever it looks like, so "--port --host"
            // is refused as a bad port.
            const std::string& value = args[++i];
            if (arg == "--host") {
                a.options.host = value;
                continue;
            }
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "80x" leaves end at the x. A
            // number too large for long comes back as the limit of long and fails the range test.
            if (value.empty() || *end != '\0' || port < 1 || port > 65535) refuse("Not a port: " + value + "\n");
            a.options.port = static_cast<int>(port);
        } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            // Only longer words beginning with two dashes get here; a bare "--" or "-x" is taken
            // as a picture's name.
            refuse("Unknown option " + arg + "\n");
        } else if (a.picture.empty()) {
            a.picture = arg;
        } else {
            refuse("Only one picture may be given.\n");
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments a = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    a.options.threads = gleamix::available_threads();

    // The signals that end the studio are taken by one thread, which stops
    // the server so that a Save under way finishes and leaves no temporary.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    // Must come before any thread is started: new threads inherit the mask, so none of them is
    // ended by these signals, and they stay pending until sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // Writing to a connection the browser has closed then fails with an error instead of ending
    // the program. Ignoring SIGXFSZ does the same for a file that grows past its size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    try {
        gleamix::studio::Server server(a.options);
        if (!a.picture.empty()) {
            // Read as for a run: refused at once when renders of it cannot fit.
            gleamix::PlanarImage picture = gleamix::read_image(a.picture, a.options.threads, gleamix::ReadFor::run);
            server.pictures().add(std::move(picture), a.picture, true, a.options.threads);
        }
        // The address is printed only after binding, so it is not announced before the port is
        // held.
        server.bind();
        std::printf("gleamix studio: %s\n", server.address().c_str());
        // Output to a pipe is buffered, and run() may not return for a long time, so a program
        // waiting for the address would not see it without this.
        std::fflush(stdout);
        std::thread stopper([&] {
            int sig = 0;
            // Waits for one signal of the blocked set, whether sent from outside or by the
            // pthread_kill below, so stop() runs in an ordinary thread and not in a signal
            // handler.
            sigwait(&ending, &sig);
            server.stop();
        });
        server.run();
        // run() also returns when listening fails; wake the stopper then.
        pthread_kill(stopper.native_handle(), SIGTERM);
        // Needed before the thread object goes out of scope, since destroying a joinable
        // std::thread terminates the program. It also keeps server and ending alive while the
        // stopper uses them.
        stopper.join();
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
