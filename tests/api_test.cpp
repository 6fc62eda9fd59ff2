// The public library: the command's bytes from render, its checks of what a
// caller hands it, and cancelling through Progress.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include <cmath>
#include <limits>
#include <utility>

#include "gleamix/gleamix.h"
#include "support.h"

using namespace testing_support;

namespace {

// Runs the call and hands back the text of the gleamix::Error it throws, so a refusal can be
// compared as a plain string. Any other exception type passes through and fails the test. "no
// error" is what a call that returns normally gives.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const gleamix::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// Both sides start from the same TGA file, so a difference in the bytes can only come from the
// drawing or the encoding. The program's report must also agree with the numbers that render
// returns.
TEST(Api, RenderWritesTheCommandsFile) {
    TempDir dir;
    const PlanarImage picture = sky(70, 45, 40, 1);
    gleamix::write_picture(picture, dir.file("in.tga"));
    // The five numbers are positional: threshold, length, intensity, spikes and angle, in the
    // order the settings are filled in below. Changing one here means changing its field too.
    const ExeResult cli = run_gleamix({"0.02", "15", "0.9", "5", "40", dir.file("in.tga"), dir.file("cli.png")});
    ASSERT_EQ(cli.status, 0) << cli.err;

    gleamix::Settings settings;
    settings.threshold = 0.02;
    settings.length = 15;
    settings.intensity = 0.9;
    settings.spikes = 5;
    settings.angle = 40;
    // The thread count must not show in the result, so each count, 0 included, has to give the
    // very bytes the program wrote.
    for (unsigned threads : {1u, 3u, 0u}) {
        const gleamix::Result result = gleamix::render(gleamix::read_picture(dir.file("in.tga")), settings, threads);
        EXPECT_EQ(gleamix::encode_picture(result.picture, gleamix::FileFormat::png), read_file(dir.file("cli.png")))
            << threads << " threads";
        // Result holds the numbers themselves, not text, so they go through the report's own
        // formats before the search. A changed format in the report has to be changed here as
        // well.
        EXPECT_NE(cli.out.find(gleamix::format_message("percentile intensity level = %1.3f\n", result.level)),
                  std::string::npos);
        EXPECT_NE(cli.out.find(gleamix::format_message("Full luminosity range is %1.2e .. %1.2e\n", result.darkest,
                                                       result.brightest)),
                  std::string::npos);
    }
}

// Compares render_file with the program over one output name per extension, then over failures,
// where the whole of the program's standard error must equal the exception's text.
TEST(Api, RenderFileIsTheCommandsRun) {
    TempDir dir;
    PlanarImage in = sky(64, 40, 40, 8);
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    in.metadata.xmp.assign(xmp.begin(), xmp.end());
    gleamix::write_picture(in, dir.file("in.png"));
    // Length and intensity stay at their defaults here while the program is given 20 and 0.5, so
    // the files match only as long as the defaults give the same picture as those two numbers.
    gleamix::Settings settings;
    settings.threshold = 0.03;
    settings.spikes = 3;
    for (const char* name : {"out.png", "out.jpg", "out.tga", "out.tif", "out.webp", "out.ppm", "out.pam"}) {
        const std::string expected = dir.file(std::string("cli_") + name);
        const ExeResult cli = run_gleamix({"0.03", "20", "0.5", "3", dir.file("in.png"), expected});
        ASSERT_EQ(cli.status, 0) << cli.err;
        const gleamix::Result result = gleamix::render_file(dir.file("in.png"), dir.file(name), settings);
        EXPECT_EQ(read_file(dir.file(name)), read_file(expected)) << name;
        // The picture handed back is the one written, metadata and all.
        EXPECT_EQ(gleamix::encode_picture(result.picture, gleamix::format_of_name(name)), read_file(expected)) << name;
    }
    // Failures give the command's messages; a cancelled run writes nothing.
    const std::string unwritable = dir.file("no/such/dir.png");
    // The program's standard error is the expected value, so the wording is not repeated here. It
    // also means that the program adds nothing before or after the library's message.
    const ExeResult cli = run_gleamix({dir.file("in.png"), unwritable});
    EXPECT_EQ(message_of([&] { gleamix::render_file(dir.file("in.png"), unwritable); }), cli.err);
    EXPECT_EQ(message_of([&] { gleamix::render_file(dir.file("missing.png"), dir.file("x.png")); }),
              run_gleamix({dir.file("missing.png"), dir.file("x.png")}).err);
    EXPECT_EQ(message_of([&] { gleamix::render_file(dir.file("in.png"), dir.file("x.gif")); }),
              run_gleamix({dir.file("in.png"), dir.file("x.gif")}).err);
    // write_picture has to refuse the name with the same text as a full run, though no input file
    // is involved.
    EXPECT_EQ(message_of([&] { gleamix::write_picture(sky(2, 2, 40, 1), dir.file("x.gif")); }),
              run_gleamix({dir.file("in.png"), dir.file("x.gif")}).err);
    gleamix::Progress cancelled;
    // Set before the call, so the run is cancelled from its start and the outcome does not depend
    // on timing.
    cancelled.cancel = true;
    EXPECT_THROW(gleamix::render_file(dir.file("in.png"), dir.file("cancelled.png"), {}, {}, 1, &cancelled),
                 gleamix::Cancelled);
    EXPECT_FALSE(file_exists(dir.file("cancelled.png")));
}

// Each row of the table spoils one setting and names the exact message that render must throw for
// it.
TEST(Api, SettingsOutOfRangeGiveTheirMessages) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing. The
        // value travels as a double for all settings, and the spikes rows cast it to an integer,
        // which is exact for -3.
        void (*change)(gleamix::Settings&, double);
        double value;
        const char* message;
    };
    // NaN has rows of its own because it compares false with both bounds: a check written as v < 0
    // or v > 1 would let it through.
    const Case cases[] = {
        {[](gleamix::Settings& s, double v) { s.threshold = v; }, -0.01, "Threshold out of bounds (0..1).\n"},
        {[](gleamix::Settings& s, double v) { s.threshold = v; }, 1.01, "Threshold out of bounds (0..1).\n"},
        {[](gleamix::Settings& s, double v) { s.threshold = v; }, nan, "Threshold out of bounds (0..1).\n"},
        {[](gleamix::Settings& s, double v) { s.spikes = static_cast<std::int32_t>(v); }, -3,
         "Spike points out of bounds (0..2147483647).\n"},
        {[](gleamix::Settings& s, double v) { s.length = v; }, inf, "Setting Len_Scale must be a finite number.\n"},
        {[](gleamix::Settings& s, double v) { s.intensity = v; }, nan, "Setting I_Scale must be a finite number.\n"},
        {[](gleamix::Settings& s, double v) { s.angle = v; }, -inf, "Setting Spke_Angl must be a finite number.\n"},
    };
    const PlanarImage picture = sky(4, 4, 40, 2);
    for (const Case& c : cases) {
        // Fresh settings for each row, so that only the one changed field can be the cause of the
        // message.
        gleamix::Settings s;
        c.change(s, c.value);
        EXPECT_EQ(message_of([&] { gleamix::render(picture, s); }), c.message) << c.value;
    }
    // The settings with a message of their own come first, whatever their
    // place in the table.
    gleamix::Settings both;
    both.length = inf;
    both.spikes = -1;
    EXPECT_EQ(message_of([&] { gleamix::render(picture, both); }), "Spike points out of bounds (0..2147483647).\n");
    // The bounds themselves belong to the ranges: a threshold of exactly 1 and no spikes at all
    // must pass.
    gleamix::Settings edge;
    edge.threshold = 1;
    edge.spikes = 0;
    EXPECT_NO_THROW(gleamix::check_settings(edge));
}

