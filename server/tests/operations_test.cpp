// SPDX-License-Identifier: Apache-2.0
// The operator's commands around a running server: restore, delete, purge,
// backup while it serves, the monitoring check, the retention that serve
// applies on its own, and the store rules from the command line.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "engines.h"
#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;

// Runs the server binary as a child process against a store that the test also holds open as
// store_, so exit status, printed text and stored records can be checked against each other.
// One-shot commands go through run(), which leaves their output in out_ and err_. serve() keeps a
// server running and sets port_, to which a RawClient then connects with this access code. Tests
// seed versions directly in the store, act through the command line or the socket, and read the
// result back from store_. Where the server's log is checked, SIGTERM and wait_exit come first.
constexpr const char* kCode = "ops-code1";

// The body of a 'W' request: user, folder, key and certificate joined by "$" in that order, so
// hong's first record starts "hong$F1$".
std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

class OperationsTest : public test::EngineTest {
 protected:
  // Runs one command to its end and returns its exit status. with_store is false for commands that
  // need no database, such as check and --help. Arguments are taken by value because the binary
  // and the store flags are added to them.
  int run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}, bool with_store = true) {
    args.insert(args.begin(), TAV_SERVER_BINARY);
    // The flags of the engine under test go last, after the subcommand and its own arguments.
    if (with_store)
      for (const auto& f : store_flags()) args.push_back(f);
    test::Child child(args, env, dir_.file("err"), dir_.file("out"));
    const auto status = child.wait_exit(20s);
    out_ = test::read_file(dir_.file("out"));
    err_ = test::read_file(dir_.file("err"));
    // A command still running after 20 s gives -1, which no test expects, so a hang fails the
    // comparison instead of passing for a refusal.
    return status.value_or(-1);
  }

  // A server as "serve" runs it; port_ is where it listens.
  std::unique_ptr<test::Child> serve(std::vector<std::string> extra) {
    // Port 0 lets the system choose a free port; the server reports its choice through the port
    // file.
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",       "--listen",
                                     "127.0.0.1:0",     "--port-file", dir_.file("port")};
    for (auto& a : extra) argv.push_back(std::move(a));
    for (const auto& f : store_flags()) argv.push_back(f);
    ::unlink(dir_.file("port").c_str());
    // The old port file is removed before the start, or a second serve() in the same test could
    // read the previous server's port. The access code travels in the environment, not in the
    // arguments.
    auto child = std::make_unique<test::Child>(argv, std::map<std::string, std::string>{{"TAV_ACCESS_CODE", kCode}},
                                               dir_.file("serve.log"));
    const auto port = test::wait_for_port_file(dir_.file("port"), 10s);
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. port_
    // becomes 0 on failure, which is why callers assert that it is not 0 before they connect.
    EXPECT_TRUE(port) << test::read_file(dir_.file("serve.log"));
    port_ = static_cast<std::uint16_t>(port.value_or(0));
    return child;
  }

  // Writes versions 1 to n straight into the store, without a server. With n = 3, version 3 is
  // current and versions 1 and 2 are history; folder "F2" then marks what version 2 held.
  void store_versions(const std::string& user, int n) {
    for (int i = 1; i <= n; ++i)
      store_->store(test::valid_record(user, "F" + std::to_string(i), "v" + std::to_string(i)));
  }

  // Output of the latest run() only; the next call replaces both strings, so check them before
  // running another command.
  std::string out_;
  std::string err_;
  std::uint16_t port_ = 0;
};

