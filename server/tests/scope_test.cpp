// SPDX-License-Identifier: Apache-2.0
// Scoped access codes seen from the wire: a code reaches only its users and
// works only from its addresses, and whatever it is refused tells it nothing
// a code without a scope could not learn. Client hosts are played from
// loopback addresses (127.0.0.1, 127.0.0.2).
#include <gtest/gtest.h>

#include <fstream>

#include "engines.h"
#include "in_process_server.h"
#include "net/server.h"
#include "raw_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using tools::RawClient;

constexpr const char* kOpenCode = "open-code";  // line 1, no scope
constexpr const char* kScoped = "seoul-one";    // line 2
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kOtherHost = "127.0.0.2";

std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

class ScopeTest : public test::EngineTest {
 protected:
  void TearDown() override { server_.stop(); }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0);
    s.frame_timeout = 5s;
    s.io_threads = 2;
    s.workers = 2;
    return s;
  }
  // The codes file, written where a reload reads it again.
  void write_codes(const std::string& text) { std::ofstream(dir_.file("codes"), std::ios::trunc) << text; }
  void start(ServerSettings s = settings()) {
    std::string error;
    codes_ = auth::load_access_codes(dir_.file("codes"), error);
    ASSERT_TRUE(codes_) << error;
    s.access_code_file = dir_.file("codes");
    server_.start(s, *codes_, *store_);
  }
  RawClient connect(const char* from = kHost) {
    RawClient c;
    EXPECT_TRUE(c.connect_from(from, "127.0.0.1", server_->port())) << from;
    return c;
  }
  RawClient hello(const char* code, const char* from = kHost) {
    RawClient c = connect(from);
    EXPECT_EQ(c.request('V', code), "OK") << from;
    return c;
  }

  std::optional<auth::AccessCodes> codes_;
  test::InProcessServer server_;
};

// The bytes a scoped code gets for a user outside its scope are those it
// gets for a user with no record, whether the user has one or not; a store
// outside it gets what a store creating a user gets where stores may not,
// and changes nothing.
TEST_P(ScopeTest, AUserOutsideTheScopeIsAnsweredAsAnUnknownOne) {
  write_codes(std::string(kOpenCode) + "\n" + kScoped + " users=SEOUL-\n");
  const auto kim = test::valid_record("SEOUL-kim", "Kim", "kim");
  const auto lee = test::valid_record("BUSAN-lee", "Lee", "lee");
  store_->store(kim);
  store_->store(lee);
  ServerSettings s = settings();
  s.policy.allow_new_users = false;  // so that a store creating a user has a refusal to compare with
  ASSERT_NO_FATAL_FAILURE(start(s));
  ::testing::internal::CaptureStderr();
  RawClient scoped = hello(kScoped);

  const auto unknown = scoped.request('X', "SEOUL-nobody");  // in scope, no record
  ASSERT_EQ(unknown, "#");
  EXPECT_EQ(scoped.request('X', "BUSAN-lee"), unknown) << "out of scope, with a record";
  EXPECT_EQ(scoped.request('X', "BUSAN-nobody"), unknown) << "out of scope, without one";
  EXPECT_EQ(scoped.request('X', "seoul-kim"), unknown) << "prefixes are matched byte for byte";
  EXPECT_EQ(scoped.request('X', "SEOUL-kim"), kim.folder + "$" + kim.key_pem + "$" + kim.cert_pem);

  const auto new_user = scoped.request('W', payload_of(test::valid_record("SEOUL-new", "New", "new")));
  ASSERT_TRUE(new_user);
  ASSERT_EQ(new_user->rfind("ERR ", 0), 0u) << *new_user;
  const auto lee_replaced = test::valid_record("BUSAN-lee", "Hijacked", "lee");
  EXPECT_EQ(scoped.request('W', payload_of(lee_replaced)), new_user) << "out of scope, with a record";
  EXPECT_EQ(scoped.request('W', payload_of(test::valid_record("BUSAN-new", "New", "bnew"))), new_user)
      << "out of scope, without one";
  EXPECT_EQ(scoped.request('W', payload_of(kim)), "OK") << "in scope, a user with a record";

  const auto stored_lee = store_->fetch("BUSAN-lee");
  ASSERT_TRUE(stored_lee);
  EXPECT_EQ(stored_lee->record.folder, "Lee") << "nothing stored out of scope";
  EXPECT_EQ(stored_lee->version, 1);
  EXPECT_FALSE(store_->fetch("BUSAN-new"));

  // The code without a scope still reaches everyone.
  RawClient open = hello(kOpenCode);
  EXPECT_EQ(open.request('X', "BUSAN-lee"), lee.folder + "$" + lee.key_pem + "$" + lee.cert_pem);
  // A request's line is written once its reply is out; the next reply on
  // the same connection comes after it.
  EXPECT_EQ(open.request('X', "nobody"), "#");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("user=\"BUSAN-lee\" result=out-of-scope identity=code:2 "), std::string::npos) << log;
  EXPECT_NE(log.find("user=\"BUSAN-lee\" folder=\"Hijacked\" result=refused:out-of-scope identity=code:2 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("user=\"BUSAN-lee\" folder=\"Lee\" result=found identity=addr:127.0.0.1 "), std::string::npos)
      << log;
}

