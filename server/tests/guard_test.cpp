// SPDX-License-Identifier: Apache-2.0
// What stands between the shared access code and a user's record, seen from
// the wire: the store rules, and the limits per client address. Two client
// hosts are played from two loopback addresses, 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "engines.h"
#include "in_process_server.h"
#include "make_certificate.h"
#include "net/server.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using tools::RawClient;

// SetUp parses this as the server's access code and every successful 'V' hello sends it, so a
// test's wrong guess must differ from this text.
constexpr const char* kCode = "good-code";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kOtherHost = "127.0.0.2";

// The order is that of a 'W' payload. An 'X' reply carries the same fields without the user id,
// which is how the tests compare what was stored with what is served.
std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

std::string pem_of(const std::string& der) { return protocol::encode_pem("CERTIFICATE", der); }

// The key is built from the folder text and not from the certificate, so records with different
// folders also differ in their keys.
CertificateRecord signed_record(const std::string& user, const std::string& folder, const std::string& cert_der) {
  return CertificateRecord{user, folder, test::valid_key_pem(folder), pem_of(cert_der)};
}

class GuardTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    codes_ = auth::AccessCodes::parse(kCode, error);
  }
  // Also runs when a test body leaves early through an ASSERT. A thread still joinable at
  // destruction would terminate the whole test program.
  void TearDown() override { stop(); }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0);
    s.frame_timeout = 5s;
    s.io_threads = 2;
    s.workers = 4;
    return s;
  }
  void start(const ServerSettings& s) { server_.start(s, *codes_, *store_); }
  void stop() { server_.stop(); }
  RawClient connect(const char* from = kHost) {
    RawClient c;
    EXPECT_TRUE(c.connect_from(from, "127.0.0.1", server_->port())) << from;
    return c;
  }
  RawClient authenticated(const char* from = kHost) {
    RawClient c = connect(from);
    EXPECT_EQ(c.request('V', kCode), "OK") << from;
    return c;
  }

  std::optional<auth::AccessCodes> codes_;
  test::InProcessServer server_;
};

// Members are initialised in declaration order, so the two CAs must stay above the certificates
// they sign. The "hong" variants share one subject and differ in issuer or in being a second
// signing, which lets a test break one rule at a time.
struct Pki {
  tools::GeneratedCa intermediate = tools::make_intermediate_ca(tools::make_ca("Guard Root"), "Guard Intermediate CA");
  tools::GeneratedCa stranger = tools::make_ca("Guard Stranger CA");
  std::string hong = tools::sign_certificate(intermediate, "hong").cert_der;
  std::string hong_renewed = tools::sign_certificate(intermediate, "hong").cert_der;
  std::string kim = tools::sign_certificate(intermediate, "kim").cert_der;
  std::string hong_by_stranger = tools::sign_certificate(stranger, "hong").cert_der;
  std::string hong_self_signed = tools::make_certificate("hong").cert_der;
};

// Built on first use and then shared by the tests that need it, so the keys and signatures are not
// generated again for each engine. It is const, so no test can disturb another.
const Pki& pki() {
  static const Pki made;
  return made;
}

