// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL engine through libpq: a pool of connections, prepared
// statements with binary parameters and results (bytea stays bytes, never
// text in some client encoding), schema kept in tav_schema_version.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "log/request_log.h"
#include "storage/pool.h"
#include "storage/store.h"
#include "storage/store_rules.h"
#include "storage/test_hooks.h"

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

    // A version is kept in its row, uncompressed, up to nearly a page:
    // records are a few kilobytes of PEM, which hardly compresses, and
    // TOAST would try to compress each one and then split it into chunks
    // of another table with an index of its own, on every store, trim and
    // fetch. Rows from before stay as they are until they are trimmed.
    "ALTER TABLE certificate_versions SET (toast_tuple_target = 8160);",

    // The audit trail: one row per fetch or store of an authenticated
    // connection. Looked up by user, or by time (and then by address or
    // identity among that time's rows); the purge goes by time.
    "CREATE TABLE audit ("
    "  id bigserial PRIMARY KEY,"
    "  at bigint NOT NULL,"
    "  user_id bytea NOT NULL,"
    "  address bytea NOT NULL,"
    "  identity bytea NOT NULL,"
    "  command bytea NOT NULL,"
    "  outcome bytea NOT NULL"
    ");"
    "CREATE INDEX audit_user ON audit (user_id, at);"
    "CREATE INDEX audit_at ON audit (at);",

    // The versions table for the way it is written: every store adds a
    // row of about 5 KB, one to a page, rows are never updated, and a
    // user's oldest rows are removed a batch at a time (visible_from names
    // the user's lowest version still to be seen; the rows below it wait
    // for the next batch, see history_trim_slack). So the pages the trims
    // empty must be vacuumed for reuse about as fast as stores fill new
    // ones, or the table only grows. The server vacuums it itself while
    // its stores trim (PostgresStore::vacuum_loop), far more often than
    // autovacuum can; autovacuum, which holds the table while it runs and
    // so makes the server's vacuums skip it, comes only after 5,000 dead
    // rows and 1 % of the table (not for inserts alone: every row inserted
    // is soon deleted and vacuumed anyway), is never slowed by the cost
    // delay, and neither truncates the table at the end of a vacuum, whose
    // exclusive lock every store waits behind and which concurrent inserts
    // make futile. Rows are
    // never updated, so pages are filled whole. The users' small rows are
    // updated on every store: half of each page is left free for the new
    // row version to stay on its page (a HOT update, no index entry).
    // judge_key: what the store that made a version was told to keep with
    // it (the certificate's subject), for a later store to compare in its
    // own statement instead of reading the record first; none on the rows
    // from before, which are read and judged whole once more.
    "ALTER TABLE current_versions ADD COLUMN IF NOT EXISTS visible_from bigint NOT NULL DEFAULT 0;"
    "ALTER TABLE certificate_versions ADD COLUMN IF NOT EXISTS judge_key bytea;"
    "ALTER TABLE certificate_versions SET (fillfactor = 100, vacuum_truncate = false,"
    "  autovacuum_vacuum_scale_factor = 0.01, autovacuum_vacuum_threshold = 5000,"
    "  autovacuum_vacuum_insert_threshold = -1, autovacuum_analyze_scale_factor = 0.05,"
    "  autovacuum_vacuum_cost_delay = 0, autovacuum_vacuum_cost_limit = 10000);"
    "ALTER TABLE current_versions SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0.05,"
    "  autovacuum_vacuum_cost_delay = 0);"
    // A vacuum keeps every row an open transaction of the database may
    // still see, and while the store's vacuums wait, each second of stores
    // takes thousands of pages more. The longest such transaction in
    // service was autovacuum's ANALYZE of the audit trail, which grows by
    // a row per request: 0.7 to 1.1 s once a minute (0.6 s with a sample
    // of 3,000 rows instead of 30,000), and the versions table grew by 5 to
    // 10 MiB each time. The audit's statements go by its indexes, which
    // PostgreSQL's estimates without statistics choose as well; VACUUM
    // keeps its row count current. So autovacuum never analyzes it (an
    // ANALYZE by hand still can).
    "ALTER TABLE audit SET (autovacuum_analyze_scale_factor = 100,"
    "  autovacuum_analyze_threshold = 2147483647);",
};
constexpr int kSchemaVersion = sizeof(kMigrations) / sizeof(kMigrations[0]);

// Defaults for a connection string that does not say otherwise. A database
// that went away must cost a request seconds, not minutes: the client
// library gives up after 60 s, so every wait here ends well before.
constexpr const char* kDefaultConnectTimeout = "5";  // seconds, per address tried
constexpr const char* kDefaultKeepalivesIdle = "5";  // seconds; then a probe every interval
constexpr const char* kDefaultKeepalivesInterval = "5";
constexpr const char* kDefaultKeepalivesCount = "3";  // unanswered probes: the peer is gone
constexpr int kDefaultStatementTimeoutMs = 10000;
// How much longer than the statement timeout this side waits for an answer
// before it drops the connection: the server ends a statement at its
// timeout, so no answer by then means it cannot answer at all (stopped,
// frozen, or the network between is gone).
constexpr std::chrono::milliseconds kAnswerMargin{2000};
// After a failed reconnect a connection answers at once until the next try;
// the pause doubles up to the maximum while the database stays away. A
// failover takes about 10 s; a longer pause would add up to itself to the
// time stores fail after the new primary is up, and a try a second per
// connection costs the database little.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kMaxRetry{1000};
// Schema set-up waits this long for each answer when the connection string
// sets no statement timeout: a commit on a primary that names a synchronous
// standby which is not connected waits for ever, and so would the start.
constexpr std::chrono::milliseconds kSetupLimit{30000};
// How often the versions table is vacuumed while stores trim histories (see
// PostgresStore::vacuum_loop).
constexpr std::chrono::milliseconds kVacuumEvery{50};

// SQLSTATEs after which a session is of no more use: the server is a
// standby now, or is going away, or the connection is. The pool drops such
// a session; the next request reconnects, and a multi-host connection
// string with target_session_attrs=read-write goes on to the new primary.
bool session_lost(const char* sqlstate) {
  if (!sqlstate) return false;
  const std::string_view s(sqlstate);
  return s == "25006"                                     // read-only transaction: a standby
         || s == "57P01" || s == "57P02" || s == "57P03"  // admin or crash shutdown, not accepting connections
         || s.substr(0, 2) == "08";                       // connection exception
}

// What the pool's connections share: counted reconnects, and the losses of
// the database declared so far, so that a failover is logged once and not
// by every connection that meets it.
struct PoolHealth {
  const char* what = "the database";  // as the log names it
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> losses{0};
  std::atomic<bool> down{false};
};

