// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's smallest parts: a prepared statement that always
// starts clean, errors as StorageError, and the handle that closes a
// connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/store.h"

namespace tav::storage::sqlite {

// Another connection (another process: this one's writers queue in the
// group commit) kept the write lock for the whole busy timeout.
class LockedError : public StorageError {
 public:
  using StorageError::StorageError;
};

// Throws what SQLite says went wrong on db (LockedError when it was busy).
[[noreturn]] void fail(sqlite3* db, const char* what);

// Runs sql, several statements at once if need be; for constants of this
// engine only, never for values from input.
void exec(sqlite3* db, const char* sql);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binding and stepping always start from a clean statement, so one that
  // failed half-way cannot leak parameters into the next use.
  Statement& reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return *this;
  }
  Statement& bind(int i, std::string_view bytes) { return bind_blob(i, bytes, SQLITE_TRANSIENT); }
  // Without a copy: the bytes must outlive the statement's next run(),
  // which every use here begins with reset(), so nothing is read after.
  Statement& bind_in_place(int i, std::string_view bytes) { return bind_blob(i, bytes, SQLITE_STATIC); }
  Statement& bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) fail(db_, "bind");
    return *this;
  }
  // True while rows come; false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
  }
  std::string blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Statement& bind_blob(int i, std::string_view bytes, sqlite3_destructor_type keep) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    static const char empty = 0;
    if (sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &empty : bytes.data(), bytes.size(), keep) != SQLITE_OK)
      fail(db_, "bind");
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
};

}  // namespace tav::storage::sqlite
