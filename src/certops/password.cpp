// SPDX-License-Identifier: Apache-2.0
// password.cpp - VerifyPassword and ChangePassword, behind
// TAV_VerifyPassword and TAV_ChangePassword.
//
// The change downloads the user's certificate (so the server's copy of the
// key is the one re-protected), has the toolkit protect the key with the
// new password, and stores the folder on the server again.
#include <string>

#include "certops/certops.h"
#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/kept_text.h"
#include "core/outcome.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

const char *VerifyPassword(const char *folderName, const char *password) {
    const char *folder = HostText(folderName);
    const char *secret = HostText(password);
    if (!FitsField(folder, kFolderNameRoom) || !FitsField(secret, kPasswordRoom)) {
        SetOutcome(ERR_INPUT);
        return nullptr;
    }
    CertSelect &select = State().certSelect;
    select = CertSelect{};
    CopyIntoField(select.folderName, kFolderNameRoom, folder);
    CopyIntoField(select.password, kPasswordRoom, secret);

    if (!sk_if_CertSetSelectExt(&select, SELECT_VERIFY, SELECT_OPTIONS)) {
        ReportToolkitError();
        return nullptr;
    }
    if (!sk_if_VerifyPassword(&select)) {
        ReportToolkitError();
        return nullptr;
    }
    // Compatibility: a pointer into the select record, the same every time; hosts keep it.
    return select.resultArea;
}

const char *ChangePassword(const char *userId, const char *oldPassword, const char *newPassword,
                           Progress *progress) {
    const char *oldSecret = HostText(oldPassword);
    const char *newSecret = HostText(newPassword);
    if (!FitsField(oldSecret, kPasswordRoom) || !FitsField(newSecret, kNewPasswordRoom)) {
        SetOutcome(ERR_INPUT);
        return nullptr;
    }

    // Compatibility: 1103 for every download failure; hosts branch on it.
    progress->Reach(CHANGE_DOWNLOADING);
    Reply download;
    const char *folder = FetchCertificate(userId, &download);
    if (folder == nullptr) {
        SetOutcome(ERR_FETCH);
        return nullptr;
    }

    progress->Reach(CHANGE_PROTECTING);
    ClientState &s = State();
    CertSelect &select = s.certSelect;
    select = CertSelect{};
    CopyIntoField(select.folderName, kFolderNameRoom, folder);
    CopyIntoField(select.password, kPasswordRoom, oldSecret);
    CopyIntoField(select.newPassword, kNewPasswordRoom, newSecret);
    select.changeMode = 1;

    if (!sk_if_CertSetSelectExt(&select, SELECT_CHANGE_PASSWORD, SELECT_OPTIONS)) {
        ReportToolkitError();
        return nullptr;
    }
    if (sk_if_cert_preset_context(&s.toolkitContext, &select) < 0) {
        ReportToolkitError();
        return nullptr;
    }
    if (!sk_if_CertManager_ChangePWD(&select)) {
        ReportToolkitError();
        return nullptr;
    }

    // The download's name, not folderName: the upload clears the record.
    // Compatibility: 1102 for every upload failure, and an empty password field sent.
    progress->Reach(CHANGE_UPLOADING);
    Reply upload = StoreCertificate(userId, folder, nullptr, false);
    if (!upload) {
        SetOutcome(ERR_REGISTER);
        return nullptr;
    }
    return KeepReply(std::move(upload));
}

}  // namespace tav
