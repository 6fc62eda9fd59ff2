// One whole run of the program: the command line, then one picture or, with
// an output directory, each of several in turn.
#pragma once

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

namespace gleamix {

// Where a run prints.  The report, the help and the version go to `out`;
// the progress of the drawing is drawn on `err` when it is a terminal.
struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool err_is_terminal = false;
    std::chrono::milliseconds progress_delay{500};
};

// Prints the report as the run goes, and throws Error with the exact message
// of the first failure (in the output-directory mode, of every picture that
// failed, once the others are done).  `threads` changes only the speed.
void run(std::span<const std::string> args, const Console& console, unsigned threads);

// The same with the report on `report` and no progress drawn.
void run(std::span<const std::string> args, std::FILE* report, unsigned threads);

}  // namespace gleamix
