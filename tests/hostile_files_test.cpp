// Small hostile files of every format, each refused or read at once within
// the memory bound: 20 times the decoded picture and 64 MiB, measured in a
// child process.  Every fixture is made here.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/memory_limits.h"
#include "image/image.h"
#include "image/jpeg_scans.h"
#include "jpeg_maker.h"
#include "peak_memory.h"
#include "support.h"
#include "tiff_maker.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

std::string error_of(const Bytes& bytes, const std::string& name = "h") {
    try {
        gleamix::decode_image(bytes, name);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

std::string unsupported(const std::string& why) { return "Unsupported image file h: " + why + ".\n"; }
const std::string truncated = "Read error, h file appears truncated.\n";

// ---- TIFF ------------------------------------------------------------------

// A 2 x 2 grey picture and `tags` private entries, each pointing at one value
// of `blob` bytes: in the first directory, or in its Exif directory.
Bytes tag_bomb(std::uint32_t tags, std::uint32_t blob, bool in_exif) {
    RawTiff t;
    const std::uint32_t pixels = t.add({10, 20, 30, 40});
    const std::uint32_t value = t.add(Bytes(blob, 0x5a));
    picture_entries(t, 2, 2, 1, 8, 1, pixels, 4);
    if (in_exif) {
        Bytes exif = {static_cast<std::uint8_t>(tags), static_cast<std::uint8_t>(tags >> 8)};
        for (std::uint32_t k = 0; k < tags; ++k) {
            const std::uint16_t tag = static_cast<std::uint16_t>(0xA500 + k % 0x5000);
            for (std::uint32_t v : {std::uint32_t{tag} | 7u << 16, blob, value}) {
                for (int i = 0; i < 4; ++i) exif.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            }
        }
        exif.resize(exif.size() + 4, 0);
        t.entry(34665, 4, {t.add(exif)});
    } else {
        for (std::uint32_t k = 0; k < tags; ++k) t.entry_at(static_cast<std::uint16_t>(40000 + k), 7, blob, value);
    }
    return t.bytes();
}

// A `side` x `side` picture stored as one deflated grey tile of `tile` on a
// side, all zeros, deflated a piece at a time.
Bytes tile_bomb(std::uint32_t side, std::uint32_t tile) {
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes zeros(1 << 20, 0);
    Bytes packed(1 << 16);
    Bytes out;
    for (std::uint64_t left = std::uint64_t{tile} * tile; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const std::uint64_t take = std::min<std::uint64_t>(left, zeros.size());
            z.next_in = const_cast<Bytes::value_type*>(zeros.data());
            z.avail_in = static_cast<uInt>(take);
            left -= take;
        }
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.insert(out.end(), packed.data(), z.next_out);
        if (left == 0 && z.avail_in == 0 && z.avail_out != 0) break;
    }
    deflateEnd(&z);
    RawTiff t;
    const std::uint32_t data = t.add(out);
    t.entry(256, 4, {side});
    t.entry(257, 4, {side});
    t.entry(258, 3, {8});
    t.entry(259, 3, {8});
    t.entry(262, 3, {1});
    t.entry(277, 3, {1});
    t.entry(322, 4, {tile});
    t.entry(323, 4, {tile});
    t.entry(324, 4, {data});
    t.entry(325, 4, {static_cast<std::uint32_t>(out.size())});
    return t.bytes();
}

// ---- PNG -------------------------------------------------------------------

Bytes png_chunk(const char* type, const Bytes& data, std::uint32_t declared) {
    Bytes c;
    c.reserve(12 + data.size());
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(type[i]));
    c.insert(c.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), data.data(), static_cast<uInt>(data.size()));
    for (int i = 3; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return c;
}

// A 1 x 1 PNG header and then a chunk of `type` that claims a gibibyte.
Bytes png_claiming_a_gibibyte(const char* type) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const Bytes ihdr = png_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    const Bytes big = png_chunk(type, Bytes(8, 'x'), 1u << 30);
    b.insert(b.end(), big.begin(), big.end() - 4);
    return b;
}

// ---- JPEG ------------------------------------------------------------------

std::uint8_t flat(std::uint32_t, std::uint32_t, int c) { return static_cast<std::uint8_t>(90 + 40 * c); }

std::vector<std::size_t> scan_starts(const Bytes& jpeg) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) at.push_back(i);
    }
    return at;
}

