#include "app/make_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "app/progress_line.h"
#include "base/parallel.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/image.h"
#include "run/prepared_run.h"
#include "run/settings_arguments.h"

namespace gleamix {

namespace {

bool same_terminal(std::FILE* a, std::FILE* b) {
    if (!a || !b) return false;
    const int fa = ::fileno(a), fb = ::fileno(b);
    if (fa < 0 || fb < 0 || !::isatty(fa) || !::isatty(fb)) return false;
    struct stat sa {}, sb {};
    return ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

FileFormat output_format(const CommandLine& c, const std::string& outfile) {
    return c.format ? *c.format : format_of_name(outfile);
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
    if (s.relative || !(level.brightest < 0.5)) return "";
    return format_message("The brightest pixel is at %1.3f of white: --relative measures the spikes from it.\n",
                          level.brightest);
}

std::string unknown_extension(const std::string& outfile) {
    const std::size_t slash = outfile.find_last_of('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = outfile.find_last_of('.');
    // A name of its own that begins with a dot (".hidden") has no extension.
    if (dot == std::string::npos || dot <= name || dot + 1 == outfile.size()) return "";
    std::string extension = outfile.substr(dot);
    std::string lower = extension;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == ".tga" || format_of_name("x" + lower) != FileFormat::tga) return "";
    return extension;
}

void make_picture(const CommandLine& c, const PictureJob& job, Report& report, const Console& console,
                  unsigned threads) {
    const Settings& s = c.settings;
    // A mistyped extension (out.jgp) still gets the TGA the usage promises,
    // but not without a word, even under --quiet.
    if (const std::string extension = c.format ? "" : unknown_extension(job.outfile); !extension.empty()) {
        const std::string line = "writing TGA: " + extension + " names no format gleamix knows\n";
        if (report.stream()) {
            report.put(line);
        } else {
            report.put_on(console.err, line);
        }
    }
    RunShape shape;
    shape.settings = s;
    shape.threads = threads;
    shape.output = job.format;
    shape.rows_as_drawn = rows_as_drawn(job.format, job.outfile);
    shape.progress_line = console.err_is_terminal && report.stream();
    shape.at_once = job.place;
    PreparedRun run(job.infile, shape);
    const PlanarImage& source = run.picture();
    report.put(format_message("%s: [%u x %u] \n", job.infile.c_str(), source.width, source.height));
    report.put(depth_lines(source));
    for (const std::string& warning : source.warnings) {
        report.put(format_message("Warning, %s: %s.\n", job.infile.c_str(), warning.c_str()));
    }
    check_writable(source, job.format, job.outfile);
    const PercentileLevel& level = run.level();
    report.put(range_line(level));
    report.put(format_message("%1.4f percentile intensity level = %1.3f\n", s.threshold, level.level));
    report.put(linear_hint(level, s));
    // Refused here, with the output's allocation message, where the flare
    // pass cannot fit; its caches take what room is left.
    run.fit_flare_pass();

    report.put("working...");
    report.flush();
    AtomicOutput out(job.outfile);
    if (job.last && !job.place) out.let_replaced_go_after_exit();
    {
        // On the terminal that also shows the report, the line is drawn
        // after "working...", which it then leaves standing.
        std::FILE* terminal = console.err_is_terminal && report.stream() ? console.err : nullptr;
        ProgressLine line(terminal, same_terminal(report.stream(), terminal) ? "working..." : "",
                          console.progress_delay, job.shown);
        FileSteps steps{.drawn = [&] { line.finish(); }, .threads_done = {}};
        if (job.last) steps.threads_done = end_idle_threads;
        WriteOptions write = c.write;
    write.history = settings_arguments(s);
    draw_to_file(run, out, job.format, write, line.progress(), steps);
    }
    // Given back while the replaced file's pages are, before `out` waits for
    // them on its way out.
    run.take_picture();
}

}  // namespace gleamix
