// The studio's server over real HTTP on loopback: what it serves, what it
// refuses, and that its renders and saves are the command line's files.

#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/memory_limits.h"
#include "image/file_formats.h"
#include "gleamix/gleamix.h"
#include "image/image.h"
#include "../../tests/deep_pictures.h"
#include "running_server.h"
#include "token.h"

namespace gleamix::studio {
namespace {

using namespace studio_support;

// Runs the studio server inside the test process and talks to it as a page, a script or a bare
// socket would. Most tests start a Running, store a picture with add() or by POST /pictures,
// request a render, view or save, and compare the answer with what the command line makes of the
// same file and settings. Refusals are compared word for word through refusal(). Tests that count
// or hold drawings hook the renderer before their first request. Clients from client() already
// send the token, so from_page adds no header; the Token tests use a client without it.
const httplib::Headers from_page{};


// Asks for the page, script and style with a piece of text that marks each, then checks that the
// formats on the page and the entries of /settings agree with the tables in the code, so that a
// change to a table needs no change here.
TEST(Server, ServesItsOwnPageAndTheSettings) {
    Running r;
    auto c = r.client();
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    for (const Case& k : {Case{"/", "text/html; charset=utf-8", "<title>gleamix studio</title>"},
                          Case{"/index.html", "text/html; charset=utf-8", "/studio.js"},
                          Case{"/studio.js", "text/javascript; charset=utf-8", "/render?"},
                          Case{"/studio.css", "text/css; charset=utf-8", "#view canvas"}}) {
        const auto res = c.Get(k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, 200) << k.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.path;
        EXPECT_NE(res->body.find(k.contains), std::string::npos) << k.path;
        // Read together with the token rules, these headers matter on each file: frame-ancestors
        // 'none' keeps the page out of other sites' frames, and nosniff holds the browser to the
        // type given.
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        // Every word the server fills in (the token, the formats) is filled in.
        EXPECT_EQ(res->body.find("__"), std::string::npos) << k.path;
    }
    // The page's words on formats are the formats' table's.
    const std::string page = c.Get("/")->body;
    EXPECT_NE(page.find("Drop a picture here (" + read_titles(" or ") + ")"), std::string::npos);
    EXPECT_NE(page.find(written_extensions() + ", else TGA."), std::string::npos);
    EXPECT_NE(page.find("accept=\"" + read_extensions() + ",image/*\""), std::string::npos);
    const auto settings = c.Get("/settings");
    ASSERT_TRUE(settings);
    // Walks the settings table itself, so a setting added there but not sent to the page fails
    // here.
    for (const SettingInfo* s : all_settings) {
        EXPECT_NE(settings->body.find("{\"name\":\"" + std::string(s->name) + "\""), std::string::npos);
        EXPECT_NE(settings->body.find("\"default\":" + shortest_decimal(s->default_value)), std::string::npos);
    }
    EXPECT_NE(settings->body.find("\"min\":0,\"max\":1,\"flag\":false"), std::string::npos);
    // A setting without limits sends null, as JSON has no way to write infinity.
    EXPECT_NE(settings->body.find("\"min\":null,\"max\":null"), std::string::npos);
}

// Plants files holding SECRET in the working directory, where a relative file lookup would begin,
// and asks for them by plain, climbing, percent-encoded, doubly encoded and malformed paths. The
// answers must hold neither their text nor that of /etc/passwd.
TEST(Server, NoRequestPathReachesTheFileSystem) {
    Running r;
    write_file(r.dir.file("secret.html"), bytes_of("SECRET"));
    std::filesystem::create_directory(r.dir.file("source"));
    write_file(r.dir.file("source/secret.js"), bytes_of("SECRET"));
    const char* paths[] = {
        "/secret.html", "/../secret.html", "/%2e%2e/secret.html", "/%2E%2E%2Fsecret.html", "/..%2fsecret.html",
        "/studio.js/../secret.html", "//secret.html", "/./secret.html", "/source/secret.js",
        "/source/../secret.html", "/../../../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/%252e%252e/secret.html", "/..\\secret.html", "/index.html%00.js", "/secret.html%00",
        "/render/../../secret.html", "/settings/../secret.html", "/pictures/../secret.html",
        "secret.html", "*", "http://127.0.0.1/../secret.html",
    };
    for (const char* path : paths) {
        // Written to the socket by hand so that the path arrives exactly as listed, with no client
        // library to encode or tidy it first.
        const std::string answer =
            raw_exchange(r.port, head(std::string("GET ") + path, r.port, "Connection: close\r\n"));
        const std::string status = status_line(answer);
        // Either status will do: some of these are well-formed paths that name nothing, others are
        // not proper request targets at all. What counts is that nothing was served.
        EXPECT_TRUE(status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 400 Bad Request") << path << ": " << status;
        EXPECT_EQ(answer.find("SECRET"), std::string::npos) << path;
        // The text that a line for root in /etc/passwd begins with, so a leak shows even under an
        // unexpected status.
        EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
    }
    // Still serving.
    EXPECT_EQ(r.client().Get("/settings")->status, 200);
}

TEST(Server, AnswersOnlyItsOwnAddress) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    auto c = r.client();
    // The right address without a port, the right name with another port and an empty value are
    // refused just as a foreign name is.
    for (const char* host : {"evil.example:80", "evil.example", "127.0.0.1", "localhost:1", ""}) {
        const auto res = c.Get("/render", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << host;
    }
    const std::string port = std::to_string(r.port);
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
        EXPECT_EQ(c.Get("/render", {{"Host", host}})->status, 200) << host;
    }
}

// Sends one bad query at a time and expects the setting's name, its range and the text that was
// sent. The closing render with length=7 shows that the refusals left the server able to work.
TEST(Server, BadNumbersAreAnsweredWithTheSettingAndItsRange) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    auto c = r.client();
    struct Case {
        const char* query;
        int status;
        const char* message;
    };
    // Texts are quoted back after percent-decoding, so "%20%2015" appears as two spaces and 15,
    // and leading spaces are not skipped. 1e999 is too large for a double and counts as not
    // finite. Names are matched by case, which makes "Length" unknown, and a repeated name is
    // refused rather than settled by the first or last value. A picture that is not in the store
    // gives 404, not 400.
    const Case cases[] = {
        {"threshold=abc", 400, "threshold must be a number from 0 to 1, not \"abc\".\n"},
        {"threshold=2", 400, "threshold must be a number from 0 to 1, not \"2\".\n"},
        {"length=NaN", 400, "length must be a finite number, not \"NaN\".\n"},
        {"length=inf", 400, "length must be a finite number, not \"inf\".\n"},
        {"intensity=1e999", 400, "intensity must be a finite number, not \"1e999\".\n"},
        {"angle=%20%2015", 400, "angle must be a finite number, not \"  15\".\n"},
        {"spikes=6.5", 400, "spikes must be a whole number from 0 to 2147483647, not \"6.5\".\n"},
        {"spikes=-6", 400, "spikes must be a whole number from 0 to 2147483647, not \"-6\".\n"},
        {"spikes=99999999999999999999", 400,
         "spikes must be a whole number from 0 to 2147483647, not \"99999999999999999999\".\n"},
        {"spikes=", 400, "spikes must be a whole number from 0 to 2147483647, not \"\".\n"},
        {"spikes=4&spikes=5", 400, "spikes is given more than once.\n"},
        {"Length=5", 400,
         "Unknown parameter \"Length\"; the parameters are threshold, length, intensity, spikes, angle, depth, relative, stars, max_stars, picture, "
         "session, order, mask, layer.\n"},
        {"order=-1", 400, "order must be a whole number from 0 to 9007199254740992, not \"-1\".\n"},
        {"order=1.5&session=s", 400, "order must be a whole number from 0 to 9007199254740992, not \"1.5\".\n"},
        {"picture=999", 404, "No picture \"999\" here; newer uploads may have replaced it.\n"},
        {"picture=..%2F..%2Fetc%2Fpasswd", 404,
         "No picture \"../../etc/passwd\" here; newer uploads may have replaced it.\n"},
    };
    for (const Case& k : cases) {
        const auto res = c.Get(std::string("/render?") + k.query);
        ASSERT_TRUE(res) << k.query;
        EXPECT_EQ(res->status, k.status) << k.query;
        // The whole body is compared, so wording and range are part of what the page can rely on.
        EXPECT_EQ(res->body, refusal(k.message)) << k.query;
    }
    EXPECT_EQ(c.Get("/render?length=7")->status, 200);
}

// The query is 20000 digits long. Had the line been cut at some limit, what was left would still
// read as a number, so the test asks for a 414 and not for a complaint about length.
TEST(Server, OverlongRequestLinesAreRefusedWhole) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    const std::string answer =
        raw_exchange(r.port, head("GET /render?length=" + std::string(20000, '1'), r.port, "Connection: close\r\n"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(r.client().Get("/render?length=7")->status, 200);
}

// Renders over HTTP and through the command line with the same settings and expects the same PNG
// byte for byte, then works out the level and flare count for itself and compares them with the
// headers.
TEST(Server, TheRenderIsTheCommandLinesPngWithItsLevelAndFlares) {
    Running r;
    const std::string id = r.add("sky.png", sky(83, 47, 130, 5));
    auto c = r.client();
    struct Case {
        std::string query;
        Settings settings;
    };
    // A setting left out takes its default, so "" is Settings{} and spikes=0 changes that one
    // value alone. In a query a bare plus sign stands for a space, so "+0.05" is sent as %2B0.05;
    // 1e2 is read as 100.
    const Case cases[] = {
        {"", Settings{}},
        {"threshold=0.02&length=31.5&intensity=0.8&spikes=4&angle=-10", Settings{0.02, 31.5, 0.8, 4, -10}},
        {"intensity=-0.6&spikes=5&picture=" + id, Settings{0.001, 20, -0.6, 5, 15}},
        {"threshold=%2B0.05&angle=1e2&session=s", Settings{0.05, 20, 0.5, 6, 100}},
        {"spikes=0", Settings{0.001, 20, 0.5, 0, 15}},
    };
    for (const Case& k : cases) {
        const auto res = c.Get("/render?" + k.query);
        ASSERT_TRUE(res) << k.query;
        ASSERT_EQ(res->status, 200) << k.query << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(bytes_of(res->body), command_line_output(k.settings, r.dir.file("sky.png"))) << k.query;
        const auto picture = r.server.pictures().find(id);
        // Worked out from the brightness map kept with the stored picture and its size of 83 x 47,
        // the same figures the server has to work from.
        const double level = percentile_level(picture->map, 83, 47, k.settings.threshold).level;
        EXPECT_EQ(res->get_header_value("X-Gleamix-Level"), format_message("%1.3f", level));
        // Map values run from 0 to 65535 and are scaled to 0 to 1 before the comparison. It is
        // strict: a pixel exactly at the level is not counted.
        const auto above = std::count_if(picture->map.begin(), picture->map.end(),
                                         [&](std::uint16_t v) { return v / 65535.0 > level; });
        EXPECT_EQ(res->get_header_value("X-Gleamix-Flares"), std::to_string(above));
        EXPECT_EQ(res->get_header_value("X-Gleamix-Arguments"), positional_arguments(k.settings));
        EXPECT_EQ(res->get_header_value("X-Gleamix-Picture"), id);
    }
    // The "before" is the picture itself.
    const auto before = c.Get("/source?picture=" + id);
    ASSERT_EQ(before->status, 200);
    // Compared as decoded pixels, because the answer is a new encoding and need not match the
    // bytes of the file on disk. first_difference() gives an empty string when the pictures agree.
    const PlanarImage shown = decode_image(bytes_of(before->body), "before");
    EXPECT_EQ(first_difference(read_image(r.dir.file("sky.png")), shown), "");
}

// The RGBA rows of `p`'s region, as a view of its own size holds them.
std::string region_rgba(const PlanarImage& p, std::uint32_t left, std::uint32_t top, std::uint32_t w, std::uint32_t h) {
    // The picture keeps its colours in separate planes and a view is interleaved, so each pixel
    // becomes four bytes, the last one a full alpha. A region of 30 x 20 gives 30 * 20 * 4 = 2400
    // bytes.
    std::string out;
    for (std::uint32_t y = top; y < top + h; ++y) {
        for (std::uint32_t x = left; x < left + w; ++x) {
            // Widened before the multiplication, so that a large picture cannot overflow 32 bits.
            // For the region at 10, 5 of an 83 pixel wide picture the first index is 5 * 83 + 10 =
            // 425.
            const std::size_t i = std::size_t{y} * p.width + x;
            out += {static_cast<char>(p.red[i]), static_cast<char>(p.green[i]), static_cast<char>(p.blue[i]), '\xff'};
        }
    }
    return out;
}

// A view at 1:1 is the command line's pixels; views, the render's PNG and
// Save of the same settings are one drawing.
TEST(Views, AreTheCommandLinesPixelsAndShareOneDrawingWithRenderAndSave) {
    Running r;
    const std::string id = r.add("sky.png", sky(83, 47, 130, 5));
    // Atomic because the hook runs on the server's threads while this thread reads the count.
    std::atomic<int> drawings{0};
    // Set before the first request, so that no drawing goes uncounted.
    r.server.renderer().set_before_drawing([&](const Progress&, const Settings&) { ++drawings; });
    auto c = r.client();
    const Settings s{0.02, 31.5, 0.8, 4, -10};
    const std::string settings = "threshold=0.02&length=31.5&intensity=0.8&spikes=4&angle=-10";
    const auto png = command_line_output(s, r.dir.file("sky.png"));
    const PlanarImage expected = decode_image(png, "expected.png");
    // The first request of these settings is for a part of the picture, yet the whole-picture
    // requests after it must add no drawing.
    const auto crop = c.Get("/view?" + settings + "&left=10&top=5&width=30&height=20&session=p&order=1");
    ASSERT_TRUE(crop);
    ASSERT_EQ(crop->status, 200) << crop->body;
    EXPECT_EQ(crop->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(crop->body, region_rgba(expected, 10, 5, 30, 20));
    // The header gives left, top, width and height of the region, then the size it was drawn at.
    // No view size was asked for, so the last two repeat the region's own.
    EXPECT_EQ(crop->get_header_value("X-Gleamix-View"), "10 5 30 20 30 20");
    EXPECT_EQ(crop->get_header_value("X-Gleamix-Arguments"), positional_arguments(s));
    EXPECT_EQ(crop->get_header_value("X-Gleamix-Picture"), id);
    const auto fitted = c.Get("/view?" + settings + "&view_width=41");
    ASSERT_EQ(fitted->status, 200);
    // With one side given the other follows from the region's shape: 47 * 41 / 83 is about 23.2,
    // so the view is 23 high.
    const ViewRegion whole{0, 0, 83, 47, 41, 23};
    EXPECT_EQ(fitted->get_header_value("X-Gleamix-View"), "0 0 83 47 41 23");
    EXPECT_EQ(bytes_of(fitted->body), make_view(expected, whole, 1));
    const auto render = c.Get("/render?" + settings);
    ASSERT_EQ(render->status, 200);
    EXPECT_EQ(bytes_of(render->body), png);
    EXPECT_EQ(render->get_header_value("X-Gleamix-Level"), crop->get_header_value("X-Gleamix-Level"));
    EXPECT_EQ(c.Post("/save?" + settings + "&name=saved.png", from_page, "", "text/plain")->status, 200);
    EXPECT_EQ(read_file(r.dir.file("saved.png")), png);
    // The crop, the fitted view, the render and the save all came from one drawing.
    EXPECT_EQ(drawings, 1);
    // The before: the picture's own pixels, no render.
    const auto before = c.Get("/source-view?picture=" + id + "&left=80&top=40");
    ASSERT_EQ(before->status, 200);
    // Without a width and height the region runs to the picture's edges: 83 - 80 = 3 wide and 47 -
    // 40 = 7 high.
    EXPECT_EQ(before->body, region_rgba(read_image(r.dir.file("sky.png")), 80, 40, 3, 7));
    EXPECT_EQ(before->get_header_value("X-Gleamix-View"), "80 40 3 7 3 7");
    EXPECT_EQ(drawings, 1);
}

// The layer alone: the render, views and Save of layer=1 are the command
// line's --layer-only file, one drawing apart from the picture's.
TEST(Views, OfTheLayerAloneAreTheCommandLinesLayer) {
    Running r;
    const std::string id = r.add("sky.png", sky(83, 47, 130, 5));
    std::atomic<int> drawings{0};
    r.server.renderer().set_before_drawing([&](const Progress&, const Settings&) { ++drawings; });
    auto c = r.client();
    const std::string settings = "threshold=0.02&length=31.5&intensity=0.8&spikes=4&angle=-10";
    TempDir out;
    // Run here with its own arguments to get the reference file, since --layer-only has to come
    // before the two file names.
    ASSERT_EQ(run_gleamix({"0.02", "31.5", "0.8", "4", "-10", "--layer-only", r.dir.file("sky.png"), out.file("l.png")})
                  .status,
              0);
    const auto png = read_file(out.file("l.png"));
    const auto render = c.Get("/render?" + settings + "&layer=1");
    ASSERT_EQ(render->status, 200) << render->body;
    EXPECT_EQ(bytes_of(render->body), png);
    // The flag is part of the arguments shown, so someone who copies them to the command line gets
    // the layer and not the whole picture.
    EXPECT_EQ(render->get_header_value("X-Gleamix-Arguments"), "0.02 31.5 0.8 4 -10 --layer-only");
    const auto crop = c.Get("/view?" + settings + "&layer=1&left=10&top=5&width=30&height=20");
    ASSERT_EQ(crop->status, 200);
    EXPECT_EQ(crop->body, region_rgba(decode_image(png, "l.png"), 10, 5, 30, 20));
    EXPECT_EQ(c.Post("/save?" + settings + "&layer=1&name=light.png", from_page, "", "text/plain")->status, 200);
    EXPECT_EQ(read_file(r.dir.file("light.png")), png);
    // Render, view and save of the layer share a drawing, just as those of the picture do.
    EXPECT_EQ(drawings, 1);
    const auto picture = c.Get("/render?" + settings + "&layer=0");
    ASSERT_EQ(picture->status, 200);
    EXPECT_EQ(bytes_of(picture->body), command_line_output(Settings{0.02, 31.5, 0.8, 4, -10}, r.dir.file("sky.png")));
    // The layer and the picture have the same five settings but different pixels. Were the layer
    // flag left out of what tells drawings apart, this request would get the layer back and the
    // count would stay at 1.
    EXPECT_EQ(drawings, 2);
    const auto bad = c.Get("/render?layer=yes");
    EXPECT_EQ(bad->status, 400);
    // Written out in full rather than through refusal(), so the escaping of quotes inside the JSON
    // is checked as it goes over the wire.
    EXPECT_EQ(bad->body, "{\"error\":\"layer must be 0 or 1, not \\\"yes\\\".\"}\n");
}

// A 16-bit picture: the page's render runs at 16 bits, its PNG and views that
// run lowered to 8 bits; a save takes the depth its file takes, a PNG the
// page's own drawing and a JPEG an 8-bit run of its own.  Where the command
// line cannot draw at 16 bits, the studio refuses as it does.
TEST(Views, OfADeepPictureAreItsRunLoweredAndSavesTakeTheirFilesDepth) {
    Running r;
    Random rnd{29};
    gleamix::write_image(deep_noise(61, 43, Depth::u16, false, rnd), r.dir.file("deep.png"));
    const std::string file = r.dir.file("deep.png");
    // Added to the store directly, because add() of Running reads the file with other arguments
    // than this test needs.
    r.server.pictures().add(read_image(file, 2, ReadFor::picture, nullptr, Depth::f32), "deep.png", true, 2);
    std::atomic<int> drawings{0};
    r.server.renderer().set_before_drawing([&](const Progress&, const Settings&) { ++drawings; });
    auto c = r.client();
    const std::string settings = "threshold=0.01&length=12&intensity=0.8&spikes=4&angle=10";
    const std::vector<std::string> arguments{"0.01", "12", "0.8", "4", "10", file};
    // Runs the command line with extra options ahead of the shared arguments and the output file
    // last. It returns the file's bytes and the error text; after a failed run the bytes are
    // empty, which is how the code below tells a refusal. The "cl_" prefix keeps these files apart
    // from the ones the studio saves in the same directory.
    const auto command_line = [&](std::vector<std::string> more, const std::string& name) {
        std::vector<std::string> args = arguments;
        args.insert(args.begin(), more.begin(), more.end());
        args.push_back(r.dir.file("cl_" + name));
        const ExeResult run = run_gleamix(args);
        return std::pair{run.status == 0 ? read_file(r.dir.file("cl_" + name)) : std::vector<std::uint8_t>{}, run.err};
    };

    const auto [deep_png, deep_refusal] = command_line({}, "deep.png");
    const auto render = c.Get("/render?" + settings);
    const auto view = c.Get("/view?" + settings + "&left=3&top=2&width=50&height=40");
    // The command line decides which branch applies. If it refused the 16-bit run, the render and
    // the view must both be refused in its own words.
    if (deep_png.empty()) {
        EXPECT_EQ(render->body, refusal(deep_refusal));
        EXPECT_EQ(view->body, refusal(deep_refusal));
    } else {
        const PlanarImage run = decode_image(deep_png, "out.png", ReadFor::picture, Depth::u16);
        // Guards the comparisons below: with an 8-bit file here, lowering it would change nothing
        // and the test would pass without proving much.
        ASSERT_EQ(run.depth, Depth::u16);
        const PlanarImage lowered = convert_depth(run, Depth::u8, 1);
        ASSERT_EQ(render->status, 200) << render->body;
        // The reference was lowered after the drawing, not before. Drawing on a picture already
        // cut to 8 bits could round differently.
        EXPECT_EQ(first_difference(lowered, decode_image(bytes_of(render->body), "render.png")), "");
        ASSERT_EQ(view->status, 200) << view->body;
        EXPECT_EQ(view->body, region_rgba(lowered, 3, 2, 50, 40));
        ASSERT_EQ(c.Post("/save?" + settings + "&name=saved.png", from_page, "", "text/plain")->status, 200);
        // Saved as PNG, the file has the 16 bits of the run, not the lowered pixels that the
        // render and view answered with.
        EXPECT_EQ(read_file(r.dir.file("saved.png")), deep_png);
    }
    // Counting starts afresh here, since how much was drawn above depends on the branch taken.
    drawings = 0;
    // Of the same settings, not drawn from the 16-bit render.
    ASSERT_EQ(c.Post("/save?" + settings + "&name=saved.jpg", from_page, "", "text/plain")->status, 200);
    EXPECT_EQ(read_file(r.dir.file("saved.jpg")), command_line({}, "deep.jpg").first);
    // Named 8 bits: the view at 1:1 and the PNG saved are one 8-bit drawing.
    const auto eight = command_line({"--depth=8"}, "eight.png").first;
    const auto eight_view = c.Get("/view?" + settings + "&depth=8");
    ASSERT_EQ(eight_view->status, 200) << eight_view->body;
    // No region was given, so the view covers the picture's full 61 x 43 pixels at 1:1.
    EXPECT_EQ(eight_view->body, region_rgba(decode_image(eight, "eight.png"), 0, 0, 61, 43));
    ASSERT_EQ(c.Post("/save?" + settings + "&depth=8&name=eight.png", from_page, "", "text/plain")->status, 200);
    EXPECT_EQ(read_file(r.dir.file("eight.png")), eight);
    // One drawing for the JPEG and one that the depth=8 view and the PNG share.
    EXPECT_EQ(drawings, 2);
    // A depth the file cannot hold is refused before any drawing.
    const auto refused = c.Post("/save?depth=16&name=deep.jpg", from_page, "", "text/plain");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, refusal("--depth 16: JPEG files hold 8-bit samples at most.\n"));
    EXPECT_EQ(drawings, 2);
}

// Regions are checked against the picture's size before the renderer is called, so a bad request
// costs no drawing. The count at the end proves it.
TEST(Views, OfRegionsOutsideThePictureAreRefusedBeforeAnyDrawing) {
    Running r;
    r.add("sky.png", sky(83, 47, 130, 5));
    std::atomic<int> drawings{0};
    r.server.renderer().set_before_drawing([&](const Progress&, const Settings&) { ++drawings; });
    auto c = r.client();
    struct Case {
        const char* request;
        std::string message;
    };
    // Limits follow from the values before them. The picture is 83 wide, so left ends at 82; from
    // left=80 there are 3 columns to take, so width=4 is too much. A view may not be larger than
    // its region, which caps view_height at 47. /source-view draws nothing and therefore knows no
    // flare settings, spikes among them.
    const Case cases[] = {
        {"/view?left=83", "left must be a whole number from 0 to 82, not \"83\".\n"},
        {"/view?left=80&width=4", "width must be a whole number from 1 to 3, not \"4\".\n"},
        {"/view?view_height=48", "view_height must be a whole number from 1 to 47, not \"48\".\n"},
        {"/view?zoom=2",
         "Unknown parameter \"zoom\"; the parameters are threshold, length, intensity, spikes, angle, depth, relative, "
         "stars, max_stars, picture, session, order, mask, layer, left, top, width, height, view_width, view_height.\n"},
        {"/source-view?spikes=3",
         "Unknown parameter \"spikes\"; the parameters are picture, left, top, width, height, view_width, "
         "view_height.\n"},
        {"/source-view?top=47", "top must be a whole number from 0 to 46, not \"47\".\n"},
    };
    for (const Case& k : cases) {
        const auto res = c.Get(k.request);
        ASSERT_TRUE(res) << k.request;
        EXPECT_EQ(res->status, 400) << k.request;
        EXPECT_EQ(res->body, refusal(k.message)) << k.request;
    }
    EXPECT_EQ(drawings, 0);
}

// An empty store is not an error for /pictures, which answers with an empty list and a null
// preference, while a render has nothing to work on and gets 404.
TEST(Server, WithoutAPictureRendersAreRefused) {
    Running r;
    const auto res = r.client().Get("/render");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, refusal("No picture yet: give one on the command line or upload one.\n"));
    EXPECT_EQ(r.client().Get("/pictures")->body, "{\"pictures\":[],\"preferred\":null}");
}

// Reads one string value from flat JSON without a parser: it looks for the quoted name, a colon
// and an opening quote, and returns what stands before the next quote. With {"id":"7"} and "id"
// the result is 7. A missing name or a value that is not a string gives "". Escapes are not
// undone, so it suits plain values such as ids and simple names.
std::string json_field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size();
    return json.substr(start, json.find('"', start) - start);
}

