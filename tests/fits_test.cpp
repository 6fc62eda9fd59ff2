// FITS files: every kind of primary image read as cfitsio reads it, rows
// turned upright, cards kept; pictures of every depth and shape written so
// that they read back as they were; bad files refused, one line each, before
// their planes are allocated.

#include <gtest/gtest.h>
#include <fitsio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "base/memory_limits.h"
#include "image/codecs.h"
#include "image/fits_file.h"
#include "support.h"
#include "targets.h"

namespace {

using gleamix::Depth;
using gleamix::PlanarImage;
using namespace testing_support;

// Compared through same_float or by stored bytes where a test expects it back, because a NaN is
// unequal to itself under ==.
const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf_value = std::numeric_limits<float>::infinity();

// ---- Files made here, byte by byte ------------------------------------------------

std::string card(const std::string& text) {
    // Cuts as well as pads, so the result is 80 characters whatever goes in. Headers can then be
    // made by plain concatenation, and card n, counted from 0, starts at byte 80 * n, which the
    // tests that overwrite a card in place rely on.
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// "KEY     =                value": a number or logical, right-aligned.
std::string value_card(const std::string& key, const std::string& value) {
    std::string k = key;
    // The keyword fills columns 1 to 8, so a longer key would be cut here.
    k.resize(8, ' ');
    std::string v = value;
    // With the keyword and "= " before it, a value of up to 20 characters ends at column 30, which
    // has_value counts on. A longer value is not cut here: it runs on past column 30 until card()
    // stops it at 80.
    if (v.size() < 20) v.insert(0, 20 - v.size(), ' ');
    return card(k + "= " + v);
}

// An aggregate that the tests fill in braces in member order, so reordering the members changes
// what every such list means. Nothing checks the samples against the axes: a file may claim a huge
// picture and hold three samples, which is how the short and oversized files are made.
struct FitsFile {
    int bitpix = 16;
    // In NAXISn order: width first, then height, then planes.
    std::vector<long long> axes;
    std::vector<std::string> cards;  // after the mandatory ones
    // As stored, before BSCALE and BZERO are applied: with BZERO 32768, level 0 is given here as
    // -32768.
    std::vector<double> samples;     // raw values in file order
    bool end = true;                 // the END card
};

// High byte first, as FITS stores its numbers: 0x1234 in 2 bytes is shifted by 8 and gives 0x12,
// then by 0 and gives 0x34.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t bits, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Lays out the mandatory cards in fixed order: SIMPLE at byte 0, BITPIX at 80, NAXIS at 160, then
// one card per axis. Values go in as given, wrong ones too, since the tests of bad files need
// headers that no library would agree to write.
std::vector<std::uint8_t> fits_bytes(const FitsFile& f) {
    std::string header = value_card("SIMPLE", "T") + value_card("BITPIX", std::to_string(f.bitpix)) +
                         value_card("NAXIS", std::to_string(f.axes.size()));
    for (std::size_t i = 0; i < f.axes.size(); ++i) {
        header += value_card("NAXIS" + std::to_string(i + 1), std::to_string(f.axes[i]));
    }
    for (const std::string& c : f.cards) header += card(c);
    if (f.end) header += card("END");
    // Rounds up to whole blocks of 2880 bytes: 6 cards are 480 bytes, and (480 + 2879) / 2880 is 1
    // block. A header that already fills its blocks gets no extra one. The padding must be blanks,
    // unlike that of the data.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::vector<std::uint8_t> out(header.begin(), header.end());
    for (double v : f.samples) {
        switch (f.bitpix) {
            case 8: out.push_back(static_cast<std::uint8_t>(v)); break;
            // Through the signed type first, because converting a negative double straight to an
            // unsigned integer is undefined. -32768 becomes the bit pattern 0x8000, stored as the
            // bytes 80 00.
            case 16: put_be(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2); break;
            case 32: put_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4); break;
            case 64: put_be(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), 8); break;
            case -32: put_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4); break;
            // Takes -64, and would take any BITPIX that FITS does not have; the test with BITPIX
            // 12 gives no samples and so never gets here.
            default: put_be(out, std::bit_cast<std::uint64_t>(v), 8); break;
        }
    }
    // The header already ends on a block boundary, so rounding the whole size pads just the data,
    // with zeros. Without samples no data block is added, and the file ends with its header.
    if (!f.samples.empty()) out.resize((out.size() + 2879) / 2880 * 2880, 0);
    return out;
}

// The name "pic" is part of the messages that refused() and `truncated` expect, so it has to
// change together with them. The default cap is the deepest depth, which leaves samples unreduced.
PlanarImage decode(const std::vector<std::uint8_t>& bytes, Depth cap = Depth::f32) {
    gleamix::ByteReader in(bytes);
    return gleamix::decode_fits(in, "pic", cap);
}

// The message of the reader's refusal, "" when it reads the bytes.
std::string error_of(const std::vector<std::uint8_t>& bytes,
                     PlanarImage (*read)(const std::vector<std::uint8_t>&, Depth) = decode) {
    try {
        // The depth is spelled out because default arguments do not carry over to a call through a
        // function pointer. Only gleamix::Error is turned into text; any other exception leaves
        // this function and fails the test.
        read(bytes, Depth::f32);
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "";
}

std::vector<std::uint8_t> encode(const PlanarImage& image, std::string_view settings = "") {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&data, &size);
    const bool ok = gleamix::encode_fits(image, out, settings);
    // The stream must be closed before `data` and `size` are used: open_memstream brings them up
    // to date only on a flush or a close. The buffer then belongs to the caller, who frees it.
    std::fclose(out);
    std::vector<std::uint8_t> bytes(data, data + size);
    std::free(data);
    // Checked after the buffer is freed, so a failure leaks nothing. An ASSERT would not compile
    // here, as it returns without a value.
    EXPECT_TRUE(ok);
    return bytes;
}

// ---- cfitsio's own reading ------------------------------------------------------------

struct CfitsioImage {
    int bitpix = 0, naxis = 0;
    // Width, height and planes, as in NAXISn. The third stays 1 for a picture with two axes.
    long axes[3] = {0, 0, 1};
    std::vector<float> values;  // file order, BLANK and NaN as NaN
    std::vector<std::string> cards;
};

