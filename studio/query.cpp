/*
 * Turns the text of a request's query parameters into checked values, or throws a RequestError 400
 * whose message says what would have been accepted. Each reader works alone on the same multimap
 * and goes through read_text for a value, which is where repeats are caught. Numbers are parsed as
 * doubles and range-checked before they are narrowed to whole types. read_view builds on its own
 * results: the corner limits the region, and the region limits the view.
 */
#include "query.h"

#include <algorithm>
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
    // The multimap keeps repeats side by side, so a second entry shows as a range longer than one.
    const auto [first, last] = params.equal_range(name);
    if (first == last) return "";
    if (std::next(first) != last) throw RequestError(400, name + " is given more than once.\n");
    return first->second;
}

Settings read_settings(const Params& params, const std::vector<std::string>& also_allowed) {
    // All names are checked before any value is read, so a misspelt name is reported ahead of a
    // bad value. Repeats pass here and are refused once read_text reads that parameter.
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
        // Tested by presence, not by empty text: "name=" goes on to be parsed, while a missing
        // setting keeps the default it has in Settings.
        if (!params.contains(info.name)) continue;
        const std::string text = read_text(params, info.name);
        double value = 0;
        // A setting with a list of words is looked up in it, any other is parsed as a number; both
        // end as a double for the one range check.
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

bool read_layer(const Params& params) {
    const std::string text = read_text(params, "layer");
    // An empty value counts as missing here, unlike in the number readers.
    if (text.empty() || text == "0") return false;
    if (text == "1") return true;
    throw RequestError(400, "layer must be 0 or 1, not \"" + text.substr(0, 40) + "\".\n");
}

std::uint64_t read_order(const Params& params) {
    constexpr double largest = 9007199254740992.0;  // every whole number up to it is a double
    const std::string text = read_text(params, "order");
    // After read_text, so that a repeated order is refused first.
    if (!params.contains("order")) return 0;
    double value = 0;
    // Written as a negated "inside" test, so a value that compares false with everything fails
    // too. The floor test turns away 2.5, and the cast below is then exact.
    if (!read_exact_number(text, false, value) || !(value >= 0 && value <= largest) || value != std::floor(value)) {
        throw RequestError(400, "order must be a whole number from 0 to 9007199254740992, not \"" +
                                    text.substr(0, 40) + "\".\n");
    }
    return static_cast<std::uint64_t>(value);
}

namespace {

// A whole number from `least` to `most`, `otherwise` when missing.
std::uint32_t read_whole_parameter(const Params& params, const std::string& name, std::uint32_t least,
                                   std::uint32_t most, std::uint32_t otherwise) {
    if (!params.contains(name)) return otherwise;
    const std::string text = read_text(params, name);
    double value = 0;
    if (!read_exact_number(text, true, value) || !(value >= least && value <= most)) {
        throw RequestError(400, format_message("%s must be a whole number from %u to %u, not \"%s\".\n", name.c_str(),
                                               least, most, text.substr(0, 40).c_str()));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ViewRegion read_view(const Params& params, std::uint32_t width, std::uint32_t height) {
    // Must come first: width - 1 would wrap round to 4294967295 for a width of 0 and let nearly
    // any corner through.
    if (width == 0 || height == 0) throw RequestError(400, "A picture of no pixels has no view.\n");
    ViewRegion r;
    r.left = read_whole_parameter(params, "left", 0, width - 1, 0);
    r.top = read_whole_parameter(params, "top", 0, height - 1, 0);
    // left is at most width - 1, so at least one pixel remains. In a picture 100 wide with left
    // 30, width may be 1 to 70 and is 70 when missing.
    r.width = read_whole_parameter(params, "width", 1, width - r.left, width - r.left);
    r.height = read_whole_parameter(params, "height", 1, height - r.top, height - r.top);
    const bool wide = params.contains("view_width"), high = params.contains("view_height");
    // Limited by the region, so a view shrinks it or shows it as it is, but never enlarges it.
    r.view_width = read_whole_parameter(params, "view_width", 1, r.width, r.width);
    r.view_height = read_whole_parameter(params, "view_height", 1, r.height, r.height);
    // One side alone: the other in the region's proportion, rounded.
    const auto shaped = [](std::uint32_t given, std::uint32_t from, std::uint32_t to) {
        // Adding half the divisor rounds to nearest: a 300 x 200 region with view_width 100 gives
        // (40000 + 300) / 600 = 67. A very flat region could round to 0, hence the clamp to 1.
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            (std::uint64_t{given} * to * 2 + from) / (std::uint64_t{from} * 2), 1, to));
    };
    // At most one side is filled in; when both are given they stand, even if the shape changes.
    if (wide && !high) r.view_height = shaped(r.view_width, r.width, r.height);
    if (high && !wide) r.view_width = shaped(r.view_height, r.height, r.width);
    // Multiplied in 64 bits: 65536 x 65536 would be 0 in 32 and pass the limit.
    const std::uint64_t pixels = std::uint64_t{r.view_width} * r.view_height;
    if (pixels > most_view_pixels) {
        throw RequestError(400, format_message("A view may have at most %llu pixels, not %u x %u; ask for a smaller "
                                               "view_width or view_height.\n",
                                               static_cast<unsigned long long>(most_view_pixels), r.view_width,
                                               r.view_height));
    }
    return r;
}

std::string positional_arguments(const Settings& settings) { return settings_arguments(settings); }

}  // namespace gleamix::studio
