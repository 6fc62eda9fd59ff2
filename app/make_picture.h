// One picture made: read, analysed, drawn and written, with its part of the
// report.  Internal to the command driver.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/report.h"
#include "app/run.h"
#include "analysis/analysis.h"
#include "analysis/stars.h"
#include "base/run_memory.h"

namespace gleamix {

struct PictureJob {
    std::string infile;
    std::string outfile;
    FileFormat format;
    // The last work of the process: its threads are let go once the picture
    // no longer needs them.
    bool last = false;
    // Its place among the pictures made at once, if any, and whether its
    // report is printed as it goes, so that its progress may be drawn
    // (always, when null).
    RunsAtOnce::Place* place = nullptr;
    const std::atomic<bool>* shown = nullptr;
    // The light alone: written beside the output, or, where it is alone,
    // as the output itself (outfile and format are then the layer's).
    std::optional<LayerTarget> layer;
};

// The picture's job as the command line gives it: the layer alone takes the
// output's place.
PictureJob picture_job(const CommandLine& c, const std::string& infile, const std::string& outfile);

// The output's format: --format, else the one the output's name picks.
FileFormat output_format(const CommandLine& c, const std::string& outfile);

// The extension of `outfile` as it is spelled (".jgp") when it names no
// format, which gets TGA; empty when the name has none or names a format.
std::string unknown_extension(const std::string& outfile);

// The two lines that echo the settings, which every run begins with.
void report_settings(Report& report, const Settings& s);

// The lines after the size line that tell the run's depth where it is not 8
// bits, a float picture's scale and the samples taken as 0.
std::string depth_lines(const PlanarImage& picture);
// The line after the level's that names --relative for a picture whose
// brightest pixel is below half of white; empty where it is not, or where
// relative is set.
std::string linear_hint(const PercentileLevel& level, const Settings& s);

// Star mode's line after the level's: the stars found and how many were
// given flares, or that --max-stars 0 gave none.
std::string stars_line(const StarField& field, const Settings& s);

// Prints the size, range and level lines and "working...", drawing the
// progress on the console's terminal, after a line on an output extension of
// no format (on the console's standard error when quiet); throws Error at
// the first failure.
void make_picture(const CommandLine& c, const PictureJob& job, Report& report, const Console& console,
                  unsigned threads);

}  // namespace gleamix