// A code used from outside its from= is refused as a wrong code is: the
// same reply, and it counts towards the address's lockout; the log alone
// names the reason, and the code by its line.
TEST_P(ScopeTest, ACodeFromOutsideItsAddressesIsRefusedAsAWrongOne) {
  write_codes(std::string(kOpenCode) + "\n" + kScoped + " from=127.0.0.2/32\n");
  ServerSettings s = settings();
  s.peer_limits.max_refused_hellos = 2;
  s.peer_limits.window = 1h;  // nothing refills during the test
  ASSERT_NO_FATAL_FAILURE(start(s));
  ::testing::internal::CaptureStderr();
  RawClient there = connect(kOtherHost);
  EXPECT_EQ(there.request('V', kScoped), "OK") << "from its own range";

  RawClient wrong = connect(kHost);
  const auto wrong_code = wrong.request('V', "not-a-cod");
  ASSERT_EQ(wrong_code, "NO");
  // Its line is out before the next reply on the same connection.
  EXPECT_EQ(wrong.request('X', "anyone"), "#");
  RawClient outside = connect(kHost);
  EXPECT_EQ(outside.request('V', kScoped), wrong_code);
  EXPECT_EQ(outside.request('X', "anyone"), "#") << "not authenticated";
  // The third refusal of the window locks the address out, whichever kind
  // the refusals were: not even the open code gets in now.
  EXPECT_EQ(outside.request('V', kScoped), wrong_code);
  EXPECT_FALSE(connect(kHost).request('V', kOpenCode).has_value()) << "locked out";
  EXPECT_EQ(hello(kScoped, kOtherHost).request('X', "anyone"), "#") << "the other host is not";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cmd=V user=\"\" result=refused-address code=2 ms="), std::string::npos) << log;
  EXPECT_NE(log.find("result=refused-address-peer-locked-out code=2 ms="), std::string::npos) << log;
  EXPECT_NE(log.find("cmd=V user=\"\" result=refused ms="), std::string::npos) << log;
}

