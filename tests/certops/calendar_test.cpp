// SPDX-License-Identifier: Apache-2.0
// Calendar arithmetic of the renewal check: day differences, valid
// date-times, rounding to whole days.
#include <gtest/gtest.h>

#include "certops/calendar.h"
#include "certops/renewal.h"

namespace tavtest {
namespace {

using tav::DateTime;

// The difference is signed and counts from the first argument to the second, in fractions of a
// day: from 2027-01-01 00:00 to 2026-12-31 18:00 is six hours back, so -0.25. No time zone enters
// into it, which is why the daylight-saving night counts as a full 1.0 and not as 23/24.
TEST(CalendarTest, DifferencesAreCalendarExact) {
    struct Case {
        DateTime from, to;
        double days;
    } cases[] = {
        {{2026, 1, 1, 0, 0, 0}, {2026, 1, 2, 0, 0, 0}, 1.0},
        {{2024, 2, 28, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}, 2.0},   // leap year
        {{2100, 2, 28, 0, 0, 0}, {2100, 3, 1, 0, 0, 0}, 1.0},   // no leap year
        {{2000, 2, 28, 0, 0, 0}, {2000, 3, 1, 0, 0, 0}, 2.0},   // leap year
        {{2026, 3, 29, 0, 0, 0}, {2026, 3, 30, 0, 0, 0}, 1.0},  // a daylight-saving night
        {{2026, 12, 31, 12, 0, 0}, {2027, 1, 1, 0, 0, 0}, 0.5},
        {{2027, 1, 1, 0, 0, 0}, {2026, 12, 31, 18, 0, 0}, -0.25},
        {{1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}, 1.0 / 86400},
    };
    for (const Case &c : cases) {
        // Compares within a few units in the last place, because 1.0 / 86400 has no exact binary
        // form.
        EXPECT_DOUBLE_EQ(tav::DaysBetween(c.from, c.to), c.days);
    }
}

// The ranges are probed at their edges: hour 24, minute 60 and second 60 are already invalid,
// while 23:59:59 is the last valid time of a day. The day's limit depends on month and year, so
// February 29 passes in 2024 and fails in 2026.
TEST(CalendarTest, ValidDateTimes) {
    struct Case {
        DateTime t;
        bool valid;
    } cases[] = {
        {{2026, 7, 15, 12, 30, 45}, true},  {{2024, 2, 29, 0, 0, 0}, true},
        {{2026, 2, 29, 0, 0, 0}, false},    {{2026, 13, 1, 0, 0, 0}, false},
        {{2026, 0, 1, 0, 0, 0}, false},     {{2026, 4, 31, 0, 0, 0}, false},
        {{2026, 1, 0, 0, 0, 0}, false},     {{2026, 1, 1, 24, 0, 0}, false},
        {{2026, 1, 1, 0, 60, 0}, false},    {{2026, 1, 1, 0, 0, 60}, false},
        {{2026, 1, 1, -1, 0, 0}, false},    {{0, 0, 0, 0, 0, 0}, false},
        {{2026, 12, 31, 23, 59, 59}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tav::IsValidDateTime(c.t), c.valid)
            << c.t.year << "-" << c.t.month << "-" << c.t.day << " " << c.t.hour << ":"
            << c.t.minute << ":" << c.t.second;
    }
}

// Halves go away from zero on both sides: 30.5 gives 31 and -30.5 gives -31. Adding 0.5 and taking
// the floor would give -30 for the latter, and rounding halves to even would turn 30.5 into 30.
TEST(CalendarTest, WholeDaysRoundHalvesAwayFromZero) {
    struct Case {
        double days;
        long long whole;
    } cases[] = {{40, 40}, {30.5, 31}, {30.49, 30}, {-30.49, -30}, {-30.5, -31},
                 {0, 0},   {0.49, 0},  {-0.49, 0},  {0.5, 1},      {-0.5, -1}};
    for (const Case &c : cases) EXPECT_EQ(tav::WholeDays(c.days), c.whole) << c.days;
}

}  // namespace
}  // namespace tavtest
