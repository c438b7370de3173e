// tav-load fill: N records written straight into a SQLite database that
// the server's storage code made, for run --users.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "modes.h"
#include "protocol/pem.h"
#include "storage/store.h"
#include "workload.h"

namespace tav::load {
namespace {

// The schema fill writes rows of. The server's storage code makes the
// database, so a server that has moved on makes fill stop here, rather than
// write rows a server would read wrongly.
constexpr int kFillSchemaVersion = 3;

}  // namespace

int fill(const Options& o) {
  if (o.sqlite_path.empty() || o.users == 0) {
    usage();
    return 2;
  }
  // The server's own code creates (or upgrades) the database: its schema,
  // page size and journal mode.
  try {
    tav::storage::open_sqlite_store(o.sqlite_path, 1).reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tav-load fill: %s\n", e.what());
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(o.sqlite_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  const auto sql = [&](const char* text) {
    char* message = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "tav-load fill: %s: %s\n", text, message ? message : "?");
    sqlite3_free(message);
    return false;
  };
  int version = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (version != kFillSchemaVersion) {
    std::fprintf(stderr, "tav-load fill: the database has schema version %d, fill writes version %d\n", version,
                 kFillSchemaVersion);
    sqlite3_close(db);
    return 1;
  }
  // Nothing here needs to survive a crash: a failed fill is made again. No
  // journal and no syncs until the end, then back to the server's WAL.
  if (!sql("PRAGMA journal_mode=OFF") || !sql("PRAGMA synchronous=OFF") || !sql("PRAGMA cache_size=-65536")) return 1;
  if (sqlite3_prepare_v2(
          db,
          "INSERT INTO certificate_versions (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 1, 'fill')",
          -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* point = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO current_versions (user_id, version, record) VALUES (?1, 1, ?2)", -1, &point,
                         nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tav-load fill: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  Options record_options = o;
  record_options.target = Target::Tav;
  const Workload w = make_workload(record_options);
  // One key size for all, sized for the longest folder: the records differ
  // by the few bytes of their folder names.
  std::mt19937 rng(1);
  const std::string longest = bulk_folder(o.users - 1);
  const std::string sized = w.key_pem(longest, rng);
  const std::string_view label = "ENCRYPTED PRIVATE KEY";
  const auto parsed = tav::protocol::parse_pem(sized);
  const std::size_t der_size = parsed ? parsed->der.size() : 64;
  std::mt19937_64 bytes(7);
  std::string der(der_size, '\0');
  const auto t0 = Clock::now();
  const std::int64_t stored_at = tav::storage::now_micros();
  std::size_t total = 0;
  bool ok = sql("BEGIN");
  for (unsigned i = 0; ok && i < o.users; ++i) {
    for (std::size_t k = 0; k < der.size(); k += 8) {
      const std::uint64_t v = bytes();
      std::memcpy(&der[k], &v, std::min<std::size_t>(8, der.size() - k));
    }
    const std::string user = bulk_user(i);
    const std::string folder = bulk_folder(i);
    const std::string key = tav::protocol::encode_pem(label, der);
    sqlite3_reset(st);
    sqlite3_bind_blob64(st, 1, user.data(), user.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 2, folder.data(), folder.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 3, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(st, 4, w.cert_pem.data(), w.cert_pem.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, stored_at);
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::fprintf(stderr, "tav-load fill: insert %s: %s\n", user.c_str(), sqlite3_errmsg(db));
      ok = false;
    }
    // The user's current version is the one just written.
    sqlite3_reset(point);
    sqlite3_bind_blob64(point, 1, user.data(), user.size(), SQLITE_STATIC);
    sqlite3_bind_int64(point, 2, sqlite3_last_insert_rowid(db));
    if (ok && sqlite3_step(point) != SQLITE_DONE) {
      std::fprintf(stderr, "tav-load fill: point %s: %s\n", user.c_str(), sqlite3_errmsg(db));
      ok = false;
    }
    total += folder.size() + key.size() + w.cert_pem.size() + 2;
    if (ok && (i + 1) % 20000 == 0) ok = sql("COMMIT") && sql("BEGIN");
  }
  sqlite3_finalize(st);
  sqlite3_finalize(point);
  ok = ok && sql("COMMIT") && sql("PRAGMA journal_mode=WAL");
  sqlite3_close(db);
  if (!ok) return 1;
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("fill users=%u record=%zuB bytes=%zu seconds=%.1f\n", o.users, total / o.users, total, took);
  return 0;
}

}  // namespace tav::load
