// SPDX-License-Identifier: Apache-2.0
// Chain and subject checks through OpenSSL.
#include "protocol/store_policy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "protocol/pem.h"
#include "protocol/x509_parse.h"

namespace tav::protocol {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// The trusted CAs outlive the thread that loads them and serve every thread.
X509Ptr parse_ca_pem(std::string_view text) {
  const auto pem = parse_pem(text);
  return X509Ptr(pem ? parse_x509_shared(pem->der) : nullptr);
}

}  // namespace

struct StorePolicy::Trust {
  StorePtr store;
  std::size_t count = 0;
};

const char* describe(PolicyRefusal refusal) {
  switch (refusal) {
    case PolicyRefusal::None: return "ok";
    case PolicyRefusal::Untrusted: return "untrusted-certificate";
    case PolicyRefusal::CaCertificate: return "ca-certificate";
    case PolicyRefusal::SubjectChanged: return "subject-changed";
    case PolicyRefusal::NewUser: return "new-user-not-allowed";
  }
  return "refused";
}

StorePolicy::StorePolicy() = default;

std::size_t StorePolicy::trusted_count() const {
  const auto trust = std::atomic_load(&trust_);
  return trust ? trust->count : 0;
}

bool StorePolicy::set_trusted_cas(std::string_view text, std::string& error) {
  auto trust = std::make_shared<Trust>();
  trust->store.reset(X509_STORE_new());
  if (!trust->store) {
    error = "out of memory";
    return false;
  }
  // The bundle is split on END lines so that each block goes through the
  // same strict PEM reader as the certificates clients send.
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(kEnd, start);
    if (end == std::string_view::npos) break;
    const std::string_view block = text.substr(start, end + kEnd.size() - start);
    start = end + kEnd.size();
    X509Ptr ca = parse_ca_pem(block);
    if (!ca) {
      error = "certificate " + std::to_string(trust->count + 1) + " in the trusted CA file does not parse";
      return false;
    }
    if (X509_STORE_add_cert(trust->store.get(), ca.get()) != 1) {
      ERR_clear_error();  // a duplicate; it is trusted either way
    }
    ++trust->count;
  }
  if (text.find_first_not_of(" \t\r\n", start) != std::string_view::npos) {
    error = "the trusted CA file holds something after its last certificate";
    return false;
  }
  if (trust->count == 0) {
    error = "the trusted CA file holds no certificate";
    return false;
  }
  X509_STORE_set_flags(trust->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  std::atomic_store(&trust_, std::shared_ptr<const Trust>(std::move(trust)));
  return true;
}

bool StorePolicy::load_trusted_cas(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read trusted CA file " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!set_trusted_cas(text.str(), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

PolicyRefusal StorePolicy::check_incoming(const storage::CertificateRecord& incoming) const {
  const auto pem = parse_pem(incoming.cert_pem);
  if (!pem) return PolicyRefusal::Untrusted;  // the payload rules let only parseable ones through
  return check_chain(pem->der);
}

std::string StorePolicy::subject_key(const storage::CertificateRecord& record) {
  const auto pem = parse_pem(record.cert_pem);
  NamePtr subject(pem ? parse_certificate_subject(pem->der) : nullptr);
  if (!subject) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(subject.get(), &der);
  if (n <= 0 || !der) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

PolicyRefusal StorePolicy::check_chain(std::string_view der) const {
  // A reload may replace the CAs meanwhile; this check keeps the set it began with.
  if (const auto trust = std::atomic_load(&trust_)) {
    X509Ptr cert(parse_x509_on_this_thread(der));
    if (!cert) return PolicyRefusal::Untrusted;
    CtxPtr ctx(X509_STORE_CTX_new());
    bool ok = ctx && X509_STORE_CTX_init(ctx.get(), trust->store.get(), cert.get(), nullptr) == 1 &&
              X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();  // a refusal is an answer, not an error to leave for the next caller
    if (!ok) return PolicyRefusal::Untrusted;
    if (X509_get_extension_flags(cert.get()) & EXFLAG_CA) return PolicyRefusal::CaCertificate;
  }
  return PolicyRefusal::None;
}

PolicyRefusal StorePolicy::check(const storage::CertificateRecord& incoming,
                                 const std::optional<storage::StoredCertificate>& current) const {
  const auto pem = parse_pem(incoming.cert_pem);
  if (!pem) return PolicyRefusal::Untrusted;  // the payload rules let only parseable ones through
  if (const PolicyRefusal chain = check_chain(pem->der); chain != PolicyRefusal::None) return chain;
  if (!current) return allow_new_users ? PolicyRefusal::None : PolicyRefusal::NewUser;
  if (keep_subject) {
    // Only the subjects are compared, so only they are read: a whole parse
    // of both certificates cost most of a store's time. A record the server
    // stored has a readable certificate; should one not, nothing can show
    // the new one continues it.
    NamePtr subject(parse_certificate_subject(pem->der));
    const auto stored_pem = parse_pem(current->record.cert_pem);
    NamePtr stored(stored_pem ? parse_certificate_subject(stored_pem->der) : nullptr);
    if (!subject || !stored || X509_NAME_cmp(stored.get(), subject.get()) != 0) return PolicyRefusal::SubjectChanged;
  }
  return PolicyRefusal::None;
}

}  // namespace tav::protocol
