// tav-server as an operator runs it: import and export of certificate
// folders, the listings, refusing bad access codes at start, and log lines
// that never hold a secret.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "engines.h"
#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

class CliTest : public test::EngineTest {
 protected:
  // Runs tav-server to completion; returns its exit status.
  int run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}, bool with_store = true) {
    args.insert(args.begin(), TAV_SERVER_BINARY);
    if (with_store)
      for (const auto& f : store_flags()) args.push_back(f);
    test::Child child(args, env, dir_.file("err"), dir_.file("out"));
    const auto status = child.wait_exit(20s);
    out_ = test::read_file(dir_.file("out"));
    err_ = test::read_file(dir_.file("err"));
    return status.value_or(-1);
  }

  std::string make_folder(const std::string& name, const tools::GeneratedCertificate& made) {
    const std::string path = dir_.file(name);
    ::mkdir(path.c_str(), 0700);
    std::ofstream(path + "/signPri.key", std::ios::binary) << made.key_der;
    std::ofstream(path + "/signCert.der", std::ios::binary) << made.cert_der;
    return path;
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::string out_;
  std::string err_;
};

TEST_P(CliTest, ImportThenExportGivesTheSameFilesOwnerOnly) {
  // Typed in a UTF-8 terminal and named in UTF-8 on disk; stored, as the
  // client sends them, in code page 949.
  const std::string user = "홍길동";
  const std::string folder = "CN=홍(Hong)0001,OU=Test,O=SignKorea,C=KR";
  const std::string stored_user = "\xC8\xAB\xB1\xE6\xB5\xBF";
  const std::string stored_folder = "CN=\xC8\xAB(Hong)0001,OU=Test,O=SignKorea,C=KR";
  const auto made = tools::make_certificate("cli");
  ASSERT_EQ(run({"import", user, make_folder(folder, made) + "/"}), 0) << err_;
  EXPECT_NE(out_.find("stored " + folder + " for user \"" + user + "\""), std::string::npos) << out_;

  const auto stored = store_->fetch(stored_user);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.folder, stored_folder) << "the folder name is the directory's own name";
  const auto key = protocol::parse_pem(stored->record.key_pem);
  const auto cert = protocol::parse_pem(stored->record.cert_pem);
  ASSERT_TRUE(key && cert);
  EXPECT_EQ(key->label, "ENCRYPTED PRIVATE KEY");
  EXPECT_EQ(cert->label, "CERTIFICATE");
  EXPECT_EQ(key->der, made.key_der);
  EXPECT_EQ(cert->der, made.cert_der);

  const std::string out = dir_.file("exported");
  ASSERT_EQ(run({"export", user, out}), 0) << err_;
  EXPECT_EQ(test::read_file(out + "/" + folder + "/signPri.key"), made.key_der);
  EXPECT_EQ(test::read_file(out + "/" + folder + "/signCert.der"), made.cert_der);
  EXPECT_EQ(mode_of(out + "/" + folder), 0700u);
  EXPECT_EQ(mode_of(out + "/" + folder + "/signPri.key"), 0600u);
  EXPECT_EQ(mode_of(out + "/" + folder + "/signCert.der"), 0600u);
  EXPECT_NE(run({"export", user, out}), 0) << "an export never overwrites";

  EXPECT_NE(run({"export", "nobody", dir_.file("none")}), 0);
}

TEST_P(CliTest, ListAndHistoryShowWhatWasStored) {
  ASSERT_EQ(run({"import", "hong", make_folder("First", tools::make_certificate("first"))}), 0) << err_;
  ASSERT_EQ(run({"import", "hong", make_folder("Second", tools::make_certificate("second"))}), 0) << err_;
  // The escaped form names the same bytes as the text: 가 is B0 A1.
  ASSERT_EQ(run({"import", "\\xB0\\xA1", make_folder("Other", tools::make_certificate("other"))}), 0) << err_;
  ASSERT_TRUE(store_->fetch("\xB0\xA1"));

  ASSERT_EQ(run({"list"}), 0) << err_;
  EXPECT_NE(out_.find("hong\tSecond\t20"), std::string::npos) << out_;
  EXPECT_NE(out_.find("가\tOther\t"), std::string::npos) << out_;
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 2);

  ASSERT_EQ(run({"history", "hong"}), 0) << err_;
  const auto first = out_.find("\timport\tFirst\tCN=first");
  const auto current = out_.find("\tcurrent\timport\tSecond\tCN=second");
  EXPECT_NE(first, std::string::npos) << out_;
  EXPECT_NE(current, std::string::npos) << out_;
  EXPECT_LT(first, current) << "oldest first, the current record last";
  EXPECT_EQ(out_.rfind("1\t", 0), 0u) << "each line starts with its version: " << out_;
  EXPECT_NE(out_.find("\n2\t"), std::string::npos) << out_;
}

