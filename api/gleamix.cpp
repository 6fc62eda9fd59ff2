// The public library over the internal stages: the same calls, in the same
// order, as the command line's run, so a result is the file it would write.
#include "gleamix/gleamix.h"

#include <algorithm>
#include <optional>

#include "analysis/analysis.h"
#include "base/run_memory.h"
#include "flare/flare.h"
#include "flare/flare_plan.h"
#include "image/atomic_output.h"
#include "image/image.h"

namespace gleamix {

namespace {

unsigned thread_count(unsigned threads) { return threads == 0 ? available_threads() : threads; }

// A picture built by hand may disagree with itself; the stages rely on it
// not doing so.
void check_picture(const PlanarImage& p) {
    if (p.width > 65535 || p.height > 65535) {
        throw Error(format_message("Picture of %u x %u pixels is larger than 65535 x 65535.\n", p.width, p.height));
    }
    const std::uint64_t n = p.pixel_count() * sample_bytes(p.depth);
    if (p.red.size() != n || p.green.size() != n || p.blue.size() != n) {
        throw Error(format_message("Picture planes do not hold %u x %u samples.\n", p.width, p.height));
    }
}

// The run takes 8-bit levels until it learns deeper ones: a deeper picture
// is refused rather than cut.
void check_renderable(const PlanarImage& p) {
    if (p.depth != Depth::u8) {
        throw Error(format_message("Rendering takes 8-bit pictures; this one has %s samples.\n",
                                   p.depth == Depth::u16 ? "16-bit" : "float"));
    }
}

void check_options(const WriteOptions& options) {
    if (options.quality < 1 || options.quality > 100) throw Error("Quality out of bounds (1..100).\n");
}

std::uint64_t count_above(std::span<const std::uint16_t> map, double level) {
    // The same test add_flares applies to each map value.
    std::uint32_t first = 0;
    while (first < 65536 && !(first / 65535.0 > level)) ++first;
    const auto above = std::count_if(map.begin(), map.end(), [first](std::uint16_t v) { return v >= first; });
    return static_cast<std::uint64_t>(above);
}

}  // namespace

PlanarImage read_picture(const std::string& path, unsigned threads, Depth cap) {
    return read_image(path, thread_count(threads), ReadFor::picture, nullptr, cap);
}

PlanarImage decode_picture(std::span<const std::uint8_t> bytes, const std::string& name, Depth cap) {
    return decode_image(bytes, name, ReadFor::picture, cap);
}

void write_picture(const PlanarImage& picture, const std::string& path, const WriteOptions& options,
                   unsigned threads) {
    write_picture(picture, path, format_of_name(path), options, threads);
}

void write_picture(const PlanarImage& picture, const std::string& path, FileFormat format,
                   const WriteOptions& options, unsigned threads) {
    check_picture(picture);
    check_options(options);
    check_writable(picture, format, path);
    AtomicOutput out(path);
    write_image(picture, out, format, options, thread_count(threads));
}

std::vector<std::uint8_t> encode_picture(const PlanarImage& picture, FileFormat format, const WriteOptions& options,
                                         unsigned threads) {
    check_picture(picture);
    check_options(options);
    return encode_image(picture, format, options, thread_count(threads));
}

void check_settings(const Settings& s) {
    if (!in_range(threshold_setting, s.threshold)) throw Error("Threshold out of bounds (0..1).\n");
    if (!in_range(spikes_setting, s.spikes)) throw Error("Spike points out of bounds (0..2147483647).\n");
    for (std::size_t i = 0; i < all_settings.size(); ++i) {
        if (!in_range(*all_settings[i], setting_value(s, i))) {
            throw Error(format_message("Setting %s must be a finite number.\n", all_settings[i]->usage_name));
        }
    }
}

namespace {

// The run between reading and writing; `before_drawing` is called once the
// output picture is allocated, before the flares, the costly part, are drawn.
// `over`, where given, is the picture itself, which the run may draw over
// and then hands back as the result's: no second picture is allocated.
template <class BeforeDrawing>
Result render_run(const PlanarImage& picture, PlanarImage* over, const RunShape& run, Progress* progress,
                  BeforeDrawing&& before_drawing) {
    const Settings& settings = run.settings;
    const unsigned threads = run.threads;
    if (progress && progress->cancel) throw Cancelled();

    const LightnessMap map = make_lightness_map(picture, threads);
    const PercentileLevel level = percentile_level(map, picture.width, picture.height, settings.threshold);
    const PassBudgets budgets = fit_flare_pass(run, picture.width, picture.height, level.level);

    Result result;
    result.level = level.level;
    result.darkest = level.darkest;
    result.brightest = level.brightest;
    result.flares = settings.spikes > 0 ? count_above(map, level.level) : 0;
    if (!over) {
        result.picture = allocate_output(picture);
        result.picture.metadata = picture.metadata;
    }
    before_drawing();
    FlareTuning tuning;
    tuning.canvas_bytes = budgets.canvas_bytes;
    tuning.memo_bytes = budgets.memo_bytes;
    tuning.weight_memo_bytes = budgets.weight_memo_bytes;
    tuning.weight_budget = budgets.weight_budget;
    add_flares_tuned(picture, over ? *over : result.picture, map, level.level, settings, threads, progress, {}, tuning);
    if (over) result.picture = std::move(*over);

    if (progress) {
        if (progress->cancel) throw Cancelled();
        const std::uint64_t total = std::max<std::uint64_t>(progress->total, 1);
        progress->total = total;
        progress->done = total;
    }
    return result;
}

RunShape run_of(RunShape::Kind kind, const Settings& settings, unsigned threads) {
    RunShape run;
    run.kind = kind;
    run.settings = settings;
    run.threads = thread_count(threads);
    return run;
}

}  // namespace

Result render(const PlanarImage& picture, const Settings& settings, unsigned threads, Progress* progress) {
    check_settings(settings);
    check_picture(picture);
    check_renderable(picture);
    const RunShape run = run_of(RunShape::Kind::render, settings, threads);
    check_run_fits(run, picture.width, picture.height, true);
    return render_run(picture, nullptr, run, progress, [] {});
}

std::uint64_t memory_available() { return bytes_available(read_memory_figures()); }

void check_render_fits(std::uint32_t width, std::uint32_t height, const Settings& settings, unsigned threads,
                       std::uint64_t beside) {
    check_run_fits(run_of(RunShape::Kind::render, settings, threads), width, height, false, beside);
}

Result render_file(const std::string& source, const std::string& target, const Settings& settings,
                   const WriteOptions& options, unsigned threads, Progress* progress) {
    return render_file(source, target, format_of_name(target), settings, options, threads, progress);
}

Result render_file(const std::string& source, const std::string& target, FileFormat format, const Settings& settings,
                   const WriteOptions& options, unsigned threads, Progress* progress) {
    check_settings(settings);
    check_options(options);
    RunShape run = run_of(RunShape::Kind::render_file, settings, threads);
    run.output = format;
    // The picture read is drawn over: nothing reads it afterwards.
    PlanarImage picture = read_image(source, run);
    check_picture(picture);
    std::optional<AtomicOutput> out;
    Result result = render_run(picture, &picture, run, progress, [&] { out.emplace(target); });
    write_image(result.picture, *out, format, options, run.threads);
    return result;
}

}  // namespace gleamix
