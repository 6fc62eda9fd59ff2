// The studio's connections, below HTTP: accepted and read up to the end of a
// request's header by one thread that waits on all of them at once, and only
// then handed to a worker, so that a client sending its header a byte at a
// time, or nothing, holds no worker and keeps no one else waiting.  A
// connection between requests (keep-alive) goes back to that thread too.
//
// Limits: a header must be whole within `header_timeout` of its first byte
// and `header_bytes` long at most (else 408 or 431, and the connection is
// closed); a client may hold `per_client` connections and all clients
// `total`; a request that is whole while every worker is busy is answered 503
// at once.  While a worker has it, a connection whose client closes it, or
// whose request runs past the deadline its worker set, has its watched work
// cancelled (see Connection::watch).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gleamix/progress.h"

namespace gleamix::studio {

using Clock = std::chrono::steady_clock;

struct ConnectionLimits {
    std::chrono::milliseconds header_timeout{5000};  // from a request's first byte to its header's end
    std::chrono::milliseconds idle_timeout{5000};    // a connection kept between requests
    std::chrono::milliseconds body_timeout{10000};   // the longest wait for the next bytes of a body
    std::size_t body_rate = 64 * 1024;               // bytes a second a body must keep up on the whole
    std::size_t header_bytes = 64 * 1024;
    std::size_t per_client = 64;  // connections from one address
    std::size_t total = 512;
    unsigned workers = 8;  // the server's default is its own (see ServerOptions)
};

// Why the work a connection watched was cancelled.
enum class Ended { no, client_left, deadline, stopping };

// One connection, as its worker sees it.  Reads and writes block the worker
// within the limits, never past the server's stop.
class Connection {
public:
    Connection(int fd, std::string peer, const ConnectionLimits& limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }

    // Bytes of the body, waiting at most the body timeout for each and the
    // body's whole deadline; 0 at the end, -1 on a failure or a timeout
    // (timed_out() then), or once `body_limit` bytes of body have been read
    // (over_limit() then).
    ssize_t read(char* to, std::size_t n);
    // All of `n`, or false; waits at most the body timeout for room.
    bool write(const char* from, std::size_t n);
    bool writable() const;

    // Marks the end of the request's header in what has been read: what
    // follows is its body, held to `body_limit` bytes on the wire.
    void start_body(std::uint64_t body_limit);
    bool timed_out() const { return timed_out_; }
    bool over_limit() const { return over_limit_; }

    // While set, `progress` is cancelled when the client leaves, when
    // `deadline` passes or when the server stops; ended() says which came
    // first.  Cleared by unwatch() or by the end of the request.
    void watch(std::shared_ptr<Progress> progress, Clock::time_point deadline);
    void unwatch();
    Ended ended() const { return ended_.load(); }
    // Whether the client has closed its side.
    bool gone() const { return gone_.load(); }

    // The connection is closed after the answer under way.
    void close_after() { close_after_ = true; }

private:
    friend class Connections;
    void end(Ended why);
    bool header_whole() const;
    ssize_t receive(char* to, std::size_t n, bool waiting);

    int fd_;
    std::string peer_;
    const ConnectionLimits& limits_;
    std::string in_;              // read from the socket, not yet taken
    std::size_t taken_ = 0;       // of in_
    std::uint64_t body_read_ = 0, body_limit_ = 0;
    Clock::time_point body_started_{};
    bool in_body_ = false, timed_out_ = false, over_limit_ = false, close_after_ = false;
    std::size_t one_byte_run_ = 0;  // bytes read one at a time since a line's end
    std::atomic<bool> gone_{false};
    std::atomic<Ended> ended_{Ended::no};
    std::mutex watch_lock_;
    std::shared_ptr<Progress> watched_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

class Connections {
public:
    // Serves one request whose header is whole in the connection's buffer;
    // returns whether the connection may be kept for another.
    using Serve = std::function<bool(Connection&, bool last)>;

    // `listening` is a bound, listening socket, which stays the caller's.
    Connections(int listening, ConnectionLimits limits, Serve serve);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // The workers that could be started (none: requests are served on the
    // thread of run(), one at a time).
    unsigned workers() const { return static_cast<unsigned>(workers_.size()); }

    // Serves until stop(), or until `stop_fd` (when not -1) is readable.
    // On the way out, work watched by connections is cancelled and reads
    // under way end; returns whether every worker was done within
    // `grace`.
    bool run(int stop_fd, std::chrono::milliseconds grace);
    // From any thread, a signal handler's included.
    void stop();

private:
    struct Entry;
    void start_workers(unsigned n);
    void work();
    bool dispatch(Entry& e);
    bool accept_all();  // false when out of descriptors
    void refuse(int fd, int status, const std::string& why);
    void read_header(Entry& e, Clock::time_point now);
    void take_back();
    void look_at(Entry& e, short events, Clock::time_point now);
    bool finish(std::chrono::milliseconds grace);
    void wake();

    int listening_;
    ConnectionLimits limits_;
    Serve serve_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Entry>> entries_;  // the run thread's alone

    std::mutex lock_;  // guards what follows
    std::condition_variable work_ready_;
    std::deque<Entry*> ready_;
    std::vector<std::pair<Entry*, bool>> returned_;
    unsigned idle_ = 0, busy_ = 0;
    bool quitting_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace gleamix::studio