TEST(Api, PicturesThatDisagreeWithThemselvesAreRefused) {
    PlanarImage short_plane = sky(5, 4, 40, 3);
    // A picture of 5 x 4 needs 20 samples in each plane, so 19 in green alone is one short while
    // red and blue still fit.
    short_plane.green.resize(19);
    PlanarImage too_wide;
    // With a height of 0 the picture needs no samples, so its untouched planes agree with its size
    // and only the width, one past 65535, is left to refuse.
    too_wide.width = 65536;
    too_wide.height = 0;
    for (const PlanarImage* p : {&short_plane, &too_wide}) {
        const std::string rendered = message_of([&] { gleamix::render(*p); });
        EXPECT_NE(rendered, "no error");
        // Drawing and encoding must refuse a bad picture in the same words, whichever of them the
        // caller reaches first.
        EXPECT_EQ(message_of([&] { gleamix::encode_picture(*p, gleamix::FileFormat::tga); }), rendered);
    }
    EXPECT_EQ(message_of([&] { gleamix::render(short_plane); }), "Picture planes do not hold 5 x 4 samples.\n");
    gleamix::WriteOptions options;
    // The picture is a good one here, so only the quality, just below its lowest value of 1, can
    // be refused.
    options.quality = 0;
    EXPECT_EQ(message_of([&] { gleamix::encode_picture(sky(2, 2, 40, 4), gleamix::FileFormat::jpeg, options); }),
              "Quality out of bounds (1..100).\n");
}