// Writes the same sky in each format, uploads the file's bytes and renders the upload, then
// compares with the command line run on that very file. For lossy formats this matters: both sides
// start from the same decoded pixels.
TEST(Server, UploadsAreReadLikeFilesAndRenderedLikeThem) {
    Running r;
    auto c = r.client();
    // Every format read, one with metadata that the rendered PNG carries on.
    PlanarImage tagged = sky(40, 30, 100, 9);
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    tagged.metadata.xmp.assign(xmp.begin(), xmp.end());
    for (const std::string kind : {"png", "tif", "webp", "ppm", "jpg", "tga"}) {
        const std::string name = "night sky." + kind;
        const std::string file = r.dir.file("same." + kind);
        // The XMP packet goes into the PNG and TIFF files. As the render is compared byte for byte
        // with the command line's output, metadata lost on the way through the upload would show.
        write_image(kind == "png" || kind == "tif" ? tagged : sky(40, 30, 100, 9), file);
        // The name has a space and slashes, so it must be encoded to travel in the query.
        const auto res = c.Post("/pictures?name=" + httplib::detail::encode_query_param("../photos/" + name),
                                from_page, text_of(read_file(file)), "application/octet-stream");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << kind << ": " << res->body;
        // Of "../photos/night sky.png" the store keeps "night sky.png": directories in the name
        // sent are dropped.
        EXPECT_EQ(json_field(res->body, "name"), name);
        EXPECT_NE(res->body.find("\"width\":40,\"height\":30"), std::string::npos) << kind;
        const std::string id = json_field(res->body, "id");
        const auto render = c.Get("/render?spikes=5&picture=" + id);
        ASSERT_EQ(render->status, 200) << kind;
        EXPECT_EQ(bytes_of(render->body), command_line_output(Settings{0.001, 20, 0.5, 5, 15}, file)) << kind;
        // Without a picture on the command line, the latest upload is the one shown.
        EXPECT_NE(c.Get("/pictures")->body.find("\"preferred\":\"" + id + "\""), std::string::npos) << kind;
    }
}

