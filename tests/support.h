// Small pictures, TGA bytes and temporary folders for the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"

// AddressSanitizer, in gcc's spelling or clang's: its shadow memory does not
// fit the address-space limits that some tests run the program under.
#if defined(__SANITIZE_ADDRESS__)
#define GLEAMIX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLEAMIX_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef GLEAMIX_TEST_ADDRESS_SANITIZER
#define GLEAMIX_TEST_ADDRESS_SANITIZER 0
#endif

namespace testing_support {

using gleamix::PlanarImage;

struct Pixel {
    std::uint8_t r, g, b;
    bool operator==(const Pixel&) const = default;
};

PlanarImage make_image(std::uint32_t width, std::uint32_t height,
                       const std::function<Pixel(std::uint32_t x, std::uint32_t y)>& colour);
Pixel pixel_at(const PlanarImage& image, std::uint32_t x, std::uint32_t y);

// "" when equal, else where and how the pictures first differ.
std::string first_difference(const PlanarImage& expected, const PlanarImage& actual);

// A deterministic source of numbers for generated pictures.
struct Random {
    std::uint64_t state;
    std::uint64_t next();
    double uniform();                       // [0, 1)
    std::uint32_t below(std::uint32_t n);   // [0, n)
};

// A picture of random bytes, the pixels drawn from `rnd` row by row: noise
// compresses badly and takes every path of a codec.
PlanarImage noise_image(std::uint32_t width, std::uint32_t height, Random& rnd);

// A night sky, the picture most tests flare: a faint glow, grain in its
// lower half (so that a file of it holds both smooth and noisy rows), and
// stars of many colours and strengths, one in about `every` pixels, each a
// single pixel or a core of 3 x 3; the first is white.
PlanarImage sky(std::uint32_t width, std::uint32_t height, std::uint32_t every = 400, std::uint64_t seed = 1);

// How a test writes a TGA file.
struct TgaLayout {
    int image_type = 2;        // 1, 2, 3, 9, 10, 11
    int depth = 24;            // 8, 24, 32
    bool bottom_up = false;    // descriptor bit 5 clear
    bool right_to_left = false;  // descriptor bit 4 set
    std::string id;            // image ID bytes
    int map_entry_bits = 24;   // for the colour-mapped types
    int map_first = 0;         // first colour map entry index
    bool extra_map = false;    // a colour map on a type that does not use it
};

// Encodes `image` in the layout.  Greyscale layouts take the red channel;
// mapped layouts build a palette of the picture's colours (at most 256).
std::vector<std::uint8_t> tga_bytes(const PlanarImage& image, const TgaLayout& layout);

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir);

// Runs the gleamix executable with the arguments.
struct ExeResult {
    int status;
    std::string out;
    std::string err;
};
ExeResult run_gleamix(const std::vector<std::string>& args, const std::string& prefix = "");

// Starts args[0], looked up on PATH, with the rest as its arguments and its
// standard output on /dev/null, for a test that signals or kills it; -1 when
// it cannot be started.
pid_t spawn_quietly(const std::vector<std::string>& args);

// "" when `image` is written to `path`, else the message of the failure.
std::string write_error(const PlanarImage& image, const std::string& path);

}  // namespace testing_support
