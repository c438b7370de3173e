// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL store as a client of a replicated primary, on one cluster
// of its own per test: a primary whose synchronous_standby_names names a
// standby that never connects makes every commit wait, as a primary whose
// standby is cut off does; pg_cancel_backend and pg_terminate_backend from
// another session end that wait the way an operator or a shutdown would;
// default_transaction_read_only stands for a primary turned standby.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "storage/store.h"
#include "test_support.h"

namespace tav::storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ReplicaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = std::string(TAV_PG_REPLICA_DIR) + "-" + name;
    std::remove((dir_ + ".log").c_str());
    if (cluster("start") != 0 || !std::ifstream(dir_ + "/data/postmaster.pid")) {
      const std::string why = "no PostgreSQL cluster for the test (see " + dir_ + ".log)";
      if (test::postgres_required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    started_ = true;
    // The test's own session commits locally: its writes never wait.
    admin_ = PQconnectdb(conninfo("postgres", "-c synchronous_commit=local").c_str());
    ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
  }
  void TearDown() override {
    if (admin_) PQfinish(admin_);
    if (!standby_.empty()) stop_standby();
    if (started_) cluster("stop");
    if (started_ && !HasFailure()) std::remove((dir_ + ".log").c_str());
  }

  int cluster(const char* action) {
    const std::string cmd = std::string("bash '") + TAV_PG_FIXTURE + "' " + action + " " + dir_ + " " +
                            TAV_PG_REPLICA_PORT + " >>" + dir_ + ".log 2>&1";
    return std::system(cmd.c_str());
  }

  std::string conninfo(const std::string& db, const std::string& options = "") const {
    std::string out = "host=" + dir_ + " port=" + TAV_PG_REPLICA_PORT + " user=postgres dbname=" + db;
    if (!options.empty()) out += " options='" + options + "'";
    return out;
  }

  // The first value of the first row, "" when there is none.
  std::string sql(const std::string& text) {
    PGresult* r = PQexec(admin_, text.c_str());
    const ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << text << ": " << PQresultErrorMessage(r);
    std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

  // From now on every commit waits for a standby that is not there; set at
  // start, so that no reload is still on its way when the test goes on.
  void require_missing_standby() {
    sql("ALTER SYSTEM SET synchronous_standby_names = 'tav_missing_standby'");
    PQfinish(admin_);
    admin_ = nullptr;
    ASSERT_EQ(cluster("halt"), 0);
    ASSERT_EQ(cluster("resume"), 0);
    admin_ = PQconnectdb(conninfo("postgres", "-c synchronous_commit=local").c_str());
    ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
  }

  // The standby "comes back": waiting commits complete.
  void release_standby() {
    sql("ALTER SYSTEM RESET synchronous_standby_names");
    sql("SELECT pg_reload_conf()");
  }

  // A backend whose commit waits for the standby, polled for up to 10 s.
  std::string wait_for_sync_waiter() {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      const std::string pid = sql("SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep' LIMIT 1");
      if (!pid.empty()) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // Whether the primary holds the user's record, as a local reader sees it.
  bool committed_locally(const std::string& db, const std::string& user) {
    PGconn* c = PQconnectdb(conninfo(db).c_str());
    PGresult* r = PQexec(c, ("SELECT count(*) FROM current_versions WHERE user_id = '" + user + "'::bytea").c_str());
    const bool found = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "1";
    PQclear(r);
    PQfinish(c);
    return found;
  }

  // A streaming standby of the test's cluster, made by pg_basebackup, that
  // replays each commit delay after it was made (recovery_min_apply_delay).
  bool start_standby(const std::string& delay) {
    standby_ = dir_ + "-standby";
    const bool root = ::getuid() == 0;
    const std::string as_owner = root ? "runuser -u postgres -- " : "";
    const std::string cmd = "rm -rf '" + standby_ + "' && mkdir -p '" + standby_ + "' && chmod 700 '" + standby_ + "'" +
                            (root ? " && chown postgres: '" + standby_ + "'" : "") + " && " + as_owner + bindir() +
                            "/pg_basebackup -c fast -D '" + standby_ + "/data' -R -X stream -h '" + dir_ + "' -p " +
                            TAV_PG_REPLICA_PORT + " -U postgres && " + as_owner + bindir() + "/pg_ctl -D '" + standby_ +
                            "/data' -l '" + standby_ + "/server.log' -w -t 30 -o \"-p " + TAV_PG_REPLICA_PORT + " -k " +
                            standby_ +
                            " -c listen_addresses='' -c max_connections=2000 -c recovery_min_apply_delay=" + delay +
                            "\" start >>" + dir_ + ".log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  void stop_standby() {
    const std::string as_owner = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    const std::string cmd = as_owner + bindir() + "/pg_ctl -D '" + standby_ + "/data' -m immediate -w stop >>" + dir_ +
                            ".log 2>&1; cat '" + standby_ + "/server.log' >>" + dir_ + ".log 2>&1; rm -rf '" +
                            standby_ + "'";
    (void)std::system(cmd.c_str());
  }
  static std::string bindir() {
    const char* b = std::getenv("TAV_PG_BINDIR");
    return b && *b ? b : "/usr/lib/postgresql/15/bin";
  }
  // The first value the standby answers, "" on any failure.
  std::string standby_sql(const std::string& db, const std::string& text) {
    PGconn* c =
        PQconnectdb(("host=" + standby_ + " port=" + TAV_PG_REPLICA_PORT + " user=postgres dbname=" + db).c_str());
    PGresult* r = PQexec(c, text.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::string dir_;
  std::string standby_;
  bool started_ = false;
  PGconn* admin_ = nullptr;
};

// After a restart or a termination: a fetch goes through, on a session the
// pool opened again (the first may still meet the old one's end).
void reach(CertificateStore& store) {
  try {
    store.fetch("nobody");
  } catch (const StorageError&) {
  }
  ASSERT_NO_THROW(store.fetch("nobody"));
}

struct WaitEnd {
  const char* name;
  const char* function;  // run on the waiting backend from the test's session
};

// A commit whose wait for the standby is cancelled comes back as a success
// with a WARNING, though only the primary has it: never an "OK". A
// terminated one loses its connection after the same WARNING.
TEST_F(ReplicaClient, ACommitWhoseStandbyWaitIsEndedIsNotAcknowledged) {
  sql("CREATE DATABASE waits");
  auto store = open_postgres_store(conninfo("waits"), 1);
  require_missing_standby();
  reach(*store);
  for (const WaitEnd& c : {WaitEnd{"cancel", "pg_cancel_backend"}, WaitEnd{"terminate", "pg_terminate_backend"}}) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("user-") + c.name;
    auto pending = std::async(std::launch::async, [&] {
      try {
        store->store(test::valid_record(user, "folder", "a"));
        return std::string("OK");
      } catch (const StorageError& e) {
        return std::string(e.what());
      }
    });
    const std::string pid = wait_for_sync_waiter();
    if (pid.empty()) {
      ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
      FAIL() << "the store never waited for the standby: " << pending.get();
    }
    EXPECT_EQ(sql("SELECT " + std::string(c.function) + "(" + pid + ")"), "t");
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const std::string outcome = pending.get();
    EXPECT_NE(outcome, "OK") << "acknowledged a store only the primary holds";
    // The trap: the primary kept it, so a failover now would lose it.
    EXPECT_TRUE(committed_locally("waits", user));
  }
  release_standby();
}

// The server's answer limit (the statement timeout and its margin) ends
// the client's wait, never the commit: nothing cancels it, the server goes
// on waiting for the standby and commits when it answers. The store is
// answered as a failure with an unknown outcome; storing the same bytes
// again is answered OK and leaves the record as the host meant it.
TEST_F(ReplicaClient, TheAnswerLimitEndsTheWaitButNotTheCommitAndARetryIsHarmless) {
  sql("CREATE DATABASE limits");
  auto store = open_postgres_store(conninfo("limits", "-c statement_timeout=1000"), 1);
  store->store(test::valid_record("user", "folder", "first"));
  require_missing_standby();
  reach(*store);
  const CertificateRecord retried = test::valid_record("user", "folder", "second");
  const auto start = Clock::now();
  std::string error;
  try {
    store->store(retried);
  } catch (const StorageError& e) {
    error = e.what();
  }
  const auto took = Clock::now() - start;
  EXPECT_NE(error, "") << "acknowledged a store the standby never had";
  EXPECT_NE(error.find("may or may not"), std::string::npos) << error;
  EXPECT_LT(took, 8s);
  // Still waiting: the commit was left to the server, not cancelled.
  EXPECT_NE(wait_for_sync_waiter(), "");
  EXPECT_TRUE(committed_locally("limits", "user"));

  release_standby();
  const auto until = Clock::now() + 10s;
  while (sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") != "0" && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  // The host, told the store failed, stores the same bytes again.
  StoreResult again;
  ASSERT_NO_THROW(again = store->store_version(retried, StoreOptions{}));
  EXPECT_TRUE(again.stored);
  const std::optional<StoredCertificate> now = store->fetch("user");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->record.key_pem, retried.key_pem);
  EXPECT_EQ(now->record.cert_pem, retried.cert_pem);
  EXPECT_EQ(now->version, 3);
  // The history holds the first record and the unacknowledged copy of the
  // second: one extra version with the same bytes, nothing lost.
  const std::vector<HistoryEntry> history = store->history("user");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].version, 1);
  EXPECT_EQ(history[1].version, 2);
  EXPECT_EQ(history[1].record.key_pem, retried.key_pem);
}

// Schema set-up on a primary waiting for a missing standby ends within the
// answer limit with an error that names the likely cause.
TEST_F(ReplicaClient, SchemaSetUpEndsWithAClearErrorWhenTheStandbyIsMissing) {
  sql("CREATE DATABASE fresh");
  require_missing_standby();
  auto opening = std::async(std::launch::async, [&] {
    try {
      open_postgres_store(conninfo("fresh", "-c statement_timeout=1000"), 1);
      return std::string("opened");
    } catch (const StorageError& e) {
      return std::string(e.what());
    }
  });
  const bool ended = opening.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "schema set-up still waiting after 15 s";
  if (!ended) release_standby();
  const std::string outcome = opening.get();
  EXPECT_NE(outcome, "opened");
  EXPECT_NE(outcome.find("synchronous_standby_names"), std::string::npos) << outcome;
  release_standby();
}

// A session that turned read-only (the primary became a standby, or a
// proxy sent it to one) is dropped at its first refusal: the next request
// reconnects and, the primary writable again, stores.
TEST_F(ReplicaClient, AReadOnlySessionIsDroppedAndTheNextRequestReconnects) {
  sql("CREATE DATABASE demoted");
  auto store = open_postgres_store(conninfo("demoted"), 1);
  store->store(test::valid_record("user", "folder", "first"));
  sql("ALTER DATABASE demoted SET default_transaction_read_only = on");
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'demoted'");
  reach(*store);  // a read-only session now
  EXPECT_THROW(store->store(test::valid_record("user", "folder", "second")), StorageError);
  sql("ALTER DATABASE demoted RESET default_transaction_read_only");
  EXPECT_NO_THROW(store->store(test::valid_record("user", "folder", "third")));
  const std::optional<StoredCertificate> now = store->fetch("user");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->record.key_pem, test::valid_record("user", "folder", "third").key_pem);
}

