// The command line: up to five numeric settings as a leading run, then the
// input and output file names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "gleamix/settings.h"

namespace gleamix {

struct CommandLine {
    Settings settings;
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
