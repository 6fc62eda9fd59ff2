// Pictures and command-line runs shared by the studio's tests.
#pragma once

#include <string>
#include <vector>

#include "../../tests/support.h"
#include "gleamix/settings.h"
#include "query.h"

namespace studio_support {

using namespace testing_support;

// What `gleamix T L I N A input output` writes, output named for its format.
inline std::vector<std::uint8_t> command_line_output(const gleamix::Settings& s, const std::string& input,
                                                     const std::string& output_name = "out.png") {
    TempDir dir;
    std::vector<std::string> args;
    const std::string text = gleamix::studio::positional_arguments(s);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
    }
    args.push_back(input);
    args.push_back(dir.file(output_name));
    const ExeResult r = run_gleamix(args);
    if (r.status != 0) throw std::runtime_error("gleamix failed: " + r.err);
    return read_file(dir.file(output_name));
}

}  // namespace studio_support

// ---- Talking to a studio ---------------------------------------------------

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "json.h"

namespace studio_support {

inline const std::string test_token = "test-token-0123456789abcdef";

inline std::vector<std::uint8_t> bytes_of(const std::string& body) { return {body.begin(), body.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The body of a refusal with this message (its line end dropped).
inline std::string refusal(std::string message) {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return "{\"error\":" + gleamix::studio::json_string(message) + "}\n";
}

inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string receive_all(int fd) {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

// Sends exactly these bytes and returns all that comes back.
inline std::string raw_exchange(int port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    send_all(fd, request);
    std::string answer = receive_all(fd);
    ::close(fd);
    return answer;
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A request's head for the studio on `port`, with the token.
inline std::string head(const std::string& line, int port, const std::string& more = "") {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Gleamix-Token: " + test_token +
           "\r\n" + more + "\r\n";
}

// The highest resident size of process `pid` so far, in bytes.
inline std::uint64_t peak_resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The resident size of process `pid` now, in bytes.
inline std::uint64_t resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// gleamix-studio as a process of its own, its address read from its first
// line; ended with SIGKILL if still running at the end.
struct StudioProcess {
    pid_t pid = -1;
    int port = 0;
    std::string first_line;

    // `prefix` runs it (setpriv, prlimit); `cwd` is its working directory.
    StudioProcess(const std::vector<std::string>& arguments, const std::string& cwd,
                  const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> words = prefix;
        words.push_back(GLEAMIX_STUDIO_EXE);
        words.insert(words.end(), arguments.begin(), arguments.end());
        words.push_back("--token");
        words.push_back(test_token);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (failed) pid = -1;
        char c;
        while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
        ::close(out[0]);
        const std::size_t colon = first_line.rfind(':');
        if (colon != std::string::npos) port = std::atoi(first_line.c_str() + colon + 1);
    }
    ~StudioProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit status once it has ended within `patience`, else -1.
    int wait_for_end(std::chrono::milliseconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// A command's prefix that runs it as `nobody`.
inline std::vector<std::string> as_nobody() {
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

}  // namespace studio_support
