// SPDX-License-Identifier: Apache-2.0
// What a store may replace, beyond the record being well formed: whom its
// certificate must be signed by, whether it may change the stored subject,
// and whether it may create a user at all.
//
// The access code is shared by every workstation, so any of them can send a
// store for any user ID; these rules are what stands between that and one
// user's record being replaced with someone else's certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/record.h"

namespace tav::protocol {

enum class PolicyRefusal {
  None,
  Untrusted,       // the certificate does not chain to a trusted CA
  CaCertificate,   // with trusted CAs set: a CA's certificate, not a user's
  SubjectChanged,  // a user's new certificate names another subject
  NewUser,         // the user has no record and stores may not create one
};

// The refusal text's reason, also the log's result word; never payload.
const char* describe(PolicyRefusal refusal);

class StorePolicy {
 public:
  StorePolicy();  // no trusted CAs (no chain check), subject kept, new users allowed

  // Trusted CA certificates from PEM text (one or more CERTIFICATE blocks).
  // Any of them may be an intermediate: the client sends only the user's own
  // certificate, so the anchor is whichever CA signed it. Safe while other
  // threads check stores (a reload); on failure the set in force stays.
  bool set_trusted_cas(std::string_view pem_bundle, std::string& error);
  bool load_trusted_cas(const std::string& path, std::string& error);
  std::size_t trusted_count() const;

  bool keep_subject = true;
  bool allow_new_users = true;

  // current: the user's record now, if any. Checks the chain (when CAs are
  // set) against the current time, then the subject and new-user rules.
  // With CAs set, a certificate that says it is a CA (basic constraints
  // CA true) is refused whatever it chains to: the trusted CAs' own
  // certificates verify, but they are no user's.
  PolicyRefusal check(const storage::CertificateRecord& incoming,
                      const std::optional<storage::StoredCertificate>& current) const;

  // The part of check() that looks at the incoming record alone (the chain
  // and the CA rule): check() refuses whatever this refuses, with the same
  // refusal, whatever the current record.
  PolicyRefusal check_incoming(const storage::CertificateRecord& incoming) const;

  // The record's certificate subject as DER, empty when it cannot be read.
  // Two certificates whose keys are equal and not empty have the same
  // subject by check()'s comparison (a name encodes one way only), so
  // check() of a store that passes check_incoming() says yes to a current
  // record with the same key, whenever it would to any record.
  static std::string subject_key(const storage::CertificateRecord& record);

 private:
  PolicyRefusal check_chain(std::string_view der) const;

  struct Trust;
  // Immutable once set, shared by every session; swapped whole, through
  // std::atomic_load/atomic_store, when the CAs are loaded again.
  std::shared_ptr<const Trust> trust_;
};

}  // namespace tav::protocol
