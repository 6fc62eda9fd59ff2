// The depth a run works at, chosen in one place for every caller: the
// setting `depth`, or the picture's own depth lowered to the deepest its
// output's format holds.  Internal to the library.
#pragma once

#include <optional>

#include "gleamix/picture.h"
#include "gleamix/settings.h"

namespace gleamix {

// The depth a setting names; nullopt for RunDepth::input.
std::optional<Depth> named_depth(RunDepth chosen);

// Refuses, before any work, a depth named that `output` cannot hold:
// "--depth 16: JPEG files hold 8-bit samples at most.\n".  A run whose
// result stays in memory (no output) holds every depth.
void check_run_depth(RunDepth chosen, std::optional<FileFormat> output);

// The cap its picture is read at: the depth named, else the deepest the
// output holds (every depth for none).
Depth reading_cap(RunDepth chosen, std::optional<FileFormat> output);

// The depth of a run over a picture of `picture` depth.
Depth run_depth(RunDepth chosen, Depth picture, std::optional<FileFormat> output);

// "16", "float": the depth as the setting names it.
const char* depth_word(Depth depth);

}  // namespace gleamix
