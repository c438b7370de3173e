// SPDX-License-Identifier: Apache-2.0
// tav-server as an operator runs it: import and export of certificate
// folders, the listings, refusing bad access codes at start, and log lines
// that never hold a secret.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engines.h"
#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

// Runs the binary as a child and keeps what it printed, while store_ looks at the same database
// directly. Unlike the admin tests it passes no access code unless a test asks for one, since
// missing and bad codes are among the things tested.
class CliTest : public test::EngineTest {
 protected:
  // Runs tav-server to completion; returns its exit status.
  int run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}, bool with_store = true) {
    args.insert(args.begin(), TAV_SERVER_BINARY);
    // Left out when with_store is false: for commands that need no database, and for tests that
    // put the flags elsewhere on the line themselves.
    if (with_store)
      for (const auto& f : store_flags()) args.push_back(f);
    test::Child child(args, env, dir_.file("err"), dir_.file("out"));
    const auto status = child.wait_exit(20s);
    out_ = test::read_file(dir_.file("out"));
    err_ = test::read_file(dir_.file("err"));
    // -1 stands for "no exit status within 20 s". Tests that merely want a status other than 0
    // would accept it too.
    return status.value_or(-1);
  }

  std::string make_folder(const std::string& name, const tools::GeneratedCertificate& made) {
    const std::string path = dir_.file(name);
    ::mkdir(path.c_str(), 0700);
    std::ofstream(path + "/signPri.key", std::ios::binary) << made.key_der;
    std::ofstream(path + "/signCert.der", std::ios::binary) << made.cert_der;
    return path;
  }

  // Keeps the nine permission bits and drops the file type. A missing file gives 0, which matches
  // none of the modes expected below.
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
  // The trailing slash is what shell completion adds; the folder name must still be the last real
  // component and not an empty string.
  ASSERT_EQ(run({"import", user, make_folder(folder, made) + "/"}), 0) << err_;
  // The message repeats user and folder as they were typed, in UTF-8, though code page 949 is what
  // gets stored.
  EXPECT_NE(out_.find("stored " + folder + " for user \"" + user + "\""), std::string::npos) << out_;

  const auto stored = store_->fetch(stored_user);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.folder, stored_folder) << "the folder name is the directory's own name";
  // The files on disk are raw DER and the record holds PEM, so the comparison has to decode first.
  // The label also shows that key and certificate went into the right fields.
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
  // The folder can be entered and the key read by the owner alone; the certificate, public as it
  // is, gets the same mode.
  EXPECT_EQ(mode_of(out + "/" + folder), 0700u);
  EXPECT_EQ(mode_of(out + "/" + folder + "/signPri.key"), 0600u);
  EXPECT_EQ(mode_of(out + "/" + folder + "/signCert.der"), 0600u);
  // The same command a second time: the folder is there now, so the export has to fail.
  EXPECT_NE(run({"export", user, out}), 0) << "an export never overwrites";

  EXPECT_NE(run({"export", "nobody", dir_.file("none")}), 0);
}

