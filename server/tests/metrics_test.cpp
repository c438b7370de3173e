// SPDX-License-Identifier: Apache-2.0
// The metrics endpoint seen from a scraper, and the log and the metrics
// agreeing: every reason the log gives for a refusal or a close is a label
// value, counted when the log line is written. Client hosts are played from
// loopback addresses (127.0.0.1, 127.0.0.2, ...).
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <sstream>

#include "in_process_server.h"
#include "make_certificate.h"
#include "metrics/metrics.h"
#include "net/server.h"
#include "protocol/pem.h"
#include "protocol/store_policy.h"
#include "protocol/store_request.h"
#include "raw_client.h"
#include "storage/store.h"
#include "tls_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using test::client_context;
using test::TlsClient;
using tools::RawClient;

constexpr const char* kCode = "good-code";
constexpr const char* kScoped = "seoul-one";
constexpr const char* kHost = "127.0.0.1";

std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

// One GET over HTTP/1.0: the status code and the body; status 0 when the
// connection was refused or closed without an answer.
std::pair<int, std::string> http_get(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {0, {}};
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string all;
  char buffer[8192];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    all.append(buffer, n);
    if (ec) break;
  }
  const auto body = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return {0, {}};
  return {std::stoi(all.substr(9, 3)), all.substr(body + 4)};
}

// The value of the one sample of family whose labels include label="value".
std::optional<double> sample(const std::string& text, const std::string& family, const std::string& label,
                             const std::string& value, const std::string& command = {}) {
  std::istringstream in(text);
  const std::string want = label + "=\"" + value + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) != 0) continue;
    const auto close = line.find("} ");
    const std::string labels = line.substr(family.size() + 1, close - family.size() - 1);
    if (("," + labels + ",").find("," + want + ",") == std::string::npos) continue;
    if (!command.empty() && ("," + labels + ",").find(",command=\"" + command + "\",") == std::string::npos) continue;
    return std::stod(line.substr(close + 2));
  }
  return std::nullopt;
}

std::string& unused_codes() {
  static std::string codes;
  return codes;
}
// The TLS listener beside the plain one, with the run's certificates.
void with_tls(ServerSettings& s, std::string& = unused_codes()) {
  s.listen_tls = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.tls.cert = test::certs().Path("ip.pem");
  s.tls.key = test::certs().Key("ip.pem");
}

// The first bytes of a ClientHello, and no more.
const std::string kHalfAClientHello("\x16\x03\x01\x02\x00\x01", 6);

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = storage::open_sqlite_store(dir_.file("tav.db"), 4);
    codes_text_ = std::string(kCode) + "\n";
  }
  void TearDown() override { server_.stop(); }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0);
    s.frame_timeout = 5s;
    s.io_threads = 2;
    s.workers = 2;
    return s;
  }
  void start(ServerSettings s) {
    std::ofstream(dir_.file("codes"), std::ios::trunc) << codes_text_;
    std::string error;
    codes_ = auth::load_access_codes(dir_.file("codes"), error);
    ASSERT_TRUE(codes_) << error;
    metrics_ = std::make_shared<metrics::Metrics>("test", "sqlite");
    s.metrics = metrics_.get();
    s.access_code_file = dir_.file("codes");  // what a reload reads again
    server_.start(s, *codes_, *store_);
  }
  RawClient connect(const char* from = kHost) {
    RawClient c;
    EXPECT_TRUE(c.connect_from(from, "127.0.0.1", server_->port())) << from;
    return c;
  }
  RawClient hello(const char* code = kCode, const char* from = kHost) {
    RawClient c = connect(from);
    EXPECT_EQ(c.request('V', code), "OK") << from;
    return c;
  }

  test::TempDir dir_;
  std::unique_ptr<storage::CertificateStore> store_;
  std::string codes_text_;
  std::optional<auth::AccessCodes> codes_;
  std::shared_ptr<metrics::Metrics> metrics_;
  test::InProcessServer server_;
};

#ifndef TAV_PROMTOOL
#define TAV_PROMTOOL ""
#endif

