/*
 * Scans the text by hand for the extent of a number, then converts just that stretch. match_number
 * settles where it starts and ends for all three readers. The real and exact readers pass the
 * matched text to strtod, while read_whole adds up the digits itself, since a double would round
 * integers beyond 2^53.
 */
#include "base/read_number.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace gleamix {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the number starts (after white space) and ends; end == start: none.
struct Match {
    std::size_t start, end;
};

Match match_number(std::string_view s, bool real) {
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
    // A lone sign or point, as in "-" or ".", gives an empty match, which callers take as no
    // number.
    if (digits == 0) return {start, start};
    if (real && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with j so that an incomplete exponent is left out: "2e+" matches only "2".
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
            while (j < s.size() && is_digit(s[j])) ++j;
            i = j;
        }
    }
    return {start, i};
}

// strtod on exactly the matched text: correctly rounded, infinite on
// overflow, and the grammar has already excluded inf, nan and hex forms.
double value_of(std::string_view number) { return std::strtod(std::string(number).c_str(), nullptr); }

}  // namespace

bool read_real(std::string_view text, double& value) {
    const Match m = match_number(text, true);
    if (m.end == m.start) return false;
    value = value_of(text.substr(m.start, m.end - m.start));
    return true;
}

bool read_whole(std::string_view text, std::int64_t& value) {
    const Match m = match_number(text, false);
    if (m.end == m.start) return false;
    std::size_t i = m.start;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t magnitude = 0;
    for (; i < m.end; ++i) {
        const int d = text[i] - '0';
        // Tested before multiplying, so nothing overflows: at 922337203685477580 a 7 still gives
        // the limit exactly, an 8 saturates, and further digits stay there.
        magnitude = magnitude > (limit - d) / 10 ? limit : magnitude * 10 + d;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

bool read_exact_number(std::string_view text, bool whole, double& value) {
    // match_number would skip leading white space, so it is refused here; trailing characters fail
    // the end test below.
    if (text.empty() || is_space(text[0])) return false;
    const Match m = match_number(text, !whole);
    if (m.end == m.start || m.end != text.size()) return false;
    value = value_of(text);
    return true;
}

}  // namespace gleamix
