// What stands between the shared access code and a user's record, seen from
// the wire: the store rules, and the limits per client address. Two client
// hosts are played from two loopback addresses, 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "engines.h"
#include "make_certificate.h"
#include "net/server.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using tools::RawClient;

constexpr const char* kCode = "good-code";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kOtherHost = "127.0.0.2";

std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

std::string pem_of(const std::string& der) { return protocol::encode_pem("CERTIFICATE", der); }

CertificateRecord signed_record(const std::string& user, const std::string& folder, const std::string& cert_der) {
  return CertificateRecord{user, folder, test::valid_key_pem(folder), pem_of(cert_der)};
}

class GuardTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    codes_ = auth::AccessCodes::parse(kCode, error);
  }
  void TearDown() override { stop(); }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0);
    s.frame_timeout = 5s;
    s.io_threads = 2;
    s.workers = 4;
    return s;
  }
  void start(const ServerSettings& s) {
    server_ = std::make_unique<Server>(s, *codes_, *store_);
    thread_ = std::thread([this] { server_->run(false); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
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
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

struct Pki {
  tools::GeneratedCa intermediate = tools::make_intermediate_ca(tools::make_ca("Guard Root"), "Guard Intermediate CA");
  tools::GeneratedCa stranger = tools::make_ca("Guard Stranger CA");
  std::string hong = tools::sign_certificate(intermediate, "hong").cert_der;
  std::string hong_renewed = tools::sign_certificate(intermediate, "hong").cert_der;
  std::string kim = tools::sign_certificate(intermediate, "kim").cert_der;
  std::string hong_by_stranger = tools::sign_certificate(stranger, "hong").cert_der;
  std::string hong_self_signed = tools::make_certificate("hong").cert_der;
};

const Pki& pki() {
  static const Pki made;
  return made;
}

TEST_P(GuardTest, StoresThatBreakARuleAreRefusedLoggedAndChangeNothing) {
  const Pki& p = pki();
  const CertificateRecord held = signed_record("hong", "Held", p.hong);
  store_->store(held);
  ServerSettings s = settings();
  std::string error;
  ASSERT_TRUE(s.policy.set_trusted_cas(pem_of(p.intermediate.cert_der), error)) << error;
  s.policy.allow_new_users = false;
  start(s);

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
  RawClient other = authenticated(kOtherHost);
  EXPECT_EQ(other.request('W', payload_of(renewed)), "OK");
  EXPECT_EQ(store_->fetch("hong")->record, renewed);
  EXPECT_EQ(store_->fetch("hong")->peer, kOtherHost);
  ASSERT_EQ(store_->history("hong").size(), 1u);
  EXPECT_EQ(store_->history("hong")[0].record, held);
}

TEST_P(GuardTest, WithTheRulesOffAnyValidRecordMayReplaceOrCreate) {
  const Pki& p = pki();
  store_->store(signed_record("hong", "Held", p.hong));
  ServerSettings s = settings();
  s.policy.keep_subject = false;
  start(s);
  RawClient client = authenticated();
  EXPECT_EQ(client.request('W', payload_of(signed_record("hong", "Kim", p.kim))), "OK");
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
  EXPECT_TRUE(late.closed_by_peer(1s));
  EXPECT_FALSE(late.request('V', kCode));

  // Meanwhile the other address is served, new connections and old.
  EXPECT_EQ(settled.request('X', "anyone"), "#");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(authenticated(kHost).request('X', "anyone"), "#");

  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(authenticated(kOtherHost).request('X', "anyone"), "#") << "the lockout ends";
}

TEST_P(GuardTest, ASlowSenderFloodLeavesServiceToOthers) {
  store_->store(test::valid_record("hong", "Hong", "h"));
  ServerSettings s = settings();
  s.max_connections = 20;
  s.peer_limits.max_unauthenticated = 4;
  s.frame_timeout = 5s;  // longer than the test: only the limits may save it
  start(s);

  // Each flood connection sends a frame header and then nothing more.
  std::vector<RawClient> flood;
  int closed_at_once = 0;
  for (int i = 0; i < 30; ++i) {
    RawClient c = connect(kOtherHost);
    c.send_bytes(RawClient::frame('V', kCode).substr(0, 6));
    if (c.closed_by_peer(200ms)) ++closed_at_once;
    else flood.push_back(std::move(c));
  }
  EXPECT_EQ(flood.size(), 4u);
  EXPECT_EQ(closed_at_once, 26);

  // Everyone else still gets in and gets answers.
  std::vector<RawClient> others;
  for (int i = 0; i < 10; ++i) others.push_back(authenticated(kHost));
  for (auto& c : others) EXPECT_NE(c.request('X', "hong"), "#");
  for (auto& c : flood) EXPECT_FALSE(c.closed_by_peer(10ms)) << "the admitted ones are only held to the frame time-out";

  // An authenticated connection no longer counts against its address.
  flood.clear();
  std::vector<RawClient> recovered;
  for (int attempt = 0; attempt < 100 && recovered.size() < 8; ++attempt) {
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
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(2s));
  EXPECT_TRUE(wrong.closed_by_peer(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(good.request('X', "anyone"), "#") << "an authenticated connection stays";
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
  for (int i = 0; i < 12; ++i) {
    const auto reply = guesser.request('X', "user" + std::to_string(i));
    ASSERT_TRUE(reply) << "limited, not disconnected";
    if (*reply == "#") ++none;
    else if (reply->rfind("ERR", 0) == 0) ++limited;
  }
  EXPECT_EQ(none, 5);
  EXPECT_EQ(limited, 7);
  EXPECT_EQ(guesser.request('X', "hong")->rfind("ERR", 0), 0u) << "no fetches at all while out of misses";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(honest.request('X', "hong")->rfind("Hong$", 0), 0u);
  EXPECT_EQ(honest.request('X', "nobody"), "#");

  // Plain fetches of existing users have their own, larger limit.
  int found = 0;
  for (int i = 0; i < 45; ++i) found += honest.request('X', "hong")->rfind("Hong$", 0) == 0;
  EXPECT_GE(found, 34);  // 40 per window less the six above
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
  constexpr int kConnections = 64;
  constexpr int kStoresEach = 4;
  const std::string cert = test::valid_cert_pem("one subject");
  const std::string other_subject = test::valid_cert_pem("another subject");
  const CertificateRecord seed{"hong", "Seed", test::valid_key_pem("seed"), cert};
  store_->store(seed);
  ServerSettings s = settings();
  s.workers = 16;
  s.peer_limits.max_unauthenticated = 0;
  start(s);

  // Every eighth connection sends another subject, which the rules refuse
  // whatever the order of the stores.
  const auto breaks_rule = [](int c) { return c % 8 == 7; };
  const auto key_of = [](int c, int i) { return test::valid_key_pem(std::to_string(c) + "/" + std::to_string(i)); };
  std::vector<std::vector<std::string>> replies(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c)
    threads.emplace_back([&, c] {
      RawClient client;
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
  for (auto& t : threads) t.join();

  // Tallied per rule and reply, so that a failure shows the refusal rate.
  std::map<std::string, int> by_reply;
  std::set<std::string> accepted{seed.key_pem};
  for (int c = 0; c < kConnections; ++c)
    for (std::size_t i = 0; i < replies[c].size(); ++i) {
      ++by_reply[(breaks_rule(c) ? "another subject: " : "same subject: ") + replies[c][i]];
      if (replies[c][i] == "OK") accepted.insert(key_of(c, static_cast<int>(i)));
    }
  std::string tally;
  for (const auto& [reply, n] : by_reply) tally += "  " + std::to_string(n) + " x " + reply + "\n";
  const int kGood = (kConnections - kConnections / 8) * kStoresEach;
  const std::map<std::string, int> expected = {{"same subject: OK", kGood},
                                               {"another subject: ERR subject-changed", kConnections * kStoresEach - kGood}};
  EXPECT_EQ(by_reply, expected) << tally;

  // Versions without gaps, and every accepted store kept exactly once.
  const auto current = store_->fetch("hong");
  ASSERT_TRUE(current);
  const auto history = store_->history("hong");
  EXPECT_EQ(current->version, static_cast<std::int64_t>(accepted.size()));
  ASSERT_EQ(history.size(), accepted.size() - 1);
  std::set<std::string> kept{current->record.key_pem};
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(history[i].record.cert_pem, cert) << "a refused store reached the history";
    kept.insert(history[i].record.key_pem);
  }
  EXPECT_EQ(kept, accepted);
}

TAV_ENGINES(GuardTest);

}  // namespace
}  // namespace tav::net
