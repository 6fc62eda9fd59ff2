// The studio's web server: its own page, the settings, the pictures it was
// given or that were uploaded, renders and Save.  Requests and answers are in
// the README ("Studio").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "picture_store.h"
#include "renderer.h"

namespace gleamix::studio {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::size_t max_upload = std::size_t{256} << 20;
    std::size_t kept_uploads = 4;
    unsigned threads = 1;  // for rendering, encoding and writing
};

// Whether `host` names this machine's loopback interface only.
bool is_loopback(const std::string& host);

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    PictureStore& pictures();
    Renderer& renderer();

    // Binds the port; throws Error "Could not listen on HOST port PORT.\n".
    // Returns the port bound.
    int bind();
    // Serves until stop(); call after bind().
    void run();
    // From any thread; requests under way are finished first.
    void stop();
    // http://HOST:PORT/ once bound.
    std::string address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gleamix::studio
