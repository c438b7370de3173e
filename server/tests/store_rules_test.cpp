// SPDX-License-Identifier: Apache-2.0
// The rules a store must pass, over the wire on both engines: a record that
// no client could use is refused, whatever a code holder sends, while every
// name a client can use gets through byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "engines.h"
#include "in_process_server.h"
#include "make_certificate.h"
#include "net/server.h"
#include "protocol/pem.h"
#include "protocol/store_request.h"
#include "raw_client.h"
#include "storage/test_hooks.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using tools::RawClient;

constexpr const char* kCode = "rule-code";

std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

class StoreRulesTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    codes_ = auth::AccessCodes::parse(std::string(kCode) + "\n", error);
  }
  void TearDown() override { server_.stop(); }

  void start(ServerSettings s = {}) {
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.max_request_bytes = 256 * 1024;
    server_.start(s, *codes_, *store_);
  }

  RawClient authenticated() {
    RawClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", server_->port()));
    EXPECT_EQ(c.request('V', kCode), "OK");
    return c;
  }

  std::optional<auth::AccessCodes> codes_;
  test::InProcessServer server_;
};

TEST_P(StoreRulesTest, AVictimsRecordCannotBeReplacedWithOneNoClientCanUse) {
  start();
  const CertificateRecord victim = test::valid_record("victim", "CN=Victim,OU=Test,O=SignKorea,C=KR", "victim");
  store_->store(victim);
  RawClient attacker = authenticated();
  const auto junk_key = protocol::encode_pem("ENCRYPTED PRIVATE KEY", "junk that no client can decrypt");
  const auto plain_key = protocol::encode_pem("PRIVATE KEY", tools::make_ca("plain").key_der);
  const struct {
    const char* name;
    std::string folder;
    std::string key_pem;
    std::string reply;
  } cases[] = {
      {"junk_key_dots_folder", "...", junk_key, "ERR bad-folder-name"},
      {"junk_key", victim.folder, junk_key, "ERR key is not an encrypted private key"},
      {"plain_key", victim.folder, plain_key, "ERR key is not an encrypted private key"},
      {"device_name", "CON", victim.key_pem, "ERR bad-folder-name"},
      {"control_byte", "CN=Victim\x01", victim.key_pem, "ERR bad-folder-name"},
      {"too_long_for_the_client", std::string(protocol::kMaxFolderBytes + 1, 'F'), victim.key_pem,
       "ERR bad-folder-name"},
  };
  for (const auto& c : cases) {
    CertificateRecord forged = victim;  // the victim's own certificate: subject and trust rules pass
    forged.folder = c.folder;
    forged.key_pem = c.key_pem;
    EXPECT_EQ(attacker.request('W', payload_of(forged)), c.reply) << c.name;
  }
  EXPECT_EQ(store_->fetch("victim")->record, victim);
  EXPECT_EQ(store_->fetch("victim")->version, 1);
}

TEST_P(StoreRulesTest, EveryCodePage949NameAClientCanUseIsStoredExactly) {
  start();
  RawClient client = authenticated();
  const std::string cert = test::valid_cert_pem("cp949");
  const std::string key = test::valid_key_pem("cp949");
  const std::string folders[] = {
      "cn=\xC8\xAB\xB1\xE6\xB5\xBF()0001234567,ou=...,o=...,c=kr",  // cn=홍길동()0001234567
      "cn=\x8C\x63\x94\xEE()0009876543,ou=RA,o=SignKorea,c=kr",     // 똠 8C 63 and 뷁 94 EE
      "\x8C\x63",
      "\x94\xEE.\x8C\x63",
  };
  int n = 0;
  for (const auto& folder : folders) {
    const std::string user = "\xC0\xCC\xBF\xB5\xC8\xF1" + std::to_string(n++);  // 이영희
    EXPECT_EQ(client.request('W', user + "$" + folder + "$" + key + "$" + cert), "OK") << folder;
    EXPECT_EQ(client.request('X', user), folder + "$" + key + "$" + cert) << folder;
  }
}

TEST_P(StoreRulesTest, UserIdsOverTheLimitAreRefusedAlikeOnEveryEngine) {
  start();
  RawClient client = authenticated();
  const std::string key = test::valid_key_pem("long");
  const std::string cert = test::valid_cert_pem("long");
  const std::string longest(protocol::kMaxUserIdBytes, '\xB0');
  EXPECT_EQ(client.request('W', longest + "$F$" + key + "$" + cert), "OK");
  EXPECT_TRUE(store_->fetch(longest));
  // PostgreSQL's index refuses about 2.7 KB on its own, with a storage error.
  for (std::size_t size : {protocol::kMaxUserIdBytes + 1, std::size_t{2800}, std::size_t{8000}}) {
    const std::string user(size, 'u');
    EXPECT_EQ(client.request('W', user + "$F$" + key + "$" + cert), "ERR user ID is longer than 1024 bytes") << size;
  }
  EXPECT_EQ(store_->list().size(), 1u);
}