// A reload that changes a scope applies to every hello after it; a
// connection accepted before keeps the scope it was accepted with, as it
// stays accepted when its code is removed.
TEST_P(ScopeTest, AReloadedScopeAppliesToTheNextHello) {
  write_codes(std::string(kOpenCode) + "\n" + kScoped + " users=SEOUL- from=127.0.0.1\n");
  const auto kim = test::valid_record("SEOUL-kim", "Kim", "kim");
  const auto lee = test::valid_record("BUSAN-lee", "Lee", "lee");
  store_->store(kim);
  store_->store(lee);
  ASSERT_NO_FATAL_FAILURE(start());
  RawClient before = hello(kScoped);
  EXPECT_EQ(before.request('X', "BUSAN-lee"), "#");
  EXPECT_EQ(connect(kOtherHost).request('V', kScoped), "NO");

  write_codes(std::string(kOpenCode) + "\n" + kScoped + " users=BUSAN- from=127.0.0.2\n");
  ::testing::internal::CaptureStderr();
  server_->reload();
  const std::string summary = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(summary.find("reloaded: access codes 0 added, 0 removed, 1 with another scope, 2 in force;"),
            std::string::npos)
      << summary;
  RawClient after = hello(kScoped, kOtherHost);
  EXPECT_EQ(after.request('X', "BUSAN-lee"), lee.folder + "$" + lee.key_pem + "$" + lee.cert_pem);
  EXPECT_EQ(after.request('X', "SEOUL-kim"), "#");
  EXPECT_EQ(connect(kHost).request('V', kScoped), "NO") << "the new from= holds";
  EXPECT_EQ(before.request('X', "SEOUL-kim")->rfind("Kim$", 0), 0u) << "the earlier connection keeps its scope";

  // A scope removed leaves the code reaching everyone.
  write_codes(std::string(kOpenCode) + "\n" + kScoped + "\n");
  server_->reload();
  RawClient unscoped = hello(kScoped);
  EXPECT_EQ(unscoped.request('X', "SEOUL-kim")->rfind("Kim$", 0), 0u);
  EXPECT_EQ(unscoped.request('X', "BUSAN-lee")->rfind("Lee$", 0), 0u);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Distinct users per identity per hour: a code shared by everyone counts per
// address, a scoped code wherever it is used from. Users without a record
// count (probing for IDs is part of a harvest); past the allowance new IDs
// get the server's rate-limit reply, IDs already asked for do not, and the
// warning is written once per identity per window.
TEST_P(ScopeTest, ManyDistinctUsersFromOneIdentityAreRefusedForTheHour) {
  write_codes(std::string(kOpenCode) + "\n" + kScoped + "\n" + "harvest-1 users=u\n");
  const auto u1 = test::valid_record("u1", "One", "one");
  store_->store(u1);
  ServerSettings s = settings();
  s.peer_limits.max_distinct_users = 3;
  s.peer_limits.max_fetches = 2;  // the reply a fetch past --max-fetches gets, to compare with
  s.peer_limits.window = 1h;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string found = u1.folder + "$" + u1.key_pem + "$" + u1.cert_pem;
  RawClient rate = hello(kOpenCode, kOtherHost);
  rate.request('X', "u1");
  rate.request('X', "u1");
  const auto rate_limited = rate.request('X', "u1");
  ASSERT_TRUE(rate_limited && rate_limited->rfind("ERR", 0) == 0) << rate_limited.value_or("(closed)");
  server_.stop();
  s.peer_limits.max_fetches = 0;
  ASSERT_NO_FATAL_FAILURE(start(s));

  ::testing::internal::CaptureStderr();
  RawClient one = hello(kOpenCode, kHost);
  EXPECT_EQ(one.request('X', "u1"), found);
  EXPECT_EQ(one.request('X', "u2"), "#");
  EXPECT_EQ(one.request('X', "u3"), "#");
  EXPECT_EQ(one.request('X', "u4"), rate_limited) << "the fourth distinct user";
  EXPECT_EQ(one.request('X', "u5"), rate_limited);
  EXPECT_EQ(one.request('X', "u1"), found) << "a user already counted";
  EXPECT_EQ(hello(kOpenCode, kHost).request('X', "u6"), rate_limited) << "a new connection is the same address";
  EXPECT_EQ(hello(kOpenCode, kOtherHost).request('X', "u6"), "#") << "another address is another identity";

  // A scoped code is one identity from anywhere.
  RawClient here = hello("harvest-1", kHost);
  RawClient there = hello("harvest-1", kOtherHost);
  EXPECT_EQ(here.request('X', "u1"), found);
  EXPECT_EQ(there.request('X', "u2"), "#");
  EXPECT_EQ(here.request('X', "x-out-of-scope"), "#") << "an ID outside the scope counts as well";
  EXPECT_EQ(there.request('X', "u3"), rate_limited);

  server_.advance(1h);
  EXPECT_EQ(one.request('X', "u4"), "#") << "the window rolled over";
  EXPECT_EQ(there.request('X', "u3"), "#");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "identity addr:127.0.0.1 has fetched 3 distinct users"), 1u) << log;
  EXPECT_EQ(count_of(log, "identity code:3 has fetched 3 distinct users"), 1u) << log;
  EXPECT_EQ(count_of(log, "has fetched 3 distinct users"), 2u) << log;
  EXPECT_NE(log.find("user=\"u4\" result=limit:distinct-users identity=addr:127.0.0.1 "), std::string::npos) << log;
}

TAV_ENGINES(ScopeTest);

}  // namespace
}  // namespace tav::net
