/*
 * Decodes TGA bytes and compares the pixels, or the text of the error, with what is expected. Most
 * pictures come from a generator function, are encoded by tga_bytes in a chosen layout and must
 * come back unchanged, top row first. One table of layouts drives both the round trip and the
 * truncation test, so an entry added there is covered by both. Headers spelled out byte by byte
 * cover odd packets, unsupported kinds, empty pictures and impossible sizes. Larger pictures go
 * through read_image on several threads, once with an observer that checks the rows as they are
 * announced.
 */
#include <gtest/gtest.h>

#include <atomic>


#include "image/byte_reader.h"
#include "image/codecs.h"
#include "image/image.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::decode_tga;

// Every pixel differs from its mirror images, with runs for RLE to find.
PlanarImage asymmetric(std::uint32_t w = 5, std::uint32_t h = 3) {
    return make_image(w, h, [](std::uint32_t x, std::uint32_t y) {
        // At the default 5 x 3, pixels 0 and 1 of the run mirror onto 4 and 3, which lie outside
        // it, so a row read backwards still shows.
        if (y == 1 && x < 3) return Pixel{200, 10, 10};  // a run
        // No value wraps at the default size: the largest are 161, 122 and 53.
        return Pixel{static_cast<std::uint8_t>(x * 40 + 1), static_cast<std::uint8_t>(y * 60 + 2),
                     static_cast<std::uint8_t>(x * 7 + y * 11 + 3)};
    });
}

PlanarImage grey_asymmetric() {
    return make_image(4, 3, [](std::uint32_t x, std::uint32_t y) {
        // The last row is one run of four equal pixels; the values above it reach 160 at most.
        const std::uint8_t g = y == 2 ? 77 : static_cast<std::uint8_t>(x * 50 + y * 9 + 1);
        // Greyscale layouts store the red channel alone, so the picture survives the round trip
        // only if its three channels are equal.
        return Pixel{g, g, g};
    });
}

// Gives the message of the error that decoding throws, or "" when it succeeds. Only gleamix::Error
// is caught, so another exception, such as a failed allocation, escapes and fails the test.
std::string error_of(const std::vector<std::uint8_t>& bytes, const std::string& name = "pic.tga") {
    try {
        decode_tga(bytes, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

struct Variant {
    const char* name;
    TgaLayout layout;
    // Chooses grey_asymmetric as the picture, for layouts that hold one channel.
    bool grey;
};

// The inner braces fill TgaLayout in the order of its fields: type, depth, bottom_up,
// right_to_left, id, map_entry_bits, map_first, extra_map. Thus {10, 24, false, true, "id", 32, 0,
// true} is an RLE picture stored right to left, with a two-byte ID and an unused map of 32-bit
// entries.
const Variant variants[] = {
    {"true colour, top-left", {2, 24}, false},
    {"true colour, bottom-left", {2, 24, true}, false},
    {"true colour, top-right", {2, 24, false, true}, false},
    {"true colour, bottom-right", {2, 24, true, true}, false},
    {"true colour 32-bit", {2, 32, true}, false},
    {"true colour with ID", {2, 24, false, false, "an image id"}, false},
    {"true colour with a colour map", {2, 24, true, false, "", 24, 0, true}, false},
    {"RLE true colour", {10, 24}, false},
    {"RLE true colour 32-bit, bottom-left", {10, 32, true}, false},
    {"RLE with ID and colour map", {10, 24, false, true, "id", 32, 0, true}, false},
    {"greyscale", {3, 8, true}, true},
    {"RLE greyscale", {11, 8}, true},
    {"greyscale with a colour map", {3, 8, false, false, "", 24, 0, true}, true},
    {"colour-mapped, 24-bit map", {1, 8, true}, false},
    {"colour-mapped, 32-bit map, offset", {1, 8, false, true, "xyz", 32, 17}, false},
    {"RLE colour-mapped", {9, 8, true, false, "", 24, 3}, false},
};

TEST(TgaRead, EveryAcceptedVariantGivesThePictureTheRightWayUp) {
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const PlanarImage picture = v.grey ? grey_asymmetric() : asymmetric();
        const auto bytes = tga_bytes(picture, v.layout);
        const PlanarImage got = decode_tga(bytes, "pic.tga");
        // The comparison is with the picture as generated, whatever the layout: the decoder has to
        // undo both flips itself.
        EXPECT_EQ(first_difference(picture, got), "");
        // Bytes after the last pixel (a footer, say) are ignored.
        auto longer = bytes;
        // 0xAB has its top bit set, so an RLE decoder that read on would take it for another run
        // packet.
        longer.insert(longer.end(), 40, 0xAB);
        EXPECT_EQ(first_difference(picture, decode_tga(longer, "pic.tga")), "");
    }
}

TEST(TgaRead, TruncationAtEveryLengthIsReported) {
    const std::string message = "Read error, pic.tga file appears truncated.\n";
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const auto bytes = tga_bytes(v.grey ? grey_asymmetric() : asymmetric(), v.layout);
        // The cuts fall in the header, the ID, the colour map and the pixels in turn, and the
        // message must be the same for all. The full length is left out because it decodes.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + n);
            // An assertion rather than an expectation, so that one fault is not reported again for
            // each remaining length.
            ASSERT_EQ(error_of(prefix), message) << "at length " << n << " of " << bytes.size();
        }
    }
}