TEST_P(GuardTest, StoresThatBreakARuleAreRefusedLoggedAndChangeNothing) {
  const Pki& p = pki();
  const CertificateRecord held = signed_record("hong", "Held", p.hong);
  // Written straight to the store before the server exists, so no policy judges it.
  store_->store(held);
  ServerSettings s = settings();
  std::string error;
  // The trusted certificate is the intermediate itself, not the root above it.
  ASSERT_TRUE(s.policy.set_trusted_cas(pem_of(p.intermediate.cert_der), error)) << error;
  s.policy.allow_new_users = false;
  start(s);

  // Each case breaks the one rule it names. Kim's certificate comes from the trusted CA, so in
  // "other_subject" the changed subject is what is left to refuse, and in "new_user" it is the
  // unknown user id.
  const struct {
    const char* name;
    CertificateRecord record;
    std::string reply;
  } cases[] = {
      {"self_signed", signed_record("hong", "Self", p.hong_self_signed), "ERR untrusted-certificate"},
      {"other_ca_same_subject", signed_record("hong", "Stranger", p.hong_by_stranger), "ERR untrusted-certificate"},
      {"other_subject", signed_record("hong", "Kim", p.kim), "ERR subject-changed"},
      {"new_user", signed_record("newcomer", "New", p.kim), "ERR new-user-not-allowed"},
  };
  RawClient client = authenticated();
  ::testing::internal::CaptureStderr();
  // All four go over one connection, and the fetch that follows uses it too, so a refused store
  // must not close it.
  for (const auto& c : cases) EXPECT_EQ(client.request('W', payload_of(c.record)), c.reply) << c.name;
  EXPECT_EQ(client.request('X', "hong"), held.folder + "$" + held.key_pem + "$" + held.cert_pem);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line : {"user=\"hong\" folder=\"Self\" result=refused:untrusted-certificate",
                           "user=\"hong\" folder=\"Stranger\" result=refused:untrusted-certificate",
                           "user=\"hong\" folder=\"Kim\" result=refused:subject-changed",
                           "user=\"newcomer\" folder=\"New\" result=refused:new-user-not-allowed"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(store_->fetch("hong")->record, held);
  EXPECT_TRUE(store_->history("hong").empty());
  EXPECT_FALSE(store_->fetch("newcomer"));

  // A renewal passes every rule, and the history names who sent it.
  const CertificateRecord renewed = signed_record("hong", "Renewed", p.hong_renewed);
  // Sent from the second host so that the recorded peer cannot be mistaken for the address used by
  // the refused stores.
  RawClient other = authenticated(kOtherHost);
  EXPECT_EQ(other.request('W', payload_of(renewed)), "OK");
  EXPECT_EQ(store_->fetch("hong")->record, renewed);
  EXPECT_EQ(store_->fetch("hong")->peer, kOtherHost);
  ASSERT_EQ(store_->history("hong").size(), 1u);
  // History holds replaced records: after one accepted renewal the former record is its single
  // entry and the renewed one is current.
  EXPECT_EQ(store_->history("hong")[0].record, held);
}

TEST_P(GuardTest, WithTheRulesOffAnyValidRecordMayReplaceOrCreate) {
  const Pki& p = pki();
  store_->store(signed_record("hong", "Held", p.hong));
  ServerSettings s = settings();
  // The other rules stay at their defaults: no trusted CA is set and new users are not forbidden.
  // The subject check is on unless switched off here, as the refusal in the previous test shows.
  s.policy.keep_subject = false;
  start(s);
  RawClient client = authenticated();
  EXPECT_EQ(client.request('W', payload_of(signed_record("hong", "Kim", p.kim))), "OK");
  // The newcomer's certificate is self-signed and names "hong", so neither its issuer nor a match
  // between user id and subject is required.
  EXPECT_EQ(client.request('W', payload_of(signed_record("newcomer", "New", p.hong_self_signed))), "OK");
  EXPECT_EQ(store_->fetch("hong")->record.folder, "Kim");
  EXPECT_TRUE(store_->fetch("newcomer"));
}

TEST_P(GuardTest, ABruteForcingAddressIsLockedOutWhileAnotherIsServed) {
  ServerSettings s = settings();
  s.peer_limits.max_refused_hellos = 6;
  s.peer_limits.lockout = 1500ms;
  start(s);
  RawClient settled = authenticated(kHost);  // already in before the attack

  // Guessing across connections, four codes each (the fifth would close it).
  int refused = 0;
  bool locked = false;
  for (int conn = 0; conn < 5 && !locked; ++conn) {
    RawClient guesser = connect(kOtherHost);
    for (int i = 0; i < 4; ++i) {
      const auto reply = guesser.request('V', "guess-" + std::to_string(conn) + std::to_string(i) + "x");
      if (!reply) {
        locked = true;
        break;
      }
      EXPECT_EQ(*reply, "NO");
      ++refused;
    }
  }
  EXPECT_TRUE(locked) << "the guesser was never stopped";
  EXPECT_EQ(refused, 7) << "six refusals are allowed; the seventh is answered, then the connection closes";

  // Locked out: even the right code does not get a hearing now.
  RawClient late = connect(kOtherHost);
  EXPECT_TRUE(late.closed_by_peer(test::kPromptly));
  EXPECT_FALSE(late.request('V', kCode));

  // Meanwhile the other address is served, new connections and old.
  EXPECT_EQ(settled.request('X', "anyone"), "#");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(authenticated(kHost).request('X', "anyone"), "#");

  server_.advance(1499ms);
  RawClient still = connect(kOtherHost);
  EXPECT_TRUE(still.closed_by_peer(test::kPromptly)) << "the lockout lasts its whole time";
  server_.advance(1ms);
  EXPECT_EQ(authenticated(kOtherHost).request('X', "anyone"), "#") << "the lockout ends";
}

TEST_P(GuardTest, ASlowSenderFloodLeavesServiceToOthers) {
  store_->store(test::valid_record("hong", "Hong", "h"));
  ServerSettings s = settings();
  s.max_connections = 20;
  s.peer_limits.max_unauthenticated = 4;
  start(s);  // the frame time-out never runs out here: only the limits may save it

  // Each flood connection sends a frame header and then nothing more. They
  // are accepted in the order they connect: the first four are admitted.
  std::vector<RawClient> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(connect(kOtherHost));
    flood.back().send_bytes(RawClient::frame('V', kCode).substr(0, 6));
  }
  int closed_at_once = 0;
  for (std::size_t i = 4; i < flood.size(); ++i) closed_at_once += flood[i].closed_by_peer(test::kPromptly);
  EXPECT_EQ(closed_at_once, 26);
  flood.resize(4);
  EXPECT_TRUE(server_.wait_for_connections(4));

  // Everyone else still gets in and gets answers.
  std::vector<RawClient> others;
  for (int i = 0; i < 10; ++i) others.push_back(authenticated(kHost));
  for (auto& c : others) EXPECT_NE(c.request('X', "hong"), "#");
  for (auto& c : flood) EXPECT_FALSE(c.closed_by_peer(10ms)) << "the admitted ones are only held to the frame time-out";

  // An authenticated connection no longer counts against its address.
  flood.clear();
  std::vector<RawClient> recovered;
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (recovered.size() < 8 && std::chrono::steady_clock::now() < deadline) {
    RawClient c = connect(kOtherHost);
    if (c.request('V', kCode) == std::optional<std::string>("OK")) recovered.push_back(std::move(c));
    else std::this_thread::sleep_for(20ms);  // closed flood sockets leave the count a moment later
  }
  ASSERT_EQ(recovered.size(), 8u);
  for (auto& c : recovered) EXPECT_EQ(c.request('X', "hong")->rfind("Hong$", 0), 0u);
}

