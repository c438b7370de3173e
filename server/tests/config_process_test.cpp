// SPDX-License-Identifier: Apache-2.0
// The settings file as the installed program reads it: check-config's
// verdicts, serve taking its settings from the file and a reload taking
// the live ones again, and the admin commands finding the service's
// database and codes there.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "engines.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "code-cfg1";
constexpr const char* kCode2 = "code-cfg2";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ConfigProcessTest : public test::EngineTest {
 protected:
  // Replaced whole, as an editor does, so that a reload never sees half a file.
  void write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string tmp = dir_.file(name + ".tmp");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    ::chmod(tmp.c_str(), mode);
    ASSERT_EQ(std::rename(tmp.c_str(), dir_.file(name).c_str()), 0);
  }

  // The store as a settings line, as the packaged file names the database.
  std::string store_line() const {
    const auto f = store_flags();
    return f[0].substr(2) + " = " + f[1] + "\n";
  }

  // Runs tav-server to completion (test::Child leaves no default settings
  // file in sight); returns its exit status.
  int run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), TAV_SERVER_BINARY);
    test::Child child(args, env, dir_.file("err"), dir_.file("out"));
    const auto status = child.wait_exit(test::kPromptly);
    out_ = test::read_file(dir_.file("out"));
    err_ = test::read_file(dir_.file("err"));
    return status.value_or(-1);
  }

  std::unique_ptr<test::Child> serve(std::vector<std::string> extra) {
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve", "--port-file", dir_.file("port")};
    for (auto& a : extra) argv.push_back(std::move(a));
    ::unlink(dir_.file("port").c_str());
    auto child = std::make_unique<test::Child>(argv, std::map<std::string, std::string>{}, dir_.file("serve.log"));
    const auto port = test::wait_for_port_file(dir_.file("port"), test::kPromptly);
    EXPECT_TRUE(port) << log();
    port_ = static_cast<std::uint16_t>(port.value_or(0));
    return child;
  }

  std::string log() const { return test::read_file(dir_.file("serve.log")); }

  std::size_t wait_for_log(const std::string& what, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
    while (count_of(log(), what) < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return count_of(log(), what);
  }

  // Sends SIGHUP and waits for the n-th reload's summary line.
  void reload(test::Child& server, std::size_t nth) {
    server.signal(SIGHUP);
    ASSERT_EQ(wait_for_log("reloaded:", nth), nth) << log();
  }

  std::optional<std::string> hello(const char* from) {
    tools::RawClient c;
    if (!c.connect_from(from, "127.0.0.1", port_)) return std::nullopt;
    return c.request('V', kCode);
  }

  std::string out_;
  std::string err_;
  std::uint16_t port_ = 0;
};

