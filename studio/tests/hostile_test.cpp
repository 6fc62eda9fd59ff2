// The studio among other users and hostile clients: other users without the
// token, bodies that grow past the cap, renders without end, slow clients,
// storms of renders, and too few threads.

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "running_server.h"

namespace gleamix::studio {
namespace {

using namespace studio_support;
using std::chrono::milliseconds;
using std::chrono::seconds;

// AddressSanitizer keeps memory given back in quarantine, and its shadow
// grows with every page taken: the figures of resident memory say nothing
// of the studio's own there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool resident_figures_hold = false;
#else
constexpr bool resident_figures_hold = true;
#endif

// Runs `command` with the shell; its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& w : list) out += w + " ";
    return out;
}

// A directory and picture another user may read: the studio started as
// `nobody` works there.
struct SharedPicture {
    TempDir dir;
    std::string file = dir.file("sky.png");
    explicit SharedPicture(const PlanarImage& image) {
        ::chmod(dir.path.c_str(), 0755);
        write_image(image, file);
        ::chmod(file.c_str(), 0644);
    }
};

// The bundled sample: its flares, of 2^31 - 1 spikes each, take days.
PlanarImage sample() { return read_image(GLEAMIX_SOURCE_DIR "/examples/deep_field.tga"); }

TEST(OtherUsers, CannotDriveSaveWithoutTheTokenNorWriteOutsideWithIt) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    TempDir elsewhere;
    ::chmod(r.dir.path.c_str(), 0755);
    const std::string base = "http://127.0.0.1:" + std::to_string(r.port);
    const auto save_as_nobody = [&](const std::string& query, const std::string& token_header) {
        return output_of(words(as_nobody()) + "curl -s -X POST " + token_header + " '" + base + "/save?" + query + "'");
    };
    // Without the token, as a script of another user would be.
    EXPECT_EQ(save_as_nobody("spikes=0&name=x&overwrite=1", "-H 'X-Gleamix-Studio: 1'"),
              refusal("This studio answers only requests that carry its token: open the address it printed, ?token= "
                      "included.\n"));
    EXPECT_FALSE(file_exists(r.dir.file("x")));
    // With it (a token that leaked), still nowhere but the folder.
    ::symlink((elsewhere.path + "/keys").c_str(), r.dir.file("keys").c_str());
    const std::string folder = std::filesystem::canonical(r.dir.path).string();
    const std::string with_token = "-H 'X-Gleamix-Token: " + test_token + "'";
    for (const std::string& name : {elsewhere.path + "/keys", std::string("/proc/self/fd/1"),
                                   std::string("../keys"), std::string("keys")}) {
        EXPECT_EQ(save_as_nobody("spikes=0&overwrite=1&name=" + name, with_token),
                  refusal(name + " leads outside " + folder + ".\n"))
            << name;
    }
    EXPECT_FALSE(file_exists(elsewhere.path + "/keys"));
    EXPECT_EQ(save_as_nobody("spikes=0&name=inside.tga", with_token), "{\"saved\":\"inside.tga\"}\n");
    EXPECT_TRUE(file_exists(r.dir.file("inside.tga")));
}

