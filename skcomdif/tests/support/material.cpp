// SPDX-License-Identifier: Apache-2.0
// material.cpp - keys, certificates and key files for the stand-in's tests.
#include "material.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "codepage/converter.h"

namespace skctest {

// PrivateKeyInfo writes the attribute under this identifier and RandomNumOf looks for it again.
// Both constants are in dotted form because OidText gives that form for comparison.
const char kRandomNumOid[] = "1.2.410.200004.10.1.1.3";
const char kSeedSha1Oid[] = "1.2.410.200004.1.15";

namespace {

// Stops a test whose material cannot be made: the OpenSSL errors go to stderr and the exception
// ends the test, so callers need no checks of their own.
void Require(bool ok, const char *what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(what);
    }
}

std::string OidText(const ASN1_OBJECT *oid) {
    char text[128];
    // The last argument asks for numbers even where OpenSSL knows a name, so the result can be
    // compared with the dotted constants above.
    int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// DER by hand, for the reference encoding of the older scheme.
Bytes Tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    size_t n = content.size();
    // Up to 127 bytes the length is one byte. Above that comes 0x80 plus the number of length
    // bytes, then the length, high byte first: 200 becomes 81 C8 and 300 becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        for (size_t v = n; v; v >>= 8)
            length.insert(length.begin(), static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// value must not be negative, as shifting a negative number right never reaches the zero that ends
// the loop. 2048 is 0x800 and gives 02 02 08 00.
Bytes DerInteger(long value) {
    Bytes content;
    for (long v = value; v; v >>= 8)
        content.insert(content.begin(), static_cast<unsigned char>(v & 0xFF));
    // DER integers are signed, so a leading zero byte keeps a set top bit from reading as a minus
    // sign: 200 becomes 00 C8. Zero itself needs one content byte.
    if (content.empty() || (content[0] & 0x80)) content.insert(content.begin(), 0);
    return Tlv(0x02, content);
}

Bytes Sha1(const Bytes &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    Require(
        EVP_Q_digest(TestLibCtx(), "SHA1", nullptr, data.data(), data.size(), md, &n) && n == 20,
        "SHA-1");
    return Bytes(md, md + n);
}

}  // namespace

void ReferenceSeedKeyIv(const std::string &password, const Bytes &salt, long iterations, Bytes *key,
                        Bytes *iv) {
    Bytes t = Sha1(Concat({ToBytes(password), salt}));
    // The hash of password and salt counts as the first round, so 2048 iterations mean 2047 more
    // here.
    for (long i = 1; i < iterations; ++i) t = Sha1(t);
    // The 20 bytes of the last hash are split: the first 16 are the key, and the remaining 4 are
    // hashed once more, which gives the IV from the first 16 bytes of that hash.
    key->assign(t.begin(), t.begin() + 16);
    Bytes h = Sha1(Bytes(t.begin() + 16, t.begin() + 20));
    iv->assign(h.begin(), h.begin() + 16);
}

namespace {

// Runs both directions with the cipher's default block padding. out is written only on success;
// when decrypting, false usually means that the padding was wrong, as it is after a wrong
// password.
bool SeedCbc(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes *out) {
    EVP_CIPHER *seed = EVP_CIPHER_fetch(TestLibCtx(), "SEED-CBC", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = seed && ctx && EVP_CipherInit_ex2(ctx, seed, key.data(), iv.data(), encrypt, nullptr);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough for either
    // direction.
    Bytes buffer(in.size() + 32);
    int n = 0, tail = 0;
    ok = ok && EVP_CipherUpdate(ctx, buffer.data(), &n, in.data(), static_cast<int>(in.size())) &&
         EVP_CipherFinal_ex(ctx, buffer.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(seed);
    // A failed decryption is an ordinary result here, so its errors are not left for a later
    // Require to print.
    ERR_clear_error();
    if (!ok) return false;
    buffer.resize(static_cast<size_t>(n + tail));
    *out = buffer;
    return true;
}

// Gives null when the bytes do not parse; otherwise the caller frees the result with
// X509_SIG_free.
X509_SIG *ParseKeyFile(const Bytes &keyFile) {
    const unsigned char *p = keyFile.data();
    return d2i_X509_SIG(nullptr, &p, static_cast<long>(keyFile.size()));
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifiers are worked out from these two certificates: "hash" needs the subject's
    // public key to be set already, and "keyid" copies the identifier found in the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is freed afterwards; -1 appends it at
    // the end.
    Require(ext && X509_add_ext(cert, ext, -1), "extension");
    X509_EXTENSION_free(ext);
}

}  // namespace

// A library context of the tests' own, built on first use and kept for the whole run, so the
// providers loaded here do not change the default context that other code may use.
OSSL_LIB_CTX *TestLibCtx() {
    static OSSL_LIB_CTX *libctx = [] {
        OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
        // SEED is in the legacy provider. Once a provider is loaded by name the default one no
        // longer comes by itself, so both are named.
        Require(ctx && OSSL_PROVIDER_load(ctx, "legacy") && OSSL_PROVIDER_load(ctx, "default"),
                "test library context");
        return ctx;
    }();
    return libctx;
}

Key NewRsaKey(int bits) {
    Key key(EVP_PKEY_Q_keygen(TestLibCtx(), nullptr, "RSA", static_cast<size_t>(bits)));
    Require(key != nullptr, "RSA key generation");
    return key;
}

// The cache owns the key, so callers must not free it. The same size and index give the same key
// throughout the run, and a different index gives a different key; this saves repeating slow RSA
// generation.
EVP_PKEY *CachedRsaKey(int bits, int index) {
    static std::map<std::pair<int, int>, Key> cache;
    Key &slot = cache[{bits, index}];
    if (!slot) slot = NewRsaKey(bits);
    return slot.get();
}

// Works like the RSA cache, with the curve name in place of the size.
EVP_PKEY *CachedEcKey(const std::string &curve, int index) {
    static std::map<std::pair<std::string, int>, Key> cache;
    Key &slot = cache[{curve, index}];
    if (!slot) {
        slot.reset(EVP_PKEY_Q_keygen(TestLibCtx(), nullptr, "EC", curve.c_str()));
        Require(slot != nullptr, "EC key generation");
    }
    return slot.get();
}

// Counts days of 86400 seconds from the current time; negative values lie in the past, so -1 gives
// a certificate that has been valid since yesterday.
std::time_t DaysFromNow(long days) { return std::time(nullptr) + days * 86400L; }

// The key index is moved up by 100, so CA 0 uses cached key 100 and stays clear of the low indexes
// used for subjects; index 100 would land on 200, the CMP responder's key.
TestCa::TestCa(const std::string &commonName, int index) : key_(CachedRsaKey(2048, 100 + index)) {
    cert_.reset(X509_new_ex(TestLibCtx(), nullptr));
    X509 *c = cert_.get();
    // This is the name inside the certificate, not a copy, so the entries added below change the
    // certificate directly.
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("KR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("SignKorea"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a self-signed root.
    X509_set_issuer_name(c, name);
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    ASN1_TIME_set(X509_getm_notBefore(c), DaysFromNow(-3650));
    ASN1_TIME_set(X509_getm_notAfter(c), DaysFromNow(3650));
    X509_set_pubkey(c, key_);
    AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    // Must come after the public key is set, since the identifier is a hash of it; the
    // certificates issued later copy it as their authority key identifier.
    AddExtension(c, c, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field above; a later change would make
    // it invalid.
    Require(X509_sign(c, key_, EVP_sha256()) > 0, "CA signature");
}

// Builds a signing certificate issued by this CA: validity is given as absolute times, ou may hold
// several units separated by bars, and serial 0 asks for a random number.
Cert TestCa::Certify(const std::string &cnUtf8, EVP_PKEY *subjectKey, std::time_t notBefore,
                     std::time_t notAfter, long serial, const std::string &ou) const {
    Cert cert(X509_new_ex(TestLibCtx(), nullptr));
    X509 *c = cert.get();
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("KR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("SignKorea"), -1, -1, 0);
    // Each part between bars becomes an OU entry of its own, in order: "A|B" gives OU=A, then
    // OU=B. The body runs at least once, so text without a bar gives a single entry.
    for (size_t start = 0;;) {
        size_t bar = ou.find('|', start);
        std::string part = ou.substr(start,
                                     bar == std::string::npos ? std::string::npos : bar - start);
        Require(X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>(part.c_str()),
                                           -1, -1, 0),
                "OU");
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cnUtf8.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_version(c, 2);
    // 0 stands for "choose one": three random bytes are added to 0x10000, so the serial is between
    // 0x10000 and 0x100FFFF, never 0 and apart from the CA's own serial 1.
    if (serial == 0) {
        unsigned char r[4];
        RAND_bytes(r, sizeof r);
        serial = 0x10000 + ((static_cast<long>(r[0]) << 16) | (r[1] << 8) | r[2]);
    }
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    ASN1_TIME_set(X509_getm_notBefore(c), notBefore);
    ASN1_TIME_set(X509_getm_notAfter(c), notAfter);
    X509_set_pubkey(c, subjectKey);
    AddExtension(c, cert_.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
    AddExtension(c, cert_.get(), NID_authority_key_identifier, "keyid:always");
    Require(X509_sign(c, key_, EVP_sha256()) > 0, "certificate signature");
    return cert;
}

// Lets Certify do the work with a throwaway name, then puts the given subject in its place. The
// second signature is needed because the first covers the old name.
Cert TestCa::CertifyName(const X509_NAME *subject, EVP_PKEY *subjectKey, std::time_t notBefore,
                         std::time_t notAfter, long serial) const {
    Cert cert = Certify("placeholder", subjectKey, notBefore, notAfter, serial);
    Require(
        X509_set_subject_name(cert.get(), subject) && X509_sign(cert.get(), key_, EVP_sha256()) > 0,
        "certificate for a name");
    return cert;
}

Bytes Der(X509 *cert) {
    unsigned char *der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    int n = i2d_X509(cert, &der);
    Require(n > 0, "certificate DER");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::string Pem(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    // data points into the BIO's own memory, so the text has to be copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string PemPrivateKey(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher and no password are given, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

Bytes PrivateKeyInfo(EVP_PKEY *key, const Bytes &randomNum) {
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
    Require(p8 != nullptr, "PrivateKeyInfo");
    // An empty random number means that the attribute is left out altogether, not that an empty
    // one is added.
    if (!randomNum.empty()) {
        ASN1_OBJECT *oid = OBJ_txt2obj(kRandomNumOid, 1);
        Require(PKCS8_pkey_add1_attr_by_OBJ(p8, oid, V_ASN1_BIT_STRING, randomNum.data(),
                                            static_cast<int>(randomNum.size())),
                "random number attribute");
        ASN1_OBJECT_free(oid);
    }
    unsigned char *der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    Require(n > 0, "PrivateKeyInfo DER");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// An empty result can mean that the bytes did not parse, that there was no such attribute, or that
// its value was empty; callers cannot tell these apart.
Bytes RandomNumOf(const Bytes &privateKeyInfo) {
    const unsigned char *p = privateKeyInfo.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p,
                                                      static_cast<long>(privateKeyInfo.size()));
    Bytes out;
    if (!p8) return out;
    const STACK_OF(X509_ATTRIBUTE) *attrs = PKCS8_pkey_get0_attrs(p8);
    // A key without attributes has a null stack, for which the count is -1, so the loop does not
    // run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(attrs, i);
        if (OidText(X509_ATTRIBUTE_get0_object(attr)) != kRandomNumOid) continue;
        ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, 0);
        if (value && value->type == V_ASN1_BIT_STRING) {
            const ASN1_BIT_STRING *bits = value->value.bit_string;
            out.assign(ASN1_STRING_get0_data(bits),
                       ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
        }
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// Gives an empty Key when the bytes are no PrivateKeyInfo or hold a key that OpenSSL cannot load.
Key KeyOf(const Bytes &privateKeyInfo) {
    const unsigned char *p = privateKeyInfo.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p,
                                                      static_cast<long>(privateKeyInfo.size()));
    Key key(p8 ? EVP_PKCS82PKEY_ex(p8, TestLibCtx(), nullptr) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

Bytes EncryptPbes2(const Bytes &privateKeyInfo, const std::string &password, const char *cipherName,
                   int prfNid, int iterations) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(TestLibCtx(), cipherName, nullptr);
    Require(cipher != nullptr, "PBES2 cipher");
    // No salt and no IV are passed, so OpenSSL draws both at random: encrypting the same key twice
    // gives different files, and tests cannot compare them byte by byte.
    X509_ALGOR *pbe = PKCS5_pbe2_set_iv_ex(cipher, iterations, nullptr, 0, nullptr, prfNid,
                                           TestLibCtx());
    EVP_CIPHER_free(cipher);
    Require(pbe != nullptr, "PBES2 parameters");
    const unsigned char *p = privateKeyInfo.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p,
                                                      static_cast<long>(privateKeyInfo.size()));
    // On success pbe becomes part of sig and is released with it, while p8 stays ours to free.
    X509_SIG *sig = PKCS8_set0_pbe_ex(password.c_str(), static_cast<int>(password.size()), p8, pbe,
                                      TestLibCtx(), nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    Require(sig != nullptr, "PBES2 encryption");
    unsigned char *der = nullptr;
    int n = i2d_X509_SIG(sig, &der);
    X509_SIG_free(sig);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Builds the older key file by hand, so its layout does not depend on the code under test. The
// same salt, password and count always give the same bytes.
Bytes EncryptSeedSha1(const Bytes &privateKeyInfo, const std::string &password, const Bytes &salt,
                      long iterations) {
    Bytes key, iv, cipherText;
    ReferenceSeedKeyIv(password, salt, iterations, &key, &iv);
    Require(SeedCbc(true, key, iv, privateKeyInfo, &cipherText), "SEED encryption");
    // DecryptKeyFile goes by kSeedSha1Oid, so these bytes and that text must stand for the same
    // identifier.
    const Bytes oid = {0x06, 0x08, 0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x0F};
    // Salt first, then iteration count: the order in which PBEPARAM reads them back in
    // DecryptKeyFile and ShapeOf.
    Bytes params = Tlv(0x30, Concat({Tlv(0x04, salt), DerInteger(iterations)}));
    Bytes algorithm = Tlv(0x30, Concat({oid, params}));
    return Tlv(0x30, Concat({algorithm, Tlv(0x04, cipherText)}));
}

// Picks the scheme from the algorithm named in the file. PBES2 is left to OpenSSL, while the older
// scheme goes through the reference derivation above; any other algorithm gives false.
// privateKeyInfo is written only on success.
bool DecryptKeyFile(const Bytes &keyFile, const std::string &password, Bytes *privateKeyInfo) {
    X509_SIG *sig = ParseKeyFile(keyFile);
    if (!sig) return false;
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(sig, &alg, &data);
    bool ok = false;
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        PKCS8_PRIV_KEY_INFO *p8 = PKCS8_decrypt_ex(
            sig, password.c_str(), static_cast<int>(password.size()), TestLibCtx(), nullptr);
        if (p8) {
            unsigned char *der = nullptr;
            int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
            privateKeyInfo->assign(der, der + n);
            OPENSSL_free(der);
            PKCS8_PRIV_KEY_INFO_free(p8);
            ok = true;
        }
    } else if (OidText(alg->algorithm) == kSeedSha1Oid) {
        PBEPARAM *pbe = static_cast<PBEPARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
        if (pbe) {
            Bytes salt(ASN1_STRING_get0_data(pbe->salt),
                       ASN1_STRING_get0_data(pbe->salt) + ASN1_STRING_length(pbe->salt));
            Bytes key, iv, plain;
            ReferenceSeedKeyIv(password, salt, ASN1_INTEGER_get(pbe->iter), &key, &iv);
            Bytes cipherText(ASN1_STRING_get0_data(data),
                             ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
            // A wrong password can still produce valid-looking padding, about once in 256 tries,
            // so success here does not yet prove the password right.
            if (SeedCbc(false, key, iv, cipherText, &plain)) {
                const unsigned char *p = plain.data();
                PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p,
                                                                  static_cast<long>(plain.size()));
                // The plain text must parse as a PrivateKeyInfo and be used up to its last byte;
                // this catches the wrong passwords that got past the padding.
                if (p8 && p == plain.data() + plain.size()) {
                    *privateKeyInfo = plain;
                    ok = true;
                }
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
            PBEPARAM_free(pbe);
        }
    }
    X509_SIG_free(sig);
    ERR_clear_error();
    return ok;
}

// Reads the protection parameters without needing the password. Bytes that do not parse leave
// shape untouched; after that it is reset and has the algorithm filled in, even if the parameters
// then turn out unreadable and the result is false.
bool ShapeOf(const Bytes &keyFile, KeyFileShape *shape) {
    X509_SIG *sig = ParseKeyFile(keyFile);
    if (!sig) return false;
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *data = nullptr;
    X509_SIG_get0(sig, &alg, &data);
    *shape = KeyFileShape();
    shape->algorithmOid = OidText(alg->algorithm);
    bool ok = false;
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        PBE2PARAM *pbe2 = static_cast<PBE2PARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        // PBES2 nests its parameters: the outer structure names a key derivation and a cipher, and
        // salt and iteration count are one level down in the derivation's own parameters.
        PBKDF2PARAM *kdf = pbe2 ? static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(
                                      ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter))
                                : nullptr;
        if (kdf) {
            shape->iterations = ASN1_INTEGER_get(kdf->iter);
            const ASN1_OCTET_STRING *salt = kdf->salt->value.octet_string;
            shape->salt.assign(ASN1_STRING_get0_data(salt),
                               ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
            // DER leaves out a field that has its default value, so a missing PRF means HMAC with
            // SHA-1, and its identifier is reported as if it had been written.
            shape->prfOid = kdf->prf ? OidText(kdf->prf->algorithm) : "1.2.840.113549.2.7";
            shape->cipherOid = OidText(pbe2->encryption->algorithm);
            const ASN1_TYPE *ivType = pbe2->encryption->parameter;
            // The IV is the cipher's parameter; if it is not an octet string, iv stays at its
            // default while the rest is still reported.
            if (ivType && ivType->type == V_ASN1_OCTET_STRING) {
                const ASN1_OCTET_STRING *iv = ivType->value.octet_string;
                shape->iv.assign(ASN1_STRING_get0_data(iv),
                                 ASN1_STRING_get0_data(iv) + ASN1_STRING_length(iv));
            }
            ok = true;
        }
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbe2);
    } else {
        // Any algorithm other than PBES2 is tried as a plain salt and count. Such a file names no
        // separate PRF, cipher or IV, so those fields keep their defaults and algorithmOid tells
        // the scheme.
        PBEPARAM *pbe = static_cast<PBEPARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
        if (pbe) {
            shape->iterations = ASN1_INTEGER_get(pbe->iter);
            shape->salt.assign(ASN1_STRING_get0_data(pbe->salt),
                               ASN1_STRING_get0_data(pbe->salt) + ASN1_STRING_length(pbe->salt));
            ok = true;
        }
        PBEPARAM_free(pbe);
    }
    X509_SIG_free(sig);
    return ok;
}

std::string ToString(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes ToBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

bool Cp949ToUtf8(const std::string &cp949, std::string *utf8) {
    return codepage::Cp949ToUtf8(cp949, utf8);
}

Pair MakePair(const TestCa &ca, const PairPlan &plan) {
    Pair pair;
    // An empty curve selects RSA with plan.bits; otherwise the size is ignored. Either way the key
    // belongs to the cache, so pair.key is borrowed and must not be freed.
    pair.key = plan.curve.empty() ? CachedRsaKey(plan.bits, plan.keyIndex)
                                  : CachedEcKey(plan.curve, plan.keyIndex);
    pair.cert = ca.Certify(plan.cn, pair.key, DaysFromNow(plan.validFromDays),
                           DaysFromNow(plan.validToDays), plan.serial);
    // The unencrypted form is kept in the pair too, so a test can compare it with what comes out
    // of the key file.
    pair.privateKeyInfo = PrivateKeyInfo(pair.key, plan.randomNum);
    switch (plan.protect) {
    case Protect::kSeedSha1: {
        // A fixed salt makes the derived key and IV depend on the password alone, so equal input
        // gives an equal key file.
        Bytes salt = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        pair.keyFile = EncryptSeedSha1(pair.privateKeyInfo, plan.password, salt, 2048);
        break;
    }
    case Protect::kPbes2Seed:
        pair.keyFile = EncryptPbes2(pair.privateKeyInfo, plan.password, "SEED-CBC",
                                    NID_hmacWithSHA256, 2048);
        break;
    // HMAC with SHA-1 is the PBKDF2 default and is left out of the encoding, so this variant also
    // exercises the missing-PRF case in ShapeOf.
    case Protect::kPbes2Aes:
        pair.keyFile = EncryptPbes2(pair.privateKeyInfo, plan.password, "AES-256-CBC",
                                    NID_hmacWithSHA1, 2048);
        break;
    }
    return pair;
}

}  // namespace skctest
