// The settings as the Python module shows them, in Python's spelling: in its
// messages and docstrings, and in the type stub written from them at build
// time, all from the one table of settings.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gleamix/settings.h"

namespace gleamix_python {

// repr() of a Python float: the shortest digits that read back as `v`, in
// positional notation for exponents from -4 to 15, else as 1.5e-05.
inline std::string python_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
    const std::string_view all(text, static_cast<std::size_t>(end - text));
    const std::size_t e = all.find('e');
    const bool negative = all[0] == '-';
    std::string digits;
    for (char c : all.substr(negative, e - negative))
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(all.substr(e + 1)).c_str());
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        const int magnitude = std::abs(exponent);
        return out + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
    }
    if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

inline std::string python_int(double v) { return std::to_string(static_cast<long long>(v)); }

// A word of a setting as Python gives it: a number's word as the int, any
// other quoted ('float').
inline std::string python_word(const gleamix::SettingWord& w) {
    const std::string number = python_int(w.value);
    if (number == w.word) return number;
    std::string quoted = "'";
    return quoted.append(w.word).append("'");
}

// A value of the setting as Python writes it: an int for a whole setting, a
// bool for a flag, the word for a setting of words.
inline std::string python_value(const gleamix::SettingInfo& info, double v) {
    for (const gleamix::SettingWord& w : info.words) {
        if (w.value == v) return python_word(w);
    }
    if (info.flag) return v != 0 ? "True" : "False";
    return info.whole ? python_int(v) : python_float(v);
}

// "a number from 0.0 to 1.0", "a whole number from 0 to 2147483647", "True
// or False", "'input', 8, 16 or 'float'".
inline std::string python_range(const gleamix::SettingInfo& info) {
    if (info.flag) return "True or False";
    if (!info.words.empty()) {
        std::string text;
        for (std::size_t k = 0; k < info.words.size(); ++k) {
            text += (k == 0 ? "" : k + 1 == info.words.size() ? " or " : ", ") + python_word(info.words[k]);
        }
        return text;
    }
    return gleamix::describe_range(info, info.whole ? python_int : python_float);
}

// The setting's type in the stub.
inline const char* python_type(const gleamix::SettingInfo& info) {
    if (info.flag) return "bool";
    if (!info.words.empty()) return "Union[int, str]";
    return info.whole ? "int" : "float";
}

// Two lines a setting, each begun with `indent`: its name and meaning, then
// what it accepts and its default.
inline std::string settings_doc(const std::string& indent) {
    std::size_t width = 0;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) width = std::max(width, std::strlen(info->name));
    std::string doc;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) {
        const std::string name = info->name;
        doc += indent + name + std::string(width + 2 - name.size(), ' ') + info->meaning + "\n";
        doc += indent + std::string(width + 2, ' ') + python_range(*info) + ", default " +
               python_value(*info, info->default_value) + "\n";
    }
    return doc;
}

// The stub's parameters for settings k of the table from `first` up to
// `end`, each begun with ", " but the first when `leading` is false:
// "threshold: float = 0.001, ..., angle: float = 15.0".
inline std::string settings_parameters(std::size_t first, std::size_t end, bool leading) {
    std::string text;
    for (std::size_t k = first; k < end; ++k) {
        const gleamix::SettingInfo& info = *gleamix::all_settings[k];
        if (leading || k > first) text += ", ";
        text += std::string(info.name) + ": " + python_type(info) + " = " + python_value(info, info.default_value);
    }
    return text;
}

}  // namespace gleamix_python
