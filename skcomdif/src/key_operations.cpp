// SPDX-License-Identifier: Apache-2.0
// key_operations.cpp - password verification and change on the selected
// folder's signPri.key.
#include "key_operations.h"

#include "cert_fields.h"
#include "cp949.h"
#include "local_files.h"
#include "local_store.h"
#include "store_layout.h"

namespace skc {

// Opens the certificate and key file of a selection, and builds the password check and the
// password change on that. VerifyPassword and ChangePassword both need a selection held by the
// runtime for the record, and both go through OpenSelectedPair, which stops at the first failure
// in the order certificate, key file, password, match. Verifying then puts the subject name into
// the record, while changing seals the same decrypted bytes under the new password and replaces
// the key file as its last step.
Code OpenSelectedPair(OSSL_LIB_CTX *libctx, const Selection &selection, const std::string &password,
                      OpenedPair *pair) {
    pair->certPath = SignCertPath(selection.folderPath);
    pair->keyPath = SignKeyPath(selection.folderPath);
    if (!ReadLocalFile(pair->certPath, &pair->certDer)) return Code::kCertUnreadable;
    pair->certificate.reset(ParseCertificate(libctx, pair->certDer.data(), pair->certDer.size()));
    if (!pair->certificate) return Code::kCertInvalid;
    if (!PathExists(pair->keyPath)) return Code::kKeyMissing;
    if (!ReadLocalFile(pair->keyPath, &pair->keyDer)) return Code::kKeyUnreadable;
    Code code = OpenKeyFile(libctx, pair->keyDer.data(), pair->keyDer.size(), password,
                            &pair->protection, &pair->privateKeyInfo);
    if (code != Code::kNone) return code;
    pair->key.reset(LoadPrivateKey(libctx, pair->privateKeyInfo));
    if (!pair->key) return Code::kKeyInvalid;
    if (!KeyBelongsToCertificate(pair->key.get(), pair->certificate.get())) {
        return Code::kKeyMismatch;
    }
    return Code::kNone;
}

Code VerifyPassword(Runtime &runtime, CertSelect *record) {
    const Selection *selection = runtime.SelectionFor(record);
    if (!selection) return Code::kNotSelected;
    std::string password;
    // Fails when the field has no zero byte, so the longest accepted password is one byte shorter
    // than the field.
    if (!FieldText(record->password, sizeof record->password, &password)) {
        return Code::kPasswordTooLong;
    }
    OpenedPair pair;
    Code code = OpenSelectedPair(runtime.LibCtx(), *selection, password, &pair);
    // Wiped before the code is looked at, so the copy is cleared on failure as well as on success.
    OPENSSL_cleanse(&password[0], password.size());
    if (code != Code::kNone) return code;
    CopyCp949Field(NameText(X509_get_subject_name(pair.certificate.get())), record->resultArea,
                   sizeof record->resultArea);
    return Code::kNone;
}

Code ChangePassword(Runtime &runtime, CertSelect *record) {
    const Selection *selection = runtime.SelectionFor(record);
    if (!selection) return Code::kNotSelected;
    std::string password;
    std::string newPassword;
    if (!FieldText(record->password, sizeof record->password, &password) ||
        !FieldText(record->newPassword, sizeof record->newPassword, &newPassword)) {
        return Code::kPasswordTooLong;
    }
    // The members are references, so the destructor clears the two strings themselves and not
    // copies. Declared ahead of the returns below, it covers each of them.
    struct Wipe {
        std::string &a, &b;
        ~Wipe() {
            OPENSSL_cleanse(&a[0], a.size());
            OPENSSL_cleanse(&b[0], b.size());
        }
    } wipe{password, newPassword};
    if (newPassword.empty()) return Code::kEmptyNewPassword;

    OpenedPair pair;
    Code code = OpenSelectedPair(runtime.LibCtx(), *selection, password, &pair);
    if (code != Code::kNone) return code;
    // The decrypted bytes are sealed again as they are, so every attribute
    // of the private key stays.
    std::vector<unsigned char> sealed;
    // Passing on the protection read from the old file keeps its scheme, iteration count, salt
    // length and cipher. Sealing works in memory, so a failure here leaves the key file untouched.
    code = SealKeyFile(runtime.LibCtx(), pair.privateKeyInfo, pair.protection, newPassword,
                       &sealed);
    if (code != Code::kNone) return code;
    if (!ReplaceLocalFile(pair.keyPath, sealed)) return Code::kKeyWriteFailed;
    return Code::kNone;
}

}  // namespace skc
