// Pictures of 16-bit levels and of floats written at their depth, grey where
// the format has a grey form, and refused by the formats that cannot hold
// them; what other programs read of the files.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "deep_pictures.h"
#include "external_tools.h"
#include "gleamix/gleamix.h"
#include "image/atomic_output.h"
#include "image/codecs.h"
#include "metadata_fixtures.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::Depth;
using gleamix::FileFormat;
using Bytes = std::vector<std::uint8_t>;

// The name "out" is what a refusal puts in its message, which the refusal test relies on. One
// thread is the default, and those bytes are the reference that runs on three threads are compared
// with.
Bytes encode(const PlanarImage& p, FileFormat f, unsigned threads = 1) {
    return gleamix::encode_image(p, f, {}, threads, "out");
}

// Depth::f32 is the deepest form the caller takes, not a conversion: pictures of 8 and 16 bits
// come back through here at their own depth, as the comparisons below need. Without that argument
// the FITS test gets 8 bits even from a float file.
PlanarImage decode_native(const Bytes& bytes) {
    return gleamix::decode_image(bytes, "in", gleamix::ReadFor::picture, Depth::f32);
}

// A file shorter than n gives all its bytes, so comparing a header with a cut-off file fails
// cleanly instead of reading past the end.
std::string text_of(const Bytes& b, std::size_t n) { return std::string(b.begin(), b.begin() + std::min(n, b.size())); }

// How the file stores its samples: "grey" or "RGB", then "8", "16" or
// "float"; for TIFF, its predictor too.
std::string stored_form(const Bytes& bytes, FileFormat format) {
    switch (format) {
        case FileFormat::png:
            // The 8-byte signature, then the length, type, width and height of IHDR at 4 bytes
            // each, put the bit depth at byte 24 and the colour type at 25, where 0 is grey and 2
            // RGB. The bytes must therefore number at least 26.
            return std::string(bytes[25] == 0 ? "grey " : bytes[25] == 2 ? "RGB " : "? ") + std::to_string(bytes[24]);
        case FileFormat::tiff: {
            // TIFFOpen wants a path, so the bytes go through a file in a directory made for this
            // call alone.
            TempDir dir;
            write_file(dir.file("f.tif"), bytes);
            TIFF* t = TIFFOpen(dir.file("f.tif").c_str(), "r");
            if (!t) return "unreadable";
            std::uint16_t spp = 0, bits = 0, format_tag = 0, predictor = 0, photometric = 0;
            // The defaulted getter supplies the standard's value for a tag the file leaves out.
            // Photometric has no such default, so it uses the plain getter; if absent it stays 0,
            // which is neither of the two forms accepted below and gives "? ".
            TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
            TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format_tag);
            TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
            TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFClose(t);
            // The sample count and the photometric tag must agree: one sample with a palette, say,
            // is not taken for grey.
            const bool grey = spp == 1 && photometric == PHOTOMETRIC_MINISBLACK;
            const bool rgb = spp == 3 && photometric == PHOTOMETRIC_RGB;
            // The sample format decides before the bit count does, so 32-bit floats read "float"
            // while 32-bit integers would read "32".
            return std::string(grey ? "grey " : rgb ? "RGB " : "? ") +
                   (format_tag == SAMPLEFORMAT_IEEEFP ? "float" : std::to_string(bits)) + " predictor " +
                   std::to_string(predictor);
        }
        case FileFormat::pnm:
        case FileFormat::pgm:
        case FileFormat::pam: {
            // These headers are short text, so 80 bytes reach past the maximum value, as in
            // "P6\n301 200\n65535\n".
            const std::string head = text_of(bytes, 80);
            const bool wide = head.find("65535") != std::string::npos;
            // P5 marks grey in PNM and PGM; PAM says it with its DEPTH line, where the newline in
            // the search keeps the match to a depth of exactly 1. What matches neither is called
            // RGB.
            const bool grey = head.rfind("P5", 0) == 0 || head.find("DEPTH 1\n") != std::string::npos;
            return std::string(grey ? "grey " : "RGB ") + (wide ? "16" : "8");
        }
        case FileFormat::pfm:
            // PFM has no other sample type, so the case of the second letter is all there is to
            // tell: "Pf" has one channel, "PF" three.
            return text_of(bytes, 3) == "Pf\n" ? "grey float" : text_of(bytes, 3) == "PF\n" ? "RGB float" : "?";
        default:
            return "?";
    }
}

