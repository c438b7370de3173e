// SPDX-License-Identifier: Apache-2.0
// The history purge on a large history while stores go on: how long each
// purge transaction holds the write lock, and how long stores wait meanwhile.
//
//   tav-purge-bench (--sqlite PATH | --postgres CONNINFO) [--rows N] [--users U]
//                   [--record-bytes B] [--keep K] [--batch N]
//
// Fills the history straight into the tables (N rows, most of them one
// user's, the rest spread over U users), then purges it down to K versions
// per user in batches of N rows while one thread stores to the big user and
// another to a small one, and prints the figures.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exactly one of sqlite and postgres is filled in, and which one it is selects the engine
// everywhere below. The numeric fields stay signed long so that the row arithmetic in the fill
// functions needs no casts.
struct Options {
  std::string sqlite, postgres;
  long rows = 100000, users = 1000, record_bytes = 5120, keep = 10;
  std::size_t batch = tav::storage::kPurgeBatchRows;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tav-purge-bench (--sqlite PATH | --postgres CONNINFO) [--rows N] [--users U] "
               "[--record-bytes B] [--keep K] [--batch N]\n");
  std::exit(2);
}

// Writes the history over a connection of its own, bypassing the store. It creates no tables, so
// main has to open the store on the same path first.
void fill_sqlite(const Options& o) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.sqlite.c_str(), &db) != SQLITE_OK) usage();
  // With the defaults, small is 1000 * 10 * 2 = 20000 rows, which leaves 80000 of the 100000 for
  // the big user.
  const long small = o.users * o.keep * 2;  // each small user twice the versions kept
  const long big = o.rows - small;
  const std::string b = std::to_string(o.record_bytes);
  // Versions run without gaps and the current row carries the next number: big has history 1 to
  // big and a current version of big + 1. For small users integer division picks the user and the
  // remainder the version, so with keep 10 row 45 becomes user u2, version 6. The outer WHERE
  // drops the seed row 0 when there are no small users. The inserts into certificates name no
  // columns, so their values must follow the table's own column order. Folder x'46' is the F that
  // the writers in main store to.
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(big) +
      ") "
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at, version, peer) "
      "SELECT CAST('big' AS BLOB), x'46', randomblob(" +
      b +
      "), x'63', i, i + 1, i, x'' FROM n;"
      "INSERT INTO certificates VALUES (CAST('big' AS BLOB), x'46', x'6b', x'63', 0, " +
      std::to_string(big + 1) +
      ", x'');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(small) +
      ") "
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at, version, peer) "
      "SELECT CAST('u' || (i / " +
      std::to_string(o.keep * 2) + ") AS BLOB), x'46', randomblob(" + b + "), x'63', i, i + 1, i % " +
      std::to_string(o.keep * 2) + " + 1, x'' FROM n WHERE i < " + std::to_string(small) +
      ";"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(o.users) +
      ") "
      "INSERT INTO certificates SELECT CAST('u' || i AS BLOB), x'46', x'6b', x'63', 0, " +
      std::to_string(o.keep * 2 + 1) + ", x'' FROM n WHERE i < " + std::to_string(o.users) +
      ";"
      "COMMIT;";
  char* msg = nullptr;
  // Execution stops at the first failing statement, so COMMIT is not reached and the exit leaves
  // none of the rows behind.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "fill: %s\n", msg ? msg : "?");
    std::exit(1);
  }
  sqlite3_close(db);
}

// Builds the same users and version numbers as fill_sqlite. The key size is rounded up to whole
// 16-byte md5 values: 5120 bytes take 320 repeats, while 5000 take 313 and give 5008 bytes.
void fill_postgres(const Options& o) {
  PGconn* db = PQconnectdb(o.postgres.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    std::fprintf(stderr, "fill: %s", PQerrorMessage(db));
    std::exit(1);
  }
  const long small = o.users * o.keep * 2;
  const long big = o.rows - small;
  const std::string k2 = std::to_string(o.keep * 2);
  // Random bytes, so that TOAST cannot compress them away.
  const std::string blob =
      "decode(repeat(md5(random()::text), " + std::to_string((o.record_bytes + 15) / 16) + "), 'hex')";
  // generate_series includes both ends, hence the - 1 on the bounds that start at 0; with no small
  // users the range is empty and no row is inserted.
  const std::string sql =
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at, version, peer) "
      "SELECT 'big'::bytea, 'F'::bytea, " +
      blob + ", 'c'::bytea, i, i + 1, i, ''::bytea FROM generate_series(1, " + std::to_string(big) +
      ") AS i;"
      "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
      "VALUES ('big'::bytea, 'F'::bytea, 'k'::bytea, 'c'::bytea, 0, " +
      std::to_string(big + 1) +
      ", ''::bytea);"
      "INSERT INTO certificate_history (user_id, folder, key_pem, cert_pem, stored_at, replaced_at, version, peer) "
      "SELECT convert_to('u' || (i / " +
      k2 + "), 'UTF8'), 'F'::bytea, " + blob + ", 'c'::bytea, i, i + 1, i % " + k2 +
      " + 1, ''::bytea FROM generate_series(0, " + std::to_string(small - 1) +
      ") AS i;"
      "INSERT INTO certificates (user_id, folder, key_pem, cert_pem, stored_at, version, peer) "
      "SELECT convert_to('u' || i, 'UTF8'), 'F'::bytea, 'k'::bytea, 'c'::bytea, 0, " +
      std::to_string(o.keep * 2 + 1) + ", ''::bytea FROM generate_series(0, " + std::to_string(o.users - 1) + ") AS i;";
  // The statements travel in one string without BEGIN, so the server runs them as a single
  // transaction. PQexec returns the result of the last one run, which is the failed one if any
  // fails, so one status check covers them all.
  PGresult* r = PQexec(db, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "fill: %s", PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
  PQfinish(db);
}

