#include <cmath>

#include "gleamix/error.h"
#include "gleamix/settings.h"

namespace gleamix {

std::string describe_range(const SettingInfo& info, std::string (*spell)(double)) {
    const auto bound = [spell](double v) { return spell ? spell(v) : format_message("%.15g", v); };
    const std::string kind = info.whole ? "a whole number" : "a number";
    const bool low = std::isfinite(info.min), high = std::isfinite(info.max);
    if (low && high) return kind + " from " + bound(info.min) + " to " + bound(info.max);
    if (low) return kind + " of at least " + bound(info.min);
    if (high) return kind + " of at most " + bound(info.max);
    return info.whole ? "a whole number" : "a finite number";
}

}  // namespace gleamix