std::uint64_t non_finite_samples(const PlanarImage& p) {
    // Planes of levels hold no floats to look at, and reading their bytes as floats would give a
    // meaningless count.
    if (p.depth != Depth::f32) return 0;
    std::uint64_t n = 0;
    for (const gleamix::Plane* plane : {&p.red, &p.green, &p.blue}) {
        // Samples are counted, not pixels: a grey pixel that is NaN in its three planes adds 3. A
        // grey file stores that value once, yet its reader must report the same 3.
        for (float s : p.samples<float>(*plane)) n += !std::isfinite(s);
    }
    return n;
}

// Every format keeps every depth it holds, bit for bit, in the same bytes
// on any number of threads; deep pictures whose every pixel is grey are
// stored grey, 8-bit ones RGB as they always were.
TEST(DeepWrite, EveryFormatKeepsEachDepthItHolds) {
    struct Case {
        FileFormat format;
        Depth depth;
        bool grey;
        const char* form;
    };
    // The grey flag describes the picture and the form describes the file, so an 8-bit row can be
    // grey and still expect RGB. Pairs that a format refuses are in the refusal test, and levels
    // written to PFM, which come back as floats, are in the PFM test.
    const Case cases[] = {
        {FileFormat::png, Depth::u8, true, "RGB 8"},
        {FileFormat::png, Depth::u16, false, "RGB 16"},
        {FileFormat::png, Depth::u16, true, "grey 16"},
        {FileFormat::tiff, Depth::u8, true, "RGB 8 predictor 2"},
        {FileFormat::tiff, Depth::u16, false, "RGB 16 predictor 2"},
        {FileFormat::tiff, Depth::u16, true, "grey 16 predictor 2"},
        {FileFormat::tiff, Depth::f32, false, "RGB float predictor 3"},
        {FileFormat::tiff, Depth::f32, true, "grey float predictor 3"},
        {FileFormat::pnm, Depth::u8, true, "RGB 8"},
        {FileFormat::pnm, Depth::u16, false, "RGB 16"},
        {FileFormat::pnm, Depth::u16, true, "grey 16"},
        {FileFormat::pam, Depth::u8, true, "RGB 8"},
        {FileFormat::pam, Depth::u16, false, "RGB 16"},
        {FileFormat::pam, Depth::u16, true, "grey 16"},
        {FileFormat::pgm, Depth::u8, true, "grey 8"},
        {FileFormat::pgm, Depth::u16, true, "grey 16"},
        {FileFormat::pfm, Depth::f32, false, "RGB float"},
        {FileFormat::pfm, Depth::f32, true, "grey float"},
    };
    Random rnd{27};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << ", depth " << int(c.depth)
                                        << (c.grey ? ", grey" : ", colour"));
        // Several PNG blocks and TIFF strips, of an odd width.
        const PlanarImage picture = deep_noise(301, 200, c.depth, c.grey, rnd);
        const Bytes bytes = encode(picture, c.format);
        // Three threads must give the very bytes that one thread gave, so the checks that follow
        // need only look at one of the two encodings.
        EXPECT_EQ(encode(picture, c.format, 3), bytes);
        EXPECT_EQ(stored_form(bytes, c.format), c.form);
        const PlanarImage back = decode_native(bytes);
        EXPECT_EQ(deep_difference(picture, back), "");
        EXPECT_EQ(back.non_finite, non_finite_samples(picture));
        // The scale expected is the float nearest to 1e30, widened to double. The double literal
        // 1e30 is a slightly different number and would fail here. Pictures of levels expect a
        // scale of 1.
        EXPECT_EQ(back.float_scale, c.depth == Depth::f32 ? double{1e30f} : 1.0);
    }
}

// Exif with a directory of its own, which a TIFF keeps: Make "Cam" and the
// Exif version.
Bytes exif_with_version() {
    // The offset 38 is the 8-byte header, 2 bytes of count, two entries of 12 and 4 bytes of
    // next-directory link. Another entry in the first directory would move it by 12. Each text
    // here is 4 bytes long, so it sits in its entry's value field and needs no offset of its own.
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                              // header, IFD at 8
            2, 0,                                                      // two entries
            0x0f, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0,            // Make
            0x69, 0x87, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,                 // the Exif IFD, at 38
            0, 0, 0, 0,
            1, 0,
            0x00, 0x90, 7, 0, 4, 0, 0, 0, '0', '2', '3', '0',          // ExifVersion
            0, 0, 0, 0};
}

