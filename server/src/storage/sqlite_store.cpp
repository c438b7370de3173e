// The embedded SQLite engine: one database file in WAL mode with full
// synchronous commits, a small pool of connections, schema kept by
// PRAGMA user_version.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "storage/pool.h"
#include "storage/store.h"

namespace tav::storage {

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
};
constexpr int kSchemaVersion = sizeof(kMigrations) / sizeof(kMigrations[0]);

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw StorageError(std::string("sqlite: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
      fail(db, "prepare");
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
  Statement& bind(int i, std::string_view bytes) {
    // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
    static const char empty = 0;
    if (sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK)
      fail(db_, "bind");
    return *this;
  }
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

 private:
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

class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &handle_.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      fail(handle_.db, "open");
    sqlite3_extended_result_codes(handle_.db, 1);
    // Writers queue behind each other rather than fail with SQLITE_BUSY.
    sqlite3_busy_timeout(handle_.db, 30000);
    exec(handle_.db, "PRAGMA journal_mode=WAL");
    exec(handle_.db, "PRAGMA synchronous=FULL");
  }

  void migrate() {
    exec(handle_.db, "BEGIN IMMEDIATE");
    try {
      Statement version(handle_.db, "PRAGMA user_version");
      int have = version.step() ? static_cast<int>(version.integer(0)) : 0;
      if (have > kSchemaVersion) throw StorageError("sqlite: database schema is newer than this server");
      for (; have < kSchemaVersion; ++have) exec(handle_.db, kMigrations[have]);
      // PRAGMA takes no parameters; the number comes from this file, never from input.
      exec(handle_.db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec(handle_.db, "COMMIT");
    } catch (...) {
      sqlite3_exec(handle_.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void prepare() {
    fetch_ = std::make_unique<Statement>(
        handle_.db, "SELECT folder, key_pem, cert_pem, stored_at FROM certificates WHERE user_id = ?1");
    keep_old_ = std::make_unique<Statement>(
        handle_.db,
        "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at) "
        "SELECT user_id, folder, key_pem, cert_pem, stored_at, ?2 FROM certificates WHERE user_id = ?1");
    upsert_ = std::make_unique<Statement>(
        handle_.db,
        "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (user_id) DO UPDATE SET folder = excluded.folder, key_pem = excluded.key_pem, "
        "cert_pem = excluded.cert_pem, stored_at = excluded.stored_at");
    list_ = std::make_unique<Statement>(handle_.db,
                                        "SELECT user_id, folder, stored_at FROM certificates ORDER BY user_id");
    history_ = std::make_unique<Statement>(
        handle_.db,
        "SELECT folder, key_pem, cert_pem, stored_at, replaced_at FROM certificate_history "
        "WHERE user_id = ?1 ORDER BY id");
    begin_ = std::make_unique<Statement>(handle_.db, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<Statement>(handle_.db, "COMMIT");
    rollback_ = std::make_unique<Statement>(handle_.db, "ROLLBACK");
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) {
    Statement& q = fetch_->reset().bind(1, user_id);
    if (!q.step()) return std::nullopt;
    StoredCertificate out;
    out.record = CertificateRecord{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)};
    out.stored_at = q.integer(3);
    q.reset();
    return out;
  }

  // All records in one transaction, in order; one commit, one sync.
  void store_all(const std::vector<const CertificateRecord*>& records) {
    const std::int64_t now = now_micros();
    begin_->reset().run();
    try {
      for (const CertificateRecord* r : records) {
        keep_old_->reset().bind(1, r->user_id).bind(2, now).run();
        upsert_->reset()
            .bind(1, r->user_id)
            .bind(2, r->folder)
            .bind(3, r->key_pem)
            .bind(4, r->cert_pem)
            .bind(5, now)
            .run();
      }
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

  std::vector<Listing> list() {
    std::vector<Listing> out;
    Statement& q = list_->reset();
    while (q.step()) out.push_back(Listing{q.blob(0), q.blob(1), q.integer(2)});
    q.reset();
    return out;
  }

  std::vector<HistoryEntry> history(std::string_view user_id) {
    std::vector<HistoryEntry> out;
    Statement& q = history_->reset().bind(1, user_id);
    while (q.step())
      out.push_back(HistoryEntry{CertificateRecord{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)},
                                 q.integer(3), q.integer(4)});
    q.reset();
    return out;
  }

 private:
  Handle handle_;  // declared first so the statements are finalized before it closes
  std::unique_ptr<Statement> fetch_, keep_old_, upsert_, list_, history_, begin_, commit_, rollback_;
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

class SqliteStore final : public CertificateStore {
 public:
  SqliteStore(const std::string& path, std::size_t connections) {
    create_private_file(path);
    if (connections == 0) connections = 1;
    for (std::size_t i = 0; i < connections; ++i) {
      auto conn = std::make_unique<Connection>(path);
      if (i == 0) conn->migrate();
      conn->prepare();
      pool_.add(std::move(conn));
    }
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) override { return pool_.borrow()->fetch(user_id); }
  // Group commit. SQLite takes one writer at a time and each commit waits
  // for a sync of the disk, so stores that arrive while one commits are
  // gathered and committed together by one of their threads (the leader);
  // each caller returns only once the commit holding its record is durable.
  void store(const CertificateRecord& record) override {
    Pending me{&record, nullptr, false};
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queue_.push_back(&me);
    while (!me.done) {
      if (leader_active_) {
        queue_done_.wait(lock);
        continue;
      }
      leader_active_ = true;
      const std::size_t n = std::min(queue_.size(), kMaxBatch);
      std::vector<Pending*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      commit(batch);
      lock.lock();
      for (Pending* p : batch) p->done = true;
      leader_active_ = false;
      queue_done_.notify_all();
    }
    if (me.error) std::rethrow_exception(me.error);
  }

  std::vector<Listing> list() override { return pool_.borrow()->list(); }
  std::vector<HistoryEntry> history(std::string_view user_id) override { return pool_.borrow()->history(user_id); }

 private:
  struct Pending {
    const CertificateRecord* record;
    std::exception_ptr error;
    bool done;
  };
  static constexpr std::size_t kMaxBatch = 128;

  void commit(const std::vector<Pending*>& batch) {
    auto conn = pool_.borrow();
    std::vector<const CertificateRecord*> records;
    for (Pending* p : batch) records.push_back(p->record);
    try {
      conn->store_all(records);
      return;
    } catch (const StorageError&) {
      if (batch.size() == 1) {
        batch[0]->error = std::current_exception();
        return;
      }
    }
    // One record must not sink the others: retry each in its own transaction.
    for (Pending* p : batch) {
      try {
        conn->store_all({p->record});
      } catch (const StorageError&) {
        p->error = std::current_exception();
      }
    }
  }

  std::mutex queue_mutex_;
  std::condition_variable queue_done_;
  std::vector<Pending*> queue_;
  bool leader_active_ = false;
  Pool<Connection> pool_;
};

}  // namespace

std::unique_ptr<CertificateStore> open_sqlite_store(const std::string& path, std::size_t connections) {
  return std::make_unique<SqliteStore>(path, connections);
}

}  // namespace tav::storage
