/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * seed_sha1_pbe.h - the older NPKI key protection seedCBCWithSHA1
 * (1.2.410.200004.1.15), which OpenSSL does not know.
 *
 * Its parameters are PKCS#5's PBEParameter (salt, iteration count).  The
 * key derivation is PBKDF1 with SHA-1 over password and salt (RFC 8018
 * 5.1); the SEED key is the first 16 bytes of the 20-byte result and the
 * IV the first 16 bytes of SHA-1 over its last 4 bytes.  The cipher is
 * SEED-CBC (RFC 4269) with PKCS#5 padding, fetched from the toolkit's own
 * library context; nothing is registered with OpenSSL.
 */
#ifndef SKCOMDIF_SEED_SHA1_PBE_H
#define SKCOMDIF_SEED_SHA1_PBE_H

#include <openssl/types.h>

#include <string>
#include <vector>

#include "secret_bytes.h"

namespace skc {

extern const char kSeedCbcWithSha1Oid[];  // "1.2.410.200004.1.15"

struct SeedKeyIv {
    unsigned char key[16];
    unsigned char iv[16];
};

// The derivation above; false when SHA-1 cannot be fetched or the
// iteration count is below one.
bool DeriveSeedKeyIv(OSSL_LIB_CTX *libctx, const std::string &password, const unsigned char *salt,
                     std::size_t saltLen, long iterations, SeedKeyIv *out);

// SEED-CBC with PKCS#5 padding under a derived key.  Decryption fails on bad
// padding, which is what a wrong password nearly always produces.
bool SeedCbcCrypt(OSSL_LIB_CTX *libctx, const SeedKeyIv &keyIv, bool encrypt,
                  const unsigned char *in, std::size_t inLen, SecretBytes *out);

}  // namespace skc

#endif  // SKCOMDIF_SEED_SHA1_PBE_H
