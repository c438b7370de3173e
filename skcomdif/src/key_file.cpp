// SPDX-License-Identifier: Apache-2.0
// key_file.cpp - opening and sealing NPKI key files.  PBES2 goes through
// OpenSSL's PKCS#8 code on the toolkit's library context (SEED needs the
// legacy provider there); seedCBCWithSHA1 goes through seed_sha1_pbe.
#include "key_file.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "ossl_ptr.h"
#include "seed_sha1_pbe.h"

namespace skc {

namespace {

// Turns an encrypted private key file into plain PrivateKeyInfo bytes and back, with the key and
// certificate parsing and matching that goes around it. Opening parses the outer X509_SIG, reads
// its algorithm into a Protection record and takes the PBES2 or the SEED/SHA-1 path by its scheme.
// Sealing takes such a record, so a key can be written back under the same scheme and iteration
// count, but with a fresh salt. Outputs are filled only once the work has succeeded, and plain key
// buffers allocated by OpenSSL are wiped before they are freed.
bool IsSeedCbcWithSha1(const ASN1_OBJECT *oid) {
    char text[64];
    int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    // OBJ_obj2txt returns the full length even when it had to cut the text, so 64 or more means a
    // truncated copy that must not be compared.
    return n > 0 && n < static_cast<int>(sizeof text) &&
           std::strcmp(text, kSeedCbcWithSha1Oid) == 0;
}

// Limits what ReadPbes2 accepts: any other cipher ends as kUnsupportedScheme before the password
// is used.
bool SupportedPbes2Cipher(int nid) {
    return nid == NID_seed_cbc || nid == NID_aes_128_cbc || nid == NID_aes_192_cbc ||
           nid == NID_aes_256_cbc;
}

X509_SIG *ParseEncryptedKey(const unsigned char *der, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char *p = der;
    X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(size));
    // d2i moves p past what it parsed, so the whole input must be used up. A 298-byte structure in
    // a 300-byte buffer leaves p two bytes short and is rejected.
    if (sig && p != der + size) {
        X509_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

// PrivateKeyInfo DER that parses whole; what a right password yields.
bool IsPrivateKeyInfo(const unsigned char *der, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return false;
    const unsigned char *p = der;
    P8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size)));
    return info && p == der + size;
}

// Unpacks the two nested parameter blocks, PBES2 and then PBKDF2. Broken structure gives
// kKeyInvalid, while a well-formed but unlisted choice gives kUnsupportedScheme. The record is not
// touched until every check has passed.
Code ReadPbes2(const X509_ALGOR *alg, Protection *protection) {
    Pbe2ParamPtr pbe2(static_cast<PBE2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    if (!pbe2) return Code::kKeyInvalid;
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return Code::kUnsupportedScheme;
    Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf) return Code::kKeyInvalid;
    if (kdf->salt->type != V_ASN1_OCTET_STRING) return Code::kUnsupportedScheme;
    // The PRF is optional in PBKDF2 parameters, and the standard makes HMAC-SHA1 the default when
    // it is absent.
    int prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    if (prf != NID_hmacWithSHA1 && prf != NID_hmacWithSHA256) return Code::kUnsupportedScheme;
    int cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
    if (!SupportedPbes2Cipher(cipher)) return Code::kUnsupportedScheme;
    long iterations = ASN1_INTEGER_get(kdf->iter);
    // ASN1_INTEGER_get gives -1 for a value it cannot represent, which the lower bound catches.
    // The upper bound keeps the cast to int in SealPbes2 exact.
    if (iterations < 1 || iterations > INT_MAX) return Code::kKeyInvalid;
    protection->scheme = Scheme::kPbes2;
    protection->iterations = iterations;
    // Only the length is kept, since sealing draws a new salt.
    protection->saltLength = static_cast<std::size_t>(
        ASN1_STRING_length(kdf->salt->value.octet_string));
    protection->prfNid = prf;
    protection->cipherNid = cipher;
    return Code::kNone;
}

PBEPARAM *UnpackPbeParam(const X509_ALGOR *alg) {
    return static_cast<PBEPARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
}