TEST_P(OperationsTest, RestoreBringsBackAnEarlierVersion) {
  store_versions("hong", 3);
  // Restoring does not rewind: version 1's content is stored again as version 4, and versions 1 to
  // 3 become history.
  ASSERT_EQ(run({"restore", "hong", "1"}), 0) << err_;
  EXPECT_NE(out_.find("current again as version 4"), std::string::npos) << out_;
  EXPECT_EQ(store_->fetch("hong")->record, test::valid_record("hong", "F1", "v1"));
  // The peer field normally names the address that stored a record; here it tells a restore apart
  // from a client's store.
  EXPECT_EQ(store_->fetch("hong")->peer, "restore");

  ASSERT_EQ(run({"history", "hong"}), 0) << err_;
  EXPECT_NE(out_.find("4\t"), std::string::npos);
  EXPECT_NE(out_.find("\tcurrent\trestore\tF1\t"), std::string::npos) << out_;

  const struct {
    const char* name;
    std::vector<std::string> args;
    // 1 means the command was understood but the version or user does not exist; 2 means the
    // arguments themselves are unusable.
    int status;
  } refused[] = {
      {"unknown_version", {"restore", "hong", "17"}, 1}, {"unknown_user", {"restore", "nobody", "1"}, 1},
      {"version_zero", {"restore", "hong", "0"}, 2},     {"version_not_a_number", {"restore", "hong", "one"}, 2},
      {"missing_version", {"restore", "hong"}, 2},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.args), c.status) << c.name << ": " << err_;
  // Still 4: none of the refused calls created a version.
  EXPECT_EQ(store_->fetch("hong")->version, 4);
}

TEST_P(OperationsTest, DeleteRemovesTheUserAndItsHistory) {
  store_versions("hong", 2);
  store_versions("kim", 1);
  ASSERT_EQ(run({"delete", "hong"}), 0) << err_;
  // Two records are one current and one old version, so the count covers the history as well.
  EXPECT_NE(out_.find("removed 2 record(s)"), std::string::npos) << out_;
  EXPECT_FALSE(store_->fetch("hong"));
  EXPECT_TRUE(store_->history("hong").empty());
  EXPECT_TRUE(store_->fetch("kim"));
  EXPECT_EQ(run({"delete", "hong"}), 1) << "nothing left to delete";
}

TEST_P(OperationsTest, PurgeAppliesTheRetentionNow) {
  store_versions("hong", 6);
  ASSERT_EQ(run({"purge", "--keep-versions", "2"}), 0) << err_;
  EXPECT_NE(out_.find("removed 3 old version(s)"), std::string::npos) << out_;
  ASSERT_EQ(store_->history("hong").size(), 2u);
  EXPECT_EQ(store_->history("hong")[0].version, 4);
  EXPECT_EQ(run({"purge", "--keep-versions", "two"}), 2);
  EXPECT_EQ(run({"purge", "--keep-days", "-1"}), 2);
  ASSERT_EQ(run({"purge"}), 0) << "the defaults keep ten versions for a year";
  EXPECT_EQ(store_->history("hong").size(), 2u);

  // The audit trail's retention too: 400 days unless told.
  const std::int64_t day = 86400LL * 1000000, now = storage::now_micros();
  store_->append_audit({{now - 401 * day, "hong", "10.0.0.1", "code:1", "fetch", "found"},
                        {now - 40 * day, "hong", "10.0.0.1", "code:1", "fetch", "found"},
                        {now - day, "hong", "10.0.0.1", "code:1", "fetch", "found"}});
  const auto audited = [&] {
    std::size_t n = 0;
    store_->audit({}, [&](const storage::AuditEntry&) { ++n; });
    return n;
  };
  ASSERT_EQ(run({"purge"}), 0) << err_;
  EXPECT_NE(out_.find("removed 1 audit trail entr(ies)"), std::string::npos) << out_;
  EXPECT_EQ(audited(), 2u);
  ASSERT_EQ(run({"purge", "--audit-days", "0"}), 0) << err_;
  EXPECT_EQ(audited(), 2u) << "0 removes none";
  ASSERT_EQ(run({"purge", "--audit-days", "30"}), 0) << err_;
  EXPECT_EQ(audited(), 1u);
  EXPECT_EQ(run({"purge", "--audit-days", "x"}), 2);
}