// The user's connection string, every keyword it sets, and the defaults
// above for those it leaves out. libpq's environment variables count as the
// user's word too (PGCONNECT_TIMEOUT, PGOPTIONS).
struct ConnectParams {
  std::vector<std::string> keys, values;
  bool set_statement_timeout = true;

  static ConnectParams parse(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
      // The parser's message can quote the string, password and all.
      if (err) PQfreemem(err);
      throw StorageError("postgres: the connection string cannot be parsed");
    }
    ConnectParams out;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (!o->val) continue;
      out.keys.emplace_back(o->keyword);
      out.values.emplace_back(o->val);
      if (std::strcmp(o->keyword, "options") == 0 && std::strstr(o->val, "statement_timeout"))
        out.set_statement_timeout = false;
    }
    PQconninfoFree(opts);
    const char* env_options = std::getenv("PGOPTIONS");
    if (env_options && std::strstr(env_options, "statement_timeout")) out.set_statement_timeout = false;
    out.add_default("connect_timeout", kDefaultConnectTimeout, "PGCONNECT_TIMEOUT");
    out.add_default("keepalives", "1", nullptr);
    out.add_default("keepalives_idle", kDefaultKeepalivesIdle, nullptr);
    out.add_default("keepalives_interval", kDefaultKeepalivesInterval, nullptr);
    out.add_default("keepalives_count", kDefaultKeepalivesCount, nullptr);
    return out;
  }

  void add_default(const char* key, const char* value, const char* env) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    if (env && std::getenv(env)) return;
    keys.emplace_back(key);
    values.emplace_back(value);
  }

  PGconn* connect() const {
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      k.push_back(keys[i].c_str());
      v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    // expand_dbname 0: every value is taken as it is, already parsed above.
    return PQconnectdbParams(k.data(), v.data(), 0);
  }
};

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

void log_notice(const char* message, log::Level level) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log::write_line("postgresql: " + log::escape_bytes(text, log::kMaxLoggedErrorBytes), level);
}

