// The ICC profile, Exif and XMP of a picture through TIFF and WebP files.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "image/exif.h"
#include "image/image.h"
#include "pillow.h"
#include "support.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

void put32be(Bytes& b, std::size_t at, std::uint32_t v) {
    // Most significant byte first: 164 is stored as 0, 0, 0, 164. The caller sees to it that b
    // reaches at least to at + 4.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A small ICC profile with a sound header and one tag, for `space` data.
Bytes icc_profile(const char* space = "RGB ") {
    // 128 bytes of header, 4 for the number of tags, 12 for the one table entry and 20 of tag
    // data: 164 in all. The offsets below follow from these sizes.
    Bytes p(128 + 4 + 12 + 20, 0);
    // The header begins with the profile's whole length, so it has to agree with the vector's
    // size.
    put32be(p, 0, static_cast<std::uint32_t>(p.size()));
    // Four characters are copied whatever the length of the text, so space must have at least
    // four; short names are padded with a blank, as in "RGB ".
    std::copy(space, space + 4, p.begin() + 16);
    std::copy_n("XYZ ", 4, p.begin() + 20);
    std::copy_n("acsp", 4, p.begin() + 36);
    put32be(p, 128, 1);
    std::copy_n("desc", 4, p.begin() + 132);
    // The tag's data starts right after the table, at 128 + 4 + 12 = 144, and its 20 bytes end
    // with the profile at 164.
    put32be(p, 136, 144);
    put32be(p, 140, 20);
    // The data holds its own offsets, 144 to 163, so lost or shifted bytes would show in the
    // comparisons.
    for (std::size_t i = 144; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    return p;
}

// Exif in TIFF form: the orientation and the camera make.
Bytes exif_block(std::uint16_t orientation) {
    // "II" means low byte first. "Cam" and its zero byte make four bytes, which just fit in the
    // entry's value field, so nothing is stored outside the directory. Only the low byte of the
    // orientation is written, enough for 1 to 8. The last four zeros say that no further directory
    // follows.
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                         // header, IFD at 8
            2, 0,                                                 // two entries
            0x0f, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0,       // Make, ASCII, "Cam"
            0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
            0, 0, 0, 0};
}

const std::string xmp_text = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";

PlanarImage picture_with_metadata() {
    PlanarImage image = make_image(24, 16, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 15), 90};
    });
    image.metadata.icc = icc_profile();
    // Orientation 1 leaves the picture as it is stored, so a reader has nothing to turn and no
    // orientation to rewrite, and the block can be compared byte for byte.
    image.metadata.exif = exif_block(1);
    image.metadata.xmp.assign(xmp_text.begin(), xmp_text.end());
    return image;
}

