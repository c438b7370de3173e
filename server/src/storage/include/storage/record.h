// SPDX-License-Identifier: Apache-2.0
// The records the store keeps. User IDs and folder names are code page 949
// bytes and are carried as raw bytes in std::string, never as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace tav::storage {

struct CertificateRecord {
  std::string user_id;
  std::string folder;
  std::string key_pem;
  std::string cert_pem;

  bool operator==(const CertificateRecord& o) const {
    return user_id == o.user_id && folder == o.folder && key_pem == o.key_pem && cert_pem == o.cert_pem;
  }
};

// Times are microseconds since the Unix epoch, taken from the server's clock.
// Versions count from 1 per user and never repeat while the user has any
// record, so a version number an operator read in the history still names
// the same record later. peer is the client address that stored it, or
// "import" / "restore" for the admin commands.
struct StoredCertificate {
  CertificateRecord record;
  std::int64_t stored_at = 0;
  std::int64_t version = 0;
  std::string peer;
};

struct HistoryEntry {
  CertificateRecord record;
  std::int64_t stored_at = 0;
  std::int64_t replaced_at = 0;
  std::int64_t version = 0;
  std::string peer;
};

struct Listing {
  std::string user_id;
  std::string folder;
  std::int64_t stored_at = 0;
};

}  // namespace tav::storage