class Connection final : public VersionWrites {
 public:
  // health: shared by the pool's connections; its reconnects are counted up
  // by each successful reconnect, so that one connection's success ends the
  // others' pauses at once.
  // open_now false: the first use opens it (a standby that is not there
  // yet must not keep the server from starting).
  Connection(const ConnectParams& params, PoolHealth& health, bool open_now = true)
      : params_(params), health_(health), owner_{nullptr}, conn_(nullptr) {
    if (open_now) open();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every statement here is bounded (by the answer limit, or kSetupLimit
  // when the connection string lifts it), and one that gets no answer says
  // why it may have stuck.
  void migrate() {
    const std::chrono::milliseconds saved = answer_within_;
    if (answer_within_.count() == 0) answer_within_ = kSetupLimit;
    try {
      migrate_locked();
    } catch (const StorageError& e) {
      answer_within_ = saved;
      if (conn_) throw;
      throw StorageError(std::string(e.what()) +
                         " (schema set-up: another server's migration holds the lock, or the primary waits for a "
                         "synchronous standby that is not connected: see synchronous_standby_names)");
    }
    answer_within_ = saved;
  }

  void migrate_locked() {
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
      // A dropped connection released the lock with it.
      if (conn_) {
        try {
          command("SELECT pg_advisory_unlock($1::bigint)", {kMigrationLock});
        } catch (const StorageError&) {
          // Ends with the session, which is dropped or broken.
        }
      }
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
                "INSERT INTO certificate_versions (id, user_id, version, stored_at, peer, folder, key_pem, cert_pem, "
                "judge_key) SELECT record, $1, $6, $5, $7, $2, $3, $4, $8 FROM c");
    // The new version and the user's row pointing at it, in one statement.
    prepare_one("replace",
                "WITH v AS (INSERT INTO certificate_versions "
                "(user_id, version, stored_at, peer, folder, key_pem, cert_pem, judge_key) "
                "VALUES ($1, $6, $5, $7, $2, $3, $4, $8) RETURNING id) "
                "UPDATE current_versions SET version = $6, record = (SELECT id FROM v) WHERE user_id = $1");
    // The same, with the user's history limited to the newest $8 replaced
    // versions, still in one round trip, through the (user_id, version)
    // index: the work is that user's rows alone. The versions below the
    // newest $8 are hidden at once (visible_from, which only grows), and
    // removed only when more than $9 of them have gathered, all at once:
    // a batch of rows every $9 stores instead of a row on every store.
    // The new one is never hidden, and the versions below it are read as
    // they were before this statement, which is all it needs. The store
    // holds the user's row lock already, so it must never wait for a
    // version row that the purge or a delete holds while that one waits
    // for the user's row: rows another transaction has locked are left to
    // it, as it is removing them. The lowest version bounds the range from
    // below: the rows earlier trims removed stay in the index until a
    // vacuum, and a range open below would visit every one of them on each
    // store, while the min() walks the index in order and marks the ones
    // it passes as dead for the next store to skip.
    prepare_one("replace_and_trim",
                "WITH v AS (INSERT INTO certificate_versions "
                "(user_id, version, stored_at, peer, folder, key_pem, cert_pem, judge_key) "
                "VALUES ($1, $6, $5, $7, $2, $3, $4, $10) RETURNING id), "
                "u AS (UPDATE current_versions AS c SET version = $6, record = (SELECT id FROM v), "
                "visible_from = greatest(c.visible_from, coalesce((SELECT version FROM certificate_versions "
                "WHERE user_id = $1 AND version < $6 ORDER BY version DESC LIMIT 1 OFFSET $8::bigint - 1), 0)) "
                "WHERE c.user_id = $1 RETURNING c.visible_from), "
                "low AS (SELECT min(version) AS version FROM certificate_versions WHERE user_id = $1) "
                "DELETE FROM certificate_versions WHERE id IN (SELECT id FROM certificate_versions "
                "WHERE user_id = $1 AND version >= (SELECT version FROM low) "
                "AND version < (SELECT visible_from FROM u) "
                "AND (SELECT visible_from FROM u) - (SELECT version FROM low) > $9::bigint "
                "FOR UPDATE SKIP LOCKED)");
    // A whole store in one statement, committed on its own, for when the
    // verdict on the record it replaces is known already: the update takes
    // the user's row lock and goes ahead only if that row still names a
    // record with the stamp judged ($9 version, $10 stored_at; $9 = -1: any
    // record), or the judge key given ($12; null: none), and the version
    // expected ($8; < 0: any). $13 is the new version's judge key. After waiting for
    // the lock the update sees the newest row, but the versions with its
    // old snapshot, which does not hold a record another writer just made
    // current: that writer's record matches no stamp and the store changes
    // nothing, for the caller to take the transaction's way. A record's id
    // is never reused and its stamp never changes, so a record found here
    // is the one the locked row names. The trim ($7 replaced versions kept;
    // 0: no trim; $11 the versions hidden before they are removed) is that
    // of replace_and_trim, and runs only when the update did. Returns the
    // new version, no row when nothing was stored.
    prepare_one("store_at_once",
                "WITH u AS (UPDATE current_versions AS c SET version = c.version + 1, "
                "record = nextval(pg_get_serial_sequence('certificate_versions', 'id')), "
                "visible_from = CASE WHEN $7::bigint > 0 THEN greatest(c.visible_from, "
                "coalesce((SELECT version FROM certificate_versions WHERE user_id = $1 AND version <= c.version "
                "ORDER BY version DESC LIMIT 1 OFFSET $7::bigint - 1), 0)) ELSE c.visible_from END "
                "WHERE c.user_id = $1 AND ($8::bigint < 0 OR c.version = $8::bigint) "
                "AND EXISTS (SELECT 1 FROM certificate_versions AS v WHERE v.id = c.record "
                "AND ($9::bigint = -1 OR (v.version = $9::bigint AND v.stored_at = $10::bigint) "
                "OR v.judge_key = $12::bytea)) "
                "RETURNING c.version, c.record, c.visible_from), "
                "i AS (INSERT INTO certificate_versions (id, user_id, version, stored_at, peer, folder, key_pem, "
                "cert_pem, judge_key) SELECT record, $1, version, $5, $6, $2, $3, $4, $13::bytea FROM u), "
                "low AS (SELECT min(version) AS version FROM certificate_versions WHERE user_id = $1), "
                "t AS (DELETE FROM certificate_versions WHERE id IN (SELECT id FROM certificate_versions "
                "WHERE $7::bigint > 0 AND user_id = $1 AND version >= (SELECT version FROM low) "
                "AND version < (SELECT visible_from FROM u) "
                "AND (SELECT visible_from FROM u) - (SELECT version FROM low) > $11::bigint "
                "FOR UPDATE SKIP LOCKED)) "
                "SELECT version FROM u");
    // A first store in one statement, committed on its own: it claims the
    // user's row as insert_new does, and a concurrent first store that
    // claimed it first leaves this one with nothing stored (no row back),
    // for the caller to take the transaction's way and be judged against
    // that record.
    prepare_one("first_at_once",
                "WITH c AS (INSERT INTO current_versions (user_id, version, record) "
                "SELECT $1, coalesce(max(version), 0) + 1, nextval(pg_get_serial_sequence('certificate_versions', "
                "'id')) FROM certificate_versions WHERE user_id = $1 "
                "ON CONFLICT (user_id) DO NOTHING RETURNING version, record) "
                "INSERT INTO certificate_versions (id, user_id, version, stored_at, peer, folder, key_pem, cert_pem, "
                "judge_key) SELECT record, $1, version, $5, $6, $2, $3, $4, $7::bytea FROM c RETURNING version");
    prepare_one("list",
                "SELECT c.user_id, v.folder, v.stored_at FROM current_versions AS c "
                "JOIN certificate_versions AS v ON v.id = c.record ORDER BY c.user_id");
    // A version's replacement is the version after it, the current one
    // included; the current one itself is left out, and so are the
    // versions a trim has hidden (below visible_from), which are the
    // oldest: the replacement of every version shown is still there.
    prepare_one("history",
                "SELECT folder, key_pem, cert_pem, stored_at, replaced, version, peer FROM ("
                "SELECT id, folder, key_pem, cert_pem, stored_at, version, peer, "
                "coalesce(replaced_at, lead(stored_at) OVER (ORDER BY version, id), 0) AS replaced "
                "FROM certificate_versions WHERE user_id = $1 AND version >= "
                "coalesce((SELECT visible_from FROM current_versions WHERE user_id = $1), 0)) AS h "
                "WHERE id IS DISTINCT FROM (SELECT record FROM current_versions WHERE user_id = $1) "
                "ORDER BY version, id");
    prepare_one("old_version",
                "SELECT folder, key_pem, cert_pem FROM certificate_versions WHERE user_id = $1 AND version = $2 "
                "AND version >= coalesce((SELECT visible_from FROM current_versions WHERE user_id = $1), 0) "
                "ORDER BY id DESC LIMIT 1");
    // Counts the rows removed that were there to be seen ($2: the user's
    // visible_from), the current one included.
    prepare_one("remove_history",
                "WITH d AS (DELETE FROM certificate_versions WHERE user_id = $1 RETURNING version) "
                "SELECT count(*) FROM d WHERE version >= $2::bigint");
    prepare_one("remove_current", "DELETE FROM current_versions WHERE user_id = $1 RETURNING visible_from");
    // The replaced versions the retention removes: a version goes when more
    // than $1 of its user's versions are newer (the current one among them;
    // $1 = 0: no limit by count), or when it was replaced before $2 (by the
    // version after it). The current version is never among them. rank()
    // and lead() read each user's versions in one pass over the
    // (user_id, version) index.
    prepare_one("audit_find",
                "SELECT id FROM audit WHERE at < $1::bigint AND id > $2::bigint ORDER BY id LIMIT $3::bigint");
    prepare_one("purge_find",
                "SELECT id FROM (SELECT v.id, "
                "rank() OVER (PARTITION BY v.user_id ORDER BY v.version DESC) AS r, "
                "coalesce(v.replaced_at, lead(v.stored_at) OVER (PARTITION BY v.user_id ORDER BY v.version)) "
                "AS replaced FROM certificate_versions AS v) AS h "
                "WHERE id > $3::bigint AND id NOT IN (SELECT record FROM current_versions) "
                "AND (($1::bigint > 0 AND r > $1::bigint + 1) OR replaced < $2::bigint) "
                "ORDER BY id LIMIT $4::bigint");
  }

  // A connection that the database dropped is reopened before use, so one
  // restart of PostgreSQL does not leave the pool broken for good. While the
  // database stays away, reconnects are tried at growing intervals and the
  // requests in between fail at once instead of each waiting for a connect.
  void ensure_open() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
      // A server that restarted or ended this session has closed the socket;
      // the close is waiting to be read, and a request sent into it would fail.
      pollfd p{PQsocket(conn_), POLLIN, 0};
      // PQisBusy parses what was read, which hands the server's last words
      // to on_notice.
      if (!going_away_ && (::poll(&p, 1, 0) <= 0 || (PQconsumeInput(conn_) && !PQisBusy(conn_) &&
                                                     PQstatus(conn_) == CONNECTION_OK && !going_away_)))
        return;
    }
    if (conn_) lost(PQerrorMessage(conn_));
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_at_ && health_.reconnects.load() == reconnects_at_failure_)
      throw StorageError("postgres: database unreachable; the next reconnect is due shortly");
    drop();
    try {
      open();
      prepare();
      retry_delay_ = kFirstRetry;
      retry_at_ = {};
      ++health_.reconnects;
      if (health_.down.exchange(false))
        log::write_line(std::string("postgres: connected to ") + health_.what + " again (host " + PQhost(conn_) +
                            ", port " + PQport(conn_) + ")",
                        log::Level::Notice);
    } catch (const StorageError&) {
      drop();
      reconnects_at_failure_ = health_.reconnects.load();
      retry_at_ = std::chrono::steady_clock::now() + retry_delay_;
      retry_delay_ = std::min(retry_delay_ * 2, kMaxRetry);
      throw;
    }
  }

  // For a standby: whether it streams from its primary and has replayed
  // what it received, or its last replayed commit is at most max_lag old.
  // A server that is not in recovery is the primary: current by definition.
  // Asked at most every 100 ms; the answer holds meanwhile.
  bool current_within(std::chrono::milliseconds max_lag) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lag_checked_at_ < std::chrono::milliseconds(100) && lag_checked_at_ != Clock::time_point{})
      return lag_ok_;
    Result r = query(
        "SELECT CASE WHEN NOT pg_is_in_recovery() THEN 0 "
        "WHEN NOT EXISTS (SELECT 1 FROM pg_stat_wal_receiver WHERE status = 'streaming') THEN -1 "
        "WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0 "
        "ELSE coalesce((extract(epoch FROM clock_timestamp() - pg_last_xact_replay_timestamp()) * 1000)::bigint, -1) "
        "END",
        {}, 0);
    const long long lag = PQntuples(r.get()) == 1 ? std::atoll(PQgetvalue(r.get(), 0, 0)) : -1;
    lag_checked_at_ = now;
    lag_ok_ = lag >= 0 && lag <= max_lag.count();
    return lag_ok_;
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) {
    Result r = run("fetch", {user_id});
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return record_of(r, user_id);
  }

  StoreResult store(const CertificateRecord& rec, const StoreOptions& options) {
    judge_key_ = key_param(options.judge_key);
    if (const std::optional<StoreResult> done = store_at_once(rec, options)) return *done;
    StoreResult out;
    in_transaction([&] { out = put_version(*this, rec, options, now_micros(), nullptr); });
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
      out.push_back(
          HistoryEntry{CertificateRecord{std::string(user_id), bytes(r, i, 0), bytes(r, i, 1), bytes(r, i, 2)},
                       read_int8(PQgetvalue(r.get(), i, 3)), read_int8(PQgetvalue(r.get(), i, 4)),
                       read_int8(PQgetvalue(r.get(), i, 5)), bytes(r, i, 6)});
    return out;
  }

  // Whether this session may vacuum the versions table (owns it, or is a superuser).
  bool owns_versions() {
    Result r = query(
        "SELECT pg_has_role(current_user, relowner, 'USAGE') FROM pg_class "
        "WHERE oid = 'certificate_versions'::regclass",
        {}, 0);
    return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
  }

  void count_round_trips(bool on) { counted_ = on; }

  void vacuum_versions() { script("VACUUM (SKIP_LOCKED) certificate_versions, current_versions"); }

  std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> out;
    for (const char* name : {"synchronous_commit", "fsync", "plan_cache_mode"}) {
      Result r = query(("SHOW " + std::string(name)).c_str(), {}, 0);
      if (PQntuples(r.get()) == 1) out[name] = PQgetvalue(r.get(), 0, 0);
    }
    Result plans = query("SELECT coalesce(sum(custom_plans), 0)::text FROM pg_prepared_statements", {}, 0);
    if (PQntuples(plans.get()) == 1) out["custom_plans"] = PQgetvalue(plans.get(), 0, 0);
    return out;
  }

  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version, const std::string& peer) {
    judge_key_ = {};  // a copy of an old version is judged whole by the next store
    std::optional<std::int64_t> out;
    in_transaction([&] { out = restore_version(*this, user_id, version, peer, now_micros()); });
    return out;
  }

  std::size_t remove(std::string_view user_id) {
    std::size_t removed = 0;
    in_transaction([&] {
      // The user's row first: a store under way holds it, and once it has
      // committed the next statement sees its version too. Every version
      // is a row of certificate_versions, the current one included.
      const Result current = run("remove_current", {user_id});
      const std::string from = PQntuples(current.get()) == 1 ? bytes(current, 0, 0) : int8_bytes(0);
      const Result gone = run("remove_history", {user_id, from});
      removed += static_cast<std::size_t>(read_int8(PQgetvalue(gone.get(), 0, 0)));
    });
    return removed;
  }

  // The ids of the history rows the retention removes, above after_id, in
  // order, at most limit of them. keep 0: no limit by count; rows replaced
  // before `before` go too.
  std::vector<std::int64_t> purge_find(std::int64_t keep, std::int64_t before, std::int64_t after_id,
                                       std::size_t limit) {
    Result found = run("purge_find", {int8_bytes(keep), int8_bytes(before), int8_bytes(after_id),
                                      int8_bytes(static_cast<std::int64_t>(limit))});
    return ids_of(found);
  }

  // Removes rows [from, to) of ids: one statement, so one transaction of its own.
  PurgeBatch purge_rows(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    const std::string array = id_array(ids, from, to);
    const auto start = std::chrono::steady_clock::now();
    // Never the current version, whatever happened since the ids were read.
    // Versions a store's trim had hidden already are removed and not
    // counted: they were gone for every reader.
    const Result r = query(
        "WITH d AS (DELETE FROM certificate_versions WHERE id = ANY($1::bigint[]) "
        "AND id NOT IN (SELECT record FROM current_versions) RETURNING user_id, version) "
        "SELECT count(*) FROM d LEFT JOIN current_versions AS c ON c.user_id = d.user_id "
        "WHERE d.version >= coalesce(c.visible_from, 0)",
        {array.c_str()}, 0);
    PurgeBatch done = batch_done(r, start);
    done.rows = static_cast<std::size_t>(std::strtoull(PQgetvalue(r.get(), 0, 0), nullptr, 10));
    return done;
  }

  // Many rows per statement (each statement one transaction of its own),
  // kRowsPerInsert at most: a round trip and a commit for each of them.
  void append_audit(const std::vector<AuditEntry>& entries) {
    constexpr std::size_t kRowsPerInsert = 1000;  // 6 parameters a row, under libpq's 65535
    std::vector<std::string> times;
    for (std::size_t start = 0; start < entries.size(); start += kRowsPerInsert) {
      const std::size_t end = std::min(entries.size(), start + kRowsPerInsert);
      std::string sql = "INSERT INTO audit (at, user_id, address, identity, command, outcome) VALUES ";
      std::vector<std::string_view> params;
      times.clear();
      times.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) {
        const AuditEntry& e = entries[i];
        const std::size_t n = params.size();
        if (i > start) sql += ',';
        sql += "($" + std::to_string(n + 1) + "::bigint,$" + std::to_string(n + 2) + "::bytea,$" +
               std::to_string(n + 3) + "::bytea,$" + std::to_string(n + 4) + "::bytea,$" + std::to_string(n + 5) +
               "::bytea,$" + std::to_string(n + 6) + "::bytea)";
        times.push_back(int8_bytes(e.at));
        params.insert(params.end(), {times.back(), e.user_id, e.address, e.identity, e.command, e.outcome});
      }
      run_sql(sql, params);
    }
  }

  void audit(const AuditQuery& query, const AuditVisitor& visit) {
    std::string sql =
        "SELECT at, user_id, address, identity, command, outcome FROM audit WHERE at >= $1::bigint AND at < "
        "$2::bigint";
    const std::string since = int8_bytes(query.since), until = int8_bytes(query.until);
    std::vector<std::string_view> params{since, until};
    const auto add = [&](const char* column, const std::optional<std::string>& value) {
      if (!value) return;
      params.push_back(*value);
      sql += std::string(" AND ") + column + " = $" + std::to_string(params.size()) + "::bytea";
    };
    add("user_id", query.user_id);
    add("address", query.address);
    add("identity", query.identity);
    add("command", query.command);
    sql += " ORDER BY at, id";
    Result r = run_sql(sql, params);
    for (int i = 0; i < PQntuples(r.get()); ++i)
      visit(AuditEntry{read_int8(PQgetvalue(r.get(), i, 0)), bytes(r, i, 1), bytes(r, i, 2), bytes(r, i, 3),
                       bytes(r, i, 4), bytes(r, i, 5)});
  }

  std::vector<std::int64_t> audit_find(std::int64_t before, std::int64_t after_id, std::size_t limit) {
    Result found =
        run("audit_find", {int8_bytes(before), int8_bytes(after_id), int8_bytes(static_cast<std::int64_t>(limit))});
    return ids_of(found);
  }

  PurgeBatch audit_remove(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    const std::string array = id_array(ids, from, to);
    const auto start = std::chrono::steady_clock::now();
    const Result r = query("DELETE FROM audit WHERE id = ANY($1::bigint[])", {array.c_str()}, 0);
    return batch_done(r, start);
  }

 private:
  // The ids of a "purge_find" or "audit_find" result, in its order.
  static std::vector<std::int64_t> ids_of(const Result& found) {
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(PQntuples(found.get())));
    for (int i = 0; i < PQntuples(found.get()); ++i) ids.push_back(read_int8(PQgetvalue(found.get(), i, 0)));
    return ids;
  }

  // ids[from, to) as a bigint[] literal: "{1,2,3}".
  static std::string id_array(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    std::string array = "{";
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) array += ',';
      array += std::to_string(ids[i]);
    }
    array += '}';
    return array;
  }

  // What a batch's DELETE removed, and how long it held its rows.
  static PurgeBatch batch_done(const Result& r, std::chrono::steady_clock::time_point start) {
    PurgeBatch done;
    done.held = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    done.rows = affected(r);
    return done;
  }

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

  // The primitives of the store rules (store_rules.h), inside a
  // transaction. The judge sees the row this transaction has locked, which
  // no other writer, on this server or another, can change before the
  // commit. Only a judge needs the whole record; otherwise the version will
  // do, and the lock reads nothing else.
  std::optional<VersionWrites::Current> lock_current(std::string_view user_id, bool with_record) override {
    locked_ = run(with_record ? "lock_with_record" : "lock_current", {user_id});
    locked_with_record_ = with_record;
    if (PQntuples(locked_.get()) == 0) return std::nullopt;
    VersionWrites::Current out;
    out.version = read_int8(PQgetvalue(locked_.get(), 0, 0));
    if (with_record && !PQgetisnull(locked_.get(), 0, 2)) out.stored_at = read_int8(PQgetvalue(locked_.get(), 0, 5));
    return out;
  }

  StoredCertificate locked_record(std::string_view user_id) override {
    if (locked_with_record_ && !PQgetisnull(locked_.get(), 0, 2)) return record_of(locked_, user_id, 2);
    const std::string id(PQgetvalue(locked_.get(), 0, 1), 8);
    Result again = run("record_by_id", {id});
    if (PQntuples(again.get()) != 1) throw StorageError("postgres: the current version of a record is missing");
    return record_of(again, user_id);
  }

  std::int64_t last_version(std::string_view user_id) override {
    Result last = run("last_version", {user_id});
    return read_int8(PQgetvalue(last.get(), 0, 0));
  }

  bool insert_first(const CertificateRecord& rec, std::int64_t version, std::int64_t now,
                    const std::string& peer) override {
    Result inserted = run("insert_new", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, int8_bytes(now),
                                         int8_bytes(version), peer, judge_key_});
    return affected(inserted) == 1;
  }

  void replace(const CertificateRecord& rec, std::int64_t version, std::int64_t now, const std::string& peer,
               std::size_t keep_versions) override {
    const std::string at = int8_bytes(now), next = int8_bytes(version);
    if (keep_versions > 0)
      run("replace_and_trim", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, at, next, peer,
                               int8_bytes(static_cast<std::int64_t>(keep_versions)),
                               int8_bytes(static_cast<std::int64_t>(history_trim_slack(keep_versions))), judge_key_});
    else run("replace", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, at, next, peer, judge_key_});
  }

  std::optional<CertificateRecord> version_of(std::string_view user_id, std::int64_t version) override {
    Result old = run("old_version", {user_id, int8_bytes(version)});
    if (PQntuples(old.get()) == 0) return std::nullopt;
    return CertificateRecord{std::string(user_id), bytes(old, 0, 0), bytes(old, 0, 1), bytes(old, 0, 2)};
  }

  // A store whose verdict needs no reading of the record (it was given
  // beforehand, or there is no judge) in one round trip and one commit, as
  // long as the record it replaces is the one the verdict was given on.
  // Nothing back: nothing was stored, and the store is to be made in a
  // transaction that reads the record and asks the judge.
  std::optional<StoreResult> store_at_once(const CertificateRecord& rec, const StoreOptions& options) {
    const std::int64_t expect = options.expect_version ? *options.expect_version : -1;
    if (options.judge && options.known) return store_known(rec, options, expect);
    RecordStamp stamp{-1, 0};  // version -1: any record will do
    if (options.judge) {
      if (!options.judged) return std::nullopt;
      stamp = *options.judged;
    } else if (expect >= 0) {
      stamp.version = expect;
    }
    const std::string now = int8_bytes(now_micros());
    if (stamp.version == 0) {
      if (expect > 0) return std::nullopt;
      Result r =
          run("first_at_once", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, options.peer, judge_key_});
      if (PQntuples(r.get()) != 1) return std::nullopt;
      return StoreResult{true, read_int8(PQgetvalue(r.get(), 0, 0))};
    }
    if (expect == 0) return std::nullopt;
    return replace_at_once(rec, options, expect, options.judge ? stamp : RecordStamp{-1, 0}, {});
  }

  // store_at_once for a judge whose verdict is known without the record:
  // the replacing statement goes ahead on a record with the judge key (or
  // any record), and when it finds none, the first store on no record if
  // the judge allows that; one round trip for the usual store.
  std::optional<StoreResult> store_known(const CertificateRecord& rec, const StoreOptions& options,
                                         std::int64_t expect) {
    const StoreOptions::KnownVerdict& known = *options.known;
    if (expect != 0 && (known.any_record || !known.key.empty())) {
      const RecordStamp stamp{known.any_record ? -1 : -2, 0};  // -2: no stamp matches
      if (auto done = replace_at_once(rec, options, expect, stamp, key_param(known.key))) return done;
    }
    if (expect <= 0 && known.no_record) {
      const std::string now = int8_bytes(now_micros());
      Result r =
          run("first_at_once", {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, options.peer, judge_key_});
      if (PQntuples(r.get()) == 1) return StoreResult{true, read_int8(PQgetvalue(r.get(), 0, 0))};
    }
    return std::nullopt;
  }

  std::optional<StoreResult> replace_at_once(const CertificateRecord& rec, const StoreOptions& options,
                                             std::int64_t expect, const RecordStamp& stamp, std::string_view key) {
    const std::string now = int8_bytes(now_micros());
    Result r = run("store_at_once",
                   {rec.user_id, rec.folder, rec.key_pem, rec.cert_pem, now, options.peer,
                    int8_bytes(static_cast<std::int64_t>(options.keep_versions)), int8_bytes(expect),
                    int8_bytes(stamp.version), int8_bytes(stamp.stored_at),
                    int8_bytes(static_cast<std::int64_t>(history_trim_slack(options.keep_versions))), key, judge_key_});
    if (PQntuples(r.get()) != 1) return std::nullopt;
    return StoreResult{true, read_int8(PQgetvalue(r.get(), 0, 0))};
  }

  // A bytea parameter: an empty key is none (SQL null), never an empty value.
  static std::string_view key_param(const std::string& key) {
    return key.empty() ? std::string_view{} : std::string_view(key);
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

  // This session is of no more use. The first connection to find the
  // database gone after it was last reached logs it; the others, whose
  // sessions are as old, meet the same loss and say nothing.
  void lost(const char* why) {
    std::uint64_t seen = losses_at_open_;
    if (health_.losses.compare_exchange_strong(seen, seen + 1)) {
      health_.down = true;
      std::string_view text = why && *why ? why : "connection lost";
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      log::write_line(std::string("postgres: lost ") + health_.what + " (" +
                          log::escape_bytes(text, log::kMaxLoggedErrorBytes) +
                          "); reconnecting, every request meanwhile fails",
                      log::Level::Warning);
    }
    losses_at_open_ = health_.losses.load();
  }

  // Kept for every connection: a commit that waited for a synchronous
  // standby and was cancelled (by pg_cancel_backend, or a shutdown) comes
  // back as a success with a WARNING, "canceling wait for synchronous
  // replication", although the standby may never have had it. Matched by
  // severity and SQLSTATE (01000, 57P01), which do not change with the
  // server's language.
  static void on_notice(void* self, const PGresult* r) {
    auto* c = static_cast<Connection*>(self);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const bool unconfirmed = severity && std::strcmp(severity, "WARNING") == 0 && state &&
                             (std::strcmp(state, "01000") == 0 || std::strcmp(state, "57P01") == 0);
    if (unconfirmed) c->unconfirmed_ = true;
    // Between requests the server's last words (a FATAL error, or the
    // WARNING of a shutdown) come as notices, and the close after them may
    // not have been read yet.
    if ((severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) ||
        (state && std::strncmp(state, "57P", 3) == 0))
      c->going_away_ = true;
    log_notice(PQresultErrorMessage(r), unconfirmed ? log::Level::Error : log::Level::Info);
  }

  void open() {
    losses_at_open_ = health_.losses.load();
    going_away_ = false;
    owner_.conn = conn_ = params_.connect();
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw StorageError(std::string("postgres: cannot connect: ") + (conn_ ? PQerrorMessage(conn_) : "out of memory"));
    // The default verbosity adds DETAIL lines, which can quote row values
    // (user IDs) into messages that end up in the log.
    PQsetErrorVerbosity(conn_, PQERRORS_TERSE);
    // libpq would print notices to stderr as they come, line breaks and all,
    // past the log's escaping.
    PQsetNoticeReceiver(conn_, on_notice, this);
    // Non-blocking, so that no send or receive waits past the deadline (a
    // large store does not fit the socket's buffer at once).
    if (PQsetnonblocking(conn_, 1) != 0) fail("set non-blocking", nullptr);
    answer_within_ = std::chrono::milliseconds(kDefaultStatementTimeoutMs) + kAnswerMargin;
    setup_session();
  }

  void drop() {
    if (owner_.conn) PQfinish(owner_.conn);
    owner_.conn = conn_ = nullptr;
  }

  void setup_session() {
    // Commits must be on disk before the client hears "OK", whatever the
    // cluster's default says.
    command("SET synchronous_commit = on", {});
    // Each statement here has one plan that suits every value: the lookups
    // go by user or by id. By default PostgreSQL plans a prepared statement
    // again for each execution whenever its generic plan looks dearer, and
    // the store's LIMIT/OFFSET parameters make it look so once the tables
    // have statistics: planning then cost as much CPU as running the store.
    command("SET plan_cache_mode = force_generic_plan", {});
    if (params_.set_statement_timeout)
      command(("SET statement_timeout = " + std::to_string(kDefaultStatementTimeoutMs)).c_str(), {});
    // The connection string may have set its own: the wait for an answer
    // follows it (none when it says 0, no limit).
    Result r = query("SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'", {}, 0);
    const long long ms = PQntuples(r.get()) > 0 ? std::atoll(PQgetvalue(r.get(), 0, 0)) : 0;
    answer_within_ = ms > 0 ? std::chrono::milliseconds(ms) + kAnswerMargin : std::chrono::milliseconds(0);
  }

  void abandon_transaction() {
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE && PQstatus(conn_) == CONNECTION_OK) {
      try {
        command("ROLLBACK", {});
      } catch (const StorageError&) {
        // The connection is dropped or broken; the server rolls back on its own.
      }
    }
  }

  // Sends what libpq has queued and collects the answer, never waiting past
  // the deadline; a connection that stays silent is dropped (the server
  // rolls back whatever it had open when it notices). Nothing here ever
  // cancels a statement: a commit waiting for a synchronous standby that is
  // cancelled stays committed on the primary alone. Dropping the connection
  // ends this side's wait only; the server goes on waiting and commits
  // when the standby answers, so the caller hears a failure whose outcome is
  // unknown. A commit that came back with the cancelled wait's WARNING is
  // a failure too.
  Result finish(const char* what) {
    if (counted_) test_hooks::detail::count_postgres_round_trip();
    unconfirmed_ = false;
    const auto deadline = answer_within_.count() > 0 ? std::chrono::steady_clock::now() + answer_within_
                                                     : std::chrono::steady_clock::time_point::max();
    for (;;) {
      const int f = PQflush(conn_);
      if (f == 0) break;
      if (f < 0) fail(what, nullptr);
      if (wait_socket(POLLIN | POLLOUT, deadline, what) & POLLIN) {
        if (!PQconsumeInput(conn_)) fail(what, nullptr);
      }
    }
    Result first_error, last;
    for (;;) {
      while (PQisBusy(conn_)) {
        wait_socket(POLLIN, deadline, what);
        if (!PQconsumeInput(conn_)) fail(what, nullptr);
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      const ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !first_error) first_error.reset(r);
      else last.reset(r);
    }
    if (unconfirmed_) {
      unconfirmed_ = false;
      throw StorageError(std::string("postgres: ") + what +
                         ": committed on the primary, but its wait for the synchronous standby was cancelled: "
                         "not acknowledged");
    }
    return first_error ? std::move(first_error) : std::move(last);
  }

  short wait_socket(short events, std::chrono::steady_clock::time_point deadline, const char* what) {
    for (;;) {
      int wait_ms = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          const std::string message = std::string("postgres: ") + what + ": no answer from the database within " +
                                      std::to_string(answer_within_.count() / 1000) +
                                      " s; connection dropped (a commit under way may or may not have been made)";
          lost(message.c_str());
          drop();
          throw StorageError(message);
        }
        wait_ms = static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()));
      }
      const int fd = PQsocket(conn_);
      if (fd < 0) fail(what, nullptr);  // libpq closed it: the connection is lost
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n > 0) return p.revents;
      if (n < 0 && errno != EINTR) fail(what, nullptr);
    }
  }

  static std::string bytes(const Result& r, int row, int col) {
    return std::string(PQgetvalue(r.get(), row, col), static_cast<std::size_t>(PQgetlength(r.get(), row, col)));
  }

  // A session the error shows to be of no more use (session_lost, or a
  // broken connection) is dropped, for the next request to reconnect.
  [[noreturn]] void fail(const char* what, const PGresult* r) {
    const char* msg = r ? PQresultErrorMessage(r) : conn_ ? PQerrorMessage(conn_) : "not connected";
    const std::string message = std::string("postgres: ") + what + ": " + (msg && *msg ? msg : "unknown error");
    if (conn_ && (PQstatus(conn_) != CONNECTION_OK || (r && session_lost(PQresultErrorField(r, PG_DIAG_SQLSTATE))))) {
      lost(msg);
      drop();
    }
    throw StorageError(message);
  }

  void prepare_one(const char* name, const char* sql) {
    if (!PQsendPrepare(conn_, name, sql, 0, nullptr)) fail("prepare", nullptr);
    Result r = finish("prepare");
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail("prepare", r.get());
  }

  // Text parameters, text results: for the few statements whose values come
  // from this file (migration, session setup).
  Result query(const char* sql, std::initializer_list<const char*> params, int result_format) {
    std::vector<const char*> values(params);
    if (!conn_ || !PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, result_format))
      fail("query", nullptr);
    Result r = finish("query");
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("query", r.get());
    return r;
  }
  void command(const char* sql, std::initializer_list<const char*> params) { query(sql, params, 0); }

  // Several statements at once, which only the simple protocol allows; used
  // for the migrations alone, which are constants of this file.
  void script(const char* sql) {
    if (!PQsendQuery(conn_, sql)) fail("migration", nullptr);
    Result r = finish("migration");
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
    if (!conn_ || !PQsendQueryPrepared(conn_, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                                       formats.data(), 1))
      fail(name, nullptr);
    Result r = finish(name);
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(name, r.get());
    return r;
  }

  // Binary parameters and results, for statements put together here from
  // this file's constants (the values are parameters, never text in them).
  Result run_sql(const std::string& sql, const std::vector<std::string_view>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats(params.size(), 1);
    for (std::string_view p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
    }
    if (!conn_ || !PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     lengths.data(), formats.data(), 1))
      fail("audit", nullptr);
    Result r = finish("audit");
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("audit", r.get());
    return r;
  }

  const ConnectParams& params_;
  PoolHealth& health_;
  std::uint64_t reconnects_at_failure_ = 0;
  std::uint64_t losses_at_open_ = 0;  // health_.losses when this session was opened
  bool unconfirmed_ = false;          // the cancelled-wait WARNING came with the statement under way
  bool going_away_ = false;           // the server said it ends this session
  using Clock = std::chrono::steady_clock;
  Clock::time_point lag_checked_at_{};  // current_within's last question
  bool lag_ok_ = false;
  PgHandle owner_;
  PGconn* conn_;
  std::chrono::milliseconds answer_within_{0};  // 0: no limit
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds retry_delay_{kFirstRetry};
  Result locked_;        // what the last lock_current() found
  bool counted_ = true;  // its round trips are the stores' (test_hooks), not maintenance
  // The judge key the store under way keeps with its version (null: none);
  // it points into the caller's StoreOptions, valid while the store runs.
  std::string_view judge_key_;
  bool locked_with_record_ = false;
};

