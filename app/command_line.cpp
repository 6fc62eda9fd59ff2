#include "app/command_line.h"

#include <cstdlib>
#include <limits>

#include "gleamix/error.h"

namespace gleamix {

const std::string& usage_text() {
    static const std::string text =
        "gleamix: add diffraction effects v0.1a, by the gleamix developers\n"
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

CommandLine parse_command_line(std::span<const std::string> args) {
    const std::size_t n = args.size();
    if (n < 2 || n > 7) throw Error(usage_text());
    CommandLine c;
    if (n >= 3) {
        read_real(args[0], c.settings.threshold);
        if (c.settings.threshold < 0 || c.settings.threshold > 1) throw Error("Threshold out of bounds (0..1).\n");
    }
    if (n >= 4) read_real(args[1], c.settings.length);
    if (n >= 5) read_real(args[2], c.settings.intensity);
    if (n >= 6) {
        std::int64_t points = 0;
        if (read_whole(args[3], points)) {
            if (points < 0 || points > std::numeric_limits<std::int32_t>::max()) {
                throw Error("Spike points out of bounds (0..2147483647).\n");
            }
            c.settings.spikes = static_cast<std::int32_t>(points);
        }
    }
    if (n >= 7) read_real(args[4], c.settings.angle);
    c.infile = args[n - 2];
    c.outfile = args[n - 1];
    return c;
}

}  // namespace gleamix