TEST_P(StoreRulesTest, ACaCertificateIsRefusedAsAUsersWhenCasAreTrusted) {
  const auto ca = tools::make_ca("Rules CA");
  ServerSettings s;
  std::string error;
  ASSERT_TRUE(s.policy.set_trusted_cas(protocol::encode_pem("CERTIFICATE", ca.cert_der), error)) << error;
  start(s);
  RawClient client = authenticated();
  const CertificateRecord as_user{"hong", "F", test::valid_key_pem("ca"),
                                  protocol::encode_pem("CERTIFICATE", ca.cert_der)};
  EXPECT_EQ(client.request('W', payload_of(as_user)), "ERR ca-certificate");
  const CertificateRecord real{"hong", "F", test::valid_key_pem("user"),
                               protocol::encode_pem("CERTIFICATE", tools::sign_certificate(ca, "hong").cert_der)};
  EXPECT_EQ(client.request('W', payload_of(real)), "OK");
}

TEST_P(StoreRulesTest, RecordsStoredBeforeTheRulesAreStillServed) {
  CertificateRecord old = test::valid_record("old", "...", "old");
  old.key_pem = protocol::encode_pem("RSA PRIVATE KEY", "whatever an earlier server took");
  store_->store(old);  // the store itself takes any record
  start();
  RawClient client = authenticated();
  EXPECT_EQ(client.request('X', "old"), old.folder + "$" + old.key_pem + "$" + old.cert_pem);
}

// The subject rule decides over the wire as it always has, on every engine:
// a first store and a renewal go in, another subject is refused and leaves
// the record as it was. PostgreSQL compares the subject in the store's own
// statement: a renewal of a record stored with its subject known is one
// round trip, the record it replaces never read first; a record stored
// before the subject was kept (here: straight into the store) is read and
// judged whole once, and renewed in one round trip after that.
TEST_P(StoreRulesTest, TheSubjectRuleDecidesAsBeforeAndARenewalIsOneRoundTrip) {
  start();
  RawClient client = authenticated();
  const auto record = [](const std::string& user, const std::string& key, const std::string& subject) {
    return CertificateRecord{user, "F", test::valid_key_pem(key), test::valid_cert_pem(subject)};
  };
  store_->store(record("before", "k0", "s-before"));
  const struct {
    const char* name;
    CertificateRecord incoming;
    const char* reply;
    std::int64_t version;       // the user's current version afterwards
    std::uint64_t round_trips;  // on PostgreSQL; 0: not counted
  } cases[] = {
      {"first_store", record("hong", "k1", "s-hong"), "OK", 1, 0},
      {"renewal", record("hong", "k2", "s-hong"), "OK", 2, 1},
      {"renewal_again", record("hong", "k3", "s-hong"), "OK", 3, 1},
      {"same_record_again", record("hong", "k3", "s-hong"), "OK", 4, 1},
      {"another_subject", record("hong", "k4", "s-kim"), "ERR subject-changed", 4, 0},
      {"renewal_after_a_refusal", record("hong", "k5", "s-hong"), "OK", 5, 1},
      {"stored_before_the_subject_was_kept", record("before", "k6", "s-before"), "OK", 2, 0},
      {"then_renewed", record("before", "k7", "s-before"), "OK", 3, 1},
      {"another_subject_for_it", record("before", "k8", "s-hong"), "ERR subject-changed", 3, 0},
  };
  std::map<std::string, CertificateRecord> current{{"before", record("before", "k0", "s-before")}};
  for (const auto& c : cases) {
    const std::uint64_t trips = storage::test_hooks::postgres_round_trips();
    EXPECT_EQ(client.request('W', payload_of(c.incoming)), c.reply) << c.name;
    if (GetParam() == test::Engine::Postgres && c.round_trips) {
      EXPECT_EQ(storage::test_hooks::postgres_round_trips() - trips, c.round_trips) << c.name;
    }
    if (std::string(c.reply) == "OK") current[c.incoming.user_id] = c.incoming;
    const auto now = store_->fetch(c.incoming.user_id);
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(now->record, current[c.incoming.user_id]) << c.name;
    EXPECT_EQ(now->version, c.version) << c.name;
  }
}

TAV_ENGINES(StoreRulesTest);

}  // namespace
}  // namespace tav::net