// The file with its last scan (a refinement over every block of a
// component, the dearest kind to decode) repeated until it has `scans`.
Bytes with_scans(const Bytes& jpeg, std::size_t scans) {
    const auto starts = scan_starts(jpeg);
    const std::size_t last = starts.back(), end = jpeg.size() - 2;  // before EOI
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t n = starts.size(); n < scans; ++n) {
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(last), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

const Bytes& progressive_2048() {
    static const Bytes bytes = jpeg_bytes({.width = 2048, .height = 2048, .progressive = true}, flat);
    return bytes;
}

// ---- The set ----------------------------------------------------------------

struct Hostile {
    const char* what;
    std::function<Bytes()> make;
    std::string error;     // "" when the file is read
    std::uint64_t pixels;  // of the picture it holds
};

const Hostile hostile[] = {
    {"2000 private TIFF tags on one 256 KB value", [] { return tag_bomb(2000, 256 << 10, false); }, "", 4},
    {"4000 private TIFF tags on one 256 KB value", [] { return tag_bomb(4000, 256 << 10, false); }, "", 4},
    {"4000 Exif entries on one 256 KB value", [] { return tag_bomb(4000, 256 << 10, true); }, "", 4},
    {"a 16384-pixel deflated tile for a 16 x 16 TIFF", [] { return tile_bomb(16, 16384); },
     unsupported("TIFF tiles larger than the picture"), 256},
    {"a 65536-pixel tile claimed for a 16 x 16 TIFF", [] {
         RawTiff t;
         const std::uint32_t data = t.add(Bytes(64, 0));
         for (auto [tag, v] : std::initializer_list<std::pair<std::uint16_t, std::uint32_t>>{
                  {256, 16}, {257, 16}, {258, 8}, {259, 1}, {262, 1}, {277, 1}, {322, 65536}, {323, 65536},
                  {324, data}, {325, 64}}) {
             t.entry(tag, 4, {v});
         }
         return t.bytes();
     },
     unsupported("TIFF tiles larger than the picture"), 256},
    {"a BigTIFF directory claiming 2^62 + 1 entries", [] {
         // Entries a directory that big would take are more bytes than a
         // 64-bit count of them can say.
         Bytes b = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40};
         b.resize(b.size() + 40, 0);
         return b;
     },
     truncated, 1},
    {"a PNG tEXt chunk claiming 1 GiB", [] { return png_claiming_a_gibibyte("tEXt"); }, truncated, 1},
    {"a PNG zTXt chunk claiming 1 GiB", [] { return png_claiming_a_gibibyte("zTXt"); }, truncated, 1},
    {"a PNG iTXt chunk claiming 1 GiB", [] { return png_claiming_a_gibibyte("iTXt"); }, truncated, 1},
    {"a PNG sPLT chunk claiming 1 GiB", [] { return png_claiming_a_gibibyte("sPLT"); }, truncated, 1},
    {"a JPEG of 1001 scans", [] { return with_scans(progressive_2048(), 1001); },
     unsupported("Corrupt JPEG data: more than 1000 scans"), 2048 * 2048},
    {"a PPM claiming 65535 x 65535 in 22 bytes", [] {
         const std::string s = "P6 65535 65535 65535\n";
         return Bytes(s.begin(), s.end());
     },
     truncated, 1},
};

TEST(HostileFiles, EachIsReadOrRefusedAtOnceWithinItsMemory) {
    for (const Hostile& h : hostile) {
        SCOPED_TRACE(h.what);
        const Bytes bytes = h.make();
        EXPECT_EQ(error_of(bytes), h.error);
        if (GLEAMIX_TEST_ADDRESS_SANITIZER) continue;  // its quarantine keeps what was freed
        const auto peak = peak_bytes_of([&] { gleamix::decode_image(bytes, "h"); });
        ASSERT_TRUE(peak);
        EXPECT_LE(*peak, peak_bound(h.pixels)) << bytes.size() << " bytes";
    }
}

