// Writes the shell completions from their templates, the options and the
// formats filled in from their tables:
//
//   write_completions BASH_TEMPLATE BASH ZSH_TEMPLATE ZSH
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/options.h"
#include "gleamix/settings.h"
#include "image/file_formats.h"

namespace {

using gleamix::OptionInfo;
using gleamix::OptionKind;

// Replaces every occurrence in place. The search resumes behind the inserted text, so a
// replacement that contains the placeholder is not expanded again. The placeholder must not be
// empty, since an empty one matches at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The names come separated by a comma and a space; the shells want plain words, so "a, b" becomes
// "a b".
std::string formats() {
    std::string words = gleamix::written_names();
    replace_all(words, ", ", " ");
    return words;
}

// "-t | --threshold", as a case pattern of bash.
std::string pattern(const OptionInfo& o) {
    // A letter of zero means that the option has only its long form.
    return (o.letter ? std::string("-") + o.letter + " | " : std::string()) + "--" + o.name;
}

// The bash template's parts: the options whose value is a number, and every
// option as it is offered ("--threshold=" for one that takes a value).
// A setting's words, as a list of shell words.
std::string words_of(const gleamix::SettingInfo& setting) {
    std::string words;
    for (const gleamix::SettingWord& w : setting.words) words.append(words.empty() ? "" : " ").append(w.word);
    return words;
}

// Walks the options once, filling the two single-option placeholders on the way and collecting the
// three lists, which are put in after the loop.
void fill_bash(std::string& text) {
    std::string numbers, offered, worded;
    for (const OptionInfo& o : gleamix::all_options()) {
        if (o.kind == OptionKind::format) replace_all(text, "@FORMAT_OPTION@", pattern(o));
        if (o.kind == OptionKind::output_dir) replace_all(text, "@DIRECTORY_OPTION@", pattern(o));
        // Words are tested before numbers, so a setting with a fixed list of words gets a case arm
        // of its own, where compgen keeps those that begin with what is typed. A flag without
        // words lands in neither list, as it takes no value.
        if (o.setting && !o.setting->words.empty()) {
            worded += "        " + pattern(o) + ")\n            COMPREPLY=($(compgen -W \"" + words_of(*o.setting) +
                      "\" -- \"$cur\"))\n            return\n            ;;\n";
        } else if (o.setting && !o.setting->flag) {
            numbers += (numbers.empty() ? "" : " | ") + pattern(o);
        }
        if (o.letter) offered += std::string("-") + o.letter + " ";
        offered += std::string("--") + o.name + (o.value_name ? "=" : "") + " ";
    }
    replace_all(text, "@NUMBER_OPTIONS@", numbers);
    // The placeholder is replaced together with its newline because each arm ends with its own;
    // with no such options the whole line disappears.
    replace_all(text, "@WORD_OPTIONS@\n", worded);
    replace_all(text, "@OPTIONS@", offered + "--");
    replace_all(text, "@FORMATS@", formats());
}

// Within zsh's '...', a quote is '\''; within [...] a bracket is \].
std::string quoted(const std::string& text) {
    // The quote closes the string, adds an escaped quote and opens it again: it's becomes it'\''s.
    std::string q;
    for (char c : text) q += c == '\'' ? std::string("'\\''") : c == ']' ? std::string("\\]") : std::string(1, c);
    return q;
}

// One line of _arguments for the option.
std::string zsh_line(const OptionInfo& o) {
    std::string description = o.help;
    if (o.setting && !o.setting->flag) description += "; " + gleamix::describe_range(*o.setting);
    const std::string long_form = std::string("--") + o.name + (o.value_name ? "=" : "");
    std::string forms = long_form;
    // The braces stay outside the quotes so that zsh expands them into one specification for each
    // form, as in {-t+,--threshold=}. The + and = let _arguments take the value from the same word
    // or from the next.
    if (o.letter) forms = std::string("{-") + o.letter + (o.value_name ? "+" : "") + "," + long_form + "}";
    // The list in parentheses names both forms, so that once either is on the line neither is
    // offered again.
    std::string exclusive = o.letter ? std::string("'(-") + o.letter + " --" + o.name + ")'" : "";
    // Help and version exclude all other options and arguments.
    if (o.kind == OptionKind::help || o.kind == OptionKind::version) exclusive = "'(- *)'";
    std::string value;
    // Leaves the single quotes for double ones, so that the formats array is expanded when the
    // completion runs, not written out here.
    if (o.kind == OptionKind::format) value = ":format:'\"(${formats[*]})\"'";
    if (o.kind == OptionKind::output_dir) value = ":directory:_directories";
    if (o.kind == OptionKind::mask) value = ":picture:_files";
    if (o.kind == OptionKind::layer) value = ":layer:_files";
    // The first part is the value's message; a setting with words then gets them as the list to
    // choose from, as in :name:(a b).
    if (o.setting && !o.setting->flag) value = std::string(":") + o.name;
    if (o.setting && !o.setting->words.empty()) value += ":(" + words_of(*o.setting) + ")";
    return "  " + exclusive + forms + "'[" + quoted(description) + "]" + value + "' \\\n";
}

void fill_zsh(std::string& text) {
    std::string lines;
    for (const OptionInfo& o : gleamix::all_options()) lines += zsh_line(o);
    // Takes off only the final newline and keeps the backslash before it, which continues onto the
    // template's next line. The table must hold at least one option, since pop_back needs a
    // non-empty string.
    lines.pop_back();  // the template ends the list's last line
    replace_all(text, "@ARGUMENTS@", lines);
    replace_all(text, "@FORMATS@", formats());
}

bool copy_filled(const char* from, const char* to, void (*fill)(std::string&)) {
    std::ifstream in(from);
    std::stringstream text;
    text << in.rdbuf();
    // Tests the input stream, which a failed open leaves in error. An empty template sets the
    // error on the string stream instead, and so is not reported as unreadable.
    if (!in) {
        std::cerr << "write_completions: cannot read " << from << "\n";
        return false;
    }
    std::string filled = text.str();
    fill(filled);
    std::ofstream out(to);
    out << filled;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the test below.
    out.close();
    if (!out) std::cerr << "write_completions: cannot write " << to << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: write_completions BASH_TEMPLATE BASH ZSH_TEMPLATE ZSH\n";
        return 2;
    }
    // The zsh file is not attempted when the bash one fails; either failure gives exit status 1.
    return copy_filled(argv[1], argv[2], fill_bash) && copy_filled(argv[3], argv[4], fill_zsh) ? 0 : 1;
}