TEST_P(OperationsTest, ServeAppliesTheRetentionOnItsOwn) {
  store_versions("hong", 4);  // written before the server, which finds three old versions
  auto server = serve({"--keep-versions", "1", "--purge-interval", "0.2"});
  ASSERT_NE(port_, 0);
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (store_->history("hong").size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(store_->history("hong").size(), 1u);
  EXPECT_EQ(store_->history("hong")[0].version, 3);
  EXPECT_EQ(store_->fetch("hong")->version, 4);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  EXPECT_NE(test::read_file(dir_.file("serve.log")).find("history retention removed"), std::string::npos);
}

// The audit trail's retention goes by the same interval: entries older than
// --audit-days go, the others stay; with 0 all of them stay.
TEST_P(OperationsTest, ServeAppliesTheAuditRetentionOnItsOwn) {
  const std::int64_t day = 86400LL * 1000000, now = storage::now_micros();
  const storage::AuditEntry old{now - 31 * day, "hong", "10.0.0.1", "code:1", "fetch", "found"};
  const storage::AuditEntry recent{now - 29 * day, "hong", "10.0.0.1", "code:1", "fetch", "found"};
  store_->append_audit({old, recent, old});
  const auto entries = [&] {
    std::vector<storage::AuditEntry> out;
    store_->audit({}, [&](const storage::AuditEntry& e) { out.push_back(e); });
    return out;
  };
  {
    auto server = serve({"--audit-days", "0", "--purge-interval", "0.2"});
    ASSERT_NE(port_, 0);
    std::this_thread::sleep_for(500ms);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(10s), 0);
    EXPECT_EQ(entries().size(), 3u) << "--audit-days 0 keeps every entry";
  }
  auto server = serve({"--audit-days", "30", "--purge-interval", "0.2"});
  ASSERT_NE(port_, 0);
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (entries().size() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entries(), std::vector<storage::AuditEntry>{recent});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  EXPECT_NE(test::read_file(dir_.file("serve.log")).find("audit retention removed 2 entries"), std::string::npos);
}

// With the periodic purge off, a store still leaves its own user with no
// more than --keep-versions old versions, and leaves other users alone.
TEST_P(OperationsTest, EachStoreTrimsItsUsersHistory) {
  store_versions("hong", 5);
  store_versions("kim", 5);
  auto server = serve({"--keep-versions", "2", "--purge-interval", "0"});
  ASSERT_NE(port_, 0);
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port_));
  ASSERT_EQ(client.request('V', kCode), "OK");
  CertificateRecord r = test::valid_record("hong", "Renewed", "v5");  // the current subject
  for (int i = 6; i <= 8; ++i) {
    // A new key makes each round a different record, while the certificate and its subject stay as
    // they were.
    r.key_pem = test::valid_key_pem("k" + std::to_string(i));
    ASSERT_EQ(client.request('W', payload_of(r)), "OK") << i;
    const auto history = store_->history("hong");
    ASSERT_EQ(history.size(), 2u) << "after version " << i;
    // For i = 6 the old versions would be 1 to 5; trimming to two leaves 4 and 5, that is i - 2
    // and i - 1.
    EXPECT_EQ(history[0].version, i - 2);
    EXPECT_EQ(history[1].version, i - 1);
    EXPECT_EQ(store_->fetch("hong")->version, i);
  }
  // After the last round history holds versions 6 and 7; version 7 came over the socket, so its
  // peer is the client's address.
  EXPECT_EQ(store_->history("hong")[1].peer, "127.0.0.1");
  EXPECT_EQ(store_->history("kim").size(), 4u) << "another user's history waits for the purge";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
}

