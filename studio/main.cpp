// gleamix-studio: a web page on this machine for choosing gleamix's settings
// by looking at the result.

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/memory_limits.h"
#include "base/threads.h"
#include "image/file_formats.h"
#include "image/image.h"
#include "server.h"
#include "token.h"

namespace {

std::string usage() {
    return "Usage: gleamix-studio [PICTURE] [--port N] [--host ADDRESS] [--token TOKEN]\n"
           "                      [--save-dir DIR] [--memory BYTES] [--time-limit SECONDS]\n"
           "\n"
           "  Serves a page for choosing gleamix's settings by looking, on 127.0.0.1\n"
           "  and a free port unless told otherwise, and prints its address with the\n"
           "  token that every request must carry.\n"
           "  PICTURE  a picture to open: " +
           gleamix::read_titles(" or ") +
           " (or drop\n"
           "           one onto the page)\n"
           "  --port N  listen on port N (1..65535)\n"
           "  --host ADDRESS  listen on ADDRESS instead of loopback (Save is then off)\n"
           "  --token TOKEN  the token, 16 to 256 letters, digits, '-', '.', '_' or '~'\n"
           "                 (default: a new random one; GLEAMIX_STUDIO_TOKEN also sets it)\n"
           "  --save-dir DIR  where Save writes (default: the working directory)\n"
           "  --memory BYTES  what pictures and renders may hold together, K, M or G\n"
           "                  allowed (default: a quarter of what the process may take)\n"
           "  --time-limit SECONDS  the longest a render may take (default 30)\n";
}

// An empty picture means that none was given.
struct Arguments {
    std::string picture;
    gleamix::studio::ServerOptions options;
};

[[noreturn]] void refuse(const std::string& why) {
    std::fputs(why.c_str(), stderr);
    std::fputs(usage().c_str(), stderr);
    std::exit(1);
}

// A whole number of bytes, with K, M or G for powers of 1024.
std::uint64_t parse_bytes(const std::string& text) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10, ++end;
    else if (*end == 'M' || *end == 'm') shift = 20, ++end;
    else if (*end == 'G' || *end == 'g') shift = 30, ++end;
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || n == 0 || n > (~0ull >> (shift + 1))) {
        refuse("Not a size in bytes: " + text + "\n");
    }
    return static_cast<std::uint64_t>(n) << shift;
}

void set_option(Arguments& a, const std::string& arg, const std::string& value) {
    gleamix::studio::ServerOptions& o = a.options;
    if (arg == "--host") {
        o.host = value;
    } else if (arg == "--token") {
        if (!gleamix::studio::is_token_text(value)) refuse("Not a token: " + value + "\n");
        o.token = value;
    } else if (arg == "--save-dir") {
        o.save_dir = value;
    } else if (arg == "--memory") {
        o.memory = parse_bytes(value);
    } else if (arg == "--time-limit") {
        char* end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(seconds > 0 && seconds <= 86400)) {
            refuse("Not a time in seconds: " + value + "\n");
        }
        o.render_time = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
    } else {
        char* end = nullptr;
        const long port = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || port < 1 || port > 65535) refuse("Not a port: " + value + "\n");
        o.port = static_cast<int>(port);
    }
}

Arguments parse(const std::vector<std::string>& args) {
    Arguments a;
    if (const char* token = std::getenv("GLEAMIX_STUDIO_TOKEN"); token && *token) set_option(a, "--token", token);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        } else if (arg == "--port" || arg == "--host" || arg == "--token" || arg == "--save-dir" ||
                   arg == "--memory" || arg == "--time-limit") {
            if (i + 1 == args.size()) refuse(arg + " needs a value.\n");
            set_option(a, arg, args[++i]);
        } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            refuse("Unknown option " + arg + "\n");
        } else if (a.picture.empty()) {
            a.picture = arg;
        } else {
            refuse("Only one picture may be given.\n");
        }
    }
    return a;
}

// The signals that end the studio, as a descriptor its server watches: it
// then stops, whatever is running, within a second.
int ending_signals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
    const int fd = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd >= 0) pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    return fd;
}

void add_picture(gleamix::studio::Server& server, const std::string& path, unsigned threads) {
    // Read as for a run: refused at once when renders of it cannot fit.
    gleamix::PlanarImage picture = gleamix::read_image(path, threads, gleamix::ReadFor::run, nullptr, gleamix::Depth::f32);
    gleamix::studio::MemoryBudget::Hold hold = server.budget().hold();
    if (!hold.grow_to(gleamix::studio::Picture::bytes_for(picture))) {
        throw gleamix::Error(gleamix::format_message(
            "%s needs more than the %llu MiB the studio keeps for pictures and renders (--memory).\n", path.c_str(),
            static_cast<unsigned long long>(server.budget().total() >> 20)));
    }
    server.pictures().add(std::move(picture), path, true, threads, std::move(hold));
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A fixed threshold keeps every large buffer (a render's planes, a PNG,
    // a view) in its own mapping, given back when it is freed: left to
    // itself the C library raises the threshold after the first such free,
    // and the freed renders of a crowd then stay resident in the workers'
    // arenas, far past the budget.  (Threads keep the C library's stacks:
    // the routes' regular expressions recurse along a request's path.)
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
    Arguments a = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    a.options.threads = gleamix::available_threads();
    a.options.stop_fd = ending_signals();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    try {
        gleamix::studio::Server server(a.options);
        // No one picture may take more than all of them together.
        gleamix::set_memory_cap(server.budget().total());
        if (!a.picture.empty()) add_picture(server, a.picture, a.options.threads);
        server.bind();
        std::printf("gleamix studio: %s\n", server.address().c_str());
        std::fflush(stdout);
        if (!server.run()) {
            // A render that could not be stopped in time: an unnamed
            // temporary vanishes with the process, a named one is removed.
            gleamix::remove_pending_output();
            std::_Exit(0);
        }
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
