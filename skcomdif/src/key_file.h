/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * key_file.h - signPri.key: a DER EncryptedPrivateKeyInfo (PKCS#8) under
 * one of the two protections found in NPKI key files, PBES2 (PBKDF2 with
 * HMAC-SHA1 or HMAC-SHA256, SEED-CBC or AES-CBC) and the older
 * seedCBCWithSHA1.  Opening yields the PrivateKeyInfo bytes as they were
 * encrypted, attributes included; sealing encrypts such bytes again under
 * a given protection with a fresh salt and IV.
 */
#ifndef SKCOMDIF_KEY_FILE_H
#define SKCOMDIF_KEY_FILE_H

#include <openssl/types.h>

#include <string>
#include <vector>

#include "errors.h"
#include "secret_bytes.h"

namespace skc {

enum class Scheme { kPbes2, kSeedCbcWithSha1 };

// Everything of a key file's protection except salt and IV.
struct Protection {
    Scheme scheme = Scheme::kPbes2;
    long iterations = 0;
    std::size_t saltLength = 0;
    int prfNid = 0;     // PBES2: NID_hmacWithSHA1 or NID_hmacWithSHA256
    int cipherNid = 0;  // PBES2: NID_seed_cbc or NID_aes_{128,192,256}_cbc
};

// Decrypts the key file.  kKeyInvalid when the bytes are not an
// EncryptedPrivateKeyInfo, kUnsupportedScheme for any other protection,
// kWrongPassword when the password does not open it.
Code OpenKeyFile(OSSL_LIB_CTX *libctx, const unsigned char *der, std::size_t size,
                 const std::string &password, Protection *protection, SecretBytes *privateKeyInfo);

// Encrypts PrivateKeyInfo bytes under the protection, with a fresh salt of
// the protection's salt length and a fresh IV.
Code SealKeyFile(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo,
                 const Protection &protection, const std::string &password,
                 std::vector<unsigned char> *der);

// The private key that PrivateKeyInfo bytes hold; null when they hold none.
EVP_PKEY *LoadPrivateKey(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo);

// The DER certificate, bound to the library context; null when invalid.
X509 *ParseCertificate(OSSL_LIB_CTX *libctx, const unsigned char *der, std::size_t size);

// True when the private key is the one whose public half the certificate
// carries.
bool KeyBelongsToCertificate(EVP_PKEY *key, X509 *certificate);

// PrivateKeyInfo bytes for a new key, carrying over every attribute of the
// old PrivateKeyInfo (the NPKI random number among them).
Code WrapNewKey(EVP_PKEY *newKey, const SecretBytes &oldPrivateKeyInfo,
                SecretBytes *privateKeyInfo);

}  // namespace skc

#endif  // SKCOMDIF_KEY_FILE_H
