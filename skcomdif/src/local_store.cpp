// local_store.cpp - finding a certificate folder and selecting its
// certificate.
#include "local_store.h"

#include <openssl/x509.h>

#include <cstring>

#include "key_file.h"
#include "ossl_ptr.h"
#include "platform/platform.h"
#include "store/store.h"

namespace skc {

bool FieldText(const char *field, std::size_t size, std::string *text) {
    std::size_t length = strnlen(field, size);
    if (length == size) return false;
    text->assign(field, length);
    return true;
}

Code LocateFolder(const std::string &folderName, std::string *folderPath) {
    // A name with a separator or a dot segment would reach outside the
    // store; it never becomes part of a path.
    if (!tav::IsPlainPathComponent(folderName.c_str())) return Code::kBadFolderName;
    const std::string drive = tav::WindowsDrive();
    if (drive.empty()) return Code::kStoreUnavailable;
    if (tav::IsPerUserStoreOs()) {
        const std::string user = tav::CurrentUserName();
        if (!user.empty()) {
            std::string path = tav::CertificateFolderPath(tav::StoreRoot::PerUserStore, drive,
                                                          user, folderName);
            if (tav::Platform().pathExists(path.c_str())) {
                *folderPath = path;
                return Code::kNone;
            }
        }
    }
    std::string path =
        tav::CertificateFolderPath(tav::StoreRoot::SharedStore, drive, std::string(), folderName);
    if (tav::Platform().pathExists(path.c_str())) {
        *folderPath = path;
        return Code::kNone;
    }
    return Code::kFolderNotFound;
}

Code SelectCertificate(Runtime &runtime, CertSelect *record, unsigned mode) {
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

    tav::FileBlock cert;
    if (tav::ReadWholeFile(tav::CertificateFilePath(folderPath, tav::CertificateFile::SignCertDer),
                           &cert) != 0) {
        return Code::kCertUnreadable;
    }
    if (cert.size > sizeof record->certData) return Code::kCertTooLarge;
    X509Ptr parsed(ParseCertificate(runtime.LibCtx(), cert.bytes.get(), cert.size));
    if (!parsed) return Code::kCertInvalid;

    if (mode == SELECT_VERIFY || mode == SELECT_CHANGE_PASSWORD) {
        std::string keyPath = tav::CertificateFilePath(folderPath, tav::CertificateFile::SignPriKey);
        if (!tav::Platform().pathExists(keyPath.c_str())) return Code::kKeyMissing;
    }
    if (!runtime.ExpiryCheckSkipped() &&
        X509_cmp_current_time(X509_get0_notAfter(parsed.get())) < 0) {
        return Code::kCertExpired;
    }

    std::memcpy(record->certData, cert.bytes.get(), cert.size);
    std::memset(record->certData + cert.size, 0, sizeof record->certData - cert.size);
    record->certDataLen = cert.size;

    Selection selection;
    selection.record = record;
    selection.folderName = folderName;
    selection.folderPath = folderPath;
    selection.mode = mode;
    runtime.Select(selection);
    return Code::kNone;
}

}  // namespace skc