TEST(TiffWebpMetadata, WritersKeepWhatTheirFormatHolds) {
    using gleamix::FileFormat;
    const PlanarImage source = picture_with_metadata();
    struct Case {
        FileFormat format;
        // A TIFF holds Exif as directories of its own: a block with no Exif or
        // GPS directory, as here, leaves nothing to read back.
        bool keeps_exif;
    };
    for (const Case c : {Case{FileFormat::tiff, false}, Case{FileFormat::webp, true}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // The pixels are not compared: WebP is written lossy here, and this test is about the
        // metadata alone.
        const PlanarImage back = gleamix::decode_image(gleamix::encode_image(source, c.format), "m");
        EXPECT_EQ(back.metadata.icc, source.metadata.icc);
        EXPECT_EQ(back.metadata.xmp, source.metadata.xmp);
        EXPECT_EQ(back.metadata.exif, c.keeps_exif ? source.metadata.exif : Bytes{});

        // Profiles that would misdescribe RGB pixels, and broken ones, are dropped.
        for (Bytes bad : {icc_profile("GRAY"), icc_profile("CMYK"), Bytes(300, 7)}) {
            // A fresh copy each time, with the Exif and XMP still in place, so that only the
            // profile is at fault.
            PlanarImage odd = source;
            odd.metadata.icc = bad;
            // The two profiles are sound but for their colour space, while the 300 sevens lack
            // even the "acsp" mark. The file must still be written and read in each case.
            EXPECT_TRUE(gleamix::decode_image(gleamix::encode_image(odd, c.format), "m").metadata.icc.empty());
        }
        // Nothing at all: no metadata appears.
        PlanarImage bare = source;
        bare.metadata = {};
        const PlanarImage plain = gleamix::decode_image(gleamix::encode_image(bare, c.format), "m");
        EXPECT_TRUE(plain.metadata.icc.empty() && plain.metadata.exif.empty() && plain.metadata.xmp.empty());
    }
}

// A lossless WebP of `image` with `exif` in an EXIF chunk.
Bytes webp_with_exif(const PlanarImage& image, const Bytes& exif) {
    std::vector<std::uint8_t> rgb;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Pixel p = pixel_at(image, x, y);
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
    }
    std::uint8_t* still = nullptr;
    const int w = static_cast<int>(image.width);
    // The coding is lossless so that a single pixel can be compared exactly after decoding. The
    // last argument but one is the bytes in a row, three a pixel without padding.
    const std::size_t n = WebPEncodeLosslessRGB(rgb.data(), w, static_cast<int>(image.height), w * 3, &still);
    WebPMux* mux = WebPMuxNew();
    // These only point at the bytes and own nothing.
    const WebPData image_data{still, n}, exif_data{exif.data(), exif.size()};
    // The 1 here and in the next call makes the mux keep its own copy, so still is not handed over
    // and is freed separately at the end.
    WebPMuxSetImage(mux, &image_data, 1);
    WebPMuxSetChunk(mux, "EXIF", &exif_data, 1);
    WebPData out{nullptr, 0};
    WebPMuxAssemble(mux, &out);
    // Copied into the vector before WebPDataClear frees the assembled file.
    Bytes bytes(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    WebPFree(still);
    return bytes;
}

TEST(TiffWebpMetadata, WebpTurnsUprightByItsExifWhichThenSaysSo) {
    // Each of the 15 pixels has its own pair of red and green, so a corner that matches can come
    // from no other place. Width and height differ to show whether they were exchanged.
    const PlanarImage stored = make_image(5, 3, [](std::uint32_t x, std::uint32_t y) {
        return Pixel{static_cast<std::uint8_t>(x * 50), static_cast<std::uint8_t>(y * 100), 7};
    });
    for (std::uint16_t orientation : {1, 3, 6, 8}) {
        SCOPED_TRACE(orientation);
        Bytes exif = exif_block(orientation);
        // "Exif\0\0" before the TIFF header, as some writers put it, is accepted too.
        if (orientation == 8) exif.insert(exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
        const PlanarImage got = gleamix::decode_image(webp_with_exif(stored, exif), "o.webp");
        // Orientations 5 to 8 lay the stored rows out as columns, so 5 x 3 becomes 3 x 5.
        const bool swap = orientation >= 5;
        ASSERT_EQ(got.width, swap ? 3u : 5u);
        // The stored top-left pixel (0, 0) lands where the orientation puts it.
        const std::uint32_t w = got.width - 1, h = got.height - 1;
        // With orientation 3 the corner lands at (4, 2), with 6 at (2, 0) and with 8 at (0, 4),
        // counted in the upright picture's own size.
        const std::pair<std::uint32_t, std::uint32_t> corner = orientation == 1 ? std::pair{0u, 0u}
                                                              : orientation == 3 ? std::pair{w, h}
                                                              : orientation == 6 ? std::pair{w, 0u}
                                                                                 : std::pair{0u, h};
        EXPECT_EQ(pixel_at(got, corner.first, corner.second), pixel_at(stored, 0, 0));
        // The pixels have been turned already. An orientation other than 1 left in the block would
        // make the next reader turn them again.
        EXPECT_EQ(gleamix::exif_orientation(got.metadata.exif), 1);
        // For orientation 8 this also shows that the six bytes put before the block are gone.
        EXPECT_EQ(got.metadata.exif, exif_block(1));
    }
}

TEST(TiffWebpMetadata, ARunCarriesTheProfileFromOneFormatToTheOther) {
    TempDir dir;
    const PlanarImage source = picture_with_metadata();
    const std::pair<const char*, const char*> runs[] = {{"in.tif", "out.webp"}, {"in.webp", "out.tif"}};
    for (const auto& [in, out] : runs) {
        SCOPED_TRACE(in);
        // The format is taken from the name, so content and extension agree.
        write_file(dir.file(in), gleamix::encode_image(source, gleamix::format_of_name(in)));
        const ExeResult r = run_gleamix({dir.file(in), dir.file(out)});
        ASSERT_EQ(r.status, 0) << r.err;
        const PlanarImage result = gleamix::read_image(dir.file(out));
        // Only the metadata is compared, since one of the two runs ends in a lossy file.
        EXPECT_EQ(result.metadata.icc, source.metadata.icc);
        EXPECT_EQ(result.metadata.xmp, source.metadata.xmp);
        if (pillow_available()) {
            // Pillow finds the profile where colour-managed readers look for it.
            const std::string icc = dir.file("icc");
            // The profile goes out through a file, so its bytes can be compared whole and no
            // console encoding touches them.
            ASSERT_TRUE(shell("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                              "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).info['icc_profile'])\" '" +
                              dir.file(out) + "' '" + icc + "'"));
            EXPECT_EQ(read_file(icc), source.metadata.icc);
        }
    }
}

}  // namespace

