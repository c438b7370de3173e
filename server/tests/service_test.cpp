// SPDX-License-Identifier: Apache-2.0
// tav-server as a system service runs it: reloading its codes and CAs on
// SIGHUP, naming the code each hello used, writing for the journal when
// standard error is the journal, and keeping its memory out of core files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engines.h"
#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;

constexpr const char* kOldCode = "code-old1";
constexpr const char* kNewCode = "code-new2";

std::string store_payload(const std::string& user, const tools::GeneratedCertificate& made) {
  return user + "$F$" + test::valid_key_pem(user) + "$" + protocol::encode_pem("CERTIFICATE", made.cert_der);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ServiceTest : public test::EngineTest {
 protected:
  // Replaced whole, as an editor or "install" does, so that a reload never
  // sees half a file.
  void write(const std::string& name, const std::string& content) {
    const std::string tmp = dir_.file(name + ".tmp");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(std::rename(tmp.c_str(), dir_.file(name).c_str()), 0);
  }

  // A server as "serve" runs it, with the codes in a file; port_ is where it
  // listens. prefix: programs that exec the server (prlimit, setpriv).
  std::unique_ptr<test::Child> serve(std::vector<std::string> extra, std::map<std::string, std::string> env = {},
                                     std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const char* a : {TAV_SERVER_BINARY, "serve", "--create", "--listen", "127.0.0.1:0"}) argv.push_back(a);
    argv.push_back("--port-file");
    argv.push_back(dir_.file("port"));
    for (auto& a : extra) argv.push_back(std::move(a));
    for (const auto& f : store_flags()) argv.push_back(f);
    ::unlink(dir_.file("port").c_str());
    auto child = std::make_unique<test::Child>(argv, env, log_path());
    const auto port = test::wait_for_port_file(dir_.file("port"), 10s);
    EXPECT_TRUE(port) << log();
    port_ = static_cast<std::uint16_t>(port.value_or(0));
    return child;
  }

  std::string log_path() const { return dir_.file("serve.log"); }
  std::string log() const { return test::read_file(log_path()); }

  // Sends SIGHUP and waits for the reload's summary line (the n-th so far).
  std::string reload(test::Child& server, std::size_t nth) {
    server.signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_of(log(), "reloaded:") < nth && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const std::string text = log();
    const std::size_t at = text.rfind("reloaded:");
    EXPECT_EQ(count_of(text, "reloaded:"), nth) << text;
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  }

  // A request's line is written once its reply is out, so it may come
  // after the client has read the reply.
  std::size_t wait_for_log(const std::string& what, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_of(log(), what) < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return count_of(log(), what);
  }

  std::optional<std::string> hello(const std::string& code, const char* from = "127.0.0.1") {
    tools::RawClient c;
    if (!c.connect_from(from, "127.0.0.1", port_)) return std::nullopt;
    return c.request('V', code);
  }

  // Runs "serve" as systemd starts it, with standard error the journal's
  // stream, until it gives up; returns its exit status (-1 if it started).
  int serve_until_it_fails(const std::vector<std::string>& extra, std::vector<std::string> prefix = {}) {
    std::ofstream(log_path(), std::ios::trunc) << "";
    struct stat st {};
    EXPECT_EQ(::stat(log_path().c_str(), &st), 0);
    std::vector<std::string> argv = std::move(prefix);
    for (const char* a : {TAV_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0"}) argv.push_back(a);
    for (const auto& a : extra) argv.push_back(a);
    test::Child child(argv,
                      {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)},
                       {"TAV_ACCESS_CODE", kOldCode}},
                      log_path());
    const auto status = child.wait_exit(test::kPromptly);
    if (!status) child.signal(SIGKILL);
    return status.value_or(-1);
  }

  std::uint16_t port_ = 0;
};

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

// A port that is taken for as long as the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

