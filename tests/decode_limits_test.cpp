// How far a decoder trusts a file's size: every valid file is read, however
// well it compresses; a small hostile one is refused at once, before it
// takes the machine's memory or minutes of work.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "base/memory_limits.h"
#include "base/run_memory.h"
#include "image/image.h"
#include "jpeg_maker.h"
#include "support.h"

namespace {

using namespace testing_support;

// ---- Files made in memory -------------------------------------------------------

extern "C" void append_png(png_structp png, png_bytep data, std::size_t n) {
    // The pointer is the vector png_file hands to png_set_write_fn; libpng calls this for each
    // piece it writes, so appending keeps the file in order.
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// An empty function instead of a null pointer: with null, libpng would fall back on its own flush,
// which takes the I/O pointer for a FILE.
extern "C" void flush_nothing(png_structp) {}

// `sample` must return less than 2^depth, because png_file shifts its result into place without a
// mask and a larger value would spill into a neighbouring pixel.
struct PngFile {
    const char* what;
    std::uint32_t width, height;
    int colour_type, depth;
    bool interlaced;
    std::function<unsigned(std::uint32_t x, std::uint32_t y)> sample;  // palette index or grey level
};

// Packed at the file's depth and compressed as hard as zlib can.
std::vector<std::uint8_t> png_file(const PngFile& f) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed");
    png_set_write_fn(png, &out, append_png, flush_nothing);
    png_set_compression_level(png, 9);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, f.width, f.height, f.depth, f.colour_type,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Entry i is (16i, 255 - 8i, i). The test that reads the file back repeats this formula, so
    // the two have to change together.
    std::vector<png_color> palette(1u << f.depth);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 8), static_cast<png_byte>(i)};
    }
    if (f.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::vector<png_byte>> rows(f.height, std::vector<png_byte>(row_bytes, 0));
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            // PNG packs the leftmost pixel into the highest bits. At depth 4, x = 2 has bit 8 and
            // goes to byte 1 shifted by 4; x = 3 has bit 12 and goes to the same byte shifted by
            // 0.
            const std::size_t bit = std::size_t{x} * f.depth;
            rows[y][bit / 8] |= static_cast<png_byte>(f.sample(x, y) << (8 - f.depth - bit % 8));
        }
    }
    // png_write_image wants the whole picture at once, since Adam7 goes over the rows several
    // times.
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::uint8_t flat(std::uint32_t, std::uint32_t, int c) { return static_cast<std::uint8_t>(90 + 40 * c); }

std::string allocation_message(std::uint64_t bytes) {
    return gleamix::format_message("Could not allocate %llu bytes for image.\n", static_cast<unsigned long long>(bytes));
}

// An empty result means the picture was decoded. Only gleamix::Error is caught, so an exception of
// another type fails the test that called.
std::string error_of(const std::vector<std::uint8_t>& bytes) {
    try {
        gleamix::decode_image(bytes, "pic");
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

// ---- Valid files that compress better than a naive bound allows ----------------------

TEST(ValidFiles, PngsPackedBelowEightBitsAreRead) {
    // One bit a pixel packs 2000 x 2000 into 500000 bytes, but the decoded planes take 12000000.
    // Deflate can shrink data by about 1000 to 1, so a bound that set the planes' size against the
    // file's could refuse such files though they are valid.
    const std::vector<PngFile> files = {
        {"one-colour palette", 2000, 2000, PNG_COLOR_TYPE_PALETTE, 1, false, [](auto, auto) { return 0u; }},
        {"1-bit grey", 4000, 4000, PNG_COLOR_TYPE_GRAY, 1, false, [](auto x, auto y) { return (x / 500 + y / 500) % 2; }},
        {"16-colour palette", 4000, 3000, PNG_COLOR_TYPE_PALETTE, 4, false,
         [](auto x, auto y) { return (x / 250 + y / 250) % 16; }},
        {"interlaced 2-bit grey", 3000, 3000, PNG_COLOR_TYPE_GRAY, 2, true, [](auto x, auto) { return x / 1000; }},
    };
    for (const PngFile& f : files) {
        const auto bytes = png_file(f);
        const std::string error = error_of(bytes);
        EXPECT_EQ(error, "") << f.what << ", " << bytes.size() << " bytes";
        // EXPECT_EQ does not end the test, and decoding again would throw the same error out of
        // it.
        if (!error.empty()) continue;
        const PlanarImage image = gleamix::decode_image(bytes, "pic");
        ASSERT_EQ(image.width, f.width);
        for (std::uint32_t y : {0u, f.height / 3, f.height - 1}) {
            for (std::uint32_t x : {0u, f.width / 2, f.width - 1}) {
                const unsigned v = f.sample(x, y);
                const Pixel want = f.colour_type == PNG_COLOR_TYPE_PALETTE
                                       ? Pixel{static_cast<std::uint8_t>(v * 16), static_cast<std::uint8_t>(255 - v * 8),
                                               static_cast<std::uint8_t>(v)}
                                       : Pixel{static_cast<std::uint8_t>(v * 255 / ((1u << f.depth) - 1)),
                                               static_cast<std::uint8_t>(v * 255 / ((1u << f.depth) - 1)),
                                               static_cast<std::uint8_t>(v * 255 / ((1u << f.depth) - 1))};
                EXPECT_EQ(pixel_at(image, x, y), want) << f.what << " at " << x << ", " << y;
            }
        }
    }
}

TEST(ValidFiles, JpegsOfSeveralScansOrArithmeticCodingAreRead) {
    struct Case {
        const char* what;
        JpegLayout layout;
    };
    // In each scan the component count and indexes come first. 0 to 63 covers all coefficients of
    // a block and the two zeros mean no successive approximation, so the files with listed scans
    // are sequential although they have several.
    const std::vector<Case> files = {
        {"arithmetic", {.width = 1024, .height = 1024, .arithmetic = true}},
        {"luma, then both chroma",
         {.width = 1024, .height = 1024, .scans = {{1, {0}, 0, 63, 0, 0}, {2, {1, 2}, 0, 63, 0, 0}}}},
        {"a scan per component",
         {.width = 1024,
          .height = 1024,
          .scans = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}}}},
        {"progressive and arithmetic", {.width = 1024, .height = 1024, .arithmetic = true, .progressive = true}},
    };
    for (const Case& f : files) {
        const auto bytes = jpeg_bytes(f.layout, flat);
        const std::string error = error_of(bytes);
        EXPECT_EQ(error, "") << f.what << ", " << bytes.size() << " bytes";
        if (!error.empty()) continue;
        const PlanarImage image = gleamix::decode_image(bytes, "pic");
        EXPECT_EQ(image.width, 1024u);
        const Pixel p = pixel_at(image, 512, 700);
        EXPECT_NEAR(p.r, 90, 3) << f.what;
        EXPECT_NEAR(p.b, 170, 3) << f.what;
    }
}