// A multi-host connection string: a first host that is gone is passed
// over, and target_session_attrs=read-write refuses a read-only server.
TEST_F(ReplicaClient, AMultiHostStringFindsTheWritableServer) {
  sql("CREATE DATABASE hosts");
  const std::string port = TAV_PG_REPLICA_PORT;
  const std::string both = "host=" + dir_ + "-gone," + dir_ + " port=" + port + "," + port +
                           " user=postgres dbname=hosts target_session_attrs=read-write";
  auto store = open_postgres_store(both, 2);
  EXPECT_NO_THROW(store->store(test::valid_record("user", "folder", "a")));
  sql("ALTER DATABASE hosts SET default_transaction_read_only = on");
  EXPECT_THROW(open_postgres_store(both, 1), StorageError);
  sql("ALTER DATABASE hosts RESET default_transaction_read_only");
}

// With a read DSN, a fetch is the standby's while its replay is within the
// limit, and the primary's when the standby lags further or is gone; the
// lag is that of a standby that replays commits 2 s late.
TEST_F(ReplicaClient, AStandbyServesFetchesOnlyWhileItsReplayIsWithinTheLimit) {
  sql("CREATE DATABASE reads");
  auto primary = open_postgres_store(conninfo("reads"), 1);
  const CertificateRecord first = test::valid_record("user", "folder", "first");
  const CertificateRecord second = test::valid_record("user", "folder", "second");
  primary->store(first);
  ASSERT_TRUE(start_standby("2s")) << "see " << dir_ << ".log";
  const auto until = Clock::now() + 15s;
  while (standby_sql("postgres", "SELECT status FROM pg_stat_wal_receiver") != "streaming" && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(standby_sql("postgres", "SELECT status FROM pg_stat_wal_receiver"), "streaming");
  // A commit replayed since the standby started: before one, its lag is
  // unknown, and it serves nothing.
  primary->store(test::valid_record("other", "folder", "a"));
  while (standby_sql("reads", "SELECT count(*) FROM current_versions") != "2" && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(standby_sql("reads", "SELECT count(*) FROM current_versions"), "2");
  const std::string standby = "host=" + standby_ + " port=" + TAV_PG_REPLICA_PORT + " user=postgres dbname=reads";
  auto lenient = open_postgres_store(conninfo("reads"), 1, PostgresReads{standby, 60s});
  auto strict = open_postgres_store(conninfo("reads"), 1, PostgresReads{standby, 500ms});

  primary->store(second);
  std::this_thread::sleep_for(100ms);  // the standby has received it, and waits to replay it
  const auto lenient_view = lenient->fetch("user");
  const auto strict_view = strict->fetch("user");
  ASSERT_TRUE(lenient_view && strict_view);
  EXPECT_EQ(lenient_view->record.key_pem, first.key_pem) << "not served by the standby";
  EXPECT_EQ(strict_view->record.key_pem, second.key_pem) << "served by a standby 2 s behind";

  stop_standby();
  const auto without = lenient->fetch("user");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->record.key_pem, second.key_pem);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every session of the pool meets the loss, and requests from several
// threads fail and then succeed: the log says it once each way.
TEST_F(ReplicaClient, AFailoverIsLoggedOnceNotPerConnectionOrRequest) {
  sql("CREATE DATABASE once");
  auto store = open_postgres_store(conninfo("once"), 4);
  store->store(test::valid_record("user-0", "folder", "a"));
  ::testing::internal::CaptureStderr();
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'once'");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        try {
          store->store(test::valid_record("user-" + std::to_string(t), "folder", std::to_string(i)));
        } catch (const StorageError&) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  store->session_settings();  // every connection in use at once: each reopened
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "postgres: lost the database"), 1) << log;
  EXPECT_EQ(count_of(log, "postgres: connected to the database again"), 1) << log;
}

}  // namespace
}  // namespace tav::storage
