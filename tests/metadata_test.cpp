/*
 * Sends pictures with ICC, Exif and XMP blocks through gleamix::encode_image and decode_image and
 * checks which blocks come back, and in what form. For reading, the helpers splice chunks or
 * segments into a plain encoded PNG or JPEG, so that a test controls each byte of the metadata.
 * For writing, a test attaches Metadata to a picture, encodes it and decodes the result. The last
 * two tests leave files in a temporary directory, where Python with Pillow and the command-line
 * checkers judge them. The tests share constant strings and nothing that changes, so they can run
 * in any order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "external_tools.h"
#include "image/icc_profile.h"
#include "image/image.h"
#include "metadata_fixtures.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::FileFormat;
using gleamix::Metadata;
using Bytes = std::vector<std::uint8_t>;

// ---- Fixtures made here -----------------------------------------------------

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    // PNG stores its lengths and checks with the high byte first, so k = 0 takes bits 24 to 31.
    // The vector must already hold at + 4 bytes, since nothing grows here.
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

const std::string xmp_packet =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/png\"/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// XMP that repeats the Exif orientation, as photo editors write it.
std::string xmp_turned(char orientation) {
    // One character stands for the whole orientation value, so a test can compare the text before
    // and after with nothing but that digit changed.
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description tiff:Orientation=\"" +
           std::string(1, orientation) + "\"/></rdf:RDF></x:xmpmeta>";
}

// Four solid quadrants, so that a turned picture shows which way it turned.
PlanarImage quadrants(std::uint32_t w, std::uint32_t h) {
    // For 16 by 8 the right half starts at x = 8 and the lower half at y = 4. The four colours
    // differ, so each corner can be told from the other three after a turn or a mirroring.
    return make_image(w, h, [=](std::uint32_t x, std::uint32_t y) {
        const bool right = x >= w / 2, bottom = y >= h / 2;
        if (!right && !bottom) return Pixel{200, 30, 30};
        if (right && !bottom) return Pixel{30, 200, 30};
        if (!right) return Pixel{30, 30, 200};
        return Pixel{220, 220, 220};
    });
}

// A PNG with `chunks` (type and data) inserted after IHDR; `bad_crc` spoils
// the check of the first of them.
struct Chunk {
    std::string type;
    Bytes data;
};
Bytes png_with(const Bytes& png, const std::vector<Chunk>& chunks, bool bad_crc = false) {
    // The 33 bytes are 8 of signature and 25 of IHDR: length 4, type 4, data 13 and CRC 4. New
    // chunks go in right behind them because IHDR must come first and iCCP must stand before the
    // picture data.
    Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        Bytes body(chunks[k].type.begin(), chunks[k].type.end());
        body.insert(body.end(), chunks[k].data.begin(), chunks[k].data.end());
        Bytes head(4), check(4);
        put_u32(head, 0, static_cast<std::uint32_t>(chunks[k].data.size()));
        // The CRC covers type and data but not the length, which is why the body is built apart
        // from the head. Flipping the lowest bit makes the check wrong while the length stays
        // right, so a reader can still find the next chunk.
        put_u32(check, 0, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))) ^
                              (bad_crc && k == 0 ? 1u : 0u));
        for (const Bytes* part : {&head, &body, &check}) out.insert(out.end(), part->begin(), part->end());
    }
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

Bytes zlib_packed(const Bytes& data) {
    // compressBound gives the largest size the packed data can take. compress then sets size to
    // the length really used, and the resize below cuts off the unused tail, which would otherwise
    // end up in the chunk.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
    out.resize(size);
    return out;
}

Bytes iccp_chunk(const Bytes& profile) {
    // An iCCP chunk holds a profile name, a NUL that ends it, and a compression method, where 0
    // means deflate. The zlib stream follows at once.
    Bytes data = {'p', 'r', 'o', 'f', 0, 0};
    const Bytes packed = zlib_packed(profile);
    data.insert(data.end(), packed.begin(), packed.end());
    return data;
}

// A JPEG with the segments (marker and payload) inserted after SOI.
struct Segment {
    int marker;
    Bytes data;
};
Bytes jpeg_with(const Bytes& jpeg, const std::vector<Segment>& segments) {
    // The first two bytes are the SOI marker, which has to stay in front of everything else in the
    // file.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const Segment& s : segments) {
        // A JPEG segment length counts its own two bytes but not the marker. It has to fit 16
        // bits, so a payload can have at most 65533 bytes; a longer one would lose its high bits
        // in the casts below.
        const std::size_t length = s.data.size() + 2;
        out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(s.marker), static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)});
        out.insert(out.end(), s.data.begin(), s.data.end());
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Segment icc_segment(const Bytes& profile, std::size_t from, std::size_t size, int sequence, int count) {
    // The length 12 takes in the NUL that ends the literal, which is part of the identifier. With
    // the sequence number and the count, 14 bytes stand before the profile data. The caller must
    // keep from + size within the profile.
    Segment s{0xE2, bytes_of(std::string("ICC_PROFILE", 12))};
    s.data.push_back(static_cast<std::uint8_t>(sequence));
    s.data.push_back(static_cast<std::uint8_t>(count));
    s.data.insert(s.data.end(), profile.begin() + from, profile.begin() + from + size);
    return s;
}

Segment exif_segment(const Bytes& tiff) {
    // The explicit length keeps both NULs of the identifier; a string made from the pointer alone
    // would stop at the first.
    Segment s{0xE1, bytes_of(std::string("Exif\0\0", 6))};
    s.data.insert(s.data.end(), tiff.begin(), tiff.end());
    return s;
}

Segment xmp_segment(const std::string& xmp) {
    // The identifier has 28 characters, and the 29th byte is the NUL that parts it from the
    // packet. Exif and XMP share the marker 0xE1, so this prefix is what tells them apart.
    Segment s{0xE1, bytes_of(std::string("http://ns.adobe.com/xap/1.0/", 29))};
    s.data.insert(s.data.end(), xmp.begin(), xmp.end());
    return s;
}

PlanarImage with_metadata(PlanarImage image, Metadata m) {
    image.metadata = std::move(m);
    return image;
}

// ---- Reading ---------------------------------------------------------------

TEST(Metadata, OnlySoundProfilesOfRgbPicturesAreKept) {
    struct Case {
        const char* what;
        std::size_t at;
        const char* bytes;  // four bytes written at `at`
        bool kept;
    };
    // Each row overwrites one four-byte field of a good profile of 3000 bytes. The false size
    // 0x0bb9 is 3001, one too many. A count of 256 tags needs 132 + 256 * 12 = 3204 bytes. A tag
    // of 3000 bytes that starts at 144 ends at 3144, and the offset 16 points back into the
    // header.
    const Case cases[] = {
        {"as made", 0, nullptr, true},
        {"Lab connection space", 20, "Lab ", true},
        {"input device", 12, "scnr", true},
        {"greyscale", 16, "GRAY", false},
        {"CMYK", 16, "CMYK", false},
        {"no signature", 36, "acsq", false},
        {"an odd connection space", 20, "X,Z ", false},
        {"abstract", 12, "abst", false},
        {"device link", 12, "link", false},
        {"named colours", 12, "nmcl", false},
        {"rendering intent out of range", 64, "\0\0\xff\xff", false},
        {"size larger than the data", 0, "\0\0\x0b\xb9", false},
        {"tag count beyond the data", 128, "\0\0\x01\0", false},
        {"tag beyond the data", 140, "\0\0\x0b\xb8", false},
        {"tag inside the header", 136, "\0\0\0\x10", false},
    };
    for (const Case& c : cases) {
        Bytes profile = rgb_profile(3000);
        // memcpy takes exactly four bytes, so the NULs inside the literals count as data. The row
        // without bytes leaves the profile as it was made.
        if (c.bytes) std::memcpy(profile.data() + c.at, c.bytes, 4);
        // The check is called directly first, and then the round trip has to agree with it, so a
        // profile that the check refuses may not slip through the encoder or the decoder.
        EXPECT_EQ(gleamix::icc_profile_fits_rgb(profile), c.kept) << c.what;
        // What is kept survives a PNG, libpng's checks and all.
        const PlanarImage back = gleamix::decode_image(
            gleamix::encode_image(with_metadata(quadrants(4, 4), {profile, {}, {}}), FileFormat::png), "p.png");
        EXPECT_EQ(back.metadata.icc, c.kept ? profile : Bytes{}) << c.what;
    }
}

TEST(Metadata, JpegProfileOverSeveralSegmentsIsJoinedInSequenceOrder) {
    const Bytes plain = gleamix::encode_image(quadrants(16, 8), FileFormat::jpeg);
    const Bytes profile = rgb_profile(150000);
    // This is the most profile data one segment can carry: 65535 less 2 bytes of length, 12 of
    // identifier and 2 of numbering. The 150000 bytes therefore split into 65519, 65519 and 18962.
    const std::size_t part = 65519;
    // Segments are numbered from 1, so part k starts at (k - 1) * part. The minimum shortens the
    // third, which would otherwise read past the end of the profile.
    auto seg = [&](int k) {
        return icc_segment(profile, (k - 1) * part, std::min(part, profile.size() - (k - 1) * part), k, 3);
    };
    struct Case {
        const char* what;
        std::vector<Segment> segments;
        bool kept;
    };
    // The profile is kept whole or not at all. In the row with disagreeing counts the third
    // segment carries the right bytes but claims to be one of four. The last row is a complete
    // sequence of one segment, yet its header still declares 150000 bytes where 50000 arrive.
    const Case cases[] = {
        {"in order", {seg(1), seg(2), seg(3)}, true},
        {"out of order", {seg(3), seg(1), seg(2)}, true},
        {"one missing", {seg(1), seg(3)}, false},
        {"one twice", {seg(1), seg(2), seg(2), seg(3)}, false},
        {"counts disagree", {seg(1), seg(2), icc_segment(profile, 2 * part, profile.size() - 2 * part, 3, 4)}, false},
        {"numbered 0", {icc_segment(profile, 0, 1000, 0, 1)}, false},
        {"a greyscale profile", {icc_segment(rgb_profile(4000, "GRAY"), 0, 4000, 1, 1)}, false},
        {"a profile with a false size", {icc_segment(profile, 0, 50000, 1, 1)}, false},
    };
    for (const Case& c : cases) {
        const PlanarImage got = gleamix::decode_image(jpeg_with(plain, c.segments), "p.jpg");
        EXPECT_EQ(got.metadata.icc, c.kept ? profile : Bytes{}) << c.what;
        EXPECT_EQ(got.width, 16u) << c.what;
    }
}

// The pixels are turned while decoding, so both copies of the orientation, in Exif and in XMP,
// have to read 1 afterwards. If either still said 6, the next program to honour it would turn the
// picture a second time.
TEST(Metadata, JpegExifAndXmpAreReadExifTurnedUpright) {
    const Bytes plain = gleamix::encode_image(quadrants(16, 8), FileFormat::jpeg);
    const PlanarImage got =
        gleamix::decode_image(jpeg_with(plain, {exif_segment(exif_with(6)), xmp_segment(xmp_turned('6'))}), "e.jpg");
    EXPECT_EQ(got.width, 8u);  // turned
    EXPECT_EQ(got.metadata.exif, exif_with(1));
    EXPECT_EQ(got.metadata.xmp, bytes_of(xmp_turned('1')));
    EXPECT_TRUE(got.metadata.icc.empty());
}

TEST(Metadata, PngChunksAreReadExifTurnedUpright) {
    const PlanarImage stored = quadrants(16, 8);
    const Bytes plain = gleamix::encode_image(stored, FileFormat::png);
    const Bytes profile = rgb_profile(3000);
    // The key has 17 characters, and five NULs follow: the end of the key, the compression flag,
    // the method, an empty language tag and an empty translated key. A flag of 0 means that the
    // text is not packed.
    Bytes itxt = bytes_of(std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp_turned('8'));
    const PlanarImage got = gleamix::decode_image(
        png_with(plain, {{"iCCP", iccp_chunk(profile)}, {"eXIf", exif_with(8)}, {"iTXt", itxt}}), "m.png");
    EXPECT_EQ(got.metadata.icc, profile);
    EXPECT_EQ(got.metadata.exif, exif_with(1));
    EXPECT_EQ(got.metadata.xmp, bytes_of(xmp_turned('1')));
    // Orientation 8: the stored top-left corner shows at the bottom left.
    ASSERT_EQ(got.width, 8u);
    // Of the orientations that swap width and height, 6 would put this corner at (7, 0), 5 at (0,
    // 0) and 7 at (7, 15), so the position settles which turn was made. PNG is lossless, so the
    // pixels can be compared exactly.
    EXPECT_EQ(pixel_at(got, 0, 15), pixel_at(stored, 0, 0));
    EXPECT_EQ(pixel_at(got, 7, 0), pixel_at(stored, 15, 7));
}

TEST(Metadata, PngXmpIsReadFromEveryKindOfTextChunk) {
    const Bytes plain = gleamix::encode_image(quadrants(4, 4), FileFormat::png);
    const std::string key = "XML:com.adobe.xmp";
    // The three chunk types agree only up to the NUL behind the keyword. What stands between that
    // and the text differs, so the caller passes it as after_key.
    auto with_key = [&](const std::string& after_key, const Bytes& text) {
        Bytes data = bytes_of(key + std::string(1, '\0') + after_key);
        data.insert(data.end(), text.begin(), text.end());
        return data;
    };
    const Bytes xmp = bytes_of(xmp_packet);
    struct Case {
        const char* what;
        Chunk chunk;
    };
    // iTXt puts a flag, a method and two strings ended by NUL before the text; in the deflated row
    // the flag is 1 and the language is "en". zTXt has a single method byte, and its text is
    // always packed. tEXt has nothing in between.
    const Case cases[] = {
        {"iTXt", {"iTXt", with_key(std::string("\0\0\0\0", 4), xmp)}},
        {"iTXt deflated", {"iTXt", with_key(std::string("\1\0en\0\0", 6), zlib_packed(xmp))}},
        {"zTXt", {"zTXt", with_key(std::string("\0", 1), zlib_packed(xmp))}},
        {"tEXt", {"tEXt", with_key("", xmp)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gleamix::decode_image(png_with(plain, {c.chunk}), "x.png").metadata.xmp, xmp) << c.what;
    }
    // Another keyword is another text.
    EXPECT_TRUE(gleamix::decode_image(png_with(plain, {{"tEXt", bytes_of(std::string("Comment\0hello", 13))}}), "c.png")
                    .metadata.xmp.empty());
}

// A file is read for its pixels: metadata that is broken is left behind,
// never the reason a picture cannot be opened.
TEST(Metadata, BrokenMetadataIsDroppedAndThePictureStillRead) {
    const PlanarImage stored = quadrants(16, 8);
    const Bytes png = gleamix::encode_image(stored, FileFormat::png);
    const Bytes jpeg = gleamix::encode_image(stored, FileFormat::jpeg);
    const Bytes profile = rgb_profile(3000);
    Bytes torn_exif = exif_with(6);
    torn_exif.resize(20);  // the IFD cut short
    // The name "p", its NUL and method 0 are well formed. The stream is not: the low four bits of
    // its first byte are 1, where zlib needs 8 for deflate.
    Bytes not_zlib = {'p', 0, 0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* what;
        Bytes file;
    };
    // Damage is placed at each layer: the chunk check, the compression, the container and the
    // profile or TIFF inside. The torn Exif keeps the count of two entries but only 10 of the 12
    // bytes of the first, so the orientation entry is missing altogether.
    const Case cases[] = {
        {"iCCP not deflated", png_with(png, {{"iCCP", not_zlib}})},
        {"eXIf with a bad CRC", png_with(png, {{"eXIf", exif_with(1)}}, true)},
        {"iCCP of a greyscale profile", png_with(png, {{"iCCP", iccp_chunk(rgb_profile(3000, "GRAY"))}})},
        {"iCCP of a profile with a false size", png_with(png, {{"iCCP", iccp_chunk(Bytes(profile.begin(), profile.begin() + 2000))}})},
        {"eXIf of no TIFF", png_with(png, {{"eXIf", bytes_of("not exif at all")}})},
        {"eXIf torn", png_with(png, {{"eXIf", torn_exif}})},
        {"ICC segment of no profile", jpeg_with(jpeg, {icc_segment(Bytes(500, 9), 0, 500, 1, 1)})},
        {"Exif segment torn", jpeg_with(jpeg, {exif_segment(torn_exif)})},
    };
    for (const Case& c : cases) {
        PlanarImage got;
        // The picture is declared outside so that the checks below can use it. The name has no
        // extension and serves PNG and JPEG alike, so the decoder has to tell them apart by their
        // bytes.
        ASSERT_NO_THROW(got = gleamix::decode_image(c.file, "broken")) << c.what;
        EXPECT_TRUE(got.metadata.icc.empty()) << c.what;
        EXPECT_TRUE(got.metadata.exif.empty()) << c.what;
        ASSERT_EQ(got.width, 16u) << c.what;  // a torn IFD turns nothing when its orientation is gone
        // 0x89 is the first byte of the PNG signature. Only PNG rows compare pixels, because JPEG
        // does not give back the exact values.
        if (c.file[0] == 0x89) {
            EXPECT_EQ(first_difference(stored, got), "") << c.what;
        }
    }
}

// ---- Writing ----------------------------------------------------------------

TEST(Metadata, PngAndJpegOutputsCarryWhatThePictureCarries) {
    // The orientation is already 1, so the Exif block can be expected back byte for byte. The
    // profile is long enough to need three JPEG segments.
    const Metadata m{rgb_profile(150000), exif_with(1), bytes_of(xmp_packet)};
    for (FileFormat in : {FileFormat::png, FileFormat::jpeg}) {
        for (FileFormat out : {FileFormat::png, FileFormat::jpeg}) {
            const PlanarImage first = gleamix::decode_image(
                gleamix::encode_image(with_metadata(quadrants(16, 8), m), in), "in");
            // The second file is written from what the first one yielded, not from m, so a block
            // lost or altered on either pass shows up in the comparison.
            const PlanarImage second = gleamix::decode_image(gleamix::encode_image(first, out), "out");
            EXPECT_EQ(second.metadata.icc, m.icc) << int(in) << " to " << int(out);
            EXPECT_EQ(second.metadata.exif, m.exif) << int(in) << " to " << int(out);
            EXPECT_EQ(second.metadata.xmp, m.xmp) << int(in) << " to " << int(out);
        }
    }
}

TEST(Metadata, WhatAFileCannotHoldOrWouldMisleadIsLeftOut) {
    const PlanarImage picture = quadrants(16, 8);
    struct Case {
        const char* what;
        Metadata given;
        FileFormat format;
        Metadata written;
    };
    const Bytes big_exif = exif_with(1, 70000);
    const Bytes big_xmp(70000, 'x');
    // The limits come from JPEG alone: 70000 bytes exceed one segment, and a profile of 255 *
    // 65519 + 1 bytes would need a 256th, which the one-byte count cannot express. A PNG chunk has
    // room for the same blocks. An orientation other than 1 is rewritten rather than dropped, and
    // the rest of its block stays.
    const Case cases[] = {
        {"Exif beyond one JPEG segment", {{}, big_exif, {}}, FileFormat::jpeg, {}},
        {"the same in a PNG chunk", {{}, big_exif, {}}, FileFormat::png, {{}, big_exif, {}}},
        {"XMP beyond one JPEG segment", {{}, {}, big_xmp}, FileFormat::jpeg, {}},
        {"the same in a PNG chunk", {{}, {}, big_xmp}, FileFormat::png, {{}, {}, big_xmp}},
        {"a sideways orientation", {{}, exif_with(6), {}}, FileFormat::jpeg, {{}, exif_with(1), {}}},
        {"the same in a PNG", {{}, exif_with(5), {}}, FileFormat::png, {{}, exif_with(1), {}}},
        {"a sideways XMP, JPEG", {{}, {}, bytes_of(xmp_turned('6'))}, FileFormat::jpeg, {{}, {}, bytes_of(xmp_turned('1'))}},
        {"a sideways XMP, PNG", {{}, {}, bytes_of(xmp_turned('6'))}, FileFormat::png, {{}, {}, bytes_of(xmp_turned('1'))}},
        {"a greyscale profile, JPEG", {rgb_profile(3000, "GRAY"), {}, {}}, FileFormat::jpeg, {}},
        {"a greyscale profile, PNG", {rgb_profile(3000, "GRAY"), {}, {}}, FileFormat::png, {}},
        {"a profile beyond 255 JPEG segments", {rgb_profile(255 * 65519 + 1), {}, {}}, FileFormat::jpeg, {}},
        {"garbage for Exif", {{}, bytes_of("garbage, not TIFF"), {}}, FileFormat::png, {}},
    };
    for (const Case& c : cases) {
        const Bytes file = gleamix::encode_image(with_metadata(picture, c.given), c.format);
        const PlanarImage got = gleamix::decode_image(file, "out");
        EXPECT_EQ(got.metadata.icc, c.written.icc) << c.what;
        EXPECT_EQ(got.metadata.exif, c.written.exif) << c.what;
        EXPECT_EQ(got.metadata.xmp, c.written.xmp) << c.what;
        // The encoder does not turn the pixels of a sideways row. Had it written orientation 6 or
        // 5 as given, the decoder would have turned the picture and the width would be 8.
        EXPECT_EQ(got.width, 16u) << c.what;
    }
}

// ---- Files of other programs, read back by other programs --------------------

// Makes in.png and in.jpg as Pillow writes them: an sRGB profile, Exif with
// orientation 6 (shown turned a quarter clockwise) and a camera name, and XMP
// (in the JPEG by hand: Pillow here cannot write it there).
const char* const make_inputs = R"PY(
import sys
from PIL import Image, ImageCms, PngImagePlugin
d, xmp = sys.argv[1], sys.argv[2].encode()
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
open(d + "/profile.icc", "wb").write(icc)
open(d + "/packet.xmp", "wb").write(xmp)
im = Image.new("RGB", (48, 32))
for x in range(48):
    for y in range(32):
        im.putpixel((x, y), [(200, 30, 30), (30, 200, 30), (30, 30, 200), (220, 220, 220)][(x >= 24) + 2 * (y >= 16)])
ex = Image.Exif()
ex[0x0112] = 6
ex[0x010F] = "Cam"
info = PngImagePlugin.PngInfo()
info.add_itxt("XML:com.adobe.xmp", xmp.decode())
im.save(d + "/in.png", icc_profile=icc, exif=ex.tobytes(), pnginfo=info)
im.save(d + "/plain.jpg", icc_profile=icc, exif=ex.tobytes(), quality=98, subsampling=0)
j = open(d + "/plain.jpg", "rb").read()
app1 = b"http://ns.adobe.com/xap/1.0/\0" + xmp
open(d + "/in.jpg", "wb").write(j[:2] + b"\xff\xe1" + (len(app1) + 2).to_bytes(2, "big") + app1 + j[2:])
)PY";

// Checks an output against the input Pillow turned upright itself.
const char* const check_output = R"PY(
import sys
from PIL import Image, ImageOps
d, src, out = sys.argv[1:4]
want = ImageOps.exif_transpose(Image.open(d + "/" + src)).convert("RGB")
im = Image.open(d + "/" + out)
assert im.info.get("icc_profile") == open(d + "/profile.icc", "rb").read(), "profile"
ex = im.getexif()
assert ex.get(0x0112) == 1 and ex.get(0x010F) == "Cam", "exif %r" % dict(ex)
xmp = open(d + "/packet.xmp", "rb").read()
if im.format == "PNG":
    got = im.info.get("XML:com.adobe.xmp", "").encode()
else:
    got = [v for k, v in im.applist if k == "APP1" and v.startswith(b"http://ns.adobe.com/xap/1.0/\0")][0][29:]
assert got == xmp, "xmp %r" % got
assert im.size == want.size == (32, 48), "size %r %r" % (im.size, want.size)
im = im.convert("RGB")
worst = max(abs(a - b) for p, q in zip(im.getdata(), want.getdata()) for a, b in zip(p, q))
assert worst <= (0 if src.endswith("png") and out.endswith("png") else 40), "pixels differ by %d" % worst
print("ok")
)PY";

TEST(Metadata, PillowFilesKeepProfileExifAndXmpThroughEveryPngAndJpegPair) {
    TempDir dir;
    // The packet goes through the shell in single quotes. That works because it holds double
    // quotes but no single one, which has to stay so if the text is changed.
    const ToolResult made = run_python(dir, make_inputs, "'" + dir.path + "' '" + xmp_packet + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* in : {"in.png", "in.jpg"}) {
        for (const char* out : {"out.png", "out.jpg"}) {
            // Dropping "in." leaves the input's type, so in.png and out.jpg give png-out.jpg. Each
            // of the four pairs gets its own file, and none can pass on the output of another.
            const std::string name = std::string(in).substr(3) + "-" + out;
            // I_Scale 0: no flares, so that the pixels compare with the input's.
            const ExeResult run = run_gleamix({"0.01", "20", "0", dir.file(in), dir.file(name)});
            ASSERT_EQ(run.status, 0) << run.err;
            const ToolResult checked = run_python(dir, check_output, "'" + dir.path + "' " + in + " " + name);
            EXPECT_EQ(checked.status, 0) << in << " to " << out << ": " << checked.output;
            // Pillow may tolerate a file that is slightly malformed, so a separate checker for
            // each format looks at the structure too.
            const std::string checker = name.ends_with(".png") ? "pngcheck -q " : "jpeginfo -c ";
            const ToolResult valid = run_tool(checker + "'" + dir.file(name) + "'");
            EXPECT_EQ(valid.status, 0) << name << ": " << valid.output;
        }
    }
}

TEST(Metadata, PillowReadsBackALargeProfileSplitOverJpegSegments) {
    TempDir dir;
    const Bytes profile = rgb_profile(150000);
    // The profile is also saved by itself, so the script can compare what Pillow joins from the
    // segments with the original bytes.
    write_file(dir.file("profile.icc"), profile);
    gleamix::write_image(with_metadata(quadrants(16, 8), {profile, {}, {}}), dir.file("big.jpg"));
    const ToolResult r = run_python(dir, R"PY(
import sys
from PIL import Image
d = sys.argv[1]
assert Image.open(d + "/big.jpg").info.get("icc_profile") == open(d + "/profile.icc", "rb").read()
)PY", "'" + dir.path + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    const ToolResult valid = run_tool("jpeginfo -c '" + dir.file("big.jpg") + "'");
    EXPECT_EQ(valid.status, 0) << valid.output;
}

}  // namespace