// A body sent without a length, chunk after chunk, is read only up to the
// cap; one that would inflate is not inflated at all.
TEST(Bodies, BeyondTheCapTakeNoMoreThanTheCap) {
    SharedPicture picture(sky(30, 20, 75, 1));
    StudioProcess studio({picture.file}, picture.dir.path);
    ASSERT_GT(studio.port, 0) << studio.first_line;
    const std::uint64_t before = peak_resident(studio.pid);
    constexpr std::size_t cap = std::size_t{256} << 20;

    // Zeros that deflate to about 2.3 MB and would inflate to 512 MiB.
    std::string zeros(std::size_t{1} << 20, '\0'), gzip(std::size_t{4} << 20, '\0');
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    z.next_out = reinterpret_cast<Bytef*>(gzip.data());
    z.avail_out = static_cast<uInt>(gzip.size());
    for (int k = 0; k < 512; ++k) {
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        deflate(&z, k == 511 ? Z_FINISH : Z_NO_FLUSH);
    }
    gzip.resize(z.total_out);
    deflateEnd(&z);
    const std::string inflating = raw_exchange(
        studio.port, head("POST /pictures?name=x.png", studio.port,
                          "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n") +
                         gzip);
    EXPECT_EQ(status_line(inflating), "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_NE(inflating.find(refusal("The body is taken as it is sent: Content-Encoding gzip is refused.\n")),
              std::string::npos);

    const int fd = connect_to(studio.port);
    ASSERT_GE(fd, 0);
    send_all(fd, head("POST /pictures?name=x.tga", studio.port, "Transfer-Encoding: chunked\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n";
    for (std::size_t sent = 0; sent < cap + (std::size_t{64} << 20) && send_all(fd, chunk); sent += 1 << 20) {
    }
    ::shutdown(fd, SHUT_WR);
    const std::string chunked = receive_all(fd);
    ::close(fd);
    EXPECT_EQ(status_line(chunked), "HTTP/1.1 413 Payload Too Large");
    const std::uint64_t peak = peak_resident(studio.pid);
    if (resident_figures_hold) {
        EXPECT_LT(peak, before + cap + (std::uint64_t{48} << 20)) << "before " << (before >> 20) << " MiB";
    }
    httplib::Client c("127.0.0.1", studio.port);
    EXPECT_EQ(c.Get("/settings", {{"X-Gleamix-Token", test_token}})->status, 200);
}

// A render of 2^31 - 1 spikes a flare never ends by itself.
const std::string endless = "GET /render?spikes=2147483647";

// Asks `studio` for an endless render and gives it time to start drawing;
// the connection, to be closed by the caller.
int start_endless_render(const StudioProcess& studio) {
    const int fd = connect_to(studio.port);
    send_all(fd, head(endless, studio.port));
    std::this_thread::sleep_for(milliseconds(300));
    return fd;
}

TEST(EndlessRenders, AreCancelledWhenTheirClientLeaves) {
    SharedPicture picture(sample());
    StudioProcess studio({picture.file}, picture.dir.path);
    ASSERT_GT(studio.port, 0) << studio.first_line;
    ::close(start_endless_render(studio));
    // The next render had to wait behind it for ever.
    httplib::Client c("127.0.0.1", studio.port);
    c.set_read_timeout(20, 0);
    const auto next = c.Get("/render?spikes=3", {{"X-Gleamix-Token", test_token}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(bytes_of(next->body), command_line_output(Settings{0.001, 20, 0.5, 3, 15}, picture.file));
}

TEST(EndlessRenders, EndWithTheStudioOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SharedPicture picture(sample());
        StudioProcess studio({picture.file}, picture.dir.path);
        ASSERT_GT(studio.port, 0) << studio.first_line;
        const int fd = start_endless_render(studio);
        ::kill(studio.pid, sig);
        // Within a second, as the README says; ten tell that from a hang.
        EXPECT_EQ(studio.wait_for_end(seconds(10)), 0) << sig;
        ::close(fd);
    }
}

TEST(EndlessRenders, AreRefusedPastTheTimeLimit) {
    SharedPicture picture(sample());
    StudioProcess studio({picture.file, "--time-limit", "0.3"}, picture.dir.path);
    ASSERT_GT(studio.port, 0) << studio.first_line;
    const std::string answer = raw_exchange(studio.port, head(endless, studio.port, "Connection: close\r\n"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.find(refusal("This render took longer than the 0.3 s the studio gives one (--time-limit); ask "
                                  "for fewer spikes, shorter ones or a smaller picture.\n")),
              std::string::npos);
}

// Connections that send their header a byte at a time hold no worker.
TEST(SlowClients, LeaveOthersAnswered) {
    ServerOptions options;
    options.connections.header_timeout = milliseconds(1500);
    Running r(options);
    r.add("sky.png", sky(30, 20, 75, 1));
    std::vector<int> slow;
    for (int k = 0; k < 30; ++k) slow.push_back(connect_to(r.port));
    const std::string request = head("GET /settings", r.port);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (std::size_t at = 0; !done && at < request.size() - 1; ++at) {
            for (int fd : slow) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    auto c = r.client();
    for (int k = 0; k < 8; ++k) {
        const auto started = std::chrono::steady_clock::now();
        const auto res = c.Get("/render?spikes=" + std::to_string(3 + k % 3));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Answered, not starved: the fault left them waiting 25 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(3));
    }
    done = true;
    trickle.join();
    // The slow ones are told why they end.
    for (int fd : slow) {
        EXPECT_EQ(status_line(receive_all(fd)), "HTTP/1.1 408 Request Timeout");
        ::close(fd);
    }
}

TEST(SlowClients, BeyondTheWorkersAreAnswered503AtOnce) {
    ServerOptions two;
    two.connections.workers = 2;
    Running r(two);
    r.add("sky.png", sky(30, 20, 75, 1));
    std::atomic<bool> hold{true};
    r.server.renderer().set_before_drawing([&](const Progress&, const Settings&) {
        while (hold) std::this_thread::sleep_for(milliseconds(1));
    });
    // One render holds its turn, the other waits for it: both workers busy.
    auto first = std::async(std::launch::async, [&] { return r.client().Get("/render?spikes=3"); });
    auto second = std::async(std::launch::async, [&] { return r.client().Get("/render?spikes=4"); });
    std::this_thread::sleep_for(milliseconds(200));
    const std::string answer = raw_exchange(r.port, head("GET /settings", r.port));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.find(refusal("All 2 of the studio's workers are busy with other requests; ask again shortly.")),
              std::string::npos);
    hold = false;
    EXPECT_EQ(first.get()->status, 200);
    EXPECT_EQ(second.get()->status, 200);
}

// Renders all at once, each of other settings, of a picture whose renders
// each take a good part of the budget: what they would hold together is
// several times the budget.  Each is answered, drawn or refused for want of
// memory, and the studio stays within its budget, then and afterwards.
TEST(RenderStorms, StayWithinTheMemoryBudget) {
    Random rnd{7};
    constexpr std::uint32_t width = 2000, height = 1000;
    SharedPicture picture(noise_image(width, height, rnd));
    constexpr std::uint64_t budget = std::uint64_t{64} << 20;
    // Fewer than the studio's workers, so that none is refused for want of one.
    constexpr int storm = 24;
    static_assert(storm * std::uint64_t{width} * height * 3 > 2 * budget);
    StudioProcess studio({picture.file, "--memory", "64M"}, picture.dir.path);
    ASSERT_GT(studio.port, 0) << studio.first_line;
    const std::uint64_t before = peak_resident(studio.pid);
    std::atomic<int> rendered{0}, refused{0};
    std::vector<std::string> wrong(storm);
    std::vector<std::thread> clients;
    for (int k = 0; k < storm; ++k) {
        clients.emplace_back([&, k] {
            httplib::Client c("127.0.0.1", studio.port);
            c.set_read_timeout(60, 0);
            const auto res = c.Get("/render?angle=" + std::to_string(k), {{"X-Gleamix-Token", test_token}});
            if (res && res->status == 200 && (k % 8 || bytes_of(res->body) == command_line_output(
                                                            Settings{0.001, 20, 0.5, 6, double(k)}, picture.file))) {
                ++rendered;
            } else if (res && res->status == 503 && res->body.find("ask again shortly") != std::string::npos) {
                ++refused;
            } else {
                wrong[k] = res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : "no answer";
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int k = 0; k < storm; ++k) EXPECT_EQ(wrong[k], "") << k;
    EXPECT_GT(rendered, 0);
    const std::uint64_t peak = peak_resident(studio.pid);
    // What the storm leaves held: its kept renders, not the freed ones too.
    const std::uint64_t after = resident(studio.pid);
    if (resident_figures_hold) {
        EXPECT_LT(peak, before + budget + (std::uint64_t{32} << 20))
            << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
        EXPECT_LT(after, before + budget + (std::uint64_t{16} << 20))
            << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
    }
}

// A crowd of requests of other settings each, as many as a page and a few
// scripts send together: every one answered, none refused for want of a
// worker (the fault: eight workers, the rest answered 503 at once).
TEST(Crowds, OfRequestsAtOnceAreAllAnswered) {
    SharedPicture picture(sky(64, 48, 122, 11));
    StudioProcess studio({picture.file}, picture.dir.path);
    ASSERT_GT(studio.port, 0) << studio.first_line;
    constexpr int crowd = 24;
    std::vector<std::future<std::pair<int, std::string>>> answers;
    for (int k = 0; k < crowd; ++k) {
        answers.push_back(std::async(std::launch::async, [&, k] {
            httplib::Client c("127.0.0.1", studio.port);
            c.set_read_timeout(60, 0);
            const auto res = c.Get("/render?spikes=5&angle=" + std::to_string(k), {{"X-Gleamix-Token", test_token}});
            return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
        }));
    }
    for (int k = 0; k < crowd; ++k) {
        const auto [status, body] = answers[k].get();
        EXPECT_EQ(status, 200) << k << ": " << body;
        if (k % 8 == 0) {
            EXPECT_EQ(bytes_of(body), command_line_output(Settings{0.001, 20, 0.5, 5, double(k)}, picture.file)) << k;
        }
    }
}

// RLIMIT_NPROC binds users other than root: the studio runs as nobody.
TEST(FewThreads, LeaveASmallerPoolThatRendersTheSameBytes) {
    SharedPicture picture(sky(64, 48, 122, 11));
    const auto expected = command_line_output(Settings{0.001, 20, 0.5, 5, 15}, picture.file);
    for (int n : {1, 2, 3, 8, 16}) {
        std::vector<std::string> prefix = as_nobody();
        // LeakSanitizer needs a thread of its own at the end.
        if (!resident_figures_hold) prefix.insert(prefix.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
        prefix.insert(prefix.end(), {"prlimit", "--nproc=" + std::to_string(n)});
        StudioProcess studio({"sky.png"}, picture.dir.path, prefix);
        ASSERT_GT(studio.port, 0) << n << ": " << studio.first_line;
        httplib::Client c("127.0.0.1", studio.port);
        c.set_read_timeout(30, 0);
        const auto res = c.Get("/render?spikes=5", {{"X-Gleamix-Token", test_token}});
        ASSERT_TRUE(res) << n;
        EXPECT_EQ(res->status, 200) << n;
        EXPECT_EQ(bytes_of(res->body), expected) << n;
        ::kill(studio.pid, SIGTERM);
        EXPECT_EQ(studio.wait_for_end(seconds(10)), 0) << n;
    }
}

}  // namespace
}  // namespace gleamix::studio
