// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's schema, one migration per version.
#include "storage/sqlite_schema.h"

#include <string>

#include "storage/sqlite_statement.h"
#include "storage/store.h"

namespace tav::storage::sqlite {
namespace {

// Each entry moves the schema one version on; entries are never edited once
// released, only appended.
const char* const kMigrations[] = {
    "CREATE TABLE certificates ("
    "  user_id BLOB PRIMARY KEY NOT NULL,"
    "  folder BLOB NOT NULL,"
    "  key_pem BLOB NOT NULL,"
    "  cert_pem BLOB NOT NULL,"
    "  stored_at INTEGER NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE certificate_history ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  user_id BLOB NOT NULL,"
    "  folder BLOB NOT NULL,"
    "  key_pem BLOB NOT NULL,"
    "  cert_pem BLOB NOT NULL,"
    "  stored_at INTEGER NOT NULL,"
    "  replaced_at INTEGER NOT NULL"
    ");"
    "CREATE INDEX certificate_history_user ON certificate_history(user_id, id);",

    // Version numbers and the peer that stored each version. Records from
    // before are numbered in the order they were stored; their peer is unknown.
    "ALTER TABLE certificates ADD COLUMN version INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE certificates ADD COLUMN peer BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE certificate_history ADD COLUMN version INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE certificate_history ADD COLUMN peer BLOB NOT NULL DEFAULT x'';"
    "UPDATE certificate_history SET version = (SELECT count(*) FROM certificate_history AS h"
    "  WHERE h.user_id = certificate_history.user_id AND h.id <= certificate_history.id);"
    "UPDATE certificates SET version = 1 + (SELECT count(*) FROM certificate_history AS h"
    "  WHERE h.user_id = certificates.user_id);"
    "CREATE INDEX certificate_history_version ON certificate_history(user_id, version);",

    // One row per version, the current one included, and a small row per
    // user naming its current version: a store writes its record once
    // instead of also copying the one it replaces. The small columns come
    // first so that reading them never touches a record's overflow pages.
    // A version's replaced_at is the stored_at of the version after it;
    // only rows from before keep the time they were given.
    "CREATE TABLE certificate_versions ("
    "  id INTEGER PRIMARY KEY,"
    "  user_id BLOB NOT NULL,"
    "  version INTEGER NOT NULL,"
    "  stored_at INTEGER NOT NULL,"
    "  peer BLOB NOT NULL,"
    "  replaced_at INTEGER,"
    "  folder BLOB NOT NULL,"
    "  key_pem BLOB NOT NULL,"
    "  cert_pem BLOB NOT NULL"
    ");"
    "INSERT INTO certificate_versions (user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem)"
    "  SELECT user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem FROM certificate_history"
    "  ORDER BY id;"
    "INSERT INTO certificate_versions (user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem)"
    "  SELECT user_id, version, stored_at, peer, NULL, folder, key_pem, cert_pem FROM certificates;"
    "CREATE TABLE current_versions ("
    "  user_id BLOB PRIMARY KEY NOT NULL,"
    "  version INTEGER NOT NULL,"
    "  record INTEGER NOT NULL"
    ") WITHOUT ROWID;"
    "INSERT INTO current_versions (user_id, version, record)"
    "  SELECT user_id, version, id FROM certificate_versions WHERE replaced_at IS NULL;"
    "DROP TABLE certificate_history;"
    "DROP TABLE certificates;"
    "CREATE INDEX certificate_versions_user ON certificate_versions(user_id, version);",

    // The audit trail: one row per fetch or store of an authenticated
    // connection. A row's id is its time in microseconds times 1000, plus
    // a number from 0 that tells apart the entries of the same microsecond,
    // so that the table itself is in time order: the reads by time and the
    // purge are ranges of it, and no index of the time costs each insert
    // a B-tree of its own. Looked up by user through the one index.
    "CREATE TABLE audit ("
    "  id INTEGER PRIMARY KEY,"
    "  at INTEGER NOT NULL,"
    "  user_id BLOB NOT NULL,"
    "  address BLOB NOT NULL,"
    "  identity BLOB NOT NULL,"
    "  command BLOB NOT NULL,"
    "  outcome BLOB NOT NULL"
    ");"
    "CREATE INDEX audit_user ON audit(user_id, at);",
};
constexpr int kSchemaVersion = sizeof(kMigrations) / sizeof(kMigrations[0]);

}  // namespace

void migrate_schema(sqlite3* db) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    int have = 0;
    {
      // Finalized before the migrations run: an open statement would stop them dropping tables.
      Statement version(db, "PRAGMA user_version");
      have = version.step() ? static_cast<int>(version.integer(0)) : 0;
    }
    // A newer server's tables may hold what this one would misread or
    // overwrite: refuse before touching anything.
    if (have > kSchemaVersion) throw StorageError("sqlite: " + newer_schema(have, kSchemaVersion));
    // A database that is up to date is not written to: the admin
    // commands that only read leave it as they found it.
    if (have < kSchemaVersion) {
      for (; have < kSchemaVersion; ++have) exec(db, kMigrations[have]);
      // PRAGMA takes no parameters; the number comes from this file, never from input.
      exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tav::storage::sqlite
