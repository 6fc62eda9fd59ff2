// The public library over the internal stages.  A render is the command
// line's own prepared run, so that a result is the file it would write.
#include "gleamix/gleamix.h"

#include <algorithm>

#include "base/run_memory.h"
#include "flare/flare.h"
#include "image/atomic_output.h"
#include "image/image.h"
#include "run/prepared_run.h"
#include "run/run_depth.h"
#include "run/settings_arguments.h"

namespace gleamix {

namespace {

unsigned thread_count(unsigned threads) { return threads == 0 ? available_threads() : threads; }

// A picture built by hand may disagree with itself; the stages rely on it
// not doing so.
void check_picture(const PlanarImage& p) {
    // With both sides within 65535, a plane of four-byte samples takes at most about 1.7e10 bytes,
    // more than 32 bits hold, hence the 64-bit product below.
    if (p.width > 65535 || p.height > 65535) {
        throw Error(format_message("Picture of %u x %u pixels is larger than 65535 x 65535.\n", p.width, p.height));
    }
    // Plane sizes are in bytes whatever the depth: a 10 x 10 picture of 16-bit samples needs
    // exactly 200 in each of the three, and a longer plane is refused like a shorter one.
    const std::uint64_t n = p.pixel_count() * sample_bytes(p.depth);
    if (p.red.size() != n || p.green.size() != n || p.blue.size() != n) {
        throw Error(format_message("Picture planes do not hold %u x %u samples.\n", p.width, p.height));
    }
}

void check_options(const WriteOptions& options) {
    if (options.quality < 1 || options.quality > 100) throw Error("Quality out of bounds (1..100).\n");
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
    // All three checks come before the output object is made, so a refused picture never gets as
    // far as the target path.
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
    // Those with a message of their own first, as the command line has
    // always checked them.
    for (const bool own : {true, false}) {
        for (const SettingInfo* info : all_settings) {
            // A setting is skipped in the pass that is not its own, so each is tested once. When
            // one with its own message and one without are both out of range, the first is
            // reported, wherever the two stand in all_settings.
            if ((info->out_of_bounds != nullptr) != own || in_range(*info, info->get(s))) continue;
            if (own) throw Error(info->out_of_bounds);
            throw Error(format_message("Setting %s must be %s.\n", info->usage_name, describe_range(*info).c_str()));
        }
    }
}

namespace {

// What the run found; its picture is the caller's to add.
Result result_of(PreparedRun& run) {
    Result result;
    const PercentileLevel& level = run.level();
    result.level = level.level;
    result.darkest = level.darkest;
    result.brightest = level.brightest;
    result.flares = run.flares();
    // Only star mode has a star count to give; otherwise the field keeps its default.
    if (run.settings().stars) result.stars = run.flare_list().stars;
    return result;
}

// The mask's lightness map, once its size is known to be the picture's.
LightnessMap mask_map(const PlanarImage* mask, const PlanarImage& picture, unsigned threads) {
    // No mask gives an empty map, so callers test the mask pointer, not the map, before they call
    // set_mask.
    if (!mask) return {};
    check_picture(*mask);
    if (mask->width != picture.width || mask->height != picture.height) {
        throw Error(format_message("The mask is %u x %u pixels, not the picture's %u x %u.\n", mask->width,
                                   mask->height, picture.width, picture.height));
    }
    return make_lightness_map(*mask, threads);
}

// A progress that was given ends with done == total.
void complete(Progress* progress) {
    if (!progress) return;
    // A total still at 0 is raised to 1, so that the end reads 1 of 1 and a caller dividing done
    // by total gets 1 and not 0 / 0.
    const std::uint64_t total = std::max<std::uint64_t>(progress->total, 1);
    progress->total = total;
    progress->done = total;
}

// The depth only sets the bytes a sample counts for. render_file leaves it at the default because
// its source has not been read when the shape is made.
RunShape run_of(RunShape::Kind kind, const Settings& settings, unsigned threads, Depth depth = Depth::u8) {
    RunShape run;
    run.kind = kind;
    run.settings = settings;
    run.threads = thread_count(threads);
    run.sample_bytes = sample_bytes(depth);
    return run;
}

Result render_as(const PlanarImage& picture, const Settings& settings, unsigned threads, Progress* progress,
                 const PlanarImage* mask, RunShape::Layer layer) {
    check_settings(settings);
    check_picture(picture);
    const LightnessMap masking = mask_map(mask, picture, thread_count(threads));
    // The shape is sized for the deeper of the picture as given and the run: a 16-bit picture
    // drawn at 8 bits still counts two bytes a sample. std::max compares enumerators, so Depth
    // must list its deeper kinds later.
    RunShape shape = run_of(RunShape::Kind::render, settings, threads,
                            std::max(picture.depth, run_depth(settings.depth, picture.depth, std::nullopt)));
    shape.layer = layer;
    // Comes before the run is prepared, so a picture too large for memory is refused before that
    // work starts.
    check_run_fits(shape, picture.width, picture.height, true);
    if (progress && progress->cancel) throw Cancelled();
    PreparedRun run(picture, shape);
    if (mask) run.set_mask(masking);
    run.fit_flare_pass();
    PlanarImage output = run.draw_copy(progress);
    // Looked at again after drawing, so that a cancel set meanwhile throws instead of returning a
    // picture, and ahead of complete(), so that a cancelled run is not shown as finished.
    if (progress && progress->cancel) throw Cancelled();
    complete(progress);
    // The figures are read while the run still holds everything; the layer is moved out of it
    // afterwards.
    Result result = result_of(run);
    result.picture = std::move(output);
    if (run.layer()) result.layer = std::move(*run.layer());
    return result;
}

}  // namespace

Result render(const PlanarImage& picture, const Settings& settings, unsigned threads, Progress* progress,
              const PlanarImage* mask) {
    return render_as(picture, settings, threads, progress, mask, RunShape::Layer::none);
}

Result render_with_layer(const PlanarImage& picture, const Settings& settings, unsigned threads, Progress* progress,
                         const PlanarImage* mask) {
    return render_as(picture, settings, threads, progress, mask, RunShape::Layer::beside);
}

Depth depth_of_run(const Settings& settings, Depth depth) {
    return run_depth(settings.depth, depth, std::nullopt);
}

std::uint64_t memory_available() { return bytes_available(read_memory_figures()); }

void check_render_fits(std::uint32_t width, std::uint32_t height, const Settings& settings, unsigned threads,
                       std::uint64_t beside, Depth depth) {
    // The same choice of depth as in render_as; the two must change together, or this answer would
    // no longer match the check the render itself makes. It needs only sizes and a depth, so it
    // can be asked before there is a picture.
    const Depth deepest = std::max(depth, run_depth(settings.depth, depth, std::nullopt));
    check_run_fits(run_of(RunShape::Kind::render, settings, threads, deepest), width, height, false, beside);
}

Result render_file(const std::string& source, const std::string& target, const Settings& settings,
                   const WriteOptions& options, unsigned threads, Progress* progress, const PlanarImage* mask) {
    return render_file(source, target, format_of_name(target), settings, options, threads, progress, mask);
}

Result render_file(const std::string& source, const std::string& target, FileFormat format, const Settings& settings,
                   const WriteOptions& options, unsigned threads, Progress* progress, const PlanarImage* mask) {
    // Settings and options are checked before the source is read, so a bad value costs no
    // decoding.
    check_settings(settings);
    check_options(options);
    // The command line's own run, without its report and progress line.
    RunShape shape = run_of(RunShape::Kind::command, settings, threads);
    shape.output = format;
    // Both output fields must be set before the next line, since the run is built from the shape
    // and reads the source with it.
    shape.rows_as_drawn = rows_as_drawn(format, target);
    PreparedRun run(source, shape);
    check_picture(run.picture());
    // Unlike in render_as, the mask can only be compared once the run exists, because the
    // picture's size is not known until the source has been read.
    const LightnessMap masking = mask_map(mask, run.picture(), shape.threads);
    if (mask) run.set_mask(masking);
    if (progress && progress->cancel) throw Cancelled();
    run.fit_flare_pass();
    // Made only once the source, the mask and the flare pass have gone through, so that a failure
    // in any of them leaves the target path alone.
    AtomicOutput out(target);
    WriteOptions write = options;
    // A history the caller supplied is kept; only an empty one is filled with the settings written
    // as arguments. The caller's options are const, hence the copy.
    if (write.history.empty()) write.history = settings_arguments(settings);
    // False here means the drawing was cancelled; throwing skips complete(), so the progress is
    // not pushed to its total.
    if (!draw_to_file(run, out, format, write, progress)) throw Cancelled();
    complete(progress);
    Result result = result_of(run);
    // Taken last, after result_of has read the run. The run loaded this picture itself, so it can
    // be handed over, where render_as draws on a copy of the caller's.
    result.picture = run.take_picture();
    return result;
}

}  // namespace gleamix
