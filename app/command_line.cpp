#include "app/command_line.h"

#include <sys/stat.h>

#include <array>
#include <cmath>

#include "app/options.h"
#include "app/version.h"
#include "base/read_number.h"
#include "image/file_formats.h"
#include "gleamix/error.h"

namespace gleamix {

const std::string& usage_text() {
    static const std::string text =
        std::string("gleamix: add diffraction effects v") + version + ", by the gleamix developers\n" +
        "Usage: gleamix [ <lt> <ls> <is> <sp> <sa> ] <infile> <outfile>\n"
        "\n"
        "\t  <Lum_Thr>   intensity threshold [0..1]    default 0.001\n"
        "\t  <Len_Scale> spike length [pixels]         default 20\n"
        "\t  <I_Scale>   flare intensity ratio [0..1]  default 0.5\n"
        "\t  <Spke_Pnts> number of spike points [1...] default 6\n"
        "\t  <Spke_Angl> initial spike angle, degrees  default 15\n"
        "\n"
        "  Reads " + read_titles(", ") + "; the output's name picks its format.\n" +
        "  ----------------------------------------------------------\n"
        "  Example:  gleamix rough.tga shiny.tga\n"
        "    or,     gleamix 0.002 40 0.8 in.tga out.tga\n"
        "    or,     gleamix 0.001 30 0.2 4 30 in.tga out.tga\n";
    return text;
}

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "-" alone is a file name, and a negative number a positional number.
bool is_option(const std::string& a) { return a.size() >= 2 && a[0] == '-' && (a[1] == '-' || is_letter(a[1])); }

[[noreturn]] void unknown_option(const std::string& spelled) {
    // A name such as -in.tga is far likelier a file than a mistyped option.
    const bool looks_like_file = spelled.find_first_of("./") != std::string::npos;
    throw Error(format_message("Unknown option %s; try 'gleamix --help'%s.\n", spelled.c_str(),
                               looks_like_file ? " (a file name that begins with '-' goes after '--')" : ""));
}

// The settings given by name, each with the option as it was written, so
// that a positional setting in the same place can be refused naming it.
using NamedSettings = std::array<std::string, all_settings.size()>;

// The index of a setting in all_settings.
std::size_t setting_index(const SettingInfo& info) {
    std::size_t i = 0;
    while (all_settings[i] != &info) ++i;
    return i;
}

// Applies one option; false when it ends the parse (--help, --version).
bool apply_option(CommandLine& c, NamedSettings& named, const OptionInfo& o, const std::string& spelled,
                  const std::string& value) {
    switch (o.kind) {
        case OptionKind::setting:
            o.setting->set(c.settings, o.setting->flag ? 1.0 : strict_value(*o.setting, spelled, value));
            named[setting_index(*o.setting)] = spelled;
            return true;
        case OptionKind::mask:
            if (value.empty()) throw Error(format_message("Option %s: the file name is empty.\n", spelled.c_str()));
            c.mask = value;
            return true;
        case OptionKind::format:
            c.format = format_by_name(value);
            if (!c.format) {
                throw Error(format_message("Option %s: '%s' is not a format gleamix writes (%s).\n", spelled.c_str(),
                                           value.c_str(), format_list().c_str()));
            }
            return true;
        case OptionKind::quality:
            c.write.quality = static_cast<int>(strict_value(quality_setting, spelled, value));
            return true;
        case OptionKind::output_dir:
            if (value.empty()) throw Error(format_message("Option %s: the directory name is empty.\n", spelled.c_str()));
            c.output_dir = value;
            return true;
        case OptionKind::layer:
            if (value.empty()) throw Error(format_message("Option %s: the file name is empty.\n", spelled.c_str()));
            c.layer = value;
            return true;
        case OptionKind::layer_only:
            c.layer_only = true;
            return true;
        case OptionKind::layer_alpha:
            c.layer_alpha = true;
            return true;
        case OptionKind::quiet:
            c.quiet = true;
            return true;
        case OptionKind::help:
            c.action = CommandLine::Action::help;
            return false;
        case OptionKind::version:
            c.action = CommandLine::Action::version;
            return false;
    }
    return true;
}

// A glob such as photos/*.JPG without -o would otherwise take the first
// pictures as settings that are no numbers, and flare the next to last over
// the last.  An argument that is a number as a whole stays a number, file or
// not, and a directory ("." say) stays what is no number.
void refuse_file_as_setting(const std::string& arg) {
    double number = 0;
    struct stat st {};
    if (read_exact_number(arg, false, number) || ::lstat(arg.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    throw Error(format_message("'%s' is a file, not a setting: to flare several pictures use -o DIR\n", arg.c_str()));
}

// A positional setting takes the number its argument begins with, or keeps
// its value, as scanf's %lf and %d would leave it.  One with finite bounds is
// checked at once, before any later argument is read, whatever its value
// (the default included): a whole one before it is narrowed to its member.
void read_positional_setting(Settings& settings, const SettingInfo& info, const std::string& arg) {
    const bool bounded = std::isfinite(info.min) && std::isfinite(info.max);
    auto refuse_beyond = [&](double v) {
        if (bounded && (v < info.min || v > info.max)) {
            throw Error(info.out_of_bounds ? std::string(info.out_of_bounds)
                                           : format_message("Setting %s must be %s.\n", info.usage_name,
                                                            describe_range(info).c_str()));
        }
    };
    double value = info.get(settings);
    if (std::int64_t whole = 0; info.whole && read_whole(arg, whole)) value = static_cast<double>(whole);
    if (!info.whole) read_real(arg, value);
    refuse_beyond(value);
    info.set(settings, value);
}

// The leading run of settings and the two names, read as they always were:
// a setting takes the number its argument begins with, or keeps its value.
void read_positional(CommandLine& c, const NamedSettings& named, const std::vector<std::string>& args) {
    const std::size_t n = args.size();
    if (n < 2 || n > 2 + positional_settings) throw Error(usage_text());
    for (std::size_t i = 0; i + 2 < n; ++i) {
        const SettingInfo& info = *all_settings[i];
        refuse_file_as_setting(args[i]);
        if (!named[i].empty()) {
            throw Error(format_message("The %s setting is given both as %s and by position.\n", info.name, named[i].c_str()));
        }
        read_positional_setting(c.settings, info, args[i]);
    }
    c.infile = args[n - 2];
    c.outfile = args[n - 1];
}

// The layer's options that cannot go together.
void refuse_layer_options(const CommandLine& c) {
    if (c.layer && c.layer_only) {
        throw Error(format_message("Option --layer-only writes the layer as OUTFILE; give it without --layer %s.\n",
                                   c.layer->c_str()));
    }
    if (c.layer && c.output_dir) {
        throw Error(format_message("Option --layer: '%s' is one file, and -o writes many pictures; use --layer-only "
                                   "to write each one's layer in %s.\n",
                                   c.layer->c_str(), c.output_dir->c_str()));
    }
    if (c.layer_alpha && !c.layer && !c.layer_only) {
        throw Error("Option --layer-alpha: no layer is written; give --layer FILE or --layer-only.\n");
    }
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
    CommandLine c;
    NamedSettings named;
    std::vector<std::string> positional;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_ended || !is_option(a)) {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        std::string spelled = a, value;
        bool attached = false;
        const OptionInfo* o = nullptr;
        if (a[1] == '-') {
            const std::size_t eq = a.find('=');
            if (eq != std::string::npos) {
                spelled = a.substr(0, eq);
                value = a.substr(eq + 1);
                attached = true;
            }
            o = find_long_option(std::string_view(spelled).substr(2));
        } else if (a.size() == 2) {
            o = find_short_option(a[1]);
        }
        if (!o) unknown_option(spelled);
        if (o->value_name && !attached) {
            if (i + 1 == args.size()) {
                throw Error(format_message("Option %s needs a value; try 'gleamix --help'.\n", spelled.c_str()));
            }
            value = args[++i];
        } else if (!o->value_name && attached) {
            throw Error(format_message("Option %s takes no value.\n", spelled.c_str()));
        }
        if (!apply_option(c, named, *o, spelled, value)) return c;
    }
    refuse_layer_options(c);
    if (c.output_dir) {
        if (positional.empty()) {
            throw Error("No input pictures for the output directory; try 'gleamix --help'.\n");
        }
        for (const std::string& input : positional) {
            if (input != "-") continue;
            throw Error(format_message("Standard input (-) has no name to write under in %s; flare it alone, as "
                                       "gleamix - OUTFILE.\n",
                                       c.output_dir->c_str()));
        }
        c.inputs = std::move(positional);
        return c;
    }
    read_positional(c, named, positional);
    return c;
}

}  // namespace gleamix
