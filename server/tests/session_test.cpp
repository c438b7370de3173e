// SPDX-License-Identifier: Apache-2.0
// What a session hands the log for each request: user IDs and folder names
// only where they are what they claim to be, never key text.
#include <gtest/gtest.h>

#include <utility>

#include "clock/clock.h"
#include "protocol/pem.h"
#include "protocol/session.h"
#include "protocol/store_request.h"
#include "test_support.h"

namespace tav::protocol {
namespace {

// Each test calls Session::handle() directly, with no socket between, and compares the fields of
// the returned Outcome with what the reply and the log should carry. The sessions work over one
// SQLite store in a temporary directory, made afresh for each test, and the tests look into that
// store to see what a request really changed. A session has to be let in by a Hello with a listed
// code before its stores and fetches are tried. The SessionContext supplies the optional store
// policy, the optional peer limits and the peer's address, with null for the parts a test leaves
// out.
class SessionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    codes_ = auth::AccessCodes::parse("good-code", error);
    store_ = storage::open_sqlite_store(dir_.file("s.db"), 1);
  }
  Outcome send(Session& s, Command c, const std::string& payload) { return s.handle(Request{c, payload}); }

  // Declared before store_, so it is destroyed after it: the store is closed before the directory
  // holding its database goes away.
  test::TempDir dir_;
  std::optional<auth::AccessCodes> codes_;
  std::unique_ptr<storage::CertificateStore> store_;
};

TEST_F(SessionLog, StoresNameUserAndFolderOnlyWhenThePayloadSplit) {
  Session session(*codes_, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  const auto r = test::valid_record("hong", "Folder", "t");
  const std::string key = r.key_pem;
  // The user and folder are expected as sent even where the folder is "..", since the log should
  // show what was asked for. With only three fields the second one is a key, so the folder stays
  // empty. A key in the user's place becomes "(pem)", while the "F" after it is still reported.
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
    // PEM text opens with a BEGIN line, so this catches key text in the log even if a row's
    // expected value is edited wrongly.
    EXPECT_EQ(o.user_id.find("BEGIN"), std::string::npos) << c.name;
    EXPECT_EQ(o.folder.find("BEGIN"), std::string::npos) << c.name;
  }
  EXPECT_EQ(store_->fetch("hong")->peer, "10.0.0.9") << "the session's peer goes into the history";
}