double ms(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // Moves i on to the value, so the loop's own increment then lands on the next option. An
    // option at the end of the line without a value ends in usage.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--sqlite")) o.sqlite = value();
    else if (!std::strcmp(argv[i], "--postgres")) o.postgres = value();
    else if (!std::strcmp(argv[i], "--rows")) o.rows = std::atol(value().c_str());
    else if (!std::strcmp(argv[i], "--users")) o.users = std::atol(value().c_str());
    else if (!std::strcmp(argv[i], "--record-bytes")) o.record_bytes = std::atol(value().c_str());
    else if (!std::strcmp(argv[i], "--keep")) o.keep = std::atol(value().c_str());
    else if (!std::strcmp(argv[i], "--batch")) o.batch = static_cast<std::size_t>(std::atol(value().c_str()));
    else usage();
  }
  // The two empty() results are equal when both engines or neither were given. The row count must
  // exceed the small users' share so that big gets at least one row: with the defaults, 20000 rows
  // are refused and 20001 accepted.
  if (o.sqlite.empty() == o.postgres.empty() || o.keep < 1 || o.rows <= o.users * o.keep * 2) usage();

  auto store = o.sqlite.empty() ? tav::storage::open_postgres_store(o.postgres, 4)
                                : tav::storage::open_sqlite_store(o.sqlite, 4);
  const auto fill_start = Clock::now();
  if (o.sqlite.empty()) fill_postgres(o);
  else fill_sqlite(o);
  std::printf("engine %s: %ld history rows of %ld bytes (%ld users), filled in %.1f s\n",
              o.sqlite.empty() ? "postgresql" : "sqlite", o.rows, o.record_bytes, o.users + 1,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  // Filled by the after_batch callback, one entry per batch. The writers don't touch it, so it
  // needs no lock.
  std::vector<std::chrono::microseconds> held;
  std::size_t largest = 0;
  tav::storage::Retention retention{static_cast<std::size_t>(o.keep), std::chrono::seconds(0)};
  retention.batch_rows = o.batch;
  retention.after_batch = [&](const tav::storage::PurgeBatch& b) {
    held.push_back(b.held);
    largest = std::max(largest, b.rows);
  };

  std::atomic<bool> purging{true};
  std::mutex m;
  std::vector<std::chrono::microseconds> waits;
  std::atomic<long> failed{0};
  std::vector<std::thread> writers;
  // Each thread copies the user pointer, because the loop variable changes, and shares everything
  // else by reference; main must therefore join them before those locals go away.
  for (const char* user : {"big", "u0"})
    writers.emplace_back([&, user] {
      // Built once, outside the timed loop, so that filling the key text does not count as store
      // time.
      const tav::storage::CertificateRecord r{user, "F", std::string(static_cast<std::size_t>(o.record_bytes), 'k'),
                                              "c"};
      while (purging) {
        const auto t = Clock::now();
        try {
          store->store_version(r, tav::storage::StoreOptions{"bench", std::nullopt});
        } catch (const tav::storage::StorageError& e) {
          ++failed;
          std::fprintf(stderr, "store failed: %s\n", e.what());
        }
        // The time is taken before the mutex is locked, so waiting for the other writer's
        // push_back is not measured. A failed store is recorded here as well.
        const auto w = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t);
        std::lock_guard<std::mutex> l(m);
        waits.push_back(w);
      }
    });
  const auto start = Clock::now();
  const std::size_t removed = store->purge(retention);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Each writer finishes the store it is in and then leaves its loop. After the joins, waits can
  // be read without the mutex.
  purging = false;
  for (auto& t : writers) t.join();

  // Both the quantile lookup and the use of back() as the longest time depend on ascending order.
  std::sort(held.begin(), held.end());
  std::sort(waits.begin(), waits.end());
  // The index is q times the size, rounded down: for 4 values the median is the third, and for 50
  // the p99 is index 49, the largest. An empty list gives 0.
  const auto at = [](const std::vector<std::chrono::microseconds>& v, double q) {
    return v.empty() ? std::chrono::microseconds(0) : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  std::printf("purge: removed %zu rows in %zu batches of at most %zu (bound %zu) in %.2f s\n", removed, held.size(),
              largest, o.batch, took);
  std::printf("write lock held per batch: longest %.1f ms, median %.1f ms, p99 %.1f ms\n",
              ms(held.empty() ? std::chrono::microseconds(0) : held.back()), ms(at(held, 0.5)), ms(at(held, 0.99)));
  std::printf("stores during the purge: %zu, failed %ld; store time longest %.1f ms, median %.1f ms, p99 %.1f ms\n",
              waits.size(), failed.load(), ms(waits.empty() ? std::chrono::microseconds(0) : waits.back()),
              ms(at(waits, 0.5)), ms(at(waits, 0.99)));
  // Any failed store makes the exit status 1, even if the purge itself completed; wrong usage
  // exits with 2.
  return failed.load() == 0 ? 0 : 1;
}