TEST(TgaRead, TruncationIsAlsoFoundWhenTheSizeIsUnknown) {
    // Through a stream whose size cannot be known in advance.
    const auto bytes = tga_bytes(asymmetric(), {10, 24, true});
    // One byte short of the 18-byte header, the header alone, half the file, and all but the last
    // byte.
    for (std::size_t n : {std::size_t{17}, std::size_t{18}, bytes.size() / 2, bytes.size() - 1}) {
        std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + n);
        // The stream reads straight from prefix, which must outlive it, and has no file descriptor
        // to ask for a size.
        std::FILE* f = fmemopen(prefix.data(), prefix.size(), "rb");
        ASSERT_NE(f, nullptr);
        gleamix::ByteReader in(f);
        EXPECT_FALSE(in.size().has_value());
        EXPECT_THROW(gleamix::decode_tga(in, "pic.tga"), gleamix::Error) << n;
        std::fclose(f);
    }
}

TEST(ByteReader, AFileGivesWhatTheSameBytesInMemoryGiveWhateverTheSteps) {
    // Steps across the reader's short first reads, its growing ones and its
    // whole buffer, with reads straight into the destination and past the end.
    Random rnd{3};
    // 3 MiB, which the steps below run past.
    std::vector<std::uint8_t> bytes(3 << 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rnd.next());
    TempDir dir;
    write_file(dir.file("bytes"), bytes);
    enum Op { peek, read, skip };
    // Peeks do not advance. The reads and skips before the 2 MiB read add up to 2348597 bytes, so
    // that read finds only 797131 of the 3145728 left; the three steps after it start at the end.
    const std::pair<Op, std::size_t> steps[] = {
        {peek, 512},     {read, 18},      {peek, 70000},  {skip, 100000},  {read, 200000},
        {peek, 1 << 20}, {read, 1 << 20}, {read, 3},      {skip, 1000000}, {peek, 10},
        {read, 2 << 20}, {read, 5},       {skip, 1},      {peek, 1},
    };
    // The first round reads a real file, whose size is known; the second a memory stream, whose
    // size is not.
    for (bool sized : {true, false}) {
        std::FILE* f = sized ? std::fopen(dir.file("bytes").c_str(), "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(f, nullptr);
        // The reader over the vector is the reference, and starts afresh with each round.
        gleamix::ByteReader file(f), memory(bytes);
        EXPECT_EQ(file.size().has_value(), sized);
        for (const auto& [op, n] : steps) {
            if (op == peek) {
                const auto a = file.peek(n), b = memory.peek(n);
                // A peek near the end may give fewer than n bytes; with both ends passed,
                // std::equal compares the lengths too.
                EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << n << " " << sized;
            } else if (op == read) {
                // Both start as zeros, so the part that a short read leaves alone compares equal.
                std::vector<std::uint8_t> a(n), b(n);
                EXPECT_EQ(file.read_some(a.data(), n), memory.read_some(b.data(), n));
                EXPECT_EQ(a, b) << n << " " << sized;
            } else {
                EXPECT_EQ(file.skip(n), memory.skip(n));
            }
            // Checked after peeks as well, to catch one that moves the position.
            EXPECT_EQ(file.position(), memory.position());
        }
        std::fclose(f);
    }
}

TEST(TgaRead, ColourMapIndicesOutsideTheMapReadAsBlack) {
    // 4x1, map of one entry with first index 2: indices 0, 1, 3 are outside it.
    std::vector<std::uint8_t> b = {0, 1, 1, 2, 0, 1, 0, 24, 0, 0, 0, 0, 4, 0, 1, 0, 8, 0x20};
    b.insert(b.end(), {30, 20, 10});  // entry 2: B, G, R
    b.insert(b.end(), {0, 2, 1, 3});
    const PlanarImage got = decode_tga(b, "m.tga");
    EXPECT_EQ(pixel_at(got, 0, 0), (Pixel{0, 0, 0}));
    // Index 2 less the first index 2 is entry 0, stored as blue 30, green 20, red 10.
    EXPECT_EQ(pixel_at(got, 1, 0), (Pixel{10, 20, 30}));
    EXPECT_EQ(pixel_at(got, 2, 0), (Pixel{0, 0, 0}));
    EXPECT_EQ(pixel_at(got, 3, 0), (Pixel{0, 0, 0}));
}

TEST(TgaRead, RlePacketsCrossRowsAndAreCutAtTheLastPixel) {
    // 3x2: one run of 4 pixels crossing the row end, then a raw packet of 5
    // pixels of which only 2 belong to the picture; its rest is never needed.
    std::vector<std::uint8_t> b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 24, 0x20};
    // The top bit of 0x83 marks a run, and the low seven bits give its length less one: 3 + 1 = 4
    // pixels.
    b.insert(b.end(), {0x83, 1, 2, 3});
    // 0x04 announces 4 + 1 = 5 raw pixels, but only two follow. The file ends inside the packet
    // and must still not count as truncated.
    b.insert(b.end(), {0x04, 4, 5, 6, 7, 8, 9});
    const PlanarImage got = decode_tga(b, "r.tga");
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel_at(got, x, 0), (Pixel{3, 2, 1}));
    // The run's fourth pixel, carried over to the next row.
    EXPECT_EQ(pixel_at(got, 0, 1), (Pixel{3, 2, 1}));
    EXPECT_EQ(pixel_at(got, 1, 1), (Pixel{6, 5, 4}));
    EXPECT_EQ(pixel_at(got, 2, 1), (Pixel{9, 8, 7}));
}

