// The settings of a run, declared once.  The table below drives every
// place that names, reads, checks or shows a setting: the command line and
// its help, the library's checks, the studio's queries, the Python keywords,
// the literal reference and the fuzzer's input.  A new setting is a member of
// Settings, with its default, and a row of all_settings.
//
// Units: threshold is a share of all pixels (0..1); length is in pixels;
// intensity is a share of full scale (negative darkens); spikes is the number
// of main spikes of a flare (0 draws none); angle is in degrees, 0 pointing
// toward increasing columns and 90 toward increasing rows.  depth is the
// samples a run works at (see gleamix/picture.h): by default the input's,
// lowered to the deepest the output's format holds.  relative measures a
// flare's strength up to the picture's brightest lightness rather than up to
// white, for linear pictures that have no pixel near white.  stars flares
// each star (an 8-connected group of bright pixels) once, at its centre,
// rather than each bright pixel; max_stars gives flares to that many of the
// strongest stars only, and its default, more stars than a picture can
// hold, to every star.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace gleamix {

// The depth a run works at; each value is its word's number (f32: 32).
enum class RunDepth : std::uint8_t { input = 0, u8 = 8, u16 = 16, f32 = 32 };

struct Settings {
    double threshold = 0.001;
    double length = 20.0;
    double intensity = 0.5;
    std::int32_t spikes = 6;
    double angle = 15.0;
    RunDepth depth = RunDepth::input;
    bool relative = false;
    bool stars = false;
    std::uint64_t max_stars = 4294967295;
};

// A word a setting is given as, and the value it stands for.
struct SettingWord {
    const char* word;
    double value;
};

inline constexpr double unbounded = std::numeric_limits<double>::infinity();

struct SettingInfo {
    const char* name;        // Python keyword, query parameter; with '-' for '_' the long option
    char letter;             // short option; 0 for none
    const char* usage_name;  // the name in the usage text and the manual
    const char* meaning;     // one line for the help text
    bool whole;              // a whole number rather than a real
    double default_value;
    double min, max;         // inclusive; infinite where there is no bound
    // The message of a value beyond the bounds, where the program has always
    // had one of its own; null: "Setting <usage_name> must be <range>.\n".
    const char* out_of_bounds;
    // The values commonly given lie within this distance of 0 (for a whole
    // setting, from its least value): the span a fuzzer draws most values in.
    double usual_span;
    // The setting's member of Settings, as a double and back (a whole setting
    // takes the value as it is: check it with in_range first).  Null for the
    // values that are no setting of a run, such as the output's quality.
    double (*get)(const Settings&);
    void (*set)(Settings&, double);
    // A setting given as one of these words (the command line, the studio)
    // or, in Python, as the word or its whole value; empty for a number.
    std::span<const SettingWord> words = {};
    // A setting given by its name alone, with no value: 1 when given, else 0
    // (in Python True or False).
    bool flag = false;
};

namespace detail {
template <auto Member>
double get_member(const Settings& s) {
    using Value = std::remove_reference_t<decltype(s.*Member)>;
    if constexpr (std::is_enum_v<Value>) {
        return static_cast<double>(static_cast<std::underlying_type_t<Value>>(s.*Member));
    } else {
        return static_cast<double>(s.*Member);
    }
}
template <auto Member>
void set_member(Settings& s, double value) {
    using Value = std::remove_reference_t<decltype(s.*Member)>;
    if constexpr (std::is_enum_v<Value>) {
        s.*Member = static_cast<Value>(static_cast<std::underlying_type_t<Value>>(value));
    } else {
        s.*Member = static_cast<Value>(value);
    }
}
inline constexpr SettingWord depth_words[] = {{"input", 0}, {"8", 8}, {"16", 16}, {"float", 32}};
}  // namespace detail

inline constexpr SettingInfo threshold_setting{
    "threshold", 't', "Lum_Thr", "share of all pixels that count as bright", false, Settings{}.threshold, 0.0, 1.0,
    "Threshold out of bounds (0..1).\n", 1.0, detail::get_member<&Settings::threshold>,
    detail::set_member<&Settings::threshold>};
inline constexpr SettingInfo length_setting{
    "length", 'l', "Len_Scale", "spike length of the brightest pixels, in pixels", false, Settings{}.length,
    -unbounded, unbounded, nullptr, 40.0, detail::get_member<&Settings::length>, detail::set_member<&Settings::length>};
