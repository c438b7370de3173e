// SPDX-License-Identifier: Apache-2.0
// Self-signed test certificates through the OpenSSL library.
#include "make_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

#include <memory>
#include <stdexcept>

namespace tav::tools {
namespace {

// Generates P-256 keys and X.509 certificates in memory and hands them back as DER strings.
// OpenSSL objects are held by owning pointers that free them on every exit, including when check
// throws. CA and signed certificates share build, while make_certificate assembles its own simpler
// one without extensions. A CA travels between calls as DER: its key is written unencrypted, then
// parsed again when it signs something. The DER helpers at the end work on plain strings and need
// no OpenSSL objects.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// The pointer refers to the BIO's own buffer, so the bytes are copied before the caller's BioPtr
// frees it. The explicit length matters because DER can contain zero bytes.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

KeyPtr read_key(const std::string& der) {
  // The d2i functions move the pointer they are given past the parsed bytes, so they get a local
  // copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  check(key != nullptr, "read CA key");
  return key;
}

CertPtr read_cert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  check(cert != nullptr, "read CA certificate");
  return cert;
}

// The signer fills the issuer slot of the context and cert the subject slot; for a self-signed
// certificate both are the same object. X509_add_ext stores a duplicate, so ext is still owned
// here and must be freed.
void add_extension(X509* cert, X509* signer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// parent null: self-signed with key.
CertPtr build(EVP_PKEY* key, const std::string& common_name, X509* parent, EVP_PKEY* parent_key, bool ca) {
  // Shared by all calls to build and atomic, so concurrent calls draw different serials: the first
  // gets 2, the next 3. Serial 1 is what make_certificate uses.
  static std::atomic<long> serial{2};
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // a little slack for clocks
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The name belongs to cert and is edited in place. The first -1 makes OpenSSL measure the text
  // with strlen, so a common name ends at its first zero byte.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Chain building matches this issuer to the parent's subject. When self-signed, the subject must
  // already be filled in, because the name is copied here.
  X509_set_issuer_name(cert.get(), parent ? X509_get_subject_name(parent) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = parent ? parent : cert.get();
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  }
  // Signing comes last because the signature covers all the fields above; changing one afterwards
  // would invalidate it. X509_sign returns the signature length, or zero on failure. Pass parent
  // and parent_key together, or the issuer name and the signing key will disagree.
  check(X509_sign(cert.get(), parent_key ? parent_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string cert_bytes(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(i2d_X509_bio(bio.get(), cert) == 1, "i2d_X509");
  return drain(bio.get());
}

// The password goes in with its length, and data() is never null, so OpenSSL does not fall back to
// its prompting callback.
std::string encrypted_key(EVP_PKEY* key, const std::string& password) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(i2d_PKCS8PrivateKey_bio(bio.get(), key, EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                                static_cast<int>(password.size()), nullptr, nullptr) == 1,
        "i2d_PKCS8PrivateKey");
  return drain(bio.get());
}

// A null cipher yields unencrypted PKCS#8, which read_key can load without a password.
std::string plain_key(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "i2d_PKCS8PrivateKey");
  return drain(bio.get());
}

}  // namespace

GeneratedCertificate make_certificate(const std::string& common_name, const std::string& password) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return GeneratedCertificate{cert_bytes(cert.get()), encrypted_key(key.get(), password)};
}

GeneratedCa make_ca(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert = build(key.get(), common_name, nullptr, nullptr, true);
  return GeneratedCa{common_name, cert_bytes(cert.get()), plain_key(key.get())};
}

// The new CA has its own key but carries the parent's name as issuer and the parent's signature.
// The result can serve as parent in turn, so longer chains come from repeated calls.
GeneratedCa make_intermediate_ca(const GeneratedCa& parent, const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  KeyPtr parent_key = read_key(parent.key_der);
  CertPtr parent_cert = read_cert(parent.cert_der);
  CertPtr cert = build(key.get(), common_name, parent_cert.get(), parent_key.get(), true);
  return GeneratedCa{common_name, cert_bytes(cert.get()), plain_key(key.get())};
}

// Only the end certificate is returned, so a caller that needs the whole chain must keep the CA
// certificates itself.
GeneratedCertificate sign_certificate(const GeneratedCa& ca, const std::string& common_name,
                                      const std::string& password) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  KeyPtr ca_key = read_key(ca.key_der);
  CertPtr ca_cert = read_cert(ca.cert_der);
  CertPtr cert = build(key.get(), common_name, ca_cert.get(), ca_key.get(), false);
  return GeneratedCertificate{cert_bytes(cert.get()), encrypted_key(key.get(), password)};
}

std::string der_element(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  // Lengths below 128 fit in one byte. Longer ones get a count byte with the top bit set, then the
  // length in big-endian order: 200 becomes 81 C8 and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string digits;
    // Takes the lowest byte first and inserts at the front, which gives big-endian order without
    // leading zeros.
    for (std::size_t v = n; v > 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | digits.size()));
    out += digits;
  }
  return out + content;
}

std::string encrypted_key_info(const std::string& encrypted_data) {
  const std::string pbes2("\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D", 9);
  const std::string pbkdf2("\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0C", 9);
  const std::string hmac_sha256("\x2A\x86\x48\x86\xF7\x0D\x02\x09", 8);
  const std::string aes256_cbc("\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 9);
  // The explicit size keeps the trailing zero byte. DER integers are signed, so a value whose
  // first byte is 0x80 or more would need a zero byte in front.
  const std::string iterations("\x08\x00", 2);  // 2048
  // Built from the inside out, since an element's length is known only once its content is
  // complete. Salt and IV are fixed, so equal input gives equal output.
  const std::string kdf = der_element(
      0x30, der_element(0x06, pbkdf2) +
                der_element(0x30, der_element(0x04, "saltsalt") + der_element(0x02, iterations) +
                                      der_element(0x30, der_element(0x06, hmac_sha256) + der_element(0x05, ""))));
  // The IV is 16 bytes, the AES block size.
  const std::string cipher =
      der_element(0x30, der_element(0x06, aes256_cbc) + der_element(0x04, std::string(16, '\x5A')));
  const std::string algorithm = der_element(0x30, der_element(0x06, pbes2) + der_element(0x30, kdf + cipher));
  return der_element(0x30, algorithm + der_element(0x04, encrypted_data));
}

}  // namespace tav::tools
