/*
 * Builds the fixtures for image tests: synthetic pictures, hand-encoded TGA bytes, temporary
 * directories, and ways to run the gleamix executable and collect what it prints. Pictures come
 * from a seeded generator, so a failing case can be reproduced from its seed. A typical path makes
 * an image, encodes it with a chosen TGA layout, writes the bytes into a temporary directory, runs
 * the program on them and compares the results. Command runs go through a shell, so arguments are
 * quoted first, and captured output is read back before its directory is removed.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "gleamix/error.h"

// POSIX leaves this declaration to the program; it is passed on so that spawned children inherit
// the environment.
extern char** environ;

namespace testing_support {

// Calls colour exactly once per pixel, row by row from the left. Callbacks that draw from a Random
// rely on this order: changing it would change the picture a seed gives.
PlanarImage make_image(std::uint32_t width, std::uint32_t height,
                       const std::function<Pixel(std::uint32_t, std::uint32_t)>& colour) {
    PlanarImage image;
    gleamix::allocate_planes(image, width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Pixel p = colour(x, y);
            // Widening y first keeps the product out of 32-bit arithmetic, where 65536 * 65536
            // would wrap to 0.
            const std::size_t i = std::size_t{y} * width + x;
            image.red[i] = p.r;
            image.green[i] = p.g;
            image.blue[i] = p.b;
        }
    }
    return image;
}

// Takes one draw per pixel and cuts the three channels from its low 24 bits, so the caller's
// generator advances by width * height steps.
PlanarImage noise_image(std::uint32_t width, std::uint32_t height, Random& rnd) {
    return make_image(width, height, [&](std::uint32_t, std::uint32_t) {
        const auto v = rnd.next();
        return Pixel{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
    });
}

// Paints a dim glow, then stamps stars over it, about one per `every` pixels: 100 x 100 with every
// = 500 gives 20. The order of random draws is part of the result, so adding or moving one changes
// the image for a given seed.
PlanarImage sky(std::uint32_t width, std::uint32_t height, std::uint32_t every, std::uint64_t seed) {
    Random rnd{seed};
    const double w = width, h = height;
    PlanarImage image = make_image(width, height, [&](std::uint32_t x, std::uint32_t y) {
        const double glow = 30 * std::exp(-std::pow((x - 0.4 * w) / (0.5 * w), 2) - std::pow((y - 0.6 * h) / (0.4 * h), 2));
        // Only the lower half gets grain, 0 to 13, shared by all three channels; the upper half
        // stays smooth and uses no draws.
        const double grain = y < height / 2 ? 0 : rnd.below(14);
        // The brightest possible value is 4 + 1.2 * 30 + 13 = 53, so the cast cannot overflow.
        const auto level = [&](double k) { return static_cast<std::uint8_t>(4 + k * glow + grain); };
        return Pixel{level(0.9), level(0.8), level(1.2)};
    });
    // Raising `every` to at least 1 avoids a division by zero, and the outer max asks for at least
    // one star however small the image.
    const std::uint64_t stars = std::max<std::uint64_t>(1, image.pixel_count() / std::max(every, 1u));
    // The pixel count test matters for an empty image, where below(0) would be a modulo by zero.
    for (std::uint64_t k = 0; image.pixel_count() > 0 && k < stars; ++k) {
        const std::uint32_t cx = rnd.below(width), cy = rnd.below(height), core = rnd.below(2);
        Pixel c{255, 255, 255};
        // The first star is drawn pure white; later ones get 150 to 255 in each channel.
        if (k > 0) {
            c = {static_cast<std::uint8_t>(150 + rnd.below(106)), static_cast<std::uint8_t>(150 + rnd.below(106)),
                 static_cast<std::uint8_t>(150 + rnd.below(106))};
        }
        // A core of 0 gives a single pixel and 1 gives a 3 x 3 block clipped at the edges.
        // Subtracting min(cy, core) keeps the unsigned coordinate from wrapping below 0 in the
        // first row.
        for (std::uint32_t y = cy - std::min(cy, core); y <= std::min(height - 1, cy + core); ++y) {
            for (std::uint32_t x = cx - std::min(cx, core); x <= std::min(width - 1, cx + core); ++x) {
                const std::size_t i = std::size_t{y} * width + x;
                const bool centre = x == cx && y == cy;
                // Pixels around the centre get three fifths of its level, for example 255 becomes
                // 153.
                image.red[i] = centre ? c.r : static_cast<std::uint8_t>(c.r * 3 / 5);
                image.green[i] = centre ? c.g : static_cast<std::uint8_t>(c.g * 3 / 5);
                image.blue[i] = centre ? c.b : static_cast<std::uint8_t>(c.b * 3 / 5);
            }
        }
    }
    return image;
}

Pixel pixel_at(const PlanarImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = std::size_t{y} * image.width + x;
    return {image.red[i], image.green[i], image.blue[i]};
}

// Treats a as the expected image and b as the actual one, and returns an empty string when they
// match. Sizes are compared first, since the pixel loop indexes both images with a's dimensions.
std::string first_difference(const PlanarImage& a, const PlanarImage& b) {
    std::ostringstream s;
    if (a.width != b.width || a.height != b.height) {
        s << "size " << a.width << "x" << a.height << " vs " << b.width << "x" << b.height;
        return s.str();
    }
    for (std::uint32_t y = 0; y < a.height; ++y) {
        for (std::uint32_t x = 0; x < a.width; ++x) {
            const Pixel p = pixel_at(a, x, y), q = pixel_at(b, x, y);
            if (!(p == q)) {
                // Channels are widened to int because a stream prints a std::uint8_t as a
                // character.
                s << "first difference at (" << x << ", " << y << "): expected (" << int{p.r} << ", "
                  << int{p.g} << ", " << int{p.b} << ") got (" << int{q.r} << ", " << int{q.g} << ", "
                  << int{q.b} << ")";
                return s.str();
            }
        }
    }
    return "";
}

// This is the SplitMix64 step: the state moves by a fixed odd constant and the output is a
// scrambled copy of it, so equal seeds give equal sequences on every platform.
std::uint64_t Random::next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// Keeps the top 53 bits, which a double holds exactly, and scales them into the range from 0 up to
// but not including 1.
double Random::uniform() { return (next() >> 11) * 0x1.0p-53; }
// Gives 0 to n - 1; n must not be 0.
std::uint32_t Random::below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

namespace {

// Low byte first, as TGA stores its 16-bit fields: 300 becomes 0x2C 0x01.
void put16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(x & 0xff);
    v.push_back((x >> 8) & 0xff);
}

}  // namespace

// Encodes in two stages: pixels are first gathered in file order as byte groups, then written
// after the header, id and colour map, either plainly or as packets. Types 9 to 11 are the
// run-length forms of 1 to 3, so 10 has base 2.
std::vector<std::uint8_t> tga_bytes(const PlanarImage& image, const TgaLayout& t) {
    const int base = t.image_type > 8 ? t.image_type - 8 : t.image_type;
    const bool rle = t.image_type > 8;
    // The stored pixels in file order, each as its bytes.
    std::vector<Pixel> palette;
    std::map<std::uint32_t, int> index_of;
    std::vector<std::vector<std::uint8_t>> pixels;
    for (std::uint32_t fy = 0; fy < image.height; ++fy) {
        for (std::uint32_t fx = 0; fx < image.width; ++fx) {
            // Flips happen here, so a bottom-up file starts with the image's last row while the
            // picture it describes stays the same.
            const std::uint32_t y = t.bottom_up ? image.height - 1 - fy : fy;
            const std::uint32_t x = t.right_to_left ? image.width - 1 - fx : fx;
            const Pixel p = pixel_at(image, x, y);
            if (base == 2) {
                std::vector<std::uint8_t> px{p.b, p.g, p.r};
                // A filler fourth byte, distinct from the colour data's source.
                if (t.depth == 32) px.push_back(0x5a);
                pixels.push_back(px);
            } else if (base == 3) {
                // Greyscale stores red alone, so the image should have equal channels if it is to
                // survive a round trip.
                pixels.push_back({p.r});
            } else {
                const std::uint32_t key = p.r << 16 | p.g << 8 | p.b;
                auto it = index_of.find(key);
                if (it == index_of.end()) {
                    // Palette entries are numbered in order of first appearance, and stored
                    // indices are shifted by map_first: the third colour with map_first 10 is
                    // stored as 12.
                    it = index_of.emplace(key, static_cast<int>(palette.size())).first;
                    palette.push_back(p);
                }
                pixels.push_back({static_cast<std::uint8_t>(it->second + t.map_first)});
            }
        }
    }
    // Indices must fit in one byte. With map_first 10, at most 246 colours pass; beyond that the
    // truncated indices gathered above are discarded by the throw.
    if (palette.size() + t.map_first > 256) throw std::runtime_error("too many colours for a palette");

    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(t.id.size()));
    const bool has_map = base == 1 || t.extra_map;
    out.push_back(has_map ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(t.image_type));
    const unsigned map_length = base == 1 ? static_cast<unsigned>(palette.size()) : t.extra_map ? 3 : 0;
    put16(out, has_map ? t.map_first : 0);
    put16(out, map_length);
    out.push_back(has_map ? t.map_entry_bits : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, image.width);
    put16(out, image.height);
    out.push_back(static_cast<std::uint8_t>(t.depth));
    // Bit 0x20 marks top-down rows, 0x10 right-to-left columns, and the low bits count alpha bits
    // per pixel.
    out.push_back(static_cast<std::uint8_t>((t.bottom_up ? 0 : 0x20) | (t.right_to_left ? 0x10 : 0) |
                                            (t.depth == 32 ? 8 : 0)));
    out.insert(out.end(), t.id.begin(), t.id.end());
    if (base == 1) {
        for (const Pixel& p : palette) {
            out.insert(out.end(), {p.b, p.g, p.r});
            if (t.map_entry_bits == 32) out.push_back(0xff);
        }
    } else if (t.extra_map) {
        // Three filler entries that no pixel refers to, each rounded up to whole bytes: 15 bits
        // take 2 bytes, so 6 in total.
        for (unsigned i = 0; i < map_length * ((t.map_entry_bits + 7) / 8); ++i) out.push_back(0xEE);
    }
    if (!rle) {
        for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Runs of equal pixels become run packets, the rest raw packets; packets
    // cross row ends freely.
    for (std::size_t i = 0; i < pixels.size();) {
        std::size_t run = 1;
        while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i]) ++run;
        if (run >= 2) {
            // The high bit marks a run and the low seven hold the length less one: 5 gives 0x84,
            // and the limit of 128 gives 0xFF.
            out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), pixels[i].begin(), pixels[i].end());
            i += run;
            continue;
        }
        std::size_t raw = 1;
        // A raw packet stops just before a pixel that equals its successor, leaving that pair to a
        // run. A B C C becomes 0x01 A B, then 0x81 C.
        while (i + raw < pixels.size() && raw < 128 &&
               !(i + raw + 1 < pixels.size() && pixels[i + raw] == pixels[i + raw + 1])) {
            ++raw;
        }
        out.push_back(static_cast<std::uint8_t>(raw - 1));
        for (std::size_t k = 0; k < raw; ++k) out.insert(out.end(), pixels[i + k].begin(), pixels[i + k].end());
        i += raw;
    }
    return out;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "gleamix-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the final
    // name is known only afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory iteration has no specified order, so sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields an empty vector, the same as an empty file; use file_exists
// to tell them apart.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

std::string quote(const std::string& s) {
    std::string q = "'";
    // A quote inside single quotes must close them, add an escaped quote and reopen: a'b becomes
    // 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// The prefix goes to the shell unquoted, so it can hold shell syntax, while the program path and
// arguments are passed literally.
ExeResult run_gleamix(const std::vector<std::string>& args, const std::string& prefix) {
    TempDir capture;
    std::string command = prefix;
    for (const std::string& word : {std::string(GLEAMIX_EXE)}) command.append(" ").append(quote(word));
    for (const auto& a : args) command.append(" ").append(quote(a));
    command.append(" >").append(quote(capture.file("out")));
    command.append(" 2>").append(quote(capture.file("err"))).append(" </dev/null");
    const int raw = std::system(command.c_str());
    ExeResult r;
    // Death by signal is reported the way shells do it, so signal 11 gives 139 whether the shell
    // or its child was hit.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = slurp(capture.file("out"));
    r.err = slurp(capture.file("err"));
    return r;
}

// Starts the program without waiting, so the caller must reap the returned pid. args must hold at
// least the program name, which is searched for in PATH; -1 means the spawn failed.
pid_t spawn_quietly(const std::vector<std::string>& args) {
    // argv needs mutable char pointers, so the words are copied, and the copy must outlive the
    // spawn call.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; standard error stays that of the test.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Returns the message of a gleamix::Error, or an empty string on success; other exceptions pass
// through to the caller.
std::string write_error(const PlanarImage& image, const std::string& path) {
    try {
        gleamix::write_image(image, path);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace testing_support