inline constexpr SettingInfo intensity_setting{
    "intensity", 'i', "I_Scale", "flare intensity of the brightest pixels (negative darkens)", false,
    Settings{}.intensity, -unbounded, unbounded, nullptr, 2.0, detail::get_member<&Settings::intensity>,
    detail::set_member<&Settings::intensity>};
inline constexpr SettingInfo spikes_setting{
    "spikes", 'n', "Spke_Pnts", "main spikes per flare (0 draws none)", true, Settings{}.spikes, 0.0, 2147483647.0,
    "Spike points out of bounds (0..2147483647).\n", 8.0, detail::get_member<&Settings::spikes>,
    detail::set_member<&Settings::spikes>};
inline constexpr SettingInfo angle_setting{
    "angle", 'a', "Spke_Angl", "direction of the first spike, degrees clockwise from pointing right", false,
    Settings{}.angle, -unbounded, unbounded, nullptr, 400.0, detail::get_member<&Settings::angle>,
    detail::set_member<&Settings::angle>};
inline constexpr SettingInfo depth_setting{
    "depth", 0, "Depth", "samples the run works at: input (the input's, as deep as the output holds), 8, 16 or float",
    true, 0.0, 0.0, 32.0, nullptr, 32.0, detail::get_member<&Settings::depth>, detail::set_member<&Settings::depth>,
    detail::depth_words};
inline constexpr SettingInfo relative_setting{
    "relative", 0, "Relative", "measure spikes up to the brightest pixel rather than white (for linear pictures)",
    true, 0.0, 0.0, 1.0, nullptr, 1.0, detail::get_member<&Settings::relative>,
    detail::set_member<&Settings::relative>, {}, true};

inline constexpr SettingInfo stars_setting{
    "stars", 0, "Stars", "one flare for each star, at its centre, rather than for each bright pixel", true, 0.0, 0.0,
    1.0, nullptr, 1.0, detail::get_member<&Settings::stars>, detail::set_member<&Settings::stars>, {}, true};
inline constexpr SettingInfo max_stars_setting{
    "max_stars", 0, "Max_Stars", "star mode: flares for this many of the strongest stars only (default: every star)",
    true, 4294967295.0, 0.0, 4294967295.0, nullptr, 64.0, detail::get_member<&Settings::max_stars>,
    detail::set_member<&Settings::max_stars>};

// In the order of the positional command line.
inline constexpr std::array<const SettingInfo*, 9> all_settings{
    &threshold_setting, &length_setting, &intensity_setting, &spikes_setting, &angle_setting, &depth_setting,
    &relative_setting,  &stars_setting,  &max_stars_setting};
// The command line takes the first five by position as well as by name; a
// setting after them is given by name alone (an option, a Python keyword
// after the others, a query parameter).
inline constexpr std::size_t positional_settings = 5;
static_assert(positional_settings <= all_settings.size());

// The setting that all_settings[index] describes, as a double, and back.
// Throws std::out_of_range for an index past the table.
inline double setting_value(const Settings& s, std::size_t index) { return all_settings.at(index)->get(s); }
inline void set_setting(Settings& s, std::size_t index, double value) { all_settings.at(index)->set(s, value); }

// Whether `value` is allowed for the setting: finite, in range, and whole
// where it must be; one of its words' values where it has words.
inline bool in_range(const SettingInfo& info, double value) {
    if (!info.words.empty()) {
        for (const SettingWord& w : info.words) {
            if (w.value == value) return true;
        }
        return false;
    }
    if (!(value >= info.min && value <= info.max)) return false;
    if (value - value != 0) return false;  // infinite
    return !info.whole || value == static_cast<double>(static_cast<std::int64_t>(value));
}

// What a setting accepts, in words: "a number from 0 to 1", "a finite
// number", "a whole number from 0 to 2147483647", "a number of at least 0",
// "input, 8, 16 or float" (its words), "0 or 1" (a flag).  `spell` writes a
// bound; printf's %.15g when null.
std::string describe_range(const SettingInfo& info, std::string (*spell)(double) = nullptr);

// The word of a setting's value, or null where it has no words or none is
// the value's.
inline const char* setting_word(const SettingInfo& info, double value) {
    for (const SettingWord& w : info.words) {
        if (w.value == value) return w.word;
    }
    return nullptr;
}
// The setting's long option, without "--": its name, '_' spelt '-'.
inline std::string option_name(const SettingInfo& info) {
    std::string name = info.name;
    for (char& c : name) c = c == '_' ? '-' : c;
    return name;
}
// The value a word stands for; false when it is none of the setting's.
bool value_of_word(const SettingInfo& info, std::string_view word, double& value);

}  // namespace gleamix