TEST_P(GuardTest, ConnectionsThatNeverSayHelloAreClosed) {
  ServerSettings s = settings();
  s.hello_timeout = 400ms;
  s.peer_limits.max_unauthenticated = 0;
  start(s);
  RawClient silent = connect();
  RawClient wrong = connect();
  EXPECT_EQ(wrong.request('V', "wrong-one"), "NO");
  RawClient good = authenticated();
  ASSERT_TRUE(server_.wait_for_connections(3));
  ASSERT_TRUE(server_.wait_for_timers(2)) << "the silent and the refused one wait for their hello";
  server_.advance(399ms);
  EXPECT_FALSE(silent.closed_by_peer(10ms)) << "closed before its time was up";
  EXPECT_FALSE(wrong.closed_by_peer(10ms)) << "closed before its time was up";
  server_.advance(1ms);
  EXPECT_TRUE(silent.closed_by_peer(test::kPromptly));
  EXPECT_TRUE(wrong.closed_by_peer(test::kPromptly));
  server_.advance(1h);
  EXPECT_EQ(good.request('X', "anyone"), "#") << "an authenticated connection stays";
}

TEST_P(GuardTest, AConnectionThatLosesItsAuthenticationIsUnderTheHelloTimeoutAgain) {
  ServerSettings s = settings();
  s.hello_timeout = 400ms;
  start(s);
  RawClient lapsed = authenticated();
  RawClient kept = authenticated();
  // Past the first timeout while authenticated: only a fresh one may close it.
  server_.advance(600ms);
  EXPECT_EQ(lapsed.request('V', "wrong-one"), "NO");
  EXPECT_EQ(lapsed.request('X', "anyone"), "#") << "not authenticated any more, not closed yet";
  server_.advance(399ms);
  EXPECT_FALSE(lapsed.closed_by_peer(10ms)) << "the fresh timeout is a whole one";
  server_.advance(1ms);
  EXPECT_TRUE(lapsed.closed_by_peer(test::kPromptly)) << "a wrong code after a good one escapes the hello timeout";
  EXPECT_EQ(kept.request('X', "anyone"), "#");

  // Winning its trust back in time cancels the timeout again.
  RawClient regained = authenticated();
  EXPECT_EQ(regained.request('V', "wrong-one"), "NO");
  server_.advance(399ms);
  EXPECT_EQ(regained.request('V', kCode), "OK");
  server_.advance(1h);
  EXPECT_EQ(regained.request('X', "anyone"), "#");
}

// Opens connections from one address until the server refuses one; the
// ones that got in, each authenticated.
std::vector<RawClient> hold_all_it_can(std::uint16_t port, const char* from, std::size_t at_most) {
  std::vector<RawClient> held;
  while (held.size() < at_most) {
    RawClient c;
    if (!c.connect_from(from, "127.0.0.1", port) || c.request('V', kCode) != std::optional<std::string>("OK")) break;
    held.push_back(std::move(c));
  }
  return held;
}