Code ReadSeedSha1(const X509_ALGOR *alg, Protection *protection) {
    PbeParamPtr pbe(UnpackPbeParam(alg));
    if (!pbe) return Code::kKeyInvalid;
    long iterations = ASN1_INTEGER_get(pbe->iter);
    if (iterations < 1 || iterations > INT_MAX) return Code::kKeyInvalid;
    protection->scheme = Scheme::kSeedCbcWithSha1;
    protection->iterations = iterations;
    protection->saltLength = static_cast<std::size_t>(ASN1_STRING_length(pbe->salt));
    // Zero marks fields that this scheme does not use; its sealing path reads neither.
    protection->prfNid = 0;
    protection->cipherNid = 0;
    return Code::kNone;
}

// Sorts by the outer algorithm identifier. PBES2 is known to OpenSSL by NID, while the SEED/SHA-1
// scheme is recognised by its dotted OID text.
Code ReadAlgorithm(const X509_SIG *sig, Protection *protection) {
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(sig, &alg, &data);
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) return ReadPbes2(alg, protection);
    if (IsSeedCbcWithSha1(alg->algorithm)) return ReadSeedSha1(alg, protection);
    return Code::kUnsupportedScheme;
}

Code OpenSeedSha1(OSSL_LIB_CTX *libctx, const X509_SIG *sig, const std::string &password,
                  SecretBytes *privateKeyInfo) {
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(sig, &alg, &data);
    PbeParamPtr pbe(UnpackPbeParam(alg));
    if (!pbe) return Code::kKeyInvalid;
    // Holds the derived key and IV, so each path below wipes it before returning.
    SeedKeyIv keyIv;
    bool derived = DeriveSeedKeyIv(libctx, password, ASN1_STRING_get0_data(pbe->salt),
                                   static_cast<std::size_t>(ASN1_STRING_length(pbe->salt)),
                                   ASN1_INTEGER_get(pbe->iter), &keyIv);
    if (!derived) {
        OPENSSL_cleanse(&keyIv, sizeof keyIv);
        return Code::kInternal;
    }
    SecretBytes plain;
    bool decrypted = SeedCbcCrypt(libctx, keyIv, false, ASN1_STRING_get0_data(data),
                                  static_cast<std::size_t>(ASN1_STRING_length(data)), &plain);
    OPENSSL_cleanse(&keyIv, sizeof keyIv);
    // A wrong password can still produce valid padding by chance, so the plain text must also
    // parse as a complete PrivateKeyInfo before it is accepted.
    if (!decrypted || !IsPrivateKeyInfo(plain.data(), plain.size())) return Code::kWrongPassword;
    // Swapped in only now, so a failed attempt leaves the caller's buffer as it was.
    privateKeyInfo->swap(plain);
    return Code::kNone;
}

Code OpenPbes2(OSSL_LIB_CTX *libctx, const X509_SIG *sig, const std::string &password,
               SecretBytes *privateKeyInfo) {
    // PKCS8_decrypt_ex takes the length as an int.
    if (password.size() > static_cast<std::size_t>(INT_MAX)) return Code::kPasswordTooLong;
    P8InfoPtr info(PKCS8_decrypt_ex(sig, password.c_str(), static_cast<int>(password.size()),
                                    libctx, nullptr));
    if (!info) return Code::kWrongPassword;
    unsigned char *der = nullptr;
    // The decrypted key comes back as a parsed object, so it is encoded again to give callers the
    // same DER form as the SEED/SHA-1 path.
    int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (size <= 0) return Code::kInternal;
    privateKeyInfo->assign(der, der + size);
    // This buffer holds the unprotected key, so it is wiped as it is freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
    return Code::kNone;
}

Code SealPbes2(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo,
               const Protection &protection, const std::string &password, X509_SIG **out) {
    // Fetched from the toolkit's own library context, so a cipher such as SEED is found only if a
    // provider loaded there offers it.
    CipherPtr cipher(EVP_CIPHER_fetch(libctx, OBJ_nid2sn(protection.cipherNid), nullptr));
    if (!cipher) return Code::kUnsupportedScheme;
    // A null salt and IV make OpenSSL draw fresh ones from the context's
    // random generator.
    X509AlgorPtr pbe(PKCS5_pbe2_set_iv_ex(cipher.get(), static_cast<int>(protection.iterations),
                                          nullptr, static_cast<int>(protection.saltLength), nullptr,
                                          protection.prfNid, libctx));
    if (!pbe) return Code::kEncryptFailed;
    const unsigned char *p = privateKeyInfo.data();
    // Parsed back into an object because PKCS8_set0_pbe_ex encodes and encrypts the structure
    // itself.
    P8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateKeyInfo.size())));
    if (!info) return Code::kInternal;
    // On success the result takes over pbe; on failure pbe still belongs to its holder, which
    // frees it. That is why the release comes after the null check.
    X509_SIG *sig = PKCS8_set0_pbe_ex(password.c_str(), static_cast<int>(password.size()),
                                      info.get(), pbe.get(), libctx, nullptr);
    if (!sig) return Code::kEncryptFailed;
    pbe.release();  // now the signature's
    *out = sig;
    return Code::kNone;
}

