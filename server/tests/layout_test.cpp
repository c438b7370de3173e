// SPDX-License-Identifier: Apache-2.0
// How the engines keep versions on disk: a database an older server wrote
// moves over whole at start, a store writes its record once, and every
// connection commits to disk before a store returns.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <atomic>
#include <algorithm>

#include "engines.h"
#include "storage/test_hooks.h"

namespace tav::storage {
namespace {

using test::valid_record;

// The second schema, as servers with versions but with the replaced record
// copied into a history table wrote it.
const char* const kSqliteSchema2 =
    "CREATE TABLE certificates (user_id BLOB PRIMARY KEY NOT NULL, folder BLOB NOT NULL, key_pem BLOB NOT NULL,"
    "  cert_pem BLOB NOT NULL, stored_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 1,"
    "  peer BLOB NOT NULL DEFAULT x'') WITHOUT ROWID;"
    "CREATE TABLE certificate_history (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id BLOB NOT NULL,"
    "  folder BLOB NOT NULL, key_pem BLOB NOT NULL, cert_pem BLOB NOT NULL, stored_at INTEGER NOT NULL,"
    "  replaced_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 0, peer BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX certificate_history_user ON certificate_history(user_id, id);"
    "CREATE INDEX certificate_history_version ON certificate_history(user_id, version);"
    "PRAGMA user_version=2;";
const char* const kPostgresSchema2 =
    "CREATE TABLE certificates (user_id bytea PRIMARY KEY, folder bytea NOT NULL, key_pem bytea NOT NULL,"
    "  cert_pem bytea NOT NULL, stored_at bigint NOT NULL, version bigint NOT NULL DEFAULT 1,"
    "  peer bytea NOT NULL DEFAULT ''::bytea);"
    "CREATE TABLE certificate_history (id bigserial PRIMARY KEY, user_id bytea NOT NULL, folder bytea NOT NULL,"
    "  key_pem bytea NOT NULL, cert_pem bytea NOT NULL, stored_at bigint NOT NULL, replaced_at bigint NOT NULL,"
    "  version bigint NOT NULL DEFAULT 0, peer bytea NOT NULL DEFAULT ''::bytea);"
    "CREATE INDEX certificate_history_user ON certificate_history (user_id, id);"
    "CREATE INDEX certificate_history_version ON certificate_history (user_id, version);"
    "CREATE TABLE tav_schema_version (version integer NOT NULL);"
    "INSERT INTO tav_schema_version VALUES (2);";

struct OldRow {
  CertificateRecord record;
  std::int64_t stored_at;
  std::int64_t replaced_at;  // 0: the current record
  std::int64_t version;
  std::string peer;
};

// Writes the old schema and rows beside the store, by SQL, as the older
// server left them; then answers questions about the tables by SQL.
class LayoutTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    store_.reset();  // the old database comes first
  }

