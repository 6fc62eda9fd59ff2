/*
 * Runs the gleamix program on a pseudo-terminal and works out what a terminal would show of its
 * output. run_on_pty starts the program in a child process, gathers what it prints until its side
 * closes, and then collects its exit status. visible_line can turn bytes gathered this way into
 * the last line as a viewer sees it.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

PtyResult run_on_pty(const std::vector<std::string>& args, const std::string& err_file,
                     const std::vector<std::string>& prefix, int signal) {
    std::vector<std::string> words = prefix;
    words.push_back(GLEAMIX_EXE);
    words.insert(words.end(), args.begin(), args.end());
    // These point into the strings of words, which must not change from here until execvp.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        if (!err_file.empty()) {
            const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    PtyResult r;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            r.terminal.append(buffer, static_cast<std::size_t>(n));
            // Searches all the text so far, since " left" may arrive split over two reads. The
            // signal is sent once.
            if (signal && !r.signalled && r.terminal.find(" left") != std::string::npos) {
                ::kill(pid, signal);
                r.signalled = true;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(master);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A process ended by signal 2 gives 130.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return r;
}

std::string visible_line(const std::string& bytes) {
    std::string line;
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\n') {
            line.clear();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            // A carriage return erases nothing: "abc", a return and "X" show "Xbc".
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    // For an all-blank line npos + 1 wraps to 0, which gives an empty string.
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

}  // namespace testing_support
