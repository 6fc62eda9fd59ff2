// What --help and --version print.  Internal to the command driver.
#pragma once

#include <string>

namespace gleamix {

std::string help_text();
std::string version_text();  // "gleamix 0.1a\n"

}  // namespace gleamix
