/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * calendar.h - naive local date-times: validity and the difference of two
 * in days, computed on the calendar itself, so that no time zone or
 * daylight-saving rule of the machine changes it.
 */
#ifndef TAV_CALENDAR_H
#define TAV_CALENDAR_H

#include "platform/platform.h"

namespace tav {

// True when the six fields name a real moment of the (proleptic Gregorian)
// calendar: month 1-12, a day the month has, hour 0-23, minute and second
// 0-59.
bool IsValidDateTime(const DateTime &t);

// to minus from, in days with the fraction of a day.
double DaysBetween(const DateTime &from, const DateTime &to);

}  // namespace tav

#endif  // TAV_CALENDAR_H
