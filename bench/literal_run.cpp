// The straightforward single-threaded path, for the whole-run benchmark:
// the same command line, report and output as gleamix, rendered by the
// literal renderer of the tests.

#include <cstdio>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "app/command_line.h"
#include "image/image.h"
#include "reference/literal_render.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        const gleamix::CommandLine c = gleamix::parse_command_line(args);
        const gleamix::PlanarImage source = gleamix::read_image(c.infile);
        const auto map = literal::lightness_map(source);
        const auto level = gleamix::percentile_level(map, source.width, source.height, c.settings.threshold);
        std::printf("%s%1.4f percentile intensity level = %1.3f\n", gleamix::range_line(level).c_str(), c.settings.threshold,
                    level.level);
        const gleamix::PlanarImage out = literal::add_flares(source, map, level.level, c.settings);
        gleamix::write_image(out, c.outfile);
    } catch (const gleamix::Error& e) {
        std::fputs(e.what(), stderr);
        return 1;
    }
    return 0;
}