// Metadata is kept at depth as at 8 bits; but a grey file cannot carry an
// RGB profile, so a grey picture that has one is stored RGB, and keeps it.
TEST(DeepWrite, MetadataIsKeptAtDepthAndAnRgbProfileKeepsTheFileRgb) {
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    struct Case {
        FileFormat format;
        Depth depth;
        bool profile;
        const char* form;
    };
    // The picture is grey in every row, so at one format and depth only the profile decides
    // between the grey and the RGB form.
    const Case cases[] = {
        {FileFormat::png, Depth::u16, true, "RGB 16"},
        {FileFormat::png, Depth::u16, false, "grey 16"},
        {FileFormat::tiff, Depth::u16, true, "RGB 16 predictor 2"},
        {FileFormat::tiff, Depth::f32, true, "RGB float predictor 3"},
        {FileFormat::tiff, Depth::f32, false, "grey float predictor 3"},
    };
    Random rnd{5};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << ", depth " << int(c.depth)
                                        << (c.profile ? ", profile" : ""));
        PlanarImage picture = deep_noise(17, 9, c.depth, true, rnd);
        if (c.profile) picture.metadata.icc = rgb_profile(3000);
        picture.metadata.exif = exif_with_version();
        picture.metadata.xmp.assign(xmp.begin(), xmp.end());
        const Bytes bytes = encode(picture, c.format);
        EXPECT_EQ(stored_form(bytes, c.format), c.form);
        const PlanarImage back = decode_native(bytes);
        EXPECT_EQ(deep_difference(picture, back), "");
        // The same picture written at 8 bits shows what the format itself does to the metadata.
        // Exif is compared with that reading, as a writer may lay it out anew, while the profile
        // and XMP must match the input exactly.
        const gleamix::Metadata eight = decode_native(encode(gleamix::convert_depth(picture, Depth::u8), c.format)).metadata;
        EXPECT_EQ(back.metadata.icc, picture.metadata.icc);
        // Without this check, Exif lost at both depths would compare equal on the next line and
        // pass.
        EXPECT_FALSE(back.metadata.exif.empty());
        EXPECT_EQ(back.metadata.exif, eight.exif);
        EXPECT_EQ(back.metadata.xmp, picture.metadata.xmp);
    }
}

// A file that can seek gets its strips as they are made and its header
// last; a pipe, a file opened to append to and memory get the file whole.
// Every way, at every depth, the bytes are the same, Exif directories and
// all, after whatever the output held before.
TEST(DeepWrite, TiffIsTheSameBytesStreamedIntoAFileAsWrittenWhole) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const Bytes before = {'k', 'e', 'p', 't'};
    // Returns the whole file as it stands after writing, or nothing on failure. Nothing can never
    // pass for a match, as the expected bytes are asserted to exceed 100000.
    const auto into_file = [&](const PlanarImage& p, unsigned threads, const char* mode, const Bytes& first) {
        write_file(path, first);
        std::FILE* f = std::fopen(path.c_str(), mode);
        if (!f) return Bytes{};
        // "r+b" keeps the old bytes but starts at the front, so the position is moved past them by
        // hand. "wb" empties the file and "ab" goes to the end by itself.
        if (mode[0] == 'r') std::fseek(f, 0, SEEK_END);
        const bool ok = gleamix::encode_tiff(p, f, threads);
        // Closing comes first in the condition, so the file is closed even when encoding failed,
        // and buffered bytes are on disk before it is read back.
        return std::fclose(f) == 0 && ok ? read_file(path) : Bytes{};
    };
    const auto into_pipe = [](const PlanarImage& p, unsigned threads) {
        int ends[2];
        if (::pipe(ends) != 0) return Bytes{};
        Bytes got;
        // A pipe holds only a limited amount, far less than these pictures may need, so another
        // thread has to drain it during the write; otherwise the encoder would block for good.
        std::thread reader([&] {
            std::uint8_t chunk[4096];
            // The loop ends when read returns 0, once the writing end is closed, or a negative
            // number on an error.
            for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
            ::close(ends[0]);
        });
        std::FILE* f = ::fdopen(ends[1], "wb");
        const bool ok = f && gleamix::encode_tiff(p, f, threads);
        // Closing the stream is what gives the reader its end of file, so it must come before the
        // join. The bytes in got are used only after the join, when the reader no longer touches
        // them.
        if (f) std::fclose(f);
        reader.join();
        return ok ? got : Bytes{};
    };
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    Random rnd{9};
    for (const Depth depth : {Depth::u8, Depth::u16, Depth::f32}) {
        // Tall enough for several groups of strips on three threads.
        PlanarImage picture = deep_noise(300, 260, depth, false, rnd);
        picture.metadata.icc = rgb_profile(3000);
        picture.metadata.exif = exif_with_version();
        picture.metadata.xmp.assign(xmp.begin(), xmp.end());
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "depth " << int(depth) << ", " << threads << " threads");
            const Bytes whole = encode(picture, FileFormat::tiff, threads);
            // At 8 bits the samples alone are 300 x 260 x 3 = 234000 bytes before compression. The
            // assertion makes sure that the pictures stay large and that an empty result cannot
            // equal them.
            ASSERT_GT(whole.size(), 100000u);
            Bytes after = before;
            // The TIFF must be unchanged although it now starts at byte 4 of the file: the offsets
            // inside it count from its own first byte, not from the start of the file.
            after.insert(after.end(), whole.begin(), whole.end());
            EXPECT_TRUE(into_file(picture, threads, "wb", {}) == whole) << "a new file";
            EXPECT_TRUE(into_file(picture, threads, "r+b", before) == after) << "after other bytes";
            EXPECT_TRUE(into_file(picture, threads, "ab", before) == after) << "appended to";
            EXPECT_TRUE(into_pipe(picture, threads) == whole) << "a pipe";
            // The path still holds the appended file, 4 bytes longer than the new one, so equality
            // also shows that nothing of the old output remains.
            gleamix::write_image(picture, path, threads);
            EXPECT_TRUE(read_file(path) == whole) << "replacing a file";
        }
    }
}