CfitsioImage cfitsio_read(const std::vector<std::uint8_t>& bytes) {
    CfitsioImage c;
    // The memory-file interface takes a pointer to non-const memory. The file is opened READONLY
    // and without a function to reallocate the buffer, so the caller's bytes stay as they are.
    void* memory = const_cast<std::uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    fitsfile* f = nullptr;
    // The one status runs through all the calls: cfitsio functions return at once when it is
    // already nonzero. The single check after closing therefore covers every step before it.
    int status = 0;
    fits_open_memfile(&f, "file", READONLY, &memory, &size, 0, nullptr, &status);
    fits_get_img_param(f, 3, &c.bitpix, &c.naxis, c.axes, &status);
    long count = c.axes[0] * c.axes[1] * (c.naxis == 3 ? c.axes[2] : 1);
    c.values.resize(static_cast<std::size_t>(count));
    // cfitsio counts pixels from 1, not from 0.
    long first[3] = {1, 1, 1};
    // Null checks for integers only: cfitsio takes infinities for nulls too.
    float null_value = c.bitpix > 0 ? nan_value : 0.0f;
    int any_null = 0;
    fits_read_pix(f, TFLOAT, first, count, &null_value, c.values.data(), &any_null, &status);
    int keys = 0;
    fits_get_hdrspace(f, &keys, nullptr, &status);
    char text[FLEN_CARD];
    for (int i = 1; i <= keys; ++i) {
        fits_read_record(f, i, text, &status);
        // Padded to the full 80 characters, the form in which the other cards of these tests are
        // compared.
        c.cards.push_back(card(text));
    }
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << "cfitsio could not read the file";
    return c;
}

// The picture's sample of plane p (0 red, 1 green, 2 blue) at x, y, as float.
float sample(const PlanarImage& image, int p, std::uint32_t x, std::uint32_t y) {
    // The picture has three planes even when the file had one, so p is always a plane of the
    // picture and never an index into the file.
    const gleamix::Plane& plane = p == 0 ? image.red : p == 1 ? image.green : image.blue;
    const std::size_t i = std::size_t{y} * image.width + x;
    // No scaling takes place: an 8-bit or 16-bit level is returned as its own number, which a
    // float holds exactly.
    switch (image.depth) {
        case Depth::u8: return plane[i];
        case Depth::u16: return image.samples<std::uint16_t>(plane)[i];
        default: return image.samples<float>(plane)[i];
    }
}

// Comparing bits tells -0.0 from 0.0, which == would not. NaNs are let through as a pair whatever
// their bits, since the two readers need not produce the same NaN.
bool same_float(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b)); }

// "" when every sample of the picture is cfitsio's value of the file, its
// first row the picture's bottom one, a single plane standing for all three.
std::string differs_from_cfitsio(const PlanarImage& image, const std::vector<std::uint8_t>& bytes) {
    const CfitsioImage c = cfitsio_read(bytes);
    if (image.width != c.axes[0] || image.height != c.axes[1]) return "size";
    const long planes = c.naxis == 3 ? c.axes[2] : 1;
    for (int p = 0; p < 3; ++p) {
        // A grey file has only plane 0, and each of the picture's planes is held against it.
        const long file_plane = planes == 1 ? 0 : p;
        for (std::uint32_t j = 0; j < image.height; ++j) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // In file order columns run fastest, then rows, then planes. In a 7 by 5 picture,
                // plane 1, row 2, column 3 is value (1 * 5 + 2) * 7 + 3 = 52.
                const float want = c.values[(file_plane * image.height + j) * image.width + x];
                // Turns the row over: with height 5, file row 0 is compared with y 4, the bottom
                // of the picture.
                const float got = sample(image, p, x, image.height - 1 - j);
                if (!same_float(want, got)) {
                    std::ostringstream s;
                    s << "plane " << p << ", file row " << j << ", column " << x << ": " << got << " for " << want;
                    return s.str();
                }
            }
        }
    }
    return "";
}

// Raw samples for a kind: a spread over its range, with its extremes.
std::vector<double> spread(int bitpix, std::size_t count, Random& rnd) {
    // The generator comes in by reference, so successive calls go on in one sequence and each case
    // gets samples of its own. `count` must be at least 1, since the first and last elements are
    // set below.
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double u = rnd.uniform();
        switch (bitpix) {
            case 8: v[i] = std::floor(u * 256); break;
            case 16: v[i] = std::floor(u * 65536) - 32768; break;
            case 32: v[i] = std::floor(u * 4294967296.0) - 2147483648.0; break;
            // Stays within 5e14 on either side of 0, where a double holds every integer exactly,
            // so the raw value that is written is the one that was drawn.
            case 64: v[i] = std::floor((u - 0.5) * 1e15); break;
            // Runs from about -0.6 to 2.4, so floating-point files hold negative samples and
            // samples above 1 as well as ordinary ones.
            default: v[i] = (u - 0.2) * 3; break;
        }
    }
    const double low = bitpix == 8 ? 0 : bitpix == 16 ? -32768 : bitpix == 32 ? -2147483648.0 : -1;
    const double high = bitpix == 8 ? 255 : bitpix == 16 ? 32767 : bitpix == 32 ? 2147483647.0 : 1;
    // Random draws would rarely hit the ends of a range, where sign and overflow mistakes show, so
    // both ends are put in by hand.
    v[0] = low;
    v[count - 1] = high;
    return v;
}

// ---- Reading ----------------------------------------------------------------------

