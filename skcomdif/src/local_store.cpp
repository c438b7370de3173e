// SPDX-License-Identifier: Apache-2.0
// local_store.cpp - finding a certificate folder and selecting its
// certificate.
#include "local_store.h"

#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "key_file.h"
#include "local_files.h"
#include "ossl_ptr.h"
#include "store_layout.h"

namespace skc {

// Turns the folder name in a caller's record into a path in the store and makes that certificate
// the runtime's selection. SelectCertificate drops the old selection, reads the name through
// FieldText, lets LocateFolder search the roots, and checks the certificate before it fills the
// record and selects. FieldText refuses a field without a zero byte instead of cutting it short,
// so a 4-byte field holds at most 3 characters.
bool FieldText(const char *field, std::size_t size, std::string *text) {
    std::size_t length = strnlen(field, size);
    if (length == size) return false;
    text->assign(field, length);
    return true;
}

Code LocateFolder(const std::string &folderName, std::string *folderPath) {
    // A name with a separator or a dot segment would reach outside the
    // store; it never becomes part of a path.
    if (!IsPlainComponent(folderName)) return Code::kBadFolderName;
    const std::string drive = WindowsDrive();
    if (drive.empty()) return Code::kStoreUnavailable;
    if (HasPerUserStore()) {
        const std::string user = UserName();
        // The user name becomes a path component as well, so it passes the same test as the folder
        // name. One that fails is no error; the search goes on to the shared root.
        if (IsPlainComponent(user)) {
            std::string path = FolderIn(PerUserRoot(drive, user), folderName);
            // A folder present under both roots is taken from the per-user one.
            if (PathExists(path)) {
                *folderPath = path;
                return Code::kNone;
            }
        }
    }
    std::string path = FolderIn(SharedRoot(drive), folderName);
    if (PathExists(path)) {
        *folderPath = path;
        return Code::kNone;
    }
    return Code::kFolderNotFound;
}

Code SelectCertificate(Runtime &runtime, CertSelect *record, unsigned mode) {
    // Cleared before the first check, so a failed select cannot leave an earlier selection in
    // force.
    runtime.ClearSelection();
    if (mode != SELECT_RENEW && mode != SELECT_VERIFY && mode != SELECT_CHANGE_PASSWORD) {
        return Code::kBadSelectMode;
    }
    std::string folderName;
    if (!FieldText(record->folderName, sizeof record->folderName, &folderName)) {
        return Code::kBadFolderName;
    }
    std::string folderPath;
    Code code = LocateFolder(folderName, &folderPath);
    if (code != Code::kNone) return code;

    std::vector<unsigned char> cert;
    if (!ReadLocalFile(SignCertPath(folderPath), &cert)) return Code::kCertUnreadable;
    // A certificate that exactly fills the field is accepted. This bound also keeps the length of
    // the zero fill below from wrapping around.
    if (cert.size() > sizeof record->certData) return Code::kCertTooLarge;
    X509Ptr parsed(ParseCertificate(runtime.LibCtx(), cert.data(), cert.size()));
    if (!parsed) return Code::kCertInvalid;

    // In renew mode the select succeeds without a key file; its absence shows only when
    // OpenSelectedPair is called.
    if (mode == SELECT_VERIFY || mode == SELECT_CHANGE_PASSWORD) {
        if (!PathExists(SignKeyPath(folderPath))) return Code::kKeyMissing;
    }
    // A negative result means the end of validity is not later than the current time.
    if (!runtime.ExpiryCheckSkipped() &&
        X509_cmp_current_time(X509_get0_notAfter(parsed.get())) < 0) {
        return Code::kCertExpired;
    }

    std::memcpy(record->certData, cert.data(), cert.size());
    // Clears what a longer certificate may have left: after one of 1500 bytes, a new one of 1200
    // would otherwise be followed by 300 old bytes.
    std::memset(record->certData + cert.size(), 0, sizeof record->certData - cert.size());
    record->certDataLen = static_cast<uint32_t>(cert.size());

    Selection selection;
    selection.record = record;
    selection.folderName = folderName;
    selection.folderPath = folderPath;
    selection.mode = mode;
    runtime.Select(selection);
    return Code::kNone;
}

}  // namespace skc
