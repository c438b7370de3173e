// SPDX-License-Identifier: Apache-2.0
// download.cpp - FetchCertificate and GetCertificate (behind TAV_GetCert):
// a user's certificate from the server into a folder of the local store.
//
// The reply to REQ_FETCH is "#" (no certificate) or three fields joined by
// "$": the folder name, the key's PEM text, the certificate's PEM text.
// Fields are cut the way a tokenizer cuts them (runs of "$" are one
// separator, none is empty) but by a cutter of our own, so the host's own
// strtok state is never touched.
#include <string.h>

#include <string>
#include <vector>

#include "certops/certops.h"
#include "certops/select_text.h"
#include "core/client_state.h"
#include "core/connection.h"
#include "core/kept_text.h"
#include "core/outcome.h"
#include "store/store.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

namespace {

// Compatibility: cut as the old client's strtok cut replies, for servers that pad with "$".
// Cuts the next field in place: skips a run of "$", then the field runs to
// the next "$" (which becomes its terminating zero) or to the end.  Null
// when no field is left.
char *NextField(char **cursor) {
    char *p = *cursor;
    while (*p == '$') ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *field = p;
    while (*p != '\0' && *p != '$') ++p;
    if (*p == '$') *p++ = '\0';
    *cursor = p;
    return field;
}

// A folder name the server may give: one plain path component that fits
// the folderName field of the CertSelect.
bool IsAcceptableFolderName(const char *name) {
    return IsPlainPathComponent(name) && FitsField(name, kFolderNameRoom);
}

// One PEM text to its bytes through the toolkit; false when the toolkit
// fails (or claims bytes it did not hand out).
bool ConvertPem(const char *pem, std::vector<unsigned char> *out) {
    unsigned char *bytes = nullptr;
    unsigned int count = 0;
    if (!sk_if_PEM2BIN(pem, &bytes, &count)) return false;
    if (bytes == nullptr && count > 0) return false;
    if (count > 0) out->assign(bytes, bytes + count);
    return true;
}

}  // namespace

const char *FetchCertificate(const char *userId, Reply *reply) {
    ClientState &s = State();
    *reply = ServerExchange(HostText(userId), REQ_FETCH);
    if (!*reply || ReplyIs(*reply, "#")) {
        *reply = Reply();
        SetOutcome(ERR_FETCH);
        return nullptr;
    }

    char *cursor = reply->text();
    char *folder = NextField(&cursor);
    if (folder == nullptr || !IsAcceptableFolderName(folder)) {
        s.lastFolder.clear();
        *reply = Reply();
        SetOutcome(ERR_FETCH);
        return nullptr;
    }
    // Compatibility: kept from here on, so hosts remove a failed download with an empty name.
    s.lastFolder = folder;

    char *keyPem = NextField(&cursor);
    char *certPem = keyPem ? NextField(&cursor) : nullptr;
    if (keyPem == nullptr || certPem == nullptr) {
        *reply = Reply();
        SetOutcome(ERR_FETCH);
        return nullptr;
    }

    // The toolkit keeps each block only until its next conversion, so the
    // key's bytes are copied before the certificate is converted.
    std::vector<unsigned char> key, cert;
    if (!ConvertPem(keyPem, &key) || !ConvertPem(certPem, &cert)) {
        *reply = Reply();
        ReportToolkitError();
        return nullptr;
    }

    std::string drive = WindowsDrive();
    bool perUserOs = IsPerUserStoreOs();
    StoreRoot root = DownloadRoot(perUserOs, key.size());
    std::string user = root == StoreRoot::PerUserStore ? CurrentUserName() : std::string();
    if (root == StoreRoot::PerUserStore && !IsUsableUserName(user)) {
        // Without a user name the per-user root has no path; the key cannot
        // be written there, and nothing outside the store is tried instead.
        *reply = Reply();
        SetOutcome(ERR_WRITE_KEY);
        return nullptr;
    }
    std::string folderPath = PrepareCertificateFolder(root, drive, user, folder);

    if (WriteWholeFile(CertificateFilePath(folderPath, CertificateFile::SignPriKey), key.data(),
                       static_cast<uint32_t>(key.size())) != 0) {
        *reply = Reply();
        SetOutcome(ERR_WRITE_KEY);
        return nullptr;
    }
    std::string certPath = CertificateFilePath(folderPath, CertificateFile::SignCertDer);
    if (WriteWholeFile(certPath, cert.data(), static_cast<uint32_t>(cert.size())) != 0) {
        // The new key stays; an old certificate beside it would no longer
        // match it, and a later upload would push the pair to the server.
        Platform().fileDelete(certPath.c_str());
        *reply = Reply();
        SetOutcome(ERR_WRITE_CERT);
        return nullptr;
    }
    // Both files are in place; until the folder is committed a power cut
    // could still take them back.  The new pair stays either way: the
    // files match each other.
    if (CommitFolder(folderPath) != 0) {
        *reply = Reply();
        SetOutcome(ERR_WRITE_CERT);
        return nullptr;
    }
    return folder;
}

const char *GetCertificate(const char *userId) {
    Reply reply;
    const char *folder = FetchCertificate(userId, &reply);
    // The folder name lives until unload; the reply it came in does not.
    return folder ? KeepText(folder) : nullptr;
}

}  // namespace tav
