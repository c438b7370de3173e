// SPDX-License-Identifier: Apache-2.0
// The TLS listener from the wire: what a handshake that stalls holds, what
// --require-tls leaves the plain listener, a reload that swaps the
// certificate, client certificates as identities, resumption, and a PROXY
// header in front of the handshake. The certificates are the library
// tests' own, made for the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "in_process_server.h"
#include "net/server.h"
#include "net/tls.h"
#include "raw_client.h"
#include "tls_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using tools::RawClient;

constexpr const char* kCode = "good-code";

using test::certs;
using test::client_context;
using test::TlsClient;

class TlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    codes_ = auth::AccessCodes::parse(kCode, error);
    store_ = storage::open_sqlite_store(dir_.file("tav.db"), 2);
    // The server reads its pair from files of its own, which a test may
    // replace before a reload.
    std::filesystem::copy_file(certs().Path("ip.pem"), dir_.file("server.pem"));
    std::filesystem::copy_file(certs().Key("ip.pem"), dir_.file("server.key"));
  }
  void TearDown() override { server_.stop(); }

  ServerSettings settings() const {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.listen_tls = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.tls.cert = dir_.file("server.pem");
    s.tls.key = dir_.file("server.key");
    s.frame_timeout = 5s;
    s.io_threads = 1;
    s.workers = 2;
    return s;
  }
  void start(const ServerSettings& s) { server_.start(s, *codes_, *store_); }
  void replace_pair(const std::string& name) {
    for (const auto& [from, to] : {std::pair{certs().Path(name), dir_.file("server.pem")},
                                   std::pair{certs().Key(name), dir_.file("server.key")}})
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  test::TempDir dir_;
  std::optional<auth::AccessCodes> codes_;
  std::unique_ptr<storage::CertificateStore> store_;
  test::InProcessServer server_;
};

// Every request over TLS, and the same on a second connection that resumes
// the first's session instead of making a full handshake.
TEST_F(TlsListenerTest, ServesEveryRequestAndResumesSessions) {
  start(settings());
  const auto context = client_context("ca.pem");
  const storage::CertificateRecord record = test::valid_record("hong", "Hong", "tls");
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "resumed" : "full handshake");
    TlsClient client;
    std::string why;
    ASSERT_TRUE(client.connect(server_->tls_port(), context, why)) << why;
    EXPECT_EQ(client.channel().resumed(), again);
    EXPECT_EQ(client.request('V', kCode), "OK");
    if (!again) {
      EXPECT_EQ(
          client.request('W', record.user_id + "$" + record.folder + "$" + record.key_pem + "$" + record.cert_pem),
          "OK");
    }
    EXPECT_EQ(client.request('X', "hong"), record.folder + "$" + record.key_pem + "$" + record.cert_pem);
  }
}

// The handshake gets a frame's time: a peer that starts one and stops
// (here after the first bytes of a ClientHello), or never starts, is
// closed when the time runs out, and holds no slot after.
TEST_F(TlsListenerTest, StalledHandshakeIsClosedByTheFrameTimeLimit) {
  ServerSettings s = settings();
  s.hello_timeout = 0ms;  // the frame limit alone
  start(s);
  for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6)}) {
    SCOPED_TRACE(sent.empty() ? "silent" : "half a ClientHello");
    RawClient stalled;
    ASSERT_TRUE(stalled.connect("127.0.0.1", server_->tls_port()));
    if (!sent.empty()) {
      ASSERT_TRUE(stalled.send_bytes(sent));
    }
    ASSERT_TRUE(server_.wait_for_connections(1));
    ASSERT_TRUE(server_.wait_for_timers(1));
    ::testing::internal::CaptureStderr();
    server_.advance(s.frame_timeout - 1ms);
    EXPECT_FALSE(stalled.closed_by_peer(50ms)) << "closed before its time";
    server_.advance(1ms);
    EXPECT_TRUE(stalled.closed_by_peer(test::kPromptly));
    EXPECT_TRUE(server_.wait_for_connections(0));
    server_->settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("result=tls-handshake-timeout"), std::string::npos) << log;
  }
}

