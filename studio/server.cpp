/*
 * Answers HTTP requests by looking up pictures in a PictureStore and drawing them with a Renderer,
 * both of which sit beside the HTTP library's server in Server::Impl. A request first meets the
 * pre-routing handler, which checks the Host header and, for POST, the X-Gleamix-Studio header;
 * then a route's handler runs inside a wrapper that turns exceptions into status codes. Handlers
 * signal refusal by throwing, so they fill in the response only once the work has succeeded. The
 * constructor sets up limits, headers and routes, bind() must come next because it fixes the port
 * that the Host check and address() use, and run() then blocks until stop().
 */
#include "server.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <new>

#include "image/image.h"
#include "json.h"
#include "page_files.h"
#include "query.h"

namespace gleamix::studio {

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

namespace {

// JSON has no infinities or NaN, so a setting without a bound shows null: an infinite min comes
// out as "min":null.
std::string json_number(double v) { return std::isfinite(v) ? shortest_decimal(v) : "null"; }

std::string settings_json() {
    std::string out = "[";
    for (const SettingInfo* s : all_settings) {
        // The opening bracket makes the size 1, so the first setting gets no comma and later ones
        // do.
        if (out.size() > 1) out += ",";
        out += "{\"name\":" + json_string(s->name) + ",\"letter\":" + json_string(std::string(1, s->letter)) +
               ",\"usage\":" + json_string(s->usage_name) + ",\"meaning\":" + json_string(s->meaning) +
               ",\"whole\":" + (s->whole ? "true" : "false") + ",\"default\":" + json_number(s->default_value) +
               ",\"min\":" + json_number(s->min) + ",\"max\":" + json_number(s->max) + "}";
    }
    return out + "]";
}

// Width and height are those of the decoded source. Both the upload answer and the /pictures list
// use this form, so a change here reaches both.
std::string picture_json(const Picture& p) {
    return "{\"id\":" + json_string(p.id) + ",\"name\":" + json_string(p.name) +
           ",\"width\":" + std::to_string(p.source.width) + ",\"height\":" + std::to_string(p.source.height) + "}";
}

// Shared by the error paths and Save. Plain text matters because messages may quote what the
// request sent, which must not be read as markup.
void answer_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Impl {
    // Must stay ahead of store and renderer: members are initialised in declaration order, and
    // those two read their limits from options after o has been moved from.
    ServerOptions options;
    PictureStore store;
    Renderer renderer;
    httplib::Server http;
    // Zero until bind() succeeds; host_allowed() and address() build on it.
    int port = 0;
    int listening = -1;  // the socket bound last
    // The handshake between run() and stop(), which may be on different threads.
    std::atomic<bool> in_run{false}, stop_asked{false};

    explicit Impl(ServerOptions o) : options(std::move(o)), store(options.kept_uploads), renderer(options.threads) {}

    std::shared_ptr<const Picture> picture_for(const Params& params) const;
    bool host_allowed(const httplib::Request& req) const;
    void routes();
    void serve_page(const httplib::Request& req, httplib::Response& res) const;
    void upload(const httplib::Request& req, httplib::Response& res);
    void render(const httplib::Request& req, httplib::Response& res);
    void save(const httplib::Request& req, httplib::Response& res);
};

// An empty id means the preferred picture, and a named one must still be in the store; either miss
// is a 404. The shared pointer keeps the picture alive for the caller even if an upload pushes it
// out of the store meanwhile.
std::shared_ptr<const Picture> Server::Impl::picture_for(const Params& params) const {
    const std::string id = read_text(params, "picture");
    if (id.empty()) {
        if (auto p = store.preferred()) return p;
        throw RequestError(404, "No picture yet: give one on the command line or upload one.\n");
    }
    if (auto p = store.find(id)) return p;
    throw RequestError(404, "No picture " + json_string(id) + " here; newer uploads may have replaced it.\n");
}

// A page elsewhere may make the browser send requests here, and a name that
// resolves to loopback may make it read the answers (DNS rebinding); on
// loopback only requests for this server's own names are answered.
bool Server::Impl::host_allowed(const httplib::Request& req) const {
    if (!is_loopback(options.host)) return true;
    const std::string host = req.get_header_value("Host");
    // The port is part of the comparison: with port 8080, "localhost:8080" passes while
    // "localhost" and "localhost:1" do not.
    const std::string port_part = format_message(":%d", port);
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                    options.host}) {
        if (host == name + port_part) return true;
    }
    return false;
}

// The path is only compared with the entries of page_files(); it is never used to open a file, so
// a path with ".." in it simply matches nothing.
void Server::Impl::serve_page(const httplib::Request& req, httplib::Response& res) const {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const PageFile& f : page_files()) {
        if (path == f.path) {
            res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
            // The browser may keep a copy but has to ask again before using it, so a changed page
            // shows up at the next load.
            res.set_header("Cache-Control", "no-cache");
            return;
        }
    }
    answer_text(res, 404, "Not found.\n");
}