TEST_P(GuardTest, OneAddressHoldingEverySlotCannotKeepANewAddressOut) {
  store_->store(test::valid_record("hong", "Hong", "h"));
  ServerSettings s = settings();
  s.max_connections = 40;
  s.max_connections_per_address = 0;  // the share-out alone
  start(s);
  ::testing::internal::CaptureStderr();
  std::vector<RawClient> holder = hold_all_it_can(server_->port(), kHost, 100);
  EXPECT_EQ(holder.size(), 40u) << "the holder takes every slot";

  std::vector<RawClient> newcomer = hold_all_it_can(server_->port(), kOtherHost, 100);
  EXPECT_EQ(newcomer.size(), 20u) << "slots left to a new address under the hold attack";
  for (auto& c : newcomer) EXPECT_EQ(c.request('X', "hong")->rfind("Hong$", 0), 0u);
  EXPECT_TRUE(server_.wait_for_connections(40)) << "the evicted ones close";
  std::size_t evicted = 0;
  for (auto& c : holder) {
    if (c.closed_by_peer(10ms)) {
      ++evicted;
      EXPECT_FALSE(c.request('X', "hong")) << "an evicted connection's next request fails";
    } else {
      EXPECT_EQ(c.request('X', "hong")->rfind("Hong$", 0), 0u) << "the rest are served as before";
    }
  }
  EXPECT_EQ(evicted, 20u);
  EXPECT_TRUE(hold_all_it_can(server_->port(), kHost, 1).empty()) << "the holder cannot take them back";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("peer=127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("result=evicted"), std::string::npos) << log;
}

TEST_P(GuardTest, AThinCrowdWithoutTheCodeCannotKeepANewcomerOut) {
  ServerSettings s = settings();
  s.max_connections = 4;
  start(s);
  ::testing::internal::CaptureStderr();
  // More addresses than slots, one silent connection each: every address
  // holds its share of one.
  std::vector<RawClient> silent;
  for (int a = 11; a <= 14; ++a) silent.push_back(connect(("127.0.0." + std::to_string(a)).c_str()));
  ASSERT_TRUE(server_.wait_for_connections(4));
  RawClient newcomer = authenticated(kOtherHost);
  EXPECT_EQ(newcomer.request('X', "anyone"), "#") << "the oldest silent connection made room";
  EXPECT_TRUE(silent[0].closed_by_peer(test::kPromptly));
  // The crowd goes on from fresh addresses: its newest take each other's
  // slots, never the authenticated one's.
  for (int a = 15; a <= 30; ++a) {
    RawClient more = connect(("127.0.0." + std::to_string(a)).c_str());
    silent.push_back(std::move(more));
  }
  EXPECT_TRUE(server_.wait_for_connections(4));
  EXPECT_EQ(newcomer.request('X', "anyone"), "#");
  RawClient second = authenticated("127.0.0.3");
  EXPECT_EQ(second.request('X', "anyone"), "#");
  EXPECT_EQ(newcomer.request('X', "anyone"), "#");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("peer=127.0.0.11:"), std::string::npos) << log;
  EXPECT_NE(log.find("result=evicted"), std::string::npos) << log;
}

TEST_P(GuardTest, ManyAddressesWithoutTheCodeCannotLockEveryoneOut) {
  ServerSettings s = settings();
  s.max_connections = 20;
  s.peer_limits.max_unauthenticated = 4;
  start(s);
  // Five addresses, four silent connections each: the server is full.
  std::vector<RawClient> silent;
  for (int a = 11; a <= 15; ++a)
    for (int i = 0; i < 4; ++i) silent.push_back(connect(("127.0.0." + std::to_string(a)).c_str()));
  RawClient more = connect("127.0.0.16");
  EXPECT_EQ(more.request('V', "wrong-one"), "NO") << "full, but a sixth address is below its share";
  std::vector<RawClient> newcomer = hold_all_it_can(server_->port(), kOtherHost, 100);
  EXPECT_EQ(newcomer.size(), 2u) << "a share of 20 / 7 addresses, before the hello timeout frees anything";
  for (auto& c : newcomer) EXPECT_EQ(c.request('X', "anyone"), "#");
  EXPECT_TRUE(server_.wait_for_connections(20)) << "the evicted ones close";
  std::size_t closed = 0;
  for (auto& c : silent) closed += c.closed_by_peer(10ms);
  EXPECT_EQ(closed, 3u);
}

TEST_P(GuardTest, TheConnectionIdleLongestIsTheOneEvicted) {
  ServerSettings s = settings();
  s.max_connections = 3;
  s.max_connections_per_address = 0;
  start(s);
  RawClient oldest = authenticated(kHost);
  RawClient recent = authenticated(kHost);
  RawClient sending = authenticated(kHost);
  ASSERT_EQ(recent.request('X', "anyone"), "#");
  ASSERT_EQ(oldest.request('X', "anyone"), "#");
  // Half a store sent: a frame only begun has not been acted on, so it is
  // no request in progress and does not count as use.
  const std::string store = RawClient::frame('W', payload_of(test::valid_record("kim", "Kim", "k")));
  EXPECT_TRUE(sending.send_bytes(store.substr(0, store.size() / 2)));
  RawClient first = authenticated(kOtherHost);
  EXPECT_TRUE(sending.closed_by_peer(test::kPromptly));
  RawClient second = authenticated("127.0.0.3");  // a third address: a share of one each
  EXPECT_TRUE(recent.closed_by_peer(test::kPromptly));
  EXPECT_EQ(oldest.request('X', "anyone"), "#") << "it made the latest request";
  EXPECT_EQ(second.request('X', "anyone"), "#");
}

