// The output-directory mode: every input made in turn into the directory.
// Internal to the command driver.
#pragma once

#include <string>

#include "app/command_line.h"
#include "app/run.h"

namespace gleamix {

// The name the output of `input` gets in `dir`: the input's own file name,
// with the format's extension in place of its own when `c.format` is given.
// Empty when the input names no file ("dir/", "..").
std::string output_in_directory(const CommandLine& c, const std::string& dir, const std::string& input);

// Makes every input of `c`; one that fails does not stop the others.  The
// report gives the settings once, then each picture's lines, "working..."
// finished by " done" or " failed", or "NAME: failed" for a picture that
// failed before it.  Throws Error listing every failure, each after its
// input's name, and how many failed.
void run_batch(const CommandLine& c, const Console& console, unsigned threads);

}  // namespace gleamix