TEST(Api, ProgressEndsCompleteAndCancelStops) {
    const PlanarImage picture = sky(90, 60, 40, 5);
    gleamix::Progress progress;
    const gleamix::Result result = gleamix::render(picture, {}, 2, &progress);
    EXPECT_GT(result.flares, 0u);
    EXPECT_GT(progress.total.load(), 0u);
    // Read after render has returned, when the count must have reached its total exactly, neither
    // short of it nor past it.
    EXPECT_EQ(progress.done.load(), progress.total.load());

    gleamix::Progress none;  // a picture without flares still ends complete
    gleamix::Settings no_spikes;
    no_spikes.spikes = 0;
    EXPECT_EQ(gleamix::render(picture, no_spikes, 1, &none).flares, 0u);
    EXPECT_EQ(none.done.load(), none.total.load());
    // Without this, 0 of 0 would also pass as complete in the comparison above.
    EXPECT_GT(none.total.load(), 0u);

    gleamix::Progress cancelled;
    // One Progress serves both calls below: the first checks the exception's type, the second its
    // text. The flag has to stay set between them, and message_of catches Cancelled because it is
    // a gleamix::Error too.
    cancelled.cancel = true;
    EXPECT_THROW(gleamix::render(picture, {}, 2, &cancelled), gleamix::Cancelled);
    EXPECT_EQ(message_of([&] { gleamix::render(picture, {}, 2, &cancelled); }), "Cancelled.\n");
}

TEST(Api, FilesInMemoryAndOnDiskAgree) {
    TempDir dir;
    const PlanarImage picture = sky(13, 9, 40, 6);
    using gleamix::FileFormat;
    for (FileFormat format : {FileFormat::tga, FileFormat::png, FileFormat::tiff, FileFormat::pnm, FileFormat::pam,
                              FileFormat::jpeg, FileFormat::webp}) {
        const std::vector<std::uint8_t> bytes = gleamix::encode_picture(picture, format);
        // Decoding gets the bytes alone, with no file name or format to go by.
        const PlanarImage back = gleamix::decode_picture(bytes);
        // JPEG and WebP may change the samples, so for these only the size is compared. The other
        // formats must give back each pixel exactly.
        const bool lossy = format == FileFormat::jpeg || format == FileFormat::webp;
        if (lossy) EXPECT_EQ(std::pair(back.width, back.height), std::pair(picture.width, picture.height));
        else EXPECT_EQ(first_difference(picture, back), "");
        // The name has no extension, so the format passed as an argument has to decide what is
        // written.
        gleamix::write_picture(picture, dir.file("no_extension"), format);
        EXPECT_EQ(read_file(dir.file("no_extension")), bytes);
    }
    PlanarImage profiled = picture;
    // Bytes that form no real profile, so they come through render unchanged only if it carries
    // them along without interpreting them.
    profiled.metadata.icc = {1, 2, 3};
    profiled.metadata.xmp = {'<', '/', '>'};
    const gleamix::Result result = gleamix::render(profiled);
    EXPECT_EQ(result.picture.metadata.icc, profiled.metadata.icc);
    EXPECT_EQ(result.picture.metadata.xmp, profiled.metadata.xmp);
    // The message says TGA whatever the extension of the missing file is.
    EXPECT_EQ(message_of([&] { gleamix::read_picture(dir.file("missing.png")); }),
              "Trouble opening TGA file " + dir.file("missing.png") + "\nNo such file or directory\n");
}

TEST(Api, InterleavedPixelsInAnyLayout) {
    const PlanarImage picture = sky(150, 131, 40, 7);  // more rows than one band
    const std::uint32_t w = picture.width, h = picture.height;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    gleamix::to_interleaved(picture, rgb.data(), 3);
    // Green of the pixel at x 7, y 5: with rows of 150 pixels that is byte 3 * 757 + 1 = 2272.
    EXPECT_EQ(rgb[3 * (5 * w + 7) + 1], pixel_at(picture, 7, 5).g);

    // The same pixels as BGRA rows stored bottom-up: every step negative or wide.
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Picture row y lands in stored row h - 1 - y, so the top row, y 0, is stored last, as
            // row 130 of 131.
            std::uint8_t* px = &bgra[(std::size_t{h - 1 - y} * w + x) * 4];
            const Pixel p = pixel_at(picture, x, y);
            // The fourth byte is filler. Should a wrong step ever read it as a colour, 0xee would
            // turn up in the comparison with the picture.
            px[0] = p.b, px[1] = p.g, px[2] = p.r, px[3] = 0xee;
        }
    }
    // Signed on purpose: negating a multiple of the unsigned width would wrap round to a huge step
    // forward.
    const auto row = static_cast<std::ptrdiff_t>(w);
    struct Layout {
        const std::uint8_t* origin;  // the red sample of the top-left pixel
        std::ptrdiff_t row_step, pixel_step, channel_step;
    };
    // The second layout starts at the red byte of the last stored row, 130 * 150 * 4 + 2 = 78002.
    // From there it goes back 600 bytes for each row down, and back one byte from red to green to
    // blue.
    const Layout layouts[] = {
        {rgb.data(), 3 * row, 3, 1},
        {&bgra[(std::size_t{h - 1} * w) * 4 + 2], -4 * row, 4, -1},
    };
    for (const Layout& l : layouts) {
        for (unsigned threads : {1u, 4u}) {
            const PlanarImage back =
                gleamix::from_interleaved(l.origin, w, h, l.row_step, l.pixel_step, l.channel_step, threads);
            EXPECT_EQ(first_difference(picture, back), "") << l.pixel_step << " " << threads;
        }
    }
    // The buffer holds only 58950 bytes, far fewer than 65536 pixels need, so the size must be
    // refused before any sample is read.
    EXPECT_EQ(message_of([&] { gleamix::from_interleaved(rgb.data(), 65536, 1, 0); }),
              "Picture of 65536 x 1 pixels is larger than 65535 x 65535.\n");
}

