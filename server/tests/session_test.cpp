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

TEST_F(SessionLog, AnAcceptedHelloNamesTheLineOfItsCode) {
  std::string error;
  const auth::CodeBook book(*auth::AccessCodes::parse("old-code1\nnew-code2", error));
  Session session(book, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  const struct {
    const char* code;
    std::string reply;
    std::string label;
  } cases[] = {
      {"new-code2", "OK", "2"},
      {"old-code1", "OK", "1"},
      {"bad-code3", "NO", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = send(session, Command::Hello, c.code);
    EXPECT_EQ(o.reply, c.reply) << c.code;
    EXPECT_EQ(o.code, c.label) << c.code;
    EXPECT_EQ(o.result.find(c.code), std::string::npos);
  }
}

TEST_F(SessionLog, AReloadTakesEffectAtTheNextHelloOnly) {
  std::string error;
  auth::CodeBook book(*auth::AccessCodes::parse("old-code1", error));
  Session before(book, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  ASSERT_EQ(send(before, Command::Hello, "old-code1").reply, "OK");
  book.replace(*auth::AccessCodes::parse("new-code2", error));

  // A connection let in under the old code stays in: hosts stay connected
  // for hours, and a rotation must not cut them off.
  const auto r = test::valid_record("hong", "Folder", "t");
  EXPECT_EQ(send(before, Command::Store, "hong$Folder$" + r.key_pem + "$" + r.cert_pem).reply, "OK");
  EXPECT_TRUE(before.authenticated());
  // But it cannot present the old code again.
  EXPECT_EQ(send(before, Command::Hello, "old-code1").reply, "NO");
  EXPECT_FALSE(before.authenticated());

  Session after(book, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  EXPECT_EQ(send(after, Command::Hello, "old-code1").reply, "NO");
  const Outcome o = send(after, Command::Hello, "new-code2");
  EXPECT_EQ(o.reply, "OK");
  EXPECT_EQ(o.code, "1");
}

}  // namespace
}  // namespace tav::protocol