TEST_P(ServiceTest, SighupReloadsCodesAndCasAndLiftsLockouts) {
  const auto ca_old = tools::make_ca("Old CA");
  const auto ca_new = tools::make_ca("New CA");
  write("codes", std::string(kOldCode) + "\n");
  write("cas.pem", protocol::encode_pem("CERTIFICATE", ca_old.cert_der));
  auto server = serve({"--access-code-file", dir_.file("codes"), "--trusted-ca-file", dir_.file("cas.pem"),
                       "--max-refused-hellos", "1", "--lockout", "300"});
  ASSERT_NE(port_, 0);

  tools::RawClient held;
  ASSERT_TRUE(held.connect("127.0.0.1", port_));
  ASSERT_EQ(held.request('V', kOldCode), "OK");
  // 127.0.0.3 guesses and is locked out.
  EXPECT_EQ(hello("wrong-one", "127.0.0.3"), "NO");
  hello("wrong-two", "127.0.0.3");
  EXPECT_NE(hello(kOldCode, "127.0.0.3"), "OK") << "locked out before the reload";

  // A rotation: the successor below the code in use, then the old one gone.
  write("codes", std::string(kOldCode) + "\n" + kNewCode + "\n");
  EXPECT_NE(reload(*server, 1)
                .find("access codes 1 added, 0 removed, 2 in force; trusted CAs 1 (were 1); "
                      "1 lockout(s) cleared"),
            std::string::npos)
      << log();
  EXPECT_EQ(hello(kOldCode, "127.0.0.3"), "OK") << "the lockout is lifted";
  EXPECT_EQ(hello(kNewCode), "OK");
  EXPECT_EQ(wait_for_log("result=accepted code=2 ", 1), 1u) << log();

  write("codes", std::string(kNewCode) + "\n");
  write("cas.pem",
        protocol::encode_pem("CERTIFICATE", ca_new.cert_der) + protocol::encode_pem("CERTIFICATE", ca_old.cert_der));
  EXPECT_NE(reload(*server, 2)
                .find("access codes 0 added, 1 removed, 1 in force; trusted CAs 2 (were 1); "
                      "0 lockout(s) cleared"),
            std::string::npos)
      << log();
  EXPECT_EQ(hello(kOldCode), "NO");
  EXPECT_EQ(hello(kNewCode), "OK");

  write("cas.pem", protocol::encode_pem("CERTIFICATE", ca_new.cert_der));
  EXPECT_NE(reload(*server, 3).find("trusted CAs 1 (were 2)"), std::string::npos) << log();
  // The connection let in under the removed code is still in, and its
  // stores meet the new CAs.
  EXPECT_EQ(held.request('W', store_payload("kim", tools::sign_certificate(ca_new, "kim"))), "OK");
  EXPECT_EQ(held.request('W', store_payload("lee", tools::sign_certificate(ca_old, "lee"))),
            "ERR untrusted-certificate");

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  const std::string text = log();
  // Every accepted hello names its line: the old code on line 1 (twice),
  // the new one on line 2, then on line 1 once it is alone.
  EXPECT_EQ(count_of(text, "result=accepted code=1 "), 3u) << text;
  EXPECT_EQ(count_of(text, "result=accepted code=2 "), 1u) << text;
  EXPECT_EQ(text.find(kOldCode), std::string::npos) << "codes are never logged";
  EXPECT_EQ(text.find(kNewCode), std::string::npos) << "codes are never logged";
}

TEST_P(ServiceTest, AFileThatDoesNotLoadLeavesTheSetInForce) {
  const auto ca = tools::make_ca("Kept CA");
  const std::string ca_pem = protocol::encode_pem("CERTIFICATE", ca.cert_der);
  write("codes", std::string(kOldCode) + "\n");
  write("cas.pem", ca_pem);
  auto server = serve({"--access-code-file", dir_.file("codes"), "--trusted-ca-file", dir_.file("cas.pem")});
  ASSERT_NE(port_, 0);

  const struct {
    const char* name;
    std::optional<std::string> codes;  // nothing: the file is removed
    std::optional<std::string> cas;
    const char* logged;
  } cases[] = {
      {"code_too_short", std::string(kOldCode) + "\nshort\n", ca_pem,
       "reload: access codes kept: access code on line 2 is not exactly 9 printable ASCII characters"},
      {"codes_missing", std::nullopt, ca_pem, "reload: access codes kept: cannot read access code file"},
      {"cas_not_certificates", std::string(kNewCode) + "\n", std::string("nothing here\n"),
       "reload: trusted CAs kept: "},
      {"cas_missing", std::string(kNewCode) + "\n", std::nullopt,
       "reload: trusted CAs kept: cannot read trusted CA file"},
  };
  std::size_t reloads = 0;
  bool code_replaced = false;
  for (const auto& c : cases) {
    if (c.codes) write("codes", *c.codes);
    else ::unlink(dir_.file("codes").c_str());
    if (c.cas) write("cas.pem", *c.cas);
    else ::unlink(dir_.file("cas.pem").c_str());
    const std::string summary = reload(*server, ++reloads);
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
    code_replaced = code_replaced || (c.codes && c.codes->rfind(kNewCode, 0) == 0);
    // What did load is in force; what did not is as it was.
    EXPECT_EQ(hello(code_replaced ? kNewCode : kOldCode), "OK") << c.name;
    EXPECT_EQ(hello(code_replaced ? kOldCode : kNewCode), "NO") << c.name;
    if (!c.cas || c.cas != ca_pem) {
      EXPECT_NE(summary.find("trusted CAs kept, 1"), std::string::npos) << summary;
    }
    tools::RawClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port_));
    ASSERT_EQ(client.request('V', code_replaced ? kNewCode : kOldCode), "OK");
    const std::string user = std::string("u-") + c.name;
    EXPECT_EQ(client.request('W', store_payload(user, tools::sign_certificate(ca, user))), "OK") << c.name;
    EXPECT_EQ(client.request('W', store_payload(user + "x", tools::make_certificate(user))),
              "ERR untrusted-certificate")
        << c.name;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0) << "the server outlives every reload";
}