TEST_F(MetricsTest, TheEndpointServesWhatPromtoolAcceptsAndNothingAClientSent) {
  store_->store(test::valid_record("hong", "Hong", "h"));
  start(settings());
  metrics::Endpoint endpoint("127.0.0.1", 0, {"127.0.0.0/8"}, metrics_);
  ASSERT_NE(endpoint.port(), 0);
  const auto before = http_get(endpoint.port(), "/metrics");
  ASSERT_EQ(before.first, 200);

  // Requests whose user IDs, codes and folders must never show.
  RawClient client = hello();
  EXPECT_EQ(client.request('X', "hong")->rfind("Hong$", 0), 0u);
  EXPECT_EQ(client.request('X', "secret-user-7"), "#");
  EXPECT_EQ(client.request('W', payload_of(test::valid_record("kim", "Kim-folder", "k"))), "OK");
  RawClient stranger = connect();
  EXPECT_EQ(stranger.request('V', "wrongcode"), "NO");
  ASSERT_TRUE(server_->settle());

  const auto [status, text] = http_get(endpoint.port(), "/metrics");
  ASSERT_EQ(status, 200);
  for (const char* secret : {"hong", "secret-user-7", "kim", "Kim-folder", kCode, "wrongcode", "127.0.0.1"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  const auto count_lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_EQ(count_lines(text), count_lines(before.second)) << "no series came with the requests";
  EXPECT_EQ(sample(text, "tav_requests_total", "result", "found", "fetch"), 1);
  EXPECT_EQ(sample(text, "tav_requests_total", "result", "none", "fetch"), 1);
  EXPECT_EQ(sample(text, "tav_requests_total", "result", "stored", "store"), 1);
  EXPECT_EQ(sample(text, "tav_requests_total", "result", "accepted", "hello"), 1);
  EXPECT_EQ(sample(text, "tav_requests_total", "result", "refused", "hello"), 1);
  EXPECT_EQ(sample(text, "tav_request_duration_seconds_count", "command", "fetch"), 2);
  EXPECT_EQ(sample(text, "tav_request_duration_seconds_count", "command", "store"), 1);
  EXPECT_GE(sample(text, "tav_store_group_commit_seconds_bucket", "le", "+Inf").value_or(0), 1);
  EXPECT_EQ(sample(text, "tav_connections", "state", "authenticated"), 1);
  EXPECT_EQ(sample(text, "tav_connections", "state", "unauthenticated"), 1);
  EXPECT_EQ(sample(text, "tav_build_info", "engine", "sqlite"), 1);
  EXPECT_GT(sample(text, "tav_bytes_total", "direction", "in").value_or(0), 0);
  EXPECT_GT(sample(text, "tav_bytes_total", "direction", "out").value_or(0), 0);
  EXPECT_NE(text.find("\ntav_access_codes 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntav_db_up 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntav_sqlite_wal_bytes "), std::string::npos) << text;
  EXPECT_NE(text.find("\ntav_buffered_bytes_limit 268435456\n"), std::string::npos) << text;
  EXPECT_NE(text.find("le=\"0.0001\""), std::string::npos) << "the buckets start at 0.1 ms";

  stranger.close();
  client.close();
  ASSERT_TRUE(server_.wait_for_connections(0));
  const std::string after = http_get(endpoint.port(), "/metrics").second;
  EXPECT_EQ(sample(after, "tav_connections", "state", "authenticated"), 0);
  EXPECT_EQ(sample(after, "tav_connections", "state", "unauthenticated"), 0);

  if (std::string(TAV_PROMTOOL).empty())
    GTEST_SKIP() << "promtool not found (Debian's prometheus package, in tools/install-deps.sh's tests profile): "
                    "the exposition was not checked";
  const std::string file = dir_.file("scrape.txt");
  std::ofstream(file) << text;
  const std::string command = std::string(TAV_PROMTOOL) + " check metrics < " + file + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
  const int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "") << "promtool's lint";
}

TEST_F(MetricsTest, TheEndpointAnswersOnlyTheNetworksAllowed) {
  start(settings());
  metrics::Endpoint endpoint("127.0.0.1", 0, {"10.0.0.0/8"}, metrics_);
  EXPECT_EQ(http_get(endpoint.port(), "/metrics").first, 0) << "127.0.0.1 is not in 10.0.0.0/8";
  metrics::Endpoint open("127.0.0.1", 0, {"10.0.0.0/8", "127.0.0.1/32"}, metrics_);
  EXPECT_EQ(http_get(open.port(), "/metrics").first, 200);
  EXPECT_EQ(http_get(open.port(), "/other").first, 404) << "/metrics only";
}

// The gauges read at the scrape follow the server's state: a lockout in
// force until a reload lifts it, the codes a reload brings, its time.
TEST_F(MetricsTest, LockoutsCodesAndTheReloadTimeFollowTheServer) {
  ServerSettings s = settings();
  s.peer_limits.max_refused_hellos = 1;
  start(s);
  const auto gauge = [&](const std::string& name) {
    const std::string text = metrics_->text();
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_EQ(gauge("tav_lockouts"), 0);
  EXPECT_EQ(gauge("tav_access_codes"), 1);
  const double started = gauge("tav_last_reload_timestamp_seconds");
  EXPECT_GT(started, 1.7e9) << "seconds since the epoch";

  RawClient c = connect();
  while (c.request('V', "wrongcode")) {
  }
  ASSERT_TRUE(server_->settle());
  EXPECT_EQ(gauge("tav_lockouts"), 1);
  EXPECT_EQ(gauge("tav_lockouts_total"), 1);

  std::this_thread::sleep_for(10ms);
  std::ofstream(dir_.file("codes"), std::ios::trunc) << kCode << "\n" << kScoped << "\n";
  server_->reload();
  EXPECT_EQ(gauge("tav_lockouts"), 0) << "a reload lifts every lockout";
  EXPECT_EQ(gauge("tav_lockouts_total"), 1) << "a counter never goes back";
  EXPECT_EQ(gauge("tav_access_codes"), 2);
  EXPECT_GT(gauge("tav_last_reload_timestamp_seconds"), started);
}

// A connection in its TLS handshake is in the handshake state, as one whose
// PROXY header is still to come is; it is unauthenticated from the
// handshake's end until a good hello, and counted nowhere once closed.
TEST_F(MetricsTest, ConnectionsInATlsHandshakeAreInTheHandshakeState) {
  ServerSettings s = settings();
  with_tls(s);
  start(s);
  const auto state = [&](const char* name) { return sample(metrics_->text(), "tav_connections", "state", name); };
  RawClient stalled;
  ASSERT_TRUE(stalled.connect("127.0.0.1", server_->tls_port()));
  ASSERT_TRUE(stalled.send_bytes(kHalfAClientHello));
  ASSERT_TRUE(server_.wait_for_connections(1));
  ASSERT_TRUE(server_.wait_for_timers(2));  // the hello's and the handshake's limits: it has begun
  EXPECT_EQ(state("handshake"), 1);
  EXPECT_EQ(state("unauthenticated"), 0) << "a handshake counted as a connection that may say hello";

  TlsClient client;
  std::string why;
  ASSERT_TRUE(client.connect(server_->tls_port(), client_context("ca.pem"), why)) << why;
  EXPECT_EQ(client.request('V', "wrongcode"), "NO");  // the server has finished its handshake
  ASSERT_TRUE(server_->settle());
  EXPECT_EQ(state("handshake"), 1);
  EXPECT_EQ(state("unauthenticated"), 1);
  EXPECT_EQ(client.request('V', kCode), "OK");
  ASSERT_TRUE(server_->settle());
  EXPECT_EQ(state("authenticated"), 1);
  EXPECT_EQ(state("unauthenticated"), 0);

  stalled.close();  // fails the handshake
  ASSERT_TRUE(server_.wait_for_connections(1));
  EXPECT_EQ(state("handshake"), 0);
  client.raw().close();
  ASSERT_TRUE(server_.wait_for_connections(0));
  for (const char* name : {"handshake", "unauthenticated", "authenticated"}) EXPECT_EQ(state(name), 0) << name;
}

// Every store and policy refusal the session can give is a label value of
// its own, not "other".
TEST(MetricsWords, EveryRefusalOfAStoreHasItsLabel) {
  std::set<std::string> words;
  for (const auto& r : metrics::result_words()) words.insert(std::string(r.word));
  using protocol::PolicyRefusal;
  using protocol::StoreRefusal;
  for (auto r :
       {StoreRefusal::FieldCount, StoreRefusal::EmptyUser, StoreRefusal::UserTooLong, StoreRefusal::BadUser,
        StoreRefusal::BadFolder, StoreRefusal::NotEncryptedKey, StoreRefusal::BadCertPem, StoreRefusal::NotX509})
    EXPECT_TRUE(words.count(std::string("refused:") + protocol::describe(r))) << protocol::describe(r);
  for (auto r :
       {PolicyRefusal::Untrusted, PolicyRefusal::CaCertificate, PolicyRefusal::SubjectChanged, PolicyRefusal::NewUser})
    EXPECT_TRUE(words.count(std::string("refused:") + protocol::describe(r))) << protocol::describe(r);
}

// One row per reason the log can print for a refused request or a refused
// or closed connection: the row plays it on a fresh server, and the log line
// with the word and the counter with the word for its label must both be
// there.
class MetricsReasonTest;

struct Row {
  const char* word;
  const char* command;  // a request's result (its command), or nullptr: a connection's close reason
  std::function<void(ServerSettings&, std::string& codes)> setup;
  std::function<void(MetricsReasonTest&)> drive;
};

class MetricsReasonTest : public MetricsTest {
 public:
  using MetricsTest::connect;
  using MetricsTest::hello;
  test::InProcessServer& server() { return server_; }
  storage::CertificateStore& store() { return *store_; }
  void run(const Row& row) {
    // A database of its own: what one row stored must not change another's.
    store_ = storage::open_sqlite_store(dir_.file("tav-" + std::to_string(++runs_) + ".db"), 4);
    ServerSettings s = settings();
    codes_text_ = std::string(kCode) + "\n";
    row.setup(s, codes_text_);
    start(s);
    if (HasFatalFailure()) return;
    ::testing::internal::CaptureStderr();
    row.drive(*this);
    ASSERT_TRUE(server_->settle());
    server_.stop();  // writes what the refusal summary still counts
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string text = metrics_->text();
    const std::string word = row.word;
    bool logged = log.find("result=" + word + " ") != std::string::npos ||
                  log.find("result=" + word + "\n") != std::string::npos ||
                  log.find("+" + word + " ") != std::string::npos;
    // A refusal counted for a summary: "...: KIND" at the line's end.
    logged = logged || log.find(": " + word + "\n") != std::string::npos;
    EXPECT_TRUE(logged) << "no log line says " << word << ":\n" << log;
    const auto counted = row.command ? sample(text, "tav_requests_total", "result", word, row.command)
                                     : sample(text, "tav_connection_closes_total", "reason", word);
    ASSERT_TRUE(counted) << "no series for " << word;
    EXPECT_GE(*counted, 1) << word << " logged but not counted";
  }

 private:
  int runs_ = 0;
};

const CertificateRecord& any_record() {
  static const CertificateRecord r = test::valid_record("hong", "Hong", "h");
  return r;
}

void nothing(ServerSettings&, std::string&) {}
void scoped_users(ServerSettings&, std::string& codes) { codes += std::string(kScoped) + " users=SEOUL-\n"; }
void scoped_from_other(ServerSettings& s, std::string& codes) {
  codes += std::string(kScoped) + " from=127.0.0.2/32\n";
  s.peer_limits.max_refused_hellos = 0;
}
// Wrong hellos on one connection until it closes.
void refuse_until_closed(MetricsReasonTest& t, const char* code) {
  RawClient c = t.connect();
  for (int i = 0; i < 6 && c.request('V', code); ++i) {
  }
}
void store_as(MetricsReasonTest& t, const std::string& payload, int times = 1) {
  RawClient c = t.hello();
  for (int i = 0; i < times; ++i) c.request('W', payload);
}
void fetch_as(MetricsReasonTest& t, std::vector<std::string> users, const char* code = kCode) {
  RawClient c = t.hello(code);
  for (const auto& u : users) c.request('X', u);
}
std::string record_payload(const std::string& user, const std::string& folder, const std::string& key,
                           const std::string& cert) {
  return user + "$" + folder + "$" + key + "$" + cert;
}
// Connects, sends bytes, and waits until the server has closed.
void send_and_wait(MetricsReasonTest& t, const std::string& bytes, const char* from = kHost) {
  RawClient c = t.connect(from);
  c.send_bytes(bytes);
  EXPECT_TRUE(c.closed_by_peer(10s));
}
void tls_required(ServerSettings& s, std::string& codes) {
  with_tls(s, codes);
  s.require_tls = true;
}
void tls_client_certificates(ServerSettings& s, std::string& codes) {
  with_tls(s, codes);
  s.tls.client_ca = test::certs().Path("ca.pem");
}
// A TLS client trusting ca, with cert as its own, makes its handshake and a
// hello, which a failed handshake (in TLS 1.3, one the server fails after
// the client's side is done) leaves unanswered.
void tls_hello(MetricsReasonTest& t, const char* ca, const char* cert = "");
// Sends bytes to the TLS listener, and waits until the server has closed.
void tls_send_and_wait(MetricsReasonTest& t, const std::string& bytes);
// A ClientHello that offers TLS 1.0 alone.
std::string tls10_client_hello() {
  std::string body("\x03\x01", 2);             // client_version
  body += std::string(32, '\x2a');             // random
  body += std::string("\x00", 1);              // no session ID
  body += std::string("\x00\x02\x00\x2f", 4);  // one cipher suite: TLS_RSA_WITH_AES_128_CBC_SHA
  body += std::string("\x01\x00", 2);          // no compression; no extensions
  std::string handshake = std::string("\x01\x00\x00", 3) + static_cast<char>(body.size()) + body;
  return std::string("\x16\x03\x01\x00", 4) + static_cast<char>(handshake.size()) + handshake;
}
// Connects (without a word) and lets the clock run past limit.
void silent_for(MetricsReasonTest& t, clock::Duration limit, bool authenticated = false) {
  MetricsReasonTest& r = t;
  RawClient c = authenticated ? r.hello() : r.connect();
  ASSERT_TRUE(r.server().wait_for_connections(1));
  ASSERT_TRUE(r.server().wait_for_timers(1));
  r.server().advance(limit + 1s);
  EXPECT_TRUE(c.closed_by_peer(10s));
}

struct Pki {
  tools::GeneratedCa ca = tools::make_ca("Metrics Root");
  tools::GeneratedCa stranger = tools::make_ca("Metrics Stranger");
  std::string hong = tools::sign_certificate(ca, "hong").cert_der;
  std::string kim = tools::sign_certificate(ca, "kim").cert_der;
  std::string hong_by_stranger = tools::sign_certificate(stranger, "hong").cert_der;
};
const Pki& pki() {
  static const Pki made;
  return made;
}
std::string pem_of(const std::string& der) { return protocol::encode_pem("CERTIFICATE", der); }
void trust_pki(ServerSettings& s, std::string&) {
  std::string error;
  EXPECT_TRUE(s.policy.set_trusted_cas(pem_of(pki().ca.cert_der), error)) << error;
}
std::string signed_payload(const std::string& user, const std::string& der) {
  return record_payload(user, "F", test::valid_key_pem(user), pem_of(der));
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      // Hellos.
      {"accepted", "hello", nothing, [](MetricsReasonTest& t) { t.hello(); }},
      {"refused", "hello", nothing, [](MetricsReasonTest& t) { t.connect().request('V', "wrongcode"); }},
      {"refused-closing", "hello", [](ServerSettings& s, std::string&) { s.peer_limits.max_refused_hellos = 0; },
       [](MetricsReasonTest& t) { refuse_until_closed(t, "wrongcode"); }},
      {"refused-peer-locked-out", "hello",
       [](ServerSettings& s, std::string&) { s.peer_limits.max_refused_hellos = 1; },
       [](MetricsReasonTest& t) { refuse_until_closed(t, "wrongcode"); }},
      {"refused-address", "hello", scoped_from_other, [](MetricsReasonTest& t) { t.connect().request('V', kScoped); }},
      {"refused-address-closing", "hello", scoped_from_other,
       [](MetricsReasonTest& t) { refuse_until_closed(t, kScoped); }},
      {"refused-address-peer-locked-out", "hello",
       [](ServerSettings& s, std::string& codes) {
         scoped_from_other(s, codes);
         s.peer_limits.max_refused_hellos = 1;
       },
       [](MetricsReasonTest& t) { refuse_until_closed(t, kScoped); }},
      // Fetches.
      {"found", "fetch", nothing,
       [](MetricsReasonTest& t) {
         t.store().store(any_record());
         fetch_as(t, {"hong"});
       }},
      {"none", "fetch", nothing, [](MetricsReasonTest& t) { fetch_as(t, {"nobody"}); }},
      {"not-authenticated", "fetch", nothing, [](MetricsReasonTest& t) { t.connect().request('X', "hong"); }},
      {"out-of-scope", "fetch", scoped_users, [](MetricsReasonTest& t) { fetch_as(t, {"BUSAN-lee"}, kScoped); }},
      {"limit:fetches", "fetch", [](ServerSettings& s, std::string&) { s.peer_limits.max_fetches = 1; },
       [](MetricsReasonTest& t) {
         fetch_as(t, {"a", "a"});
       }},
      {"limit:unknown-users", "fetch", [](ServerSettings& s, std::string&) { s.peer_limits.max_misses = 1; },
       [](MetricsReasonTest& t) {
         fetch_as(t, {"a", "b"});
       }},
      {"limit:distinct-users", "fetch", [](ServerSettings& s, std::string&) { s.peer_limits.max_distinct_users = 1; },
       [](MetricsReasonTest& t) {
         fetch_as(t, {"a", "b"});
       }},
      // Stores.
      {"stored", "store", nothing, [](MetricsReasonTest& t) { store_as(t, payload_of(any_record())); }},
      {"not-authenticated", "store", nothing,
       [](MetricsReasonTest& t) { t.connect().request('W', payload_of(any_record())); }},
      {"refused:not-four-fields", "store", nothing, [](MetricsReasonTest& t) { store_as(t, "hong$Hong"); }},
      {"refused:empty-user-id", "store", nothing,
       [](MetricsReasonTest& t) { store_as(t, record_payload("", "F", any_record().key_pem, any_record().cert_pem)); }},
      {"refused:user-id-too-long", "store", nothing,
       [](MetricsReasonTest& t) {
         store_as(t, record_payload(std::string(1025, 'a'), "F", any_record().key_pem, any_record().cert_pem));
       }},
      {"refused:bad-user-id", "store", nothing,
       [](MetricsReasonTest& t) {
         store_as(t, record_payload("a\nb", "F", any_record().key_pem, any_record().cert_pem));
       }},
      {"refused:bad-folder-name", "store", nothing,
       [](MetricsReasonTest& t) {
         store_as(t, record_payload("hong", "a/b", any_record().key_pem, any_record().cert_pem));
       }},
      {"refused:key-not-encrypted", "store", nothing,
       [](MetricsReasonTest& t) { store_as(t, record_payload("hong", "F", "junk", any_record().cert_pem)); }},
      {"refused:bad-certificate-pem", "store", nothing,
       [](MetricsReasonTest& t) { store_as(t, record_payload("hong", "F", any_record().key_pem, "junk")); }},
      {"refused:certificate-not-x509", "store", nothing,
       [](MetricsReasonTest& t) {
         store_as(t, record_payload("hong", "F", any_record().key_pem, pem_of("not a certificate")));
       }},
      {"refused:untrusted-certificate", "store", trust_pki,
       [](MetricsReasonTest& t) { store_as(t, signed_payload("hong", pki().hong_by_stranger)); }},
      {"refused:ca-certificate", "store", trust_pki,
       [](MetricsReasonTest& t) { store_as(t, signed_payload("hong", pki().ca.cert_der)); }},
      {"refused:subject-changed", "store", nothing,
       [](MetricsReasonTest& t) {
         store_as(t, signed_payload("hong", pki().hong));
         store_as(t, signed_payload("hong", pki().kim));
       }},
      {"refused:new-user-not-allowed", "store",
       [](ServerSettings& s, std::string&) { s.policy.allow_new_users = false; },
       [](MetricsReasonTest& t) { store_as(t, payload_of(any_record())); }},
      {"refused:out-of-scope", "store", scoped_users,
       [](MetricsReasonTest& t) {
         RawClient c = t.hello(kScoped);
         c.request('W', payload_of(test::valid_record("BUSAN-lee", "Lee", "l")));
       }},
      {"limit:stores", "store", [](ServerSettings& s, std::string&) { s.peer_limits.max_stores = 1; },
       [](MetricsReasonTest& t) {
         RawClient c = t.hello();
         c.request('W', payload_of(test::valid_record("a", "A", "a")));
         c.request('W', payload_of(test::valid_record("b", "B", "b")));
       }},
      {"limit:user-stores", "store", [](ServerSettings& s, std::string&) { s.peer_limits.max_stores_per_user = 1; },
       [](MetricsReasonTest& t) { store_as(t, payload_of(any_record()), 2); }},
      // Connections refused at the door.
      {"not-allowed", nullptr,
       [](ServerSettings& s, std::string&) {
         std::string error;
         s.allow = *AllowList::parse("127.0.0.2/32", error);
       },
       [](MetricsReasonTest& t) { send_and_wait(t, ""); }},
      {"connection-limit", nullptr, [](ServerSettings& s, std::string&) { s.max_connections = 1; },
       [](MetricsReasonTest& t) {
         RawClient first = t.hello();
         send_and_wait(t, "");
       }},
      {"limit:connections", nullptr, [](ServerSettings& s, std::string&) { s.max_connections_per_address = 1; },
       [](MetricsReasonTest& t) {
         RawClient first = t.hello();
         send_and_wait(t, "");
       }},
      {"limit:unauthenticated", nullptr, [](ServerSettings& s, std::string&) { s.peer_limits.max_unauthenticated = 1; },
       [](MetricsReasonTest& t) {
         RawClient first = t.connect();
         ASSERT_TRUE(t.server().wait_for_connections(1));
         send_and_wait(t, "");
       }},
      {"peer-locked-out", nullptr, [](ServerSettings& s, std::string&) { s.peer_limits.max_refused_hellos = 1; },
       [](MetricsReasonTest& t) {
         refuse_until_closed(t, "wrongcode");
         send_and_wait(t, "");
       }},
      {"evicted", nullptr, [](ServerSettings& s, std::string&) { s.max_connections = 2; },
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient a = r.connect("127.0.0.11"), b = r.connect("127.0.0.11");
         ASSERT_TRUE(r.server().wait_for_connections(2));
         RawClient newcomer = r.hello(kCode, "127.0.0.12");
         EXPECT_TRUE(a.closed_by_peer(10s) || b.closed_by_peer(10s));
       }},
      // Frames.
      {"bad-length", nullptr, nothing, [](MetricsReasonTest& t) { send_and_wait(t, std::string(4, '\0')); }},
      {"unknown-command", nullptr, nothing, [](MetricsReasonTest& t) { send_and_wait(t, RawClient::frame('Q', "x")); }},
      {"bad-length:hello", nullptr, nothing,
       [](MetricsReasonTest& t) { send_and_wait(t, RawClient::frame('V', "short")); }},
      {"bad-length:fetch", nullptr, nothing,
       [](MetricsReasonTest& t) { send_and_wait(t, RawClient::frame('X', std::string(2000, 'a'))); }},
      {"bad-length:unauthenticated-store", nullptr, nothing,
       [](MetricsReasonTest& t) { send_and_wait(t, RawClient::frame('W', std::string(20000, 'a'))); }},
      {"limit:buffered-bytes", nullptr, [](ServerSettings& s, std::string&) { s.max_buffered_bytes = 1000; },
       [](MetricsReasonTest& t) {
         RawClient c = t.hello();
         c.send_bytes(RawClient::frame('W', std::string(5000, 'a')));
         EXPECT_TRUE(c.closed_by_peer(10s));
       }},
      {"closed-mid-frame", nullptr, nothing,
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient c = r.connect();
         c.send_bytes(RawClient::frame('V', kCode).substr(0, 3));
         ASSERT_TRUE(r.server().wait_for_timers(2));
         c.close();
         ASSERT_TRUE(r.server().wait_for_connections(0));
       }},
      // Time-outs.
      {"hello-timeout", nullptr, [](ServerSettings& s, std::string&) { s.hello_timeout = 1s; },
       [](MetricsReasonTest& t) { silent_for(t, 1s); }},
      {"frame-timeout", nullptr, nothing,
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient c = r.hello();
         c.send_bytes(RawClient::frame('X', "hong").substr(0, 3));
         ASSERT_TRUE(r.server().wait_for_timers(1));
         r.server().advance(6s);
         EXPECT_TRUE(c.closed_by_peer(10s));
       }},
      {"idle-timeout", nullptr, [](ServerSettings& s, std::string&) { s.idle_timeout = 1s; },
       [](MetricsReasonTest& t) { silent_for(t, 1s, true); }},
      // Behind a balancer.
      {"not-a-balancer", nullptr,
       [](ServerSettings& s, std::string&) {
         std::string error;
         s.proxy_protocol = true;
         s.proxy_from = *AllowList::parse("127.0.0.2/32", error);
       },
       [](MetricsReasonTest& t) { send_and_wait(t, ""); }},
      {"bad-proxy-header", nullptr, [](ServerSettings& s, std::string&) { s.proxy_protocol = true; },
       [](MetricsReasonTest& t) { send_and_wait(t, std::string(16, 'x')); }},
      {"proxy-header-timeout", nullptr, [](ServerSettings& s, std::string&) { s.proxy_protocol = true; },
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient c = r.connect();
         ASSERT_TRUE(r.server().wait_for_timers(1));
         r.server().advance(6s);
         EXPECT_TRUE(c.closed_by_peer(10s));
       }},
      // The TLS listener.
      {"refused:tls-required", "fetch", tls_required, [](MetricsReasonTest& t) { fetch_as(t, {"hong"}); }},
      {"refused:tls-required", "store", tls_required,
       [](MetricsReasonTest& t) { store_as(t, payload_of(any_record())); }},
      {"tls-handshake-timeout", nullptr, with_tls,
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient c;
         ASSERT_TRUE(c.connect("127.0.0.1", r.server()->tls_port()));
         c.send_bytes(kHalfAClientHello);
         ASSERT_TRUE(r.server().wait_for_timers(2));
         r.server().advance(6s);
         EXPECT_TRUE(c.closed_by_peer(10s));
       }},
      {"tls-handshake-failed:closed", nullptr, with_tls,
       [](MetricsReasonTest& t) {
         MetricsReasonTest& r = t;
         RawClient c;
         ASSERT_TRUE(c.connect("127.0.0.1", r.server()->tls_port()));
         c.send_bytes(kHalfAClientHello);
         ASSERT_TRUE(r.server().wait_for_timers(2));
         c.close();
         ASSERT_TRUE(r.server().wait_for_connections(0));
       }},
      {"tls-handshake-failed:protocol", nullptr, with_tls,
       [](MetricsReasonTest& t) { tls_send_and_wait(t, RawClient::frame('V', kCode)); }},
      {"tls-handshake-failed:protocol", nullptr, with_tls,
       [](MetricsReasonTest& t) { tls_send_and_wait(t, tls10_client_hello()); }},
      {"tls-handshake-failed:no-client-certificate", nullptr, tls_client_certificates,
       [](MetricsReasonTest& t) { tls_hello(t, "ca.pem"); }},
      {"tls-handshake-failed:bad-certificate", nullptr, tls_client_certificates,
       [](MetricsReasonTest& t) { tls_hello(t, "ca.pem", "other-client.pem"); }},
      // A client that does not trust the server's certificate ends the
      // handshake with an alert, which is none of the kinds above.
      {"tls-handshake-failed:failed", nullptr, with_tls, [](MetricsReasonTest& t) { tls_hello(t, "other-ca.pem"); }},
  };
  return all;
}

