// SPDX-License-Identifier: Apache-2.0
// PostgreSQL going away under a running server, with clients storing and
// fetching all along: while the database is down or frozen every request
// is still answered ("ERR storage unavailable") and hellos still pass; once
// it is back, the same server serves again without a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/server.h"
#include "raw_client.h"
#include "test_support.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using tools::RawClient;

constexpr const char* kCode = "good-code";
constexpr int kClients = 4;

std::string payload_of(const storage::CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

// The fixture script on this test's own cluster; returns its exit status.
int cluster(const char* action) {
  const std::string cmd = std::string("bash '") + TAV_PG_FIXTURE + "' " + action + " " + TAV_PG_OUTAGE_DIR + " " +
                          TAV_PG_OUTAGE_PORT + " >>" + TAV_PG_OUTAGE_DIR + ".log 2>&1";
  return std::system(cmd.c_str());
}

enum Phase { kUp, kHalted, kResumed, kFrozen, kThawed, kPhases };
const char* const kPhaseNames[] = {"up", "halted", "resumed", "frozen", "thawed"};

class PostgresOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::remove((std::string(TAV_PG_OUTAGE_DIR) + ".log").c_str());
    const std::string pid_file = std::string(TAV_PG_OUTAGE_DIR) + "/data/postmaster.pid";
    if (cluster("start") != 0 || !std::ifstream(pid_file)) {
      const std::string why =
          "no PostgreSQL cluster for the outage test (see " + std::string(TAV_PG_OUTAGE_DIR) + ".log)";
      if (test::postgres_required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    started_ = true;
    // Short limits, set the way an operator would, in the connection string.
    conninfo_ = std::string("host=") + TAV_PG_OUTAGE_DIR + " port=" + TAV_PG_OUTAGE_PORT +
                " user=postgres dbname=postgres connect_timeout=2 options='-c statement_timeout=2000'";
  }
  void TearDown() override {
    if (started_) cluster("stop");
    // The fixture's output is kept only when it may explain a failure.
    if (started_ && !HasFailure()) std::remove((std::string(TAV_PG_OUTAGE_DIR) + ".log").c_str());
  }

  bool started_ = false;
  std::string conninfo_;
};

struct Tally {
  std::atomic<int> ok{0}, unavailable{0};
};

TEST_F(PostgresOutage, RequestsAreAnsweredThroughAStopAndAFreezeAndServedAfter) {
  auto store = storage::open_postgres_store(conninfo_, 4);
  std::string error;
  const auto codes = auth::AccessCodes::parse(kCode, error);
  ASSERT_TRUE(codes) << error;
  ServerSettings s;
  s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.io_threads = 2;
  s.workers = 4;
  s.peer_limits.max_stores = 0;  // the load stores far more often than people do
  s.peer_limits.max_stores_per_user = 0;
  s.peer_limits.max_fetches = 0;
  Server server(s, *codes, *store);
  std::thread loop([&] { server.run(false); });

  std::atomic<int> phase{kUp};
  Tally tally[kPhases];
  std::mutex m;
  std::vector<std::string> unexpected;  // replies that are neither service nor "storage unavailable"
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      const std::string user = "user" + std::to_string(t);
      const auto record = test::valid_record(user, "F", user);
      RawClient c;
      if (!c.connect("127.0.0.1", server.port()) || c.request('V', kCode) != std::optional<std::string>("OK")) {
        std::lock_guard<std::mutex> l(m);
        unexpected.push_back(user + ": no hello");
        return;
      }
      for (int i = 0; !stop; ++i) {
        const int at = phase;
        const bool store = i % 2 == 0;
        // Well under the client library's 60 s, and well over the server's
        // own limits (2 s per statement, 2 s per connect, plus margins).
        const auto reply = c.send_bytes(RawClient::frame(store ? 'W' : 'X', store ? payload_of(record) : user))
                               ? c.read_reply(30s)
                               : std::nullopt;
        if (reply == std::optional<std::string>("ERR storage unavailable")) {
          ++tally[at].unavailable;
        } else if (reply && (*reply == "OK" || *reply == "#" || reply->rfind("F$", 0) == 0)) {
          ++tally[at].ok;
        } else {
          std::lock_guard<std::mutex> l(m);
          unexpected.push_back(user + " in phase " + kPhaseNames[at] + ": " +
                               (reply ? reply->substr(0, 60) : "no answer"));
          return;
        }
      }
    });

  // Waits (boundedly) for the load to show something in the current phase.
  const auto wait_for = [&](const char* what, auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(done()) << what;
  };
  // A new client during the outage: its hello is answered on the event
  // loop, and a fetch on the worker as storage unavailable, both in time.
  const auto new_client_during_outage = [&](const char* when) {
    RawClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port())) << when;
    EXPECT_EQ(c.request('V', kCode), std::optional<std::string>("OK")) << when << ": hellos keep being answered";
    c.send_bytes(RawClient::frame('X', "user0"));
    const auto r = c.read_reply(30s);
    EXPECT_TRUE(r == std::optional<std::string>("ERR storage unavailable") || (r && r->rfind("F$", 0) == 0))
        << when << ": " << (r ? *r : "no answer");
  };

  wait_for("service before the outage", [&] { return tally[kUp].ok >= 20; });

  phase = kHalted;
  ASSERT_EQ(cluster("halt"), 0);
  wait_for("errors while stopped", [&] { return tally[kHalted].unavailable >= 8; });
  new_client_during_outage("stopped");
  // What a metrics scrape reads of the engine (tav_db_up, tav_db_failovers_total).
  EXPECT_FALSE(store->status().reachable) << "the database is declared lost";
  EXPECT_EQ(store->status().losses, 1u) << "once for the pool, not once per connection";

  ASSERT_EQ(cluster("resume"), 0);
  phase = kResumed;
  wait_for("service after the restart", [&] { return tally[kResumed].ok >= 20; });
  EXPECT_TRUE(store->status().reachable);
  EXPECT_EQ(store->status().sessions, 4u);

  phase = kFrozen;
  ASSERT_EQ(cluster("freeze"), 0);
  wait_for("errors while frozen", [&] { return tally[kFrozen].unavailable >= kClients; });
  new_client_during_outage("frozen");

  ASSERT_EQ(cluster("thaw"), 0);
  phase = kThawed;
  wait_for("service after the thaw", [&] { return tally[kThawed].ok >= 20; });

  stop = true;
  for (auto& t : clients) t.join();
  server.stop();
  loop.join();
  for (const auto& u : unexpected) ADD_FAILURE() << u;
  for (int p = 0; p < kPhases; ++p)
    std::printf("phase %-8s served %5d, storage unavailable %5d\n", kPhaseNames[p], tally[p].ok.load(),
                tally[p].unavailable.load());

  // Nothing acknowledged went missing: each user's versions run without a
  // gap, and the current record is the one stored. Read as an operator's
  // command would, on a connection of its own.
  auto check = storage::open_postgres_store(conninfo_, 1);
  for (int t = 0; t < kClients; ++t) {
    const std::string user = "user" + std::to_string(t);
    const auto current = check->fetch(user);
    ASSERT_TRUE(current) << user;
    EXPECT_EQ(current->record, test::valid_record(user, "F", user)) << user;
    const auto history = check->history(user);
    EXPECT_EQ(static_cast<std::int64_t>(history.size()) + 1, current->version) << user;
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
  }
}

}  // namespace
}  // namespace tav::net