TEST_P(OperationsTest, ServeTakesTheStoreLimitsFromItsFlags) {
  auto server = serve({"--max-stores", "3", "--max-stores-per-user", "2"});
  ASSERT_NE(port_, 0);
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port_));
  ASSERT_EQ(client.request('V', kCode), "OK");
  const struct {
    const char* user;
    // Both limits give the client the same reply; only the log lines checked below say which one
    // applied. hong's third store is refused by the user limit and costs the address nothing, so
    // kim's is the third that counts and lee's passes the limit of 3.
    const char* reply;
  } steps[] = {{"hong", "OK"},
               {"hong", "OK"},
               {"hong", "ERR too many requests"},
               {"kim", "OK"},
               {"lee", "ERR too many requests"}};
  int n = 0;
  for (const auto& st : steps) {
    const std::string tag = std::to_string(++n);
    // The folder carries the step number, so "F3" and "F5" in the log point to the two refused
    // steps.
    CertificateRecord r = test::valid_record(st.user, "F" + tag, st.user);
    EXPECT_EQ(client.request('W', payload_of(r)), st.reply) << n << " " << st.user;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  const std::string log = test::read_file(dir_.file("serve.log"));
  EXPECT_NE(log.find("user=\"hong\" folder=\"F3\" result=limit:user-stores"), std::string::npos) << log;
  EXPECT_NE(log.find("user=\"lee\" folder=\"F5\" result=limit:stores"), std::string::npos) << log;
  EXPECT_EQ(store_->fetch("hong")->version, 2);
  EXPECT_FALSE(store_->fetch("lee"));
}

TEST_P(OperationsTest, BackupOfTheDatabaseWhileTheServerWrites) {
  auto server = serve({"--keep-versions", "0"});
  ASSERT_NE(port_, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::atomic<bool> writer_gave_up{false};
  const std::string cert = test::valid_cert_pem("backup");
  std::thread writer([&] {
    tools::RawClient client;
    if (!client.connect("127.0.0.1", port_) || client.request('V', kCode) != "OK") {
      writer_gave_up = true;
      return;
    }
    for (int i = 0; !stop; ++i) {
      const std::string p = "u" + std::to_string(i % 5) + "$F$" + test::valid_key_pem(std::to_string(i)) + "$" + cert;
      if (client.request('W', p) != "OK") {
        writer_gave_up = true;
        return;
      }
      ++stored;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (stored < 10 && !writer_gave_up && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  if (stored < 10) {
    stop = true;
    writer.join();
    server->signal(SIGTERM);
    server->wait_exit(10s);
    FAIL() << "the writer stored " << stored << " records before the backup"
           << (writer_gave_up ? " and was refused" : " in " + std::to_string(test::kPromptly.count()) + " s") << "\n"
           << test::read_file(dir_.file("serve.log"));
  }
  const std::string path = dir_.file("nightly.db");
  const int before = stored;
  const int status = run({"backup", path});
  const int during = stored;
  stop = true;
  writer.join();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);

  if (GetParam() == test::Engine::Postgres) {
    EXPECT_EQ(status, 1);
    EXPECT_NE(err_.find("pg_dump"), std::string::npos) << err_;
    return;
  }
  ASSERT_EQ(status, 0) << err_;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = storage::open_sqlite_store(path, 1);
  const auto users = copy->list();
  ASSERT_EQ(users.size(), 5u);
  // Every store answered before the backup began is in it, none from after
  // it ended, and each user's versions run without a gap.
  std::int64_t versions = 0;
  for (const auto& l : users) {
    const auto current = copy->fetch(l.user_id);
    EXPECT_EQ(current->version, static_cast<std::int64_t>(copy->history(l.user_id).size()) + 1) << l.user_id;
    versions += current->version;
  }
  EXPECT_GE(versions, before);
  EXPECT_LE(versions, during + 1);  // the one in flight as the copy began may be in it
  // The backup is a database the server can be started on.
  std::vector<std::string> argv = {TAV_SERVER_BINARY, "export", "u0", dir_.file("out-dir"), "--sqlite", path};
  test::Child exporter(argv, {}, dir_.file("export.err"));
  EXPECT_EQ(exporter.wait_exit(10s), 0) << test::read_file(dir_.file("export.err"));
}

TEST_P(OperationsTest, CheckExitsZeroOnlyWhenTheServerAcceptsTheCode) {
  auto server = serve({});
  ASSERT_NE(port_, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port_);
  std::ofstream(dir_.file("code")) << kCode << "\n";
  std::ofstream(dir_.file("wrong")) << "wrong-one\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // 0 is a server that accepts the code, 1 one that refuses it or cannot be reached, 2 a command
    // line that lacks a code or a usable address.
    int status;
  } cases[] = {
      {"code_from_environment", {"check", target}, {{"TAV_ACCESS_CODE", kCode}}, 0},
      {"code_from_file", {"check", target, "--access-code-file", dir_.file("code")}, {}, 0},
      {"wrong_code", {"check", target, "--access-code-file", dir_.file("wrong")}, {}, 1},
      {"nobody_listening", {"check", "127.0.0.1:1"}, {{"TAV_ACCESS_CODE", kCode}}, 1},
      {"no_code", {"check", target}, {}, 2},
      {"bad_address", {"check", "localhost"}, {{"TAV_ACCESS_CODE", kCode}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, c.env, false), c.status) << c.name << ": " << err_;
    EXPECT_EQ((out_ + err_).find(kCode), std::string::npos) << c.name << ": the code is never printed";
  }
  // Run once more because out_ holds the output of the last case; rfind with position 0 tests for
  // a prefix.
  EXPECT_EQ(run({"check", target}, {{"TAV_ACCESS_CODE", kCode}}, false), 0);
  EXPECT_EQ(out_.rfind("ok " + target, 0), 0u) << out_;

  // A server that accepts connections but never answers fails in time.
  server->signal(SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"check", target, "--timeout", "0.5"}, {{"TAV_ACCESS_CODE", kCode}}, false), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // A stopped process acts on SIGTERM only once it is continued, so this has to come first.
  server->signal(SIGCONT);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
}

// The distinct-users limit as serve reads it: the flag's count, and 0 for
// none.
TEST_P(OperationsTest, ServeTakesTheDistinctUsersLimitFromItsFlag) {
  for (const char* limit : {"2", "0"}) {
    SCOPED_TRACE(limit);
    auto server = serve({"--max-distinct-users", limit});
    ASSERT_NE(port_, 0);
    tools::RawClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port_));
    ASSERT_EQ(client.request('V', kCode), "OK");
    EXPECT_EQ(client.request('X', "one"), "#");
    EXPECT_EQ(client.request('X', "two"), "#");
    EXPECT_EQ(client.request('X', "three"), std::string(limit) == "0" ? "#" : "ERR too many requests");
    EXPECT_EQ(client.request('X', "one"), "#") << "a user already asked for";
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(10s), 0);
  }
}