// Uses masks with known effects, all white and all black, so that the expected pictures can be had
// without working out a masked render by hand. A mask of another size and one that is not in the
// store follow as refusals.
TEST(Server, AMaskPictureScalesTheFlaresOfRenderAndSave) {
    Running r;
    const std::string id = r.add("sky.png", sky(40, 30, 100, 9));
    auto flat = [](std::uint32_t w, std::uint32_t h, std::uint8_t v) {
        PlanarImage p;
        gleamix::allocate_planes(p, w, h);
        std::fill(p.red.begin(), p.red.end(), v);
        std::fill(p.green.begin(), p.green.end(), v);
        std::fill(p.blue.begin(), p.blue.end(), v);
        return p;
    };
    auto c = r.client();
    // Masks come as uploads beside the picture shown.
    auto upload = [&](const std::string& name, const PlanarImage& p) {
        write_image(p, r.dir.file(name));
        const auto res = c.Post("/pictures?name=" + name, from_page, text_of(read_file(r.dir.file(name))),
                                "application/octet-stream");
        EXPECT_EQ(res->status, 201) << res->body;
        return json_field(res->body, "id");
    };
    const std::string white = upload("white.png", flat(40, 30, 255)), black = upload("black.png", flat(40, 30, 0));
    const std::string small = upload("small.png", flat(20, 10, 255));
    // The picture is named in each request, so that a mask uploaded after it cannot be taken for
    // the picture to draw on.
    const auto plain = c.Get("/render?threshold=0.05&stars=1&picture=" + id);
    ASSERT_EQ(plain->status, 200) << plain->body;
    // White leaves every flare as it was, black takes every one away.
    const auto whole = c.Get("/render?threshold=0.05&stars=1&picture=" + id + "&mask=" + white);
    ASSERT_EQ(whole->status, 200) << whole->body;
    EXPECT_EQ(whole->body, plain->body);
    const auto none = c.Get("/render?threshold=0.05&stars=1&picture=" + id + "&mask=" + black);
    ASSERT_EQ(none->status, 200) << none->body;
    // With nothing left of the flares the render equals one with spikes=0. The threshold and stars
    // settings can be left out of the reference, as they have no flare to act on.
    EXPECT_EQ(bytes_of(none->body), command_line_output(Settings{.spikes = 0}, r.dir.file("sky.png")));
    // Makes sure that the unmasked render did have flares; otherwise both mask checks would hold
    // for a mask that was ignored.
    EXPECT_NE(none->body, plain->body);
    const std::string save = "/save?threshold=0.05&stars=1&name=masked.png&mask=" + black + "&picture=" + id;
    EXPECT_EQ(c.Post(save, from_page, "", "text/plain")->status, 200);
    // Save must apply the mask as well, or the file would differ from what the page showed.
    EXPECT_EQ(read_file(r.dir.file("masked.png")), command_line_output(Settings{.spikes = 0}, r.dir.file("sky.png")));
    const auto other = c.Get("/render?picture=" + id + "&mask=" + small);
    EXPECT_EQ(other->status, 400);
    EXPECT_EQ(other->body, refusal("The mask is 20 x 10 pixels, not the picture's 40 x 30.\n"));
    const auto gone = c.Get("/render?picture=" + id + "&mask=999");
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, refusal("No mask picture \"999\" here; newer uploads may have replaced it.\n"));
}

