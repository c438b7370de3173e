/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * expiry.h - a local certificate's expiry, read by the toolkit itself (its
 * own extraction of the certificate's fields), so that tav shows the date
 * the library's renewal check goes by, whichever toolkit is installed.
 */
#ifndef TAV_TOOL_EXPIRY_H
#define TAV_TOOL_EXPIRY_H

#include <string>

namespace tavtool {

struct Expiry {
    std::string validTo;     // "YYYY-MM-DD HH:MM:SS", local time, as the toolkit gives it
    long long daysLeft = 0;  // whole days from now, negative once expired
    std::string certPath;    // the signCert.der read
};

// Reads the folder's signCert.der (per-user root first, as the library
// does) and has the toolkit extract its fields.  On failure, *why says
// what went wrong.
bool ReadExpiry(const std::string &folder, Expiry *expiry, std::string *why);

// Whole days from now to a "YYYY-MM-DD HH:MM:SS" local time, rounded as
// the library's renewal check rounds (halves away from zero).
long long DaysUntil(const std::string &validTo);

}  // namespace tavtool

#endif  // TAV_TOOL_EXPIRY_H