void Server::Impl::upload(const httplib::Request& req, httplib::Response& res) {
    // Checked before decoding, so a misspelt parameter costs no work and is not silently ignored.
    for (const auto& [name, value] : req.params) {
        if (name != "name") throw RequestError(400, "Unknown parameter \"" + name + "\"; the parameter is name.\n");
    }
    const std::string name = upload_name(read_text(req.params, "name"));
    if (req.body.empty()) throw RequestError(400, "The upload is empty.\n");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(req.body.data());
    // Read as the command line reads its input: refused at once when renders
    // of it cannot fit.
    PlanarImage source = decode_image({bytes, req.body.size()}, name, ReadFor::run);
    // The false marks an upload, which later uploads can push out; the store may hold kept_uploads
    // of these. The image is moved in, so source must not be used afterwards.
    const auto picture = store.add(std::move(source), name, false, options.threads);
    res.status = 201;
    res.set_content(picture_json(*picture), "application/json");
}

// Settings, picture and order are all checked before the renderer is called. The headers describe
// the render that was made, so the page can show its level, flares and command line without a
// second request.
void Server::Impl::render(const httplib::Request& req, httplib::Response& res) {
    // The names in braces are accepted besides the settings; one that is in neither set is
    // refused.
    const Settings settings = read_settings(req.params, {"picture", "session", "order"});
    const auto picture = picture_for(req.params);
    const auto done =
        renderer.render(picture, settings, read_text(req.params, "session"), read_order(req.params));
    // The renderer returns null when a newer request of the session took over, or when this one
    // arrived after a newer one.
    if (!done) throw RequestError(409, "Replaced by a newer render of the same session.\n");
    res.set_content(reinterpret_cast<const char*>(done->png.data()), done->png.size(), "image/png");
    // The same address can give a different picture later, since a request without an id follows
    // the preferred picture.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Gleamix-Picture", picture->id);
    res.set_header("X-Gleamix-Level", format_message("%1.3f", done->level.level));
    res.set_header("X-Gleamix-Flares", std::to_string(done->flares));
    res.set_header("X-Gleamix-Arguments", positional_arguments(settings));
}

// The checks run from cheap to costly, and the render comes after all of them, so a refused name
// costs no drawing. The name is used as given: a relative one is resolved against the working
// directory of the process.
void Server::Impl::save(const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback(options.host)) {
        throw RequestError(403, "Save is only offered when the studio listens on loopback.\n");
    }
    const Settings settings = read_settings(req.params, {"picture", "name", "overwrite"});
    const auto picture = picture_for(req.params);
    const std::string name = read_text(req.params, "name");
    const std::string overwrite = read_text(req.params, "overwrite");
    if (name.empty()) throw RequestError(400, "Give the output file a name.\n");
    // stat() stops at a NUL: "a\0b.png" would be looked up as "a", while the string goes on to the
    // later steps in full.
    if (name.find('\0') != std::string::npos) throw RequestError(400, "A file name cannot hold a NUL byte.\n");
    // The writer takes "-" for standard output, which is the studio's own.
    if (name == "-") throw RequestError(400, "- is standard output; give a file name.\n");
    struct stat st {};
    // stat() follows symbolic links, so the checks below judge the link's target. A failure of
    // whatever kind counts as not existing and is left for the writer to report.
    const bool exists = ::stat(name.c_str(), &st) == 0;
    // back() needs a non-empty name, which the check above ensures. The trailing slash catches a
    // directory that does not exist yet, such as "new/".
    if (name.back() == '/' || (exists && S_ISDIR(st.st_mode))) {
        throw RequestError(400, name + " is a directory; give a file name.\n");
    }
    if (exists && !S_ISREG(st.st_mode)) throw RequestError(400, name + " exists and is not a regular file.\n");
    // Just "1" permits replacing; "true" or "yes" is treated like no answer and gives 409.
    if (exists && overwrite != "1") throw RequestError(409, name + " exists; ask again to replace it.\n");
    (void)format_of_name(name);  // a format that is not written costs no render
    // With an empty session no other render replaces this one, which is why the result is not
    // tested for null as in render().
    const auto done = renderer.render(picture, settings, "");
    write_image(done->output, name, options.threads);
    answer_text(res, 200, "Saved " + name + ".\n");
}

