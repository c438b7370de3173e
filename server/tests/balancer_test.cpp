// SPDX-License-Identifier: Apache-2.0
// Several servers behind Debian's HAProxy, with the configuration file the
// deployment ships: every client's own address reaches the servers through
// the PROXY protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engines.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;

constexpr const char* kCode = "lb-code12";
constexpr const char* kClient = "127.0.0.5";

// The body of a 'W' request, with '$' between the fields. The reply to 'X' has the same layout
// without the user.
std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

// A port nobody listens on just now, for a program that takes no port 0.
std::uint16_t free_port() {
  // Binds to port 0, asks the kernel which port it picked and closes the socket again so that
  // another program can bind there. The result is 0 if either call fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class BalancerTest : public test::EngineTest {
 protected:
  // One tav-server behind the balancer; its log goes to serve-NAME.log.
  std::unique_ptr<test::Child> serve(const std::string& name, std::uint16_t& port) {
    // The name keeps port file and log apart, as two servers share one directory.
    const std::string port_file = dir_.file("port-" + name);
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",   "--create",         "--listen", "127.0.0.1:0",
                                     "--port-file",     port_file, "--proxy-protocol", "--allow",  "127.0.0.0/8"};
    for (const auto& f : store_flags()) argv.push_back(f);
    auto child = std::make_unique<test::Child>(argv, std::map<std::string, std::string>{{"TAV_ACCESS_CODE", kCode}},
                                               dir_.file("serve-" + name + ".log"));
    const auto p = test::wait_for_port_file(port_file, 10s);
    EXPECT_TRUE(p) << test::read_file(dir_.file("serve-" + name + ".log"));
    port = static_cast<std::uint16_t>(p.value_or(0));
    return child;
  }
};

TEST_P(BalancerTest, TwoServersBehindHaproxySeeEachClientsOwnAddress) {
  if (std::string(TAV_HAPROXY_BINARY).empty()) GTEST_SKIP() << "no haproxy (tools/install-deps.sh installs it)";
  std::uint16_t port1 = 0, port2 = 0;
  auto server1 = serve("1", port1);
  auto server2 = serve("2", port2);
  ASSERT_TRUE(port1 && port2);
  const std::uint16_t front = free_port();
  // -db keeps haproxy in the foreground, so the Child object holds the real process. The shipped
  // configuration takes its addresses from these three variables.
  test::Child haproxy({TAV_HAPROXY_BINARY, "-db", "-f", TAV_HAPROXY_CONFIG},
                      {{"TAV_LISTEN", "127.0.0.1:" + std::to_string(front)},
                       {"TAV_SERVER_1", "127.0.0.1:" + std::to_string(port1)},
                       {"TAV_SERVER_2", "127.0.0.1:" + std::to_string(port2)}},
                      dir_.file("haproxy.log"));

  // Six hosts' connections at once, from an address that is neither the
  // balancer's nor the servers'.
  std::vector<tools::RawClient> clients;
  // Up to 200 tries with 50 ms between them, about 10 s. An answered request is required and not
  // just a connection, since only that shows a server is reachable behind the balancer.
  for (int attempt = 0; attempt < 200 && clients.empty(); ++attempt) {
    tools::RawClient c;
    if (c.connect_from(kClient, "127.0.0.1", front) && c.request('V', kCode) == std::optional<std::string>("OK"))
      clients.push_back(std::move(c));
    else std::this_thread::sleep_for(50ms);  // haproxy still starting
  }
  ASSERT_EQ(clients.size(), 1u) << test::read_file(dir_.file("haproxy.log"));
  while (clients.size() < 6) {
    tools::RawClient c;
    // The balancer has answered once by now, so from here on a failure is a real one and is not
    // retried.
    ASSERT_TRUE(c.connect_from(kClient, "127.0.0.1", front));
    ASSERT_EQ(c.request('V', kCode), "OK");
    clients.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const CertificateRecord r = test::valid_record("user" + std::to_string(i), "F" + std::to_string(i), "lb");
    EXPECT_EQ(clients[i].request('W', payload_of(r)), "OK") << i;
    // Fetched through another connection, likely on the other server.
    const auto fetched = clients[(i + 1) % clients.size()].request('X', r.user_id);
    // Connection i writes and the next one reads, wrapping round so that connection 0 reads what
    // connection 5 wrote.
    EXPECT_EQ(fetched, r.folder + "$" + r.key_pem + "$" + r.cert_pem) << i;
    EXPECT_EQ(store_->fetch(r.user_id)->peer, kClient) << "the history names the client, not the balancer";
  }
  // Long enough for haproxy's health checks (every 2 s) to have run.
  std::this_thread::sleep_for(2500ms);
  clients.clear();
  server1->signal(SIGTERM);
  server2->signal(SIGTERM);
  EXPECT_EQ(server1->wait_exit(10s), 0);
  EXPECT_EQ(server2->wait_exit(10s), 0);
  for (const char* name : {"1", "2"}) {
    const std::string log = test::read_file(dir_.file(std::string("serve-") + name + ".log"));
    EXPECT_NE(log.find("PROXY protocol v2 headers required"), std::string::npos) << log;
    // Checked in both logs, so the test also fails if the balancer sent all six connections to one
    // server.
    EXPECT_NE(log.find(std::string("peer=") + kClient + ":"), std::string::npos)
        << "server " << name << " got clients\n"
        << log;
    EXPECT_EQ(log.find("peer=127.0.0.1:"), std::string::npos) << "the balancer's address stood for a client\n" << log;
    EXPECT_EQ(log.find("proxy-header"), std::string::npos) << "health checks and clients all send valid headers\n"
                                                           << log;
  }
}

TAV_ENGINES(BalancerTest);

}  // namespace
}  // namespace tav
