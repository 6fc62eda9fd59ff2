// The named options of the command line, declared once for the parser, the
// help text and the shell completions' tests.  Internal to the command driver.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gleamix/picture.h"
#include "gleamix/settings.h"

namespace gleamix {

enum class OptionKind { setting, mask, format, quality, output_dir, layer, layer_only, layer_alpha, quiet, help, version };

struct OptionInfo {
    const char* name;                       // the long form, without "--"
    char letter;                            // the short form; 0 when there is none
    OptionKind kind;
    const SettingInfo* setting;             // for OptionKind::setting
    const char* value_name;                 // the value's name in the help; nullptr for a flag
    const char* help;                       // one line; a setting's comes from its SettingInfo
};

// Settings first, in the order of the positional command line.
std::span<const OptionInfo> all_options();
const OptionInfo* find_long_option(std::string_view name);
const OptionInfo* find_short_option(char letter);

// The values of --quality: a whole number, like a setting.
extern const SettingInfo quality_setting;

// The format --format names: a written format's own name or one of its
// extensions ("jpeg", "jpg"), in lower case.
std::optional<FileFormat> format_by_name(std::string_view name);
// ".jpg": the extension a file of the format is given.
std::string extension_of(FileFormat format);
// "tga, png, jpeg", the written formats' own names.
std::string format_list();

// The value of a named setting or of --quality.  `spelled` is the option as
// it was written.  Throws Error naming the option, the value and the range
// unless the whole value is a finite number in range, or one of the
// setting's words where it has words.
double strict_value(const SettingInfo& info, const std::string& spelled, const std::string& value);

}  // namespace gleamix