// Deep samples arrive through byte steps that need not keep them aligned (a
// numpy view at an odd offset), in reversed channel order, and go back out
// bit for bit: a float's NaN payload included, counted as not finite, the
// largest finite value beyond 1 the picture's scale.
template <class T>
void interleaved_round_trip(const std::vector<T>& samples, std::uint32_t w, std::uint32_t h) {
    // One byte more than the samples need: starting at offset 1 puts each sample at an address
    // that is not a multiple of its size.
    std::vector<std::uint8_t> bytes(1 + samples.size() * sizeof(T));
    std::memcpy(bytes.data() + 1, samples.data(), samples.size() * sizeof(T));
    const std::uint8_t* base = bytes.data() + 1;
    // All steps count bytes, not samples, so they scale with the type: a pixel is 6 bytes for
    // 16-bit samples and 12 for floats.
    const auto px = static_cast<std::ptrdiff_t>(3 * sizeof(T)), c = static_cast<std::ptrdiff_t>(sizeof(T));
    const PlanarImage rgb = gleamix::from_interleaved(reinterpret_cast<const T*>(base), w, h, w * px, px, c, 3);
    // The same bytes taken as BGR: blue first, channel steps backwards.
    const PlanarImage bgr =
        gleamix::from_interleaved(reinterpret_cast<const T*>(base + 2 * c), w, h, w * px, px, -c, 1);
    // Reading the triples backwards swaps the outer channels, so one picture's red plane is the
    // other's blue. The two reads also use different thread counts, 3 and 1.
    EXPECT_EQ(rgb.red, bgr.blue);
    EXPECT_EQ(rgb.blue, bgr.red);
    std::vector<T> back(samples.size());
    gleamix::to_interleaved(rgb, back.data(), 2);
    // Compared as bytes, since a NaN is not equal to itself and would fail a comparison of values
    // even when it came back intact.
    EXPECT_EQ(std::memcmp(back.data(), samples.data(), samples.size() * sizeof(T)), 0);
}

TEST(Api, DeepInterleavedPixelsKeepTheirDepthAndBits) {
    const std::uint32_t w = 70, h = 67;  // more rows than one band
    std::vector<std::uint16_t> levels(std::size_t{w} * h * 3);
    // The multiplication scatters the levels over the 16-bit range, so that both bytes of a sample
    // matter: index 0 gives 0, index 1 gives 28403.
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    interleaved_round_trip(levels, w, h);
    EXPECT_EQ(gleamix::from_interleaved(levels.data(), w, h, 6 * w).depth, gleamix::Depth::u16);

    std::vector<float> floats(std::size_t{w} * h * 3);
    // Values run from -0.5 to 1.9975, so there are samples below 0 and above 1, which must be kept
    // and not clamped.
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(i % 1000) / 400.0f - 0.5f;
    // Built from its bits because its quiet bit is clear. Arithmetic on such a NaN would normally
    // set that bit, so it survives the round trip only if samples are copied.
    const float payload_nan = std::bit_cast<float>(0x7fa00001u);
    floats[5] = payload_nan;
    floats[17] = -std::numeric_limits<float>::infinity();
    interleaved_round_trip(floats, w, h);
    const PlanarImage p = gleamix::from_interleaved(floats.data(), w, h, 12 * w);
    EXPECT_EQ(p.depth, gleamix::Depth::f32);
    EXPECT_EQ(p.non_finite, 2u);
    // Computed by the same float operations as the samples, then widened, so exact equality is
    // right. The infinity at index 17 is negative and the NaN is not finite, so neither may become
    // the scale.
    EXPECT_EQ(p.float_scale, static_cast<double>(999.0f / 400.0f - 0.5f));

    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
    // Asking for 8-bit samples from a float picture is an error, not a silent conversion.
    EXPECT_EQ(message_of([&] { gleamix::to_interleaved(p, bytes.data()); }),
              "Picture of float samples given where 8-bit ones are wanted.\n");
}
