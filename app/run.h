// One whole run of the program: read, analyse, render, write.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace gleamix {

// Prints the report on `report` as the run goes, and throws Error with the
// exact message of the first failure.  `threads` changes only the speed.
void run(std::span<const std::string> args, std::FILE* report, unsigned threads);

}  // namespace gleamix