TEST_P(GuardTest, EachAddressIsCappedAuthenticatedOrNot) {
  ServerSettings s = settings();
  s.max_connections_per_address = 5;
  s.peer_limits.max_unauthenticated = 0;
  start(s);
  ::testing::internal::CaptureStderr();
  std::vector<RawClient> held = hold_all_it_can(server_->port(), kHost, 3);
  for (int i = 0; i < 2; ++i) held.push_back(connect(kHost));  // never say hello
  RawClient over = connect(kHost);
  EXPECT_TRUE(over.closed_by_peer(test::kPromptly)) << "the sixth from one address";
  EXPECT_EQ(authenticated(kOtherHost).request('X', "anyone"), "#") << "another address is not held back";
  held.pop_back();
  std::optional<std::string> again;
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (again != std::optional<std::string>("OK") && std::chrono::steady_clock::now() < deadline) {
    RawClient c = connect(kHost);
    again = c.request('V', kCode);
    if (!again) std::this_thread::sleep_for(20ms);  // the closed one leaves the count a moment later
  }
  EXPECT_EQ(again, "OK") << "a closed connection frees its slot";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("result=limit:connections"), std::string::npos) << log;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST_P(GuardTest, AFloodOfRefusedConnectionsIsSummedUpWhileEveryRequestKeepsItsLine) {
  ServerSettings s = settings();
  s.max_connections_per_address = 1;
  start(s);
  ::testing::internal::CaptureStderr();
  RawClient held = authenticated(kOtherHost);
  RawClient host = authenticated(kHost);
  for (int i = 0; i < 200; ++i) {
    RawClient refused = connect(kOtherHost);
    EXPECT_TRUE(refused.closed_by_peer(test::kPromptly)) << i;
    if (i % 40 == 0) {
      EXPECT_EQ(host.request('X', "anyone"), "#");
    }
  }
  EXPECT_EQ(held.request('X', "anyone"), "#");
  server_.advance(999ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "result=limit:connections"), 1u) << "the first has its line\n" << log;
  EXPECT_EQ(occurrences(log, "refused "), 0u) << "no summary before a second is up\n" << log;
  ::testing::internal::CaptureStderr();
  server_.advance(1ms);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refused 199 connections from 127.0.0.2 in the last 1 s: limit:connections"), std::string::npos)
      << log;
  EXPECT_EQ(occurrences(log, "refused "), 1u) << log;
  // Every request of an authenticated connection still has its own line.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(host.request('X', "anyone"), "#");
  EXPECT_TRUE(server_->settle()) << "the lines of the last turn of each loop are written";
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "peer=127.0.0.1:"), 5u) << log;
  EXPECT_EQ(occurrences(log, "cmd=X"), 5u) << log;

  // What is still counted when the server stops is written then.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connect(kOtherHost).closed_by_peer(test::kPromptly)) << i;
  stop();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refused 3 connections from 127.0.0.2 in the last 1 s: limit:connections"), std::string::npos)
      << log;
  EXPECT_EQ(occurrences(log, "result=limit:connections"), 0u) << log;
}

TEST_P(GuardTest, GuessingUserIdsIsSlowedDownForThatAddressAlone) {
  store_->store(test::valid_record("hong", "Hong", "h"));
  ServerSettings s = settings();
  s.peer_limits.max_misses = 5;
  s.peer_limits.max_fetches = 40;
  s.peer_limits.window = 10s;  // long enough that nothing refills during the test
  start(s);
  RawClient guesser = authenticated(kOtherHost);
  RawClient honest = authenticated(kHost);
  int none = 0;
  int limited = 0;
  ::testing::internal::CaptureStderr();
  // Twelve unknown ids against five allowed misses: the first five are answered "#", the other
  // seven get an error on a connection that stays open.
  for (int i = 0; i < 12; ++i) {
    const auto reply = guesser.request('X', "user" + std::to_string(i));
    ASSERT_TRUE(reply) << "limited, not disconnected";
    if (*reply == "#") ++none;
    else if (reply->rfind("ERR", 0) == 0) ++limited;
  }
  EXPECT_EQ(none, 5);
  EXPECT_EQ(limited, 7);
  EXPECT_EQ(guesser.request('X', "hong")->rfind("ERR", 0), 0u) << "no fetches at all while out of misses";
  // These five hits and the miss after them stay within both limits, although the guesser has used
  // up its own: the counts are kept per address.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(honest.request('X', "hong")->rfind("Hong$", 0), 0u);
  EXPECT_EQ(honest.request('X', "nobody"), "#");

  // Plain fetches of existing users have their own, larger limit.
  int found = 0;
  for (int i = 0; i < 45; ++i) found += honest.request('X', "hong")->rfind("Hong$", 0) == 0;
  EXPECT_GE(found, 34);  // 40 per window less the six above
  // Some of the 45 must be refused. The count is checked as a range from 34 to 44, so a slow run
  // in which a little of the allowance returns does not fail.
  EXPECT_LT(found, 45);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("peer=127.0.0.2:"), std::string::npos);
  EXPECT_NE(log.find("result=limit:unknown-users"), std::string::npos) << log;
  EXPECT_NE(log.find("result=limit:fetches"), std::string::npos) << log;
}