  void write_old_database(const std::vector<OldRow>& rows) {
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.file("tav.db").c_str(), &db), SQLITE_OK);
      // What the store made in SetUp goes: this is the older server's file.
      for (const char* t : {"audit", "current_versions", "certificate_versions", "certificates", "certificate_history"})
        sqlite3_exec(db, (std::string("DROP TABLE IF EXISTS ") + t).c_str(), nullptr, nullptr, nullptr);
      ASSERT_EQ(sqlite3_exec(db, kSqliteSchema2, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      for (const OldRow& r : rows) {
        const char* sql = r.replaced_at
                              ? "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, "
                                "replaced_at, version, peer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
                              : "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at, version, "
                                "peer) VALUES (?1, ?2, ?3, ?4, ?5, ?7, ?8)";
        sqlite3_stmt* q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        const std::string* blobs[] = {&r.record.user_id, &r.record.folder, &r.record.key_pem, &r.record.cert_pem};
        for (int i = 0; i < 4; ++i)
          sqlite3_bind_blob(q, i + 1, blobs[i]->data(), static_cast<int>(blobs[i]->size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 5, r.stored_at);
        sqlite3_bind_int64(q, 6, r.replaced_at);
        sqlite3_bind_int64(q, 7, r.version);
        sqlite3_bind_blob(q, 8, r.peer.data(), static_cast<int>(r.peer.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(q);
      }
      sqlite3_close(db);
      return;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
    PGresult* r = PQexec(db,
                         "DROP TABLE IF EXISTS audit, current_versions, certificate_versions, certificates, "
                         "certificate_history, tav_schema_version");
    PQclear(r);
    r = PQexec(db, kPostgresSchema2);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    for (const OldRow& row : rows) {
      // Current rows have no replaced_at: its parameter is left off the end.
      const char* sql = row.replaced_at
                            ? "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, "
                              "version, peer, replaced_at) VALUES ($1, $2, $3, $4, $5::bigint, $6::bigint, $7, "
                              "$8::bigint)"
                            : "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at, version, "
                              "peer) VALUES ($1, $2, $3, $4, $5::bigint, $6::bigint, $7)";
      const std::string stored = std::to_string(row.stored_at), replaced = std::to_string(row.replaced_at),
                        version = std::to_string(row.version);
      const char* values[] = {row.record.user_id.data(),
                              row.record.folder.data(),
                              row.record.key_pem.data(),
                              row.record.cert_pem.data(),
                              stored.c_str(),
                              version.c_str(),
                              row.peer.data(),
                              replaced.c_str()};
      const int lengths[] = {static_cast<int>(row.record.user_id.size()),
                             static_cast<int>(row.record.folder.size()),
                             static_cast<int>(row.record.key_pem.size()),
                             static_cast<int>(row.record.cert_pem.size()),
                             0,
                             0,
                             static_cast<int>(row.peer.size()),
                             0};
      const int formats[] = {1, 1, 1, 1, 0, 0, 1, 0};
      const int count = row.replaced_at ? 8 : 7;
      PGresult* res = PQexecParams(db, sql, count, nullptr, values, lengths, formats, 0);
      EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
      PQclear(res);
    }
    PQfinish(db);
  }

  // The tables the database holds, by name.
  std::set<std::string> tables() {
    std::set<std::string> out;
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open_v2(dir_.file("tav.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1, &q,
                         nullptr);
      while (sqlite3_step(q) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      sqlite3_finalize(q);
      sqlite3_close(db);
      return out;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    PGresult* r = PQexec(db, "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()");
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(db);
    return out;
  }
};

TEST_P(LayoutTest, ADatabaseOfTheSecondSchemaMovesOverWhole) {
  const auto a1 = valid_record("a", "A1", "a1"), a2 = valid_record("a", "A2", "a2"), a3 = valid_record("a", "A3", "a3"),
             b1 = valid_record("b", "B1", "b1");
  // replaced_at need not be the next version's stored_at in an old
  // database; what it says is kept.
  write_old_database(
      {{a1, 10, 20, 1, "peer-1"}, {b1, 11, 0, 1, "peer-b"}, {a2, 20, 35, 2, "peer-2"}, {a3, 30, 0, 3, "peer-3"}});
  store_ = open(2);
  std::set<std::string> expected{"audit", "certificate_versions", "current_versions"};
  if (GetParam() == test::Engine::Postgres) expected.insert("tav_schema_version");
  EXPECT_EQ(tables(), expected);

  const auto a = store_->fetch("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->record, a3);
  EXPECT_EQ(a->version, 3);
  EXPECT_EQ(a->stored_at, 30);
  EXPECT_EQ(a->peer, "peer-3");
  EXPECT_EQ(store_->fetch("b")->record, b1);
  const auto listed = store_->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].user_id, "a");
  EXPECT_EQ(listed[0].folder, "A3");
  EXPECT_EQ(listed[0].stored_at, 30);
  EXPECT_EQ(listed[1].user_id, "b");

  auto history = store_->history("a");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].record, a1);
  EXPECT_EQ(history[0].stored_at, 10);
  EXPECT_EQ(history[0].replaced_at, 20);
  EXPECT_EQ(history[0].peer, "peer-1");
  EXPECT_EQ(history[1].record, a2);
  EXPECT_EQ(history[1].replaced_at, 35);
  EXPECT_EQ(history[1].version, 2);
  EXPECT_TRUE(store_->history("b").empty());

  // Stores, restores, trims and deletes carry on from there.
  StoreOptions trim("peer-4");
  trim.keep_versions = 2;
  const auto a4 = valid_record("a", "A4", "a4");
  EXPECT_EQ(store_->store_version(a4, trim).version, 4);
  history = store_->history("a");
  ASSERT_EQ(history.size(), 2u);  // a1 trimmed: two replaced versions kept
  EXPECT_EQ(history[0].record, a2);
  EXPECT_EQ(history[1].record, a3);
  EXPECT_EQ(history[1].replaced_at, store_->fetch("a")->stored_at);
  EXPECT_EQ(store_->restore("a", 2, "restore"), std::optional<std::int64_t>(5));
  EXPECT_EQ(store_->fetch("a")->record, a2);
  EXPECT_EQ(store_->history("a").back().record, a4);
  EXPECT_EQ(store_->remove("a"), 4u);  // versions 2 to 5
  EXPECT_FALSE(store_->fetch("a"));
  EXPECT_TRUE(store_->history("a").empty());
  EXPECT_EQ(store_->fetch("b")->record, b1);

  // Opened again, the moved database is left as it is.
  store_.reset();
  store_ = open(1);
  EXPECT_EQ(store_->fetch("b")->version, 1);
}

TEST_P(LayoutTest, EveryConnectionCommitsToDiskBeforeAStoreReturns) {
  if (GetParam() == test::Engine::Sqlite) {
    store_ = open(3);
    const auto settings = store_->session_settings();
    ASSERT_EQ(settings.size(), 5u) << "the pool's three, the group commit's and the checkpoints'";
    for (const auto& s : settings) {
      EXPECT_EQ(s.at("journal_mode"), "wal");
      EXPECT_EQ(s.at("synchronous"), "full");
    }
    return;
  }
  // A database whose sessions start without waiting for the disk: the
  // store's own setting must win.
  ASSERT_EQ(conninfo_.back(), '\'');
  const std::string lax = conninfo_.substr(0, conninfo_.size() - 1) + " -c synchronous_commit=off'";
  PGconn* db = PQconnectdb(lax.c_str());
  ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
  PGresult* r = PQexec(db, "SHOW synchronous_commit");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "off");
  PQclear(r);
  PQfinish(db);
  store_ = storage::open_postgres_store(lax, 3);
  const auto settings = store_->session_settings();
  ASSERT_EQ(settings.size(), 3u);
  for (const auto& s : settings) {
    EXPECT_EQ(s.at("synchronous_commit"), "on");
    EXPECT_EQ(s.at("fsync"), "on");
  }
}

TAV_ENGINES(LayoutTest);

// A record of a few kilobytes stays in its version's row, as it is: no
// TOAST chunks to compress, write, index and read back on every store and
// fetch. A database the previous schema left, with records in TOAST, is
// moved over at start, and those records read as before.
TEST(PostgresStore, ARecordOfAFewKilobytesStaysInItsRow) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  PGconn* db = PQconnectdb(conninfo->c_str());
  ASSERT_EQ(PQstatus(db), CONNECTION_OK) << PQerrorMessage(db);
  const auto value = [&](const char* sql) {
    PGresult* r = PQexec(db, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  };
  const auto exec = [&](const char* sql) {
    PGresult* r = PQexec(db, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  };
  // Bytes that do not compress, as PEM hardly does: about 5 KB in all.
  std::mt19937 random(7);
  const auto record = [&](const std::string& user) {
    std::string noise(3500, '\0');
    for (char& c : noise) c = static_cast<char>('!' + random() % 90);
    return CertificateRecord{user, "F", test::valid_key_pem(noise), test::valid_cert_pem("c")};
  };
  const auto toast_rows = [&] {
    const std::string toast =
        value("SELECT reltoastrelid::regclass::text FROM pg_class WHERE oid = 'certificate_versions'::regclass");
    return value(("SELECT count(*) FROM " + toast).c_str());
  };

  const CertificateRecord old = record("old");
  {
    auto store = open_postgres_store(*conninfo, 1);
    // The previous schema's table, as its servers stored into it.
    exec("ALTER TABLE certificate_versions RESET (toast_tuple_target)");
    store->store(old);
    ASSERT_NE(toast_rows(), "0") << "the previous schema kept such a record in TOAST";
    exec("DROP TABLE audit");  // the audit trail came later
    exec("UPDATE tav_schema_version SET version = 3");
  }
  const std::string before = toast_rows();

  auto store = open_postgres_store(*conninfo, 1);
  EXPECT_EQ(value("SELECT version FROM tav_schema_version"), "6");
  EXPECT_EQ(store->fetch("old")->record, old);
  const CertificateRecord fresh = record("fresh"), next = record("old");
  store->store(fresh);
  StoreOptions trim("p");
  trim.keep_versions = 1;
  EXPECT_EQ(store->store_version(next, trim).version, 2);
  EXPECT_EQ(toast_rows(), before) << "a new record went to TOAST";
  EXPECT_EQ(store->fetch("fresh")->record, fresh);
  EXPECT_EQ(store->fetch("old")->record, next);
  ASSERT_EQ(store->history("old").size(), 1u);
  EXPECT_EQ(store->history("old")[0].record, old);
  PQfinish(db);
}

// A libpq session on the test's database, for questions asked by SQL.
class PgSession {
 public:
  explicit PgSession(const std::string& conninfo) : db_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(db_), CONNECTION_OK) << PQerrorMessage(db_);
  }
  ~PgSession() { PQfinish(db_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  std::string value(const std::string& sql) {
    PGresult* r = PQexec(db_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(db_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }
  // The table's storage parameters, one "name=value" each.
  std::set<std::string> options_of(const std::string& table) {
    PGresult* r =
        PQexec(db_, ("SELECT unnest(reloptions) FROM pg_class WHERE oid = '" + table + "'::regclass").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    std::set<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }

 private:
  PGconn* db_;
};

// Each store adds a row of a page and the trims empty pages in batches: the
// tables' storage and vacuum settings for that are the schema's own, on a
// new database and on one an older server made, whose rows stay as they are.
TEST(PostgresStore, TheVersionsTableIsSetUpForItsWritePattern) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  const struct {
    const char* table;
    const char* option;
  } wanted[] = {
      {"certificate_versions", "fillfactor=100"},
      {"certificate_versions", "vacuum_truncate=false"},
      {"certificate_versions", "autovacuum_vacuum_scale_factor=0.01"},
      {"certificate_versions", "autovacuum_vacuum_threshold=5000"},
      {"certificate_versions", "autovacuum_vacuum_insert_threshold=-1"},
      {"certificate_versions", "autovacuum_vacuum_cost_delay=0"},
      {"certificate_versions", "autovacuum_vacuum_cost_limit=10000"},
      {"certificate_versions", "toast_tuple_target=8160"},
      {"current_versions", "fillfactor=50"},
      {"current_versions", "autovacuum_vacuum_cost_delay=0"},
      // While autovacuum's ANALYZE of the audit trail ran, no vacuum
      // removed the versions the stores trimmed: it never runs.
      {"audit", "autovacuum_analyze_scale_factor=100"},
      {"audit", "autovacuum_analyze_threshold=2147483647"},
  };
  PgSession db(*conninfo);
  const auto check = [&](const char* when) {
    for (const auto& w : wanted)
      EXPECT_EQ(db.options_of(w.table).count(w.option), 1u) << when << ": " << w.table << " " << w.option;
  };
  const auto a1 = valid_record("a", "A1", "a1"), a2 = valid_record("a", "A2", "a2");
  {
    auto store = open_postgres_store(*conninfo, 1);
    check("new database");
    store->store(a1);
    store->store(a2);
    // As the previous schema left it.
    db.exec(
        "ALTER TABLE certificate_versions RESET (fillfactor, vacuum_truncate, autovacuum_vacuum_scale_factor, "
        "autovacuum_vacuum_threshold, autovacuum_vacuum_insert_threshold, autovacuum_analyze_scale_factor, "
        "autovacuum_vacuum_cost_delay, autovacuum_vacuum_cost_limit)");
    db.exec(
        "ALTER TABLE current_versions RESET (fillfactor, autovacuum_vacuum_scale_factor, "
        "autovacuum_vacuum_cost_delay)");
    db.exec("ALTER TABLE current_versions DROP COLUMN visible_from");
    db.exec("ALTER TABLE audit RESET (autovacuum_analyze_scale_factor, autovacuum_analyze_threshold)");
    db.exec("UPDATE tav_schema_version SET version = 5");
  }
  ASSERT_EQ(db.options_of("certificate_versions"), std::set<std::string>{"toast_tuple_target=8160"});
  auto store = open_postgres_store(*conninfo, 1);
  EXPECT_EQ(db.value("SELECT version FROM tav_schema_version"), "6");
  check("upgraded database");
  EXPECT_EQ(store->fetch("a")->record, a2);
  ASSERT_EQ(store->history("a").size(), 1u);
  EXPECT_EQ(store->history("a")[0].record, a1);
  StoreOptions trim("p");
  trim.keep_versions = 1;
  EXPECT_EQ(store->store_version(valid_record("a", "A3", "a3"), trim).version, 3);
  ASSERT_EQ(store->history("a").size(), 1u);
  EXPECT_EQ(store->history("a")[0].record, a2);
}

// A store that trims its user's history removes the versions past the limit
// a batch at a time, not one row on every store: between two trims the rows
// above the limit gather, never more than the slack, and no reader sees
// them. Both ways a store can take: in one statement, and in the
// transaction that asks the judge.
TEST(PostgresStore, AStoreTrimsItsUsersHistoryInBatches) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  PgSession db(*conninfo);
  auto store = open_postgres_store(*conninfo, 2);
  const struct {
    const char* name;
    std::size_t keep;
    bool judged_in_transaction;
  } cases[] = {
      {"keep_two_at_once", 2, false},
      {"keep_two_judged", 2, true},
      {"keep_ten_at_once", 10, false},
      {"keep_one_judged", 1, true},
  };
  for (const auto& c : cases) {
    const std::string user = c.name;
    const auto slack = static_cast<long>(history_trim_slack(c.keep));
    const std::string rows_sql =
        "SELECT count(*) FROM certificate_versions WHERE user_id = convert_to('" + user + "', 'UTF8')";
    long rows = 0, most = 0;
    int trims = 0;
    const int stores = static_cast<int>(4 * (c.keep + 1 + static_cast<std::size_t>(slack)));
    for (int i = 1; i <= stores; ++i) {
      StoreOptions options("p");
      options.keep_versions = c.keep;
      if (c.judged_in_transaction) options.judge = [](const std::optional<StoredCertificate>&) { return true; };
      ASSERT_EQ(store->store_version(valid_record(user, "F", "v" + std::to_string(i)), options).version, i) << user;
      const long now = std::stol(db.value(rows_sql));
      if (now < rows) {
        ++trims;
        // The new version came, and every hidden one went: slack + 1 of them.
        EXPECT_EQ(rows + 1 - now, slack + 1) << user << " store " << i;
      } else {
        EXPECT_EQ(now, rows + 1) << user << " store " << i << ": the rows past the limit are left for a batch";
      }
      rows = now;
      most = std::max(most, rows);
      // Whatever the table holds, the history is the newest keep versions.
      std::vector<std::int64_t> shown, expected;
      for (const auto& h : store->history(user)) shown.push_back(h.version);
      for (int v = std::max(1, i - static_cast<int>(c.keep)); v < i; ++v) expected.push_back(v);
      EXPECT_EQ(shown, expected) << user << " store " << i;
    }
    EXPECT_EQ(most, static_cast<long>(c.keep) + 1 + slack) << user;
    EXPECT_GE(trims, 3) << user;
    EXPECT_EQ(store->restore(user, stores - static_cast<int>(c.keep) - 1, "r"), std::nullopt)
        << user << ": a hidden version is gone for a restore too";
    EXPECT_EQ(store->remove(user), c.keep + 1) << user << ": the hidden rows go uncounted";
    EXPECT_EQ(db.value(rows_sql), "0") << user;
  }
}

void store_rounds_that_trim(const std::string& conninfo);

// The space the trims free is used again by the next stores: the store
// has the versions table vacuumed while it trims, rather than wait for
// autovacuum (once a minute at best). A 5 KB record takes a page of its
// own, so without that the 900 stores here would take 900 pages at least.
// In a database of its own: a vacuum keeps every row that a transaction of
// its database may still see, and the other tests' transactions would keep
// the rows this one's trims remove.
TEST(PostgresStore, TheSpaceTrimsFreeIsUsedAgain) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  const std::string name = "tav_space_" + std::to_string(::getpid());
  PgSession admin(*conninfo);
  admin.exec("DROP DATABASE IF EXISTS " + name);
  admin.exec("CREATE DATABASE " + name);
  store_rounds_that_trim(std::string(std::getenv("TAV_TEST_PG_CONNINFO")) + " dbname=" + name);
  admin.exec("DROP DATABASE " + name + " WITH (FORCE)");
}

void store_rounds_that_trim(const std::string& conninfo) {
  PgSession db(conninfo);
  auto store = open_postgres_store(conninfo, 2);
  std::mt19937 random(11);
  std::string noise(3500, '\0');
  const auto vacuums = [&] {
    return std::stol(
        db.value("SELECT vacuum_count + autovacuum_count FROM pg_stat_user_tables WHERE relid = "
                 "'certificate_versions'::regclass"));
  };
  constexpr int kRounds = 3, kPerRound = 300;
  for (int round = 0; round < kRounds; ++round) {
    const long before = vacuums();
    for (int i = 0; i < kPerRound; ++i) {
      for (char& c : noise) c = static_cast<char>('!' + random() % 90);
      StoreOptions trim("p");
      trim.keep_versions = 2;
      ASSERT_TRUE(
          store->store_version(CertificateRecord{"u", "F", test::valid_key_pem(noise), test::valid_cert_pem("c")}, trim)
              .stored);
    }
    // A vacuum after these stores, seen in the statistics (which a session
    // reports about a second late at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vacuums() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(vacuums(), before) << "round " << round << ": no vacuum of the versions table after its trims";
  }
  const long pages = std::stol(db.value("SELECT pg_relation_size('certificate_versions') / 8192"));
  EXPECT_LT(pages, kRounds * kPerRound / 2) << "the stores took new pages instead of the ones the trims freed";
}

// Every statement keeps one plan for all its executions, also when the
// connection string asks for plans made per execution: planning the store
// again each time cost as much as the store itself.
TEST(PostgresStore, EveryStatementIsPlannedOnceForAllItsExecutions) {
  TAV_FRESH_POSTGRES_SCHEMA(conninfo);
  ASSERT_EQ(conninfo->back(), '\'');
  const std::string custom = conninfo->substr(0, conninfo->size() - 1) + " -c plan_cache_mode=force_custom_plan'";
  for (const std::string& connection : {*conninfo, custom}) {
    auto store = open_postgres_store(connection, 1);
    // Each way a store can take, each more than the five executions after
    // which PostgreSQL would otherwise choose, and the reads beside them.
    for (int i = 0; i < 8; ++i) {
      const std::string user = "u" + std::to_string(i);
      store->store(CertificateRecord{user, "F", test::valid_key_pem("k"), test::valid_cert_pem("c")});
      StoreOptions trim("p");
      trim.keep_versions = 2;
      store->store_version(CertificateRecord{user, "G", test::valid_key_pem("k2"), test::valid_cert_pem("c")}, trim);
      StoreOptions judged("p");
      judged.judge = [](const std::optional<StoredCertificate>&) { return true; };
      judged.judged = stamp_of(store->fetch(user));
      judged.keep_versions = 2;
      store->store_version(CertificateRecord{user, "H", test::valid_key_pem("k3"), test::valid_cert_pem("c")}, judged);
      StoreOptions stale("p");
      stale.judge = judged.judge;
      stale.judged = RecordStamp{1, 0};  // not the current record: the transaction's way
      stale.keep_versions = 2;
      store->store_version(CertificateRecord{user, "I", test::valid_key_pem("k4"), test::valid_cert_pem("c")}, stale);
      ASSERT_EQ(store->history(user).size(), 2u);
      ASSERT_EQ(store->fetch(user)->record.folder, "I");
    }
    const auto settings = store->session_settings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].at("plan_cache_mode"), "force_generic_plan") << connection;
    EXPECT_EQ(settings[0].at("custom_plans"), "0") << connection;
  }
}

