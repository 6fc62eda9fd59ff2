// The formats' table, which every list of formats is made from: each row's
// signature, reader and writer belong together, and no name means two rows.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "deep_pictures.h"
#include "gleamix/gleamix.h"
#include "image/file_formats.h"
#include "support.h"

namespace {

using namespace testing_support;
using gleamix::FileFormat;
using gleamix::FormatInfo;

TEST(FileFormats, NoExtensionOrNameBelongsToTwoRows) {
    std::set<std::string> seen;
    for (const FormatInfo& f : gleamix::file_formats()) {
        for (const std::string_view e : f.extensions) EXPECT_TRUE(seen.insert(std::string(e)).second) << e;
    }
    std::set<int> values;
    for (const FormatInfo& f : gleamix::file_formats()) {
        if (!f.write) continue;
        EXPECT_TRUE(values.insert(static_cast<int>(f.format)).second) << f.title;
        EXPECT_EQ(&gleamix::format_info(f.format), &f) << f.title;
        EXPECT_TRUE(f.name && !f.extensions.empty()) << f.title;
    }
}

// Each written format's file opens with the signature of the format it is
// read as (PAM and PGM files with the PNM one, whose reader takes them), and its
// name's extension asks for the format again.
TEST(FileFormats, EveryWrittenFileIsReadAsItsOwnFormatAndNamedForIt) {
    const PlanarImage colour = sky(23, 17, 40, 2);
    PlanarImage grey = colour;
    grey.green = grey.blue = grey.red;
    for (const FormatInfo& f : gleamix::file_formats()) {
        if (!f.write) continue;
        const PlanarImage& picture = f.grey_only ? grey : colour;
        const auto bytes = gleamix::encode_image(picture, f.format);
        const bool pnm_kind = f.format == FileFormat::pam || f.format == FileFormat::pgm;
        const FileFormat read_as = pnm_kind ? FileFormat::pnm : f.format;
        EXPECT_EQ(gleamix::format_of_content(bytes), read_as) << f.title;
        EXPECT_EQ(gleamix::unread_format_of_content(bytes), nullptr) << f.title;
        const PlanarImage back = gleamix::decode_image(bytes, f.title);
        EXPECT_EQ(back.width, picture.width) << f.title;
        EXPECT_EQ(back.height, picture.height) << f.title;
        for (const std::string_view e : f.extensions) {
            EXPECT_EQ(gleamix::format_of_name("out." + std::string(e)), f.format) << e;
        }
    }
}

TEST(FileFormats, FormatsNotWrittenAreRefusedByNameWithTheirTitle) {
    for (const FormatInfo& f : gleamix::file_formats()) {
        if (f.write) continue;
        for (const std::string_view e : f.extensions) {
            const std::string name = "out." + std::string(e);
            try {
                gleamix::format_of_name(name);
                ADD_FAILURE() << name << " accepted";
            } catch (const gleamix::Error& error) {
                EXPECT_EQ(error.what(),
                          "Unsupported output file " + name + ": " + f.title + " files are not written.\n");
            }
        }
    }
}

// Writers lay out and pack their rows on several threads, in batches of
// rows: a picture of several batches of each (JPEG's megabyte of RGB rows,
// PNM's two, PNG's blocks, TIFF's strips), at every depth its format holds,
// gives the same bytes on every thread count.
TEST(FileFormats, EveryWriterGivesTheSameBytesOnEveryThreadCount) {
    Random rnd{3};
    const std::pair<gleamix::Depth, unsigned> depths[] = {
        {gleamix::Depth::u8, gleamix::eight_bit},
        {gleamix::Depth::u16, gleamix::sixteen_bit},
        {gleamix::Depth::f32, gleamix::float_samples},
    };
    for (const FormatInfo& f : gleamix::file_formats()) {
        if (!f.write) continue;
        for (const auto& [depth, held] : depths) {
            if (!(f.depths & held)) continue;
            const PlanarImage picture = deep_noise(32, 16000, depth, f.grey_only, rnd);
            const auto one = gleamix::encode_image(picture, f.format, {}, 1);
            for (const unsigned threads : {2u, 3u, 8u}) {
                EXPECT_TRUE(gleamix::encode_image(picture, f.format, {}, threads) == one)
                    << f.title << " at " << gleamix::sample_bytes(depth) << " bytes a sample on " << threads
                    << " threads";
            }
        }
    }
}

}  // namespace
