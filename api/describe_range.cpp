/*
 * Words the values a setting accepts, for messages such as the one check_settings throws, and
 * finds the number behind a word; a word list wins over a flag, a flag over numeric bounds, and a
 * bound that is not finite counts as none.
 */
#include <cmath>

#include "gleamix/error.h"
#include "gleamix/settings.h"

namespace gleamix {

std::string describe_range(const SettingInfo& info, std::string (*spell)(double)) {
    const auto bound = [spell](double v) { return spell ? spell(v) : format_message("%.15g", v); };
    if (!info.words.empty()) {
        std::string text;
        for (std::size_t k = 0; k < info.words.size(); ++k) {
            // Three words come out as "a, b or c", two as "a or b"; a lone word gets no separator
            // because k == 0 is tested first.
            text += (k == 0 ? "" : k + 1 == info.words.size() ? " or " : ", ") + std::string(info.words[k].word);
        }
        return text;
    }
    if (info.flag) return bound(0) + " or " + bound(1);
    const std::string kind = info.whole ? "a whole number" : "a number";
    const bool low = std::isfinite(info.min), high = std::isfinite(info.max);
    if (low && high) return kind + " from " + bound(info.min) + " to " + bound(info.max);
    if (low) return kind + " of at least " + bound(info.min);
    if (high) return kind + " of at most " + bound(info.max);
    return info.whole ? "a whole number" : "a finite number";
}

// The match is exact, and `value` keeps what it held when no word matches.
bool value_of_word(const SettingInfo& info, std::string_view word, double& value) {
    for (const SettingWord& w : info.words) {
        if (word == w.word) {
            value = w.value;
            return true;
        }
    }
    return false;
}

}  // namespace gleamix