class PostgresStore final : public CertificateStore {
 public:
  PostgresStore(const std::string& conninfo, std::size_t connections, const PostgresReads& reads)
      : params_(ConnectParams::parse(conninfo)),
        read_params_(ConnectParams::parse(reads.conninfo.empty() ? conninfo : reads.conninfo)),
        max_read_lag_(reads.max_lag),
        standby_reads_(!reads.conninfo.empty()) {
    if (connections == 0) connections = 1;
    connections_ = connections;
    for (std::size_t i = 0; i < connections; ++i) {
      auto conn = std::make_unique<Connection>(params_, health_);
      if (i == 0) conn->migrate();
      conn->prepare();
      pool_.add(std::move(conn));
    }
    read_health_.what = "the standby for fetches";
    if (standby_reads_)
      for (std::size_t i = 0; i < connections; ++i)
        read_pool_.add(std::make_unique<Connection>(read_params_, read_health_, false));
    vacuum_thread_ = std::thread([this] { vacuum_loop(); });
  }
  ~PostgresStore() override {
    {
      std::lock_guard<std::mutex> lock(vacuum_mutex_);
      stopping_ = true;
    }
    vacuum_wake_.notify_all();
    vacuum_thread_.join();
  }
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // Every operation borrows a connection, reopened first if the database dropped it.
  template <typename Body>
  auto with(Body body) -> decltype(body(std::declval<Connection&>())) {
    auto c = pool_.borrow();
    c->ensure_open();
    return body(*c);
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) override {
    if (standby_reads_) {
      auto c = read_pool_.borrow();
      try {
        c->ensure_open();
        if (c->current_within(max_read_lag_)) return c->fetch(user_id);
      } catch (const StorageError&) {
        // The standby is away or failed: the primary answers.
      }
    }
    return with([&](Connection& c) { return c.fetch(user_id); });
  }
  StoreResult store_version(const CertificateRecord& record, const StoreOptions& options) override {
    StoreResult out = with([&](Connection& c) { return c.store(record, options); });
    if (options.keep_versions > 0 && out.stored) trims_.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  bool decides_known_verdicts() const override { return true; }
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
  // Each step borrows a connection of its own, so that the workers, which
  // share the pool, wait for one statement at most, never for a whole purge.
  // The pause between batches lets stores take the rows' locks in turn.
  std::size_t purge(const Retention& retention) override {
    return purge_in_batches(
        retention,
        [this](const PurgeCut& cut, std::int64_t after_id, std::size_t limit) {
          return with([&](Connection& c) { return c.purge_find(cut.keep, cut.before, after_id, limit); });
        },
        [this](const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
          return with([&](Connection& c) { return c.purge_rows(ids, from, to); });
        });
  }
  void append_audit(const std::vector<AuditEntry>& entries) override {
    if (entries.empty()) return;
    with([&](Connection& c) { c.append_audit(entries); });
  }
  void audit(const AuditQuery& query, const AuditVisitor& visit) override {
    with([&](Connection& c) { c.audit(query, visit); });
  }
  std::size_t purge_audit(const Retention& retention) override {
    Retention by_age = retention;
    by_age.keep_versions = 0;
    return purge_in_batches(
        by_age,
        [this](const PurgeCut& cut, std::int64_t after_id, std::size_t limit) {
          return with([&](Connection& c) { return c.audit_find(cut.before, after_id, limit); });
        },
        [this](const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
          return with([&](Connection& c) { return c.audit_remove(ids, from, to); });
        });
  }
  // Vacuums the versions table while stores trim histories (one run at a
  // time, on a connection of its own). Every store of a 5 KB version leaves
  // as much dead once it is trimmed, and only a vacuum lets the table use
  // that space again: until then each store extends the table by a page.
  // Autovacuum starts at most once per autovacuum_naptime (a minute by
  // default) in a database, whatever the table's own thresholds: at 6,500
  // stores/s the table grew by 50 MB/s, to 1 GB for 7 MB of live rows in
  // its first 20 s. A vacuum of what 50 ms of stores left is short, and
  // skips the table when another vacuum (autovacuum, another server's)
  // holds it. A session whose user does not own the table cannot vacuum
  // it and leaves it to autovacuum, once said in the log.
  void vacuum_loop() {
    Connection c(params_, health_, false);
    c.count_round_trips(false);
    bool may_vacuum = true, asked = false;
    std::unique_lock<std::mutex> lock(vacuum_mutex_);
    while (!stopping_) {
      vacuum_wake_.wait_for(lock, kVacuumEvery, [this] { return stopping_; });
      if (stopping_ || !may_vacuum || trims_.exchange(0) == 0) continue;
      lock.unlock();
      try {
        c.ensure_open();
        if (!asked) {
          may_vacuum = c.owns_versions();
          asked = true;
          if (!may_vacuum)
            log::write_line("postgres: this role does not own certificate_versions: its vacuums are left to autovacuum",
                            log::Level::Notice);
        }
        if (may_vacuum) c.vacuum_versions();
      } catch (const StorageError&) {
        // Tried again after the next stores; what happened to the database
        // the pool's connections meet and log as well.
      }
      lock.lock();
    }
  }

  std::vector<std::map<std::string, std::string>> session_settings() override {
    std::vector<std::unique_ptr<Pool<Connection>::Lease>> all;
    for (std::size_t i = 0; i < connections_; ++i) all.emplace_back(new Pool<Connection>::Lease(pool_.borrow()));
    std::vector<std::map<std::string, std::string>> out;
    for (auto& lease : all) {
      (*lease)->ensure_open();
      out.push_back((*lease)->settings());
    }
    return out;
  }
  void backup(const std::string&) override {
    throw StorageError("postgres: back up with PostgreSQL's own tools (pg_dump, pg_basebackup)");
  }
  EngineStatus status() override {
    EngineStatus s;
    s.sessions = connections_;
    s.sessions_in_use = connections_ - std::min(connections_, pool_.idle());
    s.sessions_waiting = pool_.waiting();
    s.reachable = !health_.down.load();
    s.losses = health_.losses.load();
    return s;
  }

 private:
  ConnectParams params_;  // these two before the pool, whose connections refer to them
  ConnectParams read_params_;
  std::chrono::milliseconds max_read_lag_;
  bool standby_reads_;
  PoolHealth health_;
  PoolHealth read_health_;
  std::size_t connections_ = 0;
  Pool<Connection> pool_;
  Pool<Connection> read_pool_;           // empty without standby reads
  std::atomic<std::uint64_t> trims_{0};  // stores that trimmed since the last vacuum
  std::mutex vacuum_mutex_;
  std::condition_variable vacuum_wake_;
  bool stopping_ = false;
  std::thread vacuum_thread_;  // last: started when everything above is there
};

}  // namespace

PostgresConnection postgres_connection(const std::string& conninfo) {
  const ConnectParams p = ConnectParams::parse(conninfo);
  PostgresConnection out;
  for (std::size_t i = 0; i < p.keys.size(); ++i) out.parameters.emplace_back(p.keys[i], p.values[i]);
  out.sets_statement_timeout = p.set_statement_timeout;
  return out;
}

std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections) {
  return std::make_unique<PostgresStore>(conninfo, connections, PostgresReads{});
}

std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections,
                                                      const PostgresReads& reads) {
  return std::make_unique<PostgresStore>(conninfo, connections, reads);
}

}  // namespace tav::storage
