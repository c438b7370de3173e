// SPDX-License-Identifier: Apache-2.0
// Store selection.
#include "cli/store_options.h"

#include "cli/config.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tav::cli {

std::vector<FlagInfo> store_flags() { return {setting_flag("sqlite"), setting_flag("postgres")}; }

namespace {

// postgres decides: when it is set, it is the store. sqlite is filled in either way, with the
// default path if need be, so test postgres first.
struct Choice {
  std::optional<std::string> postgres;
  std::string sqlite;
};

std::optional<Choice> choose(const Args& args, std::string& error) {
  std::optional<std::string> pg = args.get("postgres");
  if (!pg) {
    // An empty variable counts as unset. With --sqlite the variable is not used at all, so the
    // conflict below can arise from the two flags only.
    if (const char* env = std::getenv("TAV_POSTGRES"); env && *env && !args.get("sqlite")) pg = env;
  }
  const std::optional<std::string> sqlite = args.get("sqlite");
  if (pg && sqlite) {
    error = "choose one of --sqlite and --postgres";
    return std::nullopt;
  }
  return Choice{pg, sqlite.value_or("tav-server.db")};
}

DatabaseState probe_sqlite(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    error = err == ENOENT ? "no database at " + path : storage::sqlite_open_problem(path, err);
    return err == ENOENT ? DatabaseState::Missing : DatabaseState::Unreachable;
  }
  sqlite3* db = nullptr;
  // Read-write without create: a read-only open of a WAL database may
  // need files that only a writer makes.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    const int err = db ? sqlite3_system_errno(db) : 0;
    error = err ? storage::sqlite_open_problem(path, err)
                : "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return DatabaseState::Unreachable;
  }
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* stmt = nullptr;
  bool tav = false;
  if (sqlite3_prepare_v2(
          db,
          "SELECT (SELECT user_version FROM pragma_user_version) > 0 AND "
          "EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN ('current_versions', 'certificates'))",
          -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    tav = sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!tav) {
    error = path + " is not a tav-server database";
    return DatabaseState::NotTavServer;
  }
  return DatabaseState::TavServer;
}

DatabaseState probe_postgres(const std::string& conninfo, std::string& error) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  // A null connection means that libpq had no memory; other failures come back as an object with a
  // bad status, which PQfinish must free too.
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    // The connection string may hold a password: only libpq's message.
    error = std::string("postgres: cannot connect: ") + (conn ? PQerrorMessage(conn) : "out of memory");
    while (!error.empty() && error.back() == '\n') error.pop_back();
    PQfinish(conn);
    return DatabaseState::Unreachable;
  }
  // Without this libpq prints the server's notices on standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // to_regclass gives NULL for a table that does not exist, where naming it in a query would be an
  // error.
  PGresult* r = PQexec(conn,
                       "SELECT to_regclass('tav_schema_version') IS NOT NULL AND "
                       "(to_regclass('current_versions') IS NOT NULL OR to_regclass('certificates') IS NOT NULL)");
  const bool answered = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  // Booleans arrive as text, "t" or "f". Testing answered first keeps PQgetvalue from reading a
  // row that is not there.
  const bool tav = answered && std::strcmp(PQgetvalue(r, 0, 0), "t") == 0;
  if (!answered) error = std::string("postgres: ") + PQresultErrorMessage(r);
  else if (!tav)
    error =
        std::string("no tav-server database in PostgreSQL database \"") + PQdb(conn) + "\" (its tables are missing)";
  // Freed only now, as the messages above are copied out of the result and the connection.
  PQclear(r);
  PQfinish(conn);
  if (!answered) return DatabaseState::Unreachable;
  // A database that answers but lacks the tables counts as Missing, not NotTavServer, so that
  // "serve" suggests --create.
  return tav ? DatabaseState::TavServer : DatabaseState::Missing;
}

}  // namespace

bool store_choice_ok(const Args& args, std::string& error) { return choose(args, error).has_value(); }

DatabaseState probe_store(const Args& args, std::string& error) {
  const auto choice = choose(args, error);
  if (!choice) return DatabaseState::Unreachable;
  return choice->postgres ? probe_postgres(*choice->postgres, error) : probe_sqlite(choice->sqlite, error);
}

// Also nothing when the flags conflict, and that error is dropped; store_choice_ok reports it.
std::optional<std::string> sqlite_path(const Args& args) {
  std::string error;
  const auto choice = choose(args, error);
  if (!choice || choice->postgres) return std::nullopt;
  return choice->sqlite;
}

std::unique_ptr<storage::CertificateStore> open_store(const Args& args, std::size_t connections,
                                                      std::string& description, std::string& error,
                                                      std::size_t local_extra, bool create) {
  const auto choice = choose(args, error);
  if (!choice) return nullptr;
  if (!create && probe_store(args, error) != DatabaseState::TavServer) return nullptr;
  try {
    if (choice->postgres) {
      description = "postgresql";  // the connection string may hold a password
      storage::PostgresReads reads;
      if (auto dsn = args.get("pg-read-dsn")) reads.conninfo = *dsn;
      if (auto lag = args.get("max-read-lag")) {
        double seconds = 0;
        if (!parse_seconds("max-read-lag", *lag, seconds, error)) return nullptr;
        reads.max_lag = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
      }
      if (!reads.conninfo.empty()) description += ", fetches from a standby";
      return storage::open_postgres_store(*choice->postgres, connections, reads);
    }
    description = "sqlite " + choice->sqlite;
    return storage::open_sqlite_store(choice->sqlite, connections + local_extra);
  } catch (const storage::StorageError& e) {
    error = e.what();
    return nullptr;
  }
}

std::vector<FlagInfo> retention_flags() { return {setting_flag("keep-versions"), setting_flag("keep-days")}; }

// The defaults are written to out first, so an absent flag leaves its limit at 10 versions or 365
// days. After a failure out may be partly changed.
bool parse_retention(const Args& args, storage::Retention& out, std::string& error) {
  // A year: NPKI certificates last one, so an older version is an expired
  // certificate with a key nobody needs, and a risk while it is kept.
  out = storage::Retention{10, std::chrono::hours(24 * 365)};
  if (auto v = args.get("keep-versions"); v && !parse_size("keep-versions", *v, out.keep_versions, error)) return false;
  if (auto v = args.get("keep-days")) {
    std::size_t days = 0;
    if (!parse_size("keep-days", *v, days, error)) return false;
    // The bound also keeps the hours small: 100000 days are 2400000 hours. 0 days gives an age of
    // 0, which means no limit.
    if (days > 100000) {
      error = "--keep-days is more than a lifetime";
      return false;
    }
    out.max_age = std::chrono::hours(24 * static_cast<long long>(days));
  }
  return true;
}

}  // namespace tav::cli
