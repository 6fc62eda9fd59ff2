#include "app/run.h"

#include <unistd.h>

#include "app/batch.h"
#include "app/command_line.h"
#include "app/help.h"
#include "app/make_picture.h"
#include "image/atomic_output.h"

namespace gleamix {

namespace {

// The report's stream in a run of one picture: the picture alone goes to
// standard output when it is the output.
std::FILE* report_stream(const CommandLine& c, const PictureJob& job, const Console& console) {
    if (c.quiet) return nullptr;
    const bool layer_out = job.layer && is_standard_output(job.layer->file);
    if (console.out == stdout && (is_standard_output(job.outfile) || layer_out)) return console.err;
    return console.out;
}

}  // namespace

void run(std::span<const std::string> args, const Console& console, unsigned threads) {
    const CommandLine c = parse_command_line(args);
    switch (c.action) {
        case CommandLine::Action::help:
            std::fputs(help_text().c_str(), console.out);
            return;
        case CommandLine::Action::version:
            std::fputs(version_text().c_str(), console.out);
            return;
        case CommandLine::Action::run:
            break;
    }
    if (c.output_dir) return run_batch(c, console, threads);

    PictureJob job = picture_job(c, c.infile, c.outfile);
    job.last = true;
    Report report(report_stream(c, job, console));
    report_settings(report, c.settings);
    // The report's last line has no line end, as it always had, except on a
    // terminal, where the shell's prompt would follow "working..." on its line.
    const bool on_terminal = report.stream() && ::isatty(::fileno(report.stream()));
    try {
        make_picture(c, job, report, console, threads);
    } catch (...) {
        if (on_terminal && report.line_open()) report.put("\n");
        throw;
    }
    if (on_terminal && report.line_open()) report.put("\n");
}

void run(std::span<const std::string> args, std::FILE* report, unsigned threads) {
    run(args, Console{.out = report, .err = stderr, .err_is_terminal = false}, threads);
}

}  // namespace gleamix