// A picture that fits but whose render could not is refused when it comes,
// with the command line's message for the same file.
TEST(Server, UploadsWhoseRendersCannotFitAreRefusedAsTheCommandLineRefusesThem) {
    Running r;
    auto c = r.client();
    const std::string file = r.dir.file("wide.png");
    write_image(make_image(2000, 2000, [](std::uint32_t, std::uint32_t) { return Pixel{9, 9, 9}; }), file);
    // The cap holds for the whole process. Lifting it in a destructor covers the early returns of
    // ASSERT_TRUE and FAIL too, so later tests do not run under it.
    struct Uncap {
        ~Uncap() { set_memory_cap(unlimited_bytes); }
    } uncap;
    // Set after the file has been written, so the cap does not get in the way of making it. Three
    // planes of 2000 x 2000 bytes take 12,000,000 bytes, which fit under 24 << 20 = 25,165,824,
    // but a run needs room beyond the picture itself.
    set_memory_cap(24 << 20);
    std::string expected;
    try {
        // Reading for a run also asks whether the run would fit, and throws if not. Its message is
        // the one the upload must repeat.
        read_image(file, 1, ReadFor::run);
        FAIL() << "the run was let in";
    } catch (const Error& e) {
        expected = e.what();
    }
    // Read as a mere picture the same file fits under the same cap, so it is the render that is
    // refused and not the reading.
    EXPECT_NO_THROW(read_image(file, 1, ReadFor::picture));
    const auto res = c.Post("/pictures?name=wide.png", from_page, text_of(read_file(file)), "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, refusal(expected));
    // A refused upload must not stay in the store, where it would become the preferred picture.
    EXPECT_EQ(c.Get("/pictures")->body, "{\"pictures\":[],\"preferred\":null}");
}

// Takes the expected message from decode_image() on the same bytes under the same name, so the
// test follows the readers' wording and checks only that the server passes it on.
TEST(Server, BadUploadsAreAnsweredWithTheReadersMessage) {
    Running r;
    auto c = r.client();
    auto png = encode_image(sky(40, 30, 100, 9), FileFormat::png);
    std::vector<std::uint8_t> truncated_png(png.begin(), png.begin() + png.size() / 2);
    std::vector<std::uint8_t> bad_jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 3};
    std::vector<std::uint8_t> huge_tga(18, 0);
    huge_tga[2] = 2;
    // The header claims 65535 x 65535 pixels at 24 bits, close to 12.9 GB, and no pixel data
    // follows its 18 bytes. The reader has to refuse it with an error and not by trying to fill
    // such a picture.
    huge_tga[12] = huge_tga[13] = huge_tga[14] = huge_tga[15] = 0xFF;
    huge_tga[16] = 24;
    for (const auto& bytes : {truncated_png, bad_jpeg, huge_tga, std::vector<std::uint8_t>{'h', 'i'}}) {
        std::string expected;
        try {
            decode_image(bytes, "x.png");
            FAIL() << "a bad picture was read";
        } catch (const Error& e) {
            expected = e.what();
        }
        const auto res = c.Post("/pictures?name=x.png", from_page, text_of(bytes), "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, refusal(expected));
    }
    const auto empty = c.Post("/pictures?name=x.png", from_page, "", "application/octet-stream");
    EXPECT_EQ(empty->status, 400);
    EXPECT_EQ(empty->body, refusal("The upload is empty.\n"));
    // The picture's bytes are good here; it is the parameter that is wrong, file in place of name.
    EXPECT_EQ(c.Post("/pictures?file=x.png", from_page, text_of(png), "application/octet-stream")->status, 400);
    EXPECT_EQ(c.Get("/pictures")->body, "{\"pictures\":[],\"preferred\":null}");
}

// Counted as they arrive, whatever the framing: a length, chunks, a form.
TEST(Server, UploadsBeyondTheLimitAreRefused) {
    ServerOptions small;
    // 65536 bytes, the figure that the refusal names. The bodies sent below are 100 * 1024 =
    // 102400 bytes, or more in the chunked case.
    small.max_upload = 64 * 1024;
    Running r(small);
    const std::string big(100 * 1024, 'x');
    const std::string too_large = refusal("The upload is larger than 65536 bytes.\n");
    const auto sized = r.client().Post("/pictures?name=x.tga", big, "application/octet-stream");
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->status, 413);
    EXPECT_EQ(sized->body, too_large);
    std::string chunks;
    // Chunk sizes are hexadecimal, so 1000 stands for 4096 bytes. Thirty of them make 122880
    // bytes, and no header announces the total, so the limit can be noticed only while counting.
    for (int k = 0; k < 30; ++k) chunks += "1000\r\n" + std::string(4096, 'y') + "\r\n";
    const std::string chunked = raw_exchange(
        r.port, head("POST /pictures?name=x.tga", r.port, "Transfer-Encoding: chunked\r\n") + chunks + "0\r\n\r\n");
    EXPECT_EQ(status_line(chunked), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(chunked.find(too_large), std::string::npos);
    httplib::MultipartFormDataItems form{{"file", big, "x.tga", "application/octet-stream"}};
    const auto in_form = r.client().Post("/pictures", form);
    ASSERT_TRUE(in_form);
    EXPECT_EQ(in_form->status, 413);
    // A length beyond the limit is refused from the header alone, the body
    // never sent.
    const std::string answer =
        raw_exchange(r.port, head("POST /pictures?name=x.tga", r.port, "Content-Length: 65537\r\n") + "xxxx");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(answer.find(too_large), std::string::npos);
    EXPECT_EQ(r.client().Get("/pictures")->body, "{\"pictures\":[],\"preferred\":null}");
}

// Room for two uploads and three sent: the oldest goes and its id then gives 404. The picture put
// in through add() does not count towards the limit and stays, though it is older than all of
// them.
TEST(Server, OnlyTheLatestUploadsAreKept) {
    ServerOptions two;
    two.kept_uploads = 2;
    Running r(two);
    const std::string pinned = r.add("given.png", sky(20, 10, 66, 1));
    auto c = r.client();
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) {
        const auto png = encode_image(sky(20, 10, 66, 10 + k), FileFormat::png);
        ids.push_back(json_field(c.Post("/pictures?name=u.png", from_page, text_of(png), "image/png")->body, "id"));
    }
    EXPECT_EQ(c.Get("/render?picture=" + ids[0])->status, 404);
    for (const std::string& id : {pinned, ids[1], ids[2]}) EXPECT_EQ(c.Get("/render?picture=" + id)->status, 200);
}

