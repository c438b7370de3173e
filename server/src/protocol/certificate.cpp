// SPDX-License-Identifier: Apache-2.0
// X.509 parsing through OpenSSL.
#include "protocol/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "protocol/x509_parse.h"

namespace tav::protocol {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr parse(std::string_view der) { return X509Ptr(parse_x509_on_this_thread(der)); }

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Every store asks this: the structure alone answers it, without decoding
// the public key as a whole parse does.
bool is_x509_certificate(std::string_view der) { return is_certificate_structure(der); }

std::optional<CertificateSummary> summarize_certificate(std::string_view der) {
  X509Ptr cert = parse(der);
  if (!cert) return std::nullopt;
  CertificateSummary out;
  BioPtr subject(BIO_new(BIO_s_mem()));
  if (!subject) return std::nullopt;
  // UTF-8 as it is rather than escaped byte by byte: Korean names are
  // meant to be read. Control characters are still escaped.
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  out.subject = drain(subject.get());
  std::tm tm{};
  char when[32];
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1 ||
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::nullopt;
  out.not_after = when;
  return out;
}

}  // namespace tav::protocol
