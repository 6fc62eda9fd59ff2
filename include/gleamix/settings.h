// The five settings of a run, declared once.  Their names, defaults and ranges
// serve the command line, its help text, the library and the bindings alike.
//
// Units: threshold is a share of all pixels (0..1); length is in pixels;
// intensity is a share of full scale (negative darkens); spikes is the number
// of main spikes of a flare (0 draws none); angle is in degrees, 0 pointing
// toward increasing columns and 90 toward increasing rows.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace gleamix {

struct SettingInfo {
    const char* name;        // long option, Python keyword, query parameter
    char letter;             // short option
    const char* usage_name;  // the name in the usage text and the manual
    const char* meaning;     // one line for the help text
    bool whole;              // a whole number rather than a real
    double default_value;
    double min, max;         // inclusive; infinite where there is no bound
};

inline constexpr double unbounded = std::numeric_limits<double>::infinity();

inline constexpr SettingInfo threshold_setting{
    "threshold", 't', "Lum_Thr", "share of all pixels that count as bright", false, 0.001, 0.0, 1.0};
inline constexpr SettingInfo length_setting{
    "length", 'l', "Len_Scale", "spike length of the brightest pixels, in pixels", false, 20.0, -unbounded, unbounded};
inline constexpr SettingInfo intensity_setting{
    "intensity", 'i', "I_Scale", "flare intensity of the brightest pixels (negative darkens)", false, 0.5, -unbounded,
    unbounded};
inline constexpr SettingInfo spikes_setting{
    "spikes", 'n', "Spke_Pnts", "main spikes per flare (0 draws none)", true, 6.0, 0.0, 2147483647.0};
inline constexpr SettingInfo angle_setting{
    "angle", 'a', "Spke_Angl", "direction of the first spike, degrees clockwise from pointing right", false, 15.0,
    -unbounded, unbounded};

// In the order of the positional command line.
inline constexpr std::array<const SettingInfo*, 5> all_settings{&threshold_setting, &length_setting,
                                                                &intensity_setting, &spikes_setting, &angle_setting};

struct Settings {
    double threshold = threshold_setting.default_value;
    double length = length_setting.default_value;
    double intensity = intensity_setting.default_value;
    std::int32_t spikes = static_cast<std::int32_t>(spikes_setting.default_value);
    double angle = angle_setting.default_value;
};

// The setting that all_settings[index] describes, as a double, and back (a
// whole setting takes the value as it is; check it with in_range first).
inline double setting_value(const Settings& s, std::size_t index) {
    switch (index) {
        case 0: return s.threshold;
        case 1: return s.length;
        case 2: return s.intensity;
        case 3: return s.spikes;
        default: return s.angle;
    }
}
inline void set_setting(Settings& s, std::size_t index, double value) {
    switch (index) {
        case 0: s.threshold = value; break;
        case 1: s.length = value; break;
        case 2: s.intensity = value; break;
        case 3: s.spikes = static_cast<std::int32_t>(value); break;
        default: s.angle = value; break;
    }
}

// Whether `value` is allowed for the setting: finite, in range, and whole
// where it must be.
inline bool in_range(const SettingInfo& info, double value) {
    if (!(value >= info.min && value <= info.max)) return false;
    if (value - value != 0) return false;  // infinite
    return !info.whole || value == static_cast<double>(static_cast<std::int64_t>(value));
}

}  // namespace gleamix
