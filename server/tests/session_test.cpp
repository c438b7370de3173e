// What a session hands the log for each request: user IDs and folder names
// only where they are what they claim to be, never key text.
#include <gtest/gtest.h>

#include "protocol/session.h"
#include "test_support.h"

namespace tav::protocol {
namespace {

class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    codes_ = auth::AccessCodes::parse("good-code", error);
    store_ = storage::open_sqlite_store(dir_.file("s.db"), 1);
  }
  Outcome send(Session& s, Command c, const std::string& payload) { return s.handle(Request{c, payload}); }

  test::TempDir dir_;
  std::optional<auth::AccessCodes> codes_;
  std::unique_ptr<storage::CertificateStore> store_;
};

TEST_F(SessionLog, StoresNameUserAndFolderOnlyWhenThePayloadSplit) {
  Session session(*codes_, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  const auto r = test::valid_record("hong", "Folder", "t");
  const std::string key = r.key_pem;
  const struct {
    const char* name;
    std::string payload;
    std::string user;
    std::string folder;
  } cases[] = {
      {"stored", "hong$Folder$" + key + "$" + r.cert_pem, "hong", "Folder"},
      {"bad_folder", "hong$..$" + key + "$" + r.cert_pem, "hong", ".."},
      {"three_fields_key_second", "hong$" + key + "$" + r.cert_pem, "hong", ""},
      {"key_alone", key, "(pem)", ""},
      {"key_first", key + "$F$" + key + "$" + r.cert_pem, "(pem)", "F"},
  };
  for (const auto& c : cases) {
    const Outcome o = send(session, Command::Store, c.payload);
    EXPECT_EQ(o.user_id, c.user) << c.name;
    EXPECT_EQ(o.folder, c.folder) << c.name;
    EXPECT_EQ(o.user_id.find("BEGIN"), std::string::npos) << c.name;
    EXPECT_EQ(o.folder.find("BEGIN"), std::string::npos) << c.name;
  }
  EXPECT_EQ(store_->fetch("hong")->peer, "10.0.0.9") << "the session's peer goes into the history";
}

TEST_F(SessionLog, ALockoutEndsTheConnectionThatCausedIt) {
  auth::PeerLimitSettings s;
  s.max_refused_hellos = 2;
  auth::PeerLimits limits(s);
  Session session(*codes_, *store_, SessionContext{nullptr, &limits, "10.0.0.9"});
  EXPECT_FALSE(send(session, Command::Hello, "wrong-one").close_after);
  EXPECT_FALSE(send(session, Command::Hello, "wrong-two").close_after);
  const Outcome third = send(session, Command::Hello, "wrong-3!!");
  EXPECT_TRUE(third.close_after);
  EXPECT_EQ(third.result, "refused-peer-locked-out");
  EXPECT_TRUE(limits.locked_out("10.0.0.9"));
}

TEST_F(SessionLog, StoresBeyondTheirLimitsAreRefusedAsTooManyRequests) {
  auth::PeerLimitSettings s;
  s.max_stores = 4;
  s.max_stores_per_user = 2;
  auth::PeerLimits limits(s);
  Session session(*codes_, *store_, SessionContext{nullptr, &limits, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  const struct {
    const char* name;
    std::string user;
    std::string reply;
    std::string result;
  } steps[] = {
      {"password_change", "hong", "OK", "stored"},
      {"renewal", "hong", "OK", "stored"},
      {"one_more_to_hong", "hong", "ERR too many requests", "limit:user-stores"},
      {"kim", "kim", "OK", "stored"},
      {"lee", "lee", "OK", "stored"},
      {"fifth_from_the_address", "park", "ERR too many requests", "limit:stores"},
  };
  int n = 0;
  for (const auto& st : steps) {
    const std::string tag = std::to_string(++n);
    const auto r = test::valid_record(st.user, "F" + tag, "t" + tag);
    const Outcome o = send(session, Command::Store, r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem);
    EXPECT_EQ(o.reply, st.reply) << st.name;
    EXPECT_EQ(o.result, st.result) << st.name;
    EXPECT_EQ(o.user_id, st.user) << st.name;
    const auto now = store_->fetch(st.user);
    EXPECT_EQ(now && now->record == r, st.result == "stored") << st.name;
  }
  EXPECT_EQ(store_->fetch("hong")->version, 2);
  EXPECT_FALSE(store_->fetch("park"));
}

}  // namespace
}  // namespace tav::protocol
