/*
 * Builds the help and version texts as strings and leaves printing them to the caller. The help is
 * put together from the option and format tables, so a new entry there shows up here without a
 * change to this code. Each option becomes a padded left column followed by its description
 * wrapped beside it, and the paragraph on formats is filled separately across the whole width. The
 * order of the option table matters: its leading entries are taken to be the settings, those that
 * can be given by position first.
 */
#include "app/help.h"

#include "app/options.h"
#include "app/version.h"
#include "image/file_formats.h"
#include "gleamix/error.h"

namespace gleamix {

namespace {

constexpr std::size_t option_column = 24;

// "  -t, --threshold=X" or "      --quality=N", padded to the description.
std::string option_words(const OptionInfo& o) {
    // Six blanks take the place of "  -t, ", so long names line up whether or not there is a
    // letter.
    std::string words = o.letter ? std::string("  -") + o.letter + ", " : std::string(6, ' ');
    words += std::string("--") + o.name;
    if (o.value_name) words += std::string("=") + o.value_name;
    // At least two blanks part the words from the description. "  -t, --threshold=X" is 19 wide
    // and gets 5; words of 23 or more push the description to a line of its own.
    words += words.size() + 2 <= option_column ? std::string(option_column - words.size(), ' ')
                                               : "\n" + std::string(option_column, ' ');
    return words;
}

// `text` in lines of at most 79 columns after the option column.
std::string wrapped(const std::string& text) {
    // The first line gets no indent, because option_words has already brought the text to the
    // column.
    const std::string indent(option_column, ' ');
    std::string lines, line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // With 50 columns on the line, a word of 4 ends at 24 + 50 + 1 + 4 = 79 and fits, while
        // one of 5 starts a new line. A word too long for any line is put on an empty one, without
        // a blank line before it.
        if (!line.empty() && option_column + line.size() + 1 + word.size() > 79) {
            lines += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return lines + line + "\n";
}

std::string option_lines(const OptionInfo& o) {
    const std::string indent(option_column, ' ');
    std::string lines = option_words(o) + wrapped(o.help);
    // A flag takes no value, so it has neither range nor default to show.
    if (o.setting && !o.setting->flag) {
        // A null word means that the default is shown as a number. Fifteen digits print 0.1 as
        // 0.1, where seventeen would give 0.10000000000000001.
        const char* word = setting_word(*o.setting, o.setting->default_value);
        lines += indent + describe_range(*o.setting) +
                 (word ? std::string("; default ") + word + "\n"
                       : format_message("; default %.15g\n", o.setting->default_value));
    }
    if (o.kind == OptionKind::format) lines += indent + format_list() + "\n";
    return lines;
}

// `text` in lines of at most `width` columns, broken at its blanks; the two
// after a full stop stay together within a line.
std::string filled(const std::string& text, std::size_t width) {
    std::string lines, line;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // An empty word stands for the second of two blanks and does not break a line itself. If
        // the word after it does, the blank it added is at the line's end and is stripped here.
        if (!line.empty() && !word.empty() && line.size() + 1 + word.size() > width) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines += line + "\n";
            line.clear();
        }
        // "a.  b" splits into "a.", "" and "b"; the line grows to "a.", then "a. ", then "a.  b",
        // which keeps both blanks.
        if (!(line.empty() && word.empty())) line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return lines + line + "\n";
}

// What is read and what is written, from the formats' table.
std::string formats_paragraph() {
    std::string written;
    for (const FormatInfo& f : file_formats()) {
        // TGA is left out of the list because the sentence names it last, as what any other
        // extension gives.
        if (!f.write || f.format == FileFormat::tga) continue;
        std::string extensions;
        // Extensions are joined as in ".jpg or .jpeg", the dot being added here.
        for (const std::string_view e : f.extensions) extensions.append(extensions.empty() ? "." : " or .").append(e);
        written += extensions + "; ";
    }
    return filled("The input's format is recognised by its content: " + read_titles(" or ") +
                      ".  The output's follows OUTFILE's extension (" + written + "anything else is " +
                      format_info(FileFormat::tga).title +
                      ") unless --format names it; a GIF, BMP or other name of a format not written is refused.",
                  76);
}

}  // namespace

std::string help_text() {
    std::string text =
        "Usage: gleamix [OPTION]... INFILE OUTFILE\n"
        "  or:  gleamix [OPTION]... -o DIR INFILE...\n"
        "  or:  gleamix [ <lt> <ls> <is> <sp> <sa> ] <infile> <outfile>\n"
        "Adds star-shaped diffraction spikes to the bright points of a picture.\n"
        "\n"
        "Settings, by name or by position (in this order, before INFILE):\n";
    // Takes the first entries of the table by count, without looking at their kind, so the
    // settings must stay at its head and in the order of their positions.
    const auto settings = all_options().first(all_settings.size());
    for (const OptionInfo& o : settings.first(positional_settings)) text += option_lines(o);
    if (settings.size() > positional_settings) text += "\nSettings by name alone:\n";
    for (const OptionInfo& o : settings.subspan(positional_settings)) text += option_lines(o);
    text += "\nOptions:\n";
    for (const OptionInfo& o : all_options()) {
        // The settings were listed above, so they are passed over here.
        if (o.kind != OptionKind::setting) text += option_lines(o);
    }
    // The parser handles "--" itself, not through the table, so its line is written by hand; "
    // --" is 4 wide, hence the 4 taken off the padding.
    text += "  --" + std::string(option_column - 4, ' ') + "ends the options: what follows are names and numbers\n";
    text += "\n";
    text += formats_paragraph();
    text +=
        "INFILE - is standard input and OUTFILE - standard output.\n"
        "\n"
        "Examples:\n"
        "  gleamix in.png out.png\n"
        "  gleamix -t 0.002 -l 40 -i 0.8 in.jpg out.jpg\n"
        "  gleamix -q -f png -o flared photos/*.tga\n";
    return text;
}

std::string version_text() { return std::string("gleamix ") + version + "\n"; }

}  // namespace gleamix
