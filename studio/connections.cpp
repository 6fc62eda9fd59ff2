/*
 * Runs one poll loop, on the thread that calls run(), over the listening socket, a wake-up
 * descriptor and the connections held. The loop gathers bytes until a header is whole, then passes
 * the entry through ready_ to a worker, which serves it unlocked and hands it back through
 * returned_ with a wake(). While an entry is busy its worker does the reading and writing, and the
 * loop just watches for a hang-up or a passed deadline, which cancel the watched progress. Leaving
 * the loop leads to finish(), which cancels work, waits and joins the workers.
 */
#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/parallel.h"
#include "gleamix/error.h"
#include "json.h"

namespace gleamix::studio {

namespace {

constexpr std::size_t receive_size = 16 * 1024;
// A line read a byte at a time (a chunk's size, a form's part header)
// longer than this is no line of HTTP's.
constexpr std::size_t longest_line = 64 * 1024;
// Requests on one connection before it is closed, as other servers do.
constexpr unsigned requests_per_connection = 100;

// The wait for poll, rounded up by adding 1 after the cut to whole milliseconds: 2.5 ms gives 3.
// Rounded down, poll would return just before the deadline and the loop would spin. The cap of an
// hour keeps the result within an int.
int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

const char* status_text(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        default: return "Service Unavailable";
    }
}

// The address without its port, so that all connections from one address count together. Failures
// give "" and so share one count.
std::string peer_of(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

// ---- One connection --------------------------------------------------------

Connection::Connection(int fd, std::string peer, const ConnectionLimits& limits)
    : fd_(fd), peer_(std::move(peer)), limits_(limits) {}

Connection::~Connection() { ::close(fd_); }

// The search starts at taken_, so the end of a header already consumed is not found again.
bool Connection::header_whole() const { return in_.find("\r\n\r\n", taken_) != std::string::npos; }

// Body bytes that arrived with the header are still in in_; read() counts them against the limit
// as it takes them.
void Connection::start_body(std::uint64_t body_limit) {
    in_body_ = true;
    body_read_ = 0;
    body_limit_ = body_limit;
    body_started_ = Clock::now();
}

// Waits for the socket within the body's limits, then reads what it has.
ssize_t Connection::receive(char* to, std::size_t n, bool waiting) {
    for (;;) {
        const ssize_t got = ::recv(fd_, to, n, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waiting) return -1;
        const Clock::time_point now = Clock::now();
        Clock::time_point until = now + limits_.body_timeout;
        if (in_body_) {
            // The time allowed grows with what has arrived. At 65536 bytes a second and a body
            // timeout of 10 s, a body with 655360 bytes read has 10 + 10 = 20 s from its start.
            // Without this, a client sending one byte before each timeout could hold a worker for
            // as long as it liked.
            const auto allowed = limits_.body_timeout + std::chrono::milliseconds(body_read_ * 1000 / limits_.body_rate);
            until = std::min(until, body_started_ + allowed);
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, milliseconds_until(until, now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // Only a wait that ran out counts as a timeout; a failure of poll returns -1 without
            // the mark.
            timed_out_ = ready == 0;
            return -1;
        }
    }
}

ssize_t Connection::read(char* to, std::size_t n) {
    if (n == 0) return 0;
    if (in_body_ && body_read_ >= body_limit_) {
        over_limit_ = true;
        return -1;
    }
    // The socket is asked only once the buffer is used up, so bytes read along with the header, or
    // behind it, come out first and in order.
    if (taken_ == in_.size()) {
        in_.clear();
        taken_ = 0;
        in_.resize(receive_size);
        const ssize_t got = receive(in_.data(), in_.size(), true);
        in_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (got <= 0) return got;
    }
    std::size_t take = std::min(n, in_.size() - taken_);
    // Never takes past the body's limit; the next call then finds the limit reached and fails.
    if (in_body_) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, body_limit_ - body_read_));
    std::memcpy(to, in_.data() + taken_, take);
    taken_ += take;
    if (in_body_) body_read_ += take;
    // The library reads lines a byte at a time and keeps the whole line.
    if (n == 1) {
        // Counts single-byte reads since the last newline. A longer read sets it back to 0, so
        // bulk reads of a body never trip the line limit.
        one_byte_run_ = to[0] == '\n' ? 0 : one_byte_run_ + 1;
        if (one_byte_run_ > longest_line) {
            over_limit_ = true;
            return -1;
        }
    } else {
        one_byte_run_ = 0;
    }
    return static_cast<ssize_t>(take);
}

bool Connection::writable() const {
    pollfd p{fd_, POLLOUT, 0};
    // Waits for room in the socket's send buffer. The timeout starts anew at each wait, so write()
    // as a whole may take longer than one body timeout.
    return ::poll(&p, 1, static_cast<int>(limits_.body_timeout.count())) == 1 && !(p.revents & (POLLERR | POLLHUP));
}

bool Connection::write(const char* from, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(fd_, from, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            from += sent;
            n -= static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!writable()) return false;
        } else {
            return false;
        }
    }
    return true;
}

