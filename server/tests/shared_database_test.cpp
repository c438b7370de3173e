// SPDX-License-Identifier: Apache-2.0
// Several tav-server processes on one database, as operators run them
// behind a balancer: stores to the same users through every server at once
// lose nothing and number the versions without a gap; and a server refuses
// a database that a newer server has upgraded.
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <thread>

#include "engines.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using tools::RawClient;

// Real tav-server processes run here against one database, once for each storage engine the suite
// is set up with. start_server() leaves a server running for clients to reach over loopback, while
// run() waits for a command to end and keeps its error output. The first test sends stores from
// many threads at once, then checks the database through the fixture's own store. The second
// changes the schema version behind the server's back and expects every command to refuse. This
// code is handed to the servers in their environment and sent by the clients to get in.
constexpr const char* kCode = "many-srv1";

class SharedDatabaseTest : public test::EngineTest {
 protected:
  struct Server {
    std::unique_ptr<test::Child> process;
    std::uint16_t port = 0;
    std::string log;
  };

  // The server is asked for port 0, so the system picks a free one, and the port file tells which.
  // If none appears in time the returned port is 0, which the caller must check, as fatal
  // assertions work only in functions returning void.
  Server start_server(const std::string& name) {
    Server s;
    const std::string port_file = dir_.file(name + ".port");
    s.log = dir_.file(name + ".log");
    // The zeros keep old versions from being dropped and stores from being refused, since the test
    // counts every version and all its clients share one address. The 8 workers match
    // kClientsPerServer.
    std::vector<std::string> argv = {TAV_SERVER_BINARY,
                                     "serve",
                                     "--create",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--port-file",
                                     port_file,
                                     "--workers",
                                     "8",
                                     "--keep-versions",
                                     "0",
                                     "--keep-days",
                                     "0",
                                     "--purge-interval",
                                     "0",
                                     "--max-unauthenticated",
                                     "0",
                                     "--max-stores",
                                     "0",
                                     "--max-stores-per-user",
                                     "0"};
    for (const auto& f : store_flags()) argv.push_back(f);
    s.process =
        std::make_unique<test::Child>(argv, std::map<std::string, std::string>{{"TAV_ACCESS_CODE", kCode}}, s.log);
    const auto port = test::wait_for_port_file(port_file, 10s);
    EXPECT_TRUE(port) << test::read_file(s.log);
    s.port = static_cast<std::uint16_t>(port.value_or(0));
    return s;
  }

