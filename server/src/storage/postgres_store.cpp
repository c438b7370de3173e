// The PostgreSQL engine through libpq: a pool of connections, prepared
// statements with binary parameters and results (bytea stays bytes, never
// text in some client encoding), schema kept in tav_schema_version.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "storage/pool.h"
#include "storage/store.h"

namespace tav::storage {
namespace {

const char* const kMigrations[] = {
    "CREATE TABLE certificates ("
    "  user_id bytea PRIMARY KEY,"
    "  folder bytea NOT NULL,"
    "  key_pem bytea NOT NULL,"
    "  cert_pem bytea NOT NULL,"
    "  stored_at bigint NOT NULL"
    ");"
    "CREATE TABLE certificate_history ("
    "  id bigserial PRIMARY KEY,"
    "  user_id bytea NOT NULL,"
    "  folder bytea NOT NULL,"
    "  key_pem bytea NOT NULL,"
    "  cert_pem bytea NOT NULL,"
    "  stored_at bigint NOT NULL,"
    "  replaced_at bigint NOT NULL"
    ");"
    "CREATE INDEX certificate_history_user ON certificate_history (user_id, id);",

    // Version numbers and the peer that stored each version. Records from
    // before are numbered in the order they were stored; their peer is unknown.
    "ALTER TABLE certificates ADD COLUMN version bigint NOT NULL DEFAULT 1,"
    "  ADD COLUMN peer bytea NOT NULL DEFAULT ''::bytea;"
    "ALTER TABLE certificate_history ADD COLUMN version bigint NOT NULL DEFAULT 0,"
    "  ADD COLUMN peer bytea NOT NULL DEFAULT ''::bytea;"
    "UPDATE certificate_history SET version = (SELECT count(*) FROM certificate_history AS h"
    "  WHERE h.user_id = certificate_history.user_id AND h.id <= certificate_history.id);"
    "UPDATE certificates SET version = 1 + (SELECT count(*) FROM certificate_history AS h"
    "  WHERE h.user_id = certificates.user_id);"
    "CREATE INDEX certificate_history_version ON certificate_history (user_id, version);",

    // One row per version, the current one included, and a small row per
    // user naming its current version: a store writes its record once
    // instead of also copying the one it replaces, and writers of one user
    // queue on the small row's lock. A version's replaced_at is the
    // stored_at of the version after it; only rows from before keep the
    // time they were given.
    "CREATE TABLE certificate_versions ("
    "  id bigserial PRIMARY KEY,"
    "  user_id bytea NOT NULL,"
    "  version bigint NOT NULL,"
    "  stored_at bigint NOT NULL,"
    "  peer bytea NOT NULL,"
    "  replaced_at bigint,"
    "  folder bytea NOT NULL,"
    "  key_pem bytea NOT NULL,"
    "  cert_pem bytea NOT NULL"
    ");"
    "INSERT INTO certificate_versions (user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem)"
    "  SELECT user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem FROM certificate_history"
    "  ORDER BY id;"
    "INSERT INTO certificate_versions (user_id, version, stored_at, peer, replaced_at, folder, key_pem, cert_pem)"
    "  SELECT user_id, version, stored_at, peer, NULL, folder, key_pem, cert_pem FROM certificates;"
    "CREATE TABLE current_versions ("
    "  user_id bytea PRIMARY KEY,"
    "  version bigint NOT NULL,"
    "  record bigint NOT NULL"
    ");"
    "INSERT INTO current_versions (user_id, version, record)"
    "  SELECT user_id, version, id FROM certificate_versions WHERE replaced_at IS NULL;"
    "DROP TABLE certificate_history;"
    "DROP TABLE certificates;"
    "CREATE INDEX certificate_versions_user ON certificate_versions (user_id, version);",
};
constexpr int kSchemaVersion = sizeof(kMigrations) / sizeof(kMigrations[0]);

// Any constant will do as long as every server uses the same one: it keeps
// two servers starting together from migrating at once.
constexpr const char* kMigrationLock = "7001";

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::int64_t read_int8(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(v);
}

std::string int8_bytes(std::int64_t value) {
  std::string out(8, '\0');
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Owns the libpq handle, so that a constructor that throws half-way still
// releases it.
struct PgHandle {
  PGconn* conn;
  ~PgHandle() {
    if (conn) PQfinish(conn);
  }
};

class Connection {
 public:
  explicit Connection(const std::string& conninfo) : owner_{PQconnectdb(conninfo.c_str())}, conn_(owner_.conn) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw StorageError(std::string("postgres: cannot connect: ") + (conn_ ? PQerrorMessage(conn_) : "out of memory"));
    // The default verbosity adds DETAIL lines, which can quote row values
    // (user IDs) into messages that end up in the log.
    PQsetErrorVerbosity(conn_, PQERRORS_TERSE);
    setup_session();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void migrate() {
    command("SELECT pg_advisory_lock($1::bigint)", {kMigrationLock});
    try {
      command("CREATE TABLE IF NOT EXISTS tav_schema_version (version integer NOT NULL)", {});
      Result r = query("SELECT version FROM tav_schema_version", {}, 0);
      int have = PQntuples(r.get()) > 0 ? std::atoi(PQgetvalue(r.get(), 0, 0)) : 0;
      // A newer server's tables may hold what this one would misread or
      // overwrite: refuse before touching anything.
      if (have > kSchemaVersion) throw StorageError("postgres: " + newer_schema(have, kSchemaVersion));
      command("BEGIN", {});
      for (; have < kSchemaVersion; ++have) script(kMigrations[have]);
      command("DELETE FROM tav_schema_version", {});
      const std::string v = std::to_string(kSchemaVersion);
      command("INSERT INTO tav_schema_version (version) VALUES ($1::integer)", {v.c_str()});
      command("COMMIT", {});
    } catch (...) {
      abandon_transaction();
      command("SELECT pg_advisory_unlock($1::bigint)", {kMigrationLock});
      throw;
    }
    command("SELECT pg_advisory_unlock($1::bigint)", {kMigrationLock});
  }

  void prepare() {
    prepare_one("fetch",
                "SELECT v.folder, v.key_pem, v.cert_pem, v.stored_at, v.version, v.peer FROM current_versions AS c "
                "JOIN certificate_versions AS v ON v.id = c.record WHERE c.user_id = $1");
    // The row lock orders concurrent writers of one user: the second waits
    // for the first to commit and then sees its version.
    prepare_one("lock_current", "SELECT version, record FROM current_versions WHERE user_id = $1 FOR UPDATE");
    // The same lock with the record it names, in one round trip. When the
    // lock had to wait for another writer, this statement still reads the
    // versions with the snapshot it began with, which does not hold the one
    // that writer made current: the record comes back empty, and is read
    // again below now that the lock is held.
    prepare_one("lock_with_record",
                "SELECT c.version, c.record, v.folder, v.key_pem, v.cert_pem, v.stored_at, v.version, v.peer "
                "FROM (SELECT version, record FROM current_versions WHERE user_id = $1 FOR UPDATE) AS c "
                "LEFT JOIN certificate_versions AS v ON v.id = c.record");
    // Read after the lock is held, in a statement of its own: a statement
    // that waited for the lock still reads with the snapshot it began with,
    // which does not hold the version the other writer just made current.
    prepare_one("record_by_id",
                "SELECT folder, key_pem, cert_pem, stored_at, version, peer FROM certificate_versions WHERE id = $1");
    prepare_one("last_version",
                "SELECT coalesce(max(version), 0)::bigint FROM certificate_versions WHERE user_id = $1");
    // A first store for a user claims the user's row; a conflicting
    // concurrent first store gets nothing here (and stores nothing), then
    // waits on the row lock and takes the replace path, so no replaced
    // record escapes the history.
    prepare_one("insert_new",
                "WITH c AS (INSERT INTO current_versions (user_id, version, record) "
                "VALUES ($1, $6, nextval(pg_get_serial_sequence('certificate_versions', 'id'))) "
                "ON CONFLICT (user_id) DO NOTHING RETURNING record) "
                "INSERT INTO certificate_versions (id, user_id, version, stored_at, peer, folder, key_pem, cert_pem) "
                "SELECT record, $1, $6, $5, $7, $2, $3, $4 FROM c");
    // The new version and the user's row pointing at it, in one statement.
    prepare_one("replace",
                "WITH v AS (INSERT INTO certificate_versions "
                "(user_id, version, stored_at, peer, folder, key_pem, cert_pem) "
                "VALUES ($1, $6, $5, $7, $2, $3, $4) RETURNING id) "
                "UPDATE current_versions SET version = $6, record = (SELECT id FROM v) WHERE user_id = $1");
    // The same, and the user's replaced versions past the newest $8
    // trimmed, still in one round trip, through the (user_id, version)
    // index: the work is that user's rows alone. The trim reads the
    // versions as they were before this statement, which is all it needs:
    // the new one is never trimmed. The store holds the user's row lock
    // already, so it must never wait for a version row that the purge or a
    // delete holds while that one waits for the user's row: rows another
    // transaction has locked are left to it, as it is removing them.
    prepare_one("replace_and_trim",
                "WITH v AS (INSERT INTO certificate_versions "
                "(user_id, version, stored_at, peer, folder, key_pem, cert_pem) "
                "VALUES ($1, $6, $5, $7, $2, $3, $4) RETURNING id), "
                "trimmed AS (DELETE FROM certificate_versions WHERE id IN (SELECT id FROM certificate_versions "
                "WHERE user_id = $1 AND version <= (SELECT version FROM certificate_versions WHERE user_id = $1 "
                "AND version < $6 ORDER BY version DESC LIMIT 1 OFFSET $8::bigint) FOR UPDATE SKIP LOCKED)) "
                "UPDATE current_versions SET version = $6, record = (SELECT id FROM v) WHERE user_id = $1");
    prepare_one("list",
                "SELECT c.user_id, v.folder, v.stored_at FROM current_versions AS c "
                "JOIN certificate_versions AS v ON v.id = c.record ORDER BY c.user_id");
    // A version's replacement is the version after it, the current one
    // included; the current one itself is left out.
    prepare_one("history",
                "SELECT folder, key_pem, cert_pem, stored_at, replaced, version, peer FROM ("
                "SELECT id, folder, key_pem, cert_pem, stored_at, version, peer, "
                "coalesce(replaced_at, lead(stored_at) OVER (ORDER BY version, id), 0) AS replaced "
                "FROM certificate_versions WHERE user_id = $1) AS h "
                "WHERE id IS DISTINCT FROM (SELECT record FROM current_versions WHERE user_id = $1) "
                "ORDER BY version, id");
    prepare_one("old_version",
                "SELECT folder, key_pem, cert_pem FROM certificate_versions WHERE user_id = $1 AND version = $2 "
                "ORDER BY id DESC LIMIT 1");
    prepare_one("remove_history", "DELETE FROM certificate_versions WHERE user_id = $1");
    prepare_one("remove_current", "DELETE FROM current_versions WHERE user_id = $1");
    // A version with more than $1 newer ones, the current one among them,
    // is past what the retention keeps.
    prepare_one("purge_count",
                "DELETE FROM certificate_versions WHERE (SELECT count(*) FROM certificate_versions AS n "
                "WHERE n.user_id = certificate_versions.user_id AND n.version > certificate_versions.version) "
                "> $1::bigint");
    // The current version has none after it, so it is never old enough.
    prepare_one("purge_age",
                "DELETE FROM certificate_versions WHERE coalesce(replaced_at, (SELECT n.stored_at FROM "
                "certificate_versions AS n WHERE n.user_id = certificate_versions.user_id AND n.version > "
                "certificate_versions.version ORDER BY n.version LIMIT 1)) < $1::bigint");
  }

  // A connection that the database dropped is reopened before use, so one
  // restart of PostgreSQL does not leave the pool broken for good.
  void ensure_open() {
    if (PQstatus(conn_) == CONNECTION_OK) return;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) throw StorageError("postgres: connection lost and reconnect failed");
    setup_session();
    prepare();
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) {
    Result r = run("fetch", {user_id});
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return record_of(r, user_id);
  }

  StoreResult store(const CertificateRecord& rec, const StoreOptions& options) {
    StoreResult out;
    in_transaction([&] { out = put(rec, options); });
    return out;
  }

  std::vector<Listing> list() {
    Result r = run("list", {});
    std::vector<Listing> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out.push_back(Listing{bytes(r, i, 0), bytes(r, i, 1), read_int8(PQgetvalue(r.get(), i, 2))});
    return out;
  }

  std::vector<HistoryEntry> history(std::string_view user_id) {
    Result r = run("history", {user_id});
    std::vector<HistoryEntry> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out.push_back(HistoryEntry{CertificateRecord{std::string(user_id), bytes(r, i, 0), bytes(r, i, 1), bytes(r, i, 2)},
                                 read_int8(PQgetvalue(r.get(), i, 3)), read_int8(PQgetvalue(r.get(), i, 4)),
                                 read_int8(PQgetvalue(r.get(), i, 5)), bytes(r, i, 6)});
    return out;
  }

  std::map<std::string, std::string> durability() {
    std::map<std::string, std::string> out;
    for (const char* name : {"synchronous_commit", "fsync"}) {
      Result r = query(name == std::string("fsync") ? "SHOW fsync" : "SHOW synchronous_commit", {}, 0);
      if (PQntuples(r.get()) == 1) out[name] = PQgetvalue(r.get(), 0, 0);
    }
    return out;
  }

  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version, const std::string& peer) {
    std::optional<std::int64_t> out;
    in_transaction([&] {
      Result current = run("lock_current", {user_id});
      if (PQntuples(current.get()) > 0 && read_int8(PQgetvalue(current.get(), 0, 0)) == version) {
        out = version;
        return;
      }
      const std::string v = int8_bytes(version);
      Result old = run("old_version", {user_id, v});
      if (PQntuples(old.get()) == 0) return;
      const CertificateRecord rec{std::string(user_id), bytes(old, 0, 0), bytes(old, 0, 1), bytes(old, 0, 2)};
      out = put(rec, StoreOptions{peer, std::nullopt}).version;
    });
    return out;
  }