// Handshakes in progress count as connections without a good hello, and
// hold part of the buffered-bytes budget: a crowd of them is held to the
// limits of those, and a finished handshake gives its bytes back.
TEST_F(TlsListenerTest, HandshakesCountUnderTheUnauthenticatedLimits) {
  const struct {
    const char* name;
    std::size_t max_unauthenticated;
    std::size_t max_buffered_bytes;
    const char* refusal;
  } cases[] = {
      {"unauthenticated connections", 2, 0, "result=limit:unauthenticated"},
      {"buffered bytes", 0, 80 * 1024, "result=limit:buffered-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s = settings();
    s.peer_limits.max_unauthenticated = c.max_unauthenticated;
    s.max_buffered_bytes = c.max_buffered_bytes;
    start(s);
    ::testing::internal::CaptureStderr();
    std::vector<RawClient> stalled(3);
    for (RawClient& r : stalled) ASSERT_TRUE(r.connect("127.0.0.1", server_->tls_port()));
    // Two are in; the third is closed without a byte of the handshake.
    EXPECT_TRUE(stalled[2].closed_by_peer(test::kPromptly));
    EXPECT_FALSE(stalled[0].closed_by_peer(50ms));
    EXPECT_TRUE(server_.wait_for_connections(2));
    server_->settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
    stalled.clear();
    ASSERT_TRUE(server_.wait_for_connections(0));
    // With the crowd gone a client is served, and its finished handshake
    // holds nothing of the budget.
    TlsClient client;
    std::string why;
    ASSERT_TRUE(client.connect(server_->tls_port(), client_context("ca.pem"), why)) << why;
    EXPECT_EQ(client.request('V', kCode), "OK");
    EXPECT_EQ(server_->frame_budget().held(), 0u);
    server_.stop();
  }
}

// --require-tls: the plain listener still answers hellos, refuses fetches
// and stores with a line naming the client, and nothing is stored; the TLS
// listener serves both.
TEST_F(TlsListenerTest, RequireTlsRefusesPlainFetchesAndStores) {
  ServerSettings s = settings();
  s.require_tls = true;
  start(s);
  const storage::CertificateRecord record = test::valid_record("hong", "Hong", "plain");
  const std::string payload = record.user_id + "$" + record.folder + "$" + record.key_pem + "$" + record.cert_pem;
  RawClient plain;
  ASSERT_TRUE(plain.connect("127.0.0.1", server_->port()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(plain.request('V', kCode), "OK");
  EXPECT_EQ(plain.request('W', payload), "ERR tls required");
  EXPECT_EQ(plain.request('X', "hong"), "ERR tls required");
  server_->settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line :
       {"cmd=W user=\"hong\" result=refused:tls-required", "cmd=X user=\"hong\" result=refused:tls-required"})
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("peer=127\\.0\\.0\\.1:[0-9]+ ") + line))) << line << "\n"
                                                                                                        << log;
  EXPECT_FALSE(store_->fetch("hong")) << "a plain store was kept";

  TlsClient secure;
  std::string why;
  ASSERT_TRUE(secure.connect(server_->tls_port(), client_context("ca.pem"), why)) << why;
  EXPECT_EQ(secure.request('V', kCode), "OK");
  EXPECT_EQ(secure.request('W', payload), "OK");
  EXPECT_EQ(secure.request('X', "hong"), record.folder + "$" + record.key_pem + "$" + record.cert_pem);
}

// A reload reads the pair again: connections from then on get the new
// certificate (here from another CA); a pair that does not load keeps the
// one in use, with a line saying why.
TEST_F(TlsListenerTest, ReloadSwapsTheCertificateOrKeepsItWhenTheNewOneIsBroken) {
  start(settings());
  const auto by_ca = client_context("ca.pem");
  const auto by_other = client_context("other-ca.pem");
  std::string why;
  TlsClient before;
  ASSERT_TRUE(before.connect(server_->tls_port(), by_ca, why)) << why;

  replace_pair("stranger.pem");
  ::testing::internal::CaptureStderr();
  server_->reload();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("TLS certificate subject=\"CN=127.0.0.1\""), std::string::npos) << log;
  TlsClient after;
  EXPECT_TRUE(after.connect(server_->tls_port(), by_other, why)) << why;
  TlsClient refused;
  EXPECT_FALSE(refused.connect(server_->tls_port(), by_ca, why)) << "the old certificate is still served";
  // The connection made before the reload goes on.
  EXPECT_EQ(before.request('V', kCode), "OK");

  // A key that is not the certificate's: the stranger's certificate stays.
  std::filesystem::copy_file(certs().Key("ip.pem"), dir_.file("server.key"),
                             std::filesystem::copy_options::overwrite_existing);
  ::testing::internal::CaptureStderr();
  server_->reload();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("reload: TLS certificate kept"), std::string::npos) << log;
  TlsClient kept;
  EXPECT_TRUE(kept.connect(server_->tls_port(), by_other, why)) << why;
}

