// SPDX-License-Identifier: Apache-2.0
// renewal.cpp - RenewalCheck, behind TAV_IsCertNew: how near a local
// certificate is to its expiry, and its renewal and upload within 30 days
// of it.
//
// The toolkit's expiry check is off only while the check runs; every
// return switches it on again, after the toolkit's code and message have
// been read (a toolkit may reset its last error on any call).
#include <string.h>

#include <string>

#include "certops/calendar.h"
#include "certops/certops.h"
#include "certops/renewal.h"
#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/outcome.h"
#include "platform/secret.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

// One group of validTo: the characters [offset, offset + width) of text,
// as far as the text goes.
int ReadGroup(const std::string &text, size_t offset, size_t width) {
    if (offset >= text.size()) return 0;
    size_t end = offset + width < text.size() ? offset + width : text.size();
    size_t i = offset;
    while (i < end && IsAsciiWhiteSpace(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    return negative ? -value : value;
}

}  // namespace

// Compatibility: fixed positions, separators never looked at, as the old client read validTo.
DateTime ReadValidTo(const CertInfo &info) {
    const char *begin = info.validTo;
    size_t room = sizeof info - offsetof(CertInfo, validTo);
    std::string text(begin, strnlen(begin, room));
    DateTime t;
    t.year = ReadGroup(text, 0, 4);
    t.month = ReadGroup(text, 5, 2);
    t.day = ReadGroup(text, 8, 2);
    t.hour = ReadGroup(text, 11, 2);
    t.minute = ReadGroup(text, 14, 2);
    t.second = ReadGroup(text, 17, 2);
    return t;
}

// Compatibility: halves away from zero, and 0 rounded as a negative, so hosts see the old counts.
long long WholeDays(double days) {
    return static_cast<long long>(days > 0 ? days + 0.5 : days - 0.5);
}

namespace {

// The toolkit's expiry check, off from Off() until this goes out of scope:
// every return, and an exception too, switches it on again, after the
// outcome has been recorded (a toolkit may reset its last error on any
// call).
class ExpiryCheckOff {
  public:
    ExpiryCheckOff() = default;
    ExpiryCheckOff(const ExpiryCheckOff &) = delete;
    ExpiryCheckOff &operator=(const ExpiryCheckOff &) = delete;
    ~ExpiryCheckOff() {
        if (off_) sk_if_SetExipreCheckSkip(0);
    }
    void Off() {
        sk_if_SetExipreCheckSkip(1);
        off_ = true;
    }

  private:
    bool off_ = false;
};

}  // namespace

int RenewalCheck(const char *userId, const char *folderName, const char *password,
                 Progress *progress) {
    ClientState &s = State();
    CertSelect &select = s.certSelect;

    DateTime now;
    Platform().localNow(&now);

    // Compatibility: only the renewal check trims its texts; hosts pass it padded ones.
    std::string folder = TrimWhiteSpace(folderName);
    std::string secret = TrimWhiteSpace(password);
    bool fits = FitsField(folder.c_str(), kFolderNameRoom) &&
                FitsField(secret.c_str(), kPasswordRoom);
    if (!fits) {
        WipeString(&secret);
        SetOutcome(ERR_INPUT);
        return RENEW_SELECT_FAILED;
    }
    select = CertSelect{};
    CertInfo info{};
    CopyIntoField(select.folderName, kFolderNameRoom, folder.c_str());
    CopyIntoField(select.password, kPasswordRoom, secret.c_str());
    WipeString(&secret);

    ExpiryCheckOff expiryCheck;
    expiryCheck.Off();

    // Compatibility: here the code is asked before the message, the order the toolkit was used in.
    if (!sk_if_CertSetSelectExt(&select, SELECT_RENEW, SELECT_OPTIONS)) {
        int32_t code = ReportToolkitErrorCodeFirst();
        return code == TOOLKIT_CODE_2501 ? RENEW_TOOLKIT_2501 : RENEW_SELECT_FAILED;
    }
    // A length beyond the field would have the parser read past it.
    if (select.certDataLen > sizeof select.certData) {
        SetOutcome(ERR_INPUT);
        return RENEW_SELECT_FAILED;
    }
    if (!sk_if_CertExtract(select.certData, select.certDataLen, &info)) {
        ReportToolkitError();
        return RENEW_SELECT_FAILED;
    }

    DateTime expiry = ReadValidTo(info);
    if (!IsValidDateTime(expiry)) {
        SetOutcome(ERR_INPUT);
        return RENEW_SELECT_FAILED;
    }
    long long days = WholeDays(DaysBetween(now, expiry));
    if (days > kRenewalWindowDays) {
        SetOutcome(INFO_VALID);
        return RENEW_NOT_DUE;
    }
    if (days < -kRenewalWindowDays) {
        SetOutcome(INFO_EXPIRED);
        return RENEW_EXPIRED;
    }

    if (!sk_if_CertManager_CertNew(&select)) {
        int32_t code = ReportToolkitErrorCodeFirst();
        return code == TOOLKIT_CODE_2501 ? RENEW_TOOLKIT_2501 : RENEW_FAILED;
    }
    // Renewed: from here on a failure is the upload's, and the host must
    // not be told to select the certificate again.
    progress->Reach(RENEWAL_UPLOADING);
    // The record keeps what the check and the toolkit put into it.
    if (!StoreCertificate(userId, select.folderName, select.password, true)) {
        SetOutcome(ERR_REGISTER);
        return RENEW_UPLOAD_FAILED;
    }
    return RENEW_DONE;
}

}  // namespace tav