// Shifting the bit pattern gives the low byte first whatever the host's own order: 1.0f is
// 0x3f800000 and becomes 00 00 80 3f.
Bytes little_floats(std::initializer_list<float> values) {
    Bytes b;
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return b;
}

// PFM: little-endian floats under a scale of -1, the bottom row first; a
// picture of levels goes in as their floats s / M.
TEST(DeepWrite, PfmStoresFloatsBottomUpAndLevelsAsTheirFloats) {
    const PlanarImage colour = make_floats(2, 2, [](std::uint32_t x, std::uint32_t y) {
        // Red runs 0, 1, 2, 3 in reading order, so a misplaced pixel shows. The negative green and
        // the blue of 1e30 would show any clamping to the range 0 to 1.
        return Floats{float(x + 2 * y), -0.5f, y ? 1e30f : 0.25f};
    });
    Bytes expected = {'P', 'F', '\n', '2', ' ', '2', '\n', '-', '1', '.', '0', '\n'};
    // Row y = 1, with reds 2 and 3, is expected ahead of row y = 0, with reds 0 and 1; within a
    // row the pixels still run left to right.
    for (const Bytes& row : {little_floats({2, -0.5f, 1e30f, 3, -0.5f, 1e30f}), little_floats({0, -0.5f, 0.25f, 1, -0.5f, 0.25f})}) {
        expected.insert(expected.end(), row.begin(), row.end());
    }
    EXPECT_EQ(encode(colour, FileFormat::pfm), expected);

    Random rnd{3};
    for (Depth depth : {Depth::u8, Depth::u16}) {
        for (bool grey : {false, true}) {
            SCOPED_TRACE(testing::Message() << "depth " << int(depth) << (grey ? ", grey" : ""));
            const PlanarImage levels = deep_noise(7, 5, depth, grey, rnd);
            const Bytes bytes = encode(levels, FileFormat::pfm);
            // Here even an 8-bit grey picture is stored grey, unlike in PNG or TIFF, where it
            // stays RGB.
            EXPECT_EQ(stored_form(bytes, FileFormat::pfm), grey ? "grey float" : "RGB float");
            // What comes back is float, so it is compared with the picture's own conversion: an
            // 8-bit level of 51 must return as 51 / 255, about 0.2.
            EXPECT_EQ(deep_difference(gleamix::convert_depth(levels, Depth::f32), decode_native(bytes)), "");
        }
    }
}