TEST_P(ConfigProcessTest, CheckConfigExitsOneWithEachProblemAndItsLine) {
  write("codes", std::string(kCode) + "\n");
  write("bad-codes", "short\n");
  write("hq.users", "kim.minsu\n");
  write("scoped-codes",
        std::string(kCode) + "\n" + kCode2 + " users-file=" + dir_.file("hq.users") + " from=10.1.0.0/16\n");
  write("bad-scope", std::string(kCode) + "\n" + kCode2 + " from=10.1.0.0/99\n");
  write("missing-users", std::string(kCode2) + " users-file=" + dir_.file("gone.users") + "\n");
  const std::string codes = "access-code-file = " + dir_.file("codes") + "\n";
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> said;  // each on standard error, in this order
  };
  const Case cases[] = {
      {"good",
       "# a comment\nlisten = 0.0.0.0:7001\nallow = 10.0.0.0/8\nallow = 127.0.0.0/8\n" + codes + store_line(),
       0,
       {}},
      {"each problem, in the file's order",
       codes + "threads = many\nlisten = 0.0.0.0\nfrobnicate = 1\nallow = 10.0.0.0/33\ncreate = sure\nthreads = 2\n",
       1,
       {"c.conf:2: threads wants a whole number, got many", "c.conf:3: listen wants ADDRESS:PORT",
        "c.conf:4: unknown setting 'frobnicate'", "c.conf:5: ", "c.conf:6: create wants yes or no, got sure",
        "c.conf:7: threads is set again (first on line 2)"}},
      {"address prefixes out of range",
       codes + "ipv4-prefix = 0\nipv6-prefix = 129\nipv4-prefix = 24\n",
       1,
       {"c.conf:2: ipv4-prefix must be between 1 and 32", "c.conf:3: ipv6-prefix must be between 1 and 128",
        "c.conf:4: ipv4-prefix is set again (first on line 2)"}},
      {"an access-code file that does not load",
       "access-code-file = " + dir_.file("bad-codes") + "\n",
       1,
       {"c.conf:1: access code on line 1 is not exactly 9 printable ASCII characters"}},
      {"scoped codes", "access-code-file = " + dir_.file("scoped-codes") + "\n" + store_line(), 0, {}},
      {"a scope that does not parse",
       "access-code-file = " + dir_.file("bad-scope") + "\n",
       1,
       {"c.conf:1: access code on line 2: from= is not a list of networks"}},
      {"a scope's users file that is not there",
       "access-code-file = " + dir_.file("missing-users") + "\n",
       1,
       {"c.conf:1: access code on line 1: cannot read users file " + dir_.file("gone.users")}},
      {"an access-code file that is not there",
       "access-code-file = " + dir_.file("nothing") + "\n",
       1,
       {"c.conf:1: cannot read access code file " + dir_.file("nothing")}},
      {"a trusted CA file that is not there",
       codes + "trusted-ca-file = " + dir_.file("nothing") + "\n",
       1,
       {"c.conf:2: cannot read trusted CA file " + dir_.file("nothing")}},
      {"two settings that do not go together",
       codes + "sqlite = /tmp/a.db\npostgres = dbname=x\n",
       1,
       {"c.conf: choose one of --sqlite and --postgres"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("c.conf", c.text);
    EXPECT_EQ(run({"check-config", "--config", dir_.file("c.conf")}), c.status) << err_;
    std::size_t at = 0;
    for (const auto& s : c.said) {
      const auto found = err_.find("tav-server check-config: " + dir_.path() + "/" + s, at);
      EXPECT_NE(found, std::string::npos) << "no '" << s << "' after offset " << at << " in\n" << err_;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(count_of(err_, "\n"), c.said.size()) << err_;
    if (c.status == 0) {
      EXPECT_EQ(out_, dir_.file("c.conf") + ": ok\n");
    }
  }
  EXPECT_EQ(run({"check-config", "--config", dir_.file("absent.conf")}), 1);
  EXPECT_EQ(err_,
            "tav-server check-config: " + dir_.file("absent.conf") + ": cannot read: No such file or directory\n");
  EXPECT_EQ(run({"check-config", "--listen", "1.2.3.4:5"}), 2) << "check-config takes --config alone";

  // Codes every user may read: said, and no failure.
  write("open-codes", std::string(kCode) + "\n", 0644);
  write("c.conf", "access-code-file = " + dir_.file("open-codes") + "\n");
  EXPECT_EQ(run({"check-config", "--config", dir_.file("c.conf")}), 0) << err_;
  EXPECT_NE(err_.find(":1: warning: every user may read " + dir_.file("open-codes")), std::string::npos) << err_;
  // A password where every user may read it: said too.
  write("c.conf", "postgres = dbname=x password=hunter2\n", 0644);
  EXPECT_EQ(run({"check-config", "--config", dir_.file("c.conf")}), 0) << err_;
  EXPECT_NE(err_.find(dir_.file("c.conf") + ":1: warning: a password in a file every user may read"), std::string::npos)
      << err_;
  write("c.conf", "postgres = dbname=x password=hunter2\n", 0640);
  EXPECT_EQ(run({"check-config", "--config", dir_.file("c.conf")}), 0) << err_;
  EXPECT_EQ(err_, "");
}

TEST_P(ConfigProcessTest, ServeRefusesToStartOnAFileWithAProblem) {
  write("s.conf", "listen = 127.0.0.1:0\nworkers = 0x10\n" + store_line());
  EXPECT_EQ(run({"serve", "--config", dir_.file("s.conf"), "--create"}, {{"TAV_ACCESS_CODE", kCode}}), 1);
  EXPECT_NE(err_.find("tav-server serve: " + dir_.file("s.conf") + ":2: workers wants a whole number, got 0x10"),
            std::string::npos)
      << err_;
  EXPECT_EQ(run({"serve", "--config", dir_.file("missing.conf")}, {{"TAV_ACCESS_CODE", kCode}}), 1);
  EXPECT_NE(err_.find("missing.conf: cannot read"), std::string::npos) << err_;
}

// The allow-list is live: a reload takes the file's again, unless a flag
// gave it. A change to a setting that is not live is said to need a
// restart, and a file with a problem changes nothing.
TEST_P(ConfigProcessTest, AReloadTakesTheAllowListFromTheFile) {
  write("codes", std::string(kCode) + "\n");
  const std::string base = "access-code-file = " + dir_.file("codes") + "\n" + store_line() + "create = yes\n";
  write("s.conf", base + "listen = 127.0.0.1:0\nallow = 127.0.0.2\nthreads = 2\n");
  auto server = serve({"--config", dir_.file("s.conf")});
  ASSERT_NE(port_, 0);
  EXPECT_EQ(hello("127.0.0.2"), "OK");
  EXPECT_NE(hello("127.0.0.1"), "OK") << "not in the file's allow-list";
  EXPECT_EQ(wait_for_log("result=not-allowed", 1), 1u) << log();

  write("s.conf", base + "listen = 127.0.0.1:0\nallow = 127.0.0.2\nallow = 127.0.0.1/32\nthreads = 3\n");
  reload(*server, 1);
  EXPECT_EQ(hello("127.0.0.1"), "OK") << log();
  EXPECT_EQ(hello("127.0.0.2"), "OK");
  EXPECT_NE(hello("127.0.0.3"), "OK");
  EXPECT_NE(log().find("reload: allow now 127.0.0.2,127.0.0.1/32 (was 127.0.0.2)"), std::string::npos) << log();
  EXPECT_NE(log().find("reload: threads changed in " + dir_.file("s.conf") + ", which takes a restart"),
            std::string::npos)
      << log();

  // A bad line: the allow-list in force stays, and the log says why.
  write("s.conf", base + "listen = 127.0.0.1:0\nallow = 127.0.0.0/99\nthreads = 3\n");
  reload(*server, 2);
  EXPECT_NE(log().find("reload: settings kept: " + dir_.file("s.conf") + ":5: "), std::string::npos) << log();
  EXPECT_EQ(hello("127.0.0.1"), "OK");

  // No allow line at all: the default, loopback.
  write("s.conf", base + "listen = 127.0.0.1:0\nthreads = 3\n");
  reload(*server, 3);
  EXPECT_EQ(hello("127.0.0.3"), "OK") << log();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(test::kPromptly), 0) << log();
}

// A new path for the codes is live; taking the path away is not (the codes
// would fall back to TAV_ACCESS_CODE half-way), and says so.
TEST_P(ConfigProcessTest, AReloadFollowsTheAccessCodeFileToANewPath) {
  constexpr const char* kOther = "code-oth2";
  write("codes", std::string(kCode) + "\n");
  write("other-codes", std::string(kOther) + "\n");
  const std::string base = store_line() + "create = yes\nlisten = 127.0.0.1:0\n";
  write("s.conf", base + "access-code-file = " + dir_.file("codes") + "\n");
  auto server = serve({"--config", dir_.file("s.conf")});
  ASSERT_NE(port_, 0);
  const auto hello_with = [&](const char* code) {
    tools::RawClient c;
    return c.connect("127.0.0.1", port_) ? c.request('V', code) : std::nullopt;
  };
  EXPECT_EQ(hello_with(kCode), "OK");
  EXPECT_NE(hello_with(kOther), "OK");

  write("s.conf", base + "access-code-file = " + dir_.file("other-codes") + "\n");
  reload(*server, 1);
  EXPECT_EQ(hello_with(kOther), "OK") << log();
  EXPECT_NE(hello_with(kCode), "OK");
  EXPECT_NE(log().find("reload: access-code-file now " + dir_.file("other-codes")), std::string::npos) << log();

  write("s.conf", base);
  reload(*server, 2);
  EXPECT_NE(log().find("reload: access-code-file removed from " + dir_.file("s.conf") + ", which takes a restart"),
            std::string::npos)
      << log();
  EXPECT_EQ(hello_with(kOther), "OK") << "the file in force stays";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(test::kPromptly), 0) << log();
}