Code SealSeedSha1(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo,
                  const Protection &protection, const std::string &password, X509_SIG **out) {
    // Keeps the old salt length, with 8 bytes as the fallback for zero: a recorded 16 gives 16, a
    // recorded 0 gives 8.
    std::vector<unsigned char> salt(protection.saltLength ? protection.saltLength : 8);
    if (RAND_bytes_ex(libctx, salt.data(), salt.size(), 0) != 1) return Code::kEncryptFailed;
    SeedKeyIv keyIv;
    bool derived = DeriveSeedKeyIv(libctx, password, salt.data(), salt.size(),
                                   protection.iterations, &keyIv);
    SecretBytes cipherText;
    // Short-circuits, so a failed derivation never encrypts under an unset key. Both outcomes then
    // reach the wipe below.
    bool encrypted = derived && SeedCbcCrypt(libctx, keyIv, true, privateKeyInfo.data(),
                                             privateKeyInfo.size(), &cipherText);
    OPENSSL_cleanse(&keyIv, sizeof keyIv);
    if (!encrypted) return Code::kEncryptFailed;

    PbeParamPtr param(PBEPARAM_new());
    // The new salt and the count are stored in the file, because opening it must derive the same
    // key and IV from them.
    if (!param || !ASN1_OCTET_STRING_set(param->salt, salt.data(), static_cast<int>(salt.size())) ||
        !ASN1_INTEGER_set(param->iter, protection.iterations)) {
        return Code::kOutOfMemory;
    }
    Asn1StringPtr packed(ASN1_item_pack(param.get(), ASN1_ITEM_rptr(PBEPARAM), nullptr));
    // Created, not looked up: the scheme stays unknown to OpenSSL's tables.
    Asn1ObjectPtr oid(OBJ_txt2obj(kSeedCbcWithSha1Oid, 1));
    OsslPtr<X509_SIG, X509_SIG_free> sig(X509_SIG_new());
    if (!packed || !oid || !sig) return Code::kOutOfMemory;
    X509_ALGOR *alg = nullptr;
    ASN1_OCTET_STRING *data = nullptr;
    // Both pointers lead into sig, which keeps ownership, so filling them fills the result in
    // place.
    X509_SIG_getm(sig.get(), &alg, &data);
    // On success alg takes over oid and packed, so their holders must let go afterwards or both
    // would be freed twice. On failure nothing has moved and the holders free them.
    if (!X509_ALGOR_set0(alg, oid.get(), V_ASN1_SEQUENCE, packed.get())) return Code::kOutOfMemory;
    oid.release();
    packed.release();
    if (!ASN1_OCTET_STRING_set(data, cipherText.data(), static_cast<int>(cipherText.size()))) {
        return Code::kOutOfMemory;
    }
    *out = sig.release();
    return Code::kNone;
}

}  // namespace

// Decrypts a key file and reports how it was protected. The returned record can be passed to
// SealKeyFile to write the key back in the same form.
Code OpenKeyFile(OSSL_LIB_CTX *libctx, const unsigned char *der, std::size_t size,
                 const std::string &password, Protection *protection, SecretBytes *privateKeyInfo) {
    X509SigPtr sig(ParseEncryptedKey(der, size));
    if (!sig) return Code::kKeyInvalid;
    Protection found;
    Code code = ReadAlgorithm(sig.get(), &found);
    if (code != Code::kNone) return code;
    code = found.scheme == Scheme::kPbes2
               ? OpenPbes2(libctx, sig.get(), password, privateKeyInfo)
               : OpenSeedSha1(libctx, sig.get(), password, privateKeyInfo);
    // Written only after the password has worked, so a failure leaves the caller's record
    // unchanged.
    if (code == Code::kNone) *protection = found;
    return code;
}

