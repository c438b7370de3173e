// SPDX-License-Identifier: Apache-2.0
// The one interface every storage engine implements.
//
// Implementations are safe to call from many threads at once. Writes return
// only after the transaction is durable; a failure of the engine is thrown
// as StorageError and leaves the previous record in place.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/record.h"

namespace tav::storage {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decides whether a store may replace current (nothing: the user has no
// record). The engine calls it inside the store's own transaction, with the
// user's record locked against every other writer (other servers on the
// same database included) until the store commits, so the verdict holds for
// the very record the store replaces. It may run on another thread than the
// caller's, while the caller waits, and may be called more than once for one
// store if the engine has to try its transaction again. An exception it
// throws fails that store alone and reaches the caller of store_version.
using StoreJudge = std::function<bool(const std::optional<StoredCertificate>& current)>;

// Which of a user's records something was decided on: the version alone
// is not enough, since a user removed and stored again counts from 1 anew,
// and a record's stored_at never changes once it is made.
struct RecordStamp {
  std::int64_t version = 0;  // 0: the user had no record
  std::int64_t stored_at = 0;

  bool operator==(const RecordStamp& o) const { return version == o.version && stored_at == o.stored_at; }
  bool operator!=(const RecordStamp& o) const { return !(*this == o); }
};
inline RecordStamp stamp_of(const std::optional<StoredCertificate>& record) {
  return record ? RecordStamp{record->version, record->stored_at} : RecordStamp{};
}

struct StoreOptions {
  StoreOptions() = default;
  explicit StoreOptions(std::string peer_, std::optional<std::int64_t> expect = std::nullopt)
      : peer(std::move(peer_)), expect_version(expect) {}

  std::string peer;  // kept with the version
  // When set, the store happens only if the user's current version is this
  // one (0: the user has no record).
  std::optional<std::int64_t> expect_version;
  // When set, the store happens only if it says yes.
  StoreJudge judge;
  // With a judge: the record it has already said yes to, asked before the
  // store. When the store replaces that very record, the engine takes the
  // verdict as given, and neither reads the record nor asks again while it
  // holds the user's lock.
  std::optional<RecordStamp> judged;
  // With a judge, for an engine that can tell in its own statement
  // (decides_known_verdicts()): what the judge is known to say without
  // reading the record. The engine then stores at once when the record it
  // replaces is one of these, and asks the judge, inside its transaction,
  // only otherwise; judged is not looked at.
  struct KnownVerdict {
    bool no_record = false;   // yes when the user has no record
    bool any_record = false;  // yes to every record
    std::string key;          // yes to a record whose judge_key is this one (empty: to none by its key)
  };
  std::optional<KnownVerdict> known;
  // Kept with the new version, for a later store's known verdict to name;
  // empty: none (such a record is only ever judged whole).
  std::string judge_key;
  // When above 0, the store also trims the user's history to this many
  // replaced versions, newest first, in the same transaction; other users'
  // history is left to purge().
  std::size_t keep_versions = 0;
};

struct StoreResult {
  bool stored = false;       // false only when expect_version did not hold or the judge said no
  std::int64_t version = 0;  // the new version, or the current one when not stored
};

// How far past keep_versions an engine may let a user's history grow before
// it trims it, in one batch back to keep_versions (an engine that trims on
// every store uses none). Whatever the history holds, every reader (history,
// restore, remove's count, the purge's) sees the newest keep_versions
// replaced versions only, as if each store had trimmed: the rows above the
// limit are no one's to see any more, only not yet removed.
constexpr std::size_t history_trim_slack(std::size_t keep_versions) {
  return keep_versions / 2 > 4 ? keep_versions / 2 : 4;
}

// Rows one purge transaction removes at most. A store that arrives during a
// purge waits for one batch at most, never for the whole purge; each batch
// of small records commits in milliseconds (see server/bench).
constexpr std::size_t kPurgeBatchRows = 250;

// One committed purge transaction: how many rows it removed and how long it
// held the write lock (from its start to the end of its commit).
struct PurgeBatch {
  std::size_t rows = 0;
  std::chrono::microseconds held{0};
};

// What purge() removes from the history; the current record is never removed.
struct Retention {
  Retention() = default;
  Retention(std::size_t keep, std::chrono::seconds age) : keep_versions(keep), max_age(age) {}

  std::size_t keep_versions = 0;             // replaced versions kept per user; 0 = no limit
  std::chrono::seconds max_age{0};           // replaced longer ago than this; 0 = no limit
  std::size_t batch_rows = kPurgeBatchRows;  // rows per transaction at most; 0 counts as 1
  // Called after each committed batch, outside any transaction.
  std::function<void(const PurgeBatch&)> after_batch;
};

// A retention in the terms both engines' purges use: how many replaced
// versions to keep (0: no limit), and the time before which a replaced
// version goes (the lowest time there is when no age limit is set).
struct PurgeCut {
  std::int64_t keep = 0;
  std::int64_t before = 0;
};
PurgeCut purge_cut(const Retention& retention);

// A current record's fields where the engine holds them, valid only while
// the visitor it is handed to runs.
struct RecordView {
  std::string_view folder;
  std::string_view key_pem;
  std::string_view cert_pem;
};
using RecordVisitor = std::function<void(const RecordView&)>;

// One line of the audit trail: a fetch or a store on an authenticated
// connection, whatever its answer (refusals included).
struct AuditEntry {
  std::int64_t at = 0;   // microseconds since the epoch, UTC
  std::string user_id;   // the request's user ID, as the request log has it
  std::string address;   // the client's address, without port
  std::string identity;  // who the connection said it was (the session's identity())
  std::string command;   // "fetch" or "store"
  std::string outcome;   // the request log's result word: found, none, stored, refused:..., limit:...

  bool operator==(const AuditEntry& o) const {
    return at == o.at && user_id == o.user_id && address == o.address && identity == o.identity &&
           command == o.command && outcome == o.outcome;
  }
};

// Which entries audit() reads: every filter given must match exactly, and
// the time lies in [since, until).
struct AuditQuery {
  std::optional<std::string> user_id;
  std::optional<std::string> address;
  std::optional<std::string> identity;
  std::optional<std::string> command;
  std::int64_t since = std::numeric_limits<std::int64_t>::min();
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
};
using AuditVisitor = std::function<void(const AuditEntry&)>;

// What the engine reports of itself to a metrics scrape.
struct EngineStatus {
  std::size_t sessions = 0;                // engine connections the server's requests share
  std::size_t sessions_in_use = 0;         // borrowed now
  std::size_t sessions_waiting = 0;        // callers waiting for one
  bool reachable = true;                   // false while a remote database is declared lost
  std::uint64_t losses = 0;                // times the database was lost (a restart or a failover)
  std::optional<std::uint64_t> wal_bytes;  // SQLite: the write-ahead log's size now
  std::uint64_t checkpoints = 0;           // SQLite: checkpoints made
};

// Called after each group of stores has committed (or failed to), with the
// time the transaction took. It runs on the committing thread: cheap, and
// it must not throw.
using GroupCommitObserver = std::function<void(std::chrono::microseconds took)>;

class CertificateStore {
 public:
  virtual ~CertificateStore() = default;

  virtual std::optional<StoredCertificate> fetch(std::string_view user_id) = 0;

  // What fetch() finds, shown to use rather than copied out: an engine that
  // can lets it read the fields in the engine's own memory. Returns false,
  // without calling use, when the user has no record. What use throws
  // reaches the caller.
  virtual bool fetch_view(std::string_view user_id, const RecordVisitor& use) {
    const std::optional<StoredCertificate> found = fetch(user_id);
    if (!found) return false;
    use(RecordView{found->record.folder, found->record.key_pem, found->record.cert_pem});
    return true;
  }

  // True when fetch() reads only local files and waits for no other thread
  // for long, so that an event loop may call it without stalling every other
  // connection it serves. An engine behind a network round trip says no.
  virtual bool fetch_is_local() const { return false; }

  // True when store_version decides a judge's known verdict (see
  // StoreOptions::known) in the store's own statement, so that a caller
  // gains nothing by reading the record first.
  virtual bool decides_known_verdicts() const { return false; }

  // Replaces the user's current record in one transaction; the record it
  // replaces moves to the history.
  virtual StoreResult store_version(const CertificateRecord& record, const StoreOptions& options) = 0;
  void store(const CertificateRecord& record) { store_version(record, StoreOptions{}); }

  // The same store, answered by a call of done rather than on return: done
  // runs once, with the result or with what store_version would have
  // thrown, and only once the store is durable (or has failed). It may run
  // on another thread than the caller's, for the SQLite engine on the one
  // that committed the store, just after that commit's sync returned and
  // with the other stores of the same commit; it must not throw, nor wait
  // for another store. record and options stay the caller's and must live
  // until done is called. Unless an engine does better, this is
  // store_version on the caller's thread, then done.
  using StoreDone = std::function<void(StoreResult result, std::exception_ptr error)>;
  // True when start_store only queues the store and returns at once (its
  // reads local, as fetch_is_local says), so that an event loop may start
  // one without waiting for the disk.
  virtual bool start_store_queues() const { return false; }
  virtual void start_store(const CertificateRecord& record, const StoreOptions& options, StoreDone done) {
    StoreResult result;
    std::exception_ptr error;
    try {
      result = store_version(record, options);
    } catch (...) {
      error = std::current_exception();
    }
    done(result, error);
  }

  // Every user with a current record, ordered by user ID bytes.
  virtual std::vector<Listing> list() = 0;

  // The user's replaced records, oldest first.
  virtual std::vector<HistoryEntry> history(std::string_view user_id) = 0;

  // Makes a copy of the user's replaced version the current record, as a new
  // version (the current one moves to the history, as on any store). Returns
  // the new version, the current one if version is already current, or
  // nothing when the user has no such version.
  virtual std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version,
                                              const std::string& peer) = 0;

  // The user's current record and whole history; returns the rows removed.
  virtual std::size_t remove(std::string_view user_id) = 0;

  // Applies the retention to every user's history; returns the rows removed.
  // The rows to remove are found first, reading only (the query is linear in
  // the history's size), then removed in transactions of at most
  // retention.batch_rows rows each, with a pause between them in which
  // waiting writers get the database. A row found stays removable: versions
  // only grow and ages only increase, and row ids are never reused.
  virtual std::size_t purge(const Retention& retention) = 0;

  // The settings that decide whether a commit is on disk before the store
  // returns, and how the engine's statements are planned, as each of its
  // open connections reports them now (one map per connection, setting name
  // to value). Engines that keep nothing on disk report none.
  virtual std::vector<std::map<std::string, std::string>> session_settings() { return {}; }
  // Cheap enough for every scrape; safe from any thread.
  virtual EngineStatus status() { return {}; }
  // Set once, before the first store. Engines without group commits never call it.
  virtual void observe_group_commits(GroupCommitObserver) {}

  // Appends entries to the audit trail, in one transaction. Engines without
  // a trail throw.
  virtual void append_audit(const std::vector<AuditEntry>& entries);

  // The trail's entries that match, oldest first (by time, then in the order
  // they were written), each handed to visit as it is read.
  virtual void audit(const AuditQuery& query, const AuditVisitor& visit);

  // Removes the trail's entries older than retention.max_age (nothing when
  // it is 0), in transactions of at most retention.batch_rows rows, with
  // the history purge's pause between them; returns the rows removed.
  // keep_versions is not looked at.
  virtual std::size_t purge_audit(const Retention& retention);

  // A consistent copy of the whole database at path, taken while others keep
  // reading and writing. Engines that leave this to their own tools throw.
  virtual void backup(const std::string& path) = 0;
};

struct SqliteOptions {
  // How long a writer waits for another process's write lock before it
  // gives up with "database is locked". A store may wait twice that (behind
  // a leader that waited in vain, then itself), which must stay well under
  // the client library's 60 s; batched purges and the admin commands hold
  // the lock for milliseconds, so only a stuck process ever comes near it.
  std::chrono::milliseconds busy_timeout{10000};
};

// path: the database file, created with owner-only permissions if missing
// (by root, for the owner of its directory: a database made by an admin
// command run as root before the service's first start is the service's).
// connections: how many callers may use it at once without waiting for one another.
std::unique_ptr<CertificateStore> open_sqlite_store(const std::string& path, std::size_t connections,
                                                    const SqliteOptions& options = SqliteOptions{});

// Why the SQLite file at path cannot be opened, for the operator who reads
// it in the journal: "sqlite: cannot open PATH: " and the text of err (the
// errno of the call that failed); when a permission was refused, also the
// owner and mode of what belongs to another user than this process (the
// file, its directory, its -wal or -shm file) and the user this process
// runs as, since that mismatch is the usual cause (a file made by root, or
// moved into place).
std::string sqlite_open_problem(const std::string& path, int err);

// conninfo: a libpq connection string. It may hold a password, so it never
// appears in an error message.
std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections);