TEST_P(ConfigProcessTest, AFlagWinsOverTheFileAtStartAndOnReload) {
  write("codes", std::string(kCode) + "\n");
  const std::string base =
      "access-code-file = " + dir_.file("codes") + "\n" + store_line() + "create = yes\nlisten = 127.0.0.1:7\n";
  write("s.conf", base + "allow = 127.0.0.1\n");
  auto server = serve({"--config", dir_.file("s.conf"), "--listen", "127.0.0.1:0", "--allow", "127.0.0.2"});
  ASSERT_NE(port_, 0) << "--listen wins over the file's port 7";
  EXPECT_NE(hello("127.0.0.1"), "OK");
  EXPECT_EQ(hello("127.0.0.2"), "OK");
  write("s.conf", base + "allow = 127.0.0.3\n");
  reload(*server, 1);
  EXPECT_NE(hello("127.0.0.3"), "OK") << "--allow still wins";
  EXPECT_EQ(hello("127.0.0.2"), "OK");
  EXPECT_EQ(log().find("reload: allow now"), std::string::npos) << log();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(test::kPromptly), 0) << log();
}

// On the server's host, list and check need no flags: the store and the
// codes are the file's.
TEST_P(ConfigProcessTest, AdminCommandsFindTheStoreAndTheCodesInTheFile) {
  write("codes", std::string(kCode) + "\n");
  write("s.conf", "access-code-file = " + dir_.file("codes") + "\n" + store_line() +
                      "create = yes\nlisten = 127.0.0.1:0\nallow = 127.0.0.1\n");
  store_->store(test::valid_record("kim", "CN=Kim,OU=T,O=SignKorea,C=KR", "k"));
  const std::map<std::string, std::string> env = {{"TAV_SERVER_CONFIG", dir_.file("s.conf")}};
  EXPECT_EQ(run({"list"}, env), 0) << err_;
  EXPECT_EQ(out_.rfind("kim\t", 0), 0u) << out_;
  EXPECT_EQ(run({"list", "--config", dir_.file("s.conf")}), 0) << err_;
  EXPECT_EQ(out_.rfind("kim\t", 0), 0u) << out_;
  EXPECT_NE(run({"list"}), 0) << "without the file: ./tav-server.db, which is not there";
  EXPECT_NE(err_.find("tav-server.db"), std::string::npos) << err_;

  auto server = serve({"--config", dir_.file("s.conf")});
  ASSERT_NE(port_, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(run({"check", address}, env), 0) << err_;
  EXPECT_EQ(run({"check", address, "--access-code-file", dir_.file("other")}, env), 2)
      << "a flag wins over the file: " << err_;
  write("s.conf", "threads 2\n");
  EXPECT_EQ(run({"check", address}, env), 1) << "a file with a problem stops an admin command too";
  EXPECT_NE(err_.find("s.conf:1:"), std::string::npos) << err_;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(test::kPromptly), 0) << log();
}

TAV_ENGINES(ConfigProcessTest);

}  // namespace
}  // namespace tav
