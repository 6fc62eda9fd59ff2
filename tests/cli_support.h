// Runs of the command line for the tests of its options, in process and as
// a program on a pseudo-terminal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "gleamix/error.h"
#include "support.h"

namespace testing_support {

// "" when the arguments parse, else the message they are refused with.
inline std::string failure_of(const std::vector<std::string>& args) {
    try {
        gleamix::parse_command_line(args);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

struct InProcess {
    std::string report;
    std::string error;  // empty after a complete run
};

inline InProcess run_in_process(const std::vector<std::string>& args, unsigned threads = 2) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* report = open_memstream(&buffer, &size);
    InProcess r;
    try {
        gleamix::run(args, report, threads);
    } catch (const gleamix::Error& e) {
        r.error = e.what();
    }
    std::fclose(report);
    r.report.assign(buffer, size);
    std::free(buffer);
    return r;
}

// The gleamix program run with its standard output, and its standard error
// unless `err_file` is given, on a new pseudo-terminal; `prefix` (a command
// such as "taskset -c 0") runs it.  What the terminal received, and the
// exit status (128 + the signal for a process a signal ended).  With
// `signal`, the program is sent it once the terminal shows its progress.
struct PtyResult {
    int status = -1;
    std::string terminal;
    bool signalled = false;
};
PtyResult run_on_pty(const std::vector<std::string>& args, const std::string& err_file = "",
                     const std::vector<std::string>& prefix = {}, int signal = 0);

// What the last line of a terminal shows after `bytes`, carriage returns
// going back to the line's start, without the blanks at its end.
std::string visible_line(const std::string& bytes);

}  // namespace testing_support
