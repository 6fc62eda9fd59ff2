#include "app/make_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "app/progress_line.h"
#include "base/parallel.h"
#include "base/run_memory.h"
#include "flare/flare_plan.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/decoders.h"
#include "image/image.h"

#include <cctype>
#include <optional>

namespace gleamix {

namespace {

bool same_terminal(std::FILE* a, std::FILE* b) {
    if (!a || !b) return false;
    const int fa = ::fileno(a), fb = ::fileno(b);
    if (fa < 0 || fb < 0 || !::isatty(fa) || !::isatty(fb)) return false;
    struct stat sa {}, sb {};
    return ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// Whether a TGA written to `path` takes its rows as they are drawn: a
// regular file, or none yet, that the run replaces or creates.
bool rows_as_drawn(FileFormat format, const std::string& path) {
    if (format != FileFormat::tga || is_standard_output(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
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
            std::fputs(line.c_str(), console.err);
        }
    }
    // The threshold's count is made as the rows are read, while they are
    // still in the cache.
    std::optional<PercentileCount> count(std::in_place, threads);
    RunShape run;
    run.settings = s;
    run.threads = threads;
    run.output = job.format;
    run.rows_as_drawn = rows_as_drawn(job.format, job.outfile);
    run.progress_line = console.err_is_terminal && report.stream();
    PlanarImage source = read_image(job.infile, run, &*count);

    report.put(format_message("%s: [%u x %u] \n", job.infile.c_str(), source.width, source.height));
    for (const std::string& warning : source.warnings) {
        report.put(format_message("Warning, %s: %s.\n", job.infile.c_str(), warning.c_str()));
    }
    check_writable(source, job.format, job.outfile);
    // No lightness map is held: the flare pass takes the values of the
    // flaring pixels alone from the source, two bytes a pixel less at the
    // peak.
    const PercentileLevel level = count->level(source, s.threshold, threads);
    report.put(range_line(level));
    report.put(format_message("%1.4f percentile intensity level = %1.3f\n", s.threshold, level.level));
    // Refused here, with the output's allocation message, where the flare
    // pass cannot fit, once the threshold's tables, which may still be on
    // their way back to the system, are gone; its caches take what room is
    // left.
    std::optional<PassBudgets> budgets = flare_pass_budgets(run, source.width, source.height, level.level);
    if (!budgets) {
        count.reset();
        budgets = fit_flare_pass(run, source.width, source.height, level.level);
    }

    // The flares are drawn over the source, which nothing reads afterwards:
    // no second picture is held, nor its pages cleared.
    PlanarImage& output = source;
    report.put("working...");
    report.flush();
    // Opened before the drawing, so that an output that cannot be created
    // costs no work.
    AtomicOutput out(job.outfile);
    // A TGA file's rows lie at known places: each band is written there as
    // soon as it is drawn, while the rest are drawn, and the file is complete
    // when the last is.  Only into a file that replaces the output at the
    // end: a pipe must not get part of a picture whose drawing then fails.
    std::optional<TgaRowsWriter> rows;
    if (job.format == FileFormat::tga && out.replaces()) rows.emplace(output, out);
    {
        // On the terminal that also shows the report, the line is drawn
        // after "working...", which it then leaves standing.
        std::FILE* terminal = console.err_is_terminal && report.stream() ? console.err : nullptr;
        ProgressLine line(terminal, same_terminal(report.stream(), terminal) ? "working..." : "",
                          console.progress_delay);
        FlareTuning tuning;
        tuning.canvas_bytes = budgets->canvas_bytes;
        tuning.memo_bytes = budgets->memo_bytes;
        tuning.weight_memo_bytes = budgets->weight_memo_bytes;
        tuning.weight_budget = budgets->weight_budget;
        RowsDone rows_done;
        if (rows) rows_done = [&](std::uint32_t first, std::uint32_t count) { rows->write_rows(first, count); };
        add_flares_tuned(source, output, {}, level.level, s, threads, line.progress(), rows_done, tuning);
    }
    if (!rows) {
        write_image(output, out, job.format, c.write, threads);
        if (job.last) end_idle_threads();
    } else {
        if (job.last) end_idle_threads();
        if (!rows->complete()) out.fail();
        out.commit();
    }
    // Given back while the replaced file's pages are, before `out` waits for
    // them on its way out.
    source = {};
}

}  // namespace gleamix