  // Runs tav-server to completion with the test's database; returns its exit status.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), TAV_SERVER_BINARY);
    for (const auto& f : store_flags()) args.push_back(f);
    test::Child child(args, {{"TAV_ACCESS_CODE", kCode}}, dir_.file("err"), dir_.file("out"));
    // With no exit status after 20 seconds the result is -1, which no expected status equals.
    const auto status = child.wait_exit(20s);
    // Read after the exit, so the text is complete; each run replaces the one before.
    err_ = test::read_file(dir_.file("err"));
    return status.value_or(-1);
  }

  // The schema version the database says it has, read and written beside
  // the store, as another server would have left it.
  int schema_version() {
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      int v = -1;
      // Read-only, so looking at the version cannot create or change the file. Any failure leaves
      // v at -1.
      if (sqlite3_open_v2(dir_.file("tav.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
          v = sqlite3_column_int(q, 0);
        // Must come before the close, which SQLite refuses while a statement is open. Finalizing a
        // null statement does nothing.
        sqlite3_finalize(q);
      }
      sqlite3_close(db);
      return v;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    PGresult* r = PQexec(db, "SELECT version FROM tav_schema_version");
    // The number is converted before PQclear frees the text it is read from. An error, or anything
    // but one row, gives -1.
    const int v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(db);
    return v;
  }
  void set_schema_version(int v) {
    const std::string n = std::to_string(v);
    if (GetParam() == test::Engine::Sqlite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.file("tav.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, ("PRAGMA user_version=" + n).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      return;
    }
    PGconn* db = PQconnectdb(conninfo_.c_str());
    PGresult* r = PQexec(db, ("UPDATE tav_schema_version SET version = " + n).c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(db);
  }

  std::string err_;
};

TEST_P(SharedDatabaseTest, ServersStoringToTheSameUsersLoseNoVersion) {
  constexpr int kClientsPerServer = 8;
  constexpr int kStoresEach = 6;
  constexpr int kUsers = 3;
  // One certificate for all stores, so the subject never changes between versions and cannot be a
  // reason to refuse one.
  const std::string cert = test::valid_cert_pem("shared subject");
  for (const int servers : {2, 3}) {
    SCOPED_TRACE(std::to_string(servers) + " servers");
    // Both rounds use the same database, so the prefix gives each its own users, whose versions
    // start at 1 again.
    const std::string prefix = "u" + std::to_string(servers) + "-";
    std::vector<Server> running;
    for (int i = 0; i < servers; ++i) running.push_back(start_server(prefix + std::to_string(i)));
    for (const auto& s : running) ASSERT_NE(s.port, 0);

    // Client c stores its i-th record for user (c + i) % kUsers, through
    // server c % servers: every user gets stores from every server.
    const int clients = kClientsPerServer * servers;
    // Unique for each client and turn, so a key identifies exactly one store when the database is
    // checked.
    const auto key_of = [&](int c, int i) {
      return test::valid_key_pem(prefix + std::to_string(c) + "/" + std::to_string(i));
    };
    const auto user_of = [&](int c, int i) { return prefix + "user" + std::to_string((c + i) % kUsers); };
    // Sized before the threads start: each thread appends only to its own element, so no lock is
    // needed as long as the outer vector does not change.
    std::vector<std::vector<std::string>> replies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        RawClient client;
        // A client that cannot get in leaves its list empty, which the size check after the join
        // reports.
        if (!client.connect("127.0.0.1", running[static_cast<std::size_t>(c % servers)].port) ||
            client.request('V', kCode) != "OK")
          return;
        for (int i = 0; i < kStoresEach; ++i)
          replies[c].push_back(
              client.request('W', user_of(c, i) + "$F" + std::to_string(i) + "$" + key_of(c, i) + "$" + cert)
                  .value_or("(closed)"));
      });
    for (auto& t : threads) t.join();

    std::map<std::string, std::set<std::string>> sent;  // per user, the keys answered "OK"
    std::map<std::string, int> by_reply;
    for (int c = 0; c < clients; ++c) {
      ASSERT_EQ(replies[c].size(), static_cast<std::size_t>(kStoresEach)) << "client " << c << " never got in";
      for (int i = 0; i < kStoresEach; ++i) {
        ++by_reply[replies[c][i]];
        if (replies[c][i] == "OK") sent[user_of(c, i)].insert(key_of(c, i));
      }
    }
    // Comparing the whole tally makes a failure show which other replies came and how often. Two
    // servers mean 16 clients with 6 stores each, so 96 times "OK".
    EXPECT_EQ(by_reply, (std::map<std::string, int>{{"OK", clients * kStoresEach}}));

    for (int u = 0; u < kUsers; ++u) {
      const std::string user = prefix + "user" + std::to_string(u);
      SCOPED_TRACE(user);
      const auto current = store_->fetch(user);
      ASSERT_TRUE(current);
      const auto history = store_->history(user);
      // Each client stores twice to each of the 3 users, so with two servers a user ends at
      // version 32.
      EXPECT_EQ(current->version, static_cast<std::int64_t>(sent[user].size()));
      // The history leaves out the current record, hence the one added: 31 old versions and the
      // current one make 32.
      ASSERT_EQ(history.size() + 1, sent[user].size());
      std::set<std::string> kept{current->record.key_pem};
      for (std::size_t i = 0; i < history.size(); ++i) {
        // Oldest first and numbered from 1 without a gap, so two servers cannot have given out the
        // same number.
        EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
        kept.insert(history[i].record.key_pem);
      }
      EXPECT_EQ(kept, sent[user]) << "a store answered OK is missing";
      // Every server hands out the same current record.
      for (const auto& s : running) {
        RawClient reader;
        ASSERT_TRUE(reader.connect("127.0.0.1", s.port));
        ASSERT_EQ(reader.request('V', kCode), "OK");
        EXPECT_EQ(reader.request('X', user), current->record.folder + "$" + current->record.key_pem + "$" + cert);
      }
    }
    for (auto& s : running) {
      // Each server must end by itself with status 0, and all are gone before the next round
      // starts its own.
      s.process->signal(SIGTERM);
      EXPECT_EQ(s.process->wait_exit(10s), 0) << test::read_file(s.log);
    }
  }
}

TEST_P(SharedDatabaseTest, AServerRefusesADatabaseANewerServerUpgraded) {
  store_->store(test::valid_record("hong", "F", "t"));
  const int known = schema_version();
  // Also rules out the -1 of a failed read, which would make the version written below
  // meaningless.
  ASSERT_GT(known, 0);
  // Closes the test's own connection before the version is changed under it.
  store_.reset();
  set_schema_version(known + 1);
  const std::string newer = "database schema version " + std::to_string(known + 1) +
                            " is newer than this server knows (" + std::to_string(known) + ")";

  // Serving and every admin command alike: exit 1 with the reason, the
  // database left as it was.
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"serve", {"serve", "--listen", "127.0.0.1:0"}},
      {"list", {"list"}},
      {"history", {"history", "hong"}},
      {"purge", {"purge", "--keep-versions", "1"}},
  };
  for (const auto& c : cases) {
    // A server that wrongly started serving would still be running at the time limit and give -1
    // instead of 1.
    EXPECT_EQ(run(c.args), 1) << c.name << "\n" << err_;
    EXPECT_NE(err_.find(newer), std::string::npos) << c.name << "\n" << err_;
    EXPECT_EQ(schema_version(), known + 1) << c.name;
  }

  // The version this server knows opens again, the record intact.
  set_schema_version(known);
  store_ = open(1);
  EXPECT_EQ(store_->fetch("hong")->record, test::valid_record("hong", "F", "t"));
}

TAV_ENGINES(SharedDatabaseTest);

}  // namespace
}  // namespace tav
