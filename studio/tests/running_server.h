// A studio server in the test's own process, for the tests that talk to it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "image/image.h"
#include "server.h"
#include "studio_support.h"

namespace studio_support {

using gleamix::studio::Server;
using gleamix::studio::ServerOptions;

// A server on a free loopback port, serving from its own thread, in a fresh
// working directory (Save's relative names land there).
struct Running {
    TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    Server server;
    int port = 0;
    std::thread thread;

    explicit Running(ServerOptions options = {}) : server(with_threads(std::move(options))) {
        std::filesystem::current_path(dir.path);
        port = server.bind();
        thread = std::thread([this] { server.run(); });
    }
    ~Running() {
        server.stop();
        thread.join();
        std::filesystem::current_path(previous);
    }
    ServerOptions with_threads(ServerOptions o) {
        o.threads = 3;
        o.token = test_token;
        if (o.save_dir.empty()) o.save_dir = dir.path;
        return o;
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        c.set_default_headers({{"X-Gleamix-Token", test_token}});
        return c;
    }
    // The picture as a file in the working directory, and in the store.
    std::string add(const std::string& name, const PlanarImage& image) {
        gleamix::write_image(image, dir.file(name));
        return server.pictures().add(gleamix::read_image(dir.file(name)), name, true, 2)->id;
    }
};

}  // namespace studio_support