TEST(FitsRead, EveryKindReadsAsCfitsioReadsIt) {
    struct Case {
        const char* what;
        int bitpix;
        std::vector<long long> axes;
        std::vector<std::string> cards;
        Depth depth;
        // 0 means that no sample is replaced, so a case cannot use 0 itself as its blank.
        double blank_at_5 = 0;  // a raw value put at sample 5, for BLANK
    };
    // The depths follow one rule: plain 8-bit samples stay u8, 16-bit ones with BZERO 32768 and a
    // BSCALE of 1 or none become u16, and the others become f32. BLANK forces f32 even on unsigned
    // 16-bit data, because a blank is read as NaN and integers have none.
    const std::vector<Case> cases = {
        {"8-bit RGB", 8, {7, 5, 3}, {}, Depth::u8},
        {"8-bit grey", 8, {7, 5}, {}, Depth::u8},
        {"8-bit, one plane", 8, {7, 5, 1}, {}, Depth::u8},
        {"8-bit signed by BZERO", 8, {7, 5}, {value_card("BZERO", "-128")}, Depth::f32},
        {"16-bit unsigned", 16, {7, 5, 3}, {value_card("BZERO", "32768"), value_card("BSCALE", "1")}, Depth::u16},
        {"16-bit unsigned, BSCALE implied", 16, {7, 5}, {value_card("BZERO", "32768")}, Depth::u16},
        {"16-bit signed", 16, {7, 5, 3}, {}, Depth::f32},
        {"16-bit scaled", 16, {7, 5}, {value_card("BSCALE", "0.5"), value_card("BZERO", "100.25")}, Depth::f32},
        {"16-bit unsigned with BLANK", 16, {7, 5},
         {value_card("BZERO", "32768"), value_card("BLANK", "-32768")}, Depth::f32, -32768},
        {"32-bit", 32, {7, 5, 3}, {}, Depth::f32},
        {"32-bit with BLANK", 32, {7, 5}, {value_card("BLANK", "-999")}, Depth::f32, -999},
        {"64-bit", 64, {7, 5}, {}, Depth::f32},
        {"float", -32, {7, 5, 3}, {}, Depth::f32},
        {"float scaled", -32, {7, 5}, {value_card("BSCALE", "2"), value_card("BZERO", "-1")}, Depth::f32},
        {"double", -64, {7, 5, 3}, {}, Depth::f32},
        {"double scaled", -64, {7, 5, 1}, {value_card("BSCALE", "1000")}, Depth::f32},
    };
    // A fixed seed, so that a failure comes back with the same samples on the next run.
    Random rnd{27};
    for (const Case& c : cases) {
        FitsFile f{c.bitpix, c.axes, c.cards};
        f.samples = spread(c.bitpix, 7 * 5 * (c.axes.size() == 3 ? c.axes[2] : 1), rnd);
        // With a BLANK of -999 in 32 bits, the random samples would almost surely hold no blank at
        // all, and the case would pass without testing it.
        if (c.blank_at_5 != 0) f.samples[5] = c.blank_at_5;
        // Floating-point files mark a missing sample with NaN in the data rather than with a BLANK
        // card.
        if (c.bitpix < 0) f.samples[6] = std::nan("");
        const auto bytes = fits_bytes(f);
        const PlanarImage image = decode(bytes);
        EXPECT_EQ(image.depth, c.depth) << c.what;
        EXPECT_EQ(differs_from_cfitsio(image, bytes), "") << c.what;
    }
}

TEST(FitsRead, TheFirstRowOfTheFileIsTheBottomRow) {
    // Two rows, two columns, three planes: every sample its own value.
    FitsFile f{8, {2, 2, 3}, {}, {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24}};
    // The samples lie plane by plane, and row by row within a plane: red is 1 2 and then 3 4. The
    // second row of the file, 3 4, must come out on top, at y 0.
    const PlanarImage image = decode(fits_bytes(f));
    EXPECT_EQ(pixel_at(image, 0, 1), (Pixel{1, 11, 21}));  // bottom left
    EXPECT_EQ(pixel_at(image, 1, 1), (Pixel{2, 12, 22}));
    EXPECT_EQ(pixel_at(image, 0, 0), (Pixel{3, 13, 23}));  // top left
    EXPECT_EQ(pixel_at(image, 1, 0), (Pixel{4, 14, 24}));
}

TEST(FitsRead, FloatPicturesTellTheirScaleAndTheirSamplesThatAreNotFinite) {
    struct Case {
        const char* what;
        int bitpix;
        std::vector<long long> axes;
        std::vector<double> samples;
        double scale;
        std::uint64_t non_finite;  // of the picture's three planes
    };
    const double nan = std::nan("");
    // The expected scale is the largest finite sample, but not below 1: 4000 beside infinities,
    // 3.5 beside a NaN, and 1 when all samples are negative. Non-finite samples are counted over
    // the picture's three planes, so the one NaN of the grey file counts 3 times.
    const std::vector<Case> cases = {
        {"within 0..1", -32, {2, 2, 3}, {0.5, 0.25, 1, 0, 0, 0, 0, 0, 0, 0, 0, nan}, 1, 1},
        {"beyond 1, with infinities", -32, {3, 1, 3}, {10, 4000, -5, inf_value, -inf_value, nan, 1, 2, 3}, 4000, 3},
        {"all negative", -64, {2, 1, 3}, {-3, -1, -2, -2, -9, -0.5}, 1, 0},
        {"grey: a sample for each plane", -32, {2, 1}, {nan, 3.5}, 3.5, 3},
        {"16-bit signed counts", 16, {3, 1}, {-200, 30000, 7}, 30000, 0},
    };
    for (const Case& c : cases) {
        const PlanarImage image = decode(fits_bytes({c.bitpix, c.axes, {}, c.samples}));
        EXPECT_EQ(image.depth, Depth::f32) << c.what;
        EXPECT_EQ(image.float_scale, c.scale) << c.what;
        EXPECT_EQ(image.non_finite, c.non_finite) << c.what;
    }
}

TEST(FitsRead, CardsAreKeptAsTheFileHasThemButTheStructuralOnes) {
    // Each is a full 80 characters, because the reader is expected to keep cards whole: comments,
    // a blank card and a CONTINUE card included.
    const std::vector<std::string> kept = {
        card("OBJECT  = 'M31     '           / the galaxy"),
        card("DATE-OBS= '2024-10-01T22:14:05'"),
        value_card("EXPTIME", "300.0"),
        card("CTYPE1  = 'RA---TAN'"),
        card("HISTORY stacked from 40 frames"),
        card("COMMENT   the camera ran at -10 C"),
        card(""),
        card("CONTINUE  'more text'"),
    };
    // The cards to be dropped stand between those to be kept, so the comparison shows both that
    // the structural ones are gone and that the rest keep their order.
    FitsFile f{16, {2, 2}, {value_card("EXTEND", "T"), value_card("BZERO", "32768"), kept[0], kept[1],
                             value_card("BSCALE", "1"), kept[2], card("CHECKSUM= 'hcHjjc9ghcEghc9g'"), kept[3],
                             card("DATASUM = '2503531142'"), kept[4], kept[5], kept[6], kept[7]},
               {0, 1, 2, 3}};
    const PlanarImage image = decode(fits_bytes(f));
    EXPECT_EQ(image.metadata.fits_cards, kept);
}

