// Self-signed test certificates through the OpenSSL library.
#include "make_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tav::tools {
namespace {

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

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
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
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  GeneratedCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  check(i2d_X509_bio(cert_bio.get(), cert.get()) == 1, "i2d_X509");
  out.cert_der = drain(cert_bio.get());

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  check(i2d_PKCS8PrivateKey_bio(key_bio.get(), key.get(), EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                                static_cast<int>(password.size()), nullptr, nullptr) == 1,
        "i2d_PKCS8PrivateKey");
  out.key_der = drain(key_bio.get());
  return out;
}

}  // namespace tav::tools
