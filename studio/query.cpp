/*
 * Turns the text of query parameters into checked values, and settings back into text.
 * read_settings first refuses unknown names, then passes each setting present through read_text,
 * read_decimal and a range check; read_order does likewise for its one number. Bad input ends in a
 * RequestError with status 400 whose message says what was expected.
 */
#include "query.h"

#include <charconv>
#include <cmath>

namespace gleamix::studio {

bool read_decimal(std::string_view text, double& value) {
    // from_chars does not accept a leading plus, so it is removed here. A minus after it is then
    // not taken as a sign, so "+-5" is refused.
    const bool plus = !text.empty() && text[0] == '+';
    if (plus) text.remove_prefix(1);
    // from_chars also takes inf, nan and their spellings; a number starts
    // with a digit or a point, after an optional sign.
    const std::size_t first = !plus && !text.empty() && text[0] == '-' ? 1 : 0;
    if (first >= text.size()) return false;
    const char c = text[first];
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    double v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole text must have been used: "6px" stops at the p and "0x10" at the x. This also
    // holds for a number out of range, where from_chars still reports where the number ends.
    if (end != text.data() + text.size()) return false;
    if (error == std::errc::result_out_of_range) {
        // Too large reads as infinite and is refused by the range check; too
        // small is the zero (or the subnormal) it rounds to, as strtod gives.
        const bool negative = first == 1;
        // from_chars leaves v unchanged when out of range and does not tell which way; strtod
        // does: "1e999" gives infinity and "1e-999" zero.
        const double huge = std::strtod(std::string(text).c_str(), nullptr);
        v = std::isinf(huge) ? (negative ? -HUGE_VAL : HUGE_VAL) : huge;
    } else if (error != std::errc{}) {
        return false;
    }
    value = v;
    return true;
}

namespace {

std::string range_text(const SettingInfo& info) {
    if (info.whole) {
        return "a whole number from " + shortest_decimal(info.min) + " to " + shortest_decimal(info.max);
    }
    if (std::isinf(info.min) && std::isinf(info.max)) return "a finite number";
    return "a number from " + shortest_decimal(info.min) + " to " + shortest_decimal(info.max);
}

bool is_setting(const std::string& name) {
    for (const SettingInfo* info : all_settings) {
        if (name == info->name) return true;
    }
    return false;
}

std::string known_names(const std::vector<std::string>& also_allowed) {
    std::string names;
    for (const SettingInfo* info : all_settings) names += std::string(names.empty() ? "" : ", ") + info->name;
    for (const std::string& name : also_allowed) names += ", " + name;
    return names;
}

}  // namespace

std::string read_text(const Params& params, const std::string& name) {
    // Params may hold a name several times, so the range must be empty or have exactly one entry.
    const auto [first, last] = params.equal_range(name);
    if (first == last) return "";
    if (std::next(first) != last) throw RequestError(400, name + " is given more than once.\n");
    return first->second;
}

Settings read_settings(const Params& params, const std::vector<std::string>& also_allowed) {
    // Checked before any value is read, so an unknown name is reported ahead of a bad number.
    for (const auto& [name, value] : params) {
        if (is_setting(name)) continue;
        bool allowed = false;
        for (const std::string& other : also_allowed) allowed = allowed || name == other;
        if (!allowed) {
            throw RequestError(400, "Unknown parameter \"" + name + "\"; the parameters are " +
                                        known_names(also_allowed) + ".\n");
        }
    }
    Settings settings;
    for (std::size_t i = 0; i < all_settings.size(); ++i) {
        const SettingInfo& info = *all_settings[i];
        // A setting not given keeps the default from Settings; one given with an empty value is
        // refused as not a number.
        if (!params.contains(info.name)) continue;
        const std::string text = read_text(params, info.name);
        double value = 0;
        if (!read_decimal(text, value) || !in_range(info, value)) {
            // Quoted as given, but never more than a line of it.
            const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
            throw RequestError(400, std::string(info.name) + " must be " + range_text(info) + ", not \"" + shown +
                                        "\".\n");
        }
        set_setting(settings, i, value);
    }
    return settings;
}

std::uint64_t read_order(const Params& params) {
    // Above 2^53 neighbouring whole numbers share a double, and two places in the order could
    // become equal.
    constexpr double largest = 9007199254740992.0;  // every whole number up to it is a double
    const std::string text = read_text(params, "order");
    if (!params.contains("order")) return 0;
    double value = 0;
    // The range is checked before the cast below, which needs a value that fits. "1e3" is accepted
    // as 1000, while "1.5" differs from its floor and is refused.
    if (!read_decimal(text, value) || !(value >= 0 && value <= largest) || value != std::floor(value)) {
        throw RequestError(400, "order must be a whole number from 0 to 9007199254740992, not \"" +
                                    text.substr(0, 40) + "\".\n");
    }
    return static_cast<std::uint64_t>(value);
}

std::string shortest_decimal(double value) {
    char text[64];
    // Without a precision to_chars writes the fewest digits that read back exactly, so 0.1 stays
    // "0.1"; 64 characters hold any double in this form.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string positional_arguments(const Settings& settings) {
    return shortest_decimal(settings.threshold) + " " + shortest_decimal(settings.length) + " " +
           shortest_decimal(settings.intensity) + " " + std::to_string(settings.spikes) + " " +
           shortest_decimal(settings.angle);
}

}  // namespace gleamix::studio