TEST(FitsRead, ACapReducesTheSamplesToItsLevels) {
    // 255 / 65535 is 1 / 257, and several of these levels lie on both sides of a rounding step:
    // 128 / 257 is 0.498 and gives 0, 129 / 257 is 0.502 and gives 1; likewise 32767 gives 127 and
    // 32768 gives 128.
    const std::vector<double> levels = {0, 128, 129, 257, 32767, 32768, 65407, 65408, 65535, 1000};
    std::vector<double> raw;
    // The reader adds BZERO back: level 0 is stored as -32768 and level 65535 as 32767.
    for (double v : levels) raw.push_back(v - 32768);
    const auto sixteen = fits_bytes({16, {10, 1}, {value_card("BZERO", "32768")}, raw});
    const PlanarImage wide = decode(sixteen);
    ASSERT_EQ(wide.depth, Depth::u16);
    const PlanarImage reduced = decode(sixteen, Depth::u8);
    ASSERT_EQ(reduced.depth, Depth::u8);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(wide.samples<std::uint16_t>(wide.red)[i], levels[i]);
        EXPECT_EQ(reduced.red[i], std::round(levels[i] * 255 / 65535)) << levels[i];
    }

    // Scale 2: e = v / 2 in 0..1, NaN and infinities as 0.
    const std::vector<double> values = {-1, 0, 0.5, 1, 2, std::nan(""), 1.999, inf_value};
    // The largest finite sample is 2, so 1.999 becomes 0.9995. -1 is held at 0, and the infinity
    // gives 0 rather than the top level.
    const std::vector<double> e = {0, 0, 0.25, 0.5, 1, 0, 0.9995, 0};
    const auto floats = fits_bytes({-32, {8, 1}, {}, values});
    for (Depth cap : {Depth::u8, Depth::u16}) {
        const PlanarImage image = decode(floats, cap);
        ASSERT_EQ(image.depth, cap);
        // The samples have been divided by their scale on the way to integers, so the reduced
        // picture reports 1, not 2.
        EXPECT_EQ(image.float_scale, 1);
        // One NaN and one infinity, in each of the three planes made from the single grey one. The
        // count survives even though integer samples can no longer show them.
        EXPECT_EQ(image.non_finite, 6u);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double got = cap == Depth::u8 ? image.blue[i] : image.samples<std::uint16_t>(image.blue)[i];
            // With a top level of 255, the sample 0.5 has e = 0.25 and gives 63.75, so 64. Halves
            // go up: the sample 1 gives 127.5, so 128.
            EXPECT_EQ(got, std::round(e[i] * gleamix::top_level(cap))) << values[i];
        }
    }
    // A cap above the file's depth changes nothing.
    EXPECT_EQ(decode(fits_bytes({8, {1, 1}, {}, {7}}), Depth::u16).depth, Depth::u8);
}

// A PNM file of the same samples, rows top-down: P5 grey or P6 RGB.
std::vector<std::uint8_t> pnm_bytes(int width, int height, int planes, int maxval, const std::vector<double>& file) {
    std::string text = (planes == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n" +
                       std::to_string(maxval) + "\n";
    std::vector<std::uint8_t> out(text.begin(), text.end());
    // Walks in PNM order, from the top and with the planes of a pixel side by side, and looks up
    // each sample in FITS order. In a picture 4 rows high, y 0 takes its samples from file row 3.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int p = 0; p < planes; ++p) {
                // FITS: planes apart, rows bottom-up.
                const double v = file[(std::size_t(p) * height + (height - 1 - y)) * width + x];
                if (maxval > 255) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(v) >> 8));
                out.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    return out;
}

TEST(FitsRead, AFitsFileAndAPnmFileOfTheSameSkyGiveTheSamePicture) {
    Random rnd{5};
    for (int planes : {1, 3}) {
        for (int maxval : {255, 65535}) {
            std::vector<double> levels(6 * 4 * planes);
            for (double& v : levels) v = rnd.below(maxval + 1);
            // `levels` stays as it is for the PNM file, while `raw` becomes what the FITS file
            // stores. In 16 bits the two differ by 32768, which the BZERO card gives back on
            // reading.
            std::vector<double> raw = levels;
            std::vector<std::string> cards;
            if (maxval > 255) {
                for (double& v : raw) v -= 32768;
                cards.push_back(value_card("BZERO", "32768"));
            }
            std::vector<long long> axes = {6, 4};
            if (planes == 3) axes.push_back(3);
            const auto fits = fits_bytes({maxval > 255 ? 16 : 8, axes, cards, raw});
            const auto pnm_file = pnm_bytes(6, 4, planes, maxval, levels);
            gleamix::ByteReader pnm(pnm_file);
            // The PNM reader gives 8-bit pictures, 16-bit samples reduced as
            // the FITS reader reduces them under that cap.
            const PlanarImage from_pnm = gleamix::decode_pnm(pnm, "pnm");
            EXPECT_EQ(first_difference(from_pnm, decode(fits, Depth::u8)), "") << planes << " planes, " << maxval;
        }
    }
}

// ---- Writing ----------------------------------------------------------------------

PlanarImage deep_picture(std::uint32_t width, std::uint32_t height, Depth depth, bool grey) {
    PlanarImage image;
    gleamix::allocate_planes(image, width, height, depth);
    // Depth and greyness both enter the seed, so each kind of picture has its own samples, the
    // same on every run.
    Random rnd{static_cast<std::uint64_t>(depth) * 2 + grey};
    // Values that a detour through text, a scaling or a clamp would change: NaN, negative zero, a
    // very large number, one too small for a normal float, a negative one and an infinity. Only
    // grey float pictures hold them, in their first six pixels.
    const float odd[] = {nan_value, -0.0f, 1e30f, 1e-40f, -7.5f, inf_value};
    gleamix::Plane* planes[3] = {&image.red, &image.green, &image.blue};
    for (std::size_t i = 0; i < image.pixel_count(); ++i) {
        for (int p = 0; p < 3; ++p) {
            const auto r = static_cast<std::uint32_t>(rnd.next() >> 8);
            switch (depth) {
                // Grey samples depend on i alone, so the three planes come out equal; nothing else
                // marks the picture as grey. The product wraps in the cast: pixel 7 gives 259,
                // stored as 3.
                case Depth::u8: (*planes[p])[i] = static_cast<std::uint8_t>(grey ? i * 37 : r); break;
                case Depth::u16: image.samples<std::uint16_t>(*planes[p])[i] = static_cast<std::uint16_t>(grey ? i * 4099 : r); break;
                case Depth::f32:
                    // The colour samples are multiples of 1 / 999 from 0 to 1, both ends possible.
                    // Grey pictures go on after the odd values with i / 7, which passes 1 from
                    // pixel 8 on.
                    image.samples<float>(*planes[p])[i] =
                        grey ? (i < 6 ? odd[i] : static_cast<float>(i) / 7) : static_cast<float>(r % 1000) / 999;
                    break;
            }
        }
    }
    return image;
}

