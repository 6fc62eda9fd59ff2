// What a request asks for, read from its query parameters.  Pure: no I/O.
//
// A setting of words takes one of them (depth=16), a flag 0 or 1
// (relative=1).  Every number must be the whole parameter value, a number of the program's
// one grammar such as 0.002, -5, 1e-4 or 6 (no inf, nan, hex or trailing
// text; base/read_number.h), inside the setting's range; a missing setting takes its default.  Unknown and
// repeated parameters are refused, so that a misspelt name is an error and
// not a silently ignored setting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gleamix/error.h"
#include "gleamix/settings.h"
#include "run/settings_arguments.h"
#include "view.h"

namespace gleamix::studio {

using Params = std::multimap<std::string, std::string>;

// A failure to answer with an HTTP status and the message as the body.
class RequestError : public Error {
public:
    RequestError(int status, const std::string& message) : Error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The settings in `params`; throws RequestError 400 naming the setting and its
// range, or the parameter that is neither a setting nor one of `also_allowed`.
Settings read_settings(const Params& params, const std::vector<std::string>& also_allowed);

// The value of a parameter that may be missing ("" then); refused when repeated.
std::string read_text(const Params& params, const std::string& name);

// The "layer" parameter: 1 for the flares' light alone, 0 (or missing) for
// the picture; anything else is refused (RequestError 400).
bool read_layer(const Params& params);

// The "order" parameter: a request's place among its session's renders, a
// whole number from 0 to 2^53; 0 when missing.
std::uint64_t read_order(const Params& params);

// The parameters of a view besides the settings and the picture.
inline const std::vector<std::string> view_parameters{"left", "top", "width", "height", "view_width", "view_height"};

// The view a request asks for of a picture of `width` x `height` pixels:
// the region from `left` and `top` (0 unless given), `width` and `height`
// wide and high (to the picture's edges unless given); the view as large as
// the region unless `view_width` or `view_height` is given, one of them
// alone keeping the region's shape.  Refused (RequestError 400) when the
// region reaches outside the picture, the view is larger than the region or
// has more than most_view_pixels.
ViewRegion read_view(const Params& params, std::uint32_t width, std::uint32_t height);

using gleamix::shortest_decimal;

// The settings as arguments of the command line (run/settings_arguments.h).
std::string positional_arguments(const Settings& settings);

}  // namespace gleamix::studio
