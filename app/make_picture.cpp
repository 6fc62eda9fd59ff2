#include "app/make_picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "app/progress_line.h"
#include "flare/flare_plan.h"
#include "gleamix/error.h"
#include "image/atomic_output.h"
#include "image/decoders.h"
#include "image/image.h"

#include <exception>
#include <thread>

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

void make_picture(const CommandLine& c, const PictureJob& job, Report& report, const Console& console,
                  unsigned threads) {
    const Settings& s = c.settings;
    // The threshold's count is made as the rows are read, while they are
    // still in the cache.
    PercentileCount count(threads);
    PlanarImage source = read_image(job.infile, threads, ReadFor::run, &count);

    report.put(format_message("%s: [%u x %u] \n", job.infile.c_str(), source.width, source.height));
    // No lightness map is held: the flare pass takes the values of the
    // flaring pixels alone from the source, two bytes a pixel less at the
    // peak.
    const PercentileLevel level = count.level(source, s.threshold, threads);
    report.put(range_line(level));
    report.put(format_message("%1.4f percentile intensity level = %1.3f\n", s.threshold, level.level));

    // The flares are drawn over the source, which nothing reads afterwards:
    // no second picture is held, nor its pages cleared.
    PlanarImage& output = source;
    report.put("working...");
    report.flush();
    // Opened before the drawing, so that an output that cannot be created
    // costs no work.
    AtomicOutput out(job.outfile);
    // A TGA file is the rows in order: they are written as the pass finishes
    // them, from the top, which it draws first, while it draws the rest.
    std::atomic<std::uint32_t> rows_final{0};
    bool finished = false;
    std::exception_ptr writer_failure;
    std::thread writer;
    // Only into a file that replaces the output at the end: a pipe must not
    // get the top of a picture whose drawing then fails.
    if (job.format == FileFormat::tga && out.replaces()) {
        try {
            writer = std::thread([&] {
                try {
                    finished = encode_tga_as_rows_come(output, out.stream(), rows_final);
                } catch (...) {
                    writer_failure = std::current_exception();  // rethrown here below: none may end the process
                }
            });
        } catch (const std::system_error&) {
        }
    }
    const bool streamed = writer.joinable();
    {
        // The writer stops with the pass, however the pass ends.
        struct Joined {
            std::thread& writer;
            std::atomic<std::uint32_t>& rows_final;
            ~Joined() {
                if (!writer.joinable()) return;
                rows_final.fetch_or(no_more_rows, std::memory_order_release);
                rows_final.notify_all();
                writer.join();
            }
        } joined{writer, rows_final};
        // On the terminal that also shows the report, the line is drawn
        // after "working...", which it then leaves standing.
        std::FILE* terminal = console.err_is_terminal && report.stream() ? console.err : nullptr;
        ProgressLine line(terminal, same_terminal(report.stream(), terminal) ? "working..." : "",
                          console.progress_delay);
        FlareTuning tuning;
        if (streamed) tuning.rows_final = &rows_final;
        add_flares_tuned(source, output, {}, level.level, s, threads, line.progress(), tuning);
    }
    if (!streamed) {
        write_image(output, out, job.format, c.write, threads);
    } else {
        if (writer_failure) std::rethrow_exception(writer_failure);
        if (!finished) out.fail();
        out.commit();
    }
    // Given back while the replaced file's pages are, before `out` waits for
    // them on its way out.
    source = {};
}

}  // namespace gleamix
