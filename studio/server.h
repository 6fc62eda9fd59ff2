// The studio's web server: its own page, the settings, the pictures it was
// given or that were uploaded, renders and Save.  Requests and answers are in
// the README ("Studio"); every refusal is a JSON {"error": ...} with its
// status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "connections.h"
#include "memory_budget.h"
#include "picture_store.h"
#include "renderer.h"

namespace gleamix::studio {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;           // 0: any free port
    std::string token;      // every request must carry it; empty: one is made
    std::string save_dir;   // where Save writes; empty: the working directory
    std::size_t max_upload = std::size_t{256} << 20;
    std::size_t kept_uploads = 4;
    // What pictures, uploads and renders may hold together; 0: a quarter of
    // what the process may take when the server is made.
    std::uint64_t memory = 0;
    std::chrono::milliseconds render_time{30000};  // the most one render may take
    ConnectionLimits connections{.workers = 0};  // workers 0: max(32, twice the threads)
    unsigned threads = 1;          // for rendering, encoding and writing
    int stop_fd = -1;              // when readable, the server stops (a signalfd)
};

// Whether `host` names this machine's loopback interface only.
bool is_loopback(const std::string& host);

class Server {
public:
    // Throws Error when the save directory cannot be opened or no token made.
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    PictureStore& pictures();
    Renderer& renderer();
    MemoryBudget& budget();
    const std::string& token() const;

    // Binds the port; throws Error "Could not listen on HOST port PORT.\n".
    // Returns the port bound.
    int bind();
    // Serves until stop() or the stop descriptor; call after bind().  Work
    // under way is cancelled on the way out; false when some was still going
    // after half a second (the caller should then end the process, which
    // leaves no temporary file behind: see AtomicOutput).
    bool run();
    // From any thread.
    void stop();
    // http://HOST:PORT/?token=TOKEN once bound.
    std::string address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gleamix::studio
