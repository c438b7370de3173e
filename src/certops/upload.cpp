// SPDX-License-Identifier: Apache-2.0
// upload.cpp - StoreCertificate and SetCertificate (behind TAV_SetCert): a
// certificate folder of the local store to the server under a user ID.
#include <string.h>

#include <string>

#include "certops/certops.h"
#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "core/kept_text.h"
#include "core/outcome.h"
#include "platform/secret.h"
#include "store/store.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

// Compatibility: key and certificate are found each on its own; pairs split over roots upload.
// Reads a file of the folder from the first root that has it: the per-user
// root first where the operating system has one, then the shared root.
bool ReadFromStore(const char *perUserTemplate, const char *sharedTemplate,
                   const std::string &drive, const std::string *user, const std::string &folder,
                   FileBlock *block) {
    if (user && ReadWholeFile(FillTemplate(perUserTemplate, drive, *user, folder), block) == 0) {
        return true;
    }
    return ReadWholeFile(FillTemplate(sharedTemplate, drive, folder), block) == 0;
}

}  // namespace

Reply StoreCertificate(const char *userId, const char *folder, const char *password,
                       bool keepSelect) {
    ClientState &s = State();
    CertSelect &select = s.certSelect;

    // Refused before anything changes: a name that would not fit its field,
    // or one that is not one plain path component (it would lead the paths
    // out of the store).  The name checked is the one the paths will use.
    const char *effectiveFolder = folder ? folder : keepSelect ? select.folderName : "";
    if (!FitsField(effectiveFolder, kFolderNameRoom) ||
        (password && !FitsField(password, kPasswordRoom)) ||
        !IsPlainPathComponent(effectiveFolder)) {
        SetOutcome(ERR_INPUT);
        return Reply();
    }
    // Copies first: the texts may lie inside the record about to be
    // cleared (copying a field onto itself then writes it back unchanged).
    std::string folderText = folder ? folder : "";
    std::string passwordText = password ? password : "";
    if (!keepSelect) select = CertSelect{};
    if (folder) CopyIntoField(select.folderName, kFolderNameRoom, folderText.c_str());
    // Compatibility: hosts pass a password here; it is kept in the record and never sent.
    if (password) CopyIntoField(select.password, kPasswordRoom, passwordText.c_str());
    WipeString(&passwordText);

    std::string drive = WindowsDrive();
    std::string user;
    bool perUserOs = IsPerUserStoreOs();
    if (perUserOs) user = CurrentUserName();
    const std::string *perUser = (perUserOs && IsUsableUserName(user)) ? &user : nullptr;
    const std::string name = select.folderName;

    FileBlock key, cert;
    if (!ReadFromStore(kPerUserKeyFileTemplate, kSharedKeyFileTemplate, drive, perUser, name,
                       &key) ||
        !ReadFromStore(kPerUserCertFileTemplate, kSharedCertFileTemplate, drive, perUser, name,
                       &cert)) {
        SetOutcome(ERR_READ_FILES);
        return Reply();
    }

    // Each PEM text is copied at once: the toolkit keeps it only until its
    // next conversion.
    char *pem = nullptr;
    if (!sk_if_BIN2PEM(key.bytes.get(), key.size, &pem)) {
        ReportToolkitError();
        return Reply();
    }
    std::string keyPem = pem ? pem : "";
    if (!sk_if_BIN2PEM(cert.bytes.get(), cert.size, &pem)) {
        ReportToolkitError();
        return Reply();
    }
    std::string certPem = pem ? pem : "";

    // Compatibility: nothing is escaped; servers split on "$" as the old client sent it.
    std::string payload = std::string(HostText(userId)) + "$" + name + "$" + keyPem + "$" + certPem;
    Reply reply = ServerExchange(payload.c_str(), REQ_STORE);
    if (!ReplyIs(reply, "OK")) {
        SetOutcome(ERR_SEND);
        return Reply();
    }
    return reply;
}

const char *SetCertificate(const char *userId, const char *folderName, const char *password) {
    Reply reply = StoreCertificate(userId, HostText(folderName), HostText(password), false);
    return reply ? KeepReply(std::move(reply)) : nullptr;
}

}  // namespace tav
