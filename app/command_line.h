// The command line: settings by position (a leading run of up to five numbers
// before the input and output names) or by name, and the options that choose
// the output's format, the report and the output-directory mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gleamix/picture.h"
#include "gleamix/settings.h"

namespace gleamix {

struct CommandLine {
    enum class Action { run, help, version };
    Action action = Action::run;
    Settings settings;
    std::string infile;   // outside the output-directory mode
    std::string outfile;
    std::optional<std::string> output_dir;  // -o: every input is written there
    std::vector<std::string> inputs;        // the inputs of the output-directory mode
    bool quiet = false;
    std::optional<FileFormat> format;  // -f; otherwise the output's name picks it
    std::optional<std::string> mask;   // --mask
    WriteOptions write;
    // The light alone: --layer's file, written beside the output (in its
    // place where the output is "-"); --layer-only, which writes it as the
    // output; --layer-alpha.
    std::optional<std::string> layer;
    bool layer_only = false;
    bool layer_alpha = false;
};

// Where the light alone goes, if anywhere: `file` in `format`, beside the
// output or, `alone`, in its place (no picture is written).
struct LayerTarget {
    std::string file;
    FileFormat format = FileFormat::tga;
    bool alone = false;
};
// Throws Error for a layer's name that designates the output or the input,
// or a format that is not written; `outfile` and `infile` are the picture's.
std::optional<LayerTarget> layer_target(const CommandLine& c, const std::string& infile, const std::string& outfile);

// The usage text, all fourteen lines.
const std::string& usage_text();

// `args` are the arguments after the program's name.  An argument is an
// option when it begins with "-" and a letter, or with "--"; "--" alone ends
// the options.  Throws Error with the usage text (wrong number of names and
// numbers), the threshold or spike-count message of a positional setting, the
// refusal of a positional setting that is no number but names an existing
// file, of "-" among the inputs of -o, or the message of a malformed option.
CommandLine parse_command_line(std::span<const std::string> args);

}  // namespace gleamix