TEST_P(OperationsTest, ServeTakesTheStoreRulesFromItsFlags) {
  const auto ca = tools::make_ca("Ops CA");
  std::ofstream(dir_.file("cas.pem")) << protocol::encode_pem("CERTIFICATE", ca.cert_der);
  auto server = serve({"--trusted-ca-file", dir_.file("cas.pem"), "--new-users", "import-only"});
  ASSERT_NE(port_, 0);
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port_));
  ASSERT_EQ(client.request('V', kCode), "OK");
  const auto made = tools::sign_certificate(ca, "hong");
  const CertificateRecord good{"hong", "F", test::valid_key_pem("k"),
                               protocol::encode_pem("CERTIFICATE", made.cert_der)};
  EXPECT_EQ(client.request('W', payload_of(good)), "ERR new-user-not-allowed");
  store_->store(good);  // as an import would
  CertificateRecord renewed = good;
  renewed.key_pem = test::valid_key_pem("k2");
  EXPECT_EQ(client.request('W', payload_of(renewed)), "OK");
  EXPECT_EQ(client.request('W', payload_of(test::valid_record("hong", "F", "self-signed"))),
            "ERR untrusted-certificate");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  const std::string log = test::read_file(dir_.file("serve.log"));
  EXPECT_NE(log.find("1 trusted CA(s), subject kept, new users by import only"), std::string::npos) << log;

  std::ofstream(dir_.file("not-cas.pem")) << "nothing here\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"ca_file_missing", {"serve", "--trusted-ca-file", dir_.file("none.pem")}},
      {"ca_file_without_certificates", {"serve", "--trusted-ca-file", dir_.file("not-cas.pem")}},
      {"subject_change_typo", {"serve", "--subject-change", "yes"}},
      {"new_users_typo", {"serve", "--new-users", "no"}},
      {"lockout_negative", {"serve", "--lockout", "-5"}},
      {"max_fetches_not_a_number", {"serve", "--max-fetches", "many"}},
      {"max_distinct_users_not_a_number", {"serve", "--max-distinct-users", "all"}},
      {"max_stores_not_a_number", {"serve", "--max-stores", "lots"}},
      {"max_stores_per_user_negative", {"serve", "--max-stores-per-user", "-1"}},
      {"purge_interval_bad", {"serve", "--purge-interval", "soon"}},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    EXPECT_EQ(run(args, {{"TAV_ACCESS_CODE", kCode}}), 2) << c.name << ": " << err_;
  }
}

