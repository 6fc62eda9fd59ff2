// The command line: up to five numeric settings as a leading run, then the
// input and output file names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gleamix {

struct CommandLine {
    double lum_thr = 0.001;    // Lum_Thr, 0..1
    double len_scale = 20.0;   // Len_Scale
    double i_scale = 0.5;      // I_Scale
    std::int32_t spike_points = 6;  // Spke_Pnts, 0..2147483647
    double spike_angle = 15.0;  // Spke_Angl, degrees
    std::string infile;
    std::string outfile;
};

// The usage text, all fourteen lines.
const std::string& usage_text();

// `args` are the arguments after the program's name.  Throws Error with the
// usage text, the threshold message or the spike-count message.
CommandLine parse_command_line(std::span<const std::string> args);

// Reads the longest prefix of `text` that is a number: optional white space,
// an optional sign, digits with an optional decimal point, and an exponent
// only when it is complete.  Leaves `value` unchanged and returns false when
// there is none.  Too large a value reads as an infinity.
bool read_real(const std::string& text, double& value);

// The same for a whole number (no decimal point, no exponent).  The value is
// exact while it fits 64 bits and saturates beyond.
bool read_whole(const std::string& text, std::int64_t& value);

}  // namespace gleamix