TEST(TgaRead, UnsupportedKindsAreNamed) {
    struct Bad {
        // map_type and entry_bits go into header bytes 1 and 7, so a kind can be refused for its
        // map as well as for its type and depth.
        int type, depth, map_type, entry_bits;
    };
    // 15- and 16-bit true colour, 16-bit grey and 16-bit maps are read: see tga_kinds_test.
    const Bad bad[] = {{0, 24, 0, 0},  {4, 24, 0, 0},  {32, 24, 0, 0}, {2, 12, 0, 0}, {2, 8, 0, 0},
                       {10, 14, 0, 0}, {3, 32, 0, 0},  {11, 24, 0, 0}, {1, 8, 0, 0},  {1, 16, 1, 16},
                       {9, 16, 1, 24}, {1, 24, 1, 24}, {255, 255, 0, 0}};
    for (const Bad& k : bad) {
        std::vector<std::uint8_t> b = {0, static_cast<std::uint8_t>(k.map_type), static_cast<std::uint8_t>(k.type),
                                       0, 0, 1, 0, static_cast<std::uint8_t>(k.entry_bits), 0, 0, 0, 0, 1, 0, 1, 0,
                                       static_cast<std::uint8_t>(k.depth), 0x20};
        // Enough zero bytes for the one pixel and its map, so that a short file cannot be the
        // reason for the refusal.
        b.resize(b.size() + 64, 0);
        EXPECT_EQ(error_of(b, "odd.tga"), gleamix::format_message(
                                              "Unsupported TGA file odd.tga (image type %d, %d bits per pixel).\n",
                                              k.type, k.depth));
    }
}