// Compares saved files with the command line's for the same output name, then covers replacing a
// file, names with directories and leftovers.
TEST(Server, SaveWritesTheCommandLinesFileThroughTheSafeWriter) {
    Running r;
    const std::string id = r.add("sky.png", sky(50, 40, 100, 3));
    auto c = r.client();
    const Settings s{0.02, 25, 0.7, 5, 30};
    const std::string settings = "threshold=0.02&length=25&intensity=0.7&spikes=5&angle=30";
    // The name's ending picks the format. out.JPG shows that its case does not matter, and a name
    // without an ending is written as TGA.
    for (const char* name : {"out.png", "out.JPG", "out.jpeg", "out.tga", "no_extension"}) {
        const auto res = c.Post("/save?" + settings + "&name=" + name, from_page, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << name << ": " << res->body;
        EXPECT_EQ(res->body, "{\"saved\":\"" + std::string(name) + "\"}\n");
        // The reference gets the same output name, so the command line picks the format by its own
        // rule and both choices are checked against each other.
        EXPECT_EQ(read_file(r.dir.file(name)), command_line_output(s, r.dir.file("sky.png"), name)) << name;
    }
    // An existing file is replaced only when asked.
    const auto kept = read_file(r.dir.file("out.png"));
    const auto again = c.Post("/save?spikes=3&name=out.png", from_page, "", "text/plain");
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(again->body, refusal("out.png exists; ask again to replace it.\n"));
    // The refused save must not have touched the file; a status of 409 alone would not show that.
    EXPECT_EQ(read_file(r.dir.file("out.png")), kept);
    EXPECT_EQ(c.Post("/save?spikes=3&name=out.png&overwrite=1", from_page, "", "text/plain")->status, 200);
    EXPECT_EQ(read_file(r.dir.file("out.png")),
              command_line_output(Settings{0.001, 20, 0.5, 3, 15}, r.dir.file("sky.png")));
    // A relative name with directories is relative to the studio's directory.
    std::filesystem::create_directory(r.dir.file("sub"));
    EXPECT_EQ(c.Post("/save?name=sub/./o.png&picture=" + id, from_page, "", "text/plain")->status, 200);
    EXPECT_TRUE(file_exists(r.dir.file("sub/o.png")));
    std::size_t left = 0;
    // Adds 1 for each name that starts with a dot, as the writer's temporary files do.
    for (const auto& e : std::filesystem::directory_iterator(r.dir.path)) left += e.path().filename().string()[0] == '.';
    EXPECT_EQ(left, 0u) << "a temporary file was left behind";
}

// Each bad name has its own message, and the status tells two kinds apart: 403 for a name that
// leads out of the save folder, 400 for one that cannot be an output file.
TEST(Server, SaveRefusesNamesThatAreNoFile) {
    Running r;
    r.add("sky.png", sky(20, 20, 80, 3));
    std::filesystem::create_directory(r.dir.file("folder"));
    auto c = r.client();
    struct Case {
        const char* name;
        int status;
        std::string message;
    };
    // The existing directory, the trailing slash and "." are reported as directories before
    // anything is opened. "-" means standard output to the command line and has no sense here. %00
    // arrives decoded as a NUL byte, which would end the name early in a system call.
    const Case cases[] = {
        {"", 400, "Give the output file a name.\n"},
        {"folder", 400, "folder is a directory; give a file name.\n"},
        {"new/", 400, "new/ is a directory; give a file name.\n"},
        {".", 400, ". is a directory; give a file name.\n"},
        {"/dev/null", 403, "/dev/null leads outside " + std::filesystem::canonical(r.dir.path).string() + ".\n"},
        {"a%00b.png", 400, "A file name cannot hold a NUL byte.\n"},
        {"-", 400, "- is standard output; give a file name.\n"},
        {"missing/out.png", 400, "Trouble opening TGA file missing/out.png\nNo such file or directory\n"},
        {"out.gif", 400, "Unsupported output file out.gif: GIF files are not written.\n"},
    };
    for (const Case& k : cases) {
        const auto res = c.Post("/save?name=" + std::string(k.name), from_page, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << k.name;
        EXPECT_EQ(res->body, refusal(k.message)) << k.name;
    }
    const auto missing = c.Post("/save?length=x&name=o.png", from_page, "", "text/plain");
    EXPECT_EQ(missing->status, 400);
    // A bad setting stops the save before its file is made, so no empty o.png appears.
    EXPECT_FALSE(file_exists(r.dir.file("o.png")));
}

TEST(Server, SaveIsOffAwayFromLoopback) {
    ServerOptions any;
    any.host = "0.0.0.0";
    Running r(any);
    r.add("sky.png", sky(20, 20, 80, 3));
    const auto res = r.client().Post("/save?name=out.png", from_page, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(file_exists(r.dir.file("out.png")));
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(is_loopback(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.2", "example.org", "128.0.0.1"}) {
        EXPECT_FALSE(is_loopback(host)) << host;
    }
}

// On Linux two sockets that both set SO_REUSEPORT may listen on one port, and connections are then
// spread between them. The second server must fail to bind instead, with an error that names the
// address and port.
TEST(Server, APortInUseIsNotShared) {
    Running first;
    ServerOptions same;
    same.port = first.port;
    Server second(same);
    try {
        second.bind();
        FAIL() << "bound a port another server listens on";
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), "Could not listen on 127.0.0.1 port " + std::to_string(first.port) + ".\n");
    }
}

// Connections a page and scripts open at once wait to be accepted; a short
// backlog drops some, and their first requests go unanswered.  For a
// listening socket the kernel's TCP_INFO gives the backlog as tcpi_sacked.
TEST(Server, ManyConnectionsAtOnceWaitToBeAccepted) {
    Running r;
    // Stays -1 if the server's socket is not found, which fails the last check rather than passing
    // unnoticed.
    int backlog = -1;
    // The server runs in this process, so its listening socket is among the process's own
    // descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in addr{};
        socklen_t addr_size = sizeof addr;
        // Descriptors that are not sockets fail the call, and connected sockets report 0; both are
        // passed over.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        // Picks out the server's socket by its port, which is kept in network byte order and
        // converted before comparing.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0 || addr.sin_family != AF_INET ||
            ntohs(addr.sin_port) != r.port) {
            continue;
        }
        tcp_info info{};
        socklen_t info_size = sizeof info;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size), 0);
        backlog = static_cast<int>(info.tcpi_sacked);
    }
    EXPECT_GE(backlog, 128);
}

