#include "app/run.h"

#include "analysis/analysis.h"
#include "app/command_line.h"
#include "flare/flare.h"
#include "image/atomic_output.h"
#include "image/image.h"

namespace gleamix {

void run(std::span<const std::string> args, std::FILE* report, unsigned threads) {
    const CommandLine c = parse_command_line(args);
    // The picture alone goes to standard output when it is the output.
    if (report == stdout && is_standard_output(c.outfile)) report = stderr;
    const Settings& s = c.settings;
    std::fprintf(report, "Using lum_per = %2.4f, length = %5.3f pixels, intens.= %5.3f\n", s.threshold, s.length,
                 s.intensity);
    std::fprintf(report, "%d diffraction points rotated %2.2f degrees.\n", s.spikes, s.angle);

    const PlanarImage source = read_image(c.infile, threads, ReadFor::run);

    std::fprintf(report, "%s: [%u x %u] \n", c.infile.c_str(), source.width, source.height);
    const PercentileLevel level = percentile_level(source, s.threshold, threads);
    std::fputs(range_line(level).c_str(), report);
    std::fprintf(report, "%1.4f percentile intensity level = %1.3f\n", s.threshold, level.level);

    PlanarImage output = allocate_output(source);
    output.metadata = source.metadata;
    std::fputs("working...", report);
    std::fflush(report);
    // Opened before the drawing, so that an output that cannot be created
    // costs no work.
    AtomicOutput out(c.outfile);
    add_flares(source, output, level.level, s, threads);

    write_image(output, out, format_of_name(c.outfile), {}, threads);
}

}  // namespace gleamix
