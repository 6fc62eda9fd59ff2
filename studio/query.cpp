#include "query.h"

#include <cmath>

#include "base/read_number.h"

namespace gleamix::studio {

namespace {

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
    const auto [first, last] = params.equal_range(name);
    if (first == last) return "";
    if (std::next(first) != last) throw RequestError(400, name + " is given more than once.\n");
    return first->second;
}

Settings read_settings(const Params& params, const std::vector<std::string>& also_allowed) {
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
    for (const SettingInfo* row : all_settings) {
        const SettingInfo& info = *row;
        if (!params.contains(info.name)) continue;
        const std::string text = read_text(params, info.name);
        double value = 0;
        const bool read = info.words.empty() ? read_exact_number(text, false, value) : value_of_word(info, text, value);
        if (!read || !in_range(info, value)) {
            // Quoted as given, but never more than a line of it.
            const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
            throw RequestError(400, std::string(info.name) + " must be " + describe_range(info, shortest_decimal) +
                                        ", not \"" + shown + "\".\n");
        }
        info.set(settings, value);
    }
    return settings;
}

std::uint64_t read_order(const Params& params) {
    constexpr double largest = 9007199254740992.0;  // every whole number up to it is a double
    const std::string text = read_text(params, "order");
    if (!params.contains("order")) return 0;
    double value = 0;
    if (!read_exact_number(text, false, value) || !(value >= 0 && value <= largest) || value != std::floor(value)) {
        throw RequestError(400, "order must be a whole number from 0 to 9007199254740992, not \"" +
                                    text.substr(0, 40) + "\".\n");
    }
    return static_cast<std::uint64_t>(value);
}

std::string positional_arguments(const Settings& settings) { return settings_arguments(settings); }

}  // namespace gleamix::studio
