// The embedded SQLite engine: one database file in WAL mode with full
// synchronous commits, a small pool of connections, schema kept by
// PRAGMA user_version.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "storage/pool.h"
#include "storage/sqlite_log_writes.h"
#include "storage/store.h"
#include "storage/store_rules.h"
#include "storage/test_hooks.h"

namespace tav::storage {

namespace test_hooks {
namespace {
std::mutex hook_mutex;
std::atomic<bool> hook_set{false};
BeforeGroupCommit hook;
}  // namespace

std::atomic<bool> pass_hook_set{false};
BeforeCheckpointPass pass_hook;

void set_before_group_commit(BeforeGroupCommit h) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  hook = std::move(h);
  hook_set = static_cast<bool>(hook);
}

void set_before_checkpoint_pass(BeforeCheckpointPass h) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  pass_hook = std::move(h);
  pass_hook_set = static_cast<bool>(pass_hook);
}

static void before_checkpoint_pass() {
  if (!pass_hook_set.load(std::memory_order_relaxed)) return;
  BeforeCheckpointPass h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    h = pass_hook;
  }
  if (h) h();
}

static void before_group_commit(const std::vector<const CertificateRecord*>& records) {
  if (!hook_set.load(std::memory_order_relaxed)) return;
  BeforeGroupCommit h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    h = hook;
  }
  if (h) h(records);
}
}  // namespace test_hooks

namespace {

// Log frames (pages) past which the log is copied into the database file,
// about 40 MiB. SQLite's own default is a tenth of that; each checkpoint
// here takes one short turn from the writers (see checkpoint_loop), and at
// a tenth of the frames those turns took a fifth of the writers' time.
constexpr int kCheckpointFrames = 10000;
// Log frames past which the store that finds them copies the log itself, in
// its turn, before the next batch commits: the checkpoint thread shares the
// CPU and the disk with the writers, and when it falls behind them the log
// would otherwise grow as long as stores keep coming. About 47 MiB; the log
// stays under that plus one group commit's pages, whatever that thread's pace.
constexpr int kCheckpointFramesMost = 12000;
// Passes of the checkpoint beside the writers at most, until fewer than
// kCheckpointLeftInTurn frames came in during the last one.
constexpr int kCheckpointPasses = 8;
constexpr int kCheckpointLeftInTurn = 64;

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
};
constexpr int kSchemaVersion = sizeof(kMigrations) / sizeof(kMigrations[0]);

// Another connection (another process: this one's writers queue in the
// group commit) kept the write lock for the whole busy timeout.
class LockedError : public StorageError {
 public:
  using StorageError::StorageError;
};

[[noreturn]] void fail(sqlite3* db, const char* what) {
  const std::string text = std::string("sqlite: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (db && (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY) throw LockedError(text);
  throw StorageError(text);
}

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

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw StorageError(std::string("sqlite: ") + text);
  }
}

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close_v2(db); }
};

