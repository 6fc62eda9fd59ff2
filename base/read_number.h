// The one grammar of numbers the program reads, wherever they come from (the
// command line's positional and named settings, the studio's queries): an
// optional sign, decimal digits with an optional decimal point, and for a
// real an exponent (e or E, an optional sign, digits).  Words such as inf and
// nan, hexadecimal forms and digit separators are not numbers.  Values are
// correctly rounded; too large a real reads as an infinity, too small as the
// zero or subnormal it rounds to.
#pragma once

#include <cstdint>
#include <string_view>

namespace gleamix {

// The longest prefix of `text` that is a number, after optional white space,
// an exponent taken only when complete (as scanf's %lf and %d take it).
// Leaves `value` unchanged and returns false when there is none.
bool read_real(std::string_view text, double& value);
// The same for a whole number (no decimal point, no exponent); exact while
// it fits 64 bits, saturated beyond.
bool read_whole(std::string_view text, std::int64_t& value);

// Whether the whole of `text` is a number (for a whole one, without decimal
// point or exponent), with no white space around it; then `value` is set.
bool read_exact_number(std::string_view text, bool whole, double& value);

}  // namespace gleamix