// The identity a session logs and the limits key on: the code when it has a
// scope, the address when it is shared by all; none after a refused hello,
// and a code from outside its addresses refused with its own reason.
TEST_F(SessionLog, AGoodHelloGivesTheSessionItsIdentity) {
  std::string error;
  const auto codes = auth::AccessCodes::parse("open-code\nscoped-01 users=kim from=10.0.0.0/24", error);
  ASSERT_TRUE(codes) << error;
  Session session(*codes, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  EXPECT_TRUE(session.identity().empty());
  Outcome o = send(session, Command::Hello, "open-code");
  EXPECT_EQ(o.identity, "addr:10.0.0.9");
  EXPECT_EQ(session.identity().kind(), auth::ClientIdentity::Kind::Address);
  EXPECT_EQ(send(session, Command::Fetch, "lee").identity, "addr:10.0.0.9");

  o = send(session, Command::Hello, "scoped-01");
  EXPECT_EQ(o.result, "accepted");
  EXPECT_EQ(o.code, "2");
  EXPECT_EQ(o.identity, "code:2");
  EXPECT_EQ(session.identity().key(), "code:2");
  o = send(session, Command::Fetch, "lee");
  EXPECT_EQ(o.result, "out-of-scope");
  EXPECT_EQ(o.identity, "code:2");
  EXPECT_EQ(send(session, Command::Fetch, "kim-2").result, "none");

  o = send(session, Command::Hello, "wrong-one");
  EXPECT_EQ(o.identity, "");
  EXPECT_TRUE(session.identity().empty());
  EXPECT_EQ(send(session, Command::Fetch, "kim").result, "not-authenticated");

  Session elsewhere(*codes, *store_, SessionContext{nullptr, nullptr, "10.0.1.9"});
  o = send(elsewhere, Command::Hello, "scoped-01");
  EXPECT_EQ(o.reply, "NO");
  EXPECT_EQ(o.result, "refused-address");
  EXPECT_EQ(o.code, "2") << "which code was used from the wrong place";
  EXPECT_EQ(o.identity, "");
  EXPECT_FALSE(elsewhere.authenticated());
}

// A fetch outside the scope spends the address's allowance of fetches
// answered "#", as a fetch of nobody does: guessing across the scope's edge
// is slowed down as guessing IDs is.
TEST_F(SessionLog, AFetchOutsideTheScopeCountsAsAMiss) {
  std::string error;
  const auto codes = auth::AccessCodes::parse("scoped-01 users=kim", error);
  ASSERT_TRUE(codes) << error;
  store_->store(test::valid_record("kim", "Kim", "k"));
  auth::PeerLimitSettings settings;
  settings.max_misses = 2;
  settings.window = std::chrono::hours(1);
  clock::ManualClock clock;
  auth::PeerLimits limits(settings, clock);
  Session session(*codes, *store_, SessionContext{nullptr, &limits, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "scoped-01").reply, "OK");
  EXPECT_EQ(send(session, Command::Fetch, "kim").result, "found");
  EXPECT_EQ(send(session, Command::Fetch, "lee").result, "out-of-scope");
  EXPECT_EQ(send(session, Command::Fetch, "park").result, "out-of-scope");
  const Outcome o = send(session, Command::Fetch, "kim");
  EXPECT_EQ(o.result, "limit:unknown-users");
  EXPECT_EQ(o.reply, kReplyRateLimited);
}

// Records that every Windows client fails on, or writes somewhere else, are
// refused with the rule's reason, in the reply and in the log's result
// word, and nothing is stored.
TEST_F(SessionLog, RecordsNoWindowsClientCanUseAreRefusedWithTheirReason) {
  Session session(*codes_, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  const auto r = test::valid_record("u", "F", "windows");
  const std::string key_der = *parse_pem_der(r.key_pem);
  const std::string cert_der = *parse_pem_der(r.cert_pem);
  const auto one_line = [](const std::string& label, const std::string& der) {
    return "-----BEGIN " + label + "-----" + encode_base64(der) + "-----END " + label + "-----";
  };
  std::string hangul_180;
  for (int i = 0; i < 180; ++i) hangul_180 += "\xB0\xA1";
  const struct {
    const char* name;
    std::string user;
    std::string folder;
    std::string key_pem;
    std::string cert_pem;
    const char* result;   // the log's result word
    const char* problem;  // what folder_name_problem says, for a folder
  } cases[] = {
      {"pipe", "u", "a|b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"quote", "u", "a\"b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"star", "u", "a*b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"less", "u", "a<b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"greater", "u", "a>b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"question", "u", "a?b", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "a character Windows does not allow in a name"},
      {"control", "u",
       "a\x01"
       "b",
       r.key_pem, r.cert_pem, "refused:bad-folder-name", "control character"},
      {"300_bytes", "u", std::string(300, 'a'), r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "too long for a Windows path"},
      {"past_max_path", "u", std::string(180, 'a'), r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "too long for a Windows path"},
      {"hangul_past_max_path", "u", hangul_180, r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "too long for a Windows path"},
      {"trailing_dot", "u", "name.", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "ends in a dot or a blank, which Windows drops"},
      {"trailing_blank", "u", "name ", r.key_pem, r.cert_pem, "refused:bad-folder-name",
       "ends in a dot or a blank, which Windows drops"},
      {"folder_lone_lead_byte", "u", "abc\xB0", r.key_pem, r.cert_pem, "refused:bad-folder-name", "not code page 949"},
      {"folder_0x80", "u",
       "a\x80"
       "b",
       r.key_pem, r.cert_pem, "refused:bad-folder-name", "not code page 949"},
      {"folder_0xFF", "u",
       "a\xFF"
       "b",
       r.key_pem, r.cert_pem, "refused:bad-folder-name", "not code page 949"},
      {"user_lone_lead_byte", "abc\xB0", "F", r.key_pem, r.cert_pem, "refused:bad-user-id", nullptr},
      {"user_0x80",
       "a\x80"
       "b",
       "F", r.key_pem, r.cert_pem, "refused:bad-user-id", nullptr},
      {"user_0xFF",
       "a\xFF"
       "b",
       "F", r.key_pem, r.cert_pem, "refused:bad-user-id", nullptr},
      {"user_nul", std::string("a\0b", 3), "F", r.key_pem, r.cert_pem, "refused:bad-user-id", nullptr},
      {"user_line_feed", "a\nb", "F", r.key_pem, r.cert_pem, "refused:bad-user-id", nullptr},
      {"key_label_foo", "u", "F", encode_pem("FOO", key_der), r.cert_pem, "refused:key-not-encrypted", nullptr},
      {"key_empty_label", "u", "F", encode_pem("", key_der), r.cert_pem, "refused:key-not-encrypted", nullptr},
      {"key_label_two_blanks", "u", "F", encode_pem("ENCRYPTED  PRIVATE KEY", key_der), r.cert_pem,
       "refused:key-not-encrypted", nullptr},
      {"key_on_one_line", "u", "F", one_line("ENCRYPTED PRIVATE KEY", key_der), r.cert_pem, "refused:key-not-encrypted",
       nullptr},
      {"cert_on_one_line", "u", "F", r.key_pem, one_line("CERTIFICATE", cert_der), "refused:bad-certificate-pem",
       nullptr},
      {"cert_labelled_as_key", "u", "F", r.key_pem, encode_pem("ENCRYPTED PRIVATE KEY", cert_der),
       "refused:bad-certificate-pem", nullptr},
  };
  for (const auto& c : cases) {
    const Outcome o = send(session, Command::Store, c.user + "$" + c.folder + "$" + c.key_pem + "$" + c.cert_pem);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.reply.rfind("ERR ", 0), 0u) << c.name << ": " << o.reply;
    if (c.problem) {
      const char* problem = folder_name_problem(c.folder);
      EXPECT_STREQ(problem ? problem : "(none)", c.problem) << c.name;
    }
  }
  EXPECT_TRUE(store_->list().empty()) << "nothing was stored";
  // The rule's edges pass: the longest name, and the same in Hangul.
  for (const std::string& folder : {std::string(179, 'a'), hangul_180.substr(2)}) {
    EXPECT_EQ(send(session, Command::Store, "u$" + folder + "$" + r.key_pem + "$" + r.cert_pem).reply, "OK")
        << folder.size();
  }
}

// The reply is made straight from the engine's bytes: byte for byte the
// record's fields joined by "$", whatever bytes they hold, and the log gets
// the folder.
TEST_F(SessionLog, AFetchRepliesWithTheStoredBytesExactly) {
  Session session(*codes_, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  // All 256 byte values, among them NUL, newline and the "$" that separates the fields, so a reply
  // built through C strings or by splitting again would differ.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // These expect replies from just "$$" for the empty record to 29260 bytes for the large one: 1 +
  // 1 + 20000 + 1 + 9257. The NUL is made with std::string(1, '\0') because the literal "\0" would
  // convert to an empty string.
  const storage::CertificateRecord records[] = {
      {"empty", "", "", ""},
      {"bytes", every_byte, every_byte + every_byte, every_byte},
      {"large", "F", std::string(20000, 'K'), std::string(1, '\0') + every_byte + std::string(9000, 'C')},
      test::valid_record("hong", "\xC8\xAB\xB1\xE6", "t"),
  };
  // Stored past the session, since a payload could not carry these fields: a "$" inside one would
  // shift the split. All are in place before the first fetch, so a reply with another user's
  // record would show.
  for (const auto& r : records) store_->store(r);
  for (const auto& r : records) {
    const Outcome o = send(session, Command::Fetch, r.user_id);
    EXPECT_EQ(o.reply, r.folder + "$" + r.key_pem + "$" + r.cert_pem) << r.user_id;
    EXPECT_EQ(o.result, "found") << r.user_id;
    EXPECT_EQ(o.folder, r.folder) << r.user_id;
  }
  // An unknown user gets "#", which stays distinct from the "$$" of a record whose fields are all
  // empty.
  const Outcome none = send(session, Command::Fetch, "nobody");
  EXPECT_EQ(none.reply, "#");
  EXPECT_EQ(none.result, "none");
}

TEST_F(SessionLog, ALockoutEndsTheConnectionThatCausedIt) {
  auth::PeerLimitSettings s;
  // Two refusals are tolerated and the third locks the peer out, so only the third outcome asks
  // for the connection to be closed.
  s.max_refused_hellos = 2;
  auth::PeerLimits limits(s);
  Session session(*codes_, *store_, SessionContext{nullptr, &limits, "10.0.0.9"});
  EXPECT_FALSE(send(session, Command::Hello, "wrong-one").close_after);
  EXPECT_FALSE(send(session, Command::Hello, "wrong-two").close_after);
  const Outcome third = send(session, Command::Hello, "wrong-3!!");
  EXPECT_TRUE(third.close_after);
  EXPECT_EQ(third.result, "refused-peer-locked-out");
  // The lockout is held in limits under the address, not in the session, so it outlasts the
  // connection that caused it.
  EXPECT_TRUE(limits.locked_out("10.0.0.9"));
}

TEST_F(SessionLog, AnAcceptedHelloNamesTheLineOfItsCode) {
  std::string error;
  // One code per line, and the label is the line number counted from 1: "new-code2" stands on the
  // second line and is reported as "2".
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
    // The log may name the line of a code but must not contain the code itself, whether accepted
    // or refused.
    EXPECT_EQ(o.result.find(c.code), std::string::npos);
  }
}

TEST_F(SessionLog, AReloadTakesEffectAtTheNextHelloOnly) {
  std::string error;
  auth::CodeBook book(*auth::AccessCodes::parse("old-code1", error));
  // The session is given the book itself, so the replace() below reaches it without a new session
  // being made.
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
  // A refused Hello also takes away the access the session had, so presenting a withdrawn code
  // costs the connection its standing.
  EXPECT_FALSE(before.authenticated());

  Session after(book, *store_, SessionContext{nullptr, nullptr, "10.0.0.9"});
  EXPECT_EQ(send(after, Command::Hello, "old-code1").reply, "NO");
  const Outcome o = send(after, Command::Hello, "new-code2");
  EXPECT_EQ(o.reply, "OK");
  // Labels follow the list now in force: "new-code2" is the only line of the new one, hence "1".
  EXPECT_EQ(o.code, "1");
}

// A store for the user lands between the session's first look at the
// record and its own transaction, as another connection or server would
// make it: the rules then judge the record actually replaced.
class Interloper : public storage::CertificateStore {
 public:
  // Keeps only a reference, so the real store must outlive this wrapper.
  explicit Interloper(storage::CertificateStore& real) : real_(real) {}
  std::optional<storage::CertificateRecord> next;  // stored once, just before the session's store

  std::optional<storage::StoredCertificate> fetch(std::string_view user_id) override { return real_.fetch(user_id); }
  storage::StoreResult store_version(const storage::CertificateRecord& record,
                                     const storage::StoreOptions& options) override {
    // The exchange empties next before the extra store is made, so a repeated call passes straight
    // through. It goes in with its own options, so the session's rules do not judge it.
    if (next) real_.store_version(*std::exchange(next, std::nullopt), storage::StoreOptions("other"));
    return real_.store_version(record, options);
  }
  std::vector<storage::Listing> list() override { return real_.list(); }
  std::vector<storage::HistoryEntry> history(std::string_view user_id) override { return real_.history(user_id); }
  std::optional<std::int64_t> restore(std::string_view user_id, std::int64_t version,
                                      const std::string& peer) override {
    return real_.restore(user_id, version, peer);
  }
  std::size_t remove(std::string_view user_id) override { return real_.remove(user_id); }
  std::size_t purge(const storage::Retention& retention) override { return real_.purge(retention); }
  void backup(const std::string& path) override { real_.backup(path); }

 private:
  storage::CertificateStore& real_;
};

TEST_F(SessionLog, TheRulesJudgeTheRecordTheStoreReplacesNotTheOneFirstSeen) {
  const std::string first = test::valid_cert_pem("first subject"), second = test::valid_cert_pem("second subject");
  const auto record = [](const std::string& user, const std::string& key, const std::string& cert) {
    return storage::CertificateRecord{user, "F", test::valid_key_pem(key), cert};
  };
  // Each row has its own user, so versions count from 1. In the third row the held record is 1,
  // the interloper's 2 and the session's 3. In the fourth the interloper's different subject is
  // version 2, and the session's store is refused and adds none.
  const struct {
    const char* name;
    std::optional<storage::CertificateRecord> held;  // before the session looks
    storage::CertificateRecord interloper;
    std::string reply;
    std::int64_t version;  // the user's current version afterwards
  } cases[] = {
      {"new_user_taken_by_another_subject", std::nullopt, record("u1", "other", second), "ERR subject-changed", 1},
      {"new_user_taken_by_the_same_subject", std::nullopt, record("u2", "other", first), "OK", 2},
      {"renewed_by_the_same_subject", record("u3", "held", first), record("u3", "other", first), "OK", 3},
      {"replaced_by_another_subject", record("u4", "held", first), record("u4", "other", second), "ERR subject-changed",
       2},
  };
  StorePolicy policy;  // the subject is kept, new users allowed
  for (const auto& c : cases) {
    // Goes to the real store, not through the Interloper, so next is still waiting when the
    // session stores.
    if (c.held) store_->store(*c.held);
    Interloper store(*store_);
    store.next = c.interloper;
    Session session(*codes_, store, SessionContext{&policy, nullptr, "10.0.0.9"});
    ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
    const auto mine = record(c.interloper.user_id, "mine", first);
    const Outcome o = send(session, Command::Store, mine.user_id + "$F$" + mine.key_pem + "$" + mine.cert_pem);
    EXPECT_EQ(o.reply, c.reply) << c.name;
    const auto now = store_->fetch(mine.user_id);
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(now->version, c.version) << c.name;
    // After a refusal the interloper's key must still be the current one, which shows that the
    // refused store left nothing behind.
    EXPECT_EQ(now->record.key_pem, c.reply == "OK" ? mine.key_pem : c.interloper.key_pem) << c.name;
  }
}

TEST_F(SessionLog, StoresBeyondTheirLimitsAreRefusedAsTooManyRequests) {
  auth::PeerLimitSettings s;
  s.max_stores = 4;
  s.max_stores_per_user = 2;
  auth::PeerLimits limits(s);
  Session session(*codes_, *store_, SessionContext{nullptr, &limits, "10.0.0.9"});
  ASSERT_EQ(send(session, Command::Hello, "good-code").reply, "OK");
  // The third store to hong breaks the per-user limit of 2 while the address has made only two.
  // Since kim and lee then still pass, that refusal did not use up the address's allowance: hong,
  // hong, kim and lee make 4, and park is one too many.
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
    // The number makes every record different, so the comparison below can tell this step's record
    // from an earlier one of the same user.
    const std::string tag = std::to_string(++n);
    const auto r = test::valid_record(st.user, "F" + tag, "t" + tag);
    const Outcome o = send(session, Command::Store, r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem);
    EXPECT_EQ(o.reply, st.reply) << st.name;
    EXPECT_EQ(o.result, st.result) << st.name;
    EXPECT_EQ(o.user_id, st.user) << st.name;
    const auto now = store_->fetch(st.user);
    // Works both ways: an accepted store must be the current record, and a refused one must not
    // be, including when the user has no record at all.
    EXPECT_EQ(now && now->record == r, st.result == "stored") << st.name;
  }
  EXPECT_EQ(store_->fetch("hong")->version, 2);
  EXPECT_FALSE(store_->fetch("park"));
}

}  // namespace
}  // namespace tav::protocol
