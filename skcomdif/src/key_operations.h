/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * key_operations.h - the three operations on a selected certificate:
 * verifying its password, changing it, and renewing the pair through CMP.
 * Each reads the folder the selection found; each leaves the files as they
 * were on every failure it reports (renewal: see SKC_E_RENEW_RESTORE_FAILED).
 */
#ifndef SKCOMDIF_KEY_OPERATIONS_H
#define SKCOMDIF_KEY_OPERATIONS_H

#include <string>

#include "errors.h"
#include "key_file.h"
#include "ossl_ptr.h"
#include "runtime.h"
#include "sk_toolkit.h"

namespace skc {

// The selected pair, opened with the record's password.
struct OpenedPair {
    std::string certPath;
    std::string keyPath;
    std::vector<unsigned char> certDer;
    std::vector<unsigned char> keyDer;
    X509Ptr certificate;
    PkeyPtr key;
    Protection protection;
    SecretBytes privateKeyInfo;
};

// Reads both files of the selection and opens the key with the password;
// kKeyMismatch when the key is not the certificate's.
Code OpenSelectedPair(OSSL_LIB_CTX *libctx, const Selection &selection, const std::string &password,
                      OpenedPair *pair);

Code VerifyPassword(Runtime &runtime, CertSelect *record);
Code ChangePassword(Runtime &runtime, CertSelect *record);
Code RenewCertificate(Runtime &runtime, CertSelect *record);

}  // namespace skc

#endif  // SKCOMDIF_KEY_OPERATIONS_H