// Many connections renewing one user at once: each store is judged against
// the record it replaces, so only a rule refuses one, never another store
// landing first; and every accepted store is a version of its own.
TEST_P(GuardTest, ConcurrentStoresToOneUserAreRefusedOnlyByARule) {
  // 64 connections with 4 stores each make 256. Eight connections break the rule, so 32 stores
  // must be refused and 224 accepted.
  constexpr int kConnections = 64;
  constexpr int kStoresEach = 4;
  const std::string cert = test::valid_cert_pem("one subject");
  const std::string other_subject = test::valid_cert_pem("another subject");
  const CertificateRecord seed{"hong", "Seed", test::valid_key_pem("seed"), cert};
  store_->store(seed);
  ServerSettings s = settings();
  s.workers = 16;
  s.peer_limits.max_unauthenticated = 0;
  // Hundreds of stores to one user from one address, on purpose.
  s.peer_limits.max_stores = 0;
  s.peer_limits.max_stores_per_user = 0;
  start(s);

  // Every eighth connection sends another subject, which the rules refuse
  // whatever the order of the stores.
  const auto breaks_rule = [](int c) { return c % 8 == 7; };
  // Each pair of connection and index gives its own key, which later identifies a store in the
  // history.
  const auto key_of = [](int c, int i) { return test::valid_key_pem(std::to_string(c) + "/" + std::to_string(i)); };
  // Sized before the threads start: each thread appends to its own element and the outer vector
  // never moves, so no lock is needed.
  std::vector<std::vector<std::string>> replies(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c)
    threads.emplace_back([&, c] {
      RawClient client;
      // Failures inside a thread are recorded as reply texts. They then appear in the tally and
      // make the comparison with expected fail.
      if (!client.connect(kHost, server_->port()) || client.request('V', kCode) != "OK") {
        replies[c].push_back("(no connection)");
        return;
      }
      for (int i = 0; i < kStoresEach; ++i) {
        const CertificateRecord r{"hong", "F" + std::to_string(c) + "-" + std::to_string(i), key_of(c, i),
                                  breaks_rule(c) ? other_subject : cert};
        replies[c].push_back(client.request('W', payload_of(r)).value_or("(closed)"));
      }
    });
  // The replies may be read only after every thread has ended.
  for (auto& t : threads) t.join();

  // Tallied per rule and reply, so that a failure shows the refusal rate.
  std::map<std::string, int> by_reply;
  // The seed is included because it was stored first and becomes version 1 of the history.
  std::set<std::string> accepted{seed.key_pem};
  for (int c = 0; c < kConnections; ++c)
    for (std::size_t i = 0; i < replies[c].size(); ++i) {
      ++by_reply[(breaks_rule(c) ? "another subject: " : "same subject: ") + replies[c][i]];
      if (replies[c][i] == "OK") accepted.insert(key_of(c, static_cast<int>(i)));
    }
  std::string tally;
  for (const auto& [reply, n] : by_reply) tally += "  " + std::to_string(n) + " x " + reply + "\n";
  const int kGood = (kConnections - kConnections / 8) * kStoresEach;
  const std::map<std::string, int> expected = {
      {"same subject: OK", kGood}, {"another subject: ERR subject-changed", kConnections * kStoresEach - kGood}};
  // The whole map is compared, so a single reply of another kind, such as "(closed)", adds a key
  // and fails the test.
  EXPECT_EQ(by_reply, expected) << tally;

  // Versions without gaps, and every accepted store kept exactly once.
  const auto current = store_->fetch("hong");
  ASSERT_TRUE(current);
  const auto history = store_->history("hong");
  // Versions count from 1 and rise by one per accepted store: with the seed and 224 renewals the
  // current version is 225 and the history holds 1 to 224.
  EXPECT_EQ(current->version, static_cast<std::int64_t>(accepted.size()));
  ASSERT_EQ(history.size(), accepted.size() - 1);
  std::set<std::string> kept{current->record.key_pem};
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(history[i].record.cert_pem, cert) << "a refused store reached the history";
    kept.insert(history[i].record.key_pem);
  }
  // The sizes were checked above, so equal sets also rule out a store kept twice in place of a
  // lost one.
  EXPECT_EQ(kept, accepted);
}