// Mixes renders, bad numbers, unknown paths and bad uploads from 24 clients at once, so an answer
// that went to the wrong request or state shared between drawings would show as a wrong status or
// wrong bytes.
TEST(Server, ManyRequestsAtOnceAreEachAnsweredRightly) {
    // Up to as many as there are workers: these are.
    ServerOptions many;
    // More than the 24 clients below, so none of them is turned away because the server is busy.
    many.connections.workers = 32;
    Running r(many);
    r.add("sky.png", sky(64, 48, 122, 11));
    const std::string input = r.dir.file("sky.png");
    const std::vector<std::pair<std::string, Settings>> renders{
        {"spikes=4", Settings{0.001, 20, 0.5, 4, 15}},
        {"length=40&angle=5", Settings{0.001, 40, 0.5, 6, 5}},
        {"threshold=0.03&intensity=-0.5", Settings{0.03, 20, -0.5, 6, 15}},
        {"spikes=7&length=12", Settings{0.001, 12, 0.5, 7, 15}},
        {"spikes=3&angle=45", Settings{0.001, 20, 0.5, 3, 45}},
    };
    std::vector<std::vector<std::uint8_t>> expected;
    // Made before the threads start; from then on the list is only read and needs no lock.
    for (const auto& [query, s] : renders) expected.push_back(command_line_output(s, input));
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 24; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            auto c = r.client();
            for (int k = 0; k < 6; ++k) {
                // Picks 0 to 4 are renders, 5 a bad number, 6 an unknown path and 7 a bad upload.
                // Client 6, for instance, goes through 6, 7, 0, 1, 2, 3, so different kinds
                // overlap in time.
                const int pick = (t + k) % 8;
                if (pick < static_cast<int>(renders.size())) {
                    const auto res = c.Get("/render?" + renders[pick].first);
                    wrong += !res || res->status != 200 || bytes_of(res->body) != expected[pick];
                } else if (pick == 5) {
                    const auto res = c.Get("/render?spikes=nope");
                    wrong += !res || res->status != 400;
                } else if (pick == 6) {
                    const auto res = c.Get("/../../etc/passwd");
                    wrong += !res || res->status != 404;
                } else {
                    const auto res = c.Post("/pictures?name=x", from_page, std::string(300, 'z'), "image/png");
                    wrong += !res || res->status != 400;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
}

// Holds the first drawing open until it is cancelled, sends a second render in the same session,
// and expects 409 for the first and a correct picture for the second.
TEST(Server, ANewerRenderOfTheSameSessionIsAnsweredAndTheOlderReplaced) {
    Running r;
    r.add("sky.png", sky(64, 48, 122, 11));
    std::promise<void> entered;
    std::atomic<int> calls{0};
    r.server.renderer().set_before_drawing([&](const Progress& progress, const Settings&) {
        // Only the first drawing waits; the newer one must run through. It also keeps set_value()
        // to a single call, as a second one would throw.
        if (calls++ > 0) return;
        entered.set_value();
        // A limit for the case that cancelling never happens: the test then fails on its checks
        // instead of hanging.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!progress.cancel && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // On a thread of its own, because Get() returns only when the answer has come.
    auto older = std::async(std::launch::async, [&] { return r.client().Get("/render?spikes=4&session=page"); });
    // Waits until the older drawing has truly begun. Without this the requests could arrive in the
    // other order and the wrong one would be replaced.
    entered.get_future().wait();
    const auto newer = r.client().Get("/render?spikes=5&session=page");
    const auto replaced = older.get();
    ASSERT_TRUE(newer);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->status, 409);
    EXPECT_EQ(replaced->body, refusal("Replaced by a newer render of the same session.\n"));
    EXPECT_EQ(newer->status, 200);
    EXPECT_EQ(bytes_of(newer->body), command_line_output(Settings{0.001, 20, 0.5, 5, 15}, r.dir.file("sky.png")));
}

}  // namespace
}  // namespace gleamix::studio

namespace gleamix::studio {
namespace {

// One answer for a missing token, a nearly right one and one of the wrong length, so the reply
// gives no hint of how close a guess was.
const std::string no_token = refusal(
    "This studio answers only requests that carry its token: open the address it printed, ?token= included.\n");

// Every endpoint, the page included, for any request without the right
// token; the token may come as a header or in the address.
TEST(Token, EveryRequestMustCarryIt) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    // Made by hand and not by client(), which would add the right token to each request.
    httplib::Client bare("127.0.0.1", r.port);
    struct Case {
        const char* method;
        const char* path;
    };
    const Case requests[] = {{"GET", "/"},         {"GET", "/index.html"},   {"GET", "/studio.js"},
                             {"GET", "/settings"}, {"GET", "/pictures"},     {"GET", "/render?spikes=3"},
                             {"GET", "/source"},   {"POST", "/save?name=x.png"}, {"POST", "/pictures?name=x.png"}};
    std::string near = test_token;
    // Same length and the same characters up to the last, which differs in one bit, so a
    // comparison that stops early or looks at the length alone would accept it.
    near.back() ^= 1;
    for (const Case& k : requests) {
        for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"X-Gleamix-Token", near}},
                                                httplib::Headers{{"X-Gleamix-Token", test_token.substr(1)}},
                                                httplib::Headers{{"X-Gleamix-Token", test_token + "x"}},
                                                httplib::Headers{{"X-Gleamix-Studio", "1"}}}) {
            const auto res = std::string(k.method) == "GET" ? bare.Get(k.path, headers)
                                                            : bare.Post(k.path, headers, "xyz", "image/png");
            ASSERT_TRUE(res) << k.path;
            EXPECT_EQ(res->status, 403) << k.path;
            EXPECT_EQ(res->body, no_token) << k.path;
        }
        const std::string path = k.path;
        const std::string in_address = path + (path.find('?') == std::string::npos ? "?" : "&") + "token=";
        // Sent as GET even for the paths listed under POST. They must give 403 as well, so a
        // caller without the token does not learn which paths exist.
        EXPECT_EQ(bare.Get(in_address + near)->status, 403) << k.path;
        // The POST paths are left out here, since with the right token they would be asked for
        // something they do not do.
        if (std::string(k.method) == "GET") {
            EXPECT_EQ(bare.Get(in_address + test_token)->status, 200) << k.path;
            // A wrong token in the address is not made good by the right one in the header.
            EXPECT_EQ(bare.Get(in_address + near, {{"X-Gleamix-Token", test_token}})->status, 403) << k.path;
        }
    }
    // /save was asked for x.png several times above without the right token; a 403 sent after the
    // file was written would be caught here.
    EXPECT_FALSE(file_exists(r.dir.file("x.png")));
    // The page asks for its script and its style with the token.
    const auto page = bare.Get("/?token=" + test_token);
    // A browser adds no header of ours when it loads a script or a style sheet, so the page has to
    // put the token in their addresses.
    EXPECT_NE(page->body.find("/studio.js?token=" + test_token), std::string::npos);
    EXPECT_NE(page->body.find("/studio.css?token=" + test_token), std::string::npos);
}

