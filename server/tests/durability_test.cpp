// SPDX-License-Identifier: Apache-2.0
// A server killed with SIGKILL in the middle of a stream of stores from
// several clients: after a restart, every store it answered "OK" is there,
// byte for byte, on either engine.
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "engines.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using tools::RawClient;

constexpr const char* kCode = "dur-code!";
constexpr int kClients = 4;
constexpr int kUsersPerClient = 3;

class DurabilityTest : public test::EngineTest {
 protected:
  std::unique_ptr<test::Child> start_server(const std::string& name) {
    const std::string port_file = dir_.file(name + ".port");
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",   "--listen",    "127.0.0.1:0",
                                     "--port-file",     port_file, "--workers",   "4",
                                     "--keep-versions", "0",       "--keep-days", "0"};
    // Every client comes from 127.0.0.1: the per-address store limit would
    // share 60 stores a minute among them, and a client the others outran
    // was refused before its users had each been answered once.
    for (const char* off : {"--max-stores", "--max-stores-per-user"}) {
      argv.push_back(off);
      argv.push_back("0");
    }
    for (const auto& f : store_flags()) argv.push_back(f);
    auto child = std::make_unique<test::Child>(argv, std::map<std::string, std::string>{{"TAV_ACCESS_CODE", kCode}},
                                               dir_.file(name + ".log"));
    const auto port = test::wait_for_port_file(port_file, 10s);
    EXPECT_TRUE(port) << test::read_file(dir_.file(name + ".log"));
    port_ = port.value_or(0);
    return child;
  }
  unsigned port_ = 0;
};

std::string user_of(int client, int seq) {
  return "dur-\xB0\xA1-" + std::to_string(client) + "-" + std::to_string(seq % kUsersPerClient);
}
std::string key_of(int client, int seq) {
  return test::valid_key_pem(std::to_string(client) + "/" + std::to_string(seq));
}

TEST_P(DurabilityTest, EveryAnsweredStoreSurvivesSigkill) {
  store_.reset();  // the server owns the database from here on
  auto server = start_server("first");
  ASSERT_NE(port_, 0u);
  const std::string cert = test::valid_cert_pem("dur");

  std::vector<std::atomic<int>> answered(kClients);  // highest seq answered "OK" per client
  std::vector<int> sent(kClients, -1);               // highest seq sent per client
  std::vector<std::string> ended(kClients);          // why each client stopped
  for (auto& a : answered) a = -1;
  std::atomic<int> total_ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client;
      if (!client.connect("127.0.0.1", static_cast<std::uint16_t>(port_))) {
        ended[c] = "could not connect";
        return;
      }
      if (const auto hello = client.request('V', kCode); hello != "OK") {
        ended[c] = "hello answered " + hello.value_or("nothing");
        return;
      }
      for (int seq = 0;; ++seq) {
        sent[c] = seq;
        const auto reply =
            client.request('W', user_of(c, seq) + "$Folder" + std::to_string(seq) + "$" + key_of(c, seq) + "$" + cert);
        if (reply != "OK") {  // killed: this one may or may not have landed
          ended[c] = "store " + std::to_string(seq) + " answered " + reply.value_or("nothing");
          return;
        }
        answered[c] = seq;
        ++total_ok;
      }
    });
  }
  // The kill comes once every client has had each of its users answered at
  // least once, and a few hundred stores are in or 10 s have passed; a
  // fixed time alone left a client with nothing answered on a loaded
  // machine. The last deadline only a machine far slower than any CI's
  // reaches.
  const auto every_client_answered = [&] {
    for (const auto& a : answered)
      if (a < kUsersPerClient) return false;
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto enough = [&] {
    return every_client_answered() && (total_ok >= 300 || std::chrono::steady_clock::now() - start >= 10s);
  };
  while (!enough() && std::chrono::steady_clock::now() - start < 40s) std::this_thread::sleep_for(5ms);
  server->signal(SIGKILL);
  for (auto& t : clients) t.join();
  ASSERT_EQ(server->wait_exit(5s), 128 + SIGKILL);
  ASSERT_GE(total_ok.load(), 20) << "too few stores before the kill to prove anything";

  auto restarted = start_server("second");
  ASSERT_NE(port_, 0u);
  RawClient reader;
  ASSERT_TRUE(reader.connect("127.0.0.1", static_cast<std::uint16_t>(port_)));
  ASSERT_EQ(reader.request('V', kCode), "OK");
  auto store = open(1);
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    ASSERT_GE(answered[c], kUsersPerClient) << ended[c];
    for (int u = 0; u < kUsersPerClient; ++u) {
      // The last answered store for this user, and the one sent after it
      // that the kill may or may not have let through.
      int last = answered[c] - ((answered[c] - u) % kUsersPerClient + kUsersPerClient) % kUsersPerClient;
      const std::string user = user_of(c, u);
      const auto reply = reader.request('X', user);
      ASSERT_TRUE(reply);
      const std::string expected = "Folder" + std::to_string(last) + "$" + key_of(c, last) + "$" + cert;
      const bool in_flight = sent[c] > answered[c] && sent[c] % kUsersPerClient == u;
      const std::string maybe = "Folder" + std::to_string(sent[c]) + "$" + key_of(c, sent[c]) + "$" + cert;
      EXPECT_TRUE(*reply == expected || (in_flight && *reply == maybe)) << "user " << u;

      // Every earlier answered store for the user is in the history, whole.
      std::set<std::string> kept;
      for (const auto& h : store->history(user)) kept.insert(h.record.key_pem);
      for (int seq = u; seq < last; seq += kUsersPerClient) EXPECT_TRUE(kept.count(key_of(c, seq))) << "seq " << seq;
    }
  }
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait_exit(10s), 0);
}

TAV_ENGINES(DurabilityTest);

}  // namespace
}  // namespace tav
