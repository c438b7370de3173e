// SPDX-License-Identifier: Apache-2.0
// The log-write VFS: a commit is in the files when it returns, whatever the
// shape of the transaction, and other connections read what it wrote.
#include "storage/sqlite_log_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>

#include "test_support.h"

namespace tav::storage {
namespace {

class Db {
 public:
  Db(const std::string& path, const char* vfs, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags, vfs), SQLITE_OK) << path;
  }
  ~Db() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << ": " << sql;
  }
  // The rows of t as "id:length:sum of bytes" lines, in id order.
  std::string contents() {
    std::string out;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT id, b FROM t ORDER BY id", -1, &q, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (sqlite3_step(q) == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(q, 1));
      const int n = sqlite3_column_bytes(q, 1);
      unsigned long sum = 0;
      for (int i = 0; i < n; ++i) sum = sum * 31 + p[i];
      out += std::to_string(sqlite3_column_int64(q, 0)) + ":" + std::to_string(n) + ":" + std::to_string(sum) + "\n";
    }
    sqlite3_finalize(q);
    return out;
  }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// After each commit, another connection on the default VFS reads what it
// wrote, and so does a database made of the files as they are at that
// moment (what a crash right then would leave): nothing the commit needs is
// still in the writer's buffer.
TEST(SqliteLogWrites, EveryCommitIsInTheFilesWhenItReturns) {
  const char* vfs = sqlite_log_writes_vfs();
  ASSERT_NE(vfs, nullptr);
  test::TempDir dir;
  const std::string path = dir.file("t.db");
  Db writer(path, vfs);
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA synchronous=FULL");
  writer.exec("PRAGMA wal_autocheckpoint=0");
  // A small cache makes big transactions spill pages into the log before
  // their commit and read them back, and write some pages' frames twice.
  writer.exec("PRAGMA cache_size=20");
  writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB NOT NULL)");
  Db reader(path, nullptr);

  const struct {
    const char* name;
    const char* sql;
  } steps[] = {
      {"one_small_row", "INSERT INTO t (b) VALUES (randomblob(100))"},
      {"rows_of_a_few_pages",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) INSERT INTO t (b) SELECT randomblob(5000) FROM c"},
      {"a_row_larger_than_the_buffer", "INSERT INTO t (b) VALUES (randomblob(3000000))"},
      {"spilled_and_rewritten",
       "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400) INSERT INTO t (b) SELECT randomblob(3000) FROM c;"
       "UPDATE t SET b = randomblob(2000) WHERE id % 3 = 0; UPDATE t SET b = randomblob(10) WHERE id % 7 = 0;"
       "COMMIT"},
      {"deletes", "DELETE FROM t WHERE id % 2 = 0"},
      {"after_a_checkpoint", "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t (b) VALUES (randomblob(9000))"},
      {"after_the_log_starts_over",
       "PRAGMA wal_checkpoint(TRUNCATE); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30) INSERT INTO t (b) SELECT randomblob(700) FROM c"},
  };
  int n = 0;
  for (const auto& s : steps) {
    writer.exec(s.sql);
    const std::string expected = writer.contents();
    EXPECT_EQ(reader.contents(), expected) << s.name;

    const std::string copy = dir.file("copy" + std::to_string(++n) + ".db");
    copy_file(path, copy);
    copy_file(path + "-wal", copy + "-wal");
    Db crashed(copy, nullptr);
    EXPECT_EQ(crashed.contents(), expected) << s.name << ": the files lacked what the commit wrote";
  }
}

}  // namespace
}  // namespace tav::storage
