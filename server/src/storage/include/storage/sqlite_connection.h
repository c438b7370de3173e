// SPDX-License-Identifier: Apache-2.0
// One connection to the SQLite database, with every statement the engine
// runs prepared on it: the reads, a store's steps under the store rules,
// the admin writes and the purge's two steps.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite_statement.h"
#include "storage/store.h"
#include "storage/store_rules.h"

namespace tav::storage::sqlite {

// The database and its -wal and -shm companions hold private keys: the file
// is created owner-only before SQLite sees it (SQLite gives the companions
// the database file's mode). Run as root, a file it creates is given to the
// owner of its directory (SQLite gives the companions the database file's
// owner), so that the service that owns the directory can open it.
void create_private_file(const std::string& path);

class Connection final : public VersionWrites {
 public:
  // In WAL mode with full synchronous commits; a writer waits up to
  // busy_timeout for another process's lock. vfs: nullptr for the default.
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout, const char* vfs = nullptr);

  void migrate();
  // Prepares every statement; the tables must exist (migrate() first).
  void prepare();

  sqlite3* db() const { return handle_.db; }

  // The settings that decide whether a commit is durable, as this
  // connection has them.
  std::map<std::string, std::string> durability();

  std::optional<StoredCertificate> fetch(std::string_view user_id);
  bool fetch_view(std::string_view user_id, const RecordVisitor& use);

  struct Write {
    const CertificateRecord* record;
    const StoreOptions* options;
    StoreResult result;
    std::exception_ptr judge_error;  // what its judge threw; that store alone is not made
  };
  // All writes in one transaction, in order; one commit, one sync. Each is
  // judged against the record as the writes before it in the same
  // transaction left it. The audit entries of audit, if any, go into the
  // same transaction after them.
  void store_all(std::vector<Write>& writes, const std::vector<const std::vector<AuditEntry>*>& audit = {});

  std::vector<Listing> list();
  std::vector<HistoryEntry> history(std::string_view user_id);
  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version, const std::string& peer);
  std::size_t remove(std::string_view user_id);

  // The ids of the history rows the retention removes, above after_id, in
  // order, at most limit of them. Reading only: in WAL mode writers carry on.
  // keep 0: no limit by count; rows replaced before `before` go too.
  std::vector<std::int64_t> purge_find(std::int64_t keep, std::int64_t before, std::int64_t after_id,
                                       std::size_t limit);
  // Removes rows [from, to) of ids in one transaction.
  PurgeBatch purge_rows(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to);

  // The audit trail: entries appended in one transaction; read in order;
  // the ids of entries before `before`, above after_id, at most limit;
  // rows [from, to) of ids removed in one transaction.
  void append_audit(const std::vector<AuditEntry>& entries);
  void audit_rows(const std::vector<AuditEntry>& entries);  // inside a transaction
  Statement& audit_insert_of(std::size_t rows);
  void audit(const AuditQuery& query, const AuditVisitor& visit);
  std::vector<std::int64_t> audit_find(std::int64_t before, std::int64_t after_id, std::size_t limit);
  PurgeBatch audit_remove(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to);

 private:
  struct Current {
    std::int64_t version;
    std::int64_t record;  // its row in certificate_versions
    std::int64_t stored_at;
  };
  std::optional<Current> current_of(std::string_view user_id);

  std::optional<VersionWrites::Current> lock_current(std::string_view user_id, bool with_record) override;
  StoredCertificate locked_record(std::string_view user_id) override;
  std::int64_t last_version(std::string_view user_id) override;
  bool insert_first(const CertificateRecord& r, std::int64_t version, std::int64_t now,
                    const std::string& peer) override;
  void replace(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer,
               std::size_t keep_versions) override;
  std::optional<CertificateRecord> version_of(std::string_view user_id, std::int64_t version) override;
  void insert(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer);

  static int on_busy(void* self, int count);
  static std::string_view column_view(sqlite3_stmt* q, int col);

  template <typename Body>
  void in_transaction(Body body);

  Handle handle_;  // declared first so the statements are finalized before it closes
  std::unique_ptr<Statement> fetch_, current_version_, last_version_, insert_version_, point_, list_, history_,
      old_version_, remove_history_, remove_current_, purge_find_, purge_row_, trim_user_, begin_, commit_, rollback_;
  std::unique_ptr<Statement> fetch_view_, audit_insert_, audit_find_, audit_remove_, audit_taken_;
  // Multi-row inserts of the audit table, by number of rows (prepared when first needed).
  std::vector<std::unique_ptr<Statement>> audit_insert_rows_;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_{};
};

}  // namespace tav::storage::sqlite
