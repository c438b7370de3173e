// SPDX-License-Identifier: Apache-2.0
// calendar.cpp - date arithmetic on naive date-times.
#include "certops/calendar.h"

namespace tav {

namespace {

bool IsLeapYear(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(long long year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a civil date (H. Hinnant's days_from_civil).
long long DaysFromCivil(long long y, int m, int d) {
    // January and February count as months of the year before, so a leap day comes last in its
    // year.
    y -= m <= 2;
    // Division truncates toward zero; subtracting 399 first rounds negative years down, so -1
    // gives era -1 and yoe 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // Day of the year counted from 1 March: 1 March gives 0, 1 January 306.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long SecondsOf(const DateTime &t) {
    return DaysFromCivil(t.year, t.month, t.day) * 86400LL + t.hour * 3600LL + t.minute * 60LL +
           t.second;
}

}  // namespace

bool IsValidDateTime(const DateTime &t) {
    // Must come first: DaysInMonth indexes its table with month - 1.
    if (t.month < 1 || t.month > 12) return false;
    if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
    return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
           t.second <= 59;
}

double DaysBetween(const DateTime &from, const DateTime &to) {
    // Subtracted as whole seconds, so only the division rounds; negative when to is earlier, and
    // 12 hours give 0.5.
    return static_cast<double>(SecondsOf(to) - SecondsOf(from)) / 86400.0;
}

}  // namespace tav
