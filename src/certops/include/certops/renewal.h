/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * renewal.h - the renewal check's results and its reading of validTo.
 */
#ifndef TAV_RENEWAL_H
#define TAV_RENEWAL_H

#include "platform/platform.h"
#include "tav_client.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

// The published results under the names the library uses inside.
enum RenewResult {
    RENEW_NOT_DUE = TAV_RENEW_NOT_DUE,
    RENEW_DONE = TAV_RENEW_DONE,
    RENEW_FAILED = TAV_RENEW_FAILED,
    RENEW_EXPIRED = TAV_RENEW_EXPIRED,
    RENEW_UPLOAD_FAILED = TAV_RENEW_UPLOAD_FAILED,
    RENEW_TOOLKIT_2501 = TAV_RENEW_TOOLKIT_2501,
    RENEW_SELECT_FAILED = TAV_RENEW_SELECT_FAILED,
};

// Renewal is tried from this many whole days before the expiry to this
// many after it.
constexpr long long kRenewalWindowDays = 30;

// The expiry in validTo ("YYYY-MM-DD HH:MM:SS"): each group converted as a
// decimal integer (leading white space, an optional sign, digits), the
// characters between groups not looked at, a group beyond the text's end
// 0.  Reads only within the CertInfo, terminated or not.
DateTime ReadValidTo(const CertInfo &info);

// A difference in days turned into whole days, halves away from zero.
long long WholeDays(double days);

}  // namespace tav

#endif  // TAV_RENEWAL_H