// The header's cards, up to END.
std::vector<std::string> header_cards(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> cards;
    for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
        cards.emplace_back(bytes.begin() + at, bytes.begin() + at + 80);
        // The blanks after END keep a longer keyword that starts with the same letters from
        // matching. Stopping here keeps the padding and the samples from being taken for cards;
        // the END card itself is in the result.
        if (cards.back().rfind("END     ", 0) == 0) break;
    }
    return cards;
}

// The COMMENT cards cfitsio puts in every primary header it makes, which a
// file written and read again carries among its cards.
std::vector<std::string> cfitsio_comments() {
    // Asks the library itself by making a tiny image in memory, so the expected cards follow
    // whichever cfitsio the tests are linked with. The buffer starts out empty and cfitsio grows
    // it through the realloc it is given.
    void* memory = nullptr;
    std::size_t size = 0;
    fitsfile* f = nullptr;
    int status = 0;
    long axes[2] = {1, 1};
    fits_create_memfile(&f, &memory, &size, 2880, std::realloc, &status);
    fits_create_img(f, BYTE_IMG, 2, axes, &status);
    int keys = 0;
    fits_get_hdrspace(f, &keys, nullptr, &status);
    std::vector<std::string> comments;
    char text[FLEN_CARD];
    for (int i = 1; i <= keys; ++i) {
        fits_read_record(f, i, text, &status);
        if (std::string_view(text).rfind("COMMENT", 0) == 0) comments.push_back(card(text));
    }
    fits_close_file(f, &status);
    // Closing the file does not release the buffer, which belongs to the caller. It came from
    // realloc, hence free.
    std::free(memory);
    return comments;
}

// `cards` after cfitsio's comments.
std::vector<std::string> after_comments(std::vector<std::string> cards) {
    // cfitsio writes its comments when the image is created, before any card is added, so they
    // come first.
    std::vector<std::string> all = cfitsio_comments();
    all.insert(all.end(), cards.begin(), cards.end());
    return all;
}

bool has_card(const std::vector<std::string>& cards, const std::string& c) {
    // An exact match over the whole card: `c` must be padded to 80 characters, as card() does.
    return std::find(cards.begin(), cards.end(), c) != cards.end();
}

// Whether a card gives `key` the value, whatever its comment.
bool has_value(const std::vector<std::string>& cards, const std::string& key, const std::string& value) {
    // 30 columns are the keyword, "= " and the right-aligned value. The padding keeps near matches
    // apart: NAXIS does not match a NAXIS3 card, nor 32 a card with -32.
    const std::string start = value_card(key, value).substr(0, 30);
    return std::any_of(cards.begin(), cards.end(), [&](const std::string& c) { return c.rfind(start, 0) == 0; });
}

TEST(FitsWrite, PicturesOfEveryDepthAndShapeReadBackAsTheyWere) {
    struct Case {
        Depth depth;
        bool grey;
        int bitpix;
    };
    const Case cases[] = {{Depth::u8, false, 8},   {Depth::u8, true, 8},   {Depth::u16, false, 16},
                          {Depth::u16, true, 16},  {Depth::f32, false, -32}, {Depth::f32, true, -32}};
    // Given in the full 80-character form, so they can be compared directly with what the reader
    // hands back.
    const std::vector<std::string> cards = {card("OBJECT  = 'M42     '"), card("DATE-OBS= '2025-01-02'"),
                                            card("HISTORY calibrated")};
    for (const Case& c : cases) {
        PlanarImage image = deep_picture(9, 5, c.depth, c.grey);
        image.metadata.fits_cards = cards;
        const auto bytes = encode(image, "-t 0.001 --depth float");
        const std::string what = std::to_string(c.bitpix) + (c.grey ? " grey" : " RGB");
        // Both the header and the data must be filled up to whole blocks, so the total is a
        // multiple of the block size too.
        ASSERT_EQ(bytes.size() % 2880, 0u) << what;
        const auto header = header_cards(bytes);
        EXPECT_TRUE(has_value(header, "BITPIX", std::to_string(c.bitpix))) << what;
        // A picture whose three planes are equal is expected as a single plane with two axes, not
        // as three copies of it.
        EXPECT_TRUE(has_value(header, "NAXIS", c.grey ? "2" : "3")) << what;
        EXPECT_EQ(has_value(header, "NAXIS3", "3"), !c.grey) << what;
        // FITS has no unsigned 16-bit type, so these levels are stored as signed numbers and the
        // card carries the offset. At the other depths it must be missing.
        EXPECT_EQ(has_value(header, "BZERO", "32768"), c.depth == Depth::u16) << what;

        const PlanarImage back = decode(bytes);
        EXPECT_EQ(back.depth, c.depth) << what;
        // The grey float picture holds a NaN, so this must be a comparison of the stored bytes;
        // compared as floats, its planes would never be equal.
        EXPECT_TRUE(back.red == image.red && back.green == image.green && back.blue == image.blue) << what;
        std::vector<std::string> want = after_comments(cards);
        // The program's own card comes last, after those of the picture, and carries the settings
        // string as it was passed to the writer.
        want.push_back(card("HISTORY gleamix " GLEAMIX_VERSION " -t 0.001 --depth float"));
        EXPECT_EQ(back.metadata.fits_cards, want) << what;
        // cfitsio reads the same samples, the first row of the file the bottom one.
        EXPECT_EQ(differs_from_cfitsio(image, bytes), "") << what;
    }
}

TEST(FitsWrite, FloatSamplesAreWrittenAsThePictureHoldsThem) {
    PlanarImage image = deep_picture(4, 3, Depth::f32, false);
    for (float& s : image.samples<float>(image.green)) s *= 5000;
    // The random samples might stop short of the top. This makes 5000 the largest for certain, and
    // the reader takes its scale from the largest finite sample.
    image.samples<float>(image.green)[3] = 5000;
    // Set by hand, because changing samples does not change the scale kept beside them. Had the
    // writer divided by it, the green plane would not read back the same.
    image.float_scale = 5000;
    const PlanarImage back = decode(encode(image));
    EXPECT_TRUE(back.green == image.green);
    EXPECT_EQ(back.float_scale, image.float_scale);
}

