// SPDX-License-Identifier: Apache-2.0
// expiry.cpp - the expiry date through sk_if_CertExtract.
#include "expiry.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "local_store.h"
#include "toolkit/sk_toolkit.h"

namespace tavtool {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count with the year before, which puts the leap day last: 2024-02-29
    // becomes year 2023, day 365 counted from March 1.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0.
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days; 719468 moves day zero from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Takes the clock reading as it stands, without zone or daylight saving, so two local times differ
// by calendar days of 86400 seconds.
double NaiveSeconds(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<double>(
               DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) *
               86400.0 +
           hour * 3600.0 + minute * 60.0 + second;
}

// A part past the end of the text counts as 0, so a date without a time means midnight.
int Group(const std::string &text, size_t offset, size_t width) {
    if (offset >= text.size()) return 0;
    return atoi(text.substr(offset, width).c_str());
}

}  // namespace

long long DaysUntil(const std::string &validTo) {
    time_t t = time(nullptr);
    // One thread: the static result of localtime is ours alone.
    tm local = *localtime(&t);
    double now = NaiveSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec);
    double expiry = NaiveSeconds(Group(validTo, 0, 4), Group(validTo, 5, 2), Group(validTo, 8, 2),
                                 Group(validTo, 11, 2), Group(validTo, 14, 2),
                                 Group(validTo, 17, 2));
    double days = (expiry - now) / 86400.0;
    // The cast cuts toward zero, so half a day is added away from zero first: 1.5 gives 2, -1.5
    // gives -2, 0.4 gives 0.
    return static_cast<long long>(days > 0 ? days + 0.5 : days - 0.5);
}

bool ReadExpiry(const std::string &folder, Expiry *expiry, std::string *why) {
    std::string der;
    for (const std::string &path : CandidateFolders(folder)) {
        std::string file = path + "\\signCert.der";
        if (ReadStoreFile(file, &der)) {
            expiry->certPath = file;
            break;
        }
    }
    // An empty certPath is the sign that no candidate could be read, so the caller must pass an
    // Expiry whose certPath is empty.
    if (expiry->certPath.empty()) {
        *why = "no signCert.der for " + folder + " in the local store";
        return false;
    }
    CertInfo info{};
    if (!sk_if_CertExtract(reinterpret_cast<const unsigned char *>(der.data()),
                           static_cast<unsigned>(der.size()), &info)) {
        const char *m = sk_if_GetLastErrorMsg();
        *why = "the toolkit could not read " + expiry->certPath + " (" +
               std::to_string(sk_if_GetLastErrorCode()) + " " + (m ? m : "") + ")";
        return false;
    }
    // strnlen stops at the field's size even when the text fills it without a terminator.
    expiry->validTo.assign(info.validTo, strnlen(info.validTo, sizeof info.validTo));
    expiry->daysLeft = DaysUntil(expiry->validTo);
    return true;
}

}  // namespace tavtool
