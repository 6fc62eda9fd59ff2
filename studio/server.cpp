#include "server.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>

#include "base/memory_limits.h"
#include "image/atomic_output.h"
#include "image/image.h"
#include "json.h"
#include "image/file_formats.h"
#include "page_files.h"
#include "query.h"
#include "run/run_depth.h"
#include "token.h"
#include "upload_buffer.h"

namespace gleamix::studio {

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

namespace {

// JSON has no infinities or NaN, so a setting without a bound shows null: an infinite min comes
// out as "min":null.
std::string json_number(double v) { return std::isfinite(v) ? shortest_decimal(v) : "null"; }

std::string words_json(const SettingInfo& s) {
    std::string out = "[";
    for (const SettingWord& w : s.words) {
        out += std::string(out.size() > 1 ? "," : "") + "{\"word\":" + json_string(w.word) +
               ",\"value\":" + json_number(w.value) + "}";
    }
    return out + "]";
}

std::string settings_json() {
    std::string out = "[";
    for (const SettingInfo* s : all_settings) {
        if (out.size() > 1) out += ",";
        out += "{\"name\":" + json_string(s->name) + ",\"letter\":" + json_string(std::string(1, s->letter)) +
               ",\"usage\":" + json_string(s->usage_name) + ",\"meaning\":" + json_string(s->meaning) +
               ",\"whole\":" + (s->whole ? "true" : "false") + ",\"default\":" + json_number(s->default_value) +
               ",\"min\":" + json_number(s->min) + ",\"max\":" + json_number(s->max) +
               ",\"flag\":" + (s->flag ? "true" : "false") + ",\"words\":" + words_json(*s) + "}";
    }
    return out + "]";
}

// Width and height are those of the decoded source. Both the upload answer and the /pictures list
// use this form, so a change here reaches both.
std::string picture_json(const Picture& p) {
    return "{\"id\":" + json_string(p.id) + ",\"name\":" + json_string(p.name) +
           ",\"width\":" + std::to_string(p.source.width) + ",\"height\":" + std::to_string(p.source.height) + "}";
}

// A refusal: the message, without its last line end, as {"error": ...}.
void answer_error(httplib::Response& res, int status, std::string message) {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    res.status = status;
    res.set_content("{\"error\":" + json_string(message) + "}\n", "application/json");
}

// Streams bytes that `owner` keeps alive, rather than copying them into the
// answer: a render's PNG may be tens of megabytes.
template <class Owner>
void answer_bytes(httplib::Response& res, std::shared_ptr<Owner> owner, const std::vector<std::uint8_t>& bytes,
                  const char* type) {
    const char* data = reinterpret_cast<const char*>(bytes.data());
    res.set_content_provider(bytes.size(), type, [owner, data](std::size_t offset, std::size_t length,
                                                               httplib::DataSink& sink) {
        return sink.write(data + offset, std::min<std::size_t>(length, 256 * 1024));
    });
}

// What a request brings to its handlers besides itself.
struct RequestContext {
    Connection* connection = nullptr;
    bool token_ok = false;
    bool has_body = false;   // it declared one
    bool body_read = false;  // all of it was read
    std::uint64_t body_limit = 0;
};
thread_local RequestContext* current = nullptr;

// The library's request reading and answering, over the studio's own
// connections (see Connections) instead of its own accepting loop.
class Http : public httplib::Server {
public:
    using httplib::Server::process_request;
    int listening() const { return svr_sock_; }
    // Answers being written stop at their next piece once this is done.
    void forget_listening() { svr_sock_ = INVALID_SOCKET; }
};

class ConnectionStream : public httplib::Stream {
public:
    explicit ConnectionStream(Connection& c) : c_(c) {}
    bool is_readable() const override { return true; }  // reads wait within the limits themselves
    bool is_writable() const override { return c_.writable(); }
    ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
    ssize_t write(const char* ptr, size_t size) override {
        return c_.write(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return c_.fd(); }

private:
    template <class Get>
    void address(Get get, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        if (get(c_.fd(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return;
        char text[64] = "";
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }
    Connection& c_;
};

std::string absolute_directory(const std::string& dir) {
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!real) return dir.empty() ? "." : dir;
    std::string path = real;
    std::free(real);
    return path;
}

std::uint64_t default_memory() {
    const std::uint64_t room = bytes_available(read_memory_figures());
    return room == unlimited_bytes ? std::uint64_t{4} << 30 : room / 4;
}

// Every failure becomes an answer; none ends the server.
void answer_failures(httplib::Response& res, const std::function<void()>& handle) {
    try {
        handle();
        return;
    } catch (const RequestError& e) {
        answer_error(res, e.status(), e.what());
    } catch (const Error& e) {
        answer_error(res, 400, e.what());
    } catch (const std::bad_alloc&) {
        answer_error(res, 507, "Could not allocate memory.\n");
    } catch (const std::exception& e) {
        answer_error(res, 500, std::string("Internal error: ") + e.what() + "\n");
    }
    // A body the handler did not take stays unread.
    if (current->has_body && !current->body_read) current->connection->close_after();
}

}  // namespace

struct Server::Impl {
    ServerOptions options;
    std::string token;
    OutputDirectory save_dir;
    MemoryBudget budget;
    PictureStore store;
    Renderer renderer;
    Http http;
    int port = 0;
    int listening = -1;  // the socket bound last
    std::mutex decoding;  // one upload is decoded at a time
    std::mutex running_lock;
    Connections* running = nullptr;
    bool stop_asked = false;

    explicit Impl(ServerOptions o)
        : options(std::move(o)),
          token(options.token.empty() ? make_token() : options.token),
          save_dir(absolute_directory(options.save_dir)),
          budget(options.memory ? options.memory : default_memory()),
          store(options.kept_uploads),
          renderer(options.threads, &budget) {
        // Requests waiting for their render hold a worker each: a crowd of
        // them must not leave none for the page's other requests.
        if (options.connections.workers == 0) options.connections.workers = std::max(32u, 2 * options.threads);
        // Room for a new picture or render: kept renders go first, then the
        // pictures used least recently.
        budget.set_reclaimer([this] { return renderer.drop_one_kept() || store.drop_least_used(); });
    }

    std::shared_ptr<const Picture> picture_for(const Params& params) const;
    std::shared_ptr<const Picture> mask_for(const Params& params) const;
    bool serve(Connection& c, bool last);
    void set_up(httplib::Request& req, RequestContext& context) const;
    std::optional<std::pair<int, std::string>> refusal(const httplib::Request& req) const;
    bool host_allowed(const httplib::Request& req) const;
    bool from_another_site(const httplib::Request& req) const;
    std::string busy_message(const char* what) const;
    [[noreturn]] void throw_unfinished(Connection& c) const;
    void routes();
    void serve_page(const httplib::Request& req, httplib::Response& res) const;
    void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void receive_upload(const httplib::Request& req, const httplib::ContentReader& reader, UploadBuffer& body,
                        MemoryBudget::Hold& hold, std::string& name);
    std::shared_ptr<const Rendering> rendering_for(const httplib::Request& req, const Settings& settings,
                                                   const std::shared_ptr<const Picture>& picture,
                                                   std::optional<FileFormat> format = std::nullopt);
    void render(const httplib::Request& req, httplib::Response& res);
    void answer_view(httplib::Response& res, const PlanarImage& picture, const ViewRegion& region);
    void view(const httplib::Request& req, httplib::Response& res);
    void source_view(const httplib::Request& req, httplib::Response& res);
    void save(const httplib::Request& req, httplib::Response& res);
    NameBeneath save_target(const std::string& name, const std::string& overwrite) const;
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

// The mask a request names: a picture of the store, or none.
std::shared_ptr<const Picture> Server::Impl::mask_for(const Params& params) const {
    const std::string id = read_text(params, "mask");
    if (id.empty()) return nullptr;
    if (auto p = store.find(id)) return p;
    throw RequestError(404, "No mask picture " + json_string(id) + " here; newer uploads may have replaced it.\n");
}

bool Server::Impl::serve(Connection& c, bool last) {
    ConnectionStream stream(c);
    RequestContext context;
    context.connection = &c;
    current = &context;
    bool closed = false;
    const bool ok =
        http.process_request(stream, last, closed, [&](httplib::Request& req) { set_up(req, context); });
    current = nullptr;
    // A body left unread would be taken for the next request.
    return ok && !closed && (!context.has_body || context.body_read);
}

// Runs once the header is read, before anything answers the request.
void Server::Impl::set_up(httplib::Request& req, RequestContext& context) const {
    // The token comes as a header (the page, scripts) or in the address (the
    // page itself, pictures in it); either way it is no parameter of the
    // request's own.
    // Every token given must be the right one, and one must be given.
    const auto [first, last] = req.params.equal_range("token");
    bool given = false, right = true;
    for (auto it = first; it != last; ++it) {
        given = true;
        right = same_token(it->second, token) && right;
    }
    for (std::size_t i = 0; i < req.get_header_value_count("X-Gleamix-Token"); ++i) {
        given = true;
        right = same_token(req.get_header_value("X-Gleamix-Token", i), token) && right;
    }
    context.token_ok = given && right;
    req.params.erase("token");
    const bool chunked = req.has_header("Transfer-Encoding");
    const bool sized = req.has_header("Content-Length");
    context.has_body = chunked || (sized && req.get_header_value("Content-Length") != "0");
    // Without either, a request has no body; the library would read one to
    // the end of the connection.
    if (!chunked && !sized) req.set_header("Content-Length", "0");
    const bool uploading = req.method == "POST" && req.path == "/pictures";
    // A chunked upload's framing, or a form's, adds to its bytes on the wire.
    context.body_limit = uploading ? options.max_upload + options.max_upload / 8 + 65536 : 65536;
    context.connection->start_body(context.body_limit);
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

// A page of another site, or of another port on this machine, may send
// requests here; the browser says where they come from.  Following a link
// to the page itself is let in: what it shows it gets with the token.
bool Server::Impl::from_another_site(const httplib::Request& req) const {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    const bool opening_page = req.method == "GET" && (req.path == "/" || req.path == "/index.html") &&
                              req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
                              req.get_header_value("Sec-Fetch-Dest") == "document";
    if ((site == "cross-site" || site == "same-site") && !opening_page) return true;
    return req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host");
}

std::optional<std::pair<int, std::string>> Server::Impl::refusal(const httplib::Request& req) const {
    // A page elsewhere may make the browser send requests here, and a name
    // that resolves to loopback may make it read the answers (DNS
    // rebinding); on loopback only requests for this server's own names are
    // answered.
    if (!host_allowed(req)) return std::pair{403, std::string("This server answers only to its own address.\n")};
    if (!current->token_ok) {
        return std::pair{403, std::string("This studio answers only requests that carry its token: open the "
                                          "address it printed, ?token= included.\n")};
    }
    if (from_another_site(req)) return std::pair{403, std::string("The studio answers no other site's pages.\n")};
    const std::string encoding = req.get_header_value("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
        return std::pair{415, "The body is taken as it is sent: Content-Encoding " + encoding + " is refused.\n"};
    }
    if (req.has_header("Content-Length")) {
        const std::string text = req.get_header_value("Content-Length");
        char* end = nullptr;
        const unsigned long long length = std::strtoull(text.c_str(), &end, 10);
        const bool uploading = req.method == "POST" && req.path == "/pictures";
        if (uploading && length > options.max_upload) {
            return std::pair{413, format_message("The upload is larger than %zu bytes.\n", options.max_upload)};
        }
        if (!uploading && length > current->body_limit) {
            return std::pair{413, format_message("Only uploads carry a body longer than %llu bytes.\n",
                                                 static_cast<unsigned long long>(current->body_limit))};
        }
    }
    return std::nullopt;
}

std::string Server::Impl::busy_message(const char* what) const {
    return format_message("%s needs more of the %llu MiB the studio keeps for pictures and renders (--memory) than "
                          "other pictures and renders leave; ask again shortly.\n",
                          what, static_cast<unsigned long long>(budget.total() >> 20));
}

// Why a render or a Save under way did not finish, when no newer render of
// its session replaced it.
void Server::Impl::throw_unfinished(Connection& c) const {
    switch (c.ended()) {
        case Ended::deadline:
            throw RequestError(503, format_message("This render took longer than the %g s the studio gives one "
                                                   "(--time-limit); ask for fewer spikes, shorter ones or a "
                                                   "smaller picture.\n",
                                                   static_cast<double>(options.render_time.count()) / 1000));
        case Ended::stopping: throw RequestError(503, "The studio is stopping.\n");
        case Ended::client_left:
            c.close_after();
            throw RequestError(503, "The client went away before the render was done.\n");
        case Ended::no: break;
    }
    throw RequestError(409, "Replaced by a newer render of the same session.\n");
}

void Server::Impl::serve_page(const httplib::Request& req, httplib::Response& res) const {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const PageFile& f : page_files()) {
        if (path != f.path) continue;
        std::string text(reinterpret_cast<const char*>(f.data), f.size);
        // The page asks for its script and style with the token, which it
        // may hold only once it has been let in; its words on formats come
        // from their table.
        const std::pair<std::string_view, std::string> words[] = {
            {"__TOKEN__", token},
            {"__READ_EXTENSIONS__", read_extensions()},
            {"__READ_FORMATS__", read_titles(" or ")},
            {"__WRITTEN_EXTENSIONS__", written_extensions()},
            {"__DEFAULT_FORMAT__", format_info(FileFormat::tga).title},
        };
        for (const auto& [word, value] : words) {
            for (std::size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
        }
        res.set_content(text, f.type);
        res.set_header("Cache-Control", "no-store");
        return;
    }
    answer_error(res, 404, "Not found.\n");
}

}  // namespace gleamix::studio

namespace gleamix::studio {

// Takes the body, counted as it arrives whatever its framing, into `body`:
// the raw bytes, or the first file of a form (multipart/form-data).
void Server::Impl::receive_upload(const httplib::Request& req, const httplib::ContentReader& reader,
                                  UploadBuffer& body, MemoryBudget::Hold& hold, std::string& name) {
    constexpr std::uint64_t step = 1 << 20;
    bool too_large = false, no_room = false;
    const auto take = [&](const char* data, std::size_t n) {
        if (body.size() + n > options.max_upload) return !(too_large = true);
        if (!hold.grow_to((body.size() + n + step - 1) / step * step)) return !(no_room = true);
        return body.append(data, n);
    };
    bool ok = false, found = false, in_file = false;
    if (req.is_multipart_form_data()) {
        ok = reader(
            [&](const httplib::MultipartFormData& part) {
                in_file = !found && (!part.filename.empty() || part.name == "file");
                if (in_file && name.empty()) name = part.filename;
                found = found || in_file;
                return true;
            },
            [&](const char* data, std::size_t n) { return !in_file || take(data, n); });
    } else {
        ok = reader(take);
    }
    Connection& c = *current->connection;
    current->body_read = ok;
    if (too_large || c.over_limit()) {
        throw RequestError(413, format_message("The upload is larger than %zu bytes.\n", options.max_upload));
    }
    if (no_room) throw RequestError(503, busy_message("The upload"));
    if (c.timed_out()) throw RequestError(408, "The upload stopped arriving before its end.\n");
    if (!ok) throw RequestError(400, "The upload could not be read: its connection ended, or its form is malformed.\n");
    if (req.is_multipart_form_data() && !found) {
        throw RequestError(400, "The form holds no file: send the picture as a part with a file name "
                                "(curl -F file=@photo.jpg).\n");
    }
}

void Server::Impl::upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    for (const auto& [name, value] : req.params) {
        if (name != "name") throw RequestError(400, "Unknown parameter \"" + name + "\"; the parameter is name.\n");
    }
    std::string name = read_text(req.params, "name");
    UploadBuffer body(options.max_upload);
    MemoryBudget::Hold body_hold = budget.hold();
    receive_upload(req, reader, body, body_hold, name);
    name = upload_name(name);
    if (body.size() == 0) throw RequestError(400, "The upload is empty.\n");
    // Read as the command line reads its input: refused at once when renders
    // of it cannot fit.  One at a time, so that what decoding takes before
    // the picture's size is known is taken once at most.
    std::unique_lock one_at_a_time(decoding);
    PlanarImage source = decode_image(body.bytes(), name, ReadFor::run, Depth::f32);
    one_at_a_time.unlock();
    MemoryBudget::Hold hold = budget.hold();
    const bool room = hold.grow_to(Picture::bytes_for(source));
    body.release();
    body_hold.shrink_to(0);
    if (!room) throw RequestError(503, busy_message("The picture"));
    const auto picture = store.add(std::move(source), name, false, options.threads, std::move(hold));
    res.status = 201;
    res.set_content(picture_json(*picture), "application/json");
}

// The render a request asks for, waited for while its connection watches
// it; answers why when there is none.
std::shared_ptr<const Rendering> Server::Impl::rendering_for(const httplib::Request& req, const Settings& settings,
                                                             const std::shared_ptr<const Picture>& picture,
                                                             std::optional<FileFormat> format) {
    Connection& c = *current->connection;
    auto progress = std::make_shared<Progress>();
    c.watch(progress, Clock::now() + options.render_time);
    const auto done = renderer.render(picture, settings, read_text(req.params, "session"), read_order(req.params),
                                      progress, format, mask_for(req.params), read_layer(req.params));
    c.unwatch();
    if (!done) throw_unfinished(c);
    return done;
}

namespace {

void set_render_headers(httplib::Response& res, const Rendering& done) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Gleamix-Picture", done.picture_id);
    res.set_header("X-Gleamix-Level", format_message("%1.3f", done.level.level));
    res.set_header("X-Gleamix-Flares", std::to_string(done.flares));
    res.set_header("X-Gleamix-Arguments", positional_arguments(done.settings) + (done.layer ? " --layer-only" : ""));
}

}  // namespace

void Server::Impl::render(const httplib::Request& req, httplib::Response& res) {
    const Settings settings = read_settings(req.params, {"picture", "session", "order", "mask", "layer"});
    const auto picture = picture_for(req.params);
    const auto done = rendering_for(req, settings, picture);
    Connection& c = *current->connection;
    auto progress = std::make_shared<Progress>();
    c.watch(progress, Clock::now() + options.render_time);
    const std::vector<std::uint8_t>* png = renderer.png(*done, *progress);
    c.unwatch();
    if (!png) throw_unfinished(c);
    answer_bytes(res, done, *png, "image/png");
    set_render_headers(res, *done);
}

// A view's pixels, held in the budget until they are sent.
struct ViewAnswer {
    std::vector<std::uint8_t> rgba;
    MemoryBudget::Hold hold;
};

void Server::Impl::answer_view(httplib::Response& res, const PlanarImage& picture, const ViewRegion& region) {
    auto answer = std::make_shared<ViewAnswer>();
    answer->hold = budget.hold();
    if (!answer->hold.grow_to(std::uint64_t{region.view_width} * region.view_height * 4)) {
        throw RequestError(503, busy_message("The view"));
    }
    answer->rgba = make_view(picture, region, options.threads);
    answer_bytes(res, answer, answer->rgba, "application/octet-stream");
    res.set_header("X-Gleamix-View", format_message("%u %u %u %u %u %u", region.left, region.top, region.width,
                                                    region.height, region.view_width, region.view_height));
}

void Server::Impl::view(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> allowed{"picture", "session", "order", "mask", "layer"};
    allowed.insert(allowed.end(), view_parameters.begin(), view_parameters.end());
    const Settings settings = read_settings(req.params, allowed);
    const auto picture = picture_for(req.params);
    const ViewRegion region = read_view(req.params, picture->source.width, picture->source.height);
    const auto done = rendering_for(req, settings, picture);
    answer_view(res, done->output(), region);
    set_render_headers(res, *done);
}

void Server::Impl::source_view(const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, value] : req.params) {
        if (name != "picture" && std::find(view_parameters.begin(), view_parameters.end(), name) ==
                                     view_parameters.end()) {
            throw RequestError(400, "Unknown parameter \"" + name + "\"; the parameters are picture, left, top, "
                                    "width, height, view_width, view_height.\n");
        }
    }
    const auto picture = picture_for(req.params);
    answer_view(res, picture->source, read_view(req.params, picture->source.width, picture->source.height));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Gleamix-Picture", picture->id);
}

// Where Save may write `name`: inside the save directory, links followed
// while they stay there, never to anything but a regular file or a new name.
NameBeneath Server::Impl::save_target(const std::string& name, const std::string& overwrite) const {
    if (name.empty()) throw RequestError(400, "Give the output file a name.\n");
    if (name.find('\0') != std::string::npos) throw RequestError(400, "A file name cannot hold a NUL byte.\n");
    if (name == "-") throw RequestError(400, "- is standard output; give a file name.\n");
    const std::string outside = format_message("%s leads outside %s.\n", name.c_str(), save_dir.path().c_str());
    bool climbs = name.front() == '/';
    for (std::size_t at = 0; at <= name.size() && !climbs;) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        climbs = name.compare(at, end - at, "..") == 0;
        at = end + 1;
    }
    if (climbs) throw RequestError(403, outside);
    if (name.back() == '/') throw RequestError(400, name + " is a directory; give a file name.\n");
    std::optional<NameBeneath> where;
    try {
        where.emplace(resolve_beneath(save_dir, name));
    } catch (const Error& e) {
        if (e.what() == outside) throw RequestError(403, outside);
        throw;
    }
    if (where->is_directory()) throw RequestError(400, name + " is a directory; give a file name.\n");
    if (where->exists && !S_ISREG(where->st.st_mode)) {
        throw RequestError(400, name + " exists and is not a regular file.\n");
    }
    if (where->exists && overwrite != "1") throw RequestError(409, name + " exists; ask again to replace it.\n");
    return std::move(*where);
}

void Server::Impl::save(const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback(options.host)) {
        throw RequestError(403, "Save is only offered when the studio listens on loopback.\n");
    }
    const Settings settings = read_settings(req.params, {"picture", "name", "overwrite", "mask", "layer"});
    const auto picture = picture_for(req.params);
    const std::string name = read_text(req.params, "name");
    NameBeneath where = save_target(name, read_text(req.params, "overwrite"));
    const FileFormat format = format_of_name(name);  // a format that is not written costs no render
    try {
        check_run_depth(settings.depth, format);
    } catch (const Error& e) {
        throw RequestError(400, e.what());
    }
    const auto drawn = rendering_for(req, settings, picture, format);
    AtomicOutput out(std::move(where), name);
    write_image(drawn->output(), out, format, {}, options.threads);
    res.set_content("{\"saved\":" + json_string(name) + "}\n", "application/json");
}

}  // namespace gleamix::studio