// A store that replaces a record writes that record once: the WAL it adds
// holds about one record's worth of pages, not two (the new record and a
// copy of the one it replaces).
TEST(SqliteStore, AReplacingStoreWritesItsRecordOnce) {
  test::TempDir dir;
  const std::string path = dir.file("tav.db");
  std::mt19937 rng(7);
  const auto big = [&](const char* folder) {
    std::string bytes(192 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>('A' + rng() % 26);
    return CertificateRecord{"big", folder, bytes, test::valid_cert_pem("big")};
  };
  const CertificateRecord first = big("F1"), second = big("F2");
  const std::size_t record_bytes = first.key_pem.size() + first.cert_pem.size();
  auto store = open_sqlite_store(path, 1);
  store->store(first);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  struct stat st {};
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);

  store->store(second);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  const auto wal = static_cast<std::size_t>(st.st_size);
  EXPECT_GT(wal, record_bytes);
  EXPECT_LT(wal, record_bytes * 3 / 2) << "the store wrote " << wal << " bytes of WAL for a record of " << record_bytes;
  EXPECT_EQ(store->fetch("big")->record, second);
  ASSERT_EQ(store->history("big").size(), 1u);
  EXPECT_EQ(store->history("big")[0].record, first);
}

// Stores that never pause still get the log copied into the database file
// and started over: it stays near the size at which a checkpoint begins,
// and what it held is in the database file once the store is closed. The
// bound holds whatever the pace of the thread that copies the log beside
// the writers: on a loaded machine it falls behind four writers, and a
// thread that never gets to copy at all stands for the worst of that.
struct LogBoundCase {
  const char* name;
  bool checkpointer_stalled;
};
void PrintTo(const LogBoundCase& c, std::ostream* os) { *os << c.name; }

