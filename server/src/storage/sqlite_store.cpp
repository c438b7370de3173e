// SPDX-License-Identifier: Apache-2.0
// The embedded SQLite engine: one database file in WAL mode with full
// synchronous commits, a pool of connections for the reads, and the write
// queue and the checkpoints beside it (sqlite_write_queue.h,
// sqlite_checkpointer.h).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "storage/pool.h"
#include "storage/sqlite_backup.h"
#include "storage/sqlite_checkpointer.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_log_writes.h"
#include "storage/sqlite_write_queue.h"
#include "storage/store.h"
#include "storage/store_rules.h"

namespace tav::storage {
namespace {

using sqlite::Connection;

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
 public:
  SqliteStore(const std::string& path, std::size_t connections, const SqliteOptions& options) : path_(path) {
    configure_sqlite_once();
    sqlite::create_private_file(path);
    if (connections == 0) connections = 1;
    connections_ = connections;
    // The write queue's own connection. Its log writes go out in one piece
    // at each commit's sync (it syncs at every commit, as every connection
    // here does); it keeps more pages in its cache than the readers, the
    // indexes' among them.
    auto writer = std::make_unique<Connection>(path, options.busy_timeout, sqlite_log_writes_vfs());
    sqlite::exec(writer->db(), "PRAGMA cache_size=-65536");
    queue_ = std::make_unique<sqlite::WriteQueue>(std::move(writer));
    // Before the migration, whose commit may be large enough to want one.
    checkpointer_ = std::make_unique<sqlite::Checkpointer>(path, options.busy_timeout, *queue_);
    queue_->with_writer([](Connection& w) {
      w.migrate();
      w.prepare();
    });
    for (std::size_t i = 0; i < connections; ++i) {
      auto conn = std::make_unique<Connection>(path, options.busy_timeout);
      conn->prepare();
      pool_.add(std::move(conn));
    }
  }

  std::optional<StoredCertificate> fetch(std::string_view user_id) override { return pool_.borrow()->fetch(user_id); }
  bool fetch_view(std::string_view user_id, const RecordVisitor& use) override {
    return pool_.borrow()->fetch_view(user_id, use);
  }
  // WAL readers never wait for the writer; with a connection to spare (the
  // server sizes the pool so), a fetch is one local B-tree lookup.
  bool fetch_is_local() const override { return true; }
  StoreResult store_version(const CertificateRecord& record, const StoreOptions& options) override {
    return queue_->store(record, options);
  }
  bool start_store_queues() const override { return true; }
  // Answered by the write queue's committer, after the commit's sync.
  void start_store(const CertificateRecord& record, const StoreOptions& options, StoreDone done) override {
    queue_->store_async(record, options, std::move(done));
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
    out.push_back(queue_->with_writer([](Connection& w) { return w.durability(); }));
    out.push_back(checkpointer_->durability());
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
          const std::exception_ptr error =
              queue_->run_in_turn([&](Connection& c) { done = c.purge_rows(ids, from, to); });
          if (error) std::rethrow_exception(error);
          return done;
        });
  }

  // In the write queue's turn: in the transaction of the stores committed
  // in that turn, if there are any, else in one of its own.
  void append_audit(const std::vector<AuditEntry>& entries) override {
    if (!entries.empty()) queue_->append_audit(entries);
  }
  void audit(const AuditQuery& query, const AuditVisitor& visit) override { pool_.borrow()->audit(query, visit); }
  std::size_t purge_audit(const Retention& retention) override {
    Retention by_age = retention;
    by_age.keep_versions = 0;
    return purge_in_batches(
        by_age,
        [this](const PurgeCut& cut, std::int64_t after_id, std::size_t limit) {
          return pool_.borrow()->audit_find(cut.before, after_id, limit);
        },
        [this](const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
          PurgeBatch done;
          const std::exception_ptr error =
              queue_->run_in_turn([&](Connection& c) { done = c.audit_remove(ids, from, to); });
          if (error) std::rethrow_exception(error);
          return done;
        });
  }

  void backup(const std::string& path) override { sqlite::backup_to(pool_.borrow()->db(), path); }

  EngineStatus status() override {
    EngineStatus s;
    s.sessions = connections_;
    s.sessions_in_use = connections_ - std::min(connections_, pool_.idle());
    s.sessions_waiting = pool_.waiting();
    struct stat st {};
    s.wal_bytes = ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    s.checkpoints = checkpointer_->checkpoints();
    return s;
  }
  void observe_group_commits(GroupCommitObserver observer) override {
    queue_->set_commit_observer(std::move(observer));
  }

 private:
  std::string path_;
  std::size_t connections_ = 0;
  Pool<Connection> pool_;
  std::unique_ptr<sqlite::WriteQueue> queue_;
  std::unique_ptr<sqlite::Checkpointer> checkpointer_;  // after the queue, so that it goes first
};

}  // namespace

std::unique_ptr<CertificateStore> open_sqlite_store(const std::string& path, std::size_t connections,
                                                    const SqliteOptions& options) {
  return std::make_unique<SqliteStore>(path, connections, options);
}

}  // namespace tav::storage