void Connection::watch(std::shared_ptr<Progress> progress, Clock::time_point deadline) {
    std::lock_guard lock(watch_lock_);
    watched_ = std::move(progress);
    deadline_ = deadline;
    // The connection may have ended before the worker began to watch; the new progress is then
    // cancelled at once, as no second end() need follow.
    if (ended_.load() != Ended::no && watched_) watched_->cancel = true;
}

void Connection::unwatch() {
    std::lock_guard lock(watch_lock_);
    watched_ = nullptr;
    deadline_ = Clock::time_point::max();
}

void Connection::end(Ended why) {
    // The exchange succeeds only from Ended::no, so the first reason stays. It comes before the
    // lock on purpose: either watch() sees the reason, or this call finds the progress that
    // watch() has set. In the other order a cancel could fall between the two.
    Ended expected = Ended::no;
    ended_.compare_exchange_strong(expected, why);
    std::lock_guard lock(watch_lock_);
    if (watched_) watched_->cancel = true;
}

// ---- All of them -----------------------------------------------------------

struct Connections::Entry {
    // An entry starts as reading, is busy from dispatch() until take_back(), and is kept between
    // requests. Draining means the answer is sent and input is read and dropped until the client
    // closes; closed entries are erased at the end of the round.
    enum class State { reading, kept, busy, draining, closed };
    std::unique_ptr<Connection> c;
    State state = State::reading;
    // Used by the loop in every state but busy, where the connection's own deadline_ counts
    // instead.
    Clock::time_point deadline;
    unsigned requests = 0;
};

Connections::Connections(int listening, ConnectionLimits limits, Serve serve)
    : listening_(listening), limits_(limits), serve_(std::move(serve)) {
    // Non-blocking, so neither wake() nor the loop's read of the counter can hang.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category());
    ::fcntl(listening_, F_SETFL, ::fcntl(listening_, F_GETFL) | O_NONBLOCK);
}

Connections::~Connections() {
    {
        // Set under the lock, so that a worker between testing its condition and going to sleep
        // cannot miss the notice.
        std::lock_guard lock(lock_);
        quitting_ = true;
    }
    work_ready_.notify_all();
    // Workers are joined before wake_fd_ is closed, because each writes to it when it hands an
    // entry back.
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    ::close(wake_fd_);
}

// As many as can be had, down to none: a process short of threads (a limit
// on them) serves on the thread of run() alone.
void Connections::start_workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        try {
            if (!detail::may_start_thread()) break;
            // Idle from now on, whether or not it is waiting yet.
            std::lock_guard lock(lock_);
            // The new thread needs lock_ first, so it cannot run before idle_ counts it. A thread
            // that fails to start throws before the count.
            workers_.emplace_back([this] { work(); });
            ++idle_;
        } catch (const std::system_error&) {
            break;
        }
    }
}