// Fetches served by a standby: conninfo names it (or several, with
// target_session_attrs=prefer-standby or standby). A fetch goes there only
// while the standby is streaming and at most max_lag behind in replay
// (checked at most every 100 ms per connection); otherwise, and whenever the
// standby fails, it goes to the primary. Stores and everything else always
// go to the primary. Empty conninfo: every fetch goes to the primary.
struct PostgresReads {
  std::string conninfo;
  std::chrono::milliseconds max_lag{1000};
};
std::unique_ptr<CertificateStore> open_postgres_store(const std::string& conninfo, std::size_t connections,
                                                      const PostgresReads& reads);

// What open_postgres_store connects with: every keyword conninfo sets, plus
// the server's defaults (connect_timeout, TCP keepalives) for those it and
// libpq's environment leave out, and whether the server sets its statement
// timeout in each session (not when the connection string's options or
// PGOPTIONS set one). The values may hold a password.
struct PostgresConnection {
  std::vector<std::pair<std::string, std::string>> parameters;
  bool sets_statement_timeout = true;
};
PostgresConnection postgres_connection(const std::string& conninfo);

std::int64_t now_micros();

// The refusal of a database that a newer server has migrated past what this
// one knows; the same words on every engine.
std::string newer_schema(int database_version, int known_version);

}  // namespace tav::storage