TEST_P(OperationsTest, ServeBoundsWhatFramesMayHoldFromItsFlags) {
  auto server = serve({"--max-buffered-bytes", "100000", "--max-request-bytes", "200000"});
  ASSERT_NE(port_, 0);
  // The length prefix, four bytes with the highest first: 150001 becomes 00 02 49 F1. The braces
  // build the string from single characters, so zero bytes are kept.
  auto header = [](std::uint32_t len) {
    return std::string{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                       static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF)};
  };
  tools::RawClient over, fits, hello;
  ASSERT_TRUE(over.connect("127.0.0.1", port_));
  ASSERT_EQ(over.request('V', kCode), "OK");
  // The length counts the 'W' as well as 150000 bytes of body. It is under the 200000 allowed per
  // request but over the shared budget, and the server must close without waiting for a body that
  // is never sent.
  ASSERT_TRUE(over.send_bytes(header(150001) + "W"));
  EXPECT_TRUE(over.closed_by_peer(5s)) << "150000 bytes would pass a budget of 100000";
  ASSERT_TRUE(fits.connect("127.0.0.1", port_));
  ASSERT_EQ(fits.request('V', kCode), "OK");
  // With its 'W' this frame is 100000 bytes long, which the budget still admits. The content is no
  // valid record, so an ERR reply shows that it was read in full.
  const auto reply = fits.request('W', std::string(99999, 'x'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("ERR", 0), 0u) << "read and answered";
  ASSERT_TRUE(hello.connect("127.0.0.1", port_));
  // The same length before authentication is refused for another reason, the size of the hello, as
  // the log shows.
  ASSERT_TRUE(hello.send_bytes(header(150001) + "V"));
  EXPECT_TRUE(hello.closed_by_peer(5s));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  const std::string log = test::read_file(dir_.file("serve.log"));
  EXPECT_NE(log.find("result=limit:buffered-bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("result=bad-length:hello"), std::string::npos) << log;
  EXPECT_EQ(run({"serve", "--max-buffered-bytes", "lots", "--listen", "127.0.0.1:0"}, {{"TAV_ACCESS_CODE", kCode}}), 2)
      << err_;
}

TEST_P(OperationsTest, TheNewSubcommandsExplainThemselves) {
  for (const char* cmd : {"restore", "delete", "purge", "backup", "check"}) {
    // Help must work without a store or an access code, so neither is given.
    EXPECT_EQ(run({cmd, "--help"}, {}, false), 0) << cmd;
    EXPECT_NE(out_.find(std::string("usage: tav-server ") + cmd), std::string::npos) << cmd << ": " << out_;
  }
}

// Supplies the engines that GetParam() returns; without an instantiation the TEST_P bodies above
// would not run.
TAV_ENGINES(OperationsTest);

}  // namespace
}  // namespace tav