void Connections::wake() {
    // Adds 1 to the eventfd's counter. Several wakes before the loop reads it merge into one,
    // which is enough, since take_back() empties the whole list.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Connections::stop() {
    // The flag goes before the wake, so the loop finds it set when it comes round. An atomic store
    // and one write are all a signal handler may need here.
    stopping_ = true;
    wake();
}

void Connections::work() {
    std::unique_lock lock(lock_);
    for (;;) {
        work_ready_.wait(lock, [&] { return !ready_.empty() || quitting_; });
        // Quitting ends a worker only once the queue is empty: entries already queued are still
        // served and given back.
        if (ready_.empty()) break;
        Entry* e = ready_.front();
        ready_.pop_front();
        lock.unlock();
        // The entry is this worker's alone from ready_ to returned_, so its count needs no lock.
        // With 99 requests served before, this one makes 100 and is the last.
        const bool last = ++e->requests >= requests_per_connection || stopping_;
        bool keep = false;
        try {
            // If serving throws, keep stays false and the connection is closed; the exception must
            // not leave the thread, which would end the process.
            keep = serve_(*e->c, last) && !last;
        } catch (...) {
        }
        lock.lock();
        --busy_;
        ++idle_;
        returned_.emplace_back(e, keep);
        wake();
    }
    --idle_;
}

// Answers at once, without reading the request, then reads what the client
// still sends until it closes (closing with bytes unread would reset the
// connection, and the client could lose the answer).
void Connections::refuse(int fd, int status, const std::string& why) {
    const std::string body = "{\"error\":" + json_string(why) + "}\n";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\nCross-Origin-Resource-Policy: same-origin\r\n"
                         "X-Content-Type-Options: nosniff\r\n";
    if (status == 503) answer += "Retry-After: 1\r\n";
    answer += "\r\n" + body;
    // One try that does not block, since this runs on the loop's thread and a client that does not
    // read would hold up all the others.
    [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

bool Connections::dispatch(Entry& e) {
    // With no workers the request is served right here, and the result goes through returned_ as a
    // worker's would, so take_back() handles both alike.
    if (workers_.empty()) {
        const bool last = ++e.requests >= requests_per_connection || stopping_;
        bool keep = false;
        try {
            keep = serve_(*e.c, last) && !last;
        } catch (...) {
        }
        e.state = Entry::State::busy;
        std::lock_guard lock(lock_);
        returned_.emplace_back(&e, keep);
        return true;
    }
    {
        std::lock_guard lock(lock_);
        // The worker is reserved here, not when it wakes. With one idle and two requests whole in
        // the same round, the first takes idle_ from 1 to 0 and the second is answered 503, so
        // nothing queues behind a busy worker.
        if (idle_ > 0) {
            --idle_;
            ++busy_;
            e.state = Entry::State::busy;
            ready_.push_back(&e);
        }
    }
    if (e.state == Entry::State::busy) {
        work_ready_.notify_one();
        return true;
    }
    refuse(e.c->fd(), 503,
           format_message("All %u of the studio's workers are busy with other requests; ask again shortly.",
                          workers()));
    e.state = Entry::State::draining;
    e.deadline = Clock::now() + std::chrono::seconds(1);
    return false;
}

void Connections::read_header(Entry& e, Clock::time_point now) {
    Connection& c = *e.c;
    // The last request's bytes are dropped first, so that the size checked below counts only what
    // belongs to this header.
    if (c.taken_ > 0) {
        c.in_.erase(0, c.taken_);
        c.taken_ = 0;
    }
    const std::size_t had = c.in_.size();
    c.in_.resize(had + receive_size);
    const ssize_t got = c.receive(c.in_.data() + had, receive_size, false);
    c.in_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    // An end of input or a real error closes the connection; having nothing to read just now does
    // not.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        e.state = Entry::State::closed;
        return;
    }
    // The first byte of a new request ends the idle wait and starts the header's own timeout.
    // Later bytes do not extend it.
    if (got > 0 && e.state == Entry::State::kept) {
        e.state = Entry::State::reading;
        e.deadline = now + limits_.header_timeout;
    }
    if (c.header_whole()) {
        dispatch(e);
    } else if (c.in_.size() > limits_.header_bytes) {
        refuse(c.fd(), 431, format_message("A request's header may be at most %zu bytes long.", limits_.header_bytes));
        e.state = Entry::State::draining;
        e.deadline = now + std::chrono::seconds(1);
    }
}

bool Connections::accept_all() {
    for (;;) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Running out of descriptors is reported, so that run() can pause; any other failure, such
        // as an empty queue, ends the round normally.
        if (fd < 0) return errno != EMFILE && errno != ENFILE;
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::string peer = peer_of(fd);
        std::size_t same = 0;
        for (const auto& e : entries_) same += e->c->peer() == peer;
        if (entries_.size() >= limits_.total || same >= limits_.per_client) {
            refuse(fd, 503,
                   entries_.size() >= limits_.total
                       ? format_message("The studio holds %zu connections, as many as it takes.", limits_.total)
                       : format_message("%s holds %zu connections to the studio, as many as one client may.",
                                        peer.c_str(), limits_.per_client));
            ::close(fd);
            continue;
        }
        auto e = std::make_unique<Entry>();
        // The connection keeps a reference to limits_, not a copy; entries_ is declared after it
        // and so is destroyed first.
        e->c = std::make_unique<Connection>(fd, std::move(peer), limits_);
        e->deadline = Clock::now() + limits_.header_timeout;
        entries_.push_back(std::move(e));
    }
}

