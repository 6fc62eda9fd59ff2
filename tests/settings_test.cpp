/*
 * Checks the settings table in three ways: that each row's accessors keep to one member, that an
 * index outside the table is refused, and how a range is put into words. The first two tests use
 * the real table, by row and by index through setting_value and set_setting. The last works on
 * copies of one row with other bounds, so the table itself never changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "gleamix/settings.h"

namespace {

using gleamix::Settings;
using gleamix::SettingInfo;

// Every part of the program reads and writes a setting through its row of
// the table: a row whose accessors reached another member would move the
// wrong setting everywhere at once.
TEST(Settings, EachRowReachesItsOwnMemberAndNoOther) {
    const Settings defaults;
    for (std::size_t i = 0; i < gleamix::all_settings.size(); ++i) {
        const SettingInfo& info = *gleamix::all_settings[i];
        EXPECT_EQ(info.get(defaults), info.default_value) << info.name;
        EXPECT_TRUE(in_range(info, info.default_value)) << info.name;
        // Made anew for each row, so that a value set through one row cannot show up as a move by
        // the next.
        Settings s;
        // Whole and in range for every setting: another word's value, a flag set.
        const double changed = !info.words.empty() ? info.words.back().value
                               : info.flag         ? 1.0
                                                   : info.default_value + 2;
        info.set(s, changed);
        EXPECT_EQ(gleamix::setting_value(s, i), changed) << info.name;
        for (const SettingInfo* other : gleamix::all_settings) {
            if (other == &info) continue;
            EXPECT_EQ(other->get(s), other->get(defaults)) << info.name << " moved " << other->name;
        }
    }
}

TEST(Settings, AnIndexPastTheTableIsRefusedNotTakenForTheLast) {
    Settings s;
    // The table's size is the first index past its end, where an off-by-one check would let a
    // write through.
    EXPECT_THROW(gleamix::set_setting(s, gleamix::all_settings.size(), 1.0), std::out_of_range);
    EXPECT_THROW((void)gleamix::setting_value(s, gleamix::all_settings.size()), std::out_of_range);
    EXPECT_EQ(s.angle, Settings{}.angle);
}

// The cast drops any fraction, so this spelling suits whole bounds only: 1 becomes "1.0".
std::string python_spelling(double v) { return std::to_string(static_cast<int>(v)) + ".0"; }

TEST(Settings, RangesAreDescribedInOneWayForEveryKindOfBound) {
    const double inf = gleamix::unbounded;
    struct Case {
        bool whole;
        double min, max;
        std::string (*spell)(double);
        const char* words;
    } cases[] = {
        {false, 0, 1, nullptr, "a number from 0 to 1"},
        {false, 0, 1, python_spelling, "a number from 0.0 to 1.0"},
        {false, -inf, inf, nullptr, "a finite number"},
        {true, 0, 2147483647, nullptr, "a whole number from 0 to 2147483647"},
        {true, -inf, inf, nullptr, "a whole number"},
        {false, 0.25, inf, nullptr, "a number of at least 0.25"},
        {true, -inf, -1, nullptr, "a whole number of at most -1"},
    };
    for (const Case& c : cases) {
        // A copy of a real row; only the three fields that the wording is tested on are replaced.
        SettingInfo info = gleamix::length_setting;
        info.whole = c.whole;
        info.min = c.min;
        info.max = c.max;
        EXPECT_EQ(gleamix::describe_range(info, c.spell), c.words);
    }
}

}  // namespace