TEST_P(CliTest, ImportRefusesFoldersThatAreNotCertificates) {
  const auto made = tools::make_certificate("bad");
  tools::GeneratedCertificate swapped{made.key_der, made.cert_der};  // key where the certificate belongs
  const struct {
    const char* name;
    std::string dir;
  } cases[] = {
      {"certificate_is_a_key", make_folder("Swapped", swapped)},
      {"missing_files", dir_.file("nothing-here")},
      {"dot_folder", make_folder("Dots", made) + "/."},  // the files are there; only the name is wrong
  };
  for (const auto& c : cases) EXPECT_NE(run({"import", "u", c.dir}), 0) << c.name;
  EXPECT_TRUE(store_->list().empty());
}

TEST_P(CliTest, LogLinesNeverHoldSecrets) {
  const std::string code = "s3cr3t-ok";
  const std::string wrong = "guess-123";
  std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--port-file",
                                   dir_.file("port")};
  for (auto f : store_flags()) {
    if (f.rfind("host=", 0) == 0) f += " password=pg-hunter2";  // trust auth ignores it; the log must too
    argv.push_back(f);
  }
  const std::string log = dir_.file("serve.log");
  test::Child server(argv, {{"TAV_ACCESS_CODE", code}}, log);
  const auto port = test::wait_for_port_file(dir_.file("port"), 10s);
  ASSERT_TRUE(port) << test::read_file(log);

  const auto record = test::valid_record("\xB0\xA1user\n", "Folder", "secret-key");
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<std::uint16_t>(*port)));
  EXPECT_EQ(client.request('V', wrong), "NO");
  EXPECT_EQ(client.request('V', code), "OK");
  EXPECT_EQ(client.request('W', record.user_id + "$" + record.folder + "$" + record.key_pem + "$" + record.cert_pem), "OK");
  EXPECT_NE(client.request('X', record.user_id), "#");
  client.close();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(10s), 0);

  const std::string text = test::read_file(log);
  // The store's line names the client that sent it.
  const auto store_line = text.find("cmd=W");
  const auto peer = text.rfind(" peer=127.0.0.1:", store_line);
  EXPECT_TRUE(store_line != std::string::npos && peer != std::string::npos &&
              text.find('\n', peer) > store_line)
      << text;
  EXPECT_NE(text.find("cmd=W user=\"가user\\x0A\" folder=\"Folder\" result=stored"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd=X user=\"가user\\x0A\" folder=\"Folder\" result=found"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd=V user=\"\" result=refused"), std::string::npos) << text;
  const std::string key_b64 = record.key_pem.substr(record.key_pem.find('\n') + 1, 12);
  for (const std::string& secret : {code, wrong, std::string("BEGIN"), key_b64, std::string("hunter2")})
    EXPECT_EQ(text.find(secret), std::string::npos) << "log holds " << secret;
}

TEST_P(CliTest, ServeRefusesToStartWithoutGoodAccessCodes) {
  std::ofstream(dir_.file("codes-bad-second")) << "good-code\nshort\n";
  std::ofstream(dir_.file("codes-good")) << "good-code\r\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
  } cases[] = {
      {"no_code", {"serve", "--listen", "127.0.0.1:0"}, {}, 2},
      {"eight_characters", {"serve", "--listen", "127.0.0.1:0"}, {{"TAV_ACCESS_CODE", "abcdefgh"}}, 2},
      {"non_printable", {"serve", "--listen", "127.0.0.1:0"}, {{"TAV_ACCESS_CODE", "abcd\tefgh"}}, 2},
      {"second_line_bad", {"serve", "--listen", "127.0.0.1:0", "--access-code-file", dir_.file("codes-bad-second")}, {}, 2},
      {"missing_file", {"serve", "--listen", "127.0.0.1:0", "--access-code-file", dir_.file("none")}, {}, 2},
      {"bad_listen", {"serve", "--listen", "127.0.0.1"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
      {"bad_allow", {"serve", "--allow", "10.0.0.0/40"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
      {"unknown_flag", {"serve", "--bogus", "1"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, c.env), c.status) << c.name << ": " << err_;
    EXPECT_EQ(err_.find("abcdefgh"), std::string::npos) << c.name;
    EXPECT_EQ(err_.find("short"), std::string::npos) << c.name;
  }
}

TEST_P(CliTest, EverySubcommandExplainsItself) {
  for (const char* cmd : {"serve", "import", "export", "list", "history"}) {
    EXPECT_EQ(run({cmd, "--help"}, {}, false), 0) << cmd;
    EXPECT_NE(out_.find(std::string("usage: tav-server ") + cmd), std::string::npos) << cmd << ": " << out_;
  }
  EXPECT_EQ(run({"--help"}, {}, false), 0);
  EXPECT_NE(run({"frobnicate"}, {}, false), 0);
}

TAV_ENGINES(CliTest);

}  // namespace
}  // namespace tav