// A PROXY protocol v2 header as HAProxy's send-proxy-v2 writes it, for TCP
// from source (IPv4 or IPv6) to the server's port; LOCAL without one.
std::string proxy_header(const char* source = nullptr, std::uint16_t port = 4242) {
  // The explicit length matters: the signature contains a zero byte, at which a plain C string
  // would be cut to four bytes. The same holds for the other literals given with a length.
  std::string h("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
  // Most significant byte first, as the header requires: 7001 becomes 1B 59.
  const auto be16 = [](std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  // LOCAL names no addresses, so its family is unspecified and its length is zero.
  if (!source) return h + std::string("\x20\x00", 2) + be16(0);
  const auto from = asio::ip::make_address(source);
  std::string addresses;
  if (from.is_v4()) {
    for (auto b : from.to_v4().to_bytes()) addresses += static_cast<char>(b);
    for (auto b : asio::ip::make_address_v4("127.0.0.1").to_bytes()) addresses += static_cast<char>(b);
  } else {
    for (auto b : from.to_v6().to_bytes()) addresses += static_cast<char>(b);
    for (auto b : asio::ip::make_address_v6("::1").to_bytes()) addresses += static_cast<char>(b);
  }
  addresses += be16(port) + be16(7001);
  // A NOOP extension, as a balancer may add: skipped, never taken for a frame.
  const std::string tlv("\x04\x00\x02zz", 5);
  // The length covers the extension as well as the addresses: 12 + 5 = 17 for IPv4 and 36 + 5 = 41
  // for IPv6. If the extension were left out, its bytes would be read as the start of the first
  // frame.
  return h + (from.is_v4() ? "\x21\x11" : "\x21\x21") +
         be16(static_cast<std::uint16_t>(addresses.size() + tlv.size())) + addresses + tlv;
}

class ProxyListenerTest : public GuardTest {
 protected:
  static ServerSettings proxied() {
    ServerSettings s = settings();
    s.proxy_protocol = true;
    std::string error;
    s.allow = *AllowList::parse("203.0.113.0/24,2001:db8::/32", error);
    return s;
  }
  // Header and hello in one piece, as they arrive from a balancer.
  RawClient via_balancer(const std::string& header) {
    RawClient c = connect(kHost);
    EXPECT_TRUE(c.send_bytes(header + RawClient::frame('V', kCode)));
    return c;
  }
};

TEST_P(ProxyListenerTest, TheHeadersSourceIsTheClientForTheAllowListTheLimitsAndTheHistory) {
  ServerSettings s = proxied();
  s.max_connections_per_address = 2;
  start(s);
  ::testing::internal::CaptureStderr();
  RawClient first = via_balancer(proxy_header("203.0.113.7", 50001));
  EXPECT_EQ(first.read_reply(), "OK") << "the socket's 127.0.0.1 is not allowed; the client's address is";
  EXPECT_EQ(first.request('W', payload_of(test::valid_record("hong", "Hong", "h"))), "OK");
  // The history keeps the address without the port, while the log lines checked below carry both.
  EXPECT_EQ(store_->fetch("hong")->peer, "203.0.113.7");

  RawClient v6 = via_balancer(proxy_header("2001:db8::7"));
  EXPECT_EQ(v6.read_reply(), "OK");
  EXPECT_EQ(v6.request('W', payload_of(test::valid_record("kim", "Kim", "k"))), "OK");
  EXPECT_EQ(store_->fetch("kim")->peer, "2001:db8::7");

  RawClient second = via_balancer(proxy_header("203.0.113.7"));
  EXPECT_EQ(second.read_reply(), "OK");
  RawClient third = via_balancer(proxy_header("203.0.113.7"));
  EXPECT_FALSE(third.read_reply()) << "the per-address cap counts the client's address";
  RawClient neighbour = via_balancer(proxy_header("203.0.113.8"));
  EXPECT_EQ(neighbour.read_reply(), "OK") << "not the balancer's address";
  RawClient outside = via_balancer(proxy_header("198.51.100.9", 50002));
  EXPECT_FALSE(outside.read_reply()) << "outside the allow-list";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("peer=203.0.113.7:50001 cmd=W user=\"hong\""), std::string::npos) << log;
  // The command is "-" and the user empty because the connection is refused before any frame of it
  // is handled.
  EXPECT_NE(log.find("peer=198.51.100.9:50002 cmd=- user=\"\" result=not-allowed"), std::string::npos) << log;
  EXPECT_NE(log.find("result=limit:connections"), std::string::npos) << log;
}

TEST_P(ProxyListenerTest, IPv6AddressesOfOnePrefixShareEveryLimit) {
  const struct {
    const char* name;
    unsigned ipv6_prefix;
    const char* neighbour;  // another address of the first one's /64
    bool neighbour_served;
  } cases[] = {
      {"one_64_is_one_client", 64, "2001:db8:0:7::2", false},
      {"the_next_64_is_another", 64, "2001:db8:0:8::1", true},
      {"per_address_with_128", 128, "2001:db8:0:7::2", true},
  };
  for (const auto& c : cases) {
    ServerSettings s = proxied();
    s.max_connections_per_address = 2;
    s.peer_limits.grouping.ipv6_prefix = c.ipv6_prefix;
    start(s);
    RawClient first = via_balancer(proxy_header("2001:db8:0:7::1"));
    EXPECT_EQ(first.read_reply(), "OK") << c.name;
    RawClient second = via_balancer(proxy_header("2001:db8:0:7:ffff::1"));
    EXPECT_EQ(second.read_reply(), "OK") << c.name;
    RawClient third = via_balancer(proxy_header(c.neighbour));
    if (c.neighbour_served) EXPECT_EQ(third.read_reply(), "OK") << c.name;
    else EXPECT_FALSE(third.read_reply()) << c.name << ": the per-address cap counts the /64";
    if (c.ipv6_prefix == 64) {
      // IPv4 stays per address (/32 by default).
      RawClient v4a = via_balancer(proxy_header("203.0.113.7"));
      RawClient v4b = via_balancer(proxy_header("203.0.113.7"));
      RawClient v4c = via_balancer(proxy_header("203.0.113.8"));
      EXPECT_EQ(v4a.read_reply(), "OK") << c.name;
      EXPECT_EQ(v4b.read_reply(), "OK") << c.name;
      EXPECT_EQ(v4c.read_reply(), "OK") << c.name;
    }
    stop();
  }
}

TEST_P(ProxyListenerTest, ALocalHeaderKeepsTheSocketsAddress) {
  ServerSettings s = proxied();
  std::string error;
  // Replaces the list from proxied(), which would refuse the socket's own address that a LOCAL
  // header leaves in force.
  s.allow = *AllowList::parse("127.0.0.1/32", error);
  start(s);
  RawClient check = via_balancer(proxy_header());
  EXPECT_EQ(check.read_reply(), "OK");
  EXPECT_EQ(check.request('W', payload_of(test::valid_record("hong", "Hong", "h"))), "OK");
  EXPECT_EQ(store_->fetch("hong")->peer, kHost);
}

TEST_P(ProxyListenerTest, ConnectionsWithoutAValidHeaderAreClosedWithALogLine) {
  ServerSettings s = proxied();
  s.frame_timeout = 500ms;
  start(s);
  ::testing::internal::CaptureStderr();
  RawClient direct = connect(kHost);  // speaks the protocol itself
  EXPECT_TRUE(direct.send_bytes(RawClient::frame('V', kCode)));
  EXPECT_FALSE(direct.read_reply());
  RawClient text = connect(kHost);  // "send-proxy" where "send-proxy-v2" was meant
  EXPECT_TRUE(text.send_bytes("PROXY TCP4 203.0.113.7 127.0.0.1 4242 7001\r\n" + RawClient::frame('V', kCode)));
  EXPECT_FALSE(text.read_reply());
  RawClient half = connect(kHost);
  EXPECT_TRUE(half.send_bytes(proxy_header("203.0.113.7").substr(0, 20)));
  RawClient silent = connect(kHost);
  ASSERT_TRUE(server_.wait_for_timers(2)) << "both wait for their header";
  server_.advance(499ms);
  EXPECT_FALSE(half.closed_by_peer(10ms)) << "closed before its time was up";
  server_.advance(1ms);
  EXPECT_TRUE(half.closed_by_peer(test::kPromptly)) << "the rest of the header never comes";
  EXPECT_TRUE(silent.closed_by_peer(test::kPromptly));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("result=bad-proxy-header ms=0.000 reason=\"no PROXY protocol signature\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("reason=\"a version 1 (text) header; version 2 is required\""), std::string::npos) << log;
  EXPECT_NE(log.find("result=proxy-header-timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("cmd=V"), std::string::npos) << "no frame reached a session\n" << log;
}

TEST_P(ProxyListenerTest, OnlyABalancerMayNameTheSource) {
  // The same valid header, from the balancer's address and from another.
  for (const bool from_balancer : {true, false}) {
    ServerSettings s = proxied();
    std::string error;
    // The socket's address lies inside the first range and outside the second. The claimed source
    // is on the allow-list both times, so the refusal can come only from proxy_from.
    s.proxy_from = *AllowList::parse(from_balancer ? "127.0.0.0/8" : "192.0.2.0/24", error);
    start(s);
    ::testing::internal::CaptureStderr();
    RawClient c = via_balancer(proxy_header("203.0.113.7", 50003));
    const auto reply = c.read_reply();
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (from_balancer) {
      EXPECT_EQ(reply, "OK") << log;
    } else {
      EXPECT_FALSE(reply) << "a header from outside --proxy-from is not believed";
      EXPECT_NE(log.find("result=not-a-balancer"), std::string::npos) << log;
      // The claimed address must not even reach the log, where it could be taken for the real
      // peer.
      EXPECT_EQ(log.find("203.0.113.7"), std::string::npos) << log;
    }
    // Needed before the next round: start() assigns to thread_, which must have been joined by
    // then.
    stop();
  }
}

TEST_P(ProxyListenerTest, StoppingClosesConnectionsStillWaitingForTheirHeader) {
  ServerSettings s = proxied();
  s.frame_timeout = 600s;  // a stop that waited for it would outlast the test's time limit
  start(s);
  RawClient waiting = connect(kHost);
  RawClient served = via_balancer(proxy_header("203.0.113.7"));
  EXPECT_EQ(served.read_reply(), "OK");
  stop();
  EXPECT_TRUE(waiting.closed_by_peer(test::kPromptly));
  EXPECT_TRUE(served.closed_by_peer(test::kPromptly));
}

// Google Test keeps parameters per suite: deriving from GuardTest shares its fixture code but
// neither its tests nor its engines, so each suite is listed on its own.
TAV_ENGINES(ProxyListenerTest);

TAV_ENGINES(GuardTest);

}  // namespace
}  // namespace tav::net