// Nothing is cut to fit: a writer refuses a picture deeper than its format
// holds, and PGM a colour one, before any file is made.
TEST(DeepWrite, WhatAFormatCannotHoldIsRefusedNamingIt) {
    struct Case {
        FileFormat format;
        Depth depth;
        bool grey;
        const char* name;
        const char* what;
    };
    // Some names do more than carry the format: the write by path alone must take "out", with no
    // ending, for TGA and ".PGM" in capitals for PGM. The colour rows for PGM have depths it can
    // hold, so that only the colour is at fault.
    const Case cases[] = {
        {FileFormat::jpeg, Depth::u16, true, "out.jpg", "JPEG files cannot hold 16-bit samples"},
        {FileFormat::webp, Depth::u16, false, "out.webp", "WebP files cannot hold 16-bit samples"},
        {FileFormat::tga, Depth::u16, false, "out.tga", "TGA files cannot hold 16-bit samples"},
        {FileFormat::jpeg, Depth::f32, false, "out.jpeg", "JPEG files cannot hold float samples"},
        {FileFormat::tga, Depth::f32, true, "out", "TGA files cannot hold float samples"},
        {FileFormat::png, Depth::f32, true, "out.png", "PNG files cannot hold float samples"},
        {FileFormat::pnm, Depth::f32, false, "out.ppm", "PNM files cannot hold float samples"},
        {FileFormat::pam, Depth::f32, false, "out.pam", "PAM files cannot hold float samples"},
        {FileFormat::pgm, Depth::f32, true, "out.pgm", "PGM files cannot hold float samples"},
        {FileFormat::pgm, Depth::u8, false, "out.pgm", "PGM files cannot hold a colour picture"},
        {FileFormat::pgm, Depth::u16, false, "out.PGM", "PGM files cannot hold a colour picture"},
    };
    TempDir dir;
    Random rnd{9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanarImage picture = deep_noise(4, 3, c.depth, c.grey, rnd);
        const std::string path = dir.file(c.name);
        // Each way of writing must give this same text; only the name differs, "out" for encoding
        // to memory and the full path for the rest.
        auto message = [&](const std::string& name) { return "Unsupported output file " + name + ": " + c.what + ".\n"; };
        try {
            encode(picture, c.format);
            // A call that returns normally lands here. Without this line a picture that was
            // wrongly accepted would pass, as the checks sit in the handler.
            ADD_FAILURE() << "encoded";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(e.what(), message("out"));
        }
        EXPECT_EQ(write_error(picture, path), message(path));
        try {
            gleamix::write_picture(picture, path, c.format);
            ADD_FAILURE() << "written";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(e.what(), message(path));
        }
        // Onto an output opened beforehand, as the command line writes.
        try {
            // The output is declared inside the try, so it is destroyed as the exception leaves,
            // before the check below looks for a file at the path.
            gleamix::AtomicOutput out(path);
            gleamix::write_image(picture, out, c.format);
            ADD_FAILURE() << "written onto the output";
        } catch (const gleamix::Error& e) {
            EXPECT_EQ(e.what(), message(path));
        }
        // Checked after all the attempts, so a file left by any of the three that were given the
        // path is caught.
        EXPECT_FALSE(file_exists(path));
    }
}

