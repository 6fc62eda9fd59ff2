#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/exif.h"
#include "image/xmp.h"

namespace {

using gleamix::exif_orientation;
using gleamix::exif_upright;
using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // value as stored in the entry's last four bytes
};

// A TIFF structure with one IFD of `entries`, the offset of the next IFD
// (`next`), and some trailing payload an entry or that IFD might lie in.
struct TiffMaker {
    bool big = false;
    Bytes out;
    void u16(unsigned v) {
        if (big) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    }
    void u32(std::uint32_t v) {
        if (big) { u16(v >> 16); u16(v & 0xffff); }
        else { u16(v & 0xffff); u16(v >> 16); }
    }
    // A SHORT value sits in the first two of the four bytes.
    void value(const Entry& e) {
        if (e.type == 3 && e.count == 1) { u16(e.value); u16(0); }
        else u32(e.value);
    }
    Bytes make(const std::vector<Entry>& entries, std::uint32_t next) {
        out = big ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
        u16(42);
        u32(8);
        u16(static_cast<unsigned>(entries.size()));
        for (const Entry& e : entries) { u16(e.tag); u16(e.type); u32(e.count); value(e); }
        u32(next);
        out.insert(out.end(), {'p', 'a', 'y', 'l', 'o', 'a', 'd', 0});
        return out;
    }
};

Bytes tiff(bool big, const std::vector<Entry>& entries, std::uint32_t next = 0) {
    return TiffMaker{big}.make(entries, next);
}

const Entry make_tag{0x010F, 2, 8, 26};  // ASCII "Make", pointing into the payload

TEST(Exif, OrientationIsReadInBothByteOrdersWithOrWithoutPrefix) {
    for (bool big : {false, true}) {
        for (unsigned v = 1; v <= 8; ++v) {
            const Bytes t = tiff(big, {make_tag, {0x0112, 3, 1, v}});
            EXPECT_EQ(exif_orientation(t), int(v)) << big;
            Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
            prefixed.insert(prefixed.end(), t.begin(), t.end());
            EXPECT_EQ(exif_orientation(prefixed), int(v)) << big;
        }
    }
}

TEST(Exif, OrientationIsOneWhenAbsentOutOfRangeOrUnreadable) {
    struct Case {
        std::string what;
        Bytes data;
    };
    Bytes bad_offset = tiff(false, {{0x0112, 3, 1, 6}});
    bad_offset[4] = 0xF0;  // first IFD far past the end
    const Case cases[] = {
        {"no tag", tiff(false, {make_tag})},
        {"zero", tiff(false, {{0x0112, 3, 1, 0}})},
        {"nine", tiff(true, {{0x0112, 3, 1, 9}})},
        {"not a SHORT", tiff(false, {{0x0112, 4, 1, 6}})},
        {"no byte order", Bytes{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}},
        {"too short", Bytes{'I', 'I', 42}},
        {"empty", {}},
        {"offset past the end", bad_offset},
    };
    for (const Case& c : cases) EXPECT_EQ(exif_orientation(c.data), 1) << c.what;
}

TEST(Exif, UprightCopySetsOrientationOneAndKeepsEverythingElse) {
    for (bool big : {false, true}) {
        for (const Entry& orientation : {Entry{0x0112, 3, 1, 6}, Entry{0x0112, 4, 1, 8}, Entry{0x0112, 3, 2, 0x50006}}) {
            const Bytes stored = tiff(big, {make_tag, orientation});
            const Bytes want = tiff(big, {make_tag, {0x0112, 3, 1, 1}});
            EXPECT_EQ(exif_upright(stored), want) << big << " type " << orientation.type;
            EXPECT_EQ(exif_orientation(exif_upright(stored)), 1);
        }
        // The thumbnail's IFD, in the payload, is unlinked.
        const std::uint32_t payload = 8 + 2 + 12 * 2 + 4;
        EXPECT_EQ(exif_upright(tiff(big, {make_tag, {0x0112, 3, 1, 3}}, payload)),
                  tiff(big, {make_tag, {0x0112, 3, 1, 1}}, 0));
        // Nothing to change: the same bytes, the prefix removed.
        const Bytes plain = tiff(big, {make_tag});
        Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
        prefixed.insert(prefixed.end(), plain.begin(), plain.end());
        EXPECT_EQ(exif_upright(prefixed), plain);
    }
}

TEST(Exif, BrokenBlocksAreDropped) {
    // The orientation first, the IFD cut inside the entry after it.
    const Bytes good = tiff(false, {{0x0112, 3, 1, 6}, make_tag});
    Bytes truncated_ifd(good.begin(), good.begin() + 8 + 2 + 12 + 6);
    Bytes bad_magic = good;
    bad_magic[2] = 43;
    Bytes ifd_in_header = good;
    ifd_in_header[4] = 2;
    const Bytes no_next_offset(good.begin(), good.begin() + 8 + 2 + 2 * 12);
    for (const Bytes& b : {truncated_ifd, bad_magic, ifd_in_header, no_next_offset, Bytes{'M', 'M', 0, 42}, Bytes{}}) {
        EXPECT_TRUE(exif_upright(b).empty());
    }
    // A camera's truncated IFD still turns the pixels when its orientation survives.
    EXPECT_EQ(exif_orientation(truncated_ifd), 6);
}

}  // namespace

namespace {

TEST(Xmp, OrientationIsSetToOneWhereverThePacketStatesIt) {
    struct Case {
        std::string given, wanted;
    };
    const Case cases[] = {
        {R"(<rdf:Description tiff:Orientation="6" tiff:Make="C"/>)", R"(<rdf:Description tiff:Orientation="1" tiff:Make="C"/>)"},
        {"<d tiff:Orientation='8'/>", "<d tiff:Orientation='1'/>"},
        {"<tiff:Orientation>3</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
        {R"(<a tiff:Orientation="5"/><b tiff:Orientation="7"/>)", R"(<a tiff:Orientation="1"/><b tiff:Orientation="1"/>)"},
        // Left alone: already upright, absent, not a value 1..8, or cut short.
        {R"(<d tiff:Orientation="1"/>)", R"(<d tiff:Orientation="1"/>)"},
        {R"(<d exif:ExposureTime="6"/>)", R"(<d exif:ExposureTime="6"/>)"},
        {R"(<d tiff:Orientation="16"/>)", R"(<d tiff:Orientation="16"/>)"},
        {R"(<d tiff:Orientation="6)", R"(<d tiff:Orientation="6)"},
        {"tiff:Orientation", "tiff:Orientation"},
        {std::string("<d tiff:Orientation=\"6\"/>\0<padding>", 35), "<d tiff:Orientation=\"1\"/>"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> given(c.given.begin(), c.given.end());
        const std::vector<std::uint8_t> got = gleamix::xmp_upright(given);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.wanted);
    }
}

}  // namespace
