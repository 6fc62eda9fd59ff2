// The secret of one run of the studio: every request must carry it, so that
// other users of the machine, and pages of other sites, can drive nothing.
#pragma once

#include <string>
#include <string_view>

namespace gleamix::studio {

// 32 hexadecimal digits (128 bits) from the system's random source; throws
// Error when there is none.
std::string make_token();

// Whether `text` may be a token given by the user: 16 to 256 of the
// characters that a URL and a header carry as they are (letters, digits,
// "-", ".", "_", "~").
bool is_token_text(std::string_view text);

// Whether `given` is `token`, in a time that does not depend on where they
// differ.
bool same_token(std::string_view given, std::string_view token);

}  // namespace gleamix::studio
