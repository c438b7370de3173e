// renewal.cpp - TAV_IsCertNew: how near a local certificate is to its
// expiry, and its renewal and upload within 30 days of it.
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
#include "tav_client.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One group of validTo: the characters [offset, offset + width) of text,
// as far as the text goes.
int ReadGroup(const std::string &text, size_t offset, size_t width) {
    if (offset >= text.size()) return 0;
    size_t end = offset + width < text.size() ? offset + width : text.size();
    size_t i = offset;
    while (i < end && IsWhiteSpace(text[i])) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    return negative ? -value : value;
}

int Finish(int result) {
    sk_if_SetExipreCheckSkip(0);
    return result;
}

}  // namespace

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

long long WholeDays(double days) {
    return static_cast<long long>(days > 0 ? days + 0.5 : days - 0.5);
}

}  // namespace tav

using namespace tav;

extern "C" TAV_API int TAV_CALL TAV_IsCertNew(const char *userId, const char *folderName,
                                              const char *password) {
    ClientState &s = State();
    CertSelect &select = s.certSelect;

    DateTime now;
    Platform().localNow(&now);

    std::string folder = TrimWhiteSpace(folderName);
    std::string secret = TrimWhiteSpace(password);
    if (!FitsField(folder.c_str(), kFolderNameRoom) || !FitsField(secret.c_str(), kPasswordRoom)) {
        SetOutcome(ERR_INPUT);
        return RENEW_SELECT_FAILED;
    }
    select = CertSelect{};
    CertInfo info{};
    CopyIntoField(select.folderName, kFolderNameRoom, folder.c_str());
    CopyIntoField(select.password, kPasswordRoom, secret.c_str());

    sk_if_SetExipreCheckSkip(1);

    if (!sk_if_CertSetSelectExt(&select, SELECT_RENEW, SELECT_OPTIONS)) {
        int32_t code = ReportToolkitErrorCodeFirst();
        return Finish(code == TOOLKIT_CODE_2501 ? RENEW_TOOLKIT_2501 : RENEW_SELECT_FAILED);
    }
    if (!sk_if_CertExtract(select.certData, select.certDataLen, &info)) {
        ReportToolkitError();
        return Finish(RENEW_SELECT_FAILED);
    }

    DateTime expiry = ReadValidTo(info);
    if (!IsValidDateTime(expiry)) {
        SetOutcome(ERR_INPUT);
        return Finish(RENEW_SELECT_FAILED);
    }
    long long days = WholeDays(DaysBetween(now, expiry));
    if (days > kRenewalWindowDays) {
        SetOutcome(INFO_VALID);
        return Finish(RENEW_NOT_DUE);
    }
    if (days < -kRenewalWindowDays) {
        SetOutcome(INFO_EXPIRED);
        return Finish(RENEW_EXPIRED);
    }

    if (!sk_if_CertManager_CertNew(&select)) {
        int32_t code = ReportToolkitErrorCodeFirst();
        return Finish(code == TOOLKIT_CODE_2501 ? RENEW_TOOLKIT_2501 : RENEW_FAILED);
    }
    // The record keeps what the check and the toolkit put into it.
    if (!StoreCertificate(userId, select.folderName, select.password, true)) {
        SetOutcome(ERR_REGISTER);
        return Finish(RENEW_UPLOAD_FAILED);
    }
    return Finish(RENEW_DONE);
}