TEST_P(CliTest, ListAndHistoryShowWhatWasStored) {
  // Two imports for one user make versions 1 and 2. With the third import below that is three
  // records stored but two users.
  ASSERT_EQ(run({"import", "hong", make_folder("First", tools::make_certificate("first"))}), 0) << err_;
  ASSERT_EQ(run({"import", "hong", make_folder("Second", tools::make_certificate("second"))}), 0) << err_;
  // The escaped form names the same bytes as the text: 가 is B0 A1.
  ASSERT_EQ(run({"import", "\\xB0\\xA1", make_folder("Other", tools::make_certificate("other"))}), 0) << err_;
  ASSERT_TRUE(store_->fetch("\xB0\xA1"));

  ASSERT_EQ(run({"list"}), 0) << err_;
  EXPECT_NE(out_.find("hong\tSecond\t20"), std::string::npos) << out_;
  EXPECT_NE(out_.find("가\tOther\t"), std::string::npos) << out_;
  // One line per user, so hong's first certificate must not appear here although history still has
  // it.
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 2);

  ASSERT_EQ(run({"history", "hong"}), 0) << err_;
  // The columns looked for are who stored the record, its folder and the certificate's subject.
  // The second search also wants "current" where the older line has something else in that place.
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
  // The members are certificate, then key, so the two are exchanged here: both files exist and
  // hold sound DER, each of the wrong kind.
  tools::GeneratedCertificate swapped{made.key_der, made.cert_der};  // key where the certificate belongs
  const struct {
    const char* name;
    std::string dir;
  } cases[] = {
      {"certificate_is_a_key", make_folder("Swapped", swapped)},
      {"missing_files", dir_.file("nothing-here")},
      {"dot_folder", make_folder("Dots", made) + "/."},  // the files are there; only the name is wrong
  };
  // Any failure status will do; what counts is the empty list afterwards. "Dots/." fails because
  // its last component is a dot, which is no name to store.
  for (const auto& c : cases) EXPECT_NE(run({"import", "u", c.dir}), 0) << c.name;
  EXPECT_TRUE(store_->list().empty());
}

TEST_P(CliTest, LogLinesNeverHoldSecrets) {
  const std::string code = "s3cr3t-ok";
  const std::string wrong = "guess-123";
  std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",       "--listen",
                                   "127.0.0.1:0",     "--port-file", dir_.file("port")};
  for (auto f : store_flags()) {
    if (f.rfind("host=", 0) == 0) f += " password=pg-hunter2";  // trust auth ignores it; the log must too
    argv.push_back(f);
  }
  const std::string log = dir_.file("serve.log");
  test::Child server(argv, {{"TAV_ACCESS_CODE", code}}, log);
  const auto port = test::wait_for_port_file(dir_.file("port"), 10s);
  ASSERT_TRUE(port) << test::read_file(log);

  const auto record = test::valid_record("\xB0\xA1user\t", "Folder", "secret-key");
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<std::uint16_t>(*port)));
  EXPECT_EQ(client.request('V', wrong), "NO");
  EXPECT_EQ(client.request('V', code), "OK");
  EXPECT_EQ(client.request('W', record.user_id + "$" + record.folder + "$" + record.key_pem + "$" + record.cert_pem),
            "OK");
  EXPECT_NE(client.request('X', record.user_id), "#");
  // A line feed in a user ID is refused, and its line stays one line.
  EXPECT_EQ(client.request('W',
                           "\xB0\xA1"
                           "feed\n$Folder$" +
                               record.key_pem + "$" + record.cert_pem),
            "ERR bad-user-id");
  client.close();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(10s), 0);

  const std::string text = test::read_file(log);
  // The store's line names the client that sent it.
  const auto store_line = text.find("cmd=W");
  const auto peer = text.rfind(" peer=127.0.0.1:", store_line);
  EXPECT_TRUE(store_line != std::string::npos && peer != std::string::npos && text.find('\n', peer) > store_line)
      << text;
  EXPECT_NE(text.find("cmd=W user=\"가user\\x09\" folder=\"Folder\" result=stored"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd=X user=\"가user\\x09\" folder=\"Folder\" result=found"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd=W user=\"가feed\\x0A\" folder=\"Folder\" result=refused:bad-user-id"), std::string::npos)
      << text;
  EXPECT_NE(text.find("cmd=V user=\"\" result=refused"), std::string::npos) << text;
  const std::string key_b64 = record.key_pem.substr(record.key_pem.find('\n') + 1, 12);
  for (const std::string& secret : {code, wrong, std::string("BEGIN"), key_b64, std::string("hunter2")})
    EXPECT_EQ(text.find(secret), std::string::npos) << "log holds " << secret;
}

