/*
 * Walks the table of settings in order and writes each value as a word, a whole number or the text
 * from shortest_decimal, parted by single spaces.
 */
#include "run/settings_arguments.h"

#include <charconv>

namespace gleamix {

std::string shortest_decimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string settings_arguments(const Settings& settings) {
    std::string arguments;
    for (std::size_t k = 0; k < all_settings.size(); ++k) {
        const SettingInfo& info = *all_settings[k];
        const double v = info.get(settings);
        // Positional ones are written even at their default: leaving one out would shift those
        // behind it into the wrong place.
        if (k >= positional_settings && v == info.default_value) continue;
        if (!arguments.empty()) arguments += " ";
        if (k >= positional_settings) arguments += "--" + option_name(info);
        // A flag's name is its whole argument, with no value.
        if (info.flag) continue;
        if (k >= positional_settings) arguments += "=";
        if (const char* word = setting_word(info, v)) {
            arguments += word;
        } else {
            arguments += info.whole ? std::to_string(static_cast<long long>(v)) : shortest_decimal(v);
        }
    }
    return arguments;
}

}  // namespace gleamix
