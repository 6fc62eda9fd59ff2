/*
 * Carries one picture from the command line's choices to a finished file, reporting on the way.
 * picture_job settles names and formats; make_picture then reads the mask and the input, prints
 * what the analysis found, opens the outputs and has the picture drawn into them. The order
 * matters: the checks that can refuse a picture come before an output is opened, and the report is
 * flushed before the progress line starts. The small text functions return an empty string when
 * there is nothing to tell, so their results are passed to the report untested.
 */
#include "app/make_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "app/progress_line.h"
#include "base/parallel.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/image.h"
#include "run/mask.h"
#include "run/prepared_run.h"
#include "run/settings_arguments.h"

namespace gleamix {

namespace {

// Tells whether the report and the progress share a screen, which decides if the progress line
// must redraw "working..." in front of itself. A null stream, as for a quiet report, matches
// nothing.
bool same_terminal(std::FILE* a, std::FILE* b) {
    if (!a || !b) return false;
    const int fa = ::fileno(a), fb = ::fileno(b);
    if (fa < 0 || fb < 0 || !::isatty(fa) || !::isatty(fb)) return false;
    struct stat sa {}, sb {};
    // st_rdev identifies the terminal device behind the descriptor, so two streams opened
    // separately on one terminal still match.
    return ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

FileFormat output_format(const CommandLine& c, const std::string& outfile) {
    return c.format ? *c.format : format_of_name(outfile);
}

PictureJob picture_job(const CommandLine& c, const std::string& infile, const std::string& outfile) {
    std::optional<LayerTarget> layer = layer_target(c, infile, outfile);
    // With --layer glow.png and "-" as OUTFILE, the job's output becomes glow.png in the layer's
    // format. The false and the two nulls are last, place and shown, their defaults.
    if (layer && layer->alone) return {infile, layer->file, layer->format, false, nullptr, nullptr, layer};
    return {infile, outfile, output_format(c, outfile), false, nullptr, nullptr, layer};
}

void report_settings(Report& report, const Settings& s) {
    report.put(format_message("Using lum_per = %2.4f, length = %5.3f pixels, intens.= %5.3f\n", s.threshold,
                              s.length, s.intensity));
    report.put(format_message("%d diffraction points rotated %2.2f degrees.\n", s.spikes, s.angle));
}

std::string depth_lines(const PlanarImage& picture) {
    std::string lines;
    if (picture.depth == Depth::u16) lines += "Working at 16 bits a sample.\n";
    if (picture.depth == Depth::f32) lines += "Working at float samples.\n";
    // A scale of 4 prints "scaled by 1/4 into 0..1"; a scale of 1 changed nothing and prints no
    // line.
    if (picture.depth == Depth::f32 && picture.float_scale != 1) {
        lines += format_message("Float samples scaled by 1/%g into 0..1.\n", picture.float_scale);
    }
    if (picture.non_finite != 0) {
        lines += format_message("%llu samples not finite, taken as 0.\n",
                                static_cast<unsigned long long>(picture.non_finite));
    }
    return lines;
}

std::string linear_hint(const PercentileLevel& level, const Settings& s) {
    // Exactly 0.5 gives no hint, 0.25 does. Written as a negation, the test also stays silent for
    // a level that is not a number.
    if (s.relative || !(level.brightest < 0.5)) return "";
    return format_message("The brightest pixel is at %1.3f of white: --relative measures the spikes from it.\n",
                          level.brightest);
}

std::string stars_line(const StarField& field, const Settings& s) {
    const auto found = static_cast<unsigned long long>(field.stars);
    // With 12 stars and --max-stars 0 this says none were given flares and why; with no star
    // found, the plain line below says enough.
    if (s.spikes > 0 && s.max_stars == 0 && found > 0)
        return format_message("%llu stars found, none given flares: --max-stars 0 draws no flare.\n", found);
    // Without spikes nothing is drawn for a listed flare, so the count given is 0 whatever the
    // list holds.
    const auto given = static_cast<unsigned long long>(s.spikes > 0 ? field.flares.size() : 0);
    return format_message("%llu stars found, %llu given flares.\n", found, given);
}

std::string unknown_extension(const std::string& outfile) {
    const std::size_t slash = outfile.find_last_of('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    // The last dot may also lie in a directory ("dir.d/out") or end the name ("out."); neither
    // makes an extension.
    const std::size_t dot = outfile.find_last_of('.');
    // A name of its own that begins with a dot (".hidden") has no extension.
    if (dot == std::string::npos || dot <= name || dot + 1 == outfile.size()) return "";
    std::string extension = outfile.substr(dot);
    std::string lower = extension;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // format_of_name falls back to TGA, so a TGA answer means an unknown extension unless it is
    // ".tga" itself. The "x" makes the extension part of a full name: "x.jgp" gives TGA, and
    // ".jgp" is returned as it was spelled.
    if (lower == ".tga" || format_of_name("x" + lower) != FileFormat::tga) return "";
    return extension;
}

namespace {

// A mistyped extension (out.jgp) still gets the TGA the usage promises,
// but not without a word, even under --quiet; a layer's name too, whose
// format is always its name's.
void warn_of_unknown_extensions(const CommandLine& c, const PictureJob& job, Report& report, const Console& console) {
    const bool layer_beside = job.layer && !job.layer->alone;
    // --format normally makes the output's extension irrelevant. A --layer file that takes the
    // output's place is the exception, as its format came from its name.
    const bool output_by_name = !c.format || (job.layer && job.layer->alone && c.layer);
    for (const std::string* name : {output_by_name ? &job.outfile : nullptr, layer_beside ? &job.layer->file : nullptr}) {
        const std::string extension = name ? unknown_extension(*name) : "";
        if (extension.empty()) continue;
        const std::string line = "writing TGA: " + extension + " names no format gleamix knows\n";
        // A quiet report has no stream, so the line goes straight to standard error.
        if (report.stream()) {
            report.put(line);
        } else {
            report.put_on(console.err, line);
        }
    }
}

}  // namespace

void make_picture(const CommandLine& c, const PictureJob& job, Report& report, const Console& console,
                  unsigned threads) {
    const Settings& s = c.settings;
    warn_of_unknown_extensions(c, job, report, console);
    const bool layer_beside = job.layer && !job.layer->alone;
    RunShape shape;
    shape.settings = s;
    shape.threads = threads;
    shape.output = job.format;
    shape.rows_as_drawn = rows_as_drawn(job.format, job.outfile);
    shape.progress_line = console.err_is_terminal && report.stream();
    shape.at_once = job.place;
    // Points into the job, which outlives its use here; null means there is no second file to
    // write.
    const LayerTarget* beside = layer_beside ? &*job.layer : nullptr;
    if (job.layer) shape.layer = beside ? RunShape::Layer::beside : RunShape::Layer::alone;
    if (beside) shape.layer_output = beside->format;
    // Read first: a mask that cannot be read costs no reading of the input.
    std::optional<Mask> mask;
    if (c.mask) mask = read_mask(*c.mask, threads);
    // The run is declared after the mask and so destroyed before it: the map handed over below
    // outlives the run.
    PreparedRun run(job.infile, shape);
    const PlanarImage& source = run.picture();
    if (mask) {
        // The mask's size can only be checked now that the input's is known.
        check_mask_size(*mask, source);
        run.set_mask(mask->map);
    }
    report.put(format_message("%s: [%u x %u] \n", job.infile.c_str(), source.width, source.height));
    report.put(depth_lines(source));
    for (const std::string& warning : source.warnings) {
        report.put(format_message("Warning, %s: %s.\n", job.infile.c_str(), warning.c_str()));
    }
    // Both formats are checked before the flare pass, so a picture they cannot hold costs no
    // drawing.
    check_writable(source, job.format, job.outfile);
    // A grey picture's layer is grey, as its spikes are.
    if (beside) check_writable(source, beside->format, beside->file);
    const PercentileLevel& level = run.level();
    report.put(range_line(level));
    report.put(format_message("%1.4f percentile intensity level = %1.3f\n", s.threshold, level.level));
    report.put(linear_hint(level, s));
    if (s.stars) report.put(stars_line(run.flare_list(), s));
    // Refused here, with the output's allocation message, where the flare
    // pass cannot fit; its caches take what room is left.
    run.fit_flare_pass();

    report.put("working...");
    report.flush();
    // Opened only after the checks above, so a picture refused by them leaves an existing output
    // untouched.
    AtomicOutput out(job.outfile);
    // Only for a run that holds no other output: a layer beside it is one.
    if (job.last && !job.place && !beside) out.let_replaced_go_after_exit();
    std::optional<AtomicOutput> layer_out;
    if (beside) layer_out.emplace(beside->file);
    {
        // On the terminal that also shows the report, the line is drawn
        // after "working...", which it then leaves standing.
        std::FILE* terminal = console.err_is_terminal && report.stream() ? console.err : nullptr;
        // If the report goes to a file and only standard error is a terminal, the prefix is empty
        // and the progress stands alone on its line.
        ProgressLine line(terminal, same_terminal(report.stream(), terminal) ? "working..." : "",
                          console.progress_delay, job.shown);
        // Finishing the line stops its thread and blanks the progress. The destructor calls finish
        // again, which then does nothing.
        FileSteps steps{.drawn = [&] { line.finish(); }, .threads_done = {}};
        // Other pictures may still need the threads, so only the last job lets them go.
        if (job.last) steps.threads_done = end_idle_threads;
        WriteOptions write = c.write;
        write.history = settings_arguments(s);
        // Copied after the history is set, so both files carry the settings; the alpha choice
        // stays with the layer.
        WriteOptions layer_write = write;
        layer_write.alpha_of_largest = c.layer_alpha;
        // The only file written is then the layer, so it must take the layer's options through the
        // main output.
        if (job.layer && job.layer->alone) write = layer_write;
        std::optional<LayerFile> layer_file;
        if (beside) layer_file.emplace(LayerFile{*layer_out, beside->format, layer_write});
        draw_to_file(run, out, job.format, write, line.progress(), steps, layer_file ? &*layer_file : nullptr);
    }
    // Given back while the replaced file's pages are, before `out` waits for
    // them on its way out.
    run.take_picture();
}

}  // namespace gleamix