namespace {

// Big-endian Exif in TIFF form with Make, orientation 6, an Exif directory
// (exposure 1/250 and the time taken, stored outside their entries, and an
// interoperability pointer) and a GPS directory.
Bytes camera_exif() {
    // The offsets in the entries are worked out by hand. The main directory is at 8 and takes 2 +
    // 4 * 12 + 4 = 54 bytes, so the Exif directory is at 62. That one takes 42, which puts the
    // exposure at 104, the time at 112 and the GPS directory at 132. An entry added anywhere moves
    // everything behind it.
    Bytes b;
    auto u16 = [&](unsigned v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); };
    auto u32 = [&](std::uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(tag), u16(type), u32(count), u32(value);
    };
    b = {'M', 'M'};
    u16(42), u32(8);
    u16(4);
    entry(0x010F, 2, 4, 'C' << 24 | 'a' << 16 | 'm' << 8);
    // A 16-bit value stands at the front of its four-byte field, which in big-endian order is the
    // upper half.
    entry(0x0112, 3, 1, 6u << 16);
    entry(0x8769, 4, 1, 62);
    entry(0x8825, 4, 1, 132);
    u32(0);
    u16(3);
    entry(0x829A, 5, 1, 104);
    // The count of 20 takes in the zero byte pushed after the 19 characters.
    entry(0x9003, 2, 20, 112);
    entry(0xA005, 4, 1, 0);
    u32(0);
    u32(1), u32(250);
    const std::string when = "2026:12:22 06:00:00";
    b.insert(b.end(), when.begin(), when.end());
    b.push_back(0);
    u16(2);
    // Four values of one byte each fit in the field itself: 2, 3, 0, 0.
    entry(0x0000, 1, 4, 0x02030000);
    entry(0x0001, 2, 2, 'N' << 24);
    u32(0);
    return b;
}

TEST(TiffWebpMetadata, TiffCarriesExifAsItsOwnDirectories) {
    TempDir dir;
    PlanarImage source = picture_with_metadata();
    source.metadata.exif = camera_exif();
    const std::string path = dir.file("exif.tif");
    write_file(path, gleamix::encode_image(source, gleamix::FileFormat::tiff));

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    char* make = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make));
    EXPECT_STREQ(make, "Cam");
    // libtiff stores these offsets through the pointer as 64-bit values, so a narrower variable
    // would be overrun.
    toff_t exif_at = 0, gps_at = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif_at));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gps_at));
    // This makes the Exif directory the current one, and later TIFFGetField calls answer from it.
    // That is why the make and both offsets are fetched beforehand.
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exif_at));
    char* when = nullptr;
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &when));
    EXPECT_STREQ(when, "2026:12:22 06:00:00");
    float exposure = 0;
    // The file holds 1 and 250 as a fraction; libtiff hands it over as one float.
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
    EXPECT_FLOAT_EQ(exposure, 1.0f / 250);
    ASSERT_TRUE(TIFFReadGPSDirectory(t, gps_at));
    std::uint8_t* version = nullptr;
    ASSERT_TRUE(TIFFGetField(t, GPSTAG_VERSIONID, &version));
    EXPECT_EQ(version[0], 2);
    EXPECT_EQ(version[1], 3);
    TIFFClose(t);
    if (shell("command -v tiffinfo >/dev/null")) {
        EXPECT_TRUE(shell("tiffinfo '" + path + "' >/dev/null 2>&1"));
    }

    // Read back as one block: upright, and the same through another round.
    const PlanarImage back = gleamix::read_image(path);
    // The block went in with orientation 6 and must come back saying 1.
    EXPECT_EQ(gleamix::exif_orientation(back.metadata.exif), 1);
    // Compared with the block first read back, not with camera_exif(): a rebuilt block may be laid
    // out differently, but once rebuilt it must no longer change.
    EXPECT_EQ(gleamix::decode_image(gleamix::encode_image(back, gleamix::FileFormat::tiff), "t").metadata.exif,
              back.metadata.exif);
    EXPECT_EQ(gleamix::decode_image(gleamix::encode_image(back, gleamix::FileFormat::webp), "w").metadata.exif,
              back.metadata.exif);
    if (pillow_available()) {
        EXPECT_TRUE(shell("/usr/bin/python3 -c \"import sys; from PIL import Image; e = Image.open(sys.argv[1]).getexif(); "
                          "assert e[0x010F] == 'Cam', e; assert e.get_ifd(0x8769)[0x9003] == '2026:12:22 06:00:00'; "
                          "assert e.get_ifd(0x8825)[1] == 'N'\" '" + path + "'"));
    }
}

TEST(TiffWebpMetadata, BrokenExifIsLeftOutOfATiff) {
    PlanarImage source = picture_with_metadata();
    Bytes broken = camera_exif();
    // The Exif directory starts at 62, so 70 bytes leave its count of three and only half of its
    // first entry.
    broken.resize(70);  // the Exif directory cut off
    // The second block stops before the offset of its first directory. The third is sound, but has
    // neither of the directories a TIFF would take over.
    for (const Bytes& exif : {broken, Bytes{'I', 'I', 42, 0}, exif_block(1)}) {
        source.metadata.exif = exif;
        // Unusable Exif must cost only itself: the picture is still encoded and decoded without an
        // error.
        const PlanarImage back = gleamix::decode_image(gleamix::encode_image(source, gleamix::FileFormat::tiff), "t");
        EXPECT_TRUE(back.metadata.exif.empty());
    }
}

}  // namespace
