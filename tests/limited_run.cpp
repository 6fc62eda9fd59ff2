// The command's run on a given number of threads: `limited_run THREADS ARG...`
// runs `gleamix ARG...` as the command does, set up as its main sets itself
// up, for the tests that run it under memory limits on more threads than the
// machine has cores (the command itself takes as many as it may run on).
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/run.h"
#include "base/threads.h"
#include "gleamix/error.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
    gleamix::keep_threads_small();
    if (argc < 2) return 2;
    const unsigned threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    try {
        const std::vector<std::string> args(argv + 2, argv + argc);
        gleamix::run(args, gleamix::Console{.out = stdout, .err = stderr, .err_is_terminal = false}, threads);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("Could not allocate memory.\n", stderr);
        return 1;
    }
    return 0;
}
