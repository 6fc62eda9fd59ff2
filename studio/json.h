// Text for the studio's JSON answers.
#pragma once

#include <string>

namespace gleamix::studio {

// `s` as a JSON string, quotes included.  Bytes that are not well-formed
// UTF-8 (a file name may hold any) become U+FFFD, so that the answer always
// parses.
std::string json_string(const std::string& s);

}  // namespace gleamix::studio
