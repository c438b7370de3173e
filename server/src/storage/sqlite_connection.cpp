// SPDX-License-Identifier: Apache-2.0
// One SQLite connection's statements (see sqlite_connection.h).
#include "storage/sqlite_connection.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "storage/sqlite_schema.h"

namespace tav::storage {
namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// "owner root, mode 0600"
std::string owner_and_mode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + user_name(st.st_uid) + ", mode " + mode;
}

}  // namespace

std::string sqlite_open_problem(const std::string& path, int err) {
  std::string text = "sqlite: cannot open " + path + ": " + std::strerror(err);
  if (err != EACCES && err != EPERM) return text;
  const uid_t me = ::geteuid();
  std::string whose;
  // The file first: a database of the wrong owner is the common case, and
  // its directory is then usually right.
  const struct {
    std::string path;
    const char* name;  // nullptr: the file itself
  } candidates[] = {
      {path, nullptr}, {directory_of(path), "directory"}, {path + "-wal", "-wal"}, {path + "-shm", "-shm"}};
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0 || st.st_uid == me) continue;
    if (!whose.empty()) whose += "; ";
    whose += c.name ? (c.name[0] == '-' ? c.path : std::string("its directory ") + c.path) + " " : std::string();
    whose += owner_and_mode(st);
  }
  if (!whose.empty()) text += " (" + whose + "; running as " + user_name(me) + ")";
  return text;
}