  std::size_t remove(std::string_view user_id) {
    std::size_t removed = 0;
    in_transaction([&] {
      // The user's row first: a store under way holds it, and once it has
      // committed the next statement sees its version too. Every version
      // is a row of certificate_versions, the current one included.
      run("remove_current", {user_id});
      removed += affected(run("remove_history", {user_id}));
    });
    return removed;
  }

  std::size_t purge(const Retention& retention) {
    std::size_t removed = 0;
    in_transaction([&] {
      if (retention.keep_versions > 0)
        removed += affected(run("purge_count", {int8_bytes(static_cast<std::int64_t>(retention.keep_versions))}));
      if (retention.max_age.count() > 0)
        removed += affected(
            run("purge_age", {int8_bytes(now_micros() - std::int64_t{retention.max_age.count()} * 1000000)}));
    });
    return removed;
  }

 private:
  // A row of "fetch" or "record_by_id", or of "lock_with_record" from its column first.
  static StoredCertificate record_of(const Result& r, std::string_view user_id, int first = 0) {
    StoredCertificate out;
    out.record =
        CertificateRecord{std::string(user_id), bytes(r, 0, first), bytes(r, 0, first + 1), bytes(r, 0, first + 2)};
    out.stored_at = read_int8(PQgetvalue(r.get(), 0, first + 3));
    out.version = read_int8(PQgetvalue(r.get(), 0, first + 4));
    out.peer = bytes(r, 0, first + 5);
    return out;
  }