// The copies that libtiff and the Exif reader would make of the bombs'
// values are not made: the picture and its other data come through.
TEST(HostileFiles, TagBombsKeepTheirPictureAndDropOnlyWhatOverflows) {
    const PlanarImage first = gleamix::decode_image(tag_bomb(4000, 256 << 10, false), "h");
    EXPECT_EQ(first_difference(make_image(2, 2, [](std::uint32_t x, std::uint32_t y) {
                                   const std::uint8_t v = static_cast<std::uint8_t>(10 + 10 * (2 * y + x));
                                   return Pixel{v, v, v};
                               }),
                               first),
              "");
    EXPECT_TRUE(first.metadata.exif.empty());
    // 4000 entries of 256 KB each: more than the file holds, so not Exif
    // anyone wrote; a few of them fit, and are kept.
    EXPECT_TRUE(gleamix::decode_image(tag_bomb(4000, 256 << 10, true), "h").metadata.exif.empty());
    const PlanarImage few = gleamix::decode_image(tag_bomb(3, 64, true), "h");
    EXPECT_GT(few.metadata.exif.size(), 3u * 64);
    EXPECT_LT(few.metadata.exif.size(), 3u * 64 + 100);
}

// What a chunk claims is checked against what the file has left; where
// nothing tells (a pipe), an ancillary chunk may claim at most the 16 MiB
// libpng would keep of one.  A whole file with a large chunk is read.
TEST(HostileFiles, APngChunkMayClaimNoMoreThanTheFileHasLeft) {
    TempDir dir;
    auto read = [&](const Bytes& bytes, bool through_pipe) -> std::string {
        const std::string file = dir.file("f.png"), pipe = dir.file("p.png");
        write_file(file, bytes);
        std::string name = file;
        if (through_pipe) {
            std::remove(pipe.c_str());
            if (system(("mkfifo " + pipe + " && (cat " + file + " > " + pipe + " &)").c_str()) != 0) return "no pipe";
            name = pipe;
        }
        try {
            gleamix::read_image(name);
        } catch (const gleamix::Error& e) {
            return e.what();
        }
        return "";
    };
    const Bytes claiming = png_claiming_a_gibibyte("tEXt");
    EXPECT_EQ(read(claiming, false), "Read error, " + dir.file("f.png") + " file appears truncated.\n");
    EXPECT_EQ(read(claiming, true), "Unsupported image file " + dir.file("p.png") + ": chunk data is too large.\n");
    // A 1 x 1 grey picture with 2 MB of text before its pixels.
    Bytes whole = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes text = {'k', 0};
    text.resize(2 << 20, 't');
    for (const Bytes& chunk : {png_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13),
                               png_chunk("tEXt", text, static_cast<std::uint32_t>(text.size())),
                               png_chunk("IDAT", {0x78, 0x9c, 0x63, 0x30, 0x00, 0x00, 0x00, 0x32, 0x00, 0x31}, 10),
                               png_chunk("IEND", {}, 0)}) {
        whole.insert(whole.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(read(whole, false), "");
    EXPECT_EQ(read(whole, true), "");
}

// libtiff takes no more at once than the memory check leaves: under a cap
// of 8 MiB a 10 MB XMP packet is dropped (libtiff's allocation for it
// refused), and the picture read.
TEST(HostileFiles, LibtiffAllocatesNoMoreAtOnceThanTheMemoryCheckAllows) {
    RawTiff t;
    const std::uint32_t pixels = t.add({10, 20, 30, 40});
    std::string packet = "<x:xmpmeta>" + std::string(10 << 20, ' ') + "</x:xmpmeta>";
    const std::uint32_t at = t.add(Bytes(packet.begin(), packet.end()));
    picture_entries(t, 2, 2, 1, 8, 1, pixels, 4);
    t.entry_at(700, 1, static_cast<std::uint32_t>(packet.size()), at);
    const Bytes bytes = t.bytes();
    EXPECT_EQ(gleamix::decode_image(bytes, "h").metadata.xmp.size(), packet.size());
    struct Cap {
        Cap() { gleamix::set_memory_cap(std::uint64_t{8} << 20); }
        ~Cap() { gleamix::set_memory_cap(gleamix::unlimited_bytes); }
    } cap;
    const PlanarImage capped = gleamix::decode_image(bytes, "h");
    EXPECT_TRUE(capped.metadata.xmp.empty());
    EXPECT_EQ(capped.red[3], 40);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Scans are counted from the bytes before the first is decoded: a file over
// the limit costs no decoding, read from memory, from a file or from a pipe.
// (Decoding the thousand scans before the refusal took seconds.)
TEST(HostileFiles, AJpegOverTheScanLimitIsRefusedBeforeAnyScanIsDecoded) {
    const Bytes bytes = with_scans(progressive_2048(), 1001);
    const std::string refused = "Corrupt JPEG data: more than 1000 scans.\n";
    TempDir dir;
    write_file(dir.file("many.jpg"), bytes);
    const std::vector<std::pair<std::string, std::function<void()>>> readers = {
        {"memory", [&] { gleamix::decode_image(bytes, "h"); }},
        {"file", [&] { gleamix::read_image(dir.file("many.jpg")); }},
        {"pipe", [&] {
             const std::string pipe = dir.file("pipe");
             ASSERT_TRUE(system(("mkfifo " + pipe + " && (cat " + dir.file("many.jpg") + " > " + pipe + " &)").c_str()) == 0);
             gleamix::read_image(pipe);
         }},
    };
    for (const auto& [how, read] : readers) {
        SCOPED_TRACE(how);
        const double before = cpu_seconds();
        std::string message;
        try {
            read();
        } catch (const gleamix::Error& e) {
            message = e.what();
        }
        const double spent = cpu_seconds() - before;
        EXPECT_NE(message.find(refused), std::string::npos) << message;
        // Generous for a loaded machine; decoding the scans takes seconds.
        EXPECT_LT(spent, 0.1);
    }
}

// Restart markers and fill bytes between the scans are skipped as libjpeg
// skips them: each scan is counted once, none hidden.
TEST(HostileFiles, ScansAreCountedPastRestartMarkersAndFillBytes) {
    const Bytes restarts = jpeg_bytes({.width = 64, .height = 64, .progressive = true, .restart_rows = 1}, flat);
    Bytes filled;
    for (std::size_t i = 0; i < restarts.size(); ++i) {
        if (i + 1 < restarts.size() && restarts[i] == 0xFF && restarts[i + 1] == 0xDA) filled.insert(filled.end(), 3, 0xFF);
        filled.push_back(restarts[i]);
    }
    for (const Bytes& file : {restarts, filled}) {
        const auto starts = scan_starts(file);
        ASSERT_GE(starts.size(), 2u);
        // From inside the first scan's data on, where libjpeg's header reading leaves it.
        std::size_t at = starts[0] + 2 + (file[starts[0] + 2] << 8 | file[starts[0] + 3]);
        const auto scans = gleamix::later_jpeg_scans([&](std::uint8_t* to, std::size_t n) {
            const std::size_t take = std::min(n, file.size() - at);
            std::memcpy(to, file.data() + at, take);
            at += take;
            return take;
        }, 1000);
        EXPECT_EQ(scans.size() + 1, starts.size());
        EXPECT_EQ(error_of(file), "");
        EXPECT_EQ(error_of(with_scans(file, 1001)), unsupported("Corrupt JPEG data: more than 1000 scans"));
    }
    const std::uint8_t restart[] = {0xFF, 0xD0};
    EXPECT_NE(std::search(restarts.begin(), restarts.end(), std::begin(restart), std::end(restart)), restarts.end());
}

// Marker bytes inside marker segments are no scans, and a file at the limit,
// or read from a pipe, still decodes.
TEST(HostileFiles, ScansAreCountedOnlyWhereTheyAre) {
    Bytes bytes = jpeg_bytes({.width = 64, .height = 64, .progressive = true}, flat);
    const auto starts = scan_starts(bytes);
    ASSERT_GE(starts.size(), 2u);
    // A comment between the first two scans holding 1001 scan markers.
    Bytes comment = {0xFF, 0xFE, 0, 0};
    for (int k = 0; k < 1001; ++k) comment.insert(comment.end(), {0xFF, 0xDA, 0x00, 0x08});
    comment[2] = static_cast<std::uint8_t>((comment.size() - 2) >> 8);
    comment[3] = static_cast<std::uint8_t>(comment.size() - 2);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(starts[1]), comment.begin(), comment.end());
    EXPECT_EQ(error_of(bytes), "");
    EXPECT_EQ(error_of(with_scans(bytes, 1000)), "");
    TempDir dir;
    write_file(dir.file("p.jpg"), bytes);
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(system(("mkfifo " + pipe + " && (cat " + dir.file("p.jpg") + " > " + pipe + " &)").c_str()), 0);
    EXPECT_EQ(first_difference(gleamix::decode_image(bytes, "p"), gleamix::read_image(pipe)), "");
}

}  // namespace