// The command line refuses a colour picture for .pgm before any work, and
// writes a grey one as P5.
TEST(DeepWrite, TheCommandWritesGreyPgmAndRefusesColourPgm) {
    TempDir dir;
    write_file(dir.file("colour.tga"), gleamix::encode_tga(make_image(6, 4, [](std::uint32_t x, std::uint32_t) {
                   // Red reaches 40 x 5 = 200 and fits a byte; green 10 and blue 200 differ in
                   // each pixel, so none is grey.
                   return Pixel{static_cast<std::uint8_t>(40 * x), 10, 200};
               })));
    write_file(dir.file("grey.tga"), gleamix::encode_tga(make_image(6, 4, [](std::uint32_t x, std::uint32_t y) {
                   // The columns rise from 0 to 50 and one pixel stands out at 255, with the three
                   // channels equal throughout.
                   const auto g = static_cast<std::uint8_t>(x == 3 && y == 2 ? 255 : 10 * x);
                   return Pixel{g, g, g};
               })));
    const ExeResult refused = run_gleamix({dir.file("colour.tga"), dir.file("out.pgm")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Unsupported output file " + dir.file("out.pgm") + ": PGM files cannot hold a colour picture.\n");
    EXPECT_FALSE(file_exists(dir.file("out.pgm")));

    const ExeResult written = run_gleamix({"-t", "0.1", dir.file("grey.tga"), dir.file("out.pgm")});
    EXPECT_EQ(written.status, 0) << written.err;
    const Bytes pgm = read_file(dir.file("out.pgm"));
    EXPECT_EQ(text_of(pgm, 11), "P5\n6 4\n255\n");
    // The header is 3 + 4 + 4 = 11 bytes, and 6 x 4 pixels at one byte each make 24; three
    // channels would make 72.
    EXPECT_EQ(pgm.size(), 11u + 24u);
    const PlanarImage back = gleamix::decode_image(pgm, "out.pgm");
    EXPECT_EQ(back.depth, Depth::u8);
    EXPECT_TRUE(gleamix::every_pixel_grey(back));
}

// ---- FITS --------------------------------------------------------------------

// FITS is read by its signature and written by its names like every other
// format, at each depth, grey as NAXIS 2; the HISTORY card says what the
// options say.
TEST(DeepWrite, FitsIsReadAndWrittenLikeTheOtherFormats) {
    TempDir dir;
    Random rnd{31};
    for (Depth depth : {Depth::u8, Depth::u16, Depth::f32}) {
        for (bool grey : {false, true}) {
            SCOPED_TRACE(testing::Message() << "depth " << int(depth) << (grey ? ", grey" : ""));
            const PlanarImage picture = deep_noise(9, 7, depth, grey, rnd);
            gleamix::WriteOptions options;
            options.history = "threshold 0.002";
            gleamix::write_image(picture, dir.file("sky.fits"), 1, options);
            const Bytes bytes = read_file(dir.file("sky.fits"));
            // FITS lays its header out in blocks of 2880 bytes, 36 cards of 80 characters, and the
            // cards looked for are in the first block.
            const std::string header = text_of(bytes, 2880);
            // A card's first 30 columns: the keyword, "= ", the value right-aligned.
            auto card = [](std::string key, std::string value) {
                // The keyword is padded to 8 columns, "= " takes two and the value fills 20: for
                // BITPIX and "16" that is 18 spaces before the digits. A value must not exceed 20
                // characters, or the unsigned subtraction would wrap.
                key.resize(8, ' ');
                return key + "= " + std::string(20 - value.size(), ' ') + value;
            };
            // The standard fixes the order SIMPLE, BITPIX, NAXIS, so the second card starts at 80
            // and the third at 160. A negative BITPIX means floating point.
            EXPECT_EQ(header.substr(80, 30), card("BITPIX", depth == Depth::u8 ? "8" : depth == Depth::u16 ? "16" : "-32"));
            EXPECT_EQ(header.substr(160, 30), card("NAXIS", grey ? "2" : "3"));
            EXPECT_NE(header.find("HISTORY gleamix " GLEAMIX_VERSION " threshold 0.002"), std::string::npos);
            const PlanarImage back = gleamix::read_image(dir.file("sky.fits"), 1, gleamix::ReadFor::picture, nullptr, Depth::f32);
            EXPECT_EQ(deep_difference(picture, back), "");
            // With no depth asked for, the same file is read down to 8 bits, whatever it stores.
            EXPECT_EQ(gleamix::read_image(dir.file("sky.fits")).depth, Depth::u8);
        }
    }
    for (const char* name : {"a.fit", "a.FTS"}) {
        gleamix::write_image(deep_noise(3, 2, Depth::u16, false, rnd), dir.file(name));
        EXPECT_EQ(text_of(read_file(dir.file(name)), 9), "SIMPLE  =") << name;
    }
    // XISF, of the same users, is named rather than taken for TGA.
    Bytes xisf = {'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    // The padding takes the file well past the 18 bytes of a TGA header, so being too short cannot
    // be why it is refused.
    xisf.resize(200, 0);
    try {
        gleamix::decode_image(xisf, "in.xisf");
        ADD_FAILURE() << "read";
    } catch (const gleamix::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported image file in.xisf: XISF files are not read.\n");
    }
    // An 8-bit picture is used so that depth gives no ground for refusal; the name alone must
    // bring this message.
    EXPECT_EQ(write_error(deep_noise(3, 2, Depth::u8, false, rnd), dir.file("out.xisf")),
              "Unsupported output file " + dir.file("out.xisf") + ": XISF files are not written.\n");
}

// ---- Other programs' readings -------------------------------------------------

// tifffile reads the 16-bit and float TIFFs, predictors and all, to the same
// samples; Pillow the 16-bit grey PNG and PGM; pngcheck passes 16-bit PNGs.
TEST(DeepWrite, OtherProgramsReadTheDeepFiles) {
    TempDir dir;
    Random rnd{11};
    struct Case {
        const char* name;
        Depth depth;
        bool grey;
        const char* reader;  // tifffile or pillow
    };
    // Colour PNGs of 16 bits are not compared by sample here; pngcheck gets them at the end.
    const Case cases[] = {
        {"rgb16.tif", Depth::u16, false, "tifffile"}, {"grey16.tif", Depth::u16, true, "tifffile"},
        {"rgbf.tif", Depth::f32, false, "tifffile"},  {"greyf.tif", Depth::f32, true, "tifffile"},
        {"grey16.png", Depth::u16, true, "pillow"},   {"grey16.pgm", Depth::u16, true, "pillow"},
    };
    // The script writes one text line with the rows, columns, channels and sample type, then the
    // raw little-endian samples by row, pixel and channel. Grey arrays gain a third axis so that
    // the line has three numbers for them too.
    const char* script = R"(
import sys
import numpy as np
reader, source, target = sys.argv[1:4]
if reader == 'tifffile':
    import tifffile
    a = tifffile.imread(source)
else:
    from PIL import Image
    a = np.asarray(Image.open(source)).astype(np.uint16)
if a.ndim == 2:
    a = a[:, :, None]
a = a.astype('<f4' if a.dtype.kind == 'f' else '<u2')
with open(target, 'wb') as f:
    f.write(b'%d %d %d ' % a.shape + a.dtype.str.encode() + b'\n')
    f.write(a.tobytes())
)";
    // The skip leaves the test at once, so the pngcheck part does not run either when a Python
    // module is missing.
    if (run_tool("/usr/bin/python3 -c 'import tifffile, PIL, numpy'").status != 0) {
        GTEST_SKIP() << "tifffile, Pillow or numpy missing from /usr/bin/python3";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanarImage picture = deep_noise(37, 21, c.depth, c.grey, rnd);
        gleamix::write_image(picture, dir.file(c.name));
        // tifffile leaves the floating-point predictor to a codec library
        // Debian lacks: libtiff's own copying tool undoes it first.
        std::string source = dir.file(c.name);
        if (c.depth == Depth::f32) {
            source = dir.file("plain.tif");
            const ToolResult copied = run_tool("tiffcp -c none " + dir.file(c.name) + " " + source);
            ASSERT_EQ(copied.status, 0) << copied.output;
        }
        const ToolResult r = run_python(dir, script, std::string(c.reader) + " " + source + " " + dir.file("samples"));
        // The cases share the file "samples", so the test stops when the reader fails rather than
        // compare what an earlier case left there.
        ASSERT_EQ(r.status, 0) << r.output;
        const Bytes got = read_file(dir.file("samples"));
        const int channels = c.grey ? 1 : 3;
        const std::string head = "21 37 " + std::to_string(channels) + (c.depth == Depth::f32 ? " <f4\n" : " <u2\n");
        // This must be an assertion that ends the test: the comparison below steps over
        // head.size() bytes, which is valid only if got is at least that long.
        ASSERT_EQ(text_of(got, head.size()), head);
        Bytes want;
        for (std::uint32_t y = 0; y < 21; ++y) {
            for (std::uint32_t x = 0; x < 37; ++x) {
                for (int ch = 0; ch < channels; ++ch) {
                    // The planes are woven into the script's pixel order, red, green, blue; a grey
                    // picture gives just its red plane.
                    const gleamix::Plane& plane = ch == 0 ? picture.red : ch == 1 ? picture.green : picture.blue;
                    // The index is in bytes, with rows packed at 37 samples: x = 2, y = 1 is
                    // sample 39, so byte 78 at 16 bits and 156 for floats.
                    const std::size_t i = (std::size_t{y} * 37 + x) * sample_bytes(c.depth);
                    want.insert(want.end(), plane.begin() + i, plane.begin() + i + sample_bytes(c.depth));
                }
            }
        }
        // Both ranges are given with their ends, so surplus or missing bytes at the end fail as
        // well as differing ones.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + head.size(), got.end()))
            << "samples differ";
    }
    for (bool grey : {false, true}) {
        gleamix::write_image(deep_noise(300, 40, Depth::u16, grey, rnd), dir.file("check.png"));
        const ToolResult r = run_tool("pngcheck " + dir.file("check.png"));
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

}  // namespace
