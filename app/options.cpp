/*
 * Holds the one table of named options and turns option names, format names and values into what
 * the parser uses. The table is built on first use from all_settings, followed by the options that
 * are not settings, and both lookups search it in order. Format names come from the image code's
 * own list, so a format added there as written is accepted here too. strict_value is the gate for
 * numbers and words, throwing Error rather than adjusting a bad value.
 */
#include "app/options.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "app/command_line.h"
#include "base/read_number.h"
#include "image/file_formats.h"
#include "gleamix/error.h"

namespace gleamix {

// Kept apart from all_settings, so the loop in all_options does not list it; it is added there by
// hand and shares the settings' value checks.
const SettingInfo quality_setting{"quality", 0,      "Quality", "quality of JPEG and WebP output", true, 95.0, 1.0,
                                  100.0,     nullptr, 99.0,   nullptr,           nullptr};

std::span<const OptionInfo> all_options() {
    // Built once and kept for the life of the process, so the spans and pointers handed out stay
    // valid.
    static const std::vector<OptionInfo> options = [] {
        std::vector<OptionInfo> o;
        // The table keeps bare pointers into these strings. A deque does not move its elements as
        // it grows at the end; a vector would, leaving the pointers to short names dangling.
        static std::deque<std::string> names;
        for (const SettingInfo* s : all_settings) {
            const char* value_name = s->flag ? nullptr : !s->words.empty() ? "WORD" : s->whole ? "N" : "X";
            o.push_back({names.emplace_back(option_name(*s)).c_str(), s->letter, OptionKind::setting, s, value_name,
                         s->meaning});
        }
        o.push_back({"mask", 0, OptionKind::mask, nullptr, "FILE",
                     "a picture of the same size whose lightness scales each flare at its centre"});
        o.push_back({"format", 'f', OptionKind::format, nullptr, "NAME",
                     "the output's format, whatever its name (needed for -)"});
        o.push_back({"quality", 0, OptionKind::quality, &quality_setting, "N", quality_setting.meaning});
        o.push_back({"output-dir", 'o', OptionKind::output_dir, nullptr, "DIR",
                     "write each INFILE into DIR under its own name"});
        o.push_back({"layer", 0, OptionKind::layer, nullptr, "FILE",
                     "also write the spikes' light alone on black into FILE (its format by its name); with - "
                     "as OUTFILE, the layer alone"});
        o.push_back({"layer-only", 0, OptionKind::layer_only, nullptr, nullptr,
                     "write the spikes' light alone on black as OUTFILE, and no picture"});
        o.push_back({"layer-alpha", 0, OptionKind::layer_alpha, nullptr, nullptr,
                     "give a PNG or TIFF layer an alpha channel of each pixel's largest channel"});
        o.push_back({"quiet", 'q', OptionKind::quiet, nullptr, nullptr, "print no report"});
        o.push_back({"help", 'h', OptionKind::help, nullptr, nullptr, "print this help and exit"});
        o.push_back({"version", 0, OptionKind::version, nullptr, nullptr, "print the version and exit"});
        return o;
    }();
    return options;
}

const OptionInfo* find_long_option(std::string_view name) {
    for (const OptionInfo& o : all_options()) {
        // The whole name must match: "qual" does not find "quality".
        if (name == o.name) return &o;
    }
    return nullptr;
}

const OptionInfo* find_short_option(char letter) {
    for (const OptionInfo& o : all_options()) {
        // Without the test for 0, looking up a null character would return the first option that
        // has no short form.
        if (o.letter != 0 && o.letter == letter) return &o;
    }
    return nullptr;
}

std::optional<FileFormat> format_by_name(std::string_view name) {
    for (const FormatInfo& f : file_formats()) {
        if (!f.write) continue;
        // The comparison is exact, so "JPG" is not matched by an extension listed as "jpg".
        if (name == f.name || std::find(f.extensions.begin(), f.extensions.end(), name) != f.extensions.end()) {
            return f.format;
        }
    }
    return std::nullopt;
}

// Takes the first extension listed, so that order decides the ending, and a format must list at
// least one.
std::string extension_of(FileFormat format) { return std::string(".").append(format_info(format).extensions[0]); }

std::string format_list() { return written_names(); }

double strict_value(const SettingInfo& info, const std::string& spelled, const std::string& value) {
    double v = 0;
    const bool read = info.words.empty() ? read_exact_number(value, info.whole, v) : value_of_word(info, value, v);
    // The range is tested only if the value was read, since v otherwise means nothing: "90x" fails
    // at reading, while a number outside the limits fails here with the same message.
    if (!read || !in_range(info, v)) {
        throw Error(format_message("Option %s: '%s' is not %s.\n", spelled.c_str(), value.c_str(),
                                   describe_range(info).c_str()));
    }
    return v;
}

}  // namespace gleamix
