// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the renewal check's reading of validTo.  The input is
// what a toolkit leaves at validTo in the CertInfo (terminated or not,
// running on into the bytes after the field), and its first six bytes, if
// there are more, also move "now".  ReadValidTo, IsValidDateTime,
// DaysBetween and WholeDays are compared with strtol, timegm/gmtime and
// integer arithmetic; any difference aborts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "certops/calendar.h"
#include "certops/renewal.h"
#include "toolkit/sk_toolkit.h"

namespace {

[[noreturn]] void Mismatch(const std::string &what, const std::string &text) {
    fprintf(stderr, "fuzz_valid_to: %s for validTo of %zu bytes\n", what.c_str(), text.size());
    abort();
}

// A group as the C library reads it: strtol over the characters of the
// group that the text holds.
int Group(const std::string &text, size_t offset, size_t width) {
    if (offset >= text.size()) return 0;
    std::string part = text.substr(offset, width);
    return static_cast<int>(strtol(part.c_str(), nullptr, 10));
}

// Seconds since 1970 of a valid date-time, and whether it is one: a
// date-time is valid when timegm does not have to normalise it.
bool Seconds(const tav::DateTime &t, long long *seconds) {
    if (t.hour < 0 || t.minute < 0 || t.second < 0) return false;
    tm in{};
    in.tm_year = t.year - 1900;
    in.tm_mon = t.month - 1;
    in.tm_mday = t.day;
    in.tm_hour = t.hour;
    in.tm_min = t.minute;
    in.tm_sec = t.second;
    tm copy = in;
    time_t s = timegm(&copy);
    tm back{};
    if (!gmtime_r(&s, &back)) return false;
    *seconds = static_cast<long long>(s);
    return back.tm_year == in.tm_year && back.tm_mon == in.tm_mon && back.tm_mday == in.tm_mday &&
           back.tm_hour == in.tm_hour && back.tm_min == in.tm_min && back.tm_sec == in.tm_sec;
}

long long WholeDaysOfSeconds(long long s) {
    return s > 0 ? (s + 43200) / 86400 : -((-s + 43200) / 86400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tav::DateTime now{2026, 6, 15, 12, 0, 0};
    if (size > 6) {
        now.year = 1990 + data[0] % 80;
        now.month = 1 + data[1] % 12;
        now.day = 1 + data[2] % 28;
        now.hour = data[3] % 24;
        now.minute = data[4] % 60;
        now.second = data[5] % 60;
    }

    CertInfo info{};
    const size_t room = sizeof info - offsetof(CertInfo, validTo);
    size_t n = size < room ? size : room;
    if (n) memcpy(reinterpret_cast<unsigned char *>(&info) + offsetof(CertInfo, validTo), data, n);
    std::string text(info.validTo, strnlen(info.validTo, room));

    tav::DateTime t = tav::ReadValidTo(info);
    const size_t offsets[6] = {0, 5, 8, 11, 14, 17}, widths[6] = {4, 2, 2, 2, 2, 2};
    const int got[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    for (int g = 0; g < 6; ++g) {
        int want = Group(text, offsets[g], widths[g]);
        if (got[g] != want) {
            Mismatch("group " + std::to_string(g) + " read " + std::to_string(got[g]) +
                         ", strtol " + std::to_string(want),
                     text);
        }
    }

    long long expirySeconds = 0, nowSeconds = 0;
    bool valid = Seconds(t, &expirySeconds);
    if (tav::IsValidDateTime(t) != valid)
        Mismatch(valid ? "valid date refused" : "invalid date accepted", text);
    if (!valid) return 0;
    if (!Seconds(now, &nowSeconds)) Mismatch("now invalid", text);

    double days = tav::DaysBetween(now, t);
    long long diff = expirySeconds - nowSeconds;
    if (days != static_cast<double>(diff) / 86400.0) Mismatch("days between", text);
    if (tav::DaysBetween(t, now) != -days) Mismatch("days between is not antisymmetric", text);
    if (tav::DaysBetween(t, t) != 0.0) Mismatch("a moment differs from itself", text);
    if (tav::WholeDays(days) != WholeDaysOfSeconds(diff)) Mismatch("whole days", text);
    return 0;
}