  // Inside a transaction: this record as the user's newest version, which
  // makes it current. The judge sees the row this transaction has locked, which no
  // other writer, on this server or another, can change before the commit.
  StoreResult put(const CertificateRecord& rec, const StoreOptions& options) {
    const std::string now = int8_bytes(now_micros());
    // Only a judge needs the whole record; otherwise the version will do.
    const char* const lock = options.judge ? "lock_with_record" : "lock_current";
    Result current = run(lock, {rec.user_id});
    while (PQntuples(current.get()) == 0) {
      if (options.expect_version && *options.expect_version != 0) return StoreResult{false, 0};
      if (options.judge && !options.judge(std::nullopt)) return StoreResult{false, 0};
      Result last = run("last_version", {rec.user_id});
      const std::int64_t next = read_int8(PQgetvalue(last.get(), 0, 0)) + 1;
      Result inserted =
          run("insert_new", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, int8_bytes(next), options.peer});
      if (affected(inserted) == 1) return StoreResult{true, next};
      // Another first store won the race; this one now replaces that
      // record, and is judged again against it below. Should a delete have
      // removed that record meanwhile, this is a first store once more.
      current = run(lock, {rec.user_id});
    }
    const std::int64_t have = read_int8(PQgetvalue(current.get(), 0, 0));
    if (options.expect_version && *options.expect_version != have) return StoreResult{false, have};
    if (options.judge) {
      std::optional<StoredCertificate> record;
      if (!PQgetisnull(current.get(), 0, 2)) {
        record = record_of(current, rec.user_id, 2);
      } else {
        const std::string id(PQgetvalue(current.get(), 0, 1), 8);
        Result again = run("record_by_id", {id});
        if (PQntuples(again.get()) != 1) throw StorageError("postgres: the current version of a record is missing");
        record = record_of(again, rec.user_id);
      }
      if (!options.judge(record)) return StoreResult{false, have};
    }
    const std::string next = int8_bytes(have + 1);
    if (options.keep_versions > 0)
      run("replace_and_trim", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, next, options.peer,
                               int8_bytes(static_cast<std::int64_t>(options.keep_versions))});
    else
      run("replace", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, next, options.peer});
    return StoreResult{true, have + 1};
  }

  template <typename Body>
  void in_transaction(Body body) {
    command("BEGIN", {});
    try {
      body();
      command("COMMIT", {});
    } catch (...) {
      abandon_transaction();
      throw;
    }
  }

  static std::size_t affected(const Result& r) {
    return static_cast<std::size_t>(std::strtoull(PQcmdTuples(r.get()), nullptr, 10));
  }

  void setup_session() {
    // Commits must be on disk before the client hears "OK", whatever the
    // cluster's default says.
    command("SET synchronous_commit = on", {});
    command("SET statement_timeout = 30000", {});
  }

  void abandon_transaction() {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE && PQstatus(conn_) == CONNECTION_OK) {
      Result r(PQexec(conn_, "ROLLBACK"));
    }
  }

  static std::string bytes(const Result& r, int row, int col) {
    return std::string(PQgetvalue(r.get(), row, col), static_cast<std::size_t>(PQgetlength(r.get(), row, col)));
  }

  [[noreturn]] void fail(const char* what, const PGresult* r) {
    const char* msg = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
    throw StorageError(std::string("postgres: ") + what + ": " + (msg && *msg ? msg : "unknown error"));
  }

  void prepare_one(const char* name, const char* sql) {
    Result r(PQprepare(conn_, name, sql, 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail("prepare", r.get());
  }

  // Text parameters, text results: for the few statements whose values come
  // from this file (migration, session setup).
  Result query(const char* sql, std::initializer_list<const char*> params, int result_format) {
    std::vector<const char*> values(params);
    Result r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          result_format));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("query", r.get());
    return r;
  }
  void command(const char* sql, std::initializer_list<const char*> params) { query(sql, params, 0); }

  // Several statements at once, which only the simple protocol allows; used
  // for the migrations alone, which are constants of this file.
  void script(const char* sql) {
    Result r(PQexec(conn_, sql));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail("migration", r.get());
  }

  // Binary parameters and results for everything that touches records.
  Result run(const char* name, std::initializer_list<std::string_view> params) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (std::string_view p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(1);
    }
    Result r(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                            formats.data(), 1));
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(name, r.get());
    return r;
  }

  PgHandle owner_;
  PGconn* conn_;
};

