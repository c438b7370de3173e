// The one interface every storage engine implements.
//
// Implementations are safe to call from many threads at once. store() returns
// only after the transaction is durable; a failure of the engine is thrown as
// StorageError and leaves the previous record in place.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record.h"

namespace tav::storage {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CertificateStore {
 public:
  virtual ~CertificateStore() = default;

  virtual std::optional<StoredCertificate> fetch(std::string_view user_id) = 0;

  // Replaces the user's current record in one transaction; the record it
  // replaces moves to the history.
  virtual void store(const CertificateRecord& record) = 0;

  // Every user with a current record, ordered by user ID bytes.
  virtual std::vector<Listing> list() = 0;

  // The user's replaced records, oldest first.
  virtual std::vector<HistoryEntry> history(std::string_view user_id) = 0;
};

// path: the database file, created with owner-only permissions if missing.
std::unique_ptr<CertificateStore> open_sqlite_store(const std::string& path, std::size_t connections);

// conninfo: a libpq connection string. It may hold a password, so it never
// appears in an error message.
std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections);

std::int64_t now_micros();

}  // namespace tav::storage