// With --tls-client-ca a client certificate from that CA is the identity
// and is logged with each request; none, or one from another CA, fails the
// handshake (TLS 1.3 tells the client at its first read).
TEST_F(TlsListenerTest, ClientCertificatesAreRequiredAndBecomeTheIdentity) {
  ServerSettings s = settings();
  s.tls.client_ca = certs().Path("ca.pem");
  start(s);
  std::string why;
  {
    TlsClient good;
    ASSERT_TRUE(good.connect(server_->tls_port(), client_context("ca.pem", "client.pem"), why)) << why;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(good.request('V', kCode), "OK");
    EXPECT_EQ(good.request('X', "nobody"), "#");
    server_->settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("result=accepted code=1 identity=cert:CN=workstation cert=\"CN=workstation\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cmd=X user=\"nobody\" result=none identity=cert:CN=workstation cert=\"CN=workstation\""),
              std::string::npos)
        << log;
  }
  const struct {
    const char* name;
    const char* cert;
    const char* result;
  } refusals[] = {
      {"none", "", "result=tls-handshake-failed:no-client-certificate"},
      {"another CA", "other-client.pem", "result=tls-handshake-failed:bad-certificate"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ::testing::internal::CaptureStderr();
    TlsClient client;
    const bool shook = client.connect(server_->tls_port(), client_context("ca.pem", r.cert), why);
    EXPECT_FALSE(shook && client.request('V', kCode)) << "served without a good client certificate";
    ASSERT_TRUE(server_.wait_for_connections(0));
    server_->settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(r.result), std::string::npos) << log;
  }
}

// A reply the client does not take waits in the server under the reply
// budget and the send limit as a plain one does (the encrypted records go
// out as the socket takes them), while other clients are served; a client
// that reads gets the whole reply.
TEST_F(TlsListenerTest, UnreadRepliesAreHeldWithinTheBudgetUntilTheSendLimit) {
  const std::size_t record_bytes = 1536 * 1024;
  ServerSettings s = settings();
  s.send_timeout = 10s;  // before the frame time-out
  start(s);
  store_->store({"big", "F", std::string(record_bytes, 'k'), "c"});
  const auto context = client_context("ca.pem");
  std::string why;
  TlsClient reader;
  ASSERT_TRUE(reader.connect(server_->tls_port(), context, why)) << why;
  ASSERT_EQ(reader.request('V', kCode), "OK");
  const std::string whole = reader.request('X', "big").value_or("");
  EXPECT_EQ(whole, "F$" + std::string(record_bytes, 'k') + "$c");
  const std::size_t reply_frame_bytes = 4 + whole.size();

  TlsClient stalled;
  ASSERT_TRUE(stalled.connect(server_->tls_port(), context, why, "", 4096)) << why;
  ASSERT_EQ(stalled.request('V', kCode), "OK");
  ::testing::internal::CaptureStderr();
  // More than the socket buffers take, and never read.
  ASSERT_TRUE(stalled.send(RawClient::frame('X', "big") + RawClient::frame('X', "big")));
  for (int i = 0; i < 2000 && server_->held_replies().held() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->held_replies().held(), reply_frame_bytes);
  EXPECT_EQ(reader.request('X', "big").value_or("").size(), whole.size()) << "another client waits";

  server_.advance(s.send_timeout - 1s);
  EXPECT_FALSE(stalled.raw().closed_by_peer(50ms));
  server_.advance(1s);
  EXPECT_TRUE(server_.wait_for_connections(1));
  server_->settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cmd=X user=\"big\" folder=\"F\" result=found+send-timeout"), std::string::npos) << log;
  EXPECT_EQ(server_->held_replies().held(), 0u);
  EXPECT_EQ(server_->frame_budget().held(), 0u);
}

// Behind a balancer the PROXY header comes first, in the clear, and names
// the client whose TLS session follows.
TEST_F(TlsListenerTest, ProxyHeaderThenTlsLogsTheClientsAddress) {
  ServerSettings s = settings();
  s.proxy_protocol = true;
  std::string error;
  s.allow = *AllowList::parse("203.0.113.0/24", error);
  start(s);
  std::string header("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\x00\x0C", 16);
  header += std::string("\xCB\x00\x71\x07\x7F\x00\x00\x01\x10\x92\x1B\x59", 12);  // 203.0.113.7:4242 to 127.0.0.1:7001
  ::testing::internal::CaptureStderr();
  TlsClient client;
  std::string why;
  ASSERT_TRUE(client.connect(server_->tls_port(), client_context("ca.pem"), why, header)) << why;
  EXPECT_EQ(client.request('V', kCode), "OK");
  server_->settle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("peer=203.0.113.7:4242 cmd=V user=\"\" result=accepted"), std::string::npos) << log;
}

}  // namespace
}  // namespace tav::net