// Hellos on new connections are answered while a reload runs, whatever it
// waits on. A codes file that is a FIFO is refused at once (it used to hold
// the loop that accepts connections until a writer came); a CA file that
// is one is read as it comes, on the reload's own thread.
TEST_P(ServiceTest, HellosAreAnsweredWhileAReloadReadsAFifo) {
  const auto ca = tools::make_ca("Fifo CA");
  write("codes", std::string(kOldCode) + "\n");
  write("cas.pem", protocol::encode_pem("CERTIFICATE", ca.cert_der));
  auto server = serve({"--access-code-file", dir_.file("codes"), "--trusted-ca-file", dir_.file("cas.pem")});
  ASSERT_NE(port_, 0);
  const auto hellos_go_on = [&](const char* phase) {
    for (int i = 0; i < 5; ++i) {
      tools::RawClient c;
      ASSERT_TRUE(c.connect("127.0.0.1", port_));
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(c.send_bytes(tools::RawClient::frame('V', kOldCode)));
      EXPECT_EQ(c.read_reply(2s), "OK") << phase << ": hello " << i << " after the reload began";
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << phase << ": hello " << i;
      std::this_thread::sleep_for(50ms);
    }
  };
  // Lets a reader that waits on the FIFO go on (it then reads nothing);
  // with wait, gives it up to 10 s to get there.
  const auto release = [](const std::string& fifo, bool wait) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        ::close(writer);
        return true;
      }
      if (!wait || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  };

  const std::string codes = dir_.file("codes");
  ASSERT_EQ(::unlink(codes.c_str()), 0);
  ASSERT_EQ(::mkfifo(codes.c_str(), 0600), 0);
  server->signal(SIGHUP);
  hellos_go_on("codes");
  EXPECT_EQ(wait_for_log("reloaded: access codes kept, 1 in force", 1), 1u) << log();
  EXPECT_NE(log().find("reload: access codes kept: access code file " + codes + " is not a regular file"),
            std::string::npos)
      << log();
  EXPECT_FALSE(release(codes, false)) << "nothing waits on the codes file";

  write("codes", std::string(kOldCode) + "\n");
  const std::string cas = dir_.file("cas.pem");
  ASSERT_EQ(::unlink(cas.c_str()), 0);
  ASSERT_EQ(::mkfifo(cas.c_str(), 0600), 0);
  server->signal(SIGHUP);
  hellos_go_on("trusted CAs");
  EXPECT_TRUE(release(cas, true)) << "the reload reads the CA file as it comes";
  EXPECT_EQ(wait_for_log("trusted CAs kept, 1", 1), 1u) << log();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
}