TEST(TgaRead, EmptyPicturesReadAsEmpty) {
    for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 7}, std::pair{9, 0}}) {
        std::vector<std::uint8_t> b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(w), 0,
                                       static_cast<std::uint8_t>(h), 0, 24, 0x20};
        // Nothing follows the header, yet nothing is missing either, so this must not be reported
        // as a truncation.
        const PlanarImage got = decode_tga(b, "e.tga");
        // The side that is not zero is kept: 0 x 7 stays 0 x 7.
        EXPECT_EQ(got.width, static_cast<std::uint32_t>(w));
        EXPECT_EQ(got.height, static_cast<std::uint32_t>(h));
        EXPECT_TRUE(got.red.empty());
    }
}

TEST(TgaRead, HostileHeadersAreRefusedBeforeAnythingIsAllocated) {
    TempDir dir;
    for (int type : {2, 10, 3, 11}) {
        std::vector<std::uint8_t> b = {0, 0, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                       0xff, 0xff, static_cast<std::uint8_t>(type % 8 == 3 ? 8 : 24), 0x20,
                                       0x81, 1, 2};
        // 18 bytes of header and three of data, the length quoted in the failure text below.
        ASSERT_EQ(b.size(), 21u);
        const std::string path = dir.file("hostile.tga");
        write_file(path, b);
        try {
            gleamix::read_tga(path);
            ADD_FAILURE() << "read a 21-byte file as 65535 x 65535";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Read error, " + path + " file appears truncated.\n");
        }
        // The same bytes from memory must be refused too.
        EXPECT_THROW(decode_tga(b, "x"), gleamix::Error);
#if !GLEAMIX_TEST_ADDRESS_SANITIZER
        // With the address space limited to 1 GiB, a reader that allocated the
        // 12 GiB of planes the header asks for would report an allocation
        // failure instead.
        const auto r = run_gleamix({path, dir.file("out.tga")}, "ulimit -v 1048576;");
        // The shell's ulimit -v counts in KiB. A status of 1 shows an ordinary error exit, not a
        // death by signal.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Read error, " + path + " file appears truncated.\n");
#endif
    }
}

TEST(TgaRead, FilesThatCannotBeOpenedGiveTheOpenMessage) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.tga"), "No such file or directory"},
        {dir.path, "Is a directory"},
        {dir.file("missing.tga/x.tga"), "No such file or directory"},
    };
    // Linux lets a folder be opened for reading and fails only the read, yet the folder must give
    // the open message like the others.
    for (const auto& [path, reason] : cases) {
        try {
            gleamix::read_image(path);
            ADD_FAILURE() << path;
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Trouble opening TGA file " + path + "\n" + reason + "\n");
        }
    }
}

TEST(TgaRead, RowsOfEveryWidthNearAMultipleOfSixteenReadIntact) {
    // True-colour rows are split sixteen pixels at a time where they can be,
    // the rest one at a time; every pixel of a row differs in every channel.
    for (std::uint32_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 50u}) {
        const PlanarImage picture = make_image(width, 3, [](std::uint32_t x, std::uint32_t y) {
            // At the widest, x = 49 and y = 2, the values are 129, 249 and 5: none wraps, so
            // neighbours stay distinct in each channel.
            return Pixel{static_cast<std::uint8_t>(x + 40 * y), static_cast<std::uint8_t>(100 + 3 * x + y),
                         static_cast<std::uint8_t>(250 - 5 * x)};
        });
        // Top-left, bottom-up and right-to-left, as each stores the rows or pixels in another
        // order.
        for (const TgaLayout& layout : {TgaLayout{2, 24}, TgaLayout{2, 24, true}, TgaLayout{2, 24, false, true}}) {
            TempDir dir;
            write_file(dir.file("rows.tga"), tga_bytes(picture, layout));
            for (unsigned threads : {1u, 2u})
                EXPECT_EQ(first_difference(picture, gleamix::read_image(dir.file("rows.tga"), threads)), "")
                    << width << " " << layout.bottom_up << " " << layout.right_to_left;
        }
    }
}