TEST_P(CliTest, ServeRefusesToStartWithoutGoodAccessCodes) {
  // The first line is a good code and the second has five characters: one bad line must be enough
  // to refuse the whole file.
  std::ofstream(dir_.file("codes-bad-second")) << "good-code\nshort\n";
  std::ofstream(dir_.file("codes-good")) << "good-code\r\n";
  // Every row has a single flaw. "abcd\tefgh" is nine characters long, so only the tab can be at
  // fault, and the rows about --listen, --allow and --bogus come with the nine-character code that
  // passes.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
  } cases[] = {
      {"no_code", {"serve", "--listen", "127.0.0.1:0"}, {}, 2},
      {"eight_characters", {"serve", "--listen", "127.0.0.1:0"}, {{"TAV_ACCESS_CODE", "abcdefgh"}}, 2},
      {"non_printable", {"serve", "--listen", "127.0.0.1:0"}, {{"TAV_ACCESS_CODE", "abcd\tefgh"}}, 2},
      {"second_line_bad",
       {"serve", "--listen", "127.0.0.1:0", "--access-code-file", dir_.file("codes-bad-second")},
       {},
       2},
      {"missing_file", {"serve", "--listen", "127.0.0.1:0", "--access-code-file", dir_.file("none")}, {}, 2},
      {"bad_listen", {"serve", "--listen", "127.0.0.1"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
      {"bad_allow", {"serve", "--allow", "10.0.0.0/40"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
      {"unknown_flag", {"serve", "--bogus", "1"}, {{"TAV_ACCESS_CODE", "abcdefghi"}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, c.env), c.status) << c.name << ": " << err_;
    // The error must not repeat the code it complains about. "abcdefgh" is also the start of
    // "abcdefghi", so this search covers both; the next one looks for the bad line of the file.
    EXPECT_EQ(err_.find("abcdefgh"), std::string::npos) << c.name;
    EXPECT_EQ(err_.find("short"), std::string::npos) << c.name;
  }
}

TEST_P(CliTest, EverySubcommandExplainsItself) {
  for (const char* cmd : {"serve", "import", "export", "list", "history"}) {
    // Run without store flags and without an access code, so help cannot depend on either, not
    // even for serve.
    EXPECT_EQ(run({cmd, "--help"}, {}, false), 0) << cmd;
    EXPECT_NE(out_.find(std::string("usage: tav-server ") + cmd), std::string::npos) << cmd << ": " << out_;
  }
  EXPECT_EQ(run({"--help"}, {}, false), 0);
  EXPECT_NE(run({"frobnicate"}, {}, false), 0);
}

// The first line a command printed itself: PostgreSQL's notices, which
// come through the log, go first on standard error and are passed over.
std::string first_line(const std::string& printed) {
  // Skips a line only if it starts with "20", the year of a log time, and has " postgresql: "
  // before its end. A search that finds nothing gives npos, which is not below end, so the loop
  // stops there. If notices are all there is, the result is empty.
  std::size_t at = 0;
  for (std::size_t end; (end = printed.find('\n', at)) != std::string::npos && printed.compare(at, 2, "20") == 0 &&
                        printed.find(" postgresql: ", at) < end;)
    at = end + 1;
  return printed.substr(at, printed.find('\n', at) - at);
}

// What an operator sees for a command line: the exit status (0 done, 1 a
// failure or "not found", 2 a command line that cannot be run) and the
// first line printed, standard output on success and standard error
// otherwise. A usage error names the problem first and then where to read
// more, with nothing on standard output.
TEST_P(CliTest, CommandLinesAnswerWithTheirStatusAndFirstLine) {
  ASSERT_EQ(run({"list"}), 0) << err_;
  EXPECT_EQ(out_, "") << "an empty database lists nothing, and that is no failure";
  ASSERT_EQ(run({"import", "hong", make_folder("Folder", tools::make_certificate("table"))}), 0) << err_;
  const std::string code = "table-cod";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool store;  // the test's store flags go right after the command word
    int status;
    std::string first_line;  // what the line starts with
  } cases[] = {
      {"version", {"--version"}, false, 0, "tav-server (TAV_Client) "},
      {"version_short", {"-V"}, false, 0, "tav-server (TAV_Client) "},
      {"help_short", {"-h"}, false, 0, "usage: tav-server COMMAND [options]"},
      {"help", {"help"}, false, 0, "usage: tav-server COMMAND [options]"},
      {"help_command", {"help", "history"}, false, 0, "usage: tav-server history USER"},
      {"help_option_then_command", {"--help", "restore"}, false, 0, "usage: tav-server restore USER VERSION"},
      {"no_command", {}, false, 2, "tav-server: no command given"},
      {"unknown_command", {"frobnicate"}, false, 2, "tav-server: unknown command 'frobnicate'"},
      {"unknown_option_before_command", {"--bogus", "list"}, false, 2, "tav-server: unknown option --bogus"},
      {"help_unknown_command", {"help", "frobnicate"}, false, 2, "tav-server help: unknown command 'frobnicate'"},
      {"help_two_commands", {"help", "list", "serve"}, false, 2, "tav-server help: unexpected argument 'serve'"},

      {"command_help_short", {"history", "-h"}, true, 0, "usage: tav-server history USER"},
      {"missing_argument", {"history"}, true, 2, "tav-server history: missing USER"},
      {"missing_second_argument", {"import", "hong"}, true, 2, "tav-server import: missing DIR"},
      {"extra_argument", {"history", "hong", "extra"}, true, 2, "tav-server history: unexpected argument 'extra'"},
      {"unknown_option", {"list", "--bogus"}, true, 2, "tav-server list: unknown option --bogus"},
      {"unknown_option_with_value", {"list", "--bogus=1"}, true, 2, "tav-server list: unknown option --bogus"},
      {"unknown_short_option", {"list", "-x"}, true, 2, "tav-server list: unknown option -x"},
      {"switch_with_value", {"list", "--json=yes"}, true, 2, "tav-server list: option --json takes no value"},
      {"missing_value",
       {"serve", "--listen"},
       true,
       2,
       "tav-server serve: option --listen needs a value (ADDRESS:PORT)"},
      {"ambiguous_abbreviation",
       {"serve", "--max-conn", "5"},
       true,
       2,
       "tav-server serve: option --max-conn is ambiguous (--max-connections, --max-connections-per-address)"},
      {"listen_short", {"serve", "-l", "127.0.0.1"}, true, 2, "tav-server serve: --listen wants ADDRESS:PORT"},
      {"listen_equals", {"serve", "--listen=127.0.0.1"}, true, 2, "tav-server serve: --listen wants ADDRESS:PORT"},
      {"listen_host_name",
       {"serve", "--listen", "localhost:7001"},
       true,
       2,
       "tav-server serve: --listen: 'localhost' is not a numeric IP address (host names are not looked up)"},
      {"serve_argument", {"serve", "extra"}, true, 2, "tav-server serve: unexpected argument 'extra'"},
      // The metrics endpoint: loopback unless the scrapers are named, IPv4,
      // never the clients' port.
      {"metrics_beyond_loopback",
       {"serve", "--metrics-listen", "0.0.0.0:9101"},
       true,
       2,
       "tav-server serve: --metrics-listen on 0.0.0.0, which is not a loopback address, wants --metrics-allow naming "
       "the networks of the scrapers"},
      {"metrics_on_the_clients_port",
       {"serve", "--listen", "127.0.0.1:7001", "--metrics-listen", "127.0.0.1:7001"},
       true,
       2,
       "tav-server serve: --metrics-listen must not be the port the clients use (7001)"},
      {"metrics_on_any_address_of_the_clients_port",
       {"serve", "--listen", "0.0.0.0:7001", "--metrics-listen", "127.0.0.1:7001"},
       true,
       2,
       "tav-server serve: --metrics-listen must not be the port the clients use (7001)"},
      {"metrics_ipv6",
       {"serve", "--metrics-listen", "[::1]:9101"},
       true,
       2,
       "tav-server serve: --metrics-listen takes an IPv4 address (::1)"},
      {"metrics_allow_ipv6",
       {"serve", "--metrics-listen", "10.1.2.3:9101", "--metrics-allow", "10.0.0.0/8,fd00::/8"},
       true,
       2,
       "tav-server serve: --metrics-allow takes IPv4 networks only (fd00::/8)"},
      {"metrics_allow_bad",
       {"serve", "--metrics-listen", "10.1.2.3:9101", "--metrics-allow", "10.0.0.0/99"},
       true,
       2,
       "tav-server serve: --metrics-allow: "},
      {"both_stores",
       {"list", "--sqlite", dir_.file("x.db"), "--postgres", "host=/nonexistent"},
       false,
       2,
       "tav-server list: choose one of --sqlite and --postgres"},
      {"both_stores_serve",
       {"serve", "--sqlite", dir_.file("x.db"), "--postgres", "host=/nonexistent"},
       false,
       2,
       "tav-server serve: choose one of --sqlite and --postgres"},
      {"check_missing_address", {"check"}, false, 2, "tav-server check: missing ADDRESS:PORT"},
      {"check_bad_timeout",
       {"check", "127.0.0.1:1", "--timeout", "soon"},
       false,
       2,
       "tav-server check: --timeout wants a number of seconds, got soon"},
      {"backup_missing_path", {"backup"}, true, 2, "tav-server backup: missing PATH"},
      {"restore_bad_version",
       {"restore", "hong", "x"},
       true,
       2,
       "tav-server restore: VERSION is a version number from the history"},

      {"history_unknown_user",
       {"history", "nobody"},
       true,
       1,
       "tav-server history: no certificate for user \"nobody\""},
      {"history_json_unknown_user",
       {"history", "nobody", "--json"},
       true,
       1,
       "tav-server history: no certificate for user \"nobody\""},
      {"export_unknown_user",
       {"export", "nobody", dir_.file("out")},
       true,
       1,
       "tav-server export: no certificate for user \"nobody\""},
      {"delete_unknown_user", {"delete", "nobody"}, true, 1, "tav-server delete: no certificate for user \"nobody\""},
      {"restore_unknown_user",
       {"restore", "nobody", "1"},
       true,
       1,
       "tav-server restore: no certificate for user \"nobody\""},
      {"restore_unknown_version",
       {"restore", "hong", "9"},
       true,
       1,
       "tav-server restore: user \"hong\" has no version 9"},

      {"history", {"history", "hong"}, true, 0, "1\t"},
      {"json_short", {"history", "-j", "hong"}, true, 0, "["},
      {"options_after_arguments", {"history", "hong", "--json"}, true, 0, "["},
      {"end_of_options", {"history", "--", "-hong"}, true, 1, "tav-server history: no certificate for user \"-hong\""},
      {"help_after_end_of_options",
       {"history", "--", "--help"},
       true,
       1,
       "tav-server history: no certificate for user \"--help\""},
      {"list", {"list"}, true, 0, "hong\tFolder\t20"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.store) {
      const auto flags = store_flags();
      args.insert(args.begin() + 1, flags.begin(), flags.end());
    }
    EXPECT_EQ(run(args, {{"TAV_ACCESS_CODE", code}}, false), c.status) << c.name << ": " << err_;
    const std::string first = first_line(c.status == 0 ? out_ : err_);
    EXPECT_EQ(first.rfind(c.first_line, 0), 0u) << c.name << ": first line " << first;
    if (c.status == 2) {
      EXPECT_NE(err_.find("\nRun 'tav-server "), std::string::npos) << c.name << ": where to read more: " << err_;
      EXPECT_EQ(out_, "") << c.name;
    }
  }
  struct stat st {};
  EXPECT_NE(::stat(dir_.file("x.db").c_str(), &st), 0) << "a refused command line made a database";
  EXPECT_TRUE(store_->fetch("hong")) << "nothing above removed the record";
}

// `help COMMAND` is `COMMAND --help`, for every command the top-level help
// lists, so the man page and the completion read the same text.
TEST_P(CliTest, HelpCommandDescribesEachCommandAsItsOwnHelpDoes) {
  ASSERT_EQ(run({"--help"}, {}, false), 0);
  const std::string top = out_;
  // The command list is taken from the help text itself, so a command added there is tested
  // without a change here.
  const auto block = top.find("\ncommands:\n");
  ASSERT_NE(block, std::string::npos) << top;
  std::vector<std::string> commands;
  // block points at the newline before the heading, so searching from block + 1 finds the end of
  // the heading line. Lines are then read as long as they begin with two blanks, and the word up
  // to the next blank is the command: "  verify " gives "verify".
  for (std::size_t at = top.find('\n', block + 1) + 1; at < top.size() && top.compare(at, 2, "  ") == 0;
       at = top.find('\n', at) + 1)
    commands.push_back(top.substr(at + 2, top.find_first_of(" \n", at + 2) - at - 2));
  // A lower bound for the parsing above: if the layout of the help changed and nothing were found,
  // the loop below would pass without testing anything.
  EXPECT_GE(commands.size(), 12u) << top;
  for (const auto& command : commands) {
    ASSERT_EQ(run({command, "--help"}, {}, false), 0) << command << ": " << err_;
    // Kept in a variable because the next run overwrites out_.
    const std::string own = out_;
    EXPECT_EQ(own.rfind("usage: tav-server " + command, 0), 0u) << own;
    ASSERT_EQ(run({"help", command}, {}, false), 0) << command << ": " << err_;
    // The two texts have to be equal byte for byte, not just start with the same usage line.
    EXPECT_EQ(out_, own) << command;
  }
}

TEST_P(CliTest, FilesMadeByRootBelongToTheOwnerOfTheirDirectory) {
  // An import before the first start, and a backup copied back into place,
  // run as root; the service, which owns the state directory, must then
  // open what they made.
  if (GetParam() != test::Engine::Sqlite) GTEST_SKIP() << "files of SQLite's only";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root makes files for another user";
  constexpr uid_t kService = 65534;
  const std::string state = dir_.file("state");
  const std::string backups = dir_.file("backups");
  for (const std::string& d : {state, backups}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), kService, kService), 0);
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // the service passes through to its directory
  const std::string db = state + "/tav.db";
  const auto made = tools::make_certificate("root-made");
  ASSERT_EQ(run({"import", "hong", make_folder("folder", made), "--sqlite", db, "--create"}, {}, false), 0) << err_;
  ASSERT_EQ(run({"backup", backups + "/tav.db", "--sqlite", db}, {}, false), 0) << err_;
  // Back into place: the restore the README describes.
  ASSERT_EQ(::unlink(db.c_str()), 0);
  ASSERT_EQ(run({"backup", db, "--sqlite", backups + "/tav.db"}, {}, false), 0) << err_;
  for (const std::string& d : {state, backups})
    for (const auto& entry : std::filesystem::directory_iterator(d)) {
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kService) << entry.path();
      EXPECT_EQ(st.st_gid, kService) << entry.path();
      EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    }

  // The service, as its own user, starts on the database and serves it.
  const std::string port_file = state + "/port";
  test::Child server({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TAV_SERVER_BINARY,
                      "serve", "--listen", "127.0.0.1:0", "--port-file", port_file, "--sqlite", db},
                     {{"TAV_ACCESS_CODE", "code-one1"}}, dir_.file("serve.log"));
  const auto port = test::wait_for_port_file(port_file, test::kPromptly);
  ASSERT_TRUE(port) << test::read_file(dir_.file("serve.log"));
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<std::uint16_t>(*port)));
  EXPECT_EQ(client.request('V', "code-one1"), "OK");
  EXPECT_EQ(client.request('X', "hong").value_or("").rfind("folder$", 0), 0u)
      << test::read_file(dir_.file("serve.log"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(test::kPromptly), 0) << test::read_file(dir_.file("serve.log"));
  ::chmod(dir_.path().c_str(), 0700);
}

TAV_ENGINES(CliTest);

}  // namespace
}  // namespace tav