// The port file says the server is ready: from that moment on, a reload or a
// stop is handled, never the signal's default action (which ends the
// process). Each round signals as soon as the file is there.
TEST_P(ServiceTest, ASignalTheMomentThePortFileAppearsIsHandled) {
  write("codes", std::string(kOldCode) + "\n");
  const std::string port_file = dir_.file("port");
  for (int round = 0; round < 20; ++round) {
    ::unlink(port_file.c_str());
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",       "--create", "--listen",
                                     "127.0.0.1:0",     "--port-file", port_file,  "--access-code-file",
                                     dir_.file("codes")};
    for (const auto& f : store_flags()) argv.push_back(f);
    test::Child server(argv, {}, log_path());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::access(port_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    ASSERT_EQ(::access(port_file.c_str(), F_OK), 0) << "round " << round << ": no port file\n" << log();
    const int signo = round % 2 == 0 ? SIGHUP : SIGTERM;
    server.signal(signo);
    if (signo == SIGHUP) {
      ASSERT_EQ(wait_for_log("reloaded:", 1), 1u) << "round " << round << ": the server did not reload\n" << log();
      server.signal(SIGTERM);
    }
    ASSERT_EQ(server.wait_exit(20s), 0) << "round " << round << ", signal " << signo << "\n" << log();
  }
}

TEST_P(ServiceTest, TheServerWritesNoCoreFileAndStillServes) {
  // Started with core files allowed, as a shell with "ulimit -c unlimited"
  // would start it, and, when the tests run as root, under another user, as
  // the service does: a process that is not dumpable has its /proc entries
  // files owned by root, which only shows when it is not root itself.
  const bool as_root = ::geteuid() == 0;
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  const std::string most = core.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_max);
  std::vector<std::string> prefix = {"/usr/bin/prlimit",
                                     as_root ? "--core=unlimited:unlimited" : "--core=" + most + ":" + most};
  if (as_root) {
    store_.reset();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) prefix.push_back(a);
  }
  auto server = serve({}, {{"TAV_ACCESS_CODE", kOldCode}}, prefix);
  ASSERT_NE(port_, 0);
  const std::string proc = "/proc/" + std::to_string(server->pid());

  std::string core_row;
  for (const std::string& line : lines_of(test::read_file(proc + "/limits")))
    if (line.rfind("Max core file size", 0) == 0) core_row = line;
  std::istringstream fields(core_row.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core_row;
  EXPECT_EQ(hard, "0") << core_row << ": nor can it be raised again";

  std::string uid_row;
  for (const std::string& line : lines_of(test::read_file(proc + "/status")))
    if (line.rfind("Uid:", 0) == 0) uid_row = line;
  std::istringstream uids(uid_row.substr(4));
  unsigned real_uid = 0;
  uids >> real_uid;
  ASSERT_NE(real_uid, 0u) << "the server must not run as root for this check: " << uid_row;
  struct stat st {};
  // (The directory itself keeps its user whatever the process says.)
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files belong to its user (" << real_uid << ")";

  EXPECT_EQ(hello(kOldCode), "OK") << log();
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port_));
  ASSERT_EQ(client.request('V', kOldCode), "OK");
  EXPECT_EQ(client.request('W', store_payload("hong", tools::make_certificate("hong"))), "OK") << log();
  EXPECT_EQ(client.request('X', "hong").value_or("").rfind("F$", 0), 0u);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0) << log();
}

TEST_P(ServiceTest, OnTheJournalLinesCarryAPriorityAndNoTime) {
  const struct {
    const char* name;
    bool same_stream;  // JOURNAL_STREAM names standard error itself
    bool journal;
  } cases[] = {
      {"stderr_is_the_journal", true, true},
      {"stderr_redirected_elsewhere", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is opened by the child again ("w"), which keeps the inode.
    std::ofstream(log_path(), std::ios::trunc) << "";
    struct stat st {};
    ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(c.same_stream ? st.st_ino : st.st_ino + 1);
    write("codes", std::string(kOldCode) + "\n");
    auto server =
        serve({"--access-code-file", dir_.file("codes"), "--allow", "127.0.0.1/32"}, {{"JOURNAL_STREAM", stream}});
    ASSERT_NE(port_, 0);
    EXPECT_EQ(hello(kOldCode), "OK");
    EXPECT_FALSE(hello(kOldCode, "127.0.0.5")) << "not allowed: closed without an answer";
    ::unlink(dir_.file("codes").c_str());
    reload(*server, 1);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(10s), 0);

    const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
    const auto lines = lines_of(log());
    ASSERT_GE(lines.size(), 6u) << log();
    const struct {
      const char* text;
      const char* priority;
    } expected[] = {
        {"listening on ", "<6>"},   {"peer=127.0.0.1:", "<6>"},
        {"peer=127.0.0.5:", "<4>"}, {"reload: access codes kept: ", "<3>"},
        {"reloaded: ", "<6>"},      {"stopped", "<6>"},
    };
    for (const auto& e : expected) {
      bool seen = false;
      for (const std::string& line : lines) {
        const std::size_t at = line.find(e.text);
        if (at == std::string::npos) continue;
        seen = true;
        if (c.journal) EXPECT_EQ(line.substr(0, at), e.priority) << line;
        else
          EXPECT_TRUE(std::regex_match(line.substr(0, at), timestamp))
              << "a UTC time and nothing else in front: " << line;
      }
      EXPECT_TRUE(seen) << e.text << "\n" << log();
    }
    for (const std::string& line : lines) {
      if (c.journal) EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
      else EXPECT_NE(line[0], '<') << line;
    }
  }
}