TEST(FitsWrite, CardsThatWouldBreakTheHeaderAreLeftOut) {
    PlanarImage image = deep_picture(3, 2, Depth::u16, false);
    // All but two must go: the keywords the writer sets itself, in small letters too, those that
    // would end the header or turn it into an extension, a card of 81 characters, one with a line
    // break, and a comment that cfitsio writes anyway. OBJECT and exptime stay.
    image.metadata.fits_cards = {
        card("END"),
        value_card("NAXIS1", "7"),
        "naxis   =                    1",
        value_card("BITPIX", "-64"),
        value_card("BZERO", "0"),
        card("XTENSION= 'IMAGE   '"),
        card("OBJECT  = 'kept'"),
        std::string(81, 'A'),
        "COMMENT a line\nand another",
        card("COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy"),
        card("exptime =                  2.0"),
    };
    const auto bytes = encode(image);
    const PlanarImage back = decode(bytes);
    // The rejected NAXIS1, BITPIX and BZERO cards contradict the picture, so samples that read
    // back unchanged show that none of them reached the header.
    EXPECT_TRUE(back.red == image.red && back.blue == image.blue);
    EXPECT_EQ(back.depth, Depth::u16);
    // The keyword in capitals, as cfitsio writes keywords.
    EXPECT_EQ(back.metadata.fits_cards,
              after_comments({card("OBJECT  = 'kept'"), card("EXPTIME =                  2.0"),
                              card("HISTORY gleamix " GLEAMIX_VERSION)}));
    EXPECT_EQ(differs_from_cfitsio(image, bytes), "");
}

TEST(FitsWrite, WritingAgainAddsOneHistoryCardAndNothingElse) {
    PlanarImage image = deep_picture(3, 3, Depth::u8, true);
    image.metadata.fits_cards = {card("OBJECT  = 'M1'")};
    const auto once = encode(image, "one");
    // The picture read back already carries cfitsio's comments and the first HISTORY card. Passing
    // the comments on would double them; dropping the first HISTORY card would lose what was done
    // before.
    const auto twice = encode(decode(once), "two");
    auto cards_once = header_cards(once), cards_twice = header_cards(twice);
    cards_twice.erase(std::find(cards_twice.begin(), cards_twice.end(), card("HISTORY gleamix " GLEAMIX_VERSION " two")));
    EXPECT_EQ(cards_twice, cards_once);
}

TEST(FitsWrite, AHeaderOfThousandsOfCardsIsWrittenWhole) {
    // More cards than cfitsio's buffers hold, so that its header file grows.
    PlanarImage image = deep_picture(3, 2, Depth::f32, false);
    // 3000 cards are 240000 bytes, more than 83 blocks of 36 cards each.
    for (int i = 0; i < 3000; ++i) image.metadata.fits_cards.push_back(card("HISTORY step " + std::to_string(i)));
    const auto bytes = encode(image);
    const PlanarImage back = decode(bytes);
    auto want = after_comments(image.metadata.fits_cards);
    want.push_back(card("HISTORY gleamix " GLEAMIX_VERSION));
    EXPECT_EQ(back.metadata.fits_cards, want);
    EXPECT_TRUE(back.red == image.red && back.green == image.green && back.blue == image.blue);
    EXPECT_EQ(differs_from_cfitsio(image, bytes), "");
}

TEST(FitsWrite, LongSettingsRunOverSeveralHistoryCards) {
    // A HISTORY card has room for 72 characters after its keyword, so 150 need at least three
    // cards together with the program's name and version. Without blanks in the settings, none can
    // get lost where one card ends and the next begins.
    const std::string settings(150, 'x');
    const PlanarImage back = decode(encode(deep_picture(2, 2, Depth::u8, false), settings));
    std::string text;
    const auto comments = cfitsio_comments();
    for (const std::string& c : back.metadata.fits_cards) {
        if (has_card(comments, c)) continue;
        ASSERT_EQ(c.rfind("HISTORY ", 0), 0u) << c;
        // Takes off the keyword and its blank. The padding at the end of the card has to go as
        // well, so that the pieces join up again into one text.
        std::string rest = c.substr(8);
        while (!rest.empty() && rest.back() == ' ') rest.pop_back();
        text += rest;
    }
    // More than two cards beyond cfitsio's own means at least three HISTORY cards, so the text was
    // really split.
    EXPECT_GT(back.metadata.fits_cards.size(), comments.size() + 2);
    EXPECT_EQ(text, "gleamix " GLEAMIX_VERSION " " + settings);
}

// ---- Bad files --------------------------------------------------------------------

std::string refused(const std::string& why) { return "Unsupported image file pic: " + why + ".\n"; }
// Not built with refused(): a file that ends too soon is reported as a read error, not as an
// unsupported kind of file.
const std::string truncated = "Read error, pic file appears truncated.\n";

TEST(FitsBadInput, EachIsRefusedWithALineOfItsOwn) {
    const std::vector<double> four = {1, 2, 3, 4};
    // A primary header without axes fills exactly one block. The second file is appended at byte
    // 2880, and its SIMPLE card is overwritten with XTENSION, which makes it an image extension.
    // The picture in it must not be taken for the primary one.
    std::vector<std::uint8_t> extension_only = fits_bytes({8, {}, {value_card("EXTEND", "T")}});
    const auto extension = fits_bytes({8, {2, 2}, {}, four});
    extension_only.insert(extension_only.end(), extension.begin(), extension.end());
    std::memcpy(extension_only.data() + 2880, value_card("XTENSION", "'IMAGE   '").data(), 80);
    auto cut = fits_bytes({-32, {100, 100}, {}, std::vector<double>(10000, 0.5)});
    // 100 * 100 floats are 40000 bytes, so the data is one byte short and its padding is gone as
    // well.
    cut.resize(2880 + 39999);
    auto header_cut = fits_bytes({8, {2, 2}});
    // The header has six cards, 480 bytes with END. Cutting at 400 leaves five whole cards and
    // takes away just the END card.
    header_cut.resize(400);

    // Where a claim is refused from the header alone, as with the width of 70000, the file has no
    // samples at all; the message shows that the reason is found before the missing data is
    // noticed.
    const std::vector<std::tuple<const char*, std::vector<std::uint8_t>, std::string>> cases = {
        {"NAXIS 0", fits_bytes({16, {}}), refused("no image in the FITS primary HDU")},
        {"extensions only", extension_only, refused("no image in the FITS primary HDU")},
        {"an axis of length 0", fits_bytes({16, {0, 5}}), refused("no image in the FITS primary HDU")},
        {"NAXIS 1", fits_bytes({8, {4}, {}, four}), refused("FITS NAXIS 1, not 2 or 3")},
        {"NAXIS 4", fits_bytes({8, {1, 2, 1, 2}, {}, four}), refused("FITS NAXIS 4, not 2 or 3")},
        {"NAXIS3 2", fits_bytes({8, {1, 2, 2}, {}, four}), refused("FITS NAXIS3 2, not 1 or 3")},
        {"NAXIS3 4", fits_bytes({8, {1, 1, 4}, {}, four}), refused("FITS NAXIS3 4, not 1 or 3")},
        {"BITPIX 12", fits_bytes({12, {2, 2}}), refused("FITS BITPIX 12, not 8, 16, 32, 64, -32 or -64")},
        {"too wide", fits_bytes({8, {70000, 1}}), refused("width or height above 65535")},
        {"a data unit cut short", cut, truncated},
        {"no END card", fits_bytes({8, {2, 2}, {}, four, false}), truncated},
        {"a header cut short", header_cut, truncated},
    };
    for (const auto& [what, bytes, message] : cases) {
        EXPECT_EQ(error_of(bytes), message) << what;
    }
}