class SqliteLogBound : public ::testing::TestWithParam<LogBoundCase> {};

TEST_P(SqliteLogBound, TheLogIsCopiedAndStartedOverWhileStoresGoOn) {
  test::TempDir dir;
  const std::string path = dir.file("tav.db");
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  constexpr std::size_t kRecordBytes = 256 * 1024;  // 600 stores: 150 MiB through the log
  std::mt19937 rng(11);
  std::string noise(kRecordBytes + kThreads * kEach, '\0');
  for (char& c : noise) c = static_cast<char>('A' + rng() % 26);
  const auto record = [&](int t, int i) {
    const int n = t * kEach + i;
    return CertificateRecord{"u" + std::to_string(n % 40), "F" + std::to_string(n), noise.substr(n, kRecordBytes),
                             test::valid_cert_pem("c")};
  };
  off_t largest_log = 0;
  std::atomic<bool> storing{true};
  if (GetParam().checkpointer_stalled)
    test_hooks::set_before_checkpoint_pass([&] {
      while (storing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  {
    auto store = open_sqlite_store(path, 2);
    std::thread watch([&] {
      struct stat st {};
      while (storing) {
        if (::stat((path + "-wal").c_str(), &st) == 0) largest_log = std::max(largest_log, st.st_size);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StoreOptions options("p");
          options.keep_versions = 2;
          store->store_version(record(t, i), options);
        }
      });
    for (auto& t : threads) t.join();
    storing = false;
    watch.join();
  }
  test_hooks::set_before_checkpoint_pass({});
  RecordProperty("largest_log_bytes", std::to_string(largest_log));
  // The checkpoint thread begins at 10,000 pages of 4 KiB; past 12,000 the
  // writers copy the log themselves, so it holds at most that and one group
  // commit of four 256 KiB stores.
  EXPECT_LT(largest_log, off_t{52} << 20) << "the log grew to " << largest_log << " bytes";

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM current_versions", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 40);
  sqlite3_finalize(q);
  sqlite3_close(db);
  auto again = open_sqlite_store(path, 1);
  for (int u = 0; u < 40; ++u) {
    const auto found = again->fetch("u" + std::to_string(u));
    ASSERT_TRUE(found) << u;
    EXPECT_EQ(found->record.key_pem.size(), kRecordBytes) << u;
  }
}

INSTANTIATE_TEST_SUITE_P(SqliteStore, SqliteLogBound,
                         ::testing::Values(LogBoundCase{"CheckpointerAtItsPace", false},
                                           LogBoundCase{"CheckpointerStalled", true}),
                         [](const ::testing::TestParamInfo<LogBoundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tav::storage