// ---- Small hostile files ------------------------------------------------------------

// The byte offsets of the SOS markers of a JPEG file.
std::vector<std::size_t> scan_starts(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::size_t> at;
    // JPEG coded data follows an 0xFF byte with a stuffed zero or a restart marker, so the pair FF
    // DA does not turn up inside it.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) at.push_back(i);
    }
    return at;
}

// The file with its last scan repeated until it has `scans` in all.
std::vector<std::uint8_t> with_scans(const std::vector<std::uint8_t>& jpeg, std::size_t scans) {
    const auto starts = scan_starts(jpeg);
    // The file must have at least one scan and end in the two-byte EOI marker; the repeated piece
    // runs from the last SOS up to that marker. A file that has `scans` or more already comes back
    // unchanged.
    const std::size_t last = starts.back(), end = jpeg.size() - 2;  // before EOI
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + end);
    for (std::size_t n = starts.size(); n < scans; ++n) out.insert(out.end(), jpeg.begin() + last, jpeg.begin() + end);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

TEST(HostileFiles, AJpegOfMoreThanAThousandScansIsRefusedAsCorrupt) {
    const auto progressive = jpeg_bytes({.width = 64, .height = 64, .progressive = true}, flat);
    ASSERT_LT(scan_starts(progressive).size(), 20u);
    EXPECT_EQ(error_of(with_scans(progressive, 1000)), "");
    EXPECT_EQ(error_of(with_scans(progressive, 1001)), "Unsupported image file pic: Corrupt JPEG data: more than 1000 scans.\n");
}

// A JPEG whose frame header claims width x height, its data that of a tiny picture.
std::vector<std::uint8_t> claiming(std::uint32_t width, std::uint32_t height, bool progressive) {
    auto bytes = jpeg_bytes({.width = 16, .height = 16, .progressive = progressive}, flat);
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
        // C0 marks a baseline frame and C2 a progressive one. Marker, two length bytes and a
        // precision byte come before the size, height first, both big-endian: 30000 is 75 30 in
        // hexadecimal. A side above 65535 would lose its upper bits.
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = static_cast<std::uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<std::uint8_t>(height);
            bytes[i + 7] = static_cast<std::uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return bytes;
}

// A cap for the length of one test.
struct MemoryCap {
    // The destructor sets the cap to unlimited, not to what it was, so two of these must not
    // overlap. It also runs when a test leaves early, which keeps a cap from reaching the next
    // test.
    explicit MemoryCap(std::uint64_t bytes) { gleamix::set_memory_cap(bytes); }
    ~MemoryCap() { gleamix::set_memory_cap(gleamix::unlimited_bytes); }
};