TEST(FitsBadInput, MalformedHeadersAreRefusedAsSuch) {
    // cfitsio's own words follow the reason; the line is the program's.
    auto no_naxis = fits_bytes({8, {2, 2}, {}, {1, 2, 3, 4}});
    // Byte 160 is the third card, NAXIS, after SIMPLE and BITPIX. Cards are replaced in place, so
    // the length of the header and the position of the data stay the same.
    std::memcpy(no_naxis.data() + 160, card("COMMENT no NAXIS here").data(), 80);
    auto negative = fits_bytes({8, {2, 2}, {}, {1, 2, 3, 4}});
    std::memcpy(negative.data() + 160, value_card("NAXIS", "-1").data(), 80);
    auto swapped = fits_bytes({8, {2, 2}, {}, {1, 2, 3, 4}});
    // Exchanges the second and third cards, 80 bytes each, which puts NAXIS ahead of BITPIX.
    std::swap_ranges(swapped.begin() + 80, swapped.begin() + 160, swapped.begin() + 160);
    auto bitpix_broken = fits_bytes({8, {2, 2}, {}, {1, 2, 3, 4}});
    // Shorter than a card, so the rest of the original BITPIX card stays behind it. The line
    // breaks inside the value could reach the message if the header's text were quoted as it is.
    const std::string broken_card = "BITPIX  =        1\n2\r";
    std::memcpy(bitpix_broken.data() + 80, broken_card.data(), broken_card.size());
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"BITPIX across lines", bitpix_broken},
        {"BSCALE not a number", fits_bytes({16, {2, 2}, {card("BSCALE  = 'large'")}, {1, 2, 3, 4}})},
        {"BLANK not a number", fits_bytes({16, {2, 2}, {card("BLANK   = 1.5e")}, {1, 2, 3, 4}})},
        {"BLANK a long word", fits_bytes({32, {2, 2}, {card("BLANK   = " + std::string(70, '%'))}, {1, 2, 3, 4}})},
        {"BLANK too large", fits_bytes({32, {2, 2}, {value_card("BLANK", "99999999999999999999")}, {1, 2, 3, 4}})},
        {"no NAXIS card", no_naxis},
        {"a negative NAXIS", negative},
        {"NAXIS before BITPIX", swapped},
    };
    for (const auto& [what, bytes] : cases) {
        const std::string error = error_of(bytes);
        // Only the start is compared, because the words after it come from cfitsio and may differ
        // between its versions.
        EXPECT_EQ(error.rfind("Unsupported image file pic: ", 0), 0u) << what << ": " << error;
        // One line break, the closing one, so nothing taken from the header or from cfitsio can
        // split the message over several lines.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << what << ": " << error;
    }
}

