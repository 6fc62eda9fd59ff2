// The settings as arguments of the command line, each reading back as
// exactly the value of the run: the positional ones by position, any later
// one by name after them, a word or a flag only where it is not the default
// (the command takes the default without it).  What the studio shows as its
// command and a FITS output's HISTORY card records.  Internal to the library.
#pragma once

#include <string>

#include "gleamix/settings.h"

namespace gleamix {

std::string settings_arguments(const Settings& settings);

// The shortest decimal text that reads back as exactly `value`.
std::string shortest_decimal(double value);

}  // namespace gleamix