TEST(HostileFiles, ThePlanesTheDecoderAndTheRunAreCountedBeforeAllocating) {
    TempDir dir;
    write_file(dir.file("baseline.jpg"), claiming(30000, 30000, false));
    write_file(dir.file("progressive.jpg"), claiming(30000, 30000, true));
    auto error = [&](const std::string& name, gleamix::ReadFor purpose) -> std::string {
        try {
            gleamix::read_image(dir.file(name), 1, purpose);
        } catch (const gleamix::Error& e) {
            return e.what();
        }
        return "";
    };
    {
        // The planes alone are 30000 x 30000 x 3 = 2700000000 bytes, far above this cap of 100
        // MiB. 11 rows are 990000 bytes; a twelfth would pass a megabyte.
        MemoryCap cap(100 << 20);
        // The planes and the two batches of rows decoded, each a megabyte's
        // worth: 11 rows of 30000 x 3.
        EXPECT_EQ(error("baseline.jpg", gleamix::ReadFor::picture), allocation_message(2700000000 + 2 * 11 * 90000));
    }
    {
        // Room for the planes, not for the whole run nor for the coefficients
        // a file of several scans keeps: 4:2:0, 3750 x 3750 blocks of luma
        // and 1875 x 1875 of each chroma, 128 bytes a block.
        MemoryCap cap(3000000000);
        gleamix::RunShape preview;
        preview.kind = gleamix::RunShape::Kind::studio;
        preview.output = gleamix::FileFormat::png;
        preview.output_in_memory = true;
        EXPECT_EQ(error("baseline.jpg", gleamix::ReadFor::run),
                  allocation_message(gleamix::run_need(preview, 30000, 30000, 2 * 11 * 90000, 1, {}).bytes));
        // The coefficients come to (14062500 + 7031250) x 128 = 2700000000 bytes, as much as the
        // planes. Together they pass the cap, while the planes and row batches alone, 2701980000
        // bytes, would stay under it.
        EXPECT_EQ(error("progressive.jpg", gleamix::ReadFor::picture),
                  allocation_message(2700000000ull + (3750ull * 3750 + 2 * 1875ull * 1875) * 128 + 2 * 11 * 90000));
    }
}

TEST(HostileFiles, APictureThatCannotFitIsRefusedFromItsSizeAlone) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    write_file(dir.file("wide.jpg"), claiming(32000, 32000, true));
    write_file(dir.file("huge.jpg"), claiming(65500, 65500, false));
    write_file(dir.file("fits.tga"), gleamix::encode_tga(make_image(4000, 3000, [](auto x, auto y) {
        return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9};
    })));
    // 3 GB of address space: room for the last picture's run, not the others'.
    const std::string limited = gleamix::format_message("(ulimit -v 3000000; exec '%s' ", GLEAMIX_EXE);
    // Ends the subshell that `limited` opens, so the limit binds one command and not this test.
    // ulimit counts in units of 1024 bytes: 3000000 is 3072000000 bytes, no more than the planes
    // of 32000 x 32000 x 3 need by themselves. The error file is written anew by each command.
    const std::string out =
        gleamix::format_message(" %s) >/dev/null 2>%s", dir.file("out.tga").c_str(), dir.file("err").c_str());
    // The need as the command reckons it, fresh: no pool thread idle yet,
    // every thread's stack kept small, the arenas to one.
    auto command_need = [](std::uint32_t side, std::uint64_t reader_bytes) {
        gleamix::RunShape run;
        run.threads = gleamix::available_threads();
        run.output = gleamix::FileFormat::tga;
        run.rows_as_drawn = true;
        const gleamix::MemoryNeed need = gleamix::run_need(run, side, side, reader_bytes, run.threads, {});
        // An address-space limit counts a thread's whole stack, used or not, so the stacks are
        // added to what run_need gives in bytes.
        const std::uint64_t stack = gleamix::thread_stack_bytes + static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        return need.bytes + (need.pool_threads + need.other_threads) * stack;
    };
    // wide.jpg is progressive: 4:2:0 coefficients of 128 bytes a block.
    // Either reader holds two batches of a megabyte of rows: 10 rows of
    // 32000 x 3, 5 of 65500 x 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {limited + dir.file("wide.jpg") + out,
         allocation_message(command_need(32000, (4000ull * 4000 + 2 * 2000ull * 2000) * 128 + 2 * 10 * 96000))},
        {gleamix::format_message("cat %s | ", dir.file("huge.jpg").c_str()) + limited + "-" + out,
         allocation_message(command_need(65500, 2 * 5 * 196500))},
        {limited + dir.file("fits.tga") + out, ""},
    };
    for (const auto& [command, error] : cases) {
        // In the piped case the shell's status is that of the last command, gleamix, not of cat,
        // which may be cut off when its reader stops early.
        const int status = std::system(command.c_str());
        const auto err = read_file(dir.file("err"));
        EXPECT_EQ(std::string(err.begin(), err.end()), error) << command;
        // Death by a signal gives -1 or a shell code above 128, neither 0 nor 1, so a crash for
        // want of memory is not taken for a refusal.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, error.empty() ? 0 : 1) << command;
    }
}

}  // namespace