TEST_P(ServiceTest, AServerThatCannotStartSaysWhyAsAnErrorOnTheJournal) {
  // Under systemd each of these ends the service before it serves; the
  // journal files a line without a priority at 6 (info), where
  // "journalctl -p err" never shows it.
  const TakenPort taken;
  std::ofstream(dir_.file("junk.db")) << "not a database\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"database_directory_missing",
       {"--sqlite", dir_.file("gone/tav.db"), "--create"},
       1,
       "sqlite: cannot open " + dir_.file("gone/tav.db") + ": No such file or directory"},
      {"no_database_without_create",
       {"--sqlite", dir_.file("none.db")},
       1,
       "no database at " + dir_.file("none.db") + " (--create makes one)"},
      {"not_a_tav_server_database", {"--sqlite", dir_.file("junk.db")}, 1, "is not a tav-server database"},
      {"access_code_file_missing",
       {"--sqlite", dir_.file("tav.db"), "--access-code-file", dir_.file("no-codes")},
       2,
       "cannot read access code file " + dir_.file("no-codes") + ": No such file or directory"},
      {"port_taken", {"--sqlite", dir_.file("tav.db"), "--listen", taken.address()}, 1, "in use"},
      {"unknown_option", {"--sqlite", dir_.file("tav.db"), "--bogus"}, 2, "--bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve_until_it_fails(c.args), c.status) << log();
    const auto lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("<3>tav-server serve: ", 0), 0u) << log();
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << "the first line names the cause: " << log();
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("<3>", 0), 0u) << "every line an error: " << line;
  }
}

TEST_P(ServiceTest, ADatabaseOfAnotherOwnerIsNamedWithItsOwnerModeAndTheRunningUser) {
  // The service runs as its own user; a database made by root (an import
  // before the first start) or moved into place stays root's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner and a run as another user";
  store_.reset();
  const std::string db = dir_.file("tav.db");
  const std::string nobody = user_name(65534);
  const std::string as_nobody[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t db_owner;
    std::string says;
  } cases[] = {
      {"database_of_root", 65534, 0700, 0,
       "sqlite: cannot open " + db + ": Permission denied (owner root, mode 0600; running as " + nobody + ")"},
      {"directory_of_root_closed", 0, 0700, 65534,
       "sqlite: cannot open " + db + ": Permission denied (its directory " + dir_.path() +
           " owner root, mode 0700; running as " + nobody + ")"},
      // The file opens; its -wal and -shm cannot be made beside it.
      {"directory_of_root_read_only", 0, 0755, 65534,
       "sqlite: cannot open " + db + ": Permission denied (its directory " + dir_.path() +
           " owner root, mode 0755; running as " + nobody + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((db + "-wal").c_str());
    ::unlink((db + "-shm").c_str());
    ASSERT_EQ(::chown(dir_.path().c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(db.c_str(), c.db_owner, c.db_owner), 0);
    // The log file is the child's, opened before it becomes nobody.
    EXPECT_EQ(serve_until_it_fails({"--sqlite", db, "--create"},
                                   std::vector<std::string>(std::begin(as_nobody), std::end(as_nobody))),
              1)
        << log();
    const auto lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "<3>tav-server serve: " + c.says) << log();
  }
  ::chmod(dir_.path().c_str(), 0700);
  ::chown(dir_.path().c_str(), 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ServiceTest, ::testing::Values(test::Engine::Sqlite), test::engine_name);

}  // namespace
}  // namespace tav