class PostgresStore final : public CertificateStore {
 public:
  PostgresStore(const std::string& conninfo, std::size_t connections) {
    if (connections == 0) connections = 1;
    connections_ = connections;
    for (std::size_t i = 0; i < connections; ++i) {
      auto conn = std::make_unique<Connection>(conninfo);
      if (i == 0) conn->migrate();
      conn->prepare();
      pool_.add(std::move(conn));
    }
  }

  // Every operation borrows a connection, reopened first if the database dropped it.
  template <typename Body>
  auto with(Body body) -> decltype(body(std::declval<Connection&>())) {
    auto c = pool_.borrow();
    c->ensure_open();
    return body(*c);
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) override {
    return with([&](Connection& c) { return c.fetch(user_id); });
  }
  StoreResult store_version(const CertificateRecord& record, const StoreOptions& options) override {
    return with([&](Connection& c) { return c.store(record, options); });
  }
  std::vector<Listing> list() override {
    return with([&](Connection& c) { return c.list(); });
  }
  std::vector<HistoryEntry> history(std::string_view user_id) override {
    return with([&](Connection& c) { return c.history(user_id); });
  }
  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version,
                                      const std::string& peer) override {
    return with([&](Connection& c) { return c.restore(user_id, version, peer); });
  }
  std::size_t remove(std::string_view user_id) override {
    return with([&](Connection& c) { return c.remove(user_id); });
  }
  std::size_t purge(const Retention& retention) override {
    return with([&](Connection& c) { return c.purge(retention); });
  }
  std::vector<std::map<std::string, std::string>> durability_settings() override {
    std::vector<std::unique_ptr<Pool<Connection>::Lease>> all;
    for (std::size_t i = 0; i < connections_; ++i) all.emplace_back(new Pool<Connection>::Lease(pool_.borrow()));
    std::vector<std::map<std::string, std::string>> out;
    for (auto& lease : all) {
      (*lease)->ensure_open();
      out.push_back((*lease)->durability());
    }
    return out;
  }
  void backup(const std::string&) override {
    throw StorageError("postgres: back up with PostgreSQL's own tools (pg_dump, pg_basebackup)");
  }

 private:
  std::size_t connections_ = 0;
  Pool<Connection> pool_;
};

}  // namespace

std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections) {
  return std::make_unique<PostgresStore>(conninfo, connections);
}

}  // namespace tav::storage