void Server::Impl::routes() {
    // Every failure becomes an answer; none ends the server.
    auto guarded = [](auto handler) {
        // The handler is captured by value because the returned function outlives this call. The
        // catch order matters: RequestError brings its own status, and bad_alloc has to come
        // before std::exception, its base, or it would be answered as 500.
        return [handler](const httplib::Request& req, httplib::Response& res) {
            try {
                handler(req, res);
            } catch (const RequestError& e) {
                answer_text(res, e.status(), e.what());
            } catch (const Error& e) {
                answer_text(res, 400, e.what());
            } catch (const std::bad_alloc&) {
                answer_text(res, 507, "Could not allocate memory.\n");
            } catch (const std::exception& e) {
                answer_text(res, 500, std::string("Internal error: ") + e.what() + "\n");
            }
        };
    };
    // Runs ahead of the routes, so the checks hold for them all. Handled ends the request with the
    // answer already set; Unhandled lets routing go on.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req)) {
            answer_text(res, 403, "This server answers only to its own address.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A form on another site cannot set a header of its own without
        // asking first, which this server never grants.
        if (req.method == "POST" && req.get_header_value("X-Gleamix-Studio") != "1") {
            answer_text(res, 403, "Changes are accepted only from the studio page.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Gives a body to refusals made by the library itself, such as 413 for a body over the limit
    // or 404 for a path no route matches.
    http.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        // An answer written by a handler or by the checks above already has its message, which
        // must not be overwritten.
        if (!res.body.empty()) return;
        if (res.status == 413) {
            answer_text(res, 413, format_message("The upload is larger than %zu bytes.\n", options.max_upload));
        } else if (res.status == 404) {
            answer_text(res, 404, "Not found.\n");
        } else {
            answer_text(res, res.status, format_message("Refused (HTTP %d).\n", res.status));
        }
    });
    http.Get("/settings", guarded([](const httplib::Request&, httplib::Response& res) {
                 res.set_content(settings_json(), "application/json");
             }));
    http.Get("/pictures", guarded([this](const httplib::Request&, httplib::Response& res) {
                 std::string list;
                 for (const auto& p : store.all()) {
                     if (!list.empty()) list += ',';
                     list += picture_json(*p);
                 }
                 const auto preferred = store.preferred();
                 // With an empty store, list stays empty and the answer is
                 // {"pictures":[],"preferred":null}.
                 res.set_content("{\"pictures\":[" + list +
                                     "],\"preferred\":" + (preferred ? json_string(preferred->id) : "null") + "}",
                                 "application/json");
             }));
    http.Post("/pictures", guarded([this](const httplib::Request& req, httplib::Response& res) { upload(req, res); }));
    http.Get("/source", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 for (const auto& [name, value] : req.params) {
                     if (name != "picture") throw RequestError(400, "Unknown parameter \"" + name + "\".\n");
                 }
                 const auto picture = picture_for(req.params);
                 // The reference points into the picture, so the shared pointer above has to live
                 // until set_content has copied the bytes.
                 const std::vector<std::uint8_t>& png = picture->png(options.threads);
                 res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
             }));
    http.Get("/render", guarded([this](const httplib::Request& req, httplib::Response& res) { render(req, res); }));
    http.Post("/save", guarded([this](const httplib::Request& req, httplib::Response& res) { save(req, res); }));
    // Matches the root or one lowercase name with a known ending, without further slashes. A match
    // is not yet a hit: /secret.html gets this far and is answered 404 by serve_page().
    http.Get(R"(/|/[a-z]+\.(html|js|css))",
             guarded([this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); }));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->http.set_payload_max_length(impl_->options.max_upload);
    // The page runs only its own script and pictures, and no other site may
    // frame it (and lead clicks onto Save).
    impl_->http.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; img-src 'self' blob:; connect-src 'self' blob:; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    });
    // Not the library's SO_REUSEPORT: a second studio on a port in use must
    // fail, not share the port with the first.
    impl_->http.set_socket_options([impl = impl_.get()](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The library does not hand out its socket, so it is noted here for the listen() call in
        // bind(). If several addresses are tried, the last one stays.
        impl->listening = sock;
    });
    impl_->routes();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Server::~Server() = default;

// The references from these two stay valid as long as the Server does.
PictureStore& Server::pictures() { return impl_->store; }
Renderer& Server::renderer() { return impl_->renderer; }

int Server::bind() {
    const ServerOptions& o = impl_->options;
    // For port 0 the system chooses, and the result is stored within the condition; a failure
    // gives a value that is not positive. A fixed port is recorded below, after binding has
    // worked.
    const bool bound = o.port == 0 ? (impl_->port = impl_->http.bind_to_any_port(o.host)) > 0
                                   : impl_->http.bind_to_port(o.host, o.port);
    if (!bound) {
        throw Error(format_message("Could not listen on %s port %d.\n", o.host.c_str(), o.port));
    }
    if (o.port != 0) impl_->port = o.port;
    // The library listens with a backlog of 5: a page opening its
    // connections beside a script's would find some dropped and its first
    // requests unanswered.
    ::listen(impl_->listening, SOMAXCONN);
    return impl_->port;
}

// The library's stop() does nothing before its loop has started, so a stop
// that comes early is remembered, or waits for the loop to start.
void Server::run() {
    // in_run is set before stop_asked is read, and stop() writes and reads them the other way
    // round. So at least one side sees the other: either the loop is never entered, or stop()
    // waits for it.
    impl_->in_run = true;
    if (!impl_->stop_asked) impl_->http.listen_after_bind();
    impl_->in_run = false;
}

void Server::stop() {
    // Not reset anywhere, so a later run() returns at once. The wait below also ends when run()
    // has returned, because in_run is then false.
    impl_->stop_asked = true;
    while (impl_->in_run && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http.stop();
}

std::string Server::address() const {
    const std::string& host = impl_->options.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace gleamix::studio