namespace sqlite {
namespace {

// The system's error behind db's last failure when that was a file that
// could not be opened or written, else 0. SQLite's own text ("unable to
// open database file", "attempt to write a readonly database") says
// neither which file nor why.
int refused_errno(sqlite3* db, const std::string& path) {
  if (!db) return 0;
  const int code = sqlite3_errcode(db) & 0xFF;
  if (code != SQLITE_CANTOPEN && code != SQLITE_IOERR && code != SQLITE_READONLY && code != SQLITE_PERM) return 0;
  if (const int err = sqlite3_system_errno(db)) return err;
  if (code != SQLITE_READONLY) return 0;
  // SQLite fell back to reading only (the file, or the -wal and -shm it
  // could not make) and keeps no error of the system's for that: ask again.
  for (const std::string& file : {path, path + "-wal", path + "-shm"})
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) return errno;
  if (::faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

void create_private_file(const std::string& path) {
  // Made here or there already: only a file this call made changes hands.
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) throw StorageError(sqlite_open_problem(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  struct stat dir {};
  if (created && ::geteuid() == 0 && ::stat(directory_of(path).c_str(), &dir) == 0 && dir.st_uid != 0 &&
      ::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw StorageError("sqlite: cannot give " + path + " to the owner of its directory (" + user_name(dir.st_uid) +
                       "): " + std::strerror(err));
  }
  ::close(fd);
}

template <typename Body>
void Connection::in_transaction(Body body) {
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

Connection::Connection(const std::string& path, std::chrono::milliseconds busy_timeout, const char* vfs)
    : busy_timeout_(busy_timeout) {
  if (sqlite3_open_v2(path.c_str(), &handle_.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      vfs) != SQLITE_OK) {
    if (const int err = refused_errno(handle_.db, path)) throw StorageError(sqlite_open_problem(path, err));
    fail(handle_.db, "open");
  }
  sqlite3_extended_result_codes(handle_.db, 1);
  // Writers queue behind each other rather than fail with SQLITE_BUSY.
  sqlite3_busy_handler(handle_.db, &Connection::on_busy, this);
  // The first statement reads the file and opens the -wal and -shm files:
  // a refusal there is an open that failed too.
  try {
    exec(handle_.db, "PRAGMA journal_mode=WAL");
  } catch (const StorageError&) {
    if (const int err = refused_errno(handle_.db, path)) throw StorageError(sqlite_open_problem(path, err));
    throw;
  }
  exec(handle_.db, "PRAGMA synchronous=FULL");
}

void Connection::migrate() { migrate_schema(handle_.db); }

void Connection::prepare() {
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
  // An id taken already (an entry of the same microsecond, from this
  // server or another on the same file) inserts nothing, and the next is tried.
  audit_insert_ = std::make_unique<Statement>(handle_.db,
                                              "INSERT OR IGNORE INTO audit (id, at, user_id, address, identity, "
                                              "command, outcome) VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6)");
  audit_taken_ = std::make_unique<Statement>(handle_.db, "SELECT 1 FROM audit WHERE id >= ?1 AND id <= ?2 LIMIT 1");
  audit_find_ =
      std::make_unique<Statement>(handle_.db, "SELECT id FROM audit WHERE id < ?1 AND id > ?2 ORDER BY id LIMIT ?3");
  audit_remove_ = std::make_unique<Statement>(handle_.db, "DELETE FROM audit WHERE id = ?1");
  begin_ = std::make_unique<Statement>(handle_.db, "BEGIN IMMEDIATE");
  commit_ = std::make_unique<Statement>(handle_.db, "COMMIT");
  rollback_ = std::make_unique<Statement>(handle_.db, "ROLLBACK");
}

// SQLite's own busy timeout sleeps ever longer between looks, up to 100 ms,
// so a writer that keeps taking the lock back within a few milliseconds (a
// purge, batch after batch) could starve the others for good. A look every
// millisecond finds every gap.
int Connection::on_busy(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_since_ = now;
  if (now - c->busy_since_ >= c->busy_timeout_) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

std::map<std::string, std::string> Connection::durability() {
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

std::optional<StoredCertificate> Connection::fetch(std::string_view user_id) {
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
bool Connection::fetch_view(std::string_view user_id, const RecordVisitor& use) {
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

void Connection::store_all(std::vector<Write>& writes, const std::vector<const std::vector<AuditEntry>*>& audit) {
  const std::int64_t now = now_micros();
  in_transaction([&] {
    for (Write& w : writes) {
      w.judge_error = nullptr;
      w.result = put_version(*this, *w.record, *w.options, now, &w.judge_error);
    }
    for (const std::vector<AuditEntry>* entries : audit) audit_rows(*entries);
  });
}

std::vector<Listing> Connection::list() {
  std::vector<Listing> out;
  Statement& q = list_->reset();
  while (q.step()) out.push_back(Listing{q.blob(0), q.blob(1), q.integer(2)});
  q.reset();
  return out;
}

// One read transaction, so that the current version and the rows agree.
std::vector<HistoryEntry> Connection::history(std::string_view user_id) {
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
      out.push_back(HistoryEntry{CertificateRecord{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)}, q.integer(3),
                                 known ? q.integer(4) : 0, q.integer(5), q.blob(6)});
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

std::optional<std::int64_t> Connection::restore(std::string_view user_id, std::int64_t version,
                                                const std::string& peer) {
  std::optional<std::int64_t> out;
  in_transaction([&] { out = restore_version(*this, user_id, version, peer, now_micros()); });
  return out;
}

std::size_t Connection::remove(std::string_view user_id) {
  std::size_t removed = 0;
  in_transaction([&] {
    // Every version is a row here, the current one included.
    remove_history_->reset().bind(1, user_id).run();
    removed += static_cast<std::size_t>(sqlite3_changes(handle_.db));
    remove_current_->reset().bind(1, user_id).run();
  });
  return removed;
}

std::vector<std::int64_t> Connection::purge_find(std::int64_t keep, std::int64_t before, std::int64_t after_id,
                                                 std::size_t limit) {
  std::vector<std::int64_t> ids;
  Statement& q =
      purge_find_->reset().bind(1, keep).bind(2, before).bind(3, after_id).bind(4, static_cast<std::int64_t>(limit));
  while (q.step()) ids.push_back(q.integer(0));
  q.reset();
  return ids;
}

PurgeBatch Connection::purge_rows(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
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

void Connection::append_audit(const std::vector<AuditEntry>& entries) {
  if (entries.empty()) return;
  in_transaction([&] { audit_rows(entries); });
}

namespace {

// The audit table's ids (see the schema): a time's first id, within the
// range of times that have ids.
constexpr std::int64_t kAuditIdsPerMicrosecond = 1000;
constexpr std::int64_t kAuditMaxTime = std::numeric_limits<std::int64_t>::max() / kAuditIdsPerMicrosecond - 1;

std::int64_t audit_id_of(std::int64_t at) {
  return std::max(-kAuditMaxTime, std::min(at, kAuditMaxTime)) * kAuditIdsPerMicrosecond;
}

// Rows per multi-row insert: a statement's fixed cost (its start, its end
// and the statement's own bookkeeping) is spread over this many rows.
constexpr std::size_t kAuditRowsPerInsert = 64;
constexpr int kAuditColumns = 7;

}  // namespace

Statement& Connection::audit_insert_of(std::size_t rows) {
  if (audit_insert_rows_.size() <= rows) audit_insert_rows_.resize(rows + 1);
  std::unique_ptr<Statement>& q = audit_insert_rows_[rows];
  if (!q) {
    // No row can be ignored here (the caller has seen every id free); OR
    // IGNORE spares the statement the journal that an abort half-way
    // through its rows would need.
    std::string sql = "INSERT OR IGNORE INTO audit (id, at, user_id, address, identity, command, outcome) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?)";
    q = std::make_unique<Statement>(handle_.db, sql.c_str());
  }
  return *q;
}

void Connection::audit_rows(const std::vector<AuditEntry>& entries) {
  // Entries of one microsecond mostly come one after the other: the number
  // goes on from the last one's.
  std::int64_t last_at = 0, next = 0;
  // One entry at a time: an id taken already (an entry of the same
  // microsecond, from this server or another on the same file) inserts
  // nothing, and the next is tried.
  const auto one_by_one = [&](const AuditEntry& e) {
    if (e.at > kAuditMaxTime || e.at < -kAuditMaxTime) throw StorageError("sqlite: audit entry time out of range");
    std::int64_t n = e.at == last_at ? next : 0;
    for (;; ++n) {
      if (n == kAuditIdsPerMicrosecond) throw StorageError("sqlite: too many audit entries in one microsecond");
      audit_insert_->reset()
          .bind(1, e.at)
          .bind_in_place(2, e.user_id)
          .bind_in_place(3, e.address)
          .bind_in_place(4, e.identity)
          .bind_in_place(5, e.command)
          .bind_in_place(6, e.outcome)
          .bind(7, audit_id_of(e.at) + n)
          .run();
      if (sqlite3_changes(handle_.db) > 0) break;
    }
    last_at = e.at;
    next = n + 1;
  };
  // Runs of entries whose ids rise are written a statement per run of up to
  // kAuditRowsPerInsert rows, once one look at the table shows none of the
  // run's ids taken; a run that meets a taken id goes one by one.
  std::int64_t ids[kAuditRowsPerInsert];
  std::size_t i = 0;
  while (i < entries.size()) {
    const std::int64_t run_last_at = last_at, run_next = next;
    std::size_t rows = 0;
    while (i + rows < entries.size() && rows < kAuditRowsPerInsert) {
      const AuditEntry& e = entries[i + rows];
      if (e.at > kAuditMaxTime || e.at < -kAuditMaxTime) break;
      const std::int64_t n = e.at == last_at ? next : 0;
      if (n == kAuditIdsPerMicrosecond) break;
      const std::int64_t id = audit_id_of(e.at) + n;
      if (rows > 0 && id <= ids[rows - 1]) break;
      ids[rows++] = id;
      last_at = e.at;
      next = n + 1;
    }
    if (rows == 0) {  // out of range, or a microsecond's numbers used up: one by one says which
      one_by_one(entries[i++]);
      continue;
    }
    Statement& taken = audit_taken_->reset().bind(1, ids[0]).bind(2, ids[rows - 1]);
    const bool clear = !taken.step();
    taken.reset();
    if (clear) {
      Statement& q = audit_insert_of(rows).reset();
      for (std::size_t r = 0; r < rows; ++r) {
        const AuditEntry& e = entries[i + r];
        const int at = static_cast<int>(r) * kAuditColumns;
        q.bind(at + 1, ids[r])
            .bind(at + 2, e.at)
            .bind_in_place(at + 3, e.user_id)
            .bind_in_place(at + 4, e.address)
            .bind_in_place(at + 5, e.identity)
            .bind_in_place(at + 6, e.command)
            .bind_in_place(at + 7, e.outcome);
      }
      q.run();
      if (static_cast<std::size_t>(sqlite3_changes(handle_.db)) != rows)
        throw StorageError("sqlite: audit rows lost in a multi-row insert");
    } else {
      last_at = run_last_at;
      next = run_next;
      for (std::size_t r = 0; r < rows; ++r) one_by_one(entries[i + r]);
    }
    i += rows;
  }
}

void Connection::audit(const AuditQuery& query, const AuditVisitor& visit) {
  // Only the filters given go into the statement, so that SQLite can take
  // the user's index when there is a user to look for.
  // The ids bound the time as the table is ordered; the times themselves
  // decide at the ends.
  std::string sql =
      "SELECT at, user_id, address, identity, command, outcome FROM audit WHERE at >= ?1 AND at < ?2 "
      "AND id >= ?3 AND id < ?4";
  int next = 5;
  std::vector<std::pair<int, const std::string*>> binds;
  const auto add = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    sql += std::string(" AND ") + column + " = ?" + std::to_string(next);
    binds.emplace_back(next++, &*value);
  };
  add("user_id", query.user_id);
  add("address", query.address);
  add("identity", query.identity);
  add("command", query.command);
  // The id order is the time order, ties in the order written.
  sql += " ORDER BY id";
  Statement q(handle_.db, sql.c_str());
  q.bind(1, query.since).bind(2, query.until).bind(3, audit_id_of(query.since));
  q.bind(4, query.until > kAuditMaxTime ? std::numeric_limits<std::int64_t>::max() : audit_id_of(query.until));
  for (const auto& b : binds) q.bind(b.first, *b.second);
  while (q.step()) visit(AuditEntry{q.integer(0), q.blob(1), q.blob(2), q.blob(3), q.blob(4), q.blob(5)});
}

std::vector<std::int64_t> Connection::audit_find(std::int64_t before, std::int64_t after_id, std::size_t limit) {
  std::vector<std::int64_t> ids;
  Statement& q =
      audit_find_->reset().bind(1, audit_id_of(before)).bind(2, after_id).bind(3, static_cast<std::int64_t>(limit));
  while (q.step()) ids.push_back(q.integer(0));
  q.reset();
  return ids;
}

PurgeBatch Connection::audit_remove(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
  PurgeBatch done;
  std::chrono::steady_clock::time_point locked;
  in_transaction([&] {
    locked = std::chrono::steady_clock::now();
    for (std::size_t i = from; i < to; ++i) {
      audit_remove_->reset().bind(1, ids[i]).run();
      done.rows += static_cast<std::size_t>(sqlite3_changes(handle_.db));
    }
  });
  done.held = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - locked);
  return done;
}

std::optional<Connection::Current> Connection::current_of(std::string_view user_id) {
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
std::optional<VersionWrites::Current> Connection::lock_current(std::string_view user_id, bool) {
  const std::optional<Current> c = current_of(user_id);
  if (!c) return std::nullopt;
  return VersionWrites::Current{c->version, c->stored_at};
}

StoredCertificate Connection::locked_record(std::string_view user_id) {
  std::optional<StoredCertificate> found = fetch(user_id);
  if (!found) throw StorageError("sqlite: the current version of a record is missing");
  return std::move(*found);
}

std::int64_t Connection::last_version(std::string_view user_id) {
  Statement& last = last_version_->reset().bind(1, user_id);
  const std::int64_t out = last.step() ? last.integer(0) : 0;
  last.reset();
  return out;
}

bool Connection::insert_first(const CertificateRecord& r, std::int64_t version, std::int64_t now,
                              const std::string& peer) {
  insert(r, version, now, peer);
  return true;
}

void Connection::replace(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer,
                         std::size_t keep_versions) {
  insert(r, version, now, peer);
  if (keep_versions > 0)
    trim_user_->reset().bind(1, r.user_id).bind(2, static_cast<std::int64_t>(keep_versions)).bind(3, version).run();
}

std::optional<CertificateRecord> Connection::version_of(std::string_view user_id, std::int64_t version) {
  Statement& q = old_version_->reset().bind(1, user_id).bind(2, version);
  if (!q.step()) return std::nullopt;
  CertificateRecord old{std::string(user_id), q.blob(0), q.blob(1), q.blob(2)};
  q.reset();
  return old;
}

// The version's row, and the user's row pointing at it.
void Connection::insert(const CertificateRecord& r, std::int64_t version, std::int64_t now, const std::string& peer) {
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

std::string_view Connection::column_view(sqlite3_stmt* q, int col) {
  const void* p = sqlite3_column_blob(q, col);  // before the length, as SQLite asks
  const int n = sqlite3_column_bytes(q, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace sqlite
}  // namespace tav::storage
