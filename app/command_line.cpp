#include "app/command_line.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "app/options.h"
#include "app/version.h"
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
        "  Reads TGA, PNG, JPEG, TIFF, WebP, PNM; the output's name picks its format.\n"
        "  ----------------------------------------------------------\n"
        "  Example:  gleamix rough.tga shiny.tga\n"
        "    or,     gleamix 0.002 40 0.8 in.tga out.tga\n"
        "    or,     gleamix 0.001 30 0.2 4 30 in.tga out.tga\n";
    return text;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the number starts (after white space) and ends; end == start: none.
struct Match {
    std::size_t start, end;
};

Match match_number(const std::string& s, bool real) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (real && i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return {start, start};
    if (real && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return {start, i};
}

}  // namespace

bool read_real(const std::string& text, double& value) {
    const Match m = match_number(text, true);
    if (m.end == m.start) return false;
    // strtod on exactly the matched text: correctly rounded, infinite on
    // overflow, and the grammar has already excluded inf, nan and hex forms.
    const std::string number = text.substr(m.start, m.end - m.start);
    value = std::strtod(number.c_str(), nullptr);
    return true;
}

bool read_exact_number(const std::string& text, bool whole, double& value) {
    if (text.empty() || is_space(text[0])) return false;
    const Match m = match_number(text, !whole);
    if (m.end == m.start || m.end != text.size()) return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

bool read_whole(const std::string& text, std::int64_t& value) {
    const Match m = match_number(text, false);
    if (m.end == m.start) return false;
    std::size_t i = m.start;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t magnitude = 0;
    for (; i < m.end; ++i) {
        const int d = text[i] - '0';
        magnitude = magnitude > (limit - d) / 10 ? limit : magnitude * 10 + d;
    }
    value = negative ? -magnitude : magnitude;
    return true;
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

// Applies one option; false when it ends the parse (--help, --version).
bool apply_option(CommandLine& c, NamedSettings& named, const OptionInfo& o, const std::string& spelled,
                  const std::string& value) {
    switch (o.kind) {
        case OptionKind::setting:
            for (std::size_t i = 0; i < all_settings.size(); ++i) {
                if (all_settings[i] != o.setting) continue;
                set_setting(c.settings, i, strict_value(*o.setting, spelled, value));
                named[i] = spelled;
            }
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

// The leading run of settings and the two names, read as they always were:
// a setting takes the number its argument begins with, or keeps its value.
void read_positional(CommandLine& c, const NamedSettings& named, const std::vector<std::string>& args) {
    const std::size_t n = args.size();
    if (n < 2 || n > 7) throw Error(usage_text());
    for (std::size_t i = 0; i + 2 < n; ++i) {
        const SettingInfo& info = *all_settings[i];
        refuse_file_as_setting(args[i]);
        if (!named[i].empty()) {
            throw Error(format_message("The %s setting is given both as %s and by position.\n", info.name, named[i].c_str()));
        }
        if (info.whole) {
            std::int64_t whole = 0;
            if (read_whole(args[i], whole)) {
                if (whole < info.min || whole > info.max) throw Error("Spike points out of bounds (0..2147483647).\n");
                set_setting(c.settings, i, static_cast<double>(whole));
            }
        } else {
            double real = setting_value(c.settings, i);
            read_real(args[i], real);
            set_setting(c.settings, i, real);
        }
        // The threshold is checked at once, before any later argument is read.
        if (&info == &threshold_setting && (c.settings.threshold < info.min || c.settings.threshold > info.max)) {
            throw Error("Threshold out of bounds (0..1).\n");
        }
    }
    c.infile = args[n - 2];
    c.outfile = args[n - 1];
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
