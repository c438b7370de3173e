/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * material.h - test material made at test time with OpenSSL: RSA keys, a
 * test CA issuing certificates with chosen validity, PrivateKeyInfo with
 * the NPKI random number attribute, and key files under both protections.
 *
 * The seedCBCWithSHA1 helpers here are an independent reference written
 * from the scheme's description (one-shot SHA-1 through EVP_Q_digest, SEED
 * from the test's own library context), so that the toolkit's version is
 * checked against something other than itself.
 */
#ifndef SKCOMDIF_TESTS_MATERIAL_H
#define SKCOMDIF_TESTS_MATERIAL_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace skctest {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

extern const char kRandomNumOid[];  // 1.2.410.200004.10.1.1.3
extern const char kSeedSha1Oid[];   // 1.2.410.200004.1.15

// The tests' own library context with the default and legacy providers.
OSSL_LIB_CTX *TestLibCtx();

// A fresh RSA key of that size.
Key NewRsaKey(int bits);
// A key of this process's cache: generated once per size and index, so
// that a suite does not wait for the same RSA generation again.
EVP_PKEY *CachedRsaKey(int bits, int index = 0);

// A key of this process's cache on a named curve ("P-256").
EVP_PKEY *CachedEcKey(const std::string &curve, int index = 0);

// Now plus the given number of days, as a time_t.
std::time_t DaysFromNow(long days);

class TestCa {
  public:
    explicit TestCa(const std::string &commonName = "SKComdIF Test CA", int index = 0);
    X509 *cert() const { return cert_.get(); }
    EVP_PKEY *key() const { return key_; }
    // A certificate for the key, "CN=<cn>,OU=<ou>,O=SignKorea,C=KR", valid
    // from notBefore to notAfter, with the serial given (0: a random one).
    // An ou with '|' in it gives one OU for each part.
    Cert Certify(const std::string &cnUtf8, EVP_PKEY *subjectKey, std::time_t notBefore,
                 std::time_t notAfter, long serial = 0,
                 const std::string &ou = "personal4IB") const;

    // A certificate for the key under exactly this subject name.
    Cert CertifyName(const X509_NAME *subject, EVP_PKEY *subjectKey, std::time_t notBefore,
                     std::time_t notAfter, long serial = 0) const;

  private:
    EVP_PKEY *key_;
    Cert cert_;
};

Bytes Der(X509 *cert);
std::string Pem(X509 *cert);
std::string PemPrivateKey(EVP_PKEY *key);

// PrivateKeyInfo DER for the key; with a non-empty random number, the NPKI
// random number attribute holding it as a BIT STRING.
Bytes PrivateKeyInfo(EVP_PKEY *key, const Bytes &randomNum = Bytes());
// The random number attribute's BIT STRING bytes; empty when absent.
Bytes RandomNumOf(const Bytes &privateKeyInfo);
// The key a PrivateKeyInfo holds.
Key KeyOf(const Bytes &privateKeyInfo);

// PBES2 through OpenSSL's own PKCS#8 code: cipher "SEED-CBC" or
// "AES-128-CBC"/"AES-256-CBC", prf NID_hmacWithSHA1 or NID_hmacWithSHA256.
Bytes EncryptPbes2(const Bytes &privateKeyInfo, const std::string &password, const char *cipher,
                   int prfNid, int iterations);
// The reference seedCBCWithSHA1 encryption with a chosen salt.
Bytes EncryptSeedSha1(const Bytes &privateKeyInfo, const std::string &password, const Bytes &salt,
                      long iterations);
// The reference derivation of the older scheme: key and IV.
void ReferenceSeedKeyIv(const std::string &password, const Bytes &salt, long iterations, Bytes *key,
                        Bytes *iv);
// Decrypts a key file of either protection with the references; false on a
// wrong password or anything unknown.
bool DecryptKeyFile(const Bytes &keyFile, const std::string &password, Bytes *privateKeyInfo);

// What a key file's protection says, read independently of the toolkit.
struct KeyFileShape {
    std::string algorithmOid;  // outer algorithm
    long iterations = 0;
    Bytes salt;
    std::string prfOid;     // PBES2; "1.2.840.113549.2.7" when omitted
    std::string cipherOid;  // PBES2
    Bytes iv;               // PBES2
};
bool ShapeOf(const Bytes &keyFile, KeyFileShape *shape);

std::string ToString(const Bytes &bytes);
Bytes ToBytes(const std::string &text);

enum class Protect { kSeedSha1, kPbes2Seed, kPbes2Aes };

// A certificate with its key file, made for one test.
struct Pair {
    EVP_PKEY *key = nullptr;  // from the cache
    Cert cert;
    Bytes privateKeyInfo;
    Bytes keyFile;
};

struct PairPlan {
    int bits = 1024;    // RSA, unless a curve is named
    std::string curve;  // EC on this curve when not empty
    Protect protect = Protect::kPbes2Seed;
    std::string password = "pass1234";
    long validFromDays = -30;
    long validToDays = 365;
    Bytes randomNum = {0x5A, 0x17, 0x93, 0x2C, 0x01, 0x88, 0xF0, 0x42};
    std::string cn = "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99()0001234567890123";  // 홍길동()...
    int keyIndex = 0;
    long serial = 0;
};

Pair MakePair(const TestCa &ca, const PairPlan &plan);

// Code page 949 bytes to UTF-8 (the tree's converter); false when they are not
// valid code page 949.
bool Cp949ToUtf8(const std::string &cp949, std::string *utf8);

}  // namespace skctest

#endif  // SKCOMDIF_TESTS_MATERIAL_H