void tls_hello(MetricsReasonTest& t, const char* ca, const char* cert) {
  MetricsReasonTest& r = t;
  {
    TlsClient client;
    std::string why;
    const bool shook = client.connect(r.server()->tls_port(), client_context(ca, cert), why);
    EXPECT_FALSE(shook && client.request('V', kCode)) << "served after a failed handshake";
  }
  ASSERT_TRUE(r.server().wait_for_connections(0));
}
void tls_send_and_wait(MetricsReasonTest& t, const std::string& bytes) {
  MetricsReasonTest& r = t;
  RawClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", r.server()->tls_port()));
  c.send_bytes(bytes);
  // The server's alert may come first.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char alert[512];
  while (!c.closed_by_peer(10s) && std::chrono::steady_clock::now() < deadline)
    if (::recv(c.fd(), alert, sizeof alert, 0) <= 0) break;
  EXPECT_TRUE(c.closed_by_peer(0ms)) << "the server did not close";
}

// What no row here plays: the server's own failures (memory, a handler
// that throws, the engine failing, a write to the socket that fails), and
// the two that a client which stops reading sets off (memory_test.cpp plays
// those). Their words are label values all the same.
const std::set<std::string> kNotPlayed = {"out-of-memory", "internal-error", "storage-error",
                                          "write-failed",  "send-timeout",   "evicted:buffered-bytes"};

TEST_F(MetricsReasonTest, EveryReasonTheLogGivesIsCountedUnderItsWord) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.word);
    run(row);
    server_.stop();
  }
}

// The table above and the metrics' fixed lists name the same words: a word
// the log gains must come with its label (and a row).
TEST(MetricsWords, TheRowsCoverEveryWordOfTheLists) {
  std::set<std::pair<std::string, std::string>> played;
  for (const Row& row : rows()) played.insert({row.word, row.command ? row.command : ""});
  for (const auto& r : metrics::result_words())
    for (unsigned c = 0; c < metrics::kCommands; ++c)
      if ((r.commands & (1u << c)) && !kNotPlayed.count(std::string(r.word))) {
        EXPECT_TRUE(played.count({std::string(r.word), metrics::command_name(static_cast<metrics::Command>(c))}))
            << r.word << " " << metrics::command_name(static_cast<metrics::Command>(c));
      }
  for (std::string_view reason : metrics::close_reasons())
    if (!kNotPlayed.count(std::string(reason))) {
      EXPECT_TRUE(played.count({std::string(reason), ""})) << reason;
    }
}

}  // namespace
}  // namespace tav::net