// Servers built without a token make one up: 32 hexadecimal digits, different for each server. The
// rest checks which given texts may serve as a token and how two are compared.
TEST(Token, IsMadeAnewEachRunUnlessGiven) {
    ServerOptions none;
    Server a(none), b(none);
    EXPECT_NE(a.token(), b.token());
    for (const Server* s : {&a, &b}) {
        EXPECT_EQ(s->token().size(), 32u);
        EXPECT_EQ(s->token().find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Besides texts that are too short, a space, a quote and a slash are refused. The token is
    // written into the page and into addresses, where such characters would have a meaning of
    // their own.
    for (const char* text : {"abc", "", "has space in it ok", "quote\"0123456789abcdef", "0123456789abcde/"}) {
        EXPECT_FALSE(is_token_text(text)) << text;
    }
    EXPECT_TRUE(is_token_text(test_token));
    EXPECT_TRUE(same_token(test_token, test_token));
    // A correct beginning is not a match, and neither is an empty text.
    EXPECT_FALSE(same_token(test_token.substr(0, 10), test_token));
    EXPECT_FALSE(same_token("", test_token));
}

// Pages of other sites, another port of this machine's included, get
// nothing: not a render's bytes, nor its size through an <img>.
TEST(OtherSites, AreRefusedAndNoAnswerMayBeShownByThem) {
    Running r;
    r.add("sky.png", sky(30, 20, 75, 1));
    // This client sends the right token, so the refusals below come from the browser's headers
    // about the calling site and from nothing else.
    auto c = r.client();
    const std::string own = "http://127.0.0.1:" + std::to_string(r.port);
    struct Case {
        httplib::Headers headers;
        const char* path;
        int status;
    };
    // Browsers set the Sec-Fetch headers themselves and a page's script cannot change them.
    // same-site is refused too, as it ignores the port and so covers other servers on this
    // machine. An Origin of null comes from pages without an origin of their own, such as
    // sandboxed frames. none means that the user opened the address directly. A link from
    // elsewhere may open the page at "/", but may not lead to a render.
    const Case cases[] = {
        {{{"Sec-Fetch-Site", "cross-site"}}, "/render", 403},
        {{{"Sec-Fetch-Site", "same-site"}}, "/render", 403},
        {{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, "/render", 403},
        {{{"Origin", "http://evil.example"}}, "/settings", 403},
        {{{"Origin", "http://127.0.0.1:1"}}, "/settings", 403},
        {{{"Origin", "null"}}, "/settings", 403},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, "/render", 200},
        {{{"Sec-Fetch-Site", "none"}}, "/render", 200},
        // Following a link to the page from elsewhere opens it.
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, "/", 200},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
         "/render", 403},
    };
    for (const Case& k : cases) {
        const auto res = c.Get(k.path, k.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << k.path << " " << k.headers.begin()->second;
        if (k.status == 403) {
            EXPECT_EQ(res->body, refusal("The studio answers no other site's pages.\n"));
        }
    }
    // Every answer, refusals and the busy answer included, keeps to this origin.
    for (const auto& res : {c.Get("/render"), c.Get("/nothing"), c.Get("/render", {{"Origin", "http://x"}}),
                            httplib::Client("127.0.0.1", r.port).Get("/")}) {
        ASSERT_TRUE(res);
        // With this header the browser withholds an answer from pages of other origins that embed
        // it, so even the size of a refusal's body or picture is not shown to them.
        EXPECT_EQ(res->get_header_value("Cross-Origin-Resource-Policy"), "same-origin") << res->status;
    }
}

// Uploads as curl and forms send them; refusals that say why.
TEST(Uploads, TakeRawBodiesOfAnyTypeAndForms) {
    Running r;
    auto c = r.client();
    const auto tga = read_file(GLEAMIX_SOURCE_DIR "/examples/deep_field.tga");
    // The file has to be larger than the 8 KiB form limit, or the upload below would pass without
    // showing that the limit is out of the way.
    ASSERT_GT(tga.size(), 8192u);
    // curl --data-binary's type: the library took it for a form of 8 KiB at most.
    const auto raw = c.Post("/pictures?name=deep_field.tga", text_of(tga), "application/x-www-form-urlencoded");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 201) << raw->body;
    // A plain field comes first, so the server must look for the part that has a file name and not
    // take the first one. Of "night/deep_field.tga" the last part alone is kept as the name.
    httplib::MultipartFormDataItems form{{"note", "a field first", "", ""},
                                         {"file", text_of(tga), "night/deep_field.tga", "image/x-tga"}};
    const auto posted = c.Post("/pictures", form);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 201) << posted->body;
    EXPECT_NE(posted->body.find("\"name\":\"deep_field.tga\",\"width\":640,\"height\":558"), std::string::npos);
    const auto no_file = c.Post("/pictures", httplib::MultipartFormDataItems{{"note", "only this", "", ""}});
    EXPECT_EQ(no_file->status, 400);
    EXPECT_EQ(no_file->body, refusal("The form holds no file: send the picture as a part with a file name (curl -F "
                                     "file=@photo.jpg).\n"));
    // Asked before the body is sent, as curl does for large ones.
    const std::string asked = raw_exchange(
        r.port, head("POST /pictures?name=d.tga", r.port,
                     "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " + std::to_string(tga.size()) +
                         "\r\n") +
                    text_of(tga));
    // The first status line must be the interim answer; the final 201 comes later in the same
    // exchange, after the body has been read.
    EXPECT_EQ(status_line(asked), "HTTP/1.1 100 Continue");
    EXPECT_NE(asked.find("HTTP/1.1 201 Created"), std::string::npos);
    const std::string refused = raw_exchange(
        r.port, "POST /pictures?name=d.tga HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
                    "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // This head is written out without a token. The refusal comes in place of "100 Continue", so
    // the client is not invited to send a body that would be thrown away.
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    // A Save with no body and no length, as curl -X POST sends it: the
    // library waited for a body to the end of the connection.
    const std::string save = raw_exchange(r.port, head("POST /save?name=o.png", r.port, "Connection: close\r\n"));
    EXPECT_EQ(status_line(save), "HTTP/1.1 200 OK");
    EXPECT_NE(save.find("{\"saved\":\"o.png\"}"), std::string::npos);
}

// The picture is stored first and the cap set afterwards, so the render and not the picture runs
// out of room. The answer is 503: nothing is wrong with the request, the server lacks the means to
// meet it.
TEST(Renders, BeyondWhatTheProcessMayTakeAreRefused503) {
    Running r;
    r.add("sky.png", sky(2000, 1500, 75000, 3));
    struct Uncap {
        ~Uncap() { set_memory_cap(unlimited_bytes); }
    } uncap;
    // 20 << 20 is 20,971,520 bytes. The picture's three planes hold 2000 * 1500 * 3 = 9,000,000
    // bytes, and the drawing needs more than the cap allows.
    set_memory_cap(20 << 20);
    const auto res = r.client().Get("/render");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // Only the beginning is compared, as the rest of the message depends on which allocation
    // failed.
    EXPECT_EQ(res->body.rfind("{\"error\":\"Could not allocate ", 0), 0u) << res->body;
}

}  // namespace
}  // namespace gleamix::studio