namespace gleamix::studio {

void Server::Impl::routes() {
    auto guarded = [](auto handler) {
        return [handler](const httplib::Request& req, httplib::Response& res) {
            answer_failures(res, [&] { handler(req, res); });
        };
    };
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const auto refused = refusal(req);
        if (!refused) return httplib::Server::HandlerResponse::Unhandled;
        answer_error(res, refused->first, refused->second);
        return httplib::Server::HandlerResponse::Handled;
    });
    // A client that asks before sending its body (curl does for large ones)
    // learns of a refusal without sending it.
    http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        const auto refused = refusal(req);
        if (!refused) return 100;
        answer_error(res, refused->first, refused->second);
        return refused->first;
    });
    http.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        Connection* c = current ? current->connection : nullptr;
        // What follows a request the library could not read is no request.
        if (c) c->close_after();
        res.set_header("Connection", "close");
        if (c && c->over_limit()) {
            answer_error(res, 413, format_message("Only uploads carry a body longer than %llu bytes.\n",
                                                  static_cast<unsigned long long>(current->body_limit)));
        } else if (c && c->timed_out()) {
            answer_error(res, 408, "The request's body stopped arriving before its end.\n");
        } else if (res.status == 404) {
            answer_error(res, 404, "Not found.\n");
        } else if (res.status == 414) {
            answer_error(res, 414, "The request's address is longer than 8192 bytes.\n");
        } else if (res.status == 400) {
            answer_error(res, 400, "The request is not well-formed HTTP.\n");
        } else {
            answer_error(res, res.status, format_message("Refused (HTTP %d).\n", res.status));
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
                 res.set_content("{\"pictures\":[" + list +
                                     "],\"preferred\":" + (preferred ? json_string(preferred->id) : "null") + "}",
                                 "application/json");
             }));
    http.Post("/pictures",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  answer_failures(res, [&] { upload(req, res, reader); });
              });
    http.Get("/source", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 for (const auto& [name, value] : req.params) {
                     if (name != "picture") throw RequestError(400, "Unknown parameter \"" + name + "\".\n");
                 }
                 const auto picture = picture_for(req.params);
                 answer_bytes(res, picture, picture->png(options.threads), "image/png");
             }));
    http.Get("/render", guarded([this](const httplib::Request& req, httplib::Response& res) { render(req, res); }));
    http.Get("/view", guarded([this](const httplib::Request& req, httplib::Response& res) { view(req, res); }));
    http.Get("/source-view",
             guarded([this](const httplib::Request& req, httplib::Response& res) { source_view(req, res); }));
    http.Post("/save", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  current->body_read = true;  // the library has read it, a form's fields into the parameters
                  save(req, res);
              }));
    http.Get(R"(/|/[a-z]+\.(html|js|css))",
             guarded([this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); }));
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Http& http = impl_->http;
    http.set_payload_max_length(impl_->options.max_upload);
    http.set_keep_alive_max_count(100);
    http.set_keep_alive_timeout(std::max<time_t>(1, impl_->options.connections.idle_timeout.count() / 1000));
    // The page runs only its own script and pictures, and no other site may
    // frame it (and lead clicks onto Save), nor show its pictures.
    http.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; img-src 'self' blob:; connect-src 'self' blob:; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    });
    // Not the library's SO_REUSEPORT: a second studio on a port in use must
    // fail, not share the port with the first.
    http.set_socket_options([impl = impl_.get()](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl->listening = sock;
    });
    impl_->routes();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Server::~Server() = default;