// Bytes through a pipe, whose size the reader cannot know beforehand.
PlanarImage decode_through_pipe(const std::vector<std::uint8_t>& bytes, Depth cap = Depth::f32) {
    // A child does the writing, since a pipe holds only so much and a single process would block
    // on its own unread bytes. The parent closes its copy of the writing end; with that open, the
    // reader would never see the end of the data.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(fds[0]);
        for (std::size_t at = 0; at < bytes.size();) {
            // A write may take only part of what it is offered, so the loop moves on by what was
            // accepted.
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::FILE* file = ::fdopen(fds[0], "rb");
    // Cleans up also when decode_fits throws. The order matters: closing the reading end first
    // makes a child that is still blocked on a full pipe stop, while waiting for it first could
    // hang for ever.
    struct Closer {
        std::FILE* f;
        pid_t pid;
        ~Closer() {
            std::fclose(f);
            ::waitpid(pid, nullptr, 0);
        }
    } closer{file, writer};
    gleamix::ByteReader in(file);
    return gleamix::decode_fits(in, "pic", cap);
}

// The destructor sets unlimited_bytes, not the cap that was there before, so these scopes cannot
// be nested. As a destructor it also runs when the reading inside the scope throws.
struct MemoryCap {
    explicit MemoryCap(std::uint64_t bytes) { gleamix::set_memory_cap(bytes); }
    ~MemoryCap() { gleamix::set_memory_cap(gleamix::unlimited_bytes); }
};

TEST(FitsBadInput, AClaimBeyondTheMemoryCheckIsRefusedFromTheHeader) {
    // Claims 60000 * 60000 * 3 samples, about 86 GB as doubles, and holds three.
    const auto huge = fits_bytes({-64, {60000, 60000, 3}, {}, {1, 2, 3}});
    // 268435456 bytes. That lies between the two sizes of the 6000 by 6000 case below: 108 million
    // samples would fit at one byte each, but need 432 million bytes as floats.
    MemoryCap cap(std::uint64_t{256} << 20);
    // A file's size shows it cut short; a pipe's does not, and the check
    // counts the float planes, 4 bytes a sample.
    EXPECT_EQ(error_of(huge), truncated);
    const std::string error = error_of(huge, decode_through_pipe);
    unsigned long long bytes = 0;
    ASSERT_EQ(std::sscanf(error.c_str(), "Could not allocate %llu bytes for image.\n", &bytes), 1) << error;
    // 43.2 GB for the float planes alone, half of what the doubles in the file would take. A lower
    // bound, so the message may count other memory too.
    EXPECT_GE(bytes, 60000ull * 60000 * 3 * 4);
    // Planes that would fit at a byte a sample, not at four.
    EXPECT_EQ(error_of(fits_bytes({-32, {6000, 6000, 3}, {}, {1, 2, 3}}), decode_through_pipe).rfind("Could not allocate ", 0), 0u);
    // A pipe cut short within what the check allows.
    auto cut = fits_bytes({16, {300, 200, 3}, {value_card("BZERO", "32768")}, std::vector<double>(180000, 5)});
    // The 180000 samples of 2 bytes fill 125 blocks exactly, so there is no padding, and the 5000
    // bytes removed are all samples.
    cut.resize(cut.size() - 5000);
    EXPECT_EQ(error_of(cut, decode_through_pipe), truncated);
}

// The most memory `work` takes beyond what the process held before it, in a
// child process; 0 when it cannot be measured.
std::uint64_t peak_in_child(const std::function<void()>& work) {
    // In a child of its own, the measure is not blurred by memory the tests before it have used,
    // and whatever `work` changes, such as the memory cap, ends with the child. The result comes
    // back through the pipe.
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        auto kilobytes = [](const char* field) {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line)) {
                // The line goes on with blanks, a number and its unit. stoull skips the blanks and
                // stops at the unit, leaving the count of kilobytes.
                if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
            }
            return 0ull;
        };
        std::uint64_t peak = 0;
        // Resets the high-water mark of the resident size to what it is now.
        if (std::ofstream("/proc/self/clear_refs") << "5") {
            const std::uint64_t before = kilobytes("VmRSS:");
            try {
                // A refusal is a valid outcome to measure: what was allocated up to the throw is
                // already in the high-water mark.
                work();
            } catch (const gleamix::Error&) {
            }
            // The mark is for the whole process, so what was resident at the start is taken off;
            // the fields are in kilobytes.
            peak = (kilobytes("VmHWM:") - before) * 1024;
        }
        (void)!::write(fds[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t peak = 0;
    // Anything short of the full number counts as no measure, as when the child ended before it
    // wrote one.
    if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = 0;
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return peak;
}

TEST(FitsMemory, ReadingHoldsThePlanesAndLittleElse) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the reader's";
#endif
    TempDir dir;
    // 24 MB of float planes, from a file of 24 MB.
    const std::uint32_t width = 2000, height = 1000;
    write_file(dir.file("sky.fits"), fits_bytes({-32, {width, height, 3}, {}, std::vector<double>(width * height * 3, 0.25)}));
    // 2000 * 1000 pixels of three floats are 24000000 bytes, and the slack is 6291456. A reader
    // that also held the whole file would need about twice the planes and pass the limit.
    const std::uint64_t planes = std::uint64_t{width} * height * 12, slack = std::uint64_t{6} << 20;
    const std::uint64_t read = peak_in_child([&] {
        std::FILE* f = std::fopen(dir.file("sky.fits").c_str(), "rb");
        gleamix::ByteReader in(f);
        const PlanarImage image = gleamix::decode_fits(in, "sky.fits");
        std::fclose(f);
        if (image.samples<float>(image.blue)[12345] != 0.25f) ::_exit(1);
    });
    if (read == 0) GTEST_SKIP() << "no measure of the peak resident size";
    // The planes themselves must show up in the measure; otherwise the upper limit would be met by
    // a measurement that sees nothing.
    EXPECT_GT(read, planes);
    EXPECT_LT(read, planes + slack);
    // A small file claiming a picture beyond the check allocates nothing.
    const auto huge = fits_bytes({-32, {65535, 65535, 3}, {}, {1}});
    const std::uint64_t refused = peak_in_child([&] {
        // Inside the work, so the cap holds only in the child. The claim is 65535 * 65535 * 12
        // bytes, over 51 GB against 1 GiB, and comes through a pipe so that the size of the file
        // cannot give it away first.
        MemoryCap cap(std::uint64_t{1} << 30);
        decode_through_pipe(huge);
    });
    EXPECT_LT(refused, slack);
}

TEST(FitsMemory, WritingHoldsLittleBeyondThePicture) {
#if GLEAMIX_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are not the writer's";
#endif
    PlanarImage image;
    gleamix::allocate_planes(image, 2000, 1000, Depth::f32);
    // Writing to every byte makes the planes resident before the fork. They are then part of the
    // child's starting size, and the measure holds only what the writer adds.
    for (auto* plane : {&image.red, &image.green, &image.blue}) std::memset(plane->data(), 0x3e, plane->size());
    const std::uint64_t written = peak_in_child([&] {
        std::FILE* out = std::fopen("/dev/null", "wb");
        if (!gleamix::encode_fits(image, out, "")) ::_exit(1);
        std::fclose(out);
    });
    if (written == 0) GTEST_SKIP() << "no measure of the peak resident size";
    // One plane is 8000000 bytes and the limit 6291456, so even a copy of a single plane would be
    // noticed.
    EXPECT_LT(written, std::uint64_t{6} << 20);
}

// ---- Signatures and the fuzz target ------------------------------------------------------

TEST(FitsSignatures, FitsAndXisfAreToldByTheirFirstBytes) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // For FITS the first nine bytes decide: the keyword in capitals, filled up to eight columns,
    // then the equals sign. For XISF they are the eight of "XISF0100"; another number after the
    // letters is not accepted, and input shorter than a signature matches neither.
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"SIMPLE  =                    T", true, false},
        {"SIMPLE  =", true, false},
        {"SIMPLE =", false, false},
        {"simple  =", false, false},
        {"XISF0100\x10\0\0\0", false, true},
        {"XISF0100", false, true},
        {"XISF0200", false, false},
        {"XISF", false, false},
        {"", false, false},
    };
    for (const auto& [text, fits, xisf] : cases) {
        EXPECT_EQ(gleamix::looks_like_fits(bytes(text)), fits) << text;
        EXPECT_EQ(gleamix::looks_like_xisf(bytes(text)), xisf) << text;
    }
}

TEST(FitsFuzz, CorpusAndRegressions) {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"corpus/fits", "regressions/fits"}) {
        const std::filesystem::path path = std::string(GLEAMIX_SOURCE_DIR) + "/fuzz/" + dir;
        // Either directory may be missing; the check after the loops fails only when no file is
        // found at all, which would otherwise let the test pass without reading anything.
        if (!std::filesystem::exists(path)) continue;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
        }
    }
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
        const auto bytes = read_file(f);
        // EXPECT rather than ASSERT, so one failing file does not keep the others from being
        // tried.
        EXPECT_TRUE(gleamix_fuzz::read_fits(bytes.data(), bytes.size())) << f;
    }
}

}  // namespace
