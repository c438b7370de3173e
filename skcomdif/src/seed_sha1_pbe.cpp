// SPDX-License-Identifier: Apache-2.0
// seed_sha1_pbe.cpp - PBKDF1-SHA1 derivation and SEED-CBC for the older
// NPKI key protection, on the toolkit's library context.
#include "seed_sha1_pbe.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "ossl_ptr.h"

namespace skc {

const char kSeedCbcWithSha1Oid[] = "1.2.410.200004.1.15";

namespace {

using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Wipes the bytes when it goes out of scope, whatever the exit.
struct Scrub {
    void *bytes;
    std::size_t size;
    ~Scrub() { OPENSSL_cleanse(bytes, size); }
};

}  // namespace

bool DeriveSeedKeyIv(OSSL_LIB_CTX *libctx, const std::string &password, const unsigned char *salt,
                     std::size_t saltLen, long iterations, SeedKeyIv *out) {
    // Checked before anything is fetched, since a count of 0 would otherwise still run the first
    // hash and give the same key as a count of 1.
    if (iterations < 1) return false;
    MdPtr sha1(EVP_MD_fetch(libctx, "SHA1", nullptr));
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!sha1 || !md) return false;

    unsigned char t[EVP_MAX_MD_SIZE];
    unsigned int tLen = 0;
    // Declared right after the buffer it guards, so each return below wipes the intermediate hash,
    // which holds the key in its first 16 bytes.
    Scrub scrubT{t, sizeof t};
    // T_1 = SHA-1(P || S), T_i = SHA-1(T_(i-1)), DK = T_c.
    if (!EVP_DigestInit_ex(md.get(), sha1.get(), nullptr) ||
        !EVP_DigestUpdate(md.get(), password.data(), password.size()) ||
        !EVP_DigestUpdate(md.get(), salt, saltLen) || !EVP_DigestFinal_ex(md.get(), t, &tLen) ||
        tLen != 20) {
        return false;
    }
    // Starts at 1 because the hash over password and salt was the first round: a count of 2048
    // makes 2047 passes here, a count of 1 makes none.
    for (long i = 1; i < iterations; ++i) {
        if (!EVP_DigestInit_ex(md.get(), sha1.get(), nullptr) ||
            !EVP_DigestUpdate(md.get(), t, tLen) || !EVP_DigestFinal_ex(md.get(), t, &tLen)) {
            return false;
        }
    }
    unsigned char ivHash[EVP_MAX_MD_SIZE];
    unsigned int ivLen = 0;
    Scrub scrubIv{ivHash, sizeof ivHash};
    // Bytes 16 to 19 of the final hash are the ones the key leaves unused.
    if (!EVP_DigestInit_ex(md.get(), sha1.get(), nullptr) ||
        !EVP_DigestUpdate(md.get(), t + 16, 4) || !EVP_DigestFinal_ex(md.get(), ivHash, &ivLen)) {
        return false;
    }
    std::memcpy(out->key, t, 16);
    std::memcpy(out->iv, ivHash, 16);
    return true;
}

bool SeedCbcCrypt(OSSL_LIB_CTX *libctx, const SeedKeyIv &keyIv, bool encrypt,
                  const unsigned char *in, std::size_t inLen, SecretBytes *out) {
    // Keeps both the cast to int and the sum n + tail within range.
    if (inLen > static_cast<std::size_t>(INT_MAX) - 32) return false;
    CipherPtr seed(EVP_CIPHER_fetch(libctx, "SEED-CBC", nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!seed || !ctx) return false;
    if (!EVP_CipherInit_ex2(ctx.get(), seed.get(), keyIv.key, keyIv.iv, encrypt ? 1 : 0, nullptr)) {
        return false;
    }
    // Padding adds 1 to 16 bytes when encrypting: 16 bytes in give 32 out, in a buffer of 48.
    SecretBytes result(inLen + 32);
    int n = 0;
    int tail = 0;
    if (!EVP_CipherUpdate(ctx.get(), result.data(), &n, in, static_cast<int>(inLen)) ||
        !EVP_CipherFinal_ex(ctx.get(), result.data() + n, &tail)) {
        return false;
    }
    result.resize(static_cast<std::size_t>(n + tail));
    // Only success reaches the caller's vector; its former contents move into result and are wiped
    // with it.
    out->swap(result);
    return true;
}

}  // namespace skc