PictureStore& Server::pictures() { return impl_->store; }
Renderer& Server::renderer() { return impl_->renderer; }
MemoryBudget& Server::budget() { return impl_->budget; }
const std::string& Server::token() const { return impl_->token; }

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

bool Server::run() {
    auto connections = std::make_unique<Connections>(
        impl_->http.listening(), impl_->options.connections,
        [impl = impl_.get()](Connection& c, bool last) { return impl->serve(c, last); });
    {
        std::lock_guard lock(impl_->running_lock);
        if (impl_->stop_asked) return true;
        impl_->running = connections.get();
    }
    const bool done = connections->run(impl_->options.stop_fd, std::chrono::milliseconds(500));
    {
        std::lock_guard lock(impl_->running_lock);
        impl_->running = nullptr;
    }
    const int listening = impl_->http.listening();
    impl_->http.forget_listening();
    ::close(listening);
    // Workers still drawing cannot be waited for: the process ends around
    // them.
    if (!done) (void)connections.release();
    return done;
}

void Server::stop() {
    std::lock_guard lock(impl_->running_lock);
    impl_->stop_asked = true;
    if (impl_->running) impl_->running->stop();
}

std::string Server::address() const {
    const std::string& host = impl_->options.host;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port) + "/?token=" +
           impl_->token;
}

}  // namespace gleamix::studio