void Connections::take_back() {
    std::vector<std::pair<Entry*, bool>> back;
    {
        std::lock_guard lock(lock_);
        // Swapped out so that the lock is not held while connections are shut down or dispatched,
        // which takes lock_ again.
        back.swap(returned_);
    }
    const Clock::time_point now = Clock::now();
    for (auto [e, keep] : back) {
        Connection& c = *e->c;
        // The watch is cleared before ended_ goes back to no, so the next request starts with
        // neither an old progress nor an old reason.
        c.unwatch();
        keep = keep && !c.close_after_ && !c.gone() && !stopping_;
        c.in_body_ = c.timed_out_ = c.over_limit_ = c.close_after_ = false;
        c.ended_ = Ended::no;
        c.one_byte_run_ = 0;
        if (!keep) {
            // Closed with bytes unread, a connection is reset, and the client
            // may lose the answer: what it still sends is read first.
            ::shutdown(c.fd(), SHUT_WR);
            e->state = c.gone() ? Entry::State::closed : Entry::State::draining;
            e->deadline = now + std::chrono::seconds(1);
            continue;
        }
        e->state = Entry::State::kept;
        e->deadline = now + limits_.idle_timeout;
        // A request sent behind the last one (pipelined) is served at once,
        // or has begun.
        if (c.in_.size() > c.taken_) {
            e->state = Entry::State::reading;
            e->deadline = now + limits_.header_timeout;
            if (c.header_whole()) dispatch(*e);
        }
    }
}