class Connection final : public VersionWrites {
 public:
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout, const char* vfs = nullptr)
      : busy_timeout_(busy_timeout) {
    if (sqlite3_open_v2(path.c_str(), &handle_.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        vfs) != SQLITE_OK)
      fail(handle_.db, "open");
    sqlite3_extended_result_codes(handle_.db, 1);
    // Writers queue behind each other rather than fail with SQLITE_BUSY.
    sqlite3_busy_handler(handle_.db, &Connection::on_busy, this);
    exec(handle_.db, "PRAGMA journal_mode=WAL");
    exec(handle_.db, "PRAGMA synchronous=FULL");
  }

  void migrate() {
    exec(handle_.db, "BEGIN IMMEDIATE");
    try {
      int have = 0;
      {
        // Finalized before the migrations run: an open statement would stop them dropping tables.
        Statement version(handle_.db, "PRAGMA user_version");
        have = version.step() ? static_cast<int>(version.integer(0)) : 0;
      }
      // A newer server's tables may hold what this one would misread or
      // overwrite: refuse before touching anything.
      if (have > kSchemaVersion) throw StorageError("sqlite: " + newer_schema(have, kSchemaVersion));
      // A database that is up to date is not written to: the admin
      // commands that only read leave it as they found it.
      if (have < kSchemaVersion) {
        for (; have < kSchemaVersion; ++have) exec(handle_.db, kMigrations[have]);
        // PRAGMA takes no parameters; the number comes from this file, never from input.
        exec(handle_.db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      }
      exec(handle_.db, "COMMIT");
    } catch (...) {
      sqlite3_exec(handle_.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void prepare() {
    fetch_ = std::make_unique<Statement>(
        handle_.db,
        "SELECT v.folder, v.key_pem, v.cert_pem, v.stored_at, v.version, v.peer FROM current_versions AS c "
        "JOIN certificate_versions AS v ON v.id = c.record WHERE c.user_id = ?1");
    fetch_view_ = std::make_unique<Statement>(handle_.db,
                                              "SELECT v.folder, v.key_pem, v.cert_pem FROM current_versions AS c "
                                              "JOIN certificate_versions AS v ON v.id = c.record WHERE c.user_id = ?1");
    // The small columns come first in a version's row, so stored_at is read
    // from the row's first page, never from its overflow pages.
    current_version_ =
        std::make_unique<Statement>(handle_.db,
                                    "SELECT c.version, c.record, v.stored_at FROM current_versions AS c "
                                    "JOIN certificate_versions AS v ON v.id = c.record WHERE c.user_id = ?1");
    last_version_ = std::make_unique<Statement>(
        handle_.db, "SELECT coalesce(max(version), 0) FROM certificate_versions WHERE user_id = ?1");
    insert_version_ = std::make_unique<Statement>(
        handle_.db,
        "INSERT INTO certificate_versions (user_id, version, stored_at, peer, folder, key_pem, cert_pem) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    point_ = std::make_unique<Statement>(
        handle_.db,
        "INSERT INTO current_versions (user_id, version, record) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (user_id) DO UPDATE SET version = excluded.version, record = excluded.record");
    list_ = std::make_unique<Statement>(handle_.db,
                                        "SELECT c.user_id, v.folder, v.stored_at FROM current_versions AS c "
                                        "JOIN certificate_versions AS v ON v.id = c.record ORDER BY c.user_id");
    // Every version of the user; the caller leaves out the current one.
    history_ = std::make_unique<Statement>(
        handle_.db,
        "SELECT folder, key_pem, cert_pem, stored_at, replaced_at, version, peer, id FROM certificate_versions "
        "WHERE user_id = ?1 ORDER BY version, id");
    old_version_ = std::make_unique<Statement>(
        handle_.db,
        "SELECT folder, key_pem, cert_pem FROM certificate_versions WHERE user_id = ?1 AND version = ?2 "
        "ORDER BY id DESC LIMIT 1");
    remove_history_ = std::make_unique<Statement>(handle_.db, "DELETE FROM certificate_versions WHERE user_id = ?1");
    remove_current_ = std::make_unique<Statement>(handle_.db, "DELETE FROM current_versions WHERE user_id = ?1");
    // The replaced versions the retention removes: a version goes when more
    // than ?1 of its user's versions are newer (the current one among them;
    // ?1 = 0: no limit by count), or when it was replaced before ?2 (by the
    // version after it). The current version is never among them. rank()
    // and lead() read each user's versions in one pass over the
    // (user_id, version) index.
    purge_find_ = std::make_unique<Statement>(
        handle_.db,
        "SELECT id FROM (SELECT v.id, rank() OVER (PARTITION BY v.user_id ORDER BY v.version DESC) AS r, "
        "coalesce(v.replaced_at, lead(v.stored_at) OVER (PARTITION BY v.user_id ORDER BY v.version)) AS replaced "
        "FROM certificate_versions AS v) WHERE id > ?3 AND id NOT IN (SELECT record FROM current_versions) "
        "AND ((?1 > 0 AND r > ?1 + 1) OR replaced < ?2) ORDER BY id LIMIT ?4");
    // Never the current version, whatever happened since the ids were read.
    // The row's own user's current version, looked up by key: a NOT IN over
    // every current version would be built anew for each row, a table of
    // all users' records per row removed.
    purge_row_ = std::make_unique<Statement>(
        handle_.db,
        "DELETE FROM certificate_versions WHERE id = ?1 AND id IS NOT "
        "(SELECT c.record FROM current_versions AS c WHERE c.user_id = certificate_versions.user_id)");
    // One user's replaced versions past the newest ?2, found through the
    // (user_id, version) index: the work is that user's rows alone. ?3 is
    // the current version, which is never trimmed.
    trim_user_ = std::make_unique<Statement>(
        handle_.db,
        "DELETE FROM certificate_versions WHERE user_id = ?1 AND version <= (SELECT version FROM "
        "certificate_versions WHERE user_id = ?1 AND version < ?3 ORDER BY version DESC LIMIT 1 OFFSET ?2)");
    begin_ = std::make_unique<Statement>(handle_.db, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<Statement>(handle_.db, "COMMIT");
    rollback_ = std::make_unique<Statement>(handle_.db, "ROLLBACK");
  }

  sqlite3* db() const { return handle_.db; }

  // SQLite's own busy timeout sleeps ever longer between looks, up to 100 ms,
  // so a writer that keeps taking the lock back within a few milliseconds (a
  // purge, batch after batch) could starve the others for good. A look every
  // millisecond finds every gap.
  static int on_busy(void* self, int count) {
    auto* c = static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busy_since_ = now;
    if (now - c->busy_since_ >= c->busy_timeout_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }

  std::map<std::string, std::string> durability() {
    static const char* const kLevels[] = {"off", "normal", "full", "extra"};
    std::map<std::string, std::string> out;
    {
      Statement q(handle_.db, "PRAGMA journal_mode");
      if (q.step()) out["journal_mode"] = q.blob(0);
    }
    Statement q(handle_.db, "PRAGMA synchronous");
    if (q.step()) {
      const std::int64_t level = q.integer(0);
      out["synchronous"] = level >= 0 && level <= 3 ? kLevels[level] : std::to_string(level);
    }
    return out;
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) {
    Statement& q = fetch_->reset().bind(1, user_id);
    if (!q.step()) return std::nullopt;
    StoredCertificate out;
    out.record = CertificateRecord{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)};
    out.stored_at = q.integer(3);
    out.version = q.integer(4);
    out.peer = q.blob(5);
    q.reset();
    return out;
  }

  // The fields stay in SQLite's memory: each column's bytes are valid until
  // the statement is reset, which happens only once use has returned (or
  // thrown).
  bool fetch_view(std::string_view user_id, const RecordVisitor& use) {
    sqlite3_stmt* q = fetch_view_->raw();
    struct Reset {
      sqlite3_stmt* q;
      ~Reset() { sqlite3_reset(q); }
    } reset{q};
    // The key is bound in place, not copied: it outlives the step, and
    // every use of this statement binds its one parameter anew.
    fetch_view_->bind_in_place(1, user_id);
    if (!fetch_view_->step()) return false;
    use(RecordView{column_view(q, 0), column_view(q, 1), column_view(q, 2)});
    return true;
  }

  struct Write {
    const CertificateRecord* record;
    const StoreOptions* options;
    StoreResult result;
    std::exception_ptr judge_error;  // what its judge threw; that store alone is not made
  };

  // All writes in one transaction, in order; one commit, one sync. Each is
  // judged against the record as the writes before it in the same
  // transaction left it.
  void store_all(std::vector<Write>& writes) {
    const std::int64_t now = now_micros();
    in_transaction([&] {
      for (Write& w : writes) {
        w.judge_error = nullptr;
        w.result = put_version(*this, *w.record, *w.options, now, &w.judge_error);
      }
    });
  }

  std::vector<Listing> list() {
    std::vector<Listing> out;
    Statement& q = list_->reset();
    while (q.step()) out.push_back(Listing{q.blob(0), q.blob(1), q.integer(2)});
    q.reset();
    return out;
  }

  // One read transaction, so that the current version and the rows agree.
  std::vector<HistoryEntry> history(std::string_view user_id) {
    std::vector<HistoryEntry> out;
    exec(handle_.db, "BEGIN");
    try {
      const std::optional<Current> current = current_of(user_id);
      Statement& q = history_->reset().bind(1, user_id);
      bool pending = false;  // the last entry waits for the row after it to know when it was replaced
      while (q.step()) {
        if (pending) out.back().replaced_at = q.integer(3);
        pending = false;
        if (current && q.integer(7) == current->record) continue;
        const bool known = sqlite3_column_type(q.raw(), 4) != SQLITE_NULL;
        out.push_back(HistoryEntry{CertificateRecord{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)},
                                   q.integer(3), known ? q.integer(4) : 0, q.integer(5), q.blob(6)});
        pending = !known;
      }
      q.reset();
      exec(handle_.db, "COMMIT");
    } catch (...) {
      sqlite3_exec(handle_.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return out;
  }

  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version, const std::string& peer) {
    std::optional<std::int64_t> out;
    in_transaction([&] { out = restore_version(*this, user_id, version, peer, now_micros()); });
    return out;
  }

  std::size_t remove(std::string_view user_id) {
    std::size_t removed = 0;
    in_transaction([&] {
      // Every version is a row here, the current one included.
      remove_history_->reset().bind(1, user_id).run();
      removed += static_cast<std::size_t>(sqlite3_changes(handle_.db));
      remove_current_->reset().bind(1, user_id).run();
    });
    return removed;
  }

  // The ids of the history rows the retention removes, above after_id, in
  // order, at most limit of them. Reading only: in WAL mode writers carry on.
  // keep 0: no limit by count; rows replaced before `before` go too.
  std::vector<std::int64_t> purge_find(std::int64_t keep, std::int64_t before, std::int64_t after_id,
                                       std::size_t limit) {
    std::vector<std::int64_t> ids;
    Statement& q =
        purge_find_->reset().bind(1, keep).bind(2, before).bind(3, after_id).bind(4, static_cast<std::int64_t>(limit));
    while (q.step()) ids.push_back(q.integer(0));
    q.reset();
    return ids;
  }

  // Removes rows [from, to) of ids in one transaction.
  PurgeBatch purge_rows(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
    PurgeBatch done;
    std::chrono::steady_clock::time_point locked;
    in_transaction([&] {
      locked = std::chrono::steady_clock::now();  // BEGIN IMMEDIATE has the lock
      for (std::size_t i = from; i < to; ++i) {
        purge_row_->reset().bind(1, ids[i]).run();
        done.rows += static_cast<std::size_t>(sqlite3_changes(handle_.db));
      }
    });
    done.held = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - locked);
    return done;
  }

 private:
  struct Current {
    std::int64_t version;
    std::int64_t record;  // its row in certificate_versions
    std::int64_t stored_at;
  };
  std::optional<Current> current_of(std::string_view user_id) {
    Statement& q = current_version_->reset().bind(1, user_id);
    std::optional<Current> out;
    if (q.step()) out = Current{q.integer(0), q.integer(1), q.integer(2)};
    q.reset();
    return out;
  }

  // The primitives of the store rules (store_rules.h), inside a transaction.
  // The transaction holds SQLite's write lock, which every other connection
  // and process writing the file waits for, so what the rules read stays
  // current until the commit.
  std::optional<VersionWrites::Current> lock_current(std::string_view user_id, bool) override {
    const std::optional<Current> c = current_of(user_id);
    if (!c) return std::nullopt;
    return VersionWrites::Current{c->version, c->stored_at};
  }

  StoredCertificate locked_record(std::string_view user_id) override {
    std::optional<StoredCertificate> found = fetch(user_id);
    if (!found) throw StorageError("sqlite: the current version of a record is missing");
    return std::move(*found);
  }

  std::int64_t last_version(std::string_view user_id) override {
    Statement& last = last_version_->reset().bind(1, user_id);
    const std::int64_t out = last.step() ? last.integer(0) : 0;
    last.reset();
    return out;
  }

  bool insert_first(const CertificateRecord& r, std::int64_t version, std::int64_t now,
                    const std::string& peer) override {
    insert(r, version, now, peer);
    return true;
  }

  void replace(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer,
               std::size_t keep_versions) override {
    insert(r, version, now, peer);
    if (keep_versions > 0)
      trim_user_->reset().bind(1, r.user_id).bind(2, static_cast<std::int64_t>(keep_versions)).bind(3, version).run();
  }

  std::optional<CertificateRecord> version_of(std::string_view user_id, std::int64_t version) override {
    Statement& q = old_version_->reset().bind(1, user_id).bind(2, version);
    if (!q.step()) return std::nullopt;
    CertificateRecord old{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)};
    q.reset();
    return old;
  }

  // The version's row, and the user's row pointing at it.
  void insert(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer) {
    insert_version_->reset()
        .bind(1, r.user_id)
        .bind(2, version)
        .bind(3, now)
        .bind(4, peer)
        .bind_in_place(5, r.folder)
        .bind_in_place(6, r.key_pem)
        .bind_in_place(7, r.cert_pem)
        .run();
    point_->reset()
        .bind(1, r.user_id)
        .bind(2, version)
        .bind(3, std::int64_t{sqlite3_last_insert_rowid(handle_.db)})
        .run();
  }

  static std::string_view column_view(sqlite3_stmt* q, int col) {
    const void* p = sqlite3_column_blob(q, col);  // before the length, as SQLite asks
    const int n = sqlite3_column_bytes(q, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
  }

  template <typename Body>
  void in_transaction(Body body) {
    begin_->reset().run();
    try {
      body();
      commit_->reset().run();
    } catch (...) {
      if (!sqlite3_get_autocommit(handle_.db)) {
        try {
          rollback_->reset().run();
        } catch (const StorageError&) {
          // The original error is the one worth reporting.
        }
      }
      throw;
    }
  }

 private:
  Handle handle_;  // declared first so the statements are finalized before it closes
  std::unique_ptr<Statement> fetch_, current_version_, last_version_, insert_version_, point_, list_, history_,
      old_version_, remove_history_, remove_current_, purge_find_, purge_row_, trim_user_, begin_, commit_, rollback_;
  std::unique_ptr<Statement> fetch_view_;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_{};
};

// The database and its -wal and -shm companions hold private keys: the file
// is created owner-only before SQLite sees it (SQLite gives the companions
// the database file's mode).
void create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StorageError("sqlite: cannot open database file " + path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

// SQLite's memory statistics take one process-wide mutex on every
// allocation and free, which every connection does many times per query: with
// fetches on several threads at once that mutex is where they queue. Nothing
// here reads the statistics. The setting only takes before SQLite initializes
// (the first open does that), and later calls would be refused, so it is made
// once, ahead of the first open; if something else in the process initialized
// SQLite already, the refusal is harmless and the statistics simply stay on.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { static_cast<void>(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0)); });
}

class SqliteStore final : public CertificateStore {
  struct Pending;

 public:
  SqliteStore(const std::string& path, std::size_t connections, const SqliteOptions& options) {
    configure_sqlite_once();
    create_private_file(path);
    if (connections == 0) connections = 1;
    connections_ = connections;
    // The group commit's own connection. Its page cache stays valid from
    // one commit to the next, since it wrote every change since; a pooled
    // connection would find another's commits in the log and start cold.
    // Its log writes go out in one piece at each commit's sync (it syncs at
    // every commit, as every connection here does); it keeps more pages in
    // its cache than the readers, the indexes' among them.
    writer_ = std::make_unique<Connection>(path, options.busy_timeout, sqlite_log_writes_vfs());
    exec(writer_->db(), "PRAGMA cache_size=-65536");
    // Replaces SQLite's automatic checkpoint on the writer (see checkpoint_loop).
    sqlite3_wal_hook(writer_->db(), &SqliteStore::on_commit_logged, this);
    writer_->migrate();
    writer_->prepare();
    for (std::size_t i = 0; i < connections; ++i) {
      auto conn = std::make_unique<Connection>(path, options.busy_timeout);
      conn->prepare();
      pool_.add(std::move(conn));
    }
    checkpoints_ = std::make_unique<Connection>(path, options.busy_timeout);
    checkpointer_ = std::thread([this] { checkpoint_loop(); });
  }

  ~SqliteStore() override {
    {
      std::lock_guard<std::mutex> lock(checkpoint_mutex_);
      stopping_ = true;
    }
    checkpoint_wanted_.notify_one();
    checkpointer_.join();
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) override { return pool_.borrow()->fetch(user_id); }
  bool fetch_view(std::string_view user_id, const RecordVisitor& use) override {
    return pool_.borrow()->fetch_view(user_id, use);
  }
  // WAL readers never wait for the writer; with a connection to spare (the
  // server sizes the pool so), a fetch is one local B-tree lookup.
  bool fetch_is_local() const override { return true; }
  // Group commit. SQLite takes one writer at a time and each commit waits
  // for a sync of the disk, so stores that arrive while one commits are
  // gathered and committed together by one of their threads (the leader);
  // each caller returns only once the commit holding its record is durable.
  StoreResult store_version(const CertificateRecord& record, const StoreOptions& options) override {
    Pending me{Connection::Write{&record, &options, {}, nullptr}, nullptr, false, {}, {}};
    take_turn(me);
    if (me.error) std::rethrow_exception(me.error);
    return me.write.result;
  }

  // Every write of this process queues here, the purge's batches too, so
  // that they take the database in turn: SQLite's own waiting for a lock is
  // no queue, and a writer that comes back at once could starve the others.
  void take_turn(Pending& me) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queue_.push_back(&me);
    while (!me.done) {
      if (leader_active_) {
        me.wake.wait(lock);
        continue;
      }
      leader_active_ = true;
      const std::size_t n = std::min(queue_.size(), kMaxBatch);
      std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      try {
        commit(batch);
      } catch (...) {
        // Whatever went wrong, every caller in the batch hears of it and
        // returns; none may wait for a leader that is gone.
        for (Pending* p : batch)
          if (!p->error) p->error = as_storage_error(std::current_exception());
      }
      lock.lock();
      // Only the callers of this batch are woken, and the first still
      // queued, who leads the next one; waking every waiter at each commit
      // cost more than the commits' own work under load. Each is woken
      // while the lock is held: once it sees done it may return, and its
      // condition variable goes with it.
      for (Pending* p : batch) {
        p->done = true;
        p->wake.notify_one();
      }
      // Still this thread's turn, with its batch answered: a log the
      // checkpoint thread has let grow too far is copied before anyone
      // else writes (see kCheckpointFramesMost).
      if (log_frames_.load(std::memory_order_relaxed) >= kCheckpointFramesMost) {
        lock.unlock();
        copy_log_in_turn();
        lock.lock();
      }
      leader_active_ = false;
      if (!queue_.empty()) queue_.front()->wake.notify_one();
    }
  }

  // Work that needs the write lock, on the writer's connection in its turn;
  // returns what stopped it, if anything.
  std::exception_ptr run_in_turn(std::function<void(Connection&)> job) {
    Pending me{Connection::Write{nullptr, nullptr, {}, nullptr}, nullptr, false, std::move(job), {}};
    take_turn(me);
    return me.error;
  }

  std::vector<Listing> list() override { return pool_.borrow()->list(); }
  std::vector<HistoryEntry> history(std::string_view user_id) override { return pool_.borrow()->history(user_id); }
  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version,
                                      const std::string& peer) override {
    return pool_.borrow()->restore(user_id, version, peer);
  }
  std::size_t remove(std::string_view user_id) override { return pool_.borrow()->remove(user_id); }
  // Every connection at once, so that each one is asked.
  std::vector<std::map<std::string, std::string>> session_settings() override {
    std::vector<std::unique_ptr<Pool<Connection>::Lease>> all;
    for (std::size_t i = 0; i < connections_; ++i) all.emplace_back(new Pool<Connection>::Lease(pool_.borrow()));
    std::vector<std::map<std::string, std::string>> out;
    for (auto& lease : all) out.push_back((*lease)->durability());
    {
      std::lock_guard<std::mutex> turn(writer_mutex_);
      out.push_back(writer_->durability());
    }
    {
      // Its checkpoints sync the database file before the log starts over.
      std::lock_guard<std::mutex> lock(checkpoints_busy_);
      out.push_back(checkpoints_->durability());
    }
    return out;
  }
  // The rows are found on a pooled connection, reading only, and each batch
  // is removed in the write queue's turn, with the pause between batches
  // for the writers of other processes on the same file too.
  std::size_t purge(const Retention& retention) override {
    return purge_in_batches(
        retention,
        [this](const PurgeCut& cut, std::int64_t after_id, std::size_t limit) {
          return pool_.borrow()->purge_find(cut.keep, cut.before, after_id, limit);
        },
        [this](const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
          PurgeBatch done;
          const std::exception_ptr error = run_in_turn([&](Connection& c) { done = c.purge_rows(ids, from, to); });
          if (error) std::rethrow_exception(error);
          return done;
        });
  }

  // SQLite's online backup, in one step: with WAL the copy reads one
  // snapshot while writers carry on, and a step that spans the whole file
  // never has to start over because someone wrote meanwhile. The copy goes
  // to a new file renamed into place, so PATH is always a whole backup.
  void backup(const std::string& path) override {
    const std::string partial = path + ".partial";
    ::unlink(partial.c_str());
    create_private_file(partial);
    {
      Handle dest;
      if (sqlite3_open_v2(partial.c_str(), &dest.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail(dest.db, "open backup file");
      auto conn = pool_.borrow();
      sqlite3_backup* b = sqlite3_backup_init(dest.db, "main", conn->db(), "main");
      if (!b) fail(dest.db, "backup");
      int rc;
      while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) {
        ::unlink(partial.c_str());
        throw StorageError(std::string("sqlite: backup: ") + sqlite3_errstr(rc));
      }
    }
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced || ::rename(partial.c_str(), path.c_str()) != 0) {
      ::unlink(partial.c_str());
      throw StorageError("sqlite: cannot write backup file " + path);
    }
  }

 private:
  struct Pending {
    Connection::Write write;
    std::exception_ptr error;
    bool done;
    // Instead of a write: work that needs the write lock, in a transaction
    // of its own.
    std::function<void(Connection&)> job;
    std::condition_variable wake;  // its caller waits on it, for its turn to lead or its batch to be done
  };
  static constexpr std::size_t kMaxBatch = 128;

  // Checkpoints off the commit path. SQLite's automatic checkpoint runs in
  // the thread whose commit passes the threshold, here the group commit's
  // leader, so every store queued behind it would wait for the copy into
  // the database file and its sync. This thread copies the log while the
  // writers carry on; what they logged meanwhile is copied in one short
  // turn of the write queue, after which nothing in the log is left to copy
  // and the next commit starts it over from its beginning: it grows no
  // further than the threshold and what comes in during one checkpoint.
  // Should a checkpoint fail, the log keeps every commit and the next one
  // tries again.
  static int on_commit_logged(void* self, sqlite3*, const char*, int frames) {
    auto* store = static_cast<SqliteStore*>(self);
    store->log_frames_.store(frames, std::memory_order_relaxed);
    if (frames >= kCheckpointFrames) {
      {
        std::lock_guard<std::mutex> lock(store->checkpoint_mutex_);
        store->checkpoint_due_ = true;
      }
      store->checkpoint_wanted_.notify_one();
    }
    return SQLITE_OK;
  }

  void checkpoint_loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(checkpoint_mutex_);
        checkpoint_wanted_.wait(lock, [this] { return checkpoint_due_ || stopping_; });
        if (stopping_) return;
        checkpoint_due_ = false;
      }
      // Each pass copies what was logged during the one before, so that the
      // turn taken from the writers at the end has little left to copy and
      // to sync; a pass that fails leaves the rest to the next commit.
      int logged = 0, before = -1;
      bool failed = false;
      std::lock_guard<std::mutex> busy(checkpoints_busy_);
      for (int pass = 0; pass < kCheckpointPasses; ++pass) {
        test_hooks::before_checkpoint_pass();
        int rc;
        {
          std::lock_guard<std::mutex> one(checkpoint_pass_);
          rc = sqlite3_wal_checkpoint_v2(checkpoints_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, nullptr);
        }
        if (rc != SQLITE_OK) {
          failed = true;
          break;
        }
        if (before >= 0 && logged - before <= kCheckpointLeftInTurn) break;
        before = logged;
      }
      if (failed) continue;
      run_in_turn([](Connection& c) {
        static_cast<void>(sqlite3_wal_checkpoint_v2(c.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
      });
    }
  }

  // The whole log into the database file, on the writer's connection in the
  // caller's turn, so that no commit of this process adds to it meanwhile;
  // the next commit then starts it over. Only two checkpoints may not run at
  // once (the second would fail at once, busy), so a pass of the checkpoint
  // thread under way ends first; that pass waits for nothing here. Should
  // a reader's snapshot keep part of the log from being copied, or the
  // checkpoint fail, the next turn tries again.
  void copy_log_in_turn() {
    std::lock_guard<std::mutex> one(checkpoint_pass_);
    std::lock_guard<std::mutex> turn(writer_mutex_);
    int logged = 0, copied = 0;
    if (sqlite3_wal_checkpoint_v2(writer_->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK &&
        copied >= logged)
      log_frames_.store(0, std::memory_order_relaxed);
  }

  // Callers expect StorageError from a store that failed (the contract of
  // CertificateStore); anything else that stopped a commit, from a failed
  // allocation to a bug, reaches them as one too, with its text.
  static std::exception_ptr as_storage_error(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const StorageError&) {
      return e;
    } catch (const std::exception& x) {
      return std::make_exception_ptr(StorageError(std::string("sqlite: store failed: ") + x.what()));
    } catch (...) {
      return std::make_exception_ptr(StorageError("sqlite: store failed"));
    }
  }

  void commit(const std::vector<Pending*>& queued) {
    std::lock_guard<std::mutex> turn(writer_mutex_);
    Connection* const conn = writer_.get();
    std::vector<Pending*> batch;
    for (Pending* p : queued) {
      if (!p->job) {
        batch.push_back(p);
        continue;
      }
      try {
        p->job(*conn);
      } catch (...) {
        p->error = as_storage_error(std::current_exception());
      }
    }
    if (batch.empty()) return;
    std::vector<Connection::Write> writes;
    std::vector<const CertificateRecord*> records;
    for (Pending* p : batch) {
      writes.push_back(p->write);
      records.push_back(p->write.record);
    }
    try {
      test_hooks::before_group_commit(records);
      conn->store_all(writes);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->write.result = writes[i].result;
        batch[i]->error = writes[i].judge_error;
      }
      return;
    } catch (const LockedError&) {
      // Tried one at a time, each would wait as long again for the same lock.
      for (Pending* p : batch) p->error = std::current_exception();
      return;
    } catch (...) {
      if (batch.size() == 1) {
        batch[0]->error = as_storage_error(std::current_exception());
        return;
      }
    }
    // One record must not sink the others: retry each in its own transaction.
    for (Pending* p : batch) {
      try {
        std::vector<Connection::Write> one{p->write};
        test_hooks::before_group_commit({p->write.record});
        conn->store_all(one);
        p->write.result = one[0].result;
        p->error = one[0].judge_error;
      } catch (...) {
        p->error = as_storage_error(std::current_exception());
      }
    }
  }

  std::unique_ptr<Connection> writer_;  // the leader's; writer_mutex_ held while it is used
  std::mutex writer_mutex_;
  std::mutex queue_mutex_;
  std::vector<Pending*> queue_;
  bool leader_active_ = false;
  std::size_t connections_ = 0;
  Pool<Connection> pool_;
  std::unique_ptr<Connection> checkpoints_;  // checkpointer_'s; checkpoints_busy_ held while it is used
  std::mutex checkpoints_busy_;
  std::mutex checkpoint_pass_;      // held for each checkpoint beside the writers, and for one in a writer's turn
  std::atomic<int> log_frames_{0};  // frames in the log after the writer's last commit
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace

std::unique_ptr<CertificateStore> open_sqlite_store(const std::string& path, std::size_t connections,
                                                    const SqliteOptions& options) {
  return std::make_unique<SqliteStore>(path, connections, options);
}

}  // namespace tav::storage