// Checks that every row it is told of holds its final bytes then, and counts
// how often each row is told.
struct RowsSeen final : gleamix::RowsRead {
    // Held by reference: the picture must outlive the observer.
    const PlanarImage& want;
    // Atomic because rows() may be called from several threads at once. Atomics cannot be moved,
    // so the vector gets its full length in the constructor and never grows.
    std::vector<std::atomic<int>> told;
    std::atomic<bool> all_final{true};
    explicit RowsSeen(const PlanarImage& p) : want(p), told(p.height) {}
    void rows(const PlanarImage& image, std::uint32_t first, std::uint32_t count, unsigned) override {
        // Written without first + count, which could wrap: with first 10 and count 4294967295 the
        // sum is 9 and would pass.
        if (first > image.height || count > image.height - first) {
            all_final = false;
            return;
        }
        for (std::uint32_t y = first; y < first + count; ++y) {
            ++told[y];
            const std::size_t at = std::size_t{y} * image.width;
            // The bytes are compared during the call, not after the read, so rows announced too
            // early are caught even if they are filled in later.
            for (const auto plane : {&PlanarImage::red, &PlanarImage::green, &PlanarImage::blue})
                if (!std::equal((image.*plane).begin() + at, (image.*plane).begin() + at + image.width,
                                (want.*plane).begin() + at))
                    all_final = false;
        }
    }
};

TEST(TgaRead, RowsPlacedInParallelAreToldOnceEachWithTheirFinalBytes) {
    // Uncompressed rows in either order, of several blocks of rows; RLE rows,
    // read one after the other, are told nothing.
    Random rnd{11};
    const PlanarImage picture = noise_image(700, 400, rnd);
    TempDir dir;
    const std::pair<TgaLayout, int> cases[] = {{{2, 24}, 1}, {{2, 24, true}, 1}, {{2, 32, true, true}, 1}, {{10, 24}, 0}};
    for (const auto& [layout, times] : cases) {
        write_file(dir.file("p.tga"), tga_bytes(picture, layout));
        for (unsigned threads : {1u, 4u}) {
            // A new observer for each read, since the counts would otherwise add up.
            RowsSeen seen(picture);
            EXPECT_EQ(first_difference(picture, gleamix::read_image(dir.file("p.tga"), threads, gleamix::ReadFor::picture, &seen)), "");
            EXPECT_TRUE(seen.all_final) << layout.image_type << " " << layout.bottom_up;
            // Uncompressed rows must be told exactly once, which also shows that none was skipped;
            // RLE rows not at all.
            for (std::uint32_t y = 0; y < picture.height; ++y)
                ASSERT_EQ(seen.told[y], times) << y << " " << layout.image_type << " " << layout.bottom_up << " " << threads;
        }
    }
}

TEST(TgaRead, LargeFilesStreamThroughTheBufferIntact) {
    Random rnd{7};
    // Rows of 3333 bytes, 2333100 in all; noise keeps the RLE file from being any smaller.
    const PlanarImage picture = noise_image(1111, 700, rnd);
    TempDir dir;
    for (const TgaLayout& layout : {TgaLayout{2, 24, true}, TgaLayout{10, 32}}) {
        write_file(dir.file("big.tga"), tga_bytes(picture, layout));
        // Raw rows are read in blocks, on each thread at once.
        for (unsigned threads : {1u, 3u})
            EXPECT_EQ(first_difference(picture, gleamix::read_image(dir.file("big.tga"), threads)), "") << threads;
    }
}

}  // namespace
