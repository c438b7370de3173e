// SPDX-License-Identifier: Apache-2.0
// Errors and plain statements of the SQLite engine.
#include "storage/sqlite_statement.h"

namespace tav::storage::sqlite {

[[noreturn]] void fail(sqlite3* db, const char* what) {
  const std::string text = std::string("sqlite: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (db && (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY) throw LockedError(text);
  throw StorageError(text);
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw StorageError(std::string("sqlite: ") + text);
  }
}

}  // namespace tav::storage::sqlite