// What the run thread does for one connection after a wait.
void Connections::look_at(Entry& e, short events, Clock::time_point now) {
    if (e.state == Entry::State::busy) {
        // A client that closes only its sending side counts as gone too, as POLLRDHUP reports
        // that.
        if (events & (POLLRDHUP | POLLHUP | POLLERR)) {
            e.c->gone_ = true;
            e.c->end(Ended::client_left);
        }
        std::unique_lock lock(e.c->watch_lock_);
        const bool late = now >= e.c->deadline_;
        // Released before end(), which locks the same mutex and would otherwise wait for itself.
        lock.unlock();
        if (late) e.c->end(Ended::deadline);
    } else if (e.state == Entry::State::draining) {
        char sink[4096];
        if (events && ::recv(e.c->fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) e.state = Entry::State::closed;
        if (now >= e.deadline) e.state = Entry::State::closed;
    } else if (events) {
        read_header(e, now);
    } else if (now >= e.deadline) {
        // A request begun and not finished is told why it ends.
        if (e.state == Entry::State::reading && e.c->in_.size() > e.c->taken_) {
            refuse(e.c->fd(), 408,
                   format_message("A request's header must arrive within %lld ms of its start.",
                                  static_cast<long long>(limits_.header_timeout.count())));
            e.state = Entry::State::draining;
            e.deadline = now + std::chrono::seconds(1);
        } else {
            e.state = Entry::State::closed;
        }
    }
}

bool Connections::finish(std::chrono::milliseconds grace) {
    stopping_ = true;
    // Work under way ends at its next look at its progress, and reads at once.
    for (const auto& e : entries_) {
        if (e->state != Entry::State::busy) continue;
        e->c->end(Ended::stopping);
        ::shutdown(e->c->fd(), SHUT_RD);
    }
    std::unique_lock lock(lock_);
    quitting_ = true;
    work_ready_.notify_all();
    const Clock::time_point until = Clock::now() + grace;
    while (busy_ > 0 && Clock::now() < until) {
        // Workers need the lock to lower busy_, so it is let go during each short sleep.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
    }
    const bool done = busy_ == 0;
    lock.unlock();
    // Workers still running hold pointers into entries_, so on this path neither is touched.
    if (!done) return false;
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    entries_.clear();
    return true;
}

bool Connections::run(int stop_fd, std::chrono::milliseconds grace) {
    start_workers(limits_.workers);
    std::vector<pollfd> polled;
    Clock::time_point listen_again{};  // after running out of descriptors
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        polled.clear();
        polled.push_back({wake_fd_, POLLIN, 0});
        polled.push_back({stop_fd, POLLIN, 0});
        // poll skips a negative descriptor, which serves for a paused listener and for a stop_fd
        // of -1, and keeps the first three places fixed.
        polled.push_back({now >= listen_again ? listening_ : -1, POLLIN, 0});
        // Busy entries add no deadline of their own, so this ceiling is what gets a passed one
        // noticed, within about 100 ms.
        Clock::time_point next = now + std::chrono::milliseconds(100);
        for (const auto& e : entries_) {
            const bool busy = e->state == Entry::State::busy;
            polled.push_back({e->c->fd(), static_cast<short>(busy ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
            if (!busy) next = std::min(next, e->deadline);
        }
        const int ready = ::poll(polled.data(), polled.size(), milliseconds_until(next, now));
        if (ready < 0 && errno != EINTR) break;
        now = Clock::now();
        if (polled[1].revents & POLLIN) break;
        if (polled[0].revents & POLLIN) {
            // Reading sets the counter to 0 so poll can sleep again. It comes before take_back():
            // an entry returned later leaves a fresh wake for the next round.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        // Entries come after the three above, in the same order; those
        // accepted or given back below are looked at from the next round.
        const std::size_t polled_entries = polled.size() - 3;
        // Nothing is added to or erased from entries_ during this pass, so places in both lists
        // still match.
        for (std::size_t i = 0; i < polled_entries; ++i) look_at(*entries_[i], polled[i + 3].revents, now);
        // The connection still waiting would keep the listener readable and poll returning at
        // once, so it is left out for 100 ms.
        if ((polled[2].revents & POLLIN) && !accept_all()) listen_again = now + std::chrono::milliseconds(100);
        take_back();
        // Entries that workers hold are busy, never closed, so no pointer in ready_ or returned_
        // is left dangling here.
        std::erase_if(entries_, [](const auto& e) { return e->state == Entry::State::closed; });
    }
    return finish(grace);
}

}  // namespace gleamix::studio