Code SealKeyFile(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo,
                 const Protection &protection, const std::string &password,
                 std::vector<unsigned char> *der) {
    // These limits keep the later casts to int in range, and halving INT_MAX leaves room for the
    // padding and the structure around the encrypted key. An iteration count of zero is refused
    // here too.
    if (privateKeyInfo.empty() || privateKeyInfo.size() > INT_MAX / 2 ||
        password.size() > static_cast<std::size_t>(INT_MAX) || protection.iterations < 1 ||
        protection.iterations > INT_MAX || protection.saltLength > 1024) {
        return Code::kBadArgument;
    }
    // The sealing functions set this only on success, so the early return below has nothing to
    // free.
    X509_SIG *raw = nullptr;
    Code code = protection.scheme == Scheme::kPbes2
                    ? SealPbes2(libctx, privateKeyInfo, protection, password, &raw)
                    : SealSeedSha1(libctx, privateKeyInfo, protection, password, &raw);
    if (code != Code::kNone) return code;
    X509SigPtr sig(raw);
    unsigned char *bytes = nullptr;
    int size = i2d_X509_SIG(sig.get(), &bytes);
    if (size <= 0) return Code::kInternal;
    // Copied into the caller's vector so that OpenSSL's buffer can be freed here. It holds only
    // the encrypted form, so a plain free is enough.
    der->assign(bytes, bytes + size);
    OPENSSL_free(bytes);
    return Code::kNone;
}

// The caller owns the returned key. Null stands for empty input, for DER that does not parse and
// for a key type that cannot be loaded from the library context.
EVP_PKEY *LoadPrivateKey(OSSL_LIB_CTX *libctx, const SecretBytes &privateKeyInfo) {
    if (privateKeyInfo.empty() || privateKeyInfo.size() > static_cast<std::size_t>(LONG_MAX)) {
        return nullptr;
    }
    const unsigned char *p = privateKeyInfo.data();
    P8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateKeyInfo.size())));
    if (!info) return nullptr;
    return EVP_PKCS82PKEY_ex(info.get(), libctx, nullptr);
}

X509 *ParseCertificate(OSSL_LIB_CTX *libctx, const unsigned char *der, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    // Created on the library context first and then filled by d2i_X509, so that later work on the
    // certificate uses that context and not the default one.
    X509Ptr cert(X509_new_ex(libctx, nullptr));
    if (!cert) return nullptr;
    // A separate pointer, because d2i_X509 may clear it; comparing it afterwards tells whether
    // cert still owns a live object.
    X509 *target = cert.get();
    const unsigned char *p = der;
    X509 *parsed = d2i_X509(&target, &p, static_cast<long>(size));
    // A failed d2i frees the object it was given and clears the pointer.
    if (!target) cert.release();
    // Trailing bytes count as a failure too; in that case cert still owns the parsed object and
    // frees it on return.
    if (!parsed || p != der + size) return nullptr;
    return cert.release();
}

bool KeyBelongsToCertificate(EVP_PKEY *key, X509 *certificate) {
    // Borrowed from the certificate, so it must not be freed here.
    EVP_PKEY *pub = X509_get0_pubkey(certificate);
    // EVP_PKEY_eq can also return negative values, for instance for differing key types, so only
    // an exact 1 counts as a match.
    return pub && key && EVP_PKEY_eq(pub, key) == 1;
}

// Encodes the new key as PrivateKeyInfo and carries over the attributes of the old one, which a
// plain conversion of the key would lose.
Code WrapNewKey(EVP_PKEY *newKey, const SecretBytes &oldPrivateKeyInfo,
                SecretBytes *privateKeyInfo) {
    const unsigned char *p = oldPrivateKeyInfo.data();
    P8InfoPtr oldInfo(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(oldPrivateKeyInfo.size())));
    P8InfoPtr info(EVP_PKEY2PKCS8(newKey));
    if (!oldInfo || !info) return Code::kInternal;
    const STACK_OF(X509_ATTRIBUTE) *attributes = PKCS8_pkey_get0_attrs(oldInfo.get());
    // With no attributes the stack is null and its count is -1, so the loop does not run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        // The add1 call stores a copy, so oldInfo keeps its own attributes and both objects can be
        // freed independently.
        if (!PKCS8_pkey_add1_attr(info.get(), sk_X509_ATTRIBUTE_value(attributes, i))) {
            return Code::kOutOfMemory;
        }
    }
    unsigned char *der = nullptr;
    int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (size <= 0) return Code::kInternal;
    privateKeyInfo->assign(der, der + size);
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
    return Code::kNone;
}

}  // namespace skc
